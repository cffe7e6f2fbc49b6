// The relay under load: 200 clients on their own threads, each sending one
// frame a round for 300 rounds through the WebSocket server, each receiving
// every other client's frames in order with none dropped, and the server's
// memory bounded all along.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/relay_swarm.hpp"

namespace {

// A field of /proc/self/status in KiB; -1 when it cannot be read.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

TEST(WsRelayLoad, TwoHundredClientsThreeHundredRounds) {
    relay::RelayServer server;
    ASSERT_TRUE(server.listening());
    relay::Config config;
    config.clients = 200;
    config.rounds = 300;
    const long rss_before = status_kib("VmRSS");
    relay::Swarm swarm(server.port(), config);
    const relay::Result r = swarm.run();
    EXPECT_EQ(r.error, "");
    // A client is at most a few rounds ahead of the slowest (the window), so
    // the queues hold a few rounds of everybody's frames.
    const std::uint64_t round_bytes = 200u * 199u * (200u + 4u);
    EXPECT_LE(server.most_queued(), 8 * round_bytes);
    const long rss_after = status_kib("VmRSS");
    if (rss_before > 0 && rss_after > 0) {
        EXPECT_LT(rss_after - rss_before, 512L << 10) << "KiB";
    }
}

}  // namespace
