/*
 * Checks the parts that road and rail traffic share: the random generator, the key that joins
 * nearby lane ends into one node, and the readers for polylines and heights. The generator is
 * compared with a separate Python script, the rest with worked values at the edges of rounding and
 * of accepted input.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"
#include "traffic/traffic_common.hpp"
#include "testing/traffic_fixture.hpp"

namespace {

// xoshiro256** as its authors publish it, written out independently.
const char* kReferenceDraws = R"(
import sys
M = (1 << 64) - 1
def rotl(x, k): return ((x << k) | (x >> (64 - k))) & M
s = [int(w, 16) for w in sys.argv[1:5]]
for _ in range(20):
    r = (rotl((s[1] * 5) & M, 7) * 9) & M
    t = (s[1] << 17) & M
    s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t; s[3] = rotl(s[3], 45)
    print(format(r >> 11, "x"), float.hex((r >> 11) * 2.0 ** -53))
)";

TEST(TrafficRng, MatchesAnIndependentReferenceFromBothInitialStates) {
    const kvo::RoadTraffic cars;
    const kvo::RailTraffic trains;
    for (const kvo::TrafficRng& start : {cars.rng, trains.rng}) {
        // The script gets the state as four hex words and prints the top 53 bits of each draw and
        // the fraction made from them. Both are hex, so no digits are lost on the way.
        const auto py = zwtest::run_python(kReferenceDraws, tfx::rng_words(start));
        ASSERT_EQ(py.status, 0) << py.err;
        std::istringstream lines(py.out);
        kvo::TrafficRng r = start;
        for (int i = 0; i < 20; ++i) {
            std::string top, unit;
            ASSERT_TRUE(lines >> top >> unit);
            // A copy takes the raw draw, so that r.unit() below uses the same one and moves r on
            // by a single draw.
            kvo::TrafficRng peek = r;
            EXPECT_EQ(peek.next() >> 11, std::stoull(top, nullptr, 16)) << "draw " << i;
            EXPECT_EQ(r.unit(), std::strtod(unit.c_str(), nullptr)) << "draw " << i;
        }
    }
}

TEST(LaneNodeKey, HalfMetreCellsRoundAwayFromZeroInUnsignedHalves) {
    // Coordinates are doubled and rounded: 0.1 and 0.2 give 0.2 and 0.4, both cell 0, while 0.3
    // gives 0.6, cell 1.
    EXPECT_EQ(kvo::lane_node_key(0.1, 0.0), kvo::lane_node_key(0.2, 0.0));
    EXPECT_NE(kvo::lane_node_key(0.2, 0.0), kvo::lane_node_key(0.3, 0.0));
    // -0.25 doubles to -0.5, which rounds to -1: the high half holds its 32-bit pattern ...
    EXPECT_EQ(static_cast<std::uint64_t>(kvo::lane_node_key(-0.25, 0.0)), 0xffffffff00000000ull);
    EXPECT_NE(kvo::lane_node_key(-0.24, 0.0), kvo::lane_node_key(-0.25, 0.0));
    // ... and a negative low half is zero-extended, never sign-extended into the high half.
    EXPECT_EQ(static_cast<std::uint64_t>(kvo::lane_node_key(0.0, -0.25)), 0x00000000ffffffffull);
    // 1.0 doubles to 2 in the high half, -1.0 to -2, which is fffffffe in the low half.
    EXPECT_EQ(static_cast<std::uint64_t>(kvo::lane_node_key(1.0, -1.0)), 0x00000002fffffffeull);
    // Odd input stays defined.
    EXPECT_EQ(kvo::lane_node_key(std::nan(""), 0.0), kvo::lane_node_key(0.0, 0.0));
}

TEST(NodeAt, SharesTheCellAndKeepsTheFirstPoint) {
    for (int which = 0; which < 2; ++which) {
        kvo::RoadTraffic cars;
        kvo::RailTraffic trains;
        auto node_at = [&](double x, double y) { return which ? trains.node_at(x, y) : cars.node_at(x, y); };
        const int a = node_at(0.1, 0.0);
        EXPECT_EQ(node_at(0.2, 0.0), a);
        EXPECT_NE(node_at(0.3, 0.0), a);
        // The node keeps the coordinates it was made with, neither the cell's centre nor those of
        // the later point at 0.2.
        const double first_x = which ? trains.nodes[a].x : cars.nodes[a].x;
        EXPECT_EQ(first_x, 0.1);
    }
}

TEST(ReadPolyline, OddCountsNonFiniteAndFarPoints) {
    std::vector<double> xs, ys;
    // The fifth number has no partner and is dropped, which leaves two points.
    EXPECT_TRUE(kvo::read_polyline({0, 0, 10, 0, 5}, xs, ys));
    EXPECT_EQ(xs.size(), 2u);
    EXPECT_FALSE(kvo::read_polyline({0, 0, NAN, 0}, xs, ys));
    // A refused line leaves the output empty, not half filled.
    EXPECT_TRUE(xs.empty());
    EXPECT_FALSE(kvo::read_polyline({0, 0, 2e8f, 0}, xs, ys));
    // Each point is near enough by itself; the length of 60 km + 120 km is what gets the line
    // refused.
    EXPECT_FALSE(kvo::read_polyline({0, 0, 0, 60000, 0, -60000}, xs, ys));  // 180 km long
    // Two heights for three points do not fit, so all are given as NaN, the first one too. With a
    // fitting count, just the infinite value turns into NaN.
    EXPECT_EQ(kvo::read_heights({1.0, 2.0}, 3).size(), 3u);
    EXPECT_TRUE(std::isnan(kvo::read_heights({1.0, 2.0}, 3)[0]));
    EXPECT_TRUE(std::isnan(kvo::read_heights({1.0, INFINITY}, 2)[1]));
}

}  // namespace
