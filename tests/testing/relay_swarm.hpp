#pragma once
// A relay of binary frames through a WsServer and a swarm of raw clients, one
// thread each, for the load test and the relay benchmark. Every client sends
// one frame per round and the server sends each frame to every other open
// connection; every client checks that it receives every other client's
// frames, each sender's in round order, byte for byte. Header-only.
//
// Rounds go either as fast as a window allows (a client sends round r once
// it has every frame of round r - window: the load test, whose verdict must
// not hang on the machine's speed) or on a fixed tick (the benchmark).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/ws_server.hpp"
#include "testing/ws_raw.hpp"

namespace relay {

using Clock = std::chrono::steady_clock;

// The payload of a frame: sender (2 bytes), round (4 bytes), then bytes that
// follow from both, so a frame delivered to the wrong place or altered shows.
inline char payload_byte(std::uint32_t sender, std::uint32_t round, std::size_t i) {
    return static_cast<char>(sender * 31 + round * 7 + i);
}

inline std::string payload(std::uint32_t sender, std::uint32_t round, std::size_t size) {
    std::string p(std::max<std::size_t>(size, 6), '\0');
    p[0] = static_cast<char>(sender >> 8);
    p[1] = static_cast<char>(sender);
    for (int i = 0; i < 4; ++i) p[2 + static_cast<std::size_t>(i)] = static_cast<char>(round >> (24 - 8 * i));
    for (std::size_t i = 6; i < p.size(); ++i) p[i] = payload_byte(sender, round, i);
    return p;
}

// Reads sender and round back; `whole`: checks every byte too.
inline bool read_payload(std::string_view p, std::size_t size, bool whole, std::uint32_t* sender,
                         std::uint32_t* round) {
    if (p.size() != std::max<std::size_t>(size, 6)) return false;
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    *sender = (b(0) << 8) | b(1);
    *round = (b(2) << 24) | (b(3) << 16) | (b(4) << 8) | b(5);
    if (!whole) return true;
    for (std::size_t i = 6; i < p.size(); ++i)
        if (p[i] != payload_byte(*sender, *round, i)) return false;
    return true;
}

// The relay on a WsServer: each binary message to every other open
// connection, through the shared-frame send where the server has one.
template <class Server>
void relay_to(Server& s, std::span<const std::uint64_t> ids, std::string_view data) {
    if constexpr (requires { s.send_shared(ids, data, true); }) {
        s.send_shared(ids, data, true);
    } else {
        for (const std::uint64_t id : ids) s.send(id, data, true);
    }
}

// A WsServer polled on its own thread, relaying.
class RelayServer {
public:
    RelayServer() {
        server_.on_open = [this](std::uint64_t id, const std::string&) {
            open_.insert(std::upper_bound(open_.begin(), open_.end(), id), id);
        };
        server_.on_close = [this](std::uint64_t id) {
            open_.erase(std::remove(open_.begin(), open_.end(), id), open_.end());
            closed_.fetch_add(1);
        };
        server_.on_message = [this](std::uint64_t id, std::string_view data, bool binary) {
            if (!binary) return;
            others_.clear();
            for (const std::uint64_t o : open_)
                if (o != id) others_.push_back(o);
            relay_to(server_, std::span<const std::uint64_t>(others_), data);
        };
        std::string error;
        ok_ = server_.listen("127.0.0.1", 0, error);
        thread_ = std::thread([this] {
            tid_.store(static_cast<long>(::gettid()));
            while (!stop_.load()) {
                const auto t0 = Clock::now();
                server_.poll(5);
                const double d = std::chrono::duration<double>(Clock::now() - t0).count();
                passes_.fetch_add(1);
                if (d > longest_pass_s_.load()) longest_pass_s_.store(d);
                std::uint64_t total = 0;
                for (const auto& [id, c] : server_.connections) total += server_.queued_bytes(id);
                if (total > most_queued_.load()) most_queued_.store(total);
            }
            server_.close_all();
        });
        while (tid_.load() == 0) std::this_thread::yield();
    }
    ~RelayServer() {
        stop_.store(true);
        server_.wake();
        thread_.join();
    }
    bool listening() const { return ok_; }
    std::uint16_t port() const { return server_.port; }
    // The polling thread, for its processor clock and counters.
    std::thread& thread() { return thread_; }
    long tid() const { return tid_.load(); }
    // Connections dropped so far.
    int closed() const { return closed_.load(); }
    // The most bytes queued for all connections together after a pass.
    std::uint64_t most_queued() const { return most_queued_.load(); }
    // Passes so far, and the longest one (wall clock).
    std::uint64_t passes() const { return passes_.load(); }
    double longest_pass_s() const { return longest_pass_s_.load(); }

private:
    kvo::world_host::WsServer server_;
    std::vector<std::uint64_t> open_, others_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<long> tid_{0};
    std::atomic<int> closed_{0};
    std::atomic<std::uint64_t> most_queued_{0};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<double> longest_pass_s_{0};
    std::thread thread_;
};

struct Config {
    int clients = 10;
    int rounds = 100;
    std::size_t frame_bytes = 200;
    // 0: rounds as fast as the window allows; else rounds on a tick of this rate.
    double hz = 0;
    int window = 2;
    int measure_from = 0;      // tick mode: latencies of this round on
    bool check_bytes = true;   // every byte of every frame (off: sender and round only)
    int patience_ms = 240000;  // the whole run; a bound, not a measure
};

// Delivery latencies as counts in buckets 2 % wide, from 1 microsecond to
// about 20 minutes (a run of millions of frames keeps a few kilobytes).
class Latencies {
public:
    void add(double seconds) {
        const double us = std::max(seconds * 1e6, 1.0);
        const auto k = static_cast<std::size_t>(std::log(us) / std::log(kStep));
        ++buckets_[std::min(k, buckets_.size() - 1)];
        ++count_;
    }
    void merge(const Latencies& o) {
        for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += o.buckets_[i];
        count_ += o.count_;
    }
    std::uint64_t count() const { return count_; }
    // The upper edge of the bucket that holds the p-th fraction, seconds.
    double percentile(double p) const {
        if (count_ == 0) return 0.0;
        const auto want = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(count_)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            seen += buckets_[i];
            if (seen >= std::max<std::uint64_t>(want, 1)) return std::pow(kStep, static_cast<double>(i + 1)) * 1e-6;
        }
        return std::pow(kStep, static_cast<double>(buckets_.size())) * 1e-6;
    }

private:
    static constexpr double kStep = 1.02;
    std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(1100, 0);
    std::uint64_t count_ = 0;
};

