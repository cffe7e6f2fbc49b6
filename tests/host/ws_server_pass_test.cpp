// One pass of the WebSocket server: shared frames keep every connection's
// bytes and order, and a pass takes a bounded share of one connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/ws_frame.hpp"
#include "host/ws_server.hpp"
#include "testing/ws_raw.hpp"
#include "ws_test_support.hpp"

namespace {

using kvo::world_host::WsServer;

constexpr int kPatienceMs = 120000;

bool poll_until(WsServer& s, const std::function<bool()>& pred) {
    const auto end = wstest::now_ms() + kPatienceMs;
    while (!pred()) {
        if (wstest::now_ms() > end) return false;
        s.poll(1);
    }
    return true;
}

// A blocking client upgraded on `s`; its id in *id.
int upgraded(WsServer& s, std::uint64_t* id) {
    const std::size_t before = s.connections.size();
    const int fd = wsraw::connect_loopback(s.port);
    EXPECT_TRUE(wsraw::write_all(fd, wsraw::upgrade_request(s.port)));
    EXPECT_TRUE(poll_until(s, [&] {
        return s.connections.size() > before && s.connections.rbegin()->second.upgraded();
    }));
    *id = s.connections.rbegin()->first;
    return fd;
}

// `n` blocking clients upgraded on `s`, appended to *fds with their ids.
void upgraded_clients(WsServer& s, int n, std::vector<int>* fds, std::vector<std::uint64_t>* ids) {
    for (int i = 0; i < n; ++i) {
        std::uint64_t id = 0;
        fds->push_back(upgraded(s, &id));
        ids->push_back(id);
    }
}

// Reads `n` frames (after the upgrade answer), blocking.
std::vector<wsraw::Frame> read_frames(int fd, std::string* buf, std::size_t n) {
    std::vector<wsraw::Frame> got;
    std::string status;
    bool head = false;
    const auto end = wstest::now_ms() + kPatienceMs;
    while (got.size() < n && wstest::now_ms() < end) {
        if (!head) head = wsraw::take_head(buf, &status);
        wsraw::Frame f;
        while (head && got.size() < n && wsraw::take_frame(buf, &f)) got.push_back(f);
        if (got.size() < n && !wsraw::read_some(fd, buf, 100)) break;
    }
    return got;
}

TEST(WsServerPass, SharedFramesKeepEachConnectionsBytesAndOrder) {
    WsServer s;
    std::string error;
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    std::uint64_t a = 0, b = 0, c = 0;
    const int fa = upgraded(s, &a), fb = upgraded(s, &b), fc = upgraded(s, &c);
    ASSERT_TRUE(poll_until(s, [&] { return s.queued_bytes(a) + s.queued_bytes(b) + s.queued_bytes(c) == 0; }));

    const std::string big(70000, 'B');  // a 64-bit length, and a buffer of its own past the shared one
    const std::uint64_t ab[] = {a, b}, abc[] = {a, b, c}, ca[] = {c, a}, unknown_and_b[] = {999, b};
    s.send(a, "1", false);
    s.send_shared(ab, "2", true);
    s.send(a, "3", false);
    s.send_shared(abc, "4", false);
    s.send_shared(ca, big, true);  // ids out of order are found too
    s.send_shared(unknown_and_b, "5", true);
    // Queued bytes count the shared frames as the connection's own.
    EXPECT_EQ(s.queued_bytes(a), 4u * 3u + 70010u);
    EXPECT_EQ(s.queued_bytes(b), 3u * 3u);
    EXPECT_EQ(s.queued_bytes(c), 3u + 70010u);
    s.poll(0);

    const struct {
        int fd;
        std::vector<std::pair<int, std::string>> frames;
    } expected[] = {
        {fa, {{1, "1"}, {2, "2"}, {1, "3"}, {1, "4"}, {2, big}}},
        {fb, {{2, "2"}, {1, "4"}, {2, "5"}}},
        {fc, {{1, "4"}, {2, big}}},
    };
    std::thread poller([&] {
        poll_until(s, [&] { return s.queued_bytes(a) + s.queued_bytes(b) + s.queued_bytes(c) == 0; });
    });
    for (const auto& e : expected) {
        std::string buf;
        const auto got = read_frames(e.fd, &buf, e.frames.size());
        ASSERT_EQ(got.size(), e.frames.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].opcode, e.frames[i].first);
            EXPECT_TRUE(got[i].fin);
            EXPECT_FALSE(got[i].masked);
            EXPECT_EQ(got[i].payload, e.frames[i].second);
        }
    }
    poller.join();
    for (const int fd : {fa, fb, fc}) ::close(fd);
}

