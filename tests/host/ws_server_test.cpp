/*
 * Exercises WsServer over real loopback sockets in two ways. The WsServerRaw tests run the server
 * in a wstest::ServerThread while a Python client process plays one scenario and prints a JSON
 * report, which is checked together with what the server side saw. The remaining tests own the
 * WsServer themselves, so it accepts, reads and writes only inside poll(), and poll_until() drives
 * it until a condition holds. Recorder turns the open and close callbacks into an event list
 * there, and queued_bytes() is read between polls, when nothing can drain the queue. The
 * descriptor test works in a forked child because it lowers a limit of the whole process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/ws_frame.hpp"
#include "host/ws_server.hpp"
#include "ws_test_support.hpp"

namespace {

using kvo::world_host::WsServer;
using nlohmann::json;
using wstest::Event;

// Runs one case of the raw Python client against the server; null on failure.
json raw_case(std::uint16_t port, const std::string& name, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{name, std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = wstest::python_peer("raw_client.py", argv);
    if (!child) return nullptr;
    // A bad exit status marks the test as failed but does not stop here: output that still parses
    // is returned and checked by the caller too.
    const int status = child->wait(60000);
    EXPECT_EQ(status, 0) << name << ": " << child->err();
    // With exceptions turned off, malformed output gives a discarded value instead of a throw. It
    // is turned into null below, so callers have a single failure value to test for.
    const json j = json::parse(child->out(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << name << " printed: " << child->out() << child->err();
    return j.is_discarded() ? json() : j;
}

// Joins the event letters in order, so a whole history compares as one string: "oc" is an open
// followed by a close, "omm" an open followed by two messages, and "" means the callbacks reported
// nothing.
std::string kinds(const std::vector<Event>& events) {
    std::string s;
    for (const auto& e : events) s += e.kind;
    return s;
}

// Accepts an orderly end as well as a reset, for cases where the server may drop the connection
// with input still unread. Cases that need an orderly end compare with "eof" directly.
bool ended(const json& j) { return j.value("end", "") == "eof" || j.value("end", "") == "reset"; }

const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(WsServerRaw, UpgradeAndFrameCases) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(const json&, const std::vector<Event>&)> check;
    };
    // Each check gets the client's report and the server's events. An ASSERT inside a check leaves
    // only that lambda, so the loop goes on with the next case.
    const std::vector<Case> cases = {
        {"split", {}, [](const json& j, const std::vector<Event>& ev) {
             EXPECT_FALSE(j["early"].get<bool>());
             EXPECT_EQ(j["status"], "HTTP/1.1 101 Switching Protocols");
             EXPECT_TRUE(j["accept_ok"].get<bool>());
             EXPECT_EQ(kinds(ev), "oc");
         }},
        {"wait16383", {}, [](const json& j, const std::vector<Event>& ev) {
             EXPECT_TRUE(j["waited"].get<bool>());
             EXPECT_EQ(j["status"], "HTTP/1.1 101 Switching Protocols");
             EXPECT_EQ(kinds(ev), "oc");
         }},
        {"drop16384", {}, [](const json& j, const std::vector<Event>& ev) {
             EXPECT_TRUE(ended(j)) << j;
             // Dropped without a single response byte, unlike the "bad" cases below, which get the
             // 400 response. No open event may appear either.
             EXPECT_EQ(j["data"], "");
             EXPECT_EQ(kinds(ev), "");
         }},
        {"bad", {"lower"}, [](const json& j, const std::vector<Event>& ev) {
             EXPECT_EQ(j["response"], kBadRequest);
             EXPECT_EQ(j["end"], "eof");
             EXPECT_EQ(kinds(ev), "");
         }},
        {"bad", {"nokey"}, [](const json& j, const std::vector<Event>& ev) {
             EXPECT_EQ(j["response"], kBadRequest);
             EXPECT_EQ(kinds(ev), "");
         }},
        {"bad", {"emptykey"}, [](const json& j, const std::vector<Event>& ev) {
             EXPECT_EQ(j["response"], kBadRequest);
             EXPECT_EQ(kinds(ev), "");
         }},
        {"caps", {}, [](const json& j, const std::vector<Event>&) {
             EXPECT_EQ(j["status"], "HTTP/1.1 101 Switching Protocols");
             EXPECT_TRUE(j["accept_ok"].get<bool>());
         }},
        {"early_frames", {}, [](const json& j, const std::vector<Event>& ev) {
             // Pairs of opcode and payload in hex: 1 is text and 6561726c79 spells "early", 2 is
             // binary with the bytes 01 02.
             EXPECT_EQ(j["echo"], json::parse(R"([[1, "6561726c79"], [2, "0102"]])"));
             ASSERT_GE(ev.size(), 3u);
             // Only the first three events are compared, so a close event may or may not follow
             // them. The size assertion above keeps the indexing below in range.
             EXPECT_EQ(kinds(ev).substr(0, 3), "omm");
             EXPECT_EQ(ev[1].data, "early");
             EXPECT_FALSE(ev[1].binary);
             EXPECT_TRUE(ev[2].binary);
         }},
        {"unmasked", {}, [](const json& j, const std::vector<Event>& ev) {
             EXPECT_TRUE(ended(j)) << j;
             EXPECT_EQ(j["data"], "");  // no close frame
             EXPECT_EQ(kinds(ev), "oc");
         }},
        {"two_fragments", {}, [](const json& j, const std::vector<Event>& ev) {
             // Opcode 10 is a pong: the connection still answered a ping before it was ended.
             EXPECT_EQ(j["pong"], json::parse(R"([10, "alive"])"));
             EXPECT_TRUE(ended(j)) << j;
             EXPECT_EQ(j["data"], "");
             EXPECT_EQ(kinds(ev), "oc");
         }},
        {"kinds", {}, [](const json& j, const std::vector<Event>&) {
             EXPECT_EQ(j["echo"], json::parse(R"([[2, "xyz"], [2, "cont"], [1, "first"]])"));
         }},
        {"ping_close", {}, [](const json& j, const std::vector<Event>& ev) {
             // The whole frame in hex: 8a is the final-frame bit with opcode 10, 0a is the length
             // 10, and the rest is the text 0123456789 sent back.
             EXPECT_EQ(j["pong"], "8a0a30313233343536373839");
             // A close frame with no payload: 88 is the final-frame bit with opcode 8, 00 the
             // length.
             EXPECT_EQ(j["after_close"], "8800");
             EXPECT_EQ(j["end"], "eof");
             EXPECT_EQ(kinds(ev), "oc");
         }},
        {"sizes", {}, [](const json& j, const std::vector<Event>&) {
             // A server frame has no mask, so its header takes 2 bytes up to 125 bytes of payload,
             // 4 bytes up to 65535 and 10 bytes beyond that.
             const int headers[] = {2, 2, 4, 4, 10};
             ASSERT_EQ(j["frames"].size(), 5u);
             for (std::size_t i = 0; i < 5; ++i) {
                 const json& f = j["frames"][i];
                 SCOPED_TRACE(f.dump());
                 EXPECT_EQ(f["header"].get<int>(), headers[i]);
                 EXPECT_TRUE(f["ok"].get<bool>());
                 EXPECT_TRUE(f["fin"].get<bool>());
                 EXPECT_EQ(f["rsv"].get<int>(), 0);
                 EXPECT_FALSE(f["masked"].get<bool>());
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.args.empty() ? "" : " " + c.args[0]));
        // A new server for each case keeps events and connections of one case out of the next.
        wstest::ServerThread server;
        const json j = raw_case(server.port(), c.name, c.args);
        // raw_case has already recorded the failure, and the checks would only index into null.
        if (j.is_null()) continue;
        // The server notices the peer's end on its next pass.
        server.wait_for([](const std::vector<Event>& ev) { return wstest::count(ev, 'o') == wstest::count(ev, 'c'); },
                        2000);
        // The wait above ends at once when nothing was opened, since 0 opens equal 0 closes. If it
        // times out instead, the check still runs and a missing close shows up in the event
        // string.
        c.check(j, server.events());
    }
}

TEST(WsServerRaw, OriginAndHostAtTheUpgrade) {
    const struct {
        std::vector<std::string> headers;
        const char* status;
    } cases[] = {
        {{"Host: 127.0.0.1:{port}", "Origin: http://example.com"}, "HTTP/1.1 403 Forbidden"},
        {{"Host: 127.0.0.1:{port}"}, "HTTP/1.1 101 Switching Protocols"},
        {{"Host: 127.0.0.1:{port}", "Origin: http://Allowed.Example:8080"}, "HTTP/1.1 101 Switching Protocols"},
        {{"Host: example.com:{port}"}, "HTTP/1.1 403 Forbidden"},
        {{"Host: localhost:{port}"}, "HTTP/1.1 101 Switching Protocols"},
        {{"Host: 127.1.2.3"}, "HTTP/1.1 101 Switching Protocols"},
        {{}, "HTTP/1.1 403 Forbidden"},
        {{"Host: 127.0.0.1.example.com:{port}"}, "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? std::string("no Host") : c.headers.back());
        wstest::ServerThread server(
            [](WsServer& s) { s.allowed_origins = {"http://allowed.example:8080"}; });
        const json j = raw_case(server.port(), "request", c.headers);
        if (j.is_null()) continue;
        EXPECT_EQ(j["status"], c.status);
        // The expected open count follows from the status: a 101 must have produced exactly one
        // open event, a 403 none.
        const bool upgraded = std::string(c.status).find("101") != std::string::npos;
        EXPECT_EQ(wstest::count(server.events(), 'o'), upgraded ? 1u : 0u);
    }
}

TEST(WsServerRaw, FastSenderStaysWithinTheInputBound) {
    // Both counters are written by the server's handler while this thread waits for the client,
    // hence the atomics. They are declared before the server, so they outlive the handler that
    // refers to them.
    std::atomic<std::size_t> largest{0};
    std::atomic<int> delivered{0};
    wstest::ServerThread server(
        {},
        [&](WsServer& s, const Event& e) {
            auto it = s.connections.find(e.id);
            // Samples the input buffer at the moment a message is delivered. The lookup may fail,
            // so the iterator is tested before use.
            if (it != s.connections.end()) largest = std::max<std::size_t>(largest, it->second.in.size());
            // Counts a message only if it is exactly 4 MiB and every byte is 5, so a truncated or
            // mixed-up payload lowers the count.
            if (e.binary && e.data.size() == 4194304 &&
                std::all_of(e.data.begin(), e.data.end(), [](char ch) { return ch == 5; })) {
                ++delivered;
            }
            if (!e.binary && e.data == "done") s.close(e.id);
        },
        false);
    const json j = raw_case(server.port(), "flood");
    ASSERT_FALSE(j.is_null());
    EXPECT_EQ(delivered.load(), 16);
    // Room for one full 4 MiB payload, 65536 bytes more and the longest header a client can send,
    // 2 + 8 + 4 = 14 bytes with the mask: 4259854 in all, although the 16 messages carry 64 MiB.
    EXPECT_LE(largest.load(), 4194304u + 65536u + 14u);
    EXPECT_EQ(j["end"], "eof");
}

// A blocking client socket connected to 127.0.0.1:port.
int raw_connect(std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection through the listen backlog, so this returns before the
    // server has called accept. That lets client and server share one thread. The caller owns the
    // descriptor and must close it.
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

// An upgrade request the server accepts: a loopback Host with the right port and no Origin header.
std::string request(std::uint16_t port) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Polls until pred holds, for at most two minutes.
bool poll_until(WsServer& s, const std::function<bool()>& pred) {
    const auto end = wstest::now_ms() + 120000;
    // The condition is tested before the first poll, so one that already holds returns without
    // running the server. It is called again after every pass, which lets callers read from a
    // client socket inside it.
    while (!pred()) {
        if (wstest::now_ms() > end) return false;
        s.poll(5);
    }
    return true;
}

// Records opens and closes but no messages, so with one upgraded client the list has size 1 once
// it is open and 2 once it is closed. The callbacks hold a pointer to this object, which must
// therefore stay in place while the server can call them.
struct Recorder {
    std::vector<Event> events;
    void attach(WsServer& s) {
        s.on_open = [this](std::uint64_t id, const std::string& peer) { events.push_back({'o', id, peer, false}); };
        s.on_close = [this](std::uint64_t id) { events.push_back({'c', id, {}, false}); };
    }
};

TEST(WsServerListen, PortsAndErrors) {
    WsServer a;
    std::string error;
    // Names are not resolved: even localhost is refused, and a failed listen leaves listen_socket
    // at -1.
    EXPECT_FALSE(a.listen("localhost", 0, error));
    EXPECT_EQ(error, "bad listen address localhost");
    EXPECT_EQ(a.listen_socket, -1);
    EXPECT_FALSE(a.listen("256.0.0.1", 0, error));
    // Port 0 lets the system choose a free port, which is then read back from a.port.
    ASSERT_TRUE(a.listen("127.0.0.1", 0, error)) << error;
    EXPECT_NE(a.port, 0);
    WsServer b;
    EXPECT_FALSE(b.listen("127.0.0.1", a.port, error));
    // 98 is EADDRINUSE on Linux; the first server still holds the port.
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(a.port) + ": socket error 98");
    EXPECT_EQ(b.listen_socket, -1);
}

TEST(WsServerListen, ListensAgainRightAfterClosingItsConnections) {
    std::uint16_t port = 0;
    {
        WsServer s;
        std::string error;
        ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
        port = s.port;
        std::vector<int> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(raw_connect(port));
            wstest::write_all(clients.back(), request(port));
        }
        // An accepted connection is not yet an upgraded one, so both the count and the state are
        // awaited.
        ASSERT_TRUE(poll_until(s, [&] {
            return s.connections.size() == 3 &&
                   std::all_of(s.connections.begin(), s.connections.end(), [](auto& c) { return c.second.upgraded(); });
        }));
        // The server closes first, so its ends of the connections stay in TIME_WAIT.
        for (auto& [id, c] : s.connections) s.close(id);
        ASSERT_TRUE(poll_until(s, [&] { return s.connections.empty(); }));
        // Reading to the end first: unread bytes would make close() reset
        // the connection instead of ending it.
        char buf[4096];
        for (int c : clients) {
            while (recv(c, buf, sizeof buf, 0) > 0) {
            }
            close(c);
        }
    }
    // The first server is gone by now, but its port still has connections in TIME_WAIT. On Linux a
    // bind to such a port fails unless the socket sets SO_REUSEADDR.
    WsServer again;
    std::string error;
    EXPECT_TRUE(again.listen("127.0.0.1", port, error)) << error;
}

TEST(WsServerSend, QueueRules) {
    WsServer s;
    Recorder rec;
    rec.attach(s);
    std::string error;
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    // Sending to an unknown id is ignored, and asking for its queue gives 0.
    s.send(99, "x", false);
    EXPECT_EQ(s.queued_bytes(99), 0u);

    const int pending = raw_connect(s.port);  // accepted, never upgraded
    ASSERT_TRUE(poll_until(s, [&] { return s.connections.size() == 1; }));
    const std::uint64_t first = s.connections.begin()->first;
    EXPECT_EQ(first, 1u);
    // A connection that has not finished its upgrade takes no frames; this one is dropped, not
    // kept for later.
    s.send(first, "x", false);
    EXPECT_EQ(s.queued_bytes(first), 0u);

    const int c = raw_connect(s.port);
    wstest::write_all(c, request(s.port));
    // The pending connection causes no open event, so the single event belongs to the second
    // client.
    ASSERT_TRUE(poll_until(s, [&] { return rec.events.size() == 1; }));
    const std::uint64_t id = rec.events[0].id;
    EXPECT_EQ(rec.events[0].data, "127.0.0.1");
    // The upgrade response counts as queued output too, so it must be gone before frame sizes are
    // measured.
    ASSERT_TRUE(poll_until(s, [&] { return s.queued_bytes(id) == 0; }));  // the 101 is out

    // Header sizes of the frames the server builds.
    const struct {
        std::size_t size, header;
    } frames[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (const auto& f : frames) {
        // No poll runs between the two readings, so the difference is exactly one frame: 126 bytes
        // of payload add 126 + 4 = 130.
        const std::uint64_t before = s.queued_bytes(id);
        s.send(id, std::string(f.size, 'a'), true);
        EXPECT_EQ(s.queued_bytes(id) - before, f.size + f.header) << f.size;
    }
    // The client never reads here, so the 131344 bytes of the five frames drain into the kernel's
    // socket buffers. The queue has to be empty before the cap is tested.
    ASSERT_TRUE(poll_until(s, [&] { return s.queued_bytes(id) == 0; }));

    // Exactly 16 MiB of payload is queued; one byte more discards the queue
    // and drops the connection on the next pass.
    s.send(id, std::string(WsServer::kOutputCap, 'b'), true);
    // The 10 header bytes come on top of the cap, so a payload of exactly kOutputCap is still
    // accepted.
    EXPECT_EQ(s.queued_bytes(id), WsServer::kOutputCap + 10);
    s.send(id, "c", false);
    EXPECT_EQ(s.queued_bytes(id), 0u);
    s.send(id, "d", false);  // closing: nothing
    EXPECT_EQ(s.queued_bytes(id), 0u);
    // The close callback comes from a later poll, not from the send() that went over the cap.
    ASSERT_TRUE(poll_until(s, [&] { return rec.events.size() == 2; }));
    EXPECT_EQ(rec.events[1].kind, 'c');
    EXPECT_EQ(rec.events[1].id, id);
    close(c);
    close(pending);
}

// Takes what the blocking client socket has without waiting for more.
void read_ready(int fd, std::string& got) {
    char buf[65536];
    // Stops at the end of the stream, on an error and when nothing is waiting, without telling
    // them apart; callers judge by what has gathered in got.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<std::size_t>(n));
}

// Builds the expected bytes with the same header function the server code provides, so comparing
// streams proves order and content. Header sizes are checked separately through queued_bytes().
std::string binary_frame(const std::string& payload) {
    std::string f;
    kvo::world_host::ws_put_header(f, kvo::world_host::ws_op::binary, payload.size(), false);
    return f + payload;
}

// send() of the caller's bytes keeps the rules of send(): nothing before the
// upgrade, the same frames in the same order among copied ones, the 16 MiB
// cap; a large payload is held (not copied) until written, even when the
// caller has let go of it.
TEST(WsServerSend, CallersBytesFollowTheSameRules) {
    WsServer s;
    Recorder rec;
    rec.attach(s);
    std::string error;
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    const auto bytes = [](std::size_t n, char fill) { return std::make_shared<const std::string>(n, fill); };
    s.send(99, bytes(1u << 20, 'x'), true);
    EXPECT_EQ(s.queued_bytes(99), 0u);
    const int pending = raw_connect(s.port);  // accepted, never upgraded
    ASSERT_TRUE(poll_until(s, [&] { return s.connections.size() == 1; }));
    s.send(s.connections.begin()->first, bytes(1u << 20, 'x'), true);
    EXPECT_EQ(s.queued_bytes(s.connections.begin()->first), 0u);

    const int c = raw_connect(s.port);
    wstest::write_all(c, request(s.port));
    ASSERT_TRUE(poll_until(s, [&] { return rec.events.size() == 1; }));
    const std::uint64_t id = rec.events[0].id;
    std::string got;
    // An empty queue only means the response was handed to the kernel. Waiting for the blank line
    // as well ensures it has been read completely, so that after the clear got holds nothing but
    // frames.
    ASSERT_TRUE(poll_until(s, [&] {
        read_ready(c, got);
        return s.queued_bytes(id) == 0 && got.find("\r\n\r\n") != std::string::npos;
    }));
    got.clear();

    // The sizes just below, at and just above this threshold cover both sides of the change from
    // copying a payload to holding it. Their expected header of 4 bytes is right only while the
    // threshold lies between 127 and 65534.
    const std::size_t own = WsServer::kOwnBufferFrom;
    const struct {
        std::size_t size, header;
    } frames[] = {{0, 2},        {125, 2},       {126, 4},     {own - 1, 4}, {own, 4},
                  {own + 1, 4},  {65535, 4},     {65536, 10},  {1u << 20, 10}};
    std::string expected;
    // Each size gets its own letter, from 'a' to 'i', so swapped payloads would show in the
    // comparison.
    char fill = 'a';
    for (const auto& f : frames) {
        // A copied frame between each two: the order holds across both kinds.
        s.send(id, std::string_view("between"), true);
        expected += binary_frame("between");
        const std::uint64_t before = s.queued_bytes(id);
        // The temporary pointer is gone when the statement ends, so the queue has to keep the
        // payload by itself.
        s.send(id, bytes(f.size, fill), true);
        EXPECT_EQ(s.queued_bytes(id) - before, f.size + f.header) << f.size;
        expected += binary_frame(std::string(f.size, fill++));
    }
    s.send(id, std::shared_ptr<const std::string>(), true);  // an empty frame
    expected += binary_frame("");

    // The queue holds the last reference to a payload until it is written.
    auto last = bytes(1u << 20, 'z');
    const std::weak_ptr<const std::string> held = last;
    // Moving the pointer leaves the test with only the weak one, which can then tell whether the
    // queue still holds the payload.
    s.send(id, std::move(last), true);
    expected += binary_frame(std::string(1u << 20, 'z'));
    EXPECT_FALSE(held.expired());
    // The client must read inside the condition: more than 2 MiB is queued, and with both ends in
    // one thread the writes could stall once the socket buffers are full.
    ASSERT_TRUE(poll_until(s, [&] {
        read_ready(c, got);
        return got.size() >= expected.size();
    }));
    // Compared as a plain bool so that a mismatch does not print megabytes of payload.
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(held.expired());

    // Exactly 16 MiB of payload is queued; one byte more discards the queue
    // and drops the connection on the next pass.
    s.send(id, bytes(WsServer::kOutputCap, 'b'), true);
    EXPECT_EQ(s.queued_bytes(id), WsServer::kOutputCap + 10);
    // A payload of this size takes the held path, so the cap is shown to apply there as well as to
    // copied bytes.
    s.send(id, bytes(own, 'c'), true);
    EXPECT_EQ(s.queued_bytes(id), 0u);
    s.send(id, bytes(own, 'd'), true);  // closing: nothing
    EXPECT_EQ(s.queued_bytes(id), 0u);
    ASSERT_TRUE(poll_until(s, [&] { return rec.events.size() == 2; }));
    EXPECT_EQ(rec.events[1].kind, 'c');
    close(c);
    close(pending);
}

// close_all() differs from close() in that it reports nothing, and the same object can listen
// again afterwards without reusing an id.
TEST(WsServerSend, CloseAllCallsNoCallbackAndIdsGoOn) {
    WsServer s;
    Recorder rec;
    rec.attach(s);
    std::string error;
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    int a = raw_connect(s.port), b = raw_connect(s.port);
    wstest::write_all(a, request(s.port));
    wstest::write_all(b, request(s.port));
    ASSERT_TRUE(poll_until(s, [&] { return rec.events.size() == 2; }));
    s.close_all();
    EXPECT_TRUE(s.connections.empty());
    EXPECT_EQ(s.listen_socket, -1);
    // Polling with no listener and no connections must be harmless and must not deliver late close
    // events.
    s.poll(20);
    EXPECT_EQ(rec.events.size(), 2u);
    close(a);
    close(b);
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    a = raw_connect(s.port);
    ASSERT_TRUE(poll_until(s, [&] { return s.connections.size() == 1; }));
    // Ids 1 and 2 went to the first two clients. The third gets its id on being accepted, before
    // any upgrade.
    EXPECT_EQ(s.connections.begin()->first, 3u);
    close(a);
}

// In a child: exhausts the descriptors, measures the processor time of
// waiting, frees them and expects the pending connection to be accepted.
int exhaustion_child() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // A low soft limit makes running out quick; a limit that is already lower is kept.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 128);
    // Failures are reported as exit codes because the parent cannot see test failures recorded in
    // a child. 10 and 11 mean that the setup itself failed.
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 10;
    WsServer s;
    std::string error;
    if (!s.listen("127.0.0.1", 0, error)) return 11;
    // Connects while descriptors are still free. The connection then waits in the backlog, since
    // the server has not polled yet.
    const int client = raw_connect(s.port);
    std::vector<int> fillers;
    // Duplicates the client until no descriptor is left, so accept() cannot get one. The listening
    // socket stays readable all the while, which would make a simple poll loop return at once and
    // spin.
    for (int fd; (fd = dup(client)) >= 0;) fillers.push_back(fd);
    timespec c0{}, c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    const auto end = wstest::now_ms() + 2000;
    while (wstest::now_ms() < end) s.poll(5);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    // The nanosecond difference may be negative and the sum is still right: from 1.9 s to 2.1 s
    // gives 1 - 0.8 = 0.2.
    const double cpu = double(c1.tv_sec - c0.tv_sec) + 1e-9 * double(c1.tv_nsec - c0.tv_nsec);
    if (!s.connections.empty()) return 12;  // the limit was not reached
    if (cpu > 0.1) return 13;               // 5 % of one core over 2 s
    for (int fd : fillers) close(fd);
    // The client is still open, so its waiting connection must be accepted once descriptors are
    // free again.
    if (!poll_until(s, [&] { return s.connections.size() == 1; })) return 14;
    return 0;
}

TEST(WsServerLimits, WaitsQuietlyWhenDescriptorsRunOut) {
    // Empties the stdio buffers before the fork, so the child starts without a copy of pending
    // output that could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the exit handlers or the rest of the test program.
    if (pid == 0) _exit(exhaustion_child());
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(st));
    // 12: limit not reached, 13: the wait spun, 14: no accept after freeing.
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
