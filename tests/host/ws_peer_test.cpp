// Our server and client against each other and against independent peers:
// Python's websockets (Debian) and Node's ws (npm).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/ws_client.hpp"
#include "host/ws_server.hpp"
#include "ws_test_support.hpp"

namespace {

using kvo::world_host::WsClient;
using kvo::world_host::WsServer;
using nlohmann::json;

const std::size_t kSizes[] = {0, 125, 126, 65535, 65536, 4u << 20};

std::string payload(std::size_t n, bool binary) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = binary ? static_cast<char>(i * 131 + 7) : static_cast<char>('a' + i % 26);
    return s;
}

// Sends one message and waits for its echo.
void round_trip(WsClient& c, const std::string& data, bool binary) {
    SCOPED_TRACE(std::to_string(data.size()) + (binary ? " bytes binary" : " bytes text"));
    ASSERT_TRUE(c.send(data, binary));
    std::vector<WsClient::Message> got;
    const auto end = wstest::now_ms() + 10000;
    while (got.empty() && c.socket != -1 && wstest::now_ms() < end) got = c.receive(10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].binary, binary);
    EXPECT_TRUE(got[0].data == data);
}

TEST(WsOwnPeers, ServerAndClientExchangeEverySize) {
    std::mutex mu;
    std::vector<std::pair<std::size_t, std::uint64_t>> queued;  // payload size, bytes queued by the echo
    wstest::ServerThread server({}, [&](WsServer& s, const wstest::Event& e) {
        std::lock_guard lock(mu);
        queued.emplace_back(e.data.size(), s.queued_bytes(e.id));
    });
    WsClient client;
    std::string error;
    ASSERT_TRUE(client.connect("ws://127.0.0.1:" + std::to_string(server.port()), 2000, error)) << error;
    for (const bool binary : {false, true}) {
        for (const std::size_t n : kSizes) round_trip(client, payload(n, binary), binary);
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(queued.size(), 12u);
    for (const auto& [n, q] : queued) {
        const std::uint64_t header = n <= 125 ? 2 : n <= 65535 ? 4 : 10;
        EXPECT_EQ(q, n + header) << n;
    }
}

json parse_line(const std::string& line) {
    const json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "peer printed: " << line;
    return j.is_discarded() ? json::object() : j;
}

struct PeerCase {
    const char* name;
    std::unique_ptr<wstest::Child> (*start)(const std::string&, const std::vector<std::string>&);
    const char* client_script;
    const char* server_script;
};
const PeerCase kPeers[] = {
    {"python websockets", wstest::python_peer, "py_client.py", "py_server.py"},
    {"node ws", wstest::node_peer, "node_client.js", "node_server.js"},
};

TEST(WsIndependentPeers, ClientsAgainstOurServer) {
    for (const auto& peer : kPeers) {
        SCOPED_TRACE(peer.name);
        wstest::ServerThread server;
        auto child = peer.start(peer.client_script, {std::to_string(server.port())});
        if (!child) continue;
        ASSERT_EQ(child->wait(60000), 0) << child->out() << child->err();
        const json j = parse_line(child->out());
        for (const char* key : {"text", "binary", "fragments", "binary_fragments", "pong", "big", "other_goes_on"}) {
            EXPECT_TRUE(j.value(key, false)) << key << " in " << j;
        }
        // The oversized frame ends the connection without a close frame; a
        // close is answered by an empty close frame (no status: 1005).
        EXPECT_EQ(j.value("oversize_code", 0), 1006);
        EXPECT_FALSE(j.value("oversize_close_frame", false));
        EXPECT_EQ(j.value("close_code", 0), 1005);
        server.wait_for([](const auto& ev) { return wstest::count(ev, 'c') == 2; }, 2000);
        const auto ev = server.events();
        EXPECT_EQ(wstest::count(ev, 'o'), 2u);
        EXPECT_EQ(wstest::count(ev, 'c'), 2u);
    }
}

TEST(WsIndependentPeers, OurClientAgainstServers) {
    for (const auto& peer : kPeers) {
        SCOPED_TRACE(peer.name);
        auto child = peer.start(peer.server_script, {});
        if (!child) continue;
        const json hello = parse_line(child->read_line(10000));
        ASSERT_TRUE(hello.contains("port")) << child->err();
        const std::string port = std::to_string(hello["port"].get<int>());

        WsClient a;
        std::string error;
        ASSERT_TRUE(a.connect("ws://127.0.0.1:" + port + "/some/path?x=1", 2000, error)) << error;
        json req = parse_line(child->read_line(5000));
        EXPECT_EQ(req["path"], "/some/path?x=1");
        EXPECT_EQ(req["host"], "127.0.0.1:" + port);
        EXPECT_EQ(req["key"].get<std::string>().size(), 24u);
        EXPECT_EQ(req["key_bytes"], 16);
        EXPECT_EQ(req["version"], "13");
        for (const bool binary : {false, true}) {
            for (const std::size_t n : kSizes) round_trip(a, payload(n, binary), binary);
        }

        WsClient b;
        ASSERT_TRUE(b.connect("ws://localhost:" + port, 2000, error)) << error;
        req = parse_line(child->read_line(5000));
        EXPECT_EQ(req["path"], "/");
        EXPECT_EQ(req["host"], "localhost:" + port);

        // The peer is strict: an unmasked frame written past our client ends
        // that connection with a protocol error (1002).
        const char unmasked[] = {static_cast<char>(0x81), 2, 'h', 'i'};
        ASSERT_EQ(::send(b.socket, unmasked, sizeof unmasked, MSG_NOSIGNAL), 4);
        const auto end = wstest::now_ms() + 5000;
        while (b.socket != -1 && wstest::now_ms() < end) b.receive(10);
        EXPECT_EQ(b.socket, -1);
        const json closed = parse_line(child->read_line(5000));
        EXPECT_TRUE(closed.value("protocol_error", false)) << closed;
        round_trip(a, "the other connection goes on", false);
    }
}

}  // namespace
