#pragma once
// A WebSocket server polled on a thread of its own, with one client on the
// caller's thread: after every pass, once the client is open, `feed` may
// queue output for it. The frame of the benchmarks of server-to-client
// sending.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "host/ws_client.hpp"
#include "host/ws_server.hpp"

namespace zwbench {

class OneClientServer {
public:
    using Feed = std::function<void(kvo::world_host::WsServer&, std::uint64_t id)>;

    OneClientServer() = default;
    OneClientServer(const OneClientServer&) = delete;
    OneClientServer& operator=(const OneClientServer&) = delete;
    ~OneClientServer() { stop(); }

    // Listens on loopback, starts polling and connects the client; false
    // with `error`.
    bool start(Feed feed, std::string& error) {
        if (!server.listen("127.0.0.1", 0, error)) return false;
        server.on_open = [this](std::uint64_t i, const std::string&) { id_ = i; };
        thread_ = std::thread([this, feed = std::move(feed)] {
            while (!stop_) {
                server.poll(1);
                if (const std::uint64_t i = id_) feed(server, i);
            }
        });
        if (!client.connect("ws://127.0.0.1:" + std::to_string(server.port), 2000, error)) {
            stop();
            return false;
        }
        while (id_ == 0) std::this_thread::yield();
        return true;
    }
    // Cuts the poll short, so that the feed runs at once.
    void wake() { server.wake(); }
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        server.wake();
        thread_.join();
    }

    kvo::world_host::WsServer server;
    kvo::world_host::WsClient client;

private:
    std::atomic<std::uint64_t> id_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zwbench
