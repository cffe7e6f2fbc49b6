// The build thread's choice of regions: following a moving place and the
// targets the wanted places ask for.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "service/world_plan.hpp"

namespace {

namespace wsv = kvo::world_service;
using Place = wsv::PatchQuery::Place;
using Key = wsv::RegionKey;
// Place times are whole nanoseconds, so fractions of a second in the cases stay in integer
// arithmetic.
constexpr std::int64_t kSecond = 1'000'000'000;

// Feeds the samples one turn at a time, as the build loop does.
wsv::Motion follow(const std::vector<Place>& samples) {
    // The history starts empty and is carried from call to call. Each call gets only the one new
    // place, so speed can only come from what earlier calls left here. The result of the last call
    // is returned.
    std::vector<Place> history;
    wsv::Motion m;
    for (const Place& p : samples) m = wsv::follow_motion({p}, history);
    return m;
}

TEST(WorldPlan, FollowsTheNewestPlace) {
    struct Case {
        const char* what;
        std::vector<Place> samples;
        bool moving;
        // A point in the region's frame, not an offset: the newest place plus the lead. At 20 m/s
        // the lead is 1020 m, which is 51 s of travel, so a newest place at 10 gives 1030. The
        // capped case splits 7000 m along the unit direction (-1, 3) / sqrt(10). Unused when the
        // case is not moving.
        double lead_n, lead_e;
    } cases[] = {
        {"20 m/s north for a second", {{0, 0, 0}, {10, 0, kSecond / 2}, {20, 0, kSecond}}, true, 20 + 1020, 0},
        {"20 m/s over half a second", {{0, 0, 0}, {10, 0, kSecond / 2}}, true, 10 + 1020, 0},
        {"too short a span", {{0, 0, 0}, {8, 0, 4 * kSecond / 10}}, false, 0, 0},
        {"10 m/s", {{0, 0, 0}, {10, 0, kSecond}}, false, 0, 0},
        {"fast east-south-east, lead capped at 7000 m",
         {{0, 0, 0}, {-1000, 3000, kSecond}},
         true,
         -1000 - 7000 / std::sqrt(10.0),
         3000 + 3 * 7000 / std::sqrt(10.0)},
        {"samples older than 2.5 s are dropped", {{0, 0, 0}, {1000, 0, 3 * kSecond}}, false, 0, 0},
        {"a place seen twice adds no sample", {{0, 0, 0}, {0, 0, 0}}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const wsv::Motion m = follow(c.samples);
        EXPECT_EQ(m.moving, c.moving);
        // Checked before the skip below, because the newest place must be reported for a still
        // place too.
        EXPECT_EQ(m.newest.time, c.samples.back().time);
        if (!c.moving) continue;
        EXPECT_NEAR(m.lead_n, c.lead_n, 1e-6);
        EXPECT_NEAR(m.lead_e, c.lead_e, 1e-6);
    }
    // A call without places must also empty the history, or a place that turns up later would be
    // measured against the old track.
    std::vector<Place> history{{0, 0, 0}, {10, 0, kSecond}};
    EXPECT_FALSE(wsv::follow_motion({}, history).moving);
    EXPECT_TRUE(history.empty());
}

// Expected targets are multiples of 960 m, each coordinate rounded to the nearest: 3000 / 960 =
// 3.125 gives 2880, and -5000 / 960 = -5.2 gives -4800.
TEST(WorldPlan, ChoosesTargetsFromThePlaces) {
    using Targets = std::vector<std::pair<double, double>>;
    const wsv::Motion still;
    wsv::Motion north;  // the newest place (0, 0) at time 9 moves north; lead 1020 m ahead
    north.moving = true;
    north.newest = {0, 0, 9};
    // More than 700 m from a region at (0, 0) but only 60 m from one at (960, 0). That decides
    // whether the moving cases ask for a target. The use time still goes to the region near the
    // place itself, not the one near the lead point.
    north.lead_n = 1020;
    struct Case {
        const char* what;
        std::vector<Key> keys;
        std::vector<Place> places;  // newest first
        wsv::Motion motion;
        Targets targets;
        std::map<Key, std::int64_t> use_times;  // after the call
    } cases[] = {
        {"far from the held region: its snapped point", {{0, 0}}, {{3000, 0, 5}}, still, {{2880, 0}}, {}},
        {"within 700 m: only the use time", {{0, 0}}, {{500, 0, 5}}, still, {}, {{{0, 0}, 5}}},
        {"700 m exactly is within", {{0, 0}}, {{0, -700, 5}}, still, {}, {{{0, 0}, 5}}},
        {"use times only grow", {{0, 0}}, {{10, 0, 5}, {20, 0, 3}}, still, {}, {{{0, 0}, 5}}},
        {"two places, one snapped point", {{0, 0}}, {{2900, 100, 6}, {3100, -300, 5}}, still, {{2880, 0}}, {}},
        {"targets in place order", {{0, 0}}, {{0, 9000, 6}, {-5000, 0, 5}}, still, {{0, 8640}, {-4800, 0}}, {}},
        {"equal distances: the later key", {{0, 0}, {1000, 0}}, {{500, 0, 5}}, still, {}, {{{1000, 0}, 5}}},
        {"no region held", {}, {{10, 20, 5}}, still, {{0, 0}}, {}},
        {"moving: the lead point", {{0, 0}}, {{0, 0, 9}}, north, {{960, 0}}, {{{0, 0}, 9}}},
        {"moving towards a held region", {{0, 0}, {960, 0}}, {{0, 0, 9}}, north, {}, {{{0, 0}, 9}}},
        {"moving, no region held", {}, {{0, 0, 9}}, north, {{960, 0}}, {}},
        {"moving, another place of that time and north", {{0, 0}}, {{0, 5000, 9}}, north, {{0, 4800}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, as choose_targets writes into it. Comparing the whole map also
        // shows that a place too far from the held regions adds no entry.
        std::map<Key, std::int64_t> use_times;
        EXPECT_EQ(wsv::choose_targets(c.keys, c.places, c.motion, use_times), c.targets);
        EXPECT_EQ(use_times, c.use_times);
    }
}

}  // namespace
