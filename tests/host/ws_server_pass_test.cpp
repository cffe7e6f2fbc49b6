// One pass of the WebSocket server: shared frames keep every connection's
// bytes and order, and a pass takes a bounded share of one connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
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
        return s.connections.size() > before && s.connections.rbegin()->second.open;
    }));
    *id = s.connections.rbegin()->first;
    return fd;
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
    ASSERT_TRUE(s.listen("127.0.0.1", 0, nullptr));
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
    ASSERT_TRUE(s.listen("127.0.0.1", 0, nullptr));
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

}  // namespace
