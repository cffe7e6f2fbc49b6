#pragma once
// Fixtures of the host-server, link and session-load tests: a thread-safe
// log, a participant driven through any ILink, a world query with a chunk set
// of the test's, and small waits.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_server.hpp"
#include "host/links.hpp"

namespace hsfix {

using nlohmann::json;

// Polls pred every millisecond until it holds; false after timeout_ms.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);

// A port on 127.0.0.1 that nothing listens on (just released).
std::uint16_t free_port();

// The host's log lines, collected from the host thread.
class Log {
public:
    kvo::world_host::HostServer::LogFn fn();
    std::vector<std::string> lines() const;
    bool has(const std::string& line) const;
    bool wait_for(const std::string& line, int timeout_ms) const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// The hello every participant of these tests says.
json hello(const std::string& name);

// One participant on a link: what arrived, kept by kind.
class Client {
public:
    explicit Client(std::shared_ptr<kvo::world_host::ILink> link);

    bool say(const json& message);
    // Takes what arrived; the generation of the last receive is kept.
    void pump();
    // Pumps until a text of that type has arrived (counting those already
    // here), then hands out and forgets the first one; null on time-out.
    json wait(const std::string& type, int timeout_ms = 5000);
    // Says hello and waits for the welcome.
    json join(const std::string& name, int timeout_ms = 5000);

    std::shared_ptr<kvo::world_host::ILink> link;
    std::vector<json> texts;
    std::vector<std::string> frames;  // binary messages
    std::uint64_t generation = 0;
};

// A world query that answers one chunk set everywhere and records keep-warm calls.
class ChunkWorld : public kvo::world_host::IWorldQuery {
public:
    explicit ChunkWorld(std::shared_ptr<const kvo::world_host::ChunkSet> set) : set_(std::move(set)) {}
    std::optional<double> height(double, double) const override { return std::nullopt; }
    std::optional<kvo::RayHit> raycast(const kvo::Vec3&, const kvo::Vec3&) const override { return std::nullopt; }
    std::shared_ptr<const kvo::world_host::ChunkSet> chunks_at(double, double) const override { return set_; }
    void keep_warm(double, double) const override;
    bool supplies(Slot slot) const override { return slot == Slot::chunks_at || slot == Slot::keep_warm; }
    int warmed() const;

private:
    std::shared_ptr<const kvo::world_host::ChunkSet> set_;
    mutable std::mutex mu_;
    mutable int warmed_ = 0;
};

// A set of `count` near chunks of `bytes` each (distinct contents and hashes).
std::shared_ptr<const kvo::world_host::ChunkSet> chunk_set(int count, std::size_t bytes, std::uint64_t revision = 1);
// The same with chunk k of sizes[k] bytes.
std::shared_ptr<const kvo::world_host::ChunkSet> chunk_set(const std::vector<std::size_t>& sizes,
                                                          std::uint64_t revision = 1);

// Runs fn on the host thread at its next turn and waits for it.
void on_host(kvo::world_host::HostServer& server, const std::function<void(kvo::world_host::WorldHost&)>& fn);

}  // namespace hsfix
