// Hostile connections against the WebSocket server: upgrades that never come
// or come a byte at a time, unfinished messages against the memory budget,
// pings from a client that never reads, and the close frames of a stop and of
// an overflow. The server is polled on the test's thread with a clock of the
// test's, so no case waits out a time bound.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/host_server.hpp"
#include "host/ws_server.hpp"
#include "testing/ws_raw.hpp"
#include "ws_test_support.hpp"

namespace {

using kvo::world_host::WsServer;

// Bounds of minutes: the early exit is the condition.
constexpr int kPatienceMs = 120000;

// An env whose clock reads the seconds at `seconds`.
kvo::SessionEnv seconds_env(const double& seconds) {
    kvo::SessionEnv env;
    env.clock = [&seconds] { return std::llround(seconds * 1e9); };
    return env;
}

// A server on 127.0.0.1 with a clock the test moves.
struct Rig {
    double now = 0;
    WsServer s{seconds_env(now)};
    std::vector<std::uint64_t> opened, closed;
    std::vector<std::string> messages;

    Rig() {
        s.on_open = [this](std::uint64_t id, const std::string&) { opened.push_back(id); };
        s.on_close = [this](std::uint64_t id) { closed.push_back(id); };
        s.on_message = [this](std::uint64_t, std::string_view d, bool) { messages.emplace_back(d); };
        std::string error;
        EXPECT_TRUE(s.listen("127.0.0.1", 0, error)) << error;
    }
    // Polls until pred holds (checking `each` on every pass); false after the patience.
    bool until(const std::function<bool()>& pred, const std::function<void()>& each = {}) {
        const auto end = wstest::now_ms() + kPatienceMs;
        while (!pred()) {
            if (wstest::now_ms() > end) return false;
            s.poll(1);
            if (each) each();
        }
        return true;
    }
    std::size_t waiting() const {
        return static_cast<std::size_t>(std::count_if(s.connections.begin(), s.connections.end(),
                                                      [](const auto& c) { return c.second.waiting(); }));
    }
};

// A raw client whose socket the test reads and writes without blocking.
struct Peer {
    int fd = -1;
    std::string in, out;
    bool ended = false;

    explicit Peer(std::uint16_t port) : fd(wsraw::connect_loopback(port)) {
        EXPECT_GE(fd, 0);
        wsraw::set_nonblocking(fd);
    }
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
    // Moves bytes both ways as far as the sockets take them.
    void pump(bool reading = true) {
        while (!out.empty()) {
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            out.erase(0, static_cast<std::size_t>(n));
        }
        if (reading && !ended) ended = !wsraw::read_some(fd, &in, 0);
    }
    // The upgrade answer's status line, once it has come.
    std::string status() {
        std::string line;
        if (head_.empty() && wsraw::take_head(&in, &line)) head_ = line;
        return head_;
    }
    std::vector<wsraw::Frame> frames() {
        status();
        std::vector<wsraw::Frame> all;
        wsraw::Frame f;
        while (!head_.empty() && wsraw::take_frame(&in, &f)) all.push_back(f);
        return all;
    }
    // Reads to the end of the stream (blocking up to the patience).
    void read_to_end() {
        const auto end = wstest::now_ms() + kPatienceMs;
        while (!ended && wstest::now_ms() < end) ended = !wsraw::read_some(fd, &in, 100);
    }

private:
    std::string head_;
};

std::uint16_t close_code(const wsraw::Frame& f) {
    if (f.opcode != 8 || f.payload.size() < 2) return 0;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) |
                                      static_cast<unsigned char>(f.payload[1]));
}

// Upgrades a peer and returns its connection id.
std::uint64_t upgrade(Rig& rig, Peer& p) {
    const std::size_t before = rig.opened.size();
    p.out += wsraw::upgrade_request(rig.s.port);
    EXPECT_TRUE(rig.until([&] {
        p.pump();
        return rig.opened.size() > before && p.status() == "HTTP/1.1 101 Switching Protocols";
    }));
    return rig.opened.empty() ? 0 : rig.opened.back();
}