TEST(WsServerPass, APassTakesABoundedShareOfOneConnection) {
    WsServer s;
    std::map<std::uint64_t, std::vector<std::string>> got;
    s.on_message = [&](std::uint64_t id, std::string_view d, bool) { got[id].emplace_back(d); };
    std::string error;
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    std::uint64_t busy = 0, quiet = 0;
    const int fb = upgraded(s, &busy), fq = upgraded(s, &quiet);

    // A burst of small frames, all in the socket before the pass: the pass
    // takes 256 of them and the other connection's one; the rest follow in
    // later passes, in order.
    constexpr int kBurst = 1000;
    std::string burst;
    for (int i = 0; i < kBurst; ++i) burst += wsraw::masked_frame(2, std::to_string(i));
    ASSERT_TRUE(wsraw::write_all(fb, burst));
    ASSERT_TRUE(wsraw::write_all(fq, wsraw::masked_frame(1, "hi")));
    ASSERT_TRUE(poll_until(s, [&] { return !got[busy].empty() && !got[quiet].empty(); }));
    EXPECT_EQ(got[busy].size(), WsServer::kPassFrames);
    ASSERT_TRUE(poll_until(s, [&] { return got[busy].size() == kBurst; }));
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(got[busy][static_cast<std::size_t>(i)], std::to_string(i));

    // Large frames: one pass reads about 1 MiB of one connection.
    got.clear();
    constexpr int kLarge = 24;
    const std::string frame = wsraw::masked_frame(2, std::string(128u << 10, 'L'));
    std::thread writer([&] {
        std::string all;
        for (int i = 0; i < kLarge; ++i) all += frame;
        wsraw::write_all(fb, all);
    });
    std::size_t most = 0;
    const auto end = wstest::now_ms() + kPatienceMs;
    while (got[busy].size() < kLarge && wstest::now_ms() < end) {
        const std::size_t before = got[busy].size();
        s.poll(1);
        most = std::max(most, got[busy].size() - before);
    }
    ASSERT_EQ(got[busy].size(), static_cast<std::size_t>(kLarge));
    writer.join();
    EXPECT_LE(most, (WsServer::kPassReadBytes + 65536 + frame.size()) / frame.size());
    ::close(fb);
    ::close(fq);
}

