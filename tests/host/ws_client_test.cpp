/*
 * Drives WsClient over loopback TCP through connecting, receiving, parsing and sending. Most tests
 * give a ScriptedServer a lambda that plays the peer, connect to its url(), then compare the
 * messages, the error text and client.socket, where -1 means closed. A script's return closes its
 * connection, so scripts that must keep it open spin on an atomic `done` which the test sets once
 * its checks are over. The stream from mixed_stream() goes once through a socket and once straight
 * into the client's input buffer, and both routes must give the same messages.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/ws_client.hpp"
#include "host/ws_frame.hpp"
#include "ws_test_support.hpp"

namespace {

using kvo::world_host::WsClient;
using wstest::ScriptedServer;
using wstest::server_frame;

using Messages = std::vector<WsClient::Message>;

// Receives until `n` messages have come or the client closed, for at most 5 s.
Messages receive_some(WsClient& c, std::size_t n) {
    Messages all;
    const auto end = wstest::now_ms() + 5000;
    // One receive can bring several messages, so the result may hold more than `n`. A test that
    // asks for more than will come makes this loop run until the peer's close.
    while (all.size() < n && c.socket != -1 && wstest::now_ms() < end) {
        for (auto& m : c.receive(10)) all.push_back(std::move(m));
    }
    return all;
}

// Flattens messages into one comparable string: a text "x" followed by a binary "y" gives
// "t:x;b:y;".
std::string texts(const Messages& ms) {
    std::string s;
    for (const auto& m : ms) s += (m.binary ? "b:" : "t:") + m.data + ";";
    return s;
}

std::uint16_t free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is still 0 here, so the kernel picks a free one, and getsockname then reads
    // it back.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

TEST(WsClientConnect, Failures) {
    // Nothing listens on this port once free_port has closed its socket, so connecting is refused:
    // error 111 on Linux.
    const std::uint16_t closed_port = free_port();
    ScriptedServer http([](int s, const std::string&) {
        wstest::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    // Returns without writing a byte, so the client sees the stream end where it expects a
    // response.
    ScriptedServer hangup([](int, const std::string&) {});
    // The status line is right but the accept value does not belong to the client's key; the error
    // still quotes only the status line.
    ScriptedServer wrong_accept([](int s, const std::string&) {
        wstest::write_all(s, "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAA\r\n\r\n");
    });
    // The headers never reach their blank line. The sleep holds the connection open after the
    // write, so the refusal expected below is not the "closed during handshake" of a peer that
    // hung up.
    ScriptedServer endless([](int s, const std::string&) {
        wstest::write_all(s, "HTTP/1.1 101 Switching Protocols\r\nX-Fill: " + std::string(20000, 'f'));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    const struct {
        std::string url, error;
    } cases[] = {
        {"wss://127.0.0.1:9/", "only ws:// URLs: wss://127.0.0.1:9/"},
        {"http://127.0.0.1/", "only ws:// URLs: http://127.0.0.1/"},
        {"ws:/", "only ws:// URLs: ws:/"},
        {"WS://127.0.0.1/", "only ws:// URLs: WS://127.0.0.1/"},
        {"ws://:80/", "cannot resolve "},
        {"ws://127.0.0.1:" + std::to_string(closed_port) + "/", "connect: socket error 111"},
        {http.url(), "not a WebSocket server: HTTP/1.1 200 OK"},
        {hangup.url(), "closed during handshake"},
        {wrong_accept.url(), "not a WebSocket server: HTTP/1.1 101 Switching Protocols"},
        {endless.url(), "not a WebSocket server: HTTP/1.1 101 Switching Protocols"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        WsClient client;
        std::string error;
        EXPECT_FALSE(client.connect(c.url, 2000, error));
        EXPECT_EQ(error.substr(0, 200), c.error.substr(0, 200));
        // A failed connect must leave the client inert: no socket, sends refused, and a receive
        // that returns nothing.
        EXPECT_EQ(client.socket, -1);
        EXPECT_FALSE(client.send("x", false));
        EXPECT_TRUE(client.receive(0).empty());
    }
}

TEST(WsClientConnect, HandshakeTimeoutCountsFromTheConnect) {
    // Declared before the server, so it outlives the script that reads it.
    std::atomic<bool> done{false};
    ScriptedServer silent([&](int, const std::string&) {
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    WsClient client;
    std::string error;
    const auto t0 = wstest::now_ms();
    EXPECT_FALSE(client.connect(silent.url(), 300, error));
    const auto took = wstest::now_ms() - t0;
    done = true;
    EXPECT_EQ(error, "handshake timeout");
    // The lower bound shows that the client really waited its 300 ms; the upper one leaves room
    // for a slow machine but still catches a wait that starts over.
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 1500);
}

TEST(WsClientReceive, FramesAroundTheUpgradeAndTheClose) {
    ScriptedServer server([](int s, const std::string& request) {
        // A frame in the same packet as the 101.
        wstest::write_all(s, wstest::accept_response(request) + server_frame(1, "one"));
        // The pause keeps the later frames out of the first receive below, which must see "one"
        // alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A binary message in three frames, a ping (ignored), two texts and a
        // close, all in one write.
        wstest::write_all(s, server_frame(2, "x", false) + server_frame(0, "y", false) + server_frame(9, "p") +
                                 server_frame(0, "z") + server_frame(1, "a") + server_frame(1, "b") +
                                 server_frame(8, "") + server_frame(1, "after close"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    WsClient client;
    std::string error;
    ASSERT_TRUE(client.connect(server.url(), 2000, error)) << error;
    // With a wait of 0 the frame must already be at hand, so bytes that came along with the 101
    // must not be lost by the handshake.
    EXPECT_EQ(texts(client.receive(0)), "t:one;");
    // Ten are asked for but three come, so the loop ends at the close. The ping between the
    // fragments does not break up "xyz", and the text behind the close frame is dropped.
    EXPECT_EQ(texts(receive_some(client, 10)), "b:xyz;t:a;t:b;");
    EXPECT_EQ(client.socket, -1);
}

TEST(WsClientReceive, MessagesBeforeTheEndOfTheStreamArrive) {
    ScriptedServer server([](int s, const std::string& request) {
        wstest::write_all(s, wstest::accept_response(request));
        wstest::write_all(s, server_frame(1, "x") + server_frame(2, "y"));
    });  // the script's end closes the connection
    WsClient client;
    std::string error;
    ASSERT_TRUE(client.connect(server.url(), 2000, error)) << error;
    // Lets both frames and the end of the stream arrive first, so that a single receive has to
    // hand over the messages and also notice the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(texts(client.receive(500)), "t:x;b:y;");
    EXPECT_EQ(client.socket, -1);
}

TEST(WsClientReceive, OversizedFramesCloseBeforeAnyAllocation) {
    // Builds a header without any payload: the length code 127, then the size as eight bytes,
    // highest first. 17 MiB is 0x1100000, which gives 00 00 00 00 01 10 00 00.
    auto big_header = [](std::uint64_t n, int opcode) {
        std::string h{static_cast<char>(0x80 | opcode), static_cast<char>(127)};
        for (int i = 7; i >= 0; --i) h += static_cast<char>(n >> (8 * i));
        return h;
    };
    // The limit holds for the whole message, not just for one frame: in the last case 10 MiB and 6
    // MiB reach exactly 16 MiB, and the single byte "c" goes past it.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"2^63 bytes", big_header(1ull << 63, 2)},
        {"2^64 - 1 bytes", big_header(~0ull, 2)},
        {"17 MiB", big_header(17ull << 20, 2)},
        {"16 MiB + 1", big_header((16ull << 20) + 1, 1)},
        {"fragments past 16 MiB", server_frame(2, std::string(10 << 20, 'a'), false) +
                                      server_frame(0, std::string(6 << 20, 'b'), false) + server_frame(0, "c")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        ScriptedServer server([&](int s, const std::string& request) {
            wstest::write_all(s, wstest::accept_response(request) + server_frame(1, "before") + c.bytes);
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        WsClient client;
        std::string error;
        ASSERT_TRUE(client.connect(server.url(), 2000, error)) << error;
        // Asking for two messages keeps the client reading until it closes. The script holds its
        // end open, so the close must be the client's own decision.
        EXPECT_EQ(texts(receive_some(client, 2)), "t:before;");
        EXPECT_EQ(client.socket, -1);
        done = true;
    }
}

TEST(WsClientReceive, SixteenMiBMessageFromOurServerArrives) {
    wstest::ServerThread server;
    WsClient client;
    std::string error;
    ASSERT_TRUE(client.connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/", 2000, error)) << error;
    // The client's connect can return before the server has recorded the opening, and events()[0]
    // needs that record.
    ASSERT_TRUE(server.wait_for([](const auto& ev) { return wstest::count(ev, 'o') == 1; }, 2000));
    const std::uint64_t id = server.events()[0].id;
    std::string big(WsClient::kMaxMessage, '\0');
    // Marks the start of each 4096-byte block with its block number modulo 256, so a block lost or
    // swapped with its neighbour shows up.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    server.run([&](kvo::world_host::WsServer& s) { s.send(id, big, true); });
    const Messages got = receive_some(client, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].binary);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both huge strings.
    EXPECT_TRUE(got[0].data == big);
    EXPECT_NE(client.socket, -1);
}

// Small frames, frames just around the size that is read straight onto the
// message, a fragmented message of large pieces with a ping between them,
// and what follows: the stream and the messages it must give.
struct MixedStream {
    std::string bytes;
    // One entry per whole message: fragments are joined, and the ping has no entry.
    Messages messages;
};

MixedStream mixed_stream() {
    // Byte i is (i * 131 + seed) mod 256, so seed 1 starts 1, 132, 7. Different seeds keep the
    // pieces apart, so a mix-up between them is noticed.
    auto data = [](std::size_t n, int seed) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + seed);
        return s;
    };
    MixedStream m;
    const std::size_t edge = WsClient::kDirectPayload;
    const std::string big = data(300000, 1), mid = data(edge + 1, 2), part1 = data(200000, 3),
                      part2 = data(edge - 1, 4), part3 = data(70000, 5);
    // Nine frames make six messages. This order and the list below must be changed together.
    m.bytes = server_frame(1, "a") + server_frame(2, big) + server_frame(2, mid) + server_frame(2, part1, false) +
              server_frame(9, "ping") + server_frame(0, part2, false) + server_frame(0, part3) +
              server_frame(2, data(edge - 1, 6)) + server_frame(1, "z");
    m.messages = {{"a", false}, {big, true}, {mid, true}, {part1 + part2 + part3, true},
                  {data(edge - 1, 6), true}, {"z", false}};
    return m;
}

bool same(const Messages& a, const Messages& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].binary != b[i].binary || a[i].data != b[i].data) return false;
    return true;
}

TEST(WsClientReceive, LargeAndSmallFramesInPiecesOfAnySize) {
    const MixedStream m = mixed_stream();
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{16383}, std::size_t{65536}, m.bytes.size()}) {
        SCOPED_TRACE(piece);
        std::atomic<bool> done{false};
        ScriptedServer server([&](int s, const std::string& request) {
            wstest::write_all(s, wstest::accept_response(request));
            // substr cuts the last piece short. TCP may still merge or split the writes, so
            // `piece` steers the sizes the client reads but does not fix them.
            for (std::size_t at = 0; at < m.bytes.size(); at += piece) {
                wstest::write_all(s, m.bytes.substr(at, piece));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        WsClient client;
        std::string error;
        ASSERT_TRUE(client.connect(server.url(), 2000, error)) << error;
        const Messages got = receive_some(client, m.messages.size());
        EXPECT_TRUE(same(got, m.messages)) << texts(got).substr(0, 200);
        EXPECT_NE(client.socket, -1);
        done = true;
    }
}

TEST(WsClientParse, BytesAppendedInAnyPiecesGiveTheSameMessages) {
    const MixedStream m = mixed_stream();
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, std::size_t{100000}, m.bytes.size()}) {
        SCOPED_TRACE(piece);
        WsClient c;
        Messages got;
        for (std::size_t at = 0; at < m.bytes.size(); at += piece) {
            c.in.append(m.bytes, at, piece);
            // An incomplete frame is no error: parse must return true after each piece and add to
            // `got` only what has become complete.
            ASSERT_TRUE(c.parse(&got));
        }
        EXPECT_TRUE(same(got, m.messages)) << texts(got).substr(0, 200);
        // Leftover bytes or fragments would mean that the parser had not used up a stream that
        // ends on a whole message.
        EXPECT_TRUE(c.in.empty());
        EXPECT_TRUE(c.fragments.empty());
    }
}

TEST(WsClientSend, FrameHeadersAndFreshMasks) {
    // Two bytes and the 4-byte mask make 6; a 16-bit length adds 2 from 126 on, and a 64-bit one
    // adds 8 from 65536 on.
    const struct {
        std::size_t size, header;
    } cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data(c.size, 'q');
        for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 31);
        std::string a, b;
        WsClient::append_frame(&a, data, kvo::world_host::ws_op::binary);
        WsClient::append_frame(&b, data, kvo::world_host::ws_op::binary);
        ASSERT_EQ(a.size(), c.size + c.header);
        EXPECT_EQ(static_cast<unsigned char>(a[0]), 0x82);
        EXPECT_TRUE(static_cast<unsigned char>(a[1]) & 0x80);
        // The mask is the last four bytes of the header. Both frames carry the same payload, so
        // only a mask chosen anew for each frame makes these differ.
        EXPECT_NE(a.substr(c.header - 4, 4), b.substr(c.header - 4, 4));
        std::string payload = a.substr(c.header);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= a[c.header - 4 + i % 4];
        EXPECT_EQ(payload, data);
    }
}

TEST(WsClientSend, EightMiBBacklog) {
    std::atomic<bool> done{false};
    ScriptedServer server([&](int s, const std::string& request) {
        wstest::write_all(s, wstest::accept_response(request));
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // never reads
    });
    WsClient client;
    std::string error;
    ASSERT_TRUE(client.connect(server.url(), 2000, error)) << error;
    const std::string chunk(1 << 20, 'c');
    // Sends until the kernel's buffers are full and a rest stays in `out`; the count bounds this
    // at 256 MiB.
    for (int i = 0; i < 256 && client.out.empty(); ++i) ASSERT_TRUE(client.send(chunk, true));
    ASSERT_FALSE(client.out.empty()) << "the socket never filled";
    // The bytes queued are filler from here on: the peer reads nothing.
    client.out.resize(WsClient::kOutputBacklog);
    // Succeeds with the backlog exactly at the limit, so what counts is the bytes waiting before
    // the call, not the new frame on top.
    EXPECT_TRUE(client.send("x", false));
    EXPECT_NE(client.socket, -1);
    // Sets the backlog to one byte past the limit, where the next send must fail and close the
    // connection.
    client.out.resize(WsClient::kOutputBacklog + 1);
    EXPECT_FALSE(client.send("y", false));
    EXPECT_EQ(client.socket, -1);
    done = true;
}

TEST(WsClientConnect, NoncesOfAThousandConnectionsDiffer) {
    std::mutex mu;
    std::vector<std::string> keys;
    constexpr int kConnections = 1000;
    ScriptedServer server(
        [&](int s, const std::string& request) {
            {
                // The script runs beside the test's own thread, so `keys` is shared under `mu`;
                // the inner block frees the lock before the reply is written.
                std::lock_guard lock(mu);
                keys.push_back(wstest::header(request, "Sec-WebSocket-Key"));
            }
            wstest::write_all(s, wstest::accept_response(request));
        },
        kConnections);
    for (int i = 0; i < kConnections; ++i) {
        WsClient client;
        std::string error;
        ASSERT_TRUE(client.connect(server.url(), 2000, error)) << error;
    }
    std::lock_guard lock(mu);
    const std::set<std::string> distinct(keys.begin(), keys.end());
    // The set drops duplicates, so a repeated nonce and a missing one both make the count fall
    // short.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kConnections));
    // Sixteen bytes in base64 take six groups of four characters, padding included.
    for (const auto& k : keys) ASSERT_EQ(k.size(), 24u);
}

}  // namespace