// Raises the soft descriptor limit to at least `need`; false when the hard
// limit is below it.
bool descriptors_for(rlim_t need) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= need) return true;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) return false;
    lim.rlim_cur = need;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

TEST(WsServerBounds, ConnectionsThatNeverUpgrade) {
    constexpr int kIdle = WsServer::kMaxWaiting + 16;
    if (!descriptors_for(2 * kIdle + 512)) GTEST_SKIP() << "needs " << 2 * kIdle + 512 << " descriptors";
    Rig rig;
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Peer>(rig.s.port));
    // The waiting are held to the bound: the oldest idle ones are put out
    // for the newer ones.
    std::size_t most = 0;
    const auto watch = [&] { most = std::max(most, rig.s.connections.size()); };
    ASSERT_TRUE(rig.until([&] { return rig.s.connections.size() == WsServer::kMaxWaiting; }, watch));
    for (int i = 0; i < 20; ++i) rig.s.poll(1), watch();
    EXPECT_EQ(most, WsServer::kMaxWaiting);

    // A real client behind them gets in at once, and is served.
    Peer real(rig.s.port);
    real.out += wsraw::upgrade_request(rig.s.port);
    ASSERT_TRUE(rig.until([&] {
        real.pump();
        return !rig.opened.empty();
    }, [&] { EXPECT_LE(rig.waiting(), WsServer::kMaxWaiting); }));
    EXPECT_EQ(real.status(), "HTTP/1.1 101 Switching Protocols");

    // Past the upgrade time every idle one has gone, without an answer.
    rig.now = WsServer::kUpgradeSeconds;
    ASSERT_TRUE(rig.until([&] { return rig.s.connections.size() == 1; }));
    EXPECT_EQ(rig.s.connections.begin()->first, rig.opened[0]);
    for (auto& p : idle) {
        p->read_to_end();
        EXPECT_TRUE(p->ended);
        EXPECT_EQ(p->in, "");
    }
    EXPECT_TRUE(rig.closed.empty());  // none of them was open
}

// A client socket whose connect was started without waiting for it.
struct Idle {
    int fd = -1;
    explicit Idle(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0) ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Idle() {
        if (fd >= 0) ::close(fd);
    }
    Idle(const Idle&) = delete;
    Idle& operator=(const Idle&) = delete;
};