// A client whose first write carries the upgrade and a request, and whose
// answers overflow its output while it does not read: the close frame 1008
// follows the last whole frame, after the upgrade answer.
TEST(WsServerPass, AnOverflowAfterTheFirstWriteClosesAfterWholeFrames) {
    WsServer s;
    const std::string small(1024, 'F');
    constexpr int kSmall = 12288;  // 12 MiB: more than the sockets take
    std::uint64_t id = 0;
    int asked = 0;
    s.on_message = [&](std::uint64_t from, std::string_view, bool) {
        id = from;
        if (++asked == 1) {
            for (int i = 0; i < kSmall; ++i) s.send(from, small, true);
        } else {
            s.send(from, std::string(WsServer::kOutputCap - 1024, 'S'), true);  // past the cap
        }
    };
    bool closed = false;
    s.on_close = [&](std::uint64_t) { closed = true; };
    std::string error;
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    const int fd = wsraw::connect_loopback(s.port);
    ASSERT_TRUE(wsraw::write_all(fd, wsraw::upgrade_request(s.port) + wsraw::masked_frame(2, "one")));
    // Part of the first output is out, the rest waits in the queue.
    ASSERT_TRUE(poll_until(s, [&] { return asked == 1 && s.queued_bytes(id) > 0; }));
    // What the sockets hold is read, so the close frame finds room; the
    // server sends nothing more until its next pass.
    std::string in;
    while (wsraw::read_some(fd, &in, 0) && !in.empty()) {
        const std::size_t before = in.size();
        wsraw::read_some(fd, &in, 20);
        if (in.size() == before) break;
    }
    ASSERT_GT(s.queued_bytes(id), 1u << 20);
    ASSERT_TRUE(wsraw::write_all(fd, wsraw::masked_frame(2, "two")));
    ASSERT_TRUE(poll_until(s, [&] { return closed; }));

    const auto end = wstest::now_ms() + kPatienceMs;
    while (wsraw::read_some(fd, &in, 100) && wstest::now_ms() < end) {
    }
    std::string status;
    ASSERT_TRUE(wsraw::take_head(&in, &status));
    EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols");
    std::vector<wsraw::Frame> frames;
    wsraw::Frame f;
    while (wsraw::take_frame(&in, &f)) frames.push_back(f);
    EXPECT_EQ(in.size(), 0u);  // nothing but whole frames
    ASSERT_GE(frames.size(), 2u);
    EXPECT_LT(frames.size(), kSmall + 1u);
    EXPECT_EQ(frames.back().opcode, 8);
    EXPECT_TRUE(frames.back().payload == std::string("\x03\xf0", 2));  // 1008
    std::size_t whole = 0;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) whole += frames[i].opcode == 2 && frames[i].payload == small;
    EXPECT_EQ(whole, frames.size() - 1);
    ::close(fd);
}

// Reads everything `fd` has without waiting; false once the peer has ended.
bool drain(int fd, std::string* in) {
    for (;;) {
        const std::size_t before = in->size();
        if (!wsraw::read_some(fd, in, 0)) return false;
        if (in->size() == before) return true;
    }
}

// The frames of one client's stream after the upgrade answer, and whether
// nothing but whole frames was there.
std::vector<wsraw::Frame> frames_of(std::string in, bool* whole) {
    std::string status;
    std::vector<wsraw::Frame> got;
    if (!wsraw::take_head(&in, &status)) return got;
    wsraw::Frame f;
    while (wsraw::take_frame(&in, &f)) got.push_back(f);
    *whole = in.empty();
    return got;
}

// The payloads shorter than 8 bytes of a stream of whole frames, in order
// (the longer ones are fillers).
std::vector<std::string> short_payloads(const std::string& in) {
    bool whole = false;
    std::vector<std::string> got;
    for (const auto& f : frames_of(in, &whole))
        if (f.payload.size() < 8) got.push_back(f.payload);
    EXPECT_TRUE(whole);
    return got;
}

// Every client's stream is the same in two runs and holds whole frames only;
// how many frames each holds.
std::vector<std::size_t> same_streams(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    EXPECT_EQ(a.size(), b.size());
    std::vector<std::size_t> frames;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(a[k].size(), b[k].size());
        EXPECT_TRUE(a[k] == b[k]);
        bool whole = false;
        frames.push_back(frames_of(b[k], &whole).size());
        EXPECT_TRUE(whole);
    }
    return frames;
}

