// The WebSocket link against a real host server and against the transport
// tests' polled server: connecting, reconnecting, the inbox cap and close.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host/host_server.hpp"
#include "host/links.hpp"
#include "host_server_fixture.hpp"
#include "ws_test_support.hpp"

namespace {

using hsfix::Client;
using kvo::world_host::HostServer;
using kvo::world_host::WsLink;
using kvo::world_host::WsServer;
using Ms = std::chrono::milliseconds;

std::string url_of(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

Ms since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t);
}

// Nothing listens at first: the link keeps the connect reason and tries
// again 2 s later, when a host has come up on that port.
TEST(WsLink, RetriesEveryTwoSecondsUntilAHostListens) {
    const std::uint16_t port = hsfix::free_port();
    const auto t0 = std::chrono::steady_clock::now();
    auto link = std::make_shared<WsLink>(url_of(port));
    EXPECT_EQ(link->peer(), url_of(port));
    ASSERT_TRUE(hsfix::wait_until([&] { return !link->last_error().empty(); }, 1000));
    EXPECT_EQ(link->last_error(), "connect: socket error 111");
    EXPECT_EQ(link->state(), 0);
    EXPECT_FALSE(link->send("x", false));

    HostServer server;
    std::string error;
    ASSERT_TRUE(server.start({}, "127.0.0.1", port, error, {})) << error;
    ASSERT_TRUE(hsfix::wait_until([&] { return link->state() == 1; }, 5000));
    const Ms took = since(t0);
    EXPECT_GE(took.count(), 1900);
    EXPECT_LT(took.count(), 3500);
    EXPECT_EQ(link->last_error(), "");
    Client c(link);
    EXPECT_EQ(c.join("w").value("participant", 0), 1);
    EXPECT_EQ(c.generation, 1u);
}

TEST(WsLink, ServerRestartIsANewGenerationThatSaysHelloAgain) {
    HostServer server;
    std::string error;
    ASSERT_TRUE(server.start({}, "127.0.0.1", 0, error, {})) << error;
    const std::uint16_t port = server.port();
    Client c(std::make_shared<WsLink>(url_of(port)));
    ASSERT_TRUE(hsfix::wait_until([&] { return c.link->state() == 1; }, 5000));
    EXPECT_EQ(c.join("first").value("participant", 0), 1);
    Client other(server.connect_local());
    EXPECT_EQ(other.join("local").value("participant", 0), 2);

    ASSERT_TRUE(server.start({}, "127.0.0.1", port, error, {})) << error;
    auto& ws = static_cast<WsLink&>(*c.link);
    // The state goes to connecting just before the reason is written.
    ASSERT_TRUE(hsfix::wait_until([&] { return ws.state() == 0 && !ws.last_error().empty(); }, 2000));
    const auto lost = std::chrono::steady_clock::now();
    EXPECT_EQ(ws.last_error(), "connection lost");
    ASSERT_TRUE(hsfix::wait_until([&] { return c.link->state() == 1; }, 5000));
    EXPECT_GE(since(lost).count(), 1900);
    c.pump();
    EXPECT_EQ(c.generation, 2u);
    EXPECT_EQ(c.join("again").value("participant", 0), 1);
}

TEST(WsLink, CloseDuringTheRetryWaitReturnsPromptly) {
    WsLink link(url_of(hsfix::free_port()));
    ASSERT_TRUE(hsfix::wait_until([&] { return !link.last_error().empty(); }, 1000));
    const auto t0 = std::chrono::steady_clock::now();
    link.close();
    EXPECT_LT(since(t0).count(), 200);
    EXPECT_EQ(link.state(), 2);
    EXPECT_FALSE(link.send("x", false));
    link.close();
}

// An owner that never takes its messages: past 64 MiB in the inbox the link
// drops the connection and starts the next one with an empty inbox.
TEST(WsLink, OwnerThatStopsReadingMakesItReconnect) {
    wstest::ServerThread server({}, {}, false);
    WsLink link(url_of(server.port()));
    ASSERT_TRUE(server.wait_for([](const auto& ev) { return wstest::count(ev, 'o') == 1; }, 5000));
    const std::uint64_t first = server.events()[0].id;
    const std::string block(4 << 20, 'z');
    std::uint64_t sent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (link.last_error().empty() && since(t0).count() < 20000) {
        server.run([&](WsServer& s) {
            while (s.connections.count(first) && s.queued_bytes(first) < (8u << 20)) {
                s.send(first, block, true);
                sent += block.size();
            }
        });
        std::this_thread::sleep_for(Ms(1));
    }
    EXPECT_EQ(link.last_error(), "the owner stopped reading: reconnecting");
    EXPECT_GT(sent, WsLink::kInboxCap);
    // The reason is written before the link thread drops the connection.
    EXPECT_TRUE(hsfix::wait_until([&] { return link.state() == 0; }, 1000));
    ASSERT_TRUE(server.wait_for([](const auto& ev) { return wstest::count(ev, 'o') == 2; }, 5000));
    ASSERT_TRUE(hsfix::wait_until([&] { return link.state() == 1; }, 2000));
    std::uint64_t generation = 0;
    EXPECT_TRUE(link.receive(&generation).empty());
    EXPECT_EQ(generation, 2u);
    EXPECT_EQ(link.last_error(), "");
}

}  // namespace
