// Our server and client against each other and against independent peers:
// Python's websockets (Debian) and Node's ws (npm).
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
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

// Message k of a bulk peer's connection: byte i is (i * 131 + 7 + k) mod 256.
std::shared_ptr<const std::string> bulk_message(std::size_t n, std::size_t k) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7 + k);
    return std::make_shared<const std::string>(std::move(s));
}

// send() of the caller's bytes, at the sizes around its boundaries (the
// frame's length forms, the copied and the uncopied sizes, the output cap):
// ws takes every one whole, and one byte over the cap closes with 1008.
TEST(WsIndependentPeers, CallersBytesArriveWholeAtEverySize) {
    const std::size_t cap = WsServer::kOutputCap, own = WsServer::kOwnBufferFrom;
    const std::vector<std::size_t> sizes = {0,       125,     126,   own - 1, own,     own + 1,
                                            65535,   65536,   1u << 20, cap - 1, cap, cap + 1};
    wstest::ServerThread server(
        {},
        [](WsServer& s, const wstest::Event& e) {
            std::size_t n = 0, k = 0;
            std::istringstream(e.data) >> n >> k;
            s.send(e.id, bulk_message(n, k), true);
        },
        false);
    std::vector<std::string> args{std::to_string(server.port()), "sizes"};
    for (const std::size_t n : sizes) args.push_back(std::to_string(n));
    auto child = wstest::node_peer("node_bulk_client.js", args);
    if (!child) return;
    ASSERT_EQ(child->wait(120000), 0) << child->out() << child->err();
    const json j = parse_line(child->out());
    ASSERT_EQ(j["messages"].size(), sizes.size() - 1) << j;
    for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
        SCOPED_TRACE(sizes[k]);
        EXPECT_EQ(j["messages"][k]["size"], sizes[k]);
        EXPECT_TRUE(j["messages"][k]["binary"].get<bool>());
        EXPECT_TRUE(j["messages"][k]["intact"].get<bool>());
    }
    EXPECT_EQ(j.value("close_code", 0), 1008);
}

// An overflow while the socket is full in the middle of a frame sent from the
// caller's bytes: the rest of that frame still goes, then the close, and ws
// reads whole frames up to a close 1008.
TEST(WsIndependentPeers, AnOverflowInACallersFrameEndsInWholeFramesThenClose1008) {
    WsServer s;
    std::uint64_t id = 0;
    bool closed = false;
    s.on_message = [&](std::uint64_t from, std::string_view data, bool) {
        if (data == "bulk") id = from;
    };
    s.on_close = [&](std::uint64_t) { closed = true; };
    std::string error;
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    auto child = wstest::node_peer("node_bulk_client.js", {std::to_string(s.port), "paused"});
    if (!child) return;
    const auto until = [&](const std::function<bool()>& pred) {
        const auto end = wstest::now_ms() + 120000;
        while (!pred() && wstest::now_ms() < end) s.poll(1);
        return pred();
    };
    ASSERT_TRUE(until([&] { return id != 0; }));
    ASSERT_TRUE(parse_line(child->read_line(120000)).value("paused", false));
    WsServer::Connection& c = s.connections.at(id);
    // A small send buffer of fixed size: once the peer has taken what is in
    // flight, the kept rest of a frame and the close go in one send.
    const int sndbuf = 64 << 10;
    ASSERT_EQ(setsockopt(c.socket, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);

    // Frames are queued eight at a time, so that the send the socket cuts
    // short most likely ends inside one, until the socket is full with some
    // waiting behind.
    constexpr std::size_t kSize = 40000, kFrame = kSize + 4;
    std::size_t pushed = 0;
    ASSERT_TRUE(until([&] {
        if (c.blocked && s.queued_bytes(id) >= 4 * kFrame) return true;
        while (s.queued_bytes(id) < 8 * kFrame && pushed < 4096) s.send(id, bulk_message(kSize, pushed++), true);
        return false;
    }));
    const std::uint64_t sent = pushed * kFrame - s.queued_bytes(id);
    const std::uint64_t begun = (sent + kFrame - 1) / kFrame;
    ASSERT_NE(sent % kFrame, 0u) << "the socket took whole frames: none is in progress";
    s.send(id, bulk_message(WsServer::kOutputCap, 0), true);  // over the cap
    EXPECT_TRUE(c.overflowed());
    EXPECT_EQ(s.queued_bytes(id), begun * kFrame - sent);  // the rest of the frame begun
    ASSERT_TRUE(child->write_input("go\n"));
    // No pass until the peer has taken everything in flight: the overflow's
    // one send must find the socket's buffer empty.
    const auto drained = [&] {
        int unsent = -1;
        return ioctl(c.socket, SIOCOUTQ, &unsent) == 0 && unsent == 0;
    };
    for (const auto end = wstest::now_ms() + 120000; !drained() && wstest::now_ms() < end;) usleep(1000);
    ASSERT_TRUE(drained());
    ASSERT_TRUE(until([&] { return closed; }));
    ASSERT_EQ(child->wait(120000), 0) << child->out() << child->err();
    const json j = parse_line(child->read_line(1000));
    EXPECT_EQ(j.value("messages", 0u), begun) << j;
    EXPECT_TRUE(j.value("intact", false)) << j;
    EXPECT_EQ(j["sizes"], json::array({kSize})) << j;
    EXPECT_EQ(j.value("close_code", 0), 1008) << j;
}

}  // namespace
