/*
 * Bridges a test thread and the host thread. Waits poll a condition until a deadline, and a lock
 * guards the log lines and the keep-warm count, which both threads may touch. A client takes
 * messages off its link only when pumped, so waiting for a reply does the pumping itself.
 * Generated chunk sets give predictable, distinct contents, and on_host lets a test look at the
 * host's state from the host's own thread.
 */
#include "host_server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "model/content_hash.hpp"

namespace hsfix {

using kvo::world_host::ChunkSet;

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the deadline, so pred runs at least once even with a timeout of 0.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 here, so bind lets the kernel pick a free one and getsockname writes it
    // back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

kvo::world_host::HostServer::LogFn Log::fn() {
    // Captures this, so the log must outlive whatever still calls the function.
    return [this](const std::string& line) {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
    };
}

std::vector<std::string> Log::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

bool Log::has(const std::string& line) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
        if (l == line) return true;
    return false;
}

bool Log::wait_for(const std::string& line, int timeout_ms) const {
    return wait_until([&] { return has(line); }, timeout_ms);
}

json hello(const std::string& name) {
    return {{"type", "hello"}, {"protocol", "zembrat/world"}, {"version", 2}, {"name", name}};
}

Client::Client(std::shared_ptr<kvo::world_host::ILink> l) : link(std::move(l)) {}

bool Client::say(const json& message) { return link && link->send(message.dump(), false); }

void Client::pump() {
    if (!link) return;
    for (auto& m : link->receive(&generation)) {
        if (m.binary) {
            frames.push_back(std::move(m.data));
        } else {
            // With exceptions off, malformed text becomes a discarded value, which wait() passes
            // over because it is no object.
            texts.push_back(json::parse(m.data, nullptr, false));
        }
    }
}

json Client::wait(const std::string& type, int timeout_ms) {
    json found;
    wait_until(
        [&] {
            pump();
            for (auto it = texts.begin(); it != texts.end(); ++it) {
                if (it->is_object() && it->value("type", "") == type) {
                    found = *it;
                    // Only this one goes; a second wait for the same type gets the next message.
                    texts.erase(it);
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

json Client::join(const std::string& name, int timeout_ms) {
    // A failed send gives the same null as a time-out.
    if (!say(hello(name))) return nullptr;
    return wait("welcome", timeout_ms);
}

void ChunkWorld::keep_warm(double, double) const {
    std::lock_guard lock(mu_);
    ++warmed_;
}

int ChunkWorld::warmed() const {
    std::lock_guard lock(mu_);
    return warmed_;
}

std::shared_ptr<const ChunkSet> chunk_set(int count, std::size_t bytes, std::uint64_t revision) {
    return chunk_set(std::vector<std::size_t>(static_cast<std::size_t>(count), bytes), revision);
}

std::shared_ptr<const ChunkSet> chunk_set(const std::vector<std::size_t>& sizes, std::uint64_t revision) {
    auto set = std::make_shared<ChunkSet>();
    set->revision = revision;
    set->count = 8;
    set->size_m = 960.0;
    for (int k = 0; k < static_cast<int>(sizes.size()); ++k) {
        const std::size_t bytes = sizes[static_cast<std::size_t>(k)];
        std::string data(bytes, '\0');
        // Marks the first byte of every 4096: chunk 2 has 62 at byte 0 and 64 at byte 8192.
        for (std::size_t b = 0; b < bytes; b += 4096) data[b] = static_cast<char>(k * 31 + b / 4096);
        // The index goes low byte first, so chunk 207 starts with 207, 0. This keeps equal-sized
        // chunks apart, since the map is keyed by hash, and it needs sizes of at least 2.
        data[0] = static_cast<char>(k);
        data[1] = static_cast<char>(k >> 8);
        kvo::wp::ChunkIndexItem item;
        item.i = k / 16;
        item.j = k % 16;
        item.hash = kvo::compute_content_hash(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        item.bytes = static_cast<std::uint32_t>(bytes);
        set->index.push_back(item);
        // Moves data away, so the hash and size must be taken before this.
        set->chunks.emplace(item.hash, std::make_shared<const std::string>(std::move(data)));
    }
    return set;
}

void on_host(kvo::world_host::HostServer& server, const std::function<void(kvo::world_host::WorldHost&)>& fn) {
    // Shared with the task, which may outlive a wait that timed out.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    server.post([done, fn](kvo::world_host::WorldHost& h) {
        fn(h);
        done->set_value();
    });
    f.wait_for(std::chrono::seconds(10));
}

}  // namespace hsfix