struct Result {
    std::string error;    // empty when every client got every frame in order
    Latencies latencies;  // tick mode: delivery time after each frame's tick
    double longest_gap_s = 0;  // tick mode: the longest a client went without a frame
};

// Clients on their own threads against a relay on `port`.
class Swarm {
public:
    Swarm(std::uint16_t port, Config config) : port_(port), config_(config) {}

    // Runs every client to its end; `on_round` (may be empty) is called by
    // the first client each time it starts a round.
    Result run(const std::function<void(int round)>& on_round = {}) {
        const int n = config_.clients;
        std::vector<std::thread> threads;
        std::vector<Result> results(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([this, i, &results, &on_round] {
                results[static_cast<std::size_t>(i)] = client(i, i == 0 ? on_round : std::function<void(int)>{});
            });
        }
        for (auto& t : threads) t.join();
        Result all;
        // The first failure is the cause; the rest stopped because of it.
        for (auto& r : results) {
            if (!r.error.empty() && r.error.find("another client failed") == std::string::npos &&
                all.error.empty())
                all.error = r.error;
        }
        for (auto& r : results) {
            if (all.error.empty() && !r.error.empty()) all.error = r.error;
            all.latencies.merge(r.latencies);
            all.longest_gap_s = std::max(all.longest_gap_s, r.longest_gap_s);
        }
        return all;
    }

private:
    Result client(int me, const std::function<void(int)>& on_round) {
        Result r;
        const int n = config_.clients;
        const auto deadline = Clock::now() + std::chrono::milliseconds(config_.patience_ms);
        const auto fail = [&](std::string e) {
            r.error = "client " + std::to_string(me) + ": " + e;
            upgraded_.fetch_add(n);  // let no one wait for this one
            failed_.store(true);
            return r;
        };
        const int fd = wsraw::connect_loopback(port_);
        if (fd < 0) return fail("cannot connect");
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        if (!wsraw::write_all(fd, wsraw::upgrade_request(port_))) return fail("cannot send the upgrade");
        std::string buf, status;
        while (!wsraw::take_head(&buf, &status)) {
            if (Clock::now() > deadline || !wsraw::read_some(fd, &buf, 100)) return fail("no upgrade answer");
        }
        if (status != "HTTP/1.1 101 Switching Protocols") return fail("answer " + status);
        // Round 0 goes once everybody is in, so nobody misses a frame.
        if (upgraded_.fetch_add(1) + 1 == n) start_ = Clock::now() + std::chrono::milliseconds(20);
        while (upgraded_.load() < n) {
            if (Clock::now() > deadline) return fail("the others never came");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (upgraded_.load() > n) return fail("another client failed");
        while (start_.load() == Clock::time_point{}) std::this_thread::yield();
        const Clock::time_point start = start_.load();

        const auto rounds = static_cast<std::uint32_t>(config_.rounds);
        std::vector<std::uint32_t> next(static_cast<std::size_t>(n), 0);  // next round from each sender
        std::vector<int> got(rounds, 0);                                   // frames of each round
        std::uint64_t expected = static_cast<std::uint64_t>(rounds) * static_cast<std::uint64_t>(n - 1), received = 0;
        std::uint32_t sent = 0;
        Clock::time_point last_frame{};
        const auto tick_of = [&](std::uint32_t round) {
            return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(round / config_.hz));
        };
        while (received < expected || sent < rounds) {
            if (failed_.load()) {
                r.error = "client " + std::to_string(me) + ": stopped, another client failed";
                return r;
            }
            if (Clock::now() > deadline) {
                return fail("timed out at round " + std::to_string(sent) + " with " + std::to_string(received) +
                            " of " + std::to_string(expected) + " frames");
            }
            int wait_ms = 100;
            if (sent < rounds) {
                bool may = false;
                if (config_.hz > 0) {
                    const auto due = tick_of(sent);
                    const auto now = Clock::now();
                    may = now >= due;
                    if (!may) wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
                } else {
                    may = sent < static_cast<std::uint32_t>(config_.window) ||
                          got[sent - static_cast<std::uint32_t>(config_.window)] == n - 1;
                }
                if (may) {
                    if (on_round) on_round(static_cast<int>(sent));
                    const std::string frame = wsraw::masked_frame(
                        2, payload(static_cast<std::uint32_t>(me), sent, config_.frame_bytes));
                    if (!wsraw::write_all(fd, frame)) return fail("send failed");
                    ++sent;
                    continue;
                }
            }
            if (!wsraw::read_some(fd, &buf, std::max(wait_ms, 0))) return fail("the server ended the connection");
            wsraw::FrameView f;
            std::size_t pos = 0;
            while (wsraw::next_frame(buf, &pos, &f)) {
                std::uint32_t from = 0, round = 0;
                if (f.opcode != 2 || !f.fin || f.masked)
                    return fail("not a plain binary frame: opcode " + std::to_string(f.opcode) + ", " +
                                std::to_string(f.payload.size()) + " bytes (" +
                                std::to_string(f.payload.size() >= 2 ? (static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1])) : 0) +
                                ") after " + std::to_string(received) + " frames");
                if (!read_payload(f.payload, config_.frame_bytes, config_.check_bytes, &from, &round) || from >= static_cast<std::uint32_t>(n) ||
                    from == static_cast<std::uint32_t>(me))
                    return fail("a frame altered or misdelivered");
                if (round != next[from])
                    return fail("from " + std::to_string(from) + " round " + std::to_string(round) + " after " +
                                std::to_string(next[from]));
                if (round >= rounds) return fail("a round past the last");
                ++next[from];
                ++got[round];
                ++received;
                if (config_.hz > 0 && round >= static_cast<std::uint32_t>(config_.measure_from)) {
                    const auto now = Clock::now();
                    r.latencies.add(std::chrono::duration<double>(now - tick_of(round)).count());
                    if (last_frame != Clock::time_point{})
                        r.longest_gap_s = std::max(r.longest_gap_s, std::chrono::duration<double>(now - last_frame).count());
                    last_frame = now;
                }
            }
            buf.erase(0, pos);
        }
        // Everyone stays until everyone has everything, so no connection
        // closes under another's relay.
        if (finished_.fetch_add(1) + 1 < n) {
            while (finished_.load() < n && Clock::now() < deadline) {
                wsraw::read_some(fd, &buf, 10);
                buf.clear();
            }
        }
        return r;
    }

    std::uint16_t port_;
    Config config_;
    std::atomic<int> upgraded_{0};
    std::atomic<int> finished_{0};
    std::atomic<bool> failed_{false};
    std::atomic<Clock::time_point> start_{Clock::time_point{}};
};

}  // namespace relay