// The same script of sends gives every connection the same bytes whether the
// pass writes on one thread or on many.
TEST(WsServerPass, SendThreadsKeepEachConnectionsBytesAndOrder) {
    constexpr int kClients = 24;
    std::vector<std::string> streams[2];
    for (const int threads : {1, 8}) {
        kvo::SessionEnv env;
        env.threads = threads;
        WsServer s(env);
        s.connections_per_sender = 2;
        std::string error;
        ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
        std::vector<int> fds;
        std::vector<std::uint64_t> ids;
        upgraded_clients(s, kClients, &fds, &ids);
        const auto drained = [&] {
            std::uint64_t q = 0;
            for (const std::uint64_t id : ids) q += s.queued_bytes(id);
            return q == 0;
        };
        std::vector<std::string> in(kClients);
        // Rounds of shared frames to everybody but one, frames of their own
        // to some, and a large shared frame now and then.
        for (int round = 0; round < 20; ++round) {
            for (int from = 0; from < kClients; ++from) {
                std::vector<std::uint64_t> to;
                for (int k = 0; k < kClients; ++k)
                    if (k != from) to.push_back(ids[static_cast<std::size_t>(k)]);
                s.send_shared(to, "r" + std::to_string(round) + "f" + std::to_string(from), true);
                if ((from + round) % 5 == 0) s.send(ids[static_cast<std::size_t>(from)], "own" + std::to_string(round), false);
            }
            if (round % 7 == 3) s.send_shared(ids, std::string(300000, static_cast<char>('a' + round)), true);
            s.poll(0);
            for (int k = 0; k < kClients; ++k) drain(fds[static_cast<std::size_t>(k)], &in[static_cast<std::size_t>(k)]);
        }
        ASSERT_TRUE(poll_until(s, [&] {
            for (int k = 0; k < kClients; ++k) drain(fds[static_cast<std::size_t>(k)], &in[static_cast<std::size_t>(k)]);
            return drained();
        }));
        for (int k = 0; k < kClients; ++k) {
            const auto end = wstest::now_ms() + kPatienceMs;
            // Whatever is still on its way through the loopback.
            while (wstest::now_ms() < end) {
                const std::size_t before = in[static_cast<std::size_t>(k)].size();
                wsraw::read_some(fds[static_cast<std::size_t>(k)], &in[static_cast<std::size_t>(k)], 20);
                if (in[static_cast<std::size_t>(k)].size() == before) break;
            }
        }
        if (threads > 1) {
            EXPECT_GT(s.parallel_passes(), 0u);
        } else {
            EXPECT_EQ(s.parallel_passes(), 0u);
        }
        streams[threads > 1] = in;
        for (const int fd : fds) ::close(fd);
    }
    for (const std::size_t frames : same_streams(streams[0], streams[1]))
        EXPECT_EQ(frames, 20u * (kClients - 1) + 3u + 4u);
}