TEST(WsServerBounds, ThousandsOfIdleSocketsDoNotLockANewcomerOut) {
    // Past the listen backlog (4096 on Linux by default) and the waiting together.
    constexpr std::size_t kIdle = 5000;
    if (!descriptors_for(2 * kIdle + 512)) GTEST_SKIP() << "needs " << 2 * kIdle + 512 << " descriptors";
    Rig rig;
    // The clock moves 10 ms a pass, so that a rule counted in seconds would
    // show as a hundred passes.
    std::size_t most_waiting = 0;
    const auto pass = [&] {
        rig.now += 0.01;
        rig.s.poll(0);
        most_waiting = std::max(most_waiting, rig.waiting());
    };
    std::vector<std::unique_ptr<Idle>> idle;
    while (idle.size() < kIdle) {
        for (int i = 0; i < 250; ++i) idle.push_back(std::make_unique<Idle>(rig.s.port));
        pass();
        pass();
    }
    // Every idle socket is taken from the backlog within a few passes.
    for (int i = 0; i < 8 && rig.s.next_id <= kIdle; ++i) pass();
    EXPECT_EQ(rig.s.next_id, kIdle + 1);

    // The newcomer sends its request at once and is answered within a few
    // passes. Its connect is not waited for: a server that stopped accepting
    // would leave it in a full backlog.
    Idle real(rig.s.port);
    const std::string request = wsraw::upgrade_request(rig.s.port);
    std::size_t sent = 0, passes = 0;
    for (; passes < 8 && rig.opened.empty(); ++passes) {
        const ssize_t n = ::send(real.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        pass();
    }
    ASSERT_EQ(rig.opened.size(), 1u) << "not admitted after " << passes << " passes";
    std::string in, status;
    const auto end = wstest::now_ms() + kPatienceMs;
    while (!wsraw::take_head(&in, &status) && wstest::now_ms() < end) {
        rig.s.poll(1);
        ASSERT_TRUE(wsraw::read_some(real.fd, &in, 1));
    }
    EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols");
    EXPECT_LE(most_waiting, WsServer::kMaxWaiting);
    // The oldest idle ones were put out, without an answer.
    for (std::size_t i = 0; i < 8; ++i) {
        std::string got;
        bool open = true;
        const auto end = wstest::now_ms() + kPatienceMs;
        while (open && wstest::now_ms() < end) open = wsraw::read_some(idle[i]->fd, &got, 100);
        EXPECT_FALSE(open) << i;
        EXPECT_EQ(got, "") << i;
    }
}

TEST(WsServerBounds, NewcomersPutOutTheSilentFirst) {
    constexpr std::size_t kFull = WsServer::kMaxWaiting;
    if (!descriptors_for(2 * kFull + 512)) GTEST_SKIP() << "needs " << 2 * kFull + 512 << " descriptors";
    Rig rig;
    std::vector<int> fds(1, -1);  // fds[id]: ids count from 1
    const auto connect = [&] {
        fds.push_back(wsraw::connect_loopback(rig.s.port));
        ASSERT_GE(fds.back(), 0);
        // Blocking: the connection waits in the backlog, so one pass accepts it.
        for (int i = 0; i < 4 && rig.s.next_id < fds.size(); ++i) rig.s.poll(0);
        ASSERT_EQ(rig.s.next_id, fds.size());
    };
    const auto speak = [&](std::size_t from, std::size_t to) {
        for (std::size_t id = from; id <= to; ++id) ASSERT_EQ(::send(fds[id], "G", 1, MSG_NOSIGNAL), 1);
        // What was sent is in the server's sockets: one pass reads it.
        rig.s.poll(0);
        rig.s.poll(0);
    };
    const auto present = [&](std::size_t id) { return rig.s.connections.count(id) == 1; };
    for (std::size_t i = 0; i < kFull; ++i) connect();
    speak(1, 8);
    for (int i = 0; i < 8; ++i) connect();
    // The oldest silent ones went; those that had spoken stayed.
    for (std::size_t id = 1; id <= 16; ++id) EXPECT_EQ(present(id), id <= 8) << id;
    EXPECT_EQ(rig.waiting(), kFull);

    // With every waiting one having spoken, the oldest goes; a silent
    // newcomer is spared on the pass after its accept, not on the one after.
    speak(17, fds.size() - 1);
    const std::size_t a = fds.size();
    connect();
    EXPECT_FALSE(present(1));
    connect();
    EXPECT_TRUE(present(a));
    EXPECT_FALSE(present(2));
    rig.s.poll(0);
    connect();
    EXPECT_FALSE(present(a));
    EXPECT_TRUE(present(3));
    EXPECT_EQ(rig.waiting(), kFull);
    EXPECT_TRUE(rig.opened.empty());
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

TEST(WsServerBounds, AnUpgradeMustBeWholeWithinTenSeconds) {
    Rig rig;
    const std::string request = wsraw::upgrade_request(rig.s.port);
    Peer slow(rig.s.port), late(rig.s.port);
    ASSERT_TRUE(rig.until([&] { return rig.s.connections.size() == 2; }));
    // One byte a second is put out at the bound; the request whole just
    // before it is answered.
    late.out = request.substr(0, request.size() - 1);
    std::size_t sent = 0;
    for (; rig.now + 1 < WsServer::kUpgradeSeconds; rig.now += 1) {
        slow.out += request[sent++];
        ASSERT_TRUE(rig.until([&] {
            slow.pump();
            late.pump();
            const auto it = rig.s.connections.find(1);
            return it != rig.s.connections.end() && it->second.in.size() == sent;
        }));
    }
    rig.now = WsServer::kUpgradeSeconds - 0.5;
    late.out = request.substr(request.size() - 1);
    ASSERT_TRUE(rig.until([&] {
        late.pump();
        return late.status() == "HTTP/1.1 101 Switching Protocols";
    }));
    rig.now = WsServer::kUpgradeSeconds;
    ASSERT_TRUE(rig.until([&] { return rig.s.connections.count(1) == 0; }));
    slow.read_to_end();
    EXPECT_EQ(slow.in, "");
    EXPECT_EQ(rig.opened, std::vector<std::uint64_t>{2});
}

TEST(WsServerBounds, CloseBeforeTheUpgradeEndsTheWait) {
    Rig rig;
    Peer p(rig.s.port);
    ASSERT_TRUE(rig.until([&] { return rig.s.connections.size() == 1; }));
    rig.s.close(rig.s.connections.begin()->first);
    EXPECT_EQ(rig.waiting(), 0u);
    // A request after the close is never upgraded.
    p.out = wsraw::upgrade_request(rig.s.port);
    p.pump(false);
    ASSERT_TRUE(rig.until([&] { return rig.s.connections.empty(); }));
    p.read_to_end();
    EXPECT_EQ(p.in.find("HTTP/1.1 101"), std::string::npos);
    EXPECT_TRUE(rig.opened.empty());
    EXPECT_TRUE(rig.closed.empty());
}

TEST(WsServerBounds, UnfinishedMessagesAgainstTheBudget) {
    Rig rig;
    rig.s.memory_budget = 1u << 20;
    constexpr std::size_t kPart = 300u << 10;
    constexpr int kPeers = 6;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<Peer>(rig.s.port));
        ids.push_back(upgrade(rig, *peers.back()));
    }
    for (auto& p : peers) p->out += wsraw::masked_frame(2, std::string(kPart, 'f'), false);
    const auto all_sent = [&] {
        for (auto& p : peers) p->pump();
        return std::all_of(peers.begin(), peers.end(), [](auto& p) { return p->out.empty() || p->ended; });
    };
    std::uint64_t most_held = 0;
    ASSERT_TRUE(rig.until([&] {
        if (!all_sent()) return false;
        // Every frame arrived whole: parsed into its fragments, or its connection dropped.
        return std::all_of(ids.begin(), ids.end(), [&](std::uint64_t id) {
            const auto it = rig.s.connections.find(id);
            return it == rig.s.connections.end() || it->second.fragments.size() == kPart;
        });
    }, [&] {
        std::uint64_t held = 0;
        for (const auto& [id, c] : rig.s.connections) held += c.in.size() + c.fragments.size();
        most_held = std::max(most_held, held);
    }));
    // After each pass the total is back under the budget.
    EXPECT_LE(most_held, rig.s.memory_budget);
    const std::size_t dropped = rig.closed.size();
    EXPECT_GE(dropped, 3u);
    EXPECT_LE((kPeers - dropped) * kPart, rig.s.memory_budget);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const bool gone = std::find(rig.closed.begin(), rig.closed.end(), ids[i]) != rig.closed.end();
        SCOPED_TRACE(i);
        if (gone) {
            // Dropped as an overflow: a close frame 1008 first.
            peers[i]->read_to_end();
            const auto frames = peers[i]->frames();
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(close_code(frames[0]), 1008);
        } else {
            // The others finish their messages.
            peers[i]->out += wsraw::masked_frame(0, "end", true);
        }
    }
    ASSERT_TRUE(rig.until([&] {
        all_sent();
        return rig.messages.size() == kPeers - dropped;
    }));
    for (const auto& m : rig.messages) EXPECT_EQ(m.size(), kPart + 3);

    // An unfinished message that stops growing drops its connection after
    // thirty seconds; one that keeps growing, or none at all, does not.
    std::vector<std::size_t> alive;
    for (std::size_t i = 0; i < peers.size(); ++i)
        if (rig.s.connections.count(ids[i])) alive.push_back(i);
    ASSERT_GE(alive.size(), 2u);
    const std::size_t stalled = alive[0], growing = alive[1];
    peers[stalled]->out += wsraw::masked_frame(1, "half", false);
    peers[growing]->out += wsraw::masked_frame(1, "half", false);
    ASSERT_TRUE(rig.until([&] {
        all_sent();
        return rig.s.connections.at(ids[stalled]).in_message && rig.s.connections.at(ids[growing]).in_message;
    }));
    const double start = rig.now;
    rig.now = start + WsServer::kFragmentIdleSeconds - 1;
    peers[growing]->out += wsraw::masked_frame(0, "more", false);
    ASSERT_TRUE(rig.until([&] {
        all_sent();
        return rig.s.connections.at(ids[growing]).fragments == "halfmore";
    }));
    rig.now = start + WsServer::kFragmentIdleSeconds;
    ASSERT_TRUE(rig.until([&] { return rig.s.connections.count(ids[stalled]) == 0; }));
    for (const std::size_t i : alive)
        EXPECT_EQ(rig.s.connections.count(ids[i]), i == stalled ? 0u : 1u) << i;
}

