#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "map/water_level.hpp"
#include "testing/test_support.hpp"

namespace {

using kvo::VectorMap;
using kvo::WorldPatch;

constexpr std::uint8_t kWater = 80;

// n x n nodes `step` apart, 3 cover cells per interval, all of class `cls`,
// every node `up` metres up.
WorldPatch region(int n, double step, double up, std::uint8_t cls = 30) {
    WorldPatch p;
    p.size = n;
    p.step = step;
    p.k = 3;
    p.down.assign(static_cast<std::size_t>(n) * n, -up);
    const std::size_t s = 3 * static_cast<std::size_t>(n - 1) + 1;
    p.cover.assign(s * s, cls);
    return p;
}

std::size_t side(const WorldPatch& p) { return static_cast<std::size_t>(p.k) * (p.size - 1) + 1; }

std::uint8_t& own_cell(WorldPatch& p, int r, int c) {
    return p.cover[static_cast<std::size_t>(r) * p.k * side(p) + static_cast<std::size_t>(c) * p.k];
}

// Marks the node's whole cover window as water and sets its up height.
void water(WorldPatch& p, int r, int c, double up) {
    const int s = static_cast<int>(side(p));
    for (int i = r * 3 - 1; i <= r * 3 + 1; ++i)
        for (int j = c * 3 - 1; j <= c * 3 + 1; ++j)
            if (i >= 0 && j >= 0 && i < s && j < s) p.cover[static_cast<std::size_t>(i) * s + j] = kWater;
    p.down[static_cast<std::size_t>(r) * p.size + c] = -up;
}

void set_up(WorldPatch& p, int r, int c, double up) { p.down[static_cast<std::size_t>(r) * p.size + c] = -up; }
double up_at(const WorldPatch& p, int r, int c) { return -p.down[static_cast<std::size_t>(r) * p.size + c]; }

const VectorMap kNoMap{};

TEST(WaterLevel, NoWaterOrBadGridLeavesRegionUnchanged) {
    WorldPatch p = region(9, 15, 3.0);
    set_up(p, 4, 4, -20);
    const WorldPatch before = p;
    p.level_water(4.0, 0.0, kNoMap);
    EXPECT_EQ(p.down, before.down);
    EXPECT_EQ(p.cover, before.cover);

    WorldPatch small = region(2, 15, 3.0, kWater);
    small.level_water(4.0, 0.0, kNoMap);
    EXPECT_EQ(small.down, region(2, 15, 3.0).down);
    WorldPatch bad = region(9, 15, 3.0, kWater);
    bad.cover.pop_back();
    const auto bad_down = bad.down;
    bad.level_water(4.0, 0.0, kNoMap);
    EXPECT_EQ(bad.down, bad_down);
    WorldPatch no_k = region(9, 15, 3.0, kWater);
    no_k.k = 0;
    no_k.level_water(4.0, 0.0, kNoMap);
    EXPECT_EQ(no_k.down, bad_down);
}

TEST(WaterLevel, DiagonalNodesFormOneBody) {
    WorldPatch p = region(15, 15, 50.0);
    for (int i = 0; i < 8; ++i) water(p, 3 + i, 3 + i, 0.5 * i);
    p.level_water(-1.0, 0.0, kNoMap);
    // One body of 8 nodes, 105 m across, spread 3.5 m: flat at p30 - 0.6.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(up_at(p, 3 + i, 3 + i), static_cast<float>(1.0 - 0.6)) << i;
}

TEST(WaterLevel, SmallStillWaterLiesFlat) {
    {  // Seven nodes: flat whatever the spread.
        WorldPatch p = region(15, 15, 200.0);
        const double ups[7] = {0, 50, 100, 10, 20, 30, 40};
        for (int i = 0; i < 7; ++i) water(p, 7, 3 + i, ups[i]);
        p.level_water(-1.0, 0.0, kNoMap);
        for (int i = 0; i < 7; ++i) EXPECT_EQ(up_at(p, 7, 3 + i), static_cast<float>(20 - 0.6)) << i;
    }
    struct Eight {
        const char* name;
        double step, spread;
        bool flat;
    };
    for (const Eight& e : {Eight{"close and flat", 15, 3.5, true}, Eight{"spread 7 m", 15, 7.0, false},
                           Eight{"700 m across", 100, 3.5, false}}) {
        WorldPatch p = region(15, e.step, 200.0);
        for (int i = 0; i < 8; ++i) water(p, 7, 3 + i, e.spread * i / 7.0);
        const double p30 = e.spread * 2 / 7.0;
        p.level_water(-1.0, 0.0, kNoMap);
        int at_flat = 0;
        for (int i = 0; i < 8; ++i) at_flat += up_at(p, 7, 3 + i) == static_cast<float>(p30 - 0.6);
        EXPECT_EQ(at_flat == 8, e.flat) << e.name;
    }
}

TEST(WaterLevel, EdgePondTakesTheFittedPath) {
    WorldPatch p = region(15, 15, 50.0);
    water(p, 0, 5, 0);
    water(p, 0, 6, 0);
    water(p, 1, 5, 0);
    water(p, 1, 6, 8);
    p.level_water(-1.0, 0.0, kNoMap);
    // Small still water would lie at p30 - 0.6 = -0.6; the fitted plane over
    // the four samples lies above the three low nodes.
    EXPECT_GT(up_at(p, 0, 5), -0.6 + 0.1);
    EXPECT_LT(up_at(p, 0, 5), 8.0);
}

TEST(WaterLevel, NodesWithoutSamplesKeepTheirOwnHeight) {
    // 120 m steps: the corners of column 4's blocks lie 480 m to the side.
    WorldPatch p = region(17, 120, 50.0);
    for (int r = 0; r < 17; ++r) water(p, r, 4, 0.3 * r);
    p.level_water(-1.0, 0.0, kNoMap);
    for (int r = 0; r < 17; ++r) EXPECT_EQ(up_at(p, r, 4), static_cast<float>(0.3 * r - 0.6)) << r;
}

// A 3 x 3 lake at rows and columns 4..6 of an 11 x 11 region.
WorldPatch lake(double up, double land_up = 50.0, std::uint8_t land = 30) {
    WorldPatch p = region(11, 15, land_up, land);
    for (int r = 4; r <= 6; ++r)
        for (int c = 4; c <= 6; ++c) water(p, r, c, up);
    return p;
}

TEST(WaterLevel, SeaTestWithWaterTest) {
    int calls = 0;
    bool answer = false;
    VectorMap map;
    map.water_test = [&](double, double) {
        ++calls;
        return answer;
    };
    const double t = 5.0;
    struct Case {
        const char* name;
        double up;
        bool answer;
        float want;
    };
    for (const Case& c : {Case{"exactly 1 m below", 4.0, false, static_cast<float>(4.0 - 0.6)},
                          Case{"1.01 m below", 3.99, false, static_cast<float>(t - 0.1)},
                          Case{"1.01 m below, inside level water", 3.99, true, static_cast<float>(3.99 - 0.6)}}) {
        WorldPatch p = lake(c.up);
        calls = 0;
        answer = c.answer;
        p.level_water(-1.0, t, map);
        EXPECT_EQ(up_at(p, 5, 5), c.want) << c.name;
        EXPECT_EQ(calls, c.up < 4.0 ? (c.answer ? 1 : 9) : 0) << c.name;
    }
    // A large body is sampled: 400 nodes, every 6th.
    WorldPatch big = region(30, 15, 50.0);
    for (int r = 5; r < 25; ++r)
        for (int c = 5; c < 25; ++c) water(big, r, c, 0.0);
    calls = 0;
    answer = false;
    big.level_water(-1.0, t, map);
    EXPECT_EQ(calls, 67);
    EXPECT_EQ(up_at(big, 10, 10), static_cast<float>(t - 0.1));
}

TEST(WaterLevel, SeaTestWithoutWaterTest) {
    WorldPatch p = lake(0.0);
    set_up(p, 4, 4, 0.0);
    for (int c = 4; c <= 6; ++c) set_up(p, 6, c, 12.0);  // p90 - p10 = 12
    WorldPatch q = p;
    p.level_water(4.0, 20.0, kNoMap);
    EXPECT_EQ(up_at(p, 5, 5), static_cast<float>(20.0 - 0.1));
    q.level_water(-1.0, 20.0, kNoMap);  // no sea without a positive tolerance
    EXPECT_NE(up_at(q, 5, 5), static_cast<float>(20.0 - 0.1));
}

TEST(WaterLevel, SeaFloodsLowConnectedLand) {
    VectorMap map;
    map.water_test = [](double, double) { return false; };
    const auto make = [] {
        WorldPatch p = region(15, 15, 50.0);
        for (int r = 6; r <= 8; ++r)
            for (int c = 2; c <= 4; ++c) water(p, r, c, 0.0);
        for (int c = 5; c <= 8; ++c) set_up(p, 7, c, 4.0);  // t - 1
        set_up(p, 7, 9, 4.01);                              // t - 0.99
        set_up(p, 7, 10, 0.0);
        return p;
    };
    WorldPatch p = make();
    p.level_water(4.0, 5.0, map);
    for (int c = 5; c <= 8; ++c) {
        EXPECT_EQ(up_at(p, 7, c), static_cast<float>(4.9)) << c;
        EXPECT_EQ(own_cell(p, 7, c), kWater) << c;
    }
    EXPECT_EQ(own_cell(p, 7, 9), 30);
    EXPECT_EQ(own_cell(p, 7, 10), 30);
    EXPECT_NE(up_at(p, 7, 10), static_cast<float>(4.9));

    WorldPatch q = make();
    q.level_water(-1.0, 5.0, map);
    EXPECT_EQ(own_cell(q, 7, 5), 30);
}

TEST(WaterLevel, DropToleranceBoundaryAndLandClass) {
    // Eight nodes at 10.6 give the level 10 (exact in float); the ninth lies
    // 4.6 m or 4.61 m above level + 0.6.
    for (double extra : {14.6, 14.61}) {
        WorldPatch p = lake(10.6, 50.0, 40);
        set_up(p, 5, 5, extra);
        p.level_water(4.0, -100.0, kNoMap);
        const bool dropped = extra > 14.6;
        EXPECT_EQ(own_cell(p, 5, 5), dropped ? 30 : kWater) << extra;  // no dropped chain to land: 30
        if (!dropped) {
            EXPECT_EQ(up_at(p, 5, 5), 10.0);
        }

        WorldPatch q = lake(10.6, 50.0, 40);
        set_up(q, 5, 5, extra);
        q.level_water(-1.0, -100.0, kNoMap);  // nothing dropped with a negative tolerance
        EXPECT_EQ(own_cell(q, 5, 5), kWater);
        EXPECT_EQ(up_at(q, 5, 5), 10.0);
    }
    // A dropped node beside the land takes the land's class.
    WorldPatch p = lake(10.6, 50.0, 40);
    set_up(p, 4, 4, 20.0);
    p.level_water(4.0, -100.0, kNoMap);
    EXPECT_EQ(own_cell(p, 4, 4), 40);
    EXPECT_EQ(own_cell(p, 5, 5), kWater);
}

TEST(WaterLevel, BanksAroundTheWater) {
    WorldPatch p = lake(10.6);  // level 10
    set_up(p, 5, 7, 9.5);       // 0.5 m below the level
    set_up(p, 5, 3, 30.0);      // 20 m above it
    set_up(p, 0, 0, 33.0);      // no water within two rows and columns
    p.level_water(-1.0, 0.0, kNoMap);
    EXPECT_EQ(up_at(p, 5, 5), 10.0);
    // The nearest water cover cell lies two cells (10 m) away: d = 7.5 m.
    EXPECT_NEAR(up_at(p, 5, 7), 10.75, 1e-9);
    EXPECT_NEAR(up_at(p, 5, 3), 15.275, 1e-9);
    EXPECT_EQ(up_at(p, 0, 0), 33.0);
    // Two nodes away (d = 22.5 m): at least 1 m above, no upper limit.
    EXPECT_NEAR(up_at(p, 5, 8), 50.0, 1e-9);
}

// The debug line, seen from a child process of this test program.
void run_debug_scenario(const std::string& name) {
    if (name == "drop") {
        WorldPatch p = lake(10.6);
        set_up(p, 5, 5, 20.0);
        p.level_water(4.0, -100.0, kNoMap);
    } else if (name == "dry") {
        WorldPatch p = region(9, 15, 3.0);
        p.level_water(4.0, 0.0, kNoMap);
    } else if (name == "negative") {
        WorldPatch p = lake(10.6);
        set_up(p, 5, 5, 20.0);
        p.level_water(-1.0, -100.0, kNoMap);
    } else if (name == "flood") {
        VectorMap map;
        map.water_test = [](double, double) { return false; };
        WorldPatch p = lake(0.0);
        for (int c = 7; c <= 10; ++c) set_up(p, 5, c, 3.0);
        p.level_water(4.0, 5.0, map);
    }
}

TEST(WaterLevel, DebugLineOnlyWithPositiveToleranceAndWater) {
    if (const char* child = std::getenv("ZW_WATER_CHILD")) {
        run_debug_scenario(child);
        return;
    }
    struct Case {
        const char* scenario;
        bool debug;
        const char* want;
    };
    const std::string self = zwtest::self_path().string();
    const std::string filter = "--gtest_filter=WaterLevel.DebugLineOnlyWithPositiveToleranceAndWater";
    for (const Case& c : {Case{"drop", true, "level_water: 1 bodies, 9 water nodes, 1 dropped\n"},
                          Case{"flood", true, "level_water: 1 bodies, 13 water nodes, 0 dropped\n"},
                          Case{"drop", false, ""}, Case{"dry", true, ""}, Case{"negative", true, ""}}) {
        std::vector<std::string> env{std::string("ZW_WATER_CHILD=") + c.scenario};
        env.push_back(c.debug ? "KVO_WATER_DEBUG=" : "-KVO_WATER_DEBUG");
        const auto r = zwtest::run({self, filter}, {}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, c.want) << c.scenario;
    }
}

}  // namespace