// A round of frames, each sent only once the one before it has been read
// (so no single wait sees them all), goes out in one write per connection
// when the pass gathers it; a connection that sends again, or one that
// stays silent, ends the gathering, and nothing waits for a later pass.
TEST(WsServerPass, TheFramesOfOneRoundGoOutInOneWritePerConnection) {
    constexpr int kClients = 6;
    WsServer s;
    std::string error;
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    std::vector<int> fds;
    std::vector<std::uint64_t> ids;
    upgraded_clients(s, kClients, &fds, &ids);
    // Each client's stream past the upgrade answer.
    std::vector<std::string> in(kClients);
    for (int k = 0; k < kClients; ++k) {
        std::string status;
        const auto end = wstest::now_ms() + kPatienceMs;
        while (!wsraw::take_head(&in[static_cast<std::size_t>(k)], &status) && wstest::now_ms() < end) {
            s.poll(1);
            wsraw::read_some(fds[static_cast<std::size_t>(k)], &in[static_cast<std::size_t>(k)], 1);
        }
        ASSERT_EQ(status.rfind("HTTP/1.1 101", 0), 0u);
    }
    const auto index_of = [&](std::uint64_t id) {
        return static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    };
    // What each message makes the test's clients send next.
    std::function<void(int from, const std::string& text)> then;
    s.on_message = [&](std::uint64_t id, std::string_view d, bool) {
        const int from = index_of(id);
        std::vector<std::uint64_t> others;
        for (const std::uint64_t o : ids)
            if (o != id) others.push_back(o);
        s.send_shared(others, d, true, id | (std::uint64_t{1} << 63));
        if (then) then(from, std::string(d));
    };
    const auto send_from = [&](int k, const std::string& text) {
        ASSERT_TRUE(wsraw::write_all(fds[static_cast<std::size_t>(k)], wsraw::masked_frame(2, text)));
    };

    // Time ends no gathering in the first pass of a case (but for the quiet
    // wait where one is given): only the rules about who has sent do, and a
    // rule broken hangs the pass rather than passing the test.
    constexpr long kHour = 3600L * 1000000;
    const struct {
        const char* name;
        int senders;             // clients 0 .. senders-1 send, each after the one before was read
        bool first_sends_again;  // client 0 sends a second frame once its first was read
        long quiet_us;           // the gathering's quiet wait in the first pass
        std::uint64_t writes;    // send calls of the first pass
        std::uint64_t in_all;    // and of every pass until all is delivered
    } cases[] = {
        // Ends when every open connection has sent.
        {"everybody", kClients, false, kHour, kClients, kClients},
        // Ends with a quiet wait: the frames that came before it are in.
        {"all but one", kClients - 1, false, 1000, kClients, kClients},
        // Ends when a connection read in the pass has more: the next round,
        // which a second pass writes.
        {"one sends again", 1, true, kHour, kClients - 1, 2 * (kClients - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.gather_us = kHour;
        s.gather_quiet_us = c.quiet_us;
        then = [&](int from, const std::string& text) {
            if (text.back() != '1') return;  // only first frames lead on
            if (from == 0 && c.first_sends_again) send_from(0, "0-2");
            if (from + 1 < c.senders) send_from(from + 1, std::to_string(from + 1) + "-1");
        };
        const std::uint64_t before = s.send_calls();
        send_from(0, "0-1");
        // The first frame alone may be what the pass's first wait sees.
        ASSERT_TRUE(poll_until(s, [&] { return s.send_calls() > before; }));
        EXPECT_EQ(s.send_calls() - before, c.writes);
        // The rest without waiting for the silent.
        s.gather_us = s.gather_quiet_us = 0;
        // Every frame reached every other client, in the order it was sent.
        for (int k = 0; k < kClients; ++k) {
            SCOPED_TRACE(k);
            std::vector<std::string> want;
            for (int from = 0; from < c.senders; ++from)
                if (from != k) want.push_back(std::to_string(from) + "-1");
            if (c.first_sends_again && k != 0) want.push_back("0-2");
            std::string& buf = in[static_cast<std::size_t>(k)];
            std::vector<std::string> texts;
            const auto end = wstest::now_ms() + kPatienceMs;
            wsraw::Frame f;
            while (texts.size() < want.size() && wstest::now_ms() < end) {
                while (texts.size() < want.size() && wsraw::take_frame(&buf, &f)) texts.push_back(f.payload);
                if (texts.size() == want.size()) break;
                s.poll(1);  // a second frame is relayed by a later pass
                wsraw::read_some(fds[static_cast<std::size_t>(k)], &buf, 1);
            }
            EXPECT_EQ(texts, want);
            EXPECT_TRUE(buf.empty());
        }
        EXPECT_EQ(s.send_calls() - before, c.in_all);
        then = nullptr;
    }
    for (const int fd : fds) ::close(fd);
}

// A keyed frame supersedes the unsent older frame of its key only where the
// connection is behind; every other frame, and every key's newest, arrives.
TEST(WsServerPass, KeyedFramesAreSupersededOnlyUnderABacklog) {
    WsServer s;
    std::string error;
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    std::uint64_t slow = 0, fast = 0;
    const int fs = upgraded(s, &slow), ff = upgraded(s, &fast);
    std::string in_slow, in_fast;
    ASSERT_TRUE(poll_until(s, [&] {
        drain(fs, &in_slow);
        drain(ff, &in_fast);
        return s.queued_bytes(slow) + s.queued_bytes(fast) == 0;
    }));
    // The slow one does not read until its socket is full.
    const std::string filler(1u << 20, 'z');
    int fillers = 0;
    ASSERT_TRUE(poll_until(s, [&] {
        if (s.connections.at(slow).behind) return true;
        s.send(slow, filler, true);
        ++fillers;
        return false;
    }));
    const std::uint64_t both[] = {slow, fast};
    const struct {
        std::uint64_t key;
        const char* data;
    } script[] = {{7, "p1"}, {9, "q1"}, {0, "t"}, {7, "p2"}, {9, "q2"}, {7, "p3"}};
    for (const auto& step : script) s.send_shared(both, step.data, true, step.key);
    EXPECT_EQ(s.superseded(), 3u);
    ASSERT_TRUE(poll_until(s, [&] {
        drain(fs, &in_slow);
        drain(ff, &in_fast);
        return s.queued_bytes(slow) + s.queued_bytes(fast) == 0;
    }));
    const auto end = wstest::now_ms() + kPatienceMs;
    while (wstest::now_ms() < end) {
        const std::size_t before = in_slow.size() + in_fast.size();
        wsraw::read_some(fs, &in_slow, 20);
        wsraw::read_some(ff, &in_fast, 20);
        if (in_slow.size() + in_fast.size() == before) break;
    }
    EXPECT_EQ(short_payloads(in_fast), (std::vector<std::string>{"p1", "q1", "t", "p2", "q2", "p3"}));
    EXPECT_EQ(short_payloads(in_slow), (std::vector<std::string>{"t", "q2", "p3"}));
    bool whole = false;
    EXPECT_EQ(frames_of(in_slow, &whole).size(), static_cast<std::size_t>(fillers) + 3u);
    ::close(fs);
    ::close(ff);
}

// What the budget counts goes back near idle once a reader has drained and
// once the connections dropped for the budget are gone.
TEST(WsServerPass, HeldMemoryGoesBackWhenOutputDrainsOrConnectionsGo) {
    WsServer s;
    std::vector<std::uint64_t> closed;
    s.on_close = [&](std::uint64_t id) { closed.push_back(id); };
    std::string error;
    ASSERT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    std::vector<int> fds(4);
    std::vector<std::uint64_t> ids(4);
    for (std::size_t i = 0; i < 4; ++i) fds[i] = upgraded(s, &ids[i]);
    std::string in;
    ASSERT_TRUE(poll_until(s, [&] {
        std::uint64_t q = 0;
        for (const std::uint64_t id : ids) q += s.queued_bytes(id);
        return q == 0;
    }));
    const std::uint64_t idle = s.memory_held();
    constexpr std::uint64_t kSlack = 256u << 10;

    // A reader takes 3 MiB in frames of 1 KiB.
    const std::string k(1024, 'k');
    for (int i = 0; i < 3072; ++i) s.send(ids[0], k, true);
    ASSERT_TRUE(poll_until(s, [&] {
        drain(fds[0], &in);
        return s.queued_bytes(ids[0]) == 0;
    }));
    s.poll(0);
    EXPECT_LE(s.memory_held(), idle + kSlack);

    // Three that never read are sent 15 MiB each, more than the sockets
    // take: past the budget, the largest go; then the rest hang up.
    s.memory_budget = 1u << 20;
    for (std::size_t i = 1; i < 4; ++i)
        for (int j = 0; j < 15; ++j) s.send(ids[i], std::string(1u << 20, 'h'), true);
    ASSERT_TRUE(poll_until(s, [&] { return !closed.empty(); }));
    for (std::size_t i = 1; i < 4; ++i) ::close(fds[i]);
    ASSERT_TRUE(poll_until(s, [&] { return s.connections.size() == 1; }));
    EXPECT_LE(s.memory_held(), idle + kSlack);
    ::close(fds[0]);
}

// A server with a group of clients, sending each script step either as
// shared frames to the members but one or as group frames: both must give
// every client the same bytes.
struct GroupRig {
    WsServer s;
    std::vector<int> fds;
    std::vector<std::uint64_t> ids;
    std::vector<std::string> in;
    std::vector<std::uint64_t> members;  // ascending
    bool group = false;

    GroupRig(bool use_group, int clients) : group(use_group) {
        std::string error;
        EXPECT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
        upgraded_clients(s, clients, &fds, &ids);
        in.resize(fds.size());
    }
    void set_members(const std::vector<int>& clients) {
        members.clear();
        for (const int k : clients) members.push_back(ids[static_cast<std::size_t>(k)]);
        std::sort(members.begin(), members.end());
        if (group) s.set_group(members);
    }
    // From client k (-1: from nobody).
    void relay(int k, const std::string& data, std::uint64_t key = 0) {
        const std::uint64_t except = k < 0 ? 0 : ids[static_cast<std::size_t>(k)];
        if (group) return s.send_group(except, data, true, key);
        std::vector<std::uint64_t> to;
        for (const std::uint64_t id : members)
            if (id != except) to.push_back(id);
        s.send_shared(to, data, true, key);
    }
    void drain_all() {
        for (std::size_t k = 0; k < fds.size(); ++k) drain(fds[k], &in[k]);
    }
    std::uint64_t queued() {
        std::uint64_t q = 0;
        for (const std::uint64_t id : ids) q += s.queued_bytes(id);
        return q;
    }
    // Everything sent, then every stream read to its end.
    std::vector<std::string> finish() {
        EXPECT_TRUE(poll_until(s, [&] {
            drain_all();
            return queued() == 0 && !s.connections.empty();
        }));
        s.close_all();
        for (std::size_t k = 0; k < fds.size(); ++k) {
            const auto end = wstest::now_ms() + kPatienceMs;
            while (wsraw::read_some(fds[k], &in[k], 100) && wstest::now_ms() < end) {
            }
            ::close(fds[k]);
        }
        return in;
    }
};

// Group frames reach the members but their sender, in the order of every
// call, whatever comes between them: frames of one connection (copied or
// sent from the caller's bytes), shared frames, changes of the group, a
// close, a pass, frames past the shared buffer and frames past the output cap.
TEST(WsServerGroup, GroupFramesGiveTheBytesOfSharedFrames) {
    constexpr int kClients = 6;
    const auto script = [](GroupRig& r) {
        std::mt19937 rng(1234);
        const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        r.set_members({0, 1, 2, 3, 4});
        for (int step = 0; step < 400; ++step) {
            const std::string tag = std::to_string(step);
            const int roll = pick(100);
            if (roll < 45) {
                r.relay(pick(kClients + 1) - 1, "g" + tag + std::string(static_cast<std::size_t>(pick(300)), 'g'));
            } else if (roll < 56) {
                r.s.send(r.ids[static_cast<std::size_t>(pick(kClients))], "o" + tag, false);
            } else if (roll < 60) {
                // A large frame sent from the caller's bytes.
                r.s.send(r.ids[static_cast<std::size_t>(pick(kClients))],
                         std::make_shared<const std::string>(40000, static_cast<char>('A' + step % 26)), true);
            } else if (roll < 70) {
                std::vector<std::uint64_t> to;
                for (int k = 0; k < kClients; ++k)
                    if (pick(2)) to.push_back(r.ids[static_cast<std::size_t>(k)]);
                r.s.send_shared(to, "s" + tag, true);
            } else if (roll < 78) {
                std::vector<int> m;
                for (int k = 0; k < kClients; ++k)
                    if (pick(3)) m.push_back(k);
                r.set_members(m);
            } else if (roll < 88) {
                r.s.poll(0);
                r.drain_all();
            } else if (roll < 91) {
                r.relay(pick(kClients), std::string(300000, static_cast<char>('a' + step % 26)));
            } else if (roll < 96) {
                // What is queued counts the group's frames a client has yet to take.
                r.s.queued_bytes(r.ids[static_cast<std::size_t>(pick(kClients))]);
            } else {
                r.relay(pick(kClients), std::string(40000, 'm'));
            }
            if (step == 300) r.s.close(r.ids[5]);
        }
        // Client 2 is given 15 MiB of its own, then group frames pass its cap.
        r.set_members({0, 1, 2, 3});
        for (int i = 0; i < 15; ++i) r.s.send(r.ids[2], std::string(1u << 20, 'c'), true);
        for (int i = 0; i < 3; ++i) r.relay(i == 1 ? 0 : 1, std::string((1u << 20) - 7, static_cast<char>('x' + i)));
        r.relay(-1, "after the cap");
    };
    std::vector<std::string> streams[2];
    std::vector<std::uint64_t> queued[2];
    for (const bool group : {false, true}) {
        GroupRig r(group, kClients);
        script(r);
        for (const std::uint64_t id : r.ids) queued[group].push_back(r.s.queued_bytes(id));
        EXPECT_TRUE(r.s.connections.at(r.ids[2]).overflowed());
        streams[group] = r.finish();
    }
    EXPECT_EQ(queued[0], queued[1]);
    for (const std::size_t frames : same_streams(streams[0], streams[1])) EXPECT_GT(frames, 20u);
    // The client past its cap got a 1008 close; the one closed mid-script an empty close.
    bool whole = false;
    const auto capped = frames_of(streams[1][2], &whole);
    ASSERT_FALSE(capped.empty());
    EXPECT_TRUE(capped.back().payload == std::string("\x03\xf0", 2));
    const auto closed = frames_of(streams[1][5], &whole);
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back().opcode, 8);
    EXPECT_TRUE(closed.back().payload.empty());
}

// A member that is behind lets a keyed group frame supersede its unsent
// older frame of the key, as with shared frames; one that keeps up gets all.
TEST(WsServerGroup, KeyedGroupFramesAreSupersededOnlyUnderABacklog) {
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "group" : "shared");
        GroupRig r(group, 3);
        r.set_members({0, 1, 2});
        ASSERT_TRUE(poll_until(r.s, [&] {
            r.drain_all();
            return r.queued() == 0;
        }));
        // Client 0 does not read until its socket is full.
        const std::string filler(1u << 20, 'z');
        int fillers = 0;
        ASSERT_TRUE(poll_until(r.s, [&] {
            drain(r.fds[1], &r.in[1]);
            drain(r.fds[2], &r.in[2]);
            if (r.s.connections.at(r.ids[0]).behind) return true;
            r.s.send(r.ids[0], filler, true);
            ++fillers;
            return false;
        }));
        const std::uint64_t before = r.s.superseded();
        const struct {
            std::uint64_t key;
            const char* data;
        } script[] = {{7, "p1"}, {9, "q1"}, {0, "t"}, {7, "p2"}, {9, "q2"}, {7, "p3"}};
        for (const auto& step : script) r.relay(2, step.data, step.key);
        r.s.poll(0);
        EXPECT_EQ(r.s.superseded() - before, 3u);
        const auto streams = r.finish();
        EXPECT_EQ(short_payloads(streams[1]), (std::vector<std::string>{"p1", "q1", "t", "p2", "q2", "p3"}));
        EXPECT_EQ(short_payloads(streams[0]), (std::vector<std::string>{"t", "q2", "p3"}));
        EXPECT_TRUE(short_payloads(streams[2]).empty());  // the sender
        bool whole = false;
        EXPECT_EQ(frames_of(streams[0], &whole).size(), static_cast<std::size_t>(fillers) + 3u);
    }
}

}  // namespace
