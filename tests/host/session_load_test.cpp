// A whole hosted session under load and faults, with independent peers
// (Node's ws and Python's websockets) against a host server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host_server.hpp"
#include "host_server_fixture.hpp"
#include "ws_test_support.hpp"

namespace {

using hsfix::Client;
using hsfix::json;
using kvo::world_host::HostServer;

// ThreadSanitizer makes every turn of the host several times slower; the
// bound on a ping's round trip is the served build's.
#if defined(__SANITIZE_THREAD__)
constexpr double kPingBoundMs = 250.0;
#else
constexpr double kPingBoundMs = 50.0;
#endif
// A host held up by a reader that stopped stalls every ping for hundreds of
// milliseconds; a single late ping on a machine running many tests at once
// is the scheduler's, so the longest ping has a wider bound than the typical.
constexpr double kStallBoundMs = 5 * kPingBoundMs;

json parse_line(const std::string& line) {
    const json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "peer printed: " << line;
    return j.is_discarded() ? json::object() : j;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start({}, "127.0.0.1", 0, error, log.fn())) << error;
    }
    std::string port() const { return std::to_string(server.port()); }

    hsfix::Log log;
    HostServer server;
};

TEST_F(Session, HundredClientsJoinAtOnce) {
    auto swarm = wstest::node_peer("session_swarm.js", {port(), "100"});
    if (!swarm) return;
    const json j = parse_line(swarm->read_line(20000));
    ASSERT_TRUE(j.contains("numbers")) << swarm->err();
    std::vector<int> numbers = j["numbers"].get<std::vector<int>>();
    std::sort(numbers.begin(), numbers.end());
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i + 1;
    EXPECT_EQ(numbers, expected);
    for (const int w : j["welcomes"].get<std::vector<int>>()) EXPECT_EQ(w, 1);
    EXPECT_LT(j.value("ms", 1e9), 5000);
    EXPECT_TRUE(hsfix::wait_until([&] { return server.participants().size() == 100; }, 300));
}

TEST_F(Session, HalfAFrameThenGoneLeavesTheOthersExchangingPoses) {
    auto peers = wstest::python_peer("session_peers.py", {"relay", port()});
    if (!peers) return;
    ASSERT_EQ(peers->wait(30000), 0) << peers->err();
    const json j = parse_line(peers->out());
    EXPECT_EQ(j["numbers"], json::array({1, 2}));
    EXPECT_TRUE(log.has("participant 3 'half' left, 0 entities removed"));
    for (const char* key : {"a_before", "a_after", "b_before", "b_after"}) EXPECT_GT(j.value(key, 0), 20) << key << j;
}

TEST_F(Session, ReaderThatStopsIsDroppedWhileOthersAreServed) {
    auto peers = wstest::python_peer("session_peers.py", {"slow_reader", port()});
    if (!peers) return;
    ASSERT_EQ(peers->wait(60000), 0) << peers->err();
    const json j = parse_line(peers->out());
    EXPECT_TRUE(log.has("participant 1 'slow' left, 0 entities removed")) << j;
    EXPECT_TRUE(j.value("slow_gone", false)) << j;
    EXPECT_GT(j.value("pings", 0), 50) << j;
    EXPECT_LT(j.value("p50_rtt_ms", 1e9), kPingBoundMs) << j;
    EXPECT_LT(j.value("max_rtt_ms", 1e9), kStallBoundMs) << j;
}

TEST_F(Session, BadInputIsAnsweredOrDropsOnlyItsSender) {
    auto peers = wstest::python_peer("session_peers.py", {"bad_input", port()});
    if (!peers) return;
    ASSERT_EQ(peers->wait(30000), 0) << peers->err();
    const json j = parse_line(peers->out());
    EXPECT_EQ(j.value("code", ""), "bad_message") << j;
    EXPECT_EQ(j.value("message", "").rfind("not JSON: ", 0), 0u) << j;
    EXPECT_FALSE(j.value("re", true));
    EXPECT_TRUE(j.value("a_stays", false));
    EXPECT_EQ(j.value("big_code", 0), 1006);
    EXPECT_TRUE(j.value("a_served", false));
    EXPECT_TRUE(j.value("other_served", false));
    EXPECT_TRUE(log.has("participant 3 'big' left, 0 entities removed"));

    // In process the same text reaches the session, which names the limit.
    Client local(server.connect_local());
    local.join("local");
    ASSERT_TRUE(local.link->send(std::string(4194305, ' '), false));
    const json err = local.wait("error");
    EXPECT_EQ(err.value("code", ""), "limit") << err;
    EXPECT_EQ(err.value("message", ""), "message of 4194305 bytes, limit 4194304");
    EXPECT_EQ(local.link->state(), 1);
}

}  // namespace