TEST(WsServerBounds, PingsFromAClientThatNeverReads) {
    Rig rig;
    Peer p(rig.s.port);
    const std::uint64_t id = upgrade(rig, p);
    // Pings of the largest size a control frame may have, about 1 MiB at a time.
    std::string ping;
    while (ping.size() < (1u << 20)) ping += wsraw::masked_frame(9, std::string(125, 'p'));
    std::uint64_t most_queued = 0;
    std::size_t pings = 0;
    ASSERT_TRUE(rig.until([&] {
        if (p.out.empty() && pings < 200) {
            p.out = ping;
            ++pings;
        }
        p.pump(false);
        return !rig.closed.empty();
    }, [&] { most_queued = std::max(most_queued, rig.s.queued_bytes(id)); }));
    EXPECT_EQ(rig.closed, std::vector<std::uint64_t>{id});
    // The pongs stayed within the output cap; the client sent about the cap
    // and what the sockets hold before it was put out.
    EXPECT_LE(most_queued, WsServer::kOutputCap + 2);
    EXPECT_LT(pings, 200u);
}

TEST(WsServerBounds, ControlFramesOverOneHundredTwentyFiveBytesAreRefused) {
    // Control frames carry at most 125 bytes: a longer one drops the
    // connection without any answer, before its payload is waited for.
    const struct Case {
        const char* name;
        int opcode;
        std::size_t size;
        bool whole;  // the payload is sent too, not only the header
        bool refused;
    } cases[] = {
        {"ping 125", 9, 125, true, false},
        {"ping 126", 9, 126, true, true},
        {"ping 65535", 9, 65535, true, true},
        {"ping of 4 MiB, header only", 9, 4194304, false, true},
        {"pong 126", 10, 126, true, true},
        {"close 126", 8, 126, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Peer p(rig.s.port);
        const std::uint64_t id = upgrade(rig, p);
        const std::string payload(c.size, 'p');
        const std::string frame = wsraw::masked_frame(c.opcode, payload);
        p.out = c.whole ? frame : frame.substr(0, 14);
        p.out += wsraw::masked_frame(1, "after");
        // The bytes are in the server's socket once pump() returns: a pass
        // or two see them whatever the machine's speed.
        for (int i = 0; i < 20 && rig.closed.empty() && rig.messages.empty(); ++i) {
            p.pump();
            rig.s.poll(1);
        }
        if (c.refused) {
            ASSERT_EQ(rig.closed, std::vector<std::uint64_t>{id});
            EXPECT_TRUE(rig.messages.empty());
            p.read_to_end();
            EXPECT_TRUE(p.frames().empty());
            EXPECT_EQ(p.in, "");
        } else {
            EXPECT_EQ(rig.messages, std::vector<std::string>{"after"});
            std::vector<wsraw::Frame> got;
            ASSERT_TRUE(rig.until([&] {
                p.pump();
                for (auto& f : p.frames()) got.push_back(f);
                return !got.empty();
            }));
            EXPECT_EQ(got[0].opcode, 10);
            EXPECT_EQ(got[0].payload, payload);
            EXPECT_TRUE(rig.closed.empty());
        }
    }
}

TEST(WsServerBounds, AnOverflowSendsCloseFramePolicyViolation) {
    Rig rig;
    Peer p(rig.s.port);
    const std::uint64_t id = upgrade(rig, p);
    ASSERT_TRUE(rig.until([&] { return rig.s.queued_bytes(id) == 0; }));
    rig.s.send(id, std::string(WsServer::kOutputCap, 'b'), true);
    rig.s.send(id, "over", false);
    EXPECT_EQ(rig.s.queued_bytes(id), 0u);
    ASSERT_TRUE(rig.until([&] { return !rig.closed.empty(); }));
    p.read_to_end();
    const auto frames = p.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(close_code(frames[0]), 1008);
    EXPECT_EQ(p.in, "");
}

TEST(WsServerBounds, AnOrderlyStopSendsGoingAwayAfterTheQueue) {
    Rig rig;
    Peer a(rig.s.port), b(rig.s.port), pending(rig.s.port);
    const std::uint64_t ia = upgrade(rig, a);
    upgrade(rig, b);
    ASSERT_TRUE(rig.until([&] { return rig.s.connections.size() == 3; }));
    rig.s.send(ia, "last", false);
    rig.s.close_all_orderly(kvo::world_host::HostServer::kStopDrainMs);
    EXPECT_TRUE(rig.s.connections.empty());
    EXPECT_EQ(rig.s.listen_socket, -1);
    EXPECT_TRUE(rig.closed.empty());  // no callback
    for (Peer* p : {&a, &b}) {
        p->read_to_end();
        const auto frames = p->frames();
        ASSERT_EQ(frames.size(), p == &a ? 2u : 1u);
        if (p == &a) {
            EXPECT_EQ(frames[0].payload, "last");
        }
        EXPECT_EQ(close_code(frames.back()), 1001);
        EXPECT_EQ(p->in, "");
    }
    pending.read_to_end();
    EXPECT_EQ(pending.in, "");  // not upgraded: no answer
}

TEST(WsServerBounds, AStoppedHostServerSaysGoingAway) {
    kvo::world_host::HostServer host;
    std::string error;
    ASSERT_TRUE(host.start({}, "127.0.0.1", 0, error, [](const std::string&) {})) << error;
    const int s = wsraw::connect_loopback(host.port());
    ASSERT_GE(s, 0);
    ASSERT_TRUE(wsraw::write_all(s, wsraw::upgrade_request(host.port())));
    std::string in, status;
    const auto end = wstest::now_ms() + kPatienceMs;
    while (!wsraw::take_head(&in, &status) && wstest::now_ms() < end) ASSERT_TRUE(wsraw::read_some(s, &in, 100));
    ASSERT_EQ(status, "HTTP/1.1 101 Switching Protocols");
    host.stop();
    while (wsraw::read_some(s, &in, 100) && wstest::now_ms() < end) {
    }
    wsraw::Frame f;
    ASSERT_TRUE(wsraw::take_frame(&in, &f));
    EXPECT_EQ(close_code(f), 1001);
    EXPECT_EQ(in, "");
    ::close(s);
}

}  // namespace
