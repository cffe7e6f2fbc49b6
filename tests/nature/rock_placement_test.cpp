/*
 * Checks where rocks stand, how they are scaled and sunk, and which rock type a place has. Most
 * tests scan a block of cells on a region with one ground cover and one slope, and compare each
 * rock found with values recomputed from the cell hash, the terrain sample and the rock library.
 * The type comes from KVO_ROCK_TYPE if that is set, else from the region's zone codes, else from
 * noise. Because rock_type_noise keeps the setting its first call read, the environment tests
 * start this binary again as a child for each value and compare the line it prints.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testing/forest_fixture.hpp"
#include "util/noise.hpp"
#include "nature/cell_hash.hpp"
#include "nature/rock_library.hpp"
#include "nature/rock_placement.hpp"
#include "testing/test_support.hpp"

namespace {

using zwnature::raster;
using zwnature::region;
using zwnature::terrain_of;

// Covers cells lo to hi - 1 on both axes. Cells are 2.5 m wide, so -60 to 60 spans 300 m each way.
int count_small(const kvo::WorldPatch& p, const kvo::Terrain& t, int lo, int hi) {
    int n = 0;
    kvo::Rock r;
    for (int j = lo; j < hi; ++j)
        for (int i = lo; i < hi; ++i) {
            // Cleared for each cell, so that nothing from the previous rock can carry over into
            // the next call.
            r = kvo::Rock{};
            n += kvo::small_rock(p, t, i, j, r);
        }
    return n;
}

TEST(RockPlacement, SmoothNoiseIsValueNoise) {
    // At whole coordinates there is nothing to blend, so the noise must equal the hash of that
    // node exactly.
    for (int ix = -3; ix <= 3; ++ix)
        for (int iz = -2; iz <= 2; ++iz)
            EXPECT_EQ(kvo::smooth_noise(ix, iz, 130), kvo::hash01(ix, iz, 130)) << ix << " " << iz;
    for (double x : {-7.25, 0.5, 13.9})
        EXPECT_EQ(kvo::smooth_noise(x, x * 0.7, 142), kvo::value_noise(x, x * 0.7, 142));
}

TEST(RockPlacement, ClearedRecord) {
    const kvo::Rock r;
    EXPECT_EQ(r.variant, 0);
    EXPECT_EQ(r.hscale, 1.0);
    EXPECT_EQ(r.vscale, 1.0);
    EXPECT_EQ(r.x + r.y + r.z + r.yaw + r.variation, 0.0);
}

TEST(RockPlacement, NoLargeRockOnFlatGround) {
    // The first argument is the ground cover code, the second the slope in degrees, with the
    // ground rising eastwards.
    const auto p = region(30, 0);
    const kvo::Terrain t = terrain_of(*p);
    kvo::Rock r;
    for (int j = -40; j < 40; ++j)
        for (int i = -40; i < 40; ++i) EXPECT_FALSE(kvo::large_rock(*p, t, i, j, r)) << i << " " << j;
}

TEST(RockPlacement, LargeRocksOnSteepSlopes) {
    const auto p = region(30, 45);
    const kvo::Terrain t = terrain_of(*p);
    int found = 0;
    for (int j = -50; j < 50; ++j)
        for (int i = -50; i < 50; ++i) {
            kvo::Rock r;
            if (!kvo::large_rock(*p, t, i, j, r)) continue;
            ++found;
            // 2 m from the cell borders.
            EXPECT_GE(r.x, i * 10 + 2 - 1e-9);
            // Cells are 10 m wide, so for i = -1 the rock must stand between x = -8 and x = -2.
            EXPECT_LE(r.x, i * 10 + 8 + 1e-9);
            EXPECT_GE(r.z, j * 10 + 2 - 1e-9);
            EXPECT_LE(r.z, j * 10 + 8 + 1e-9);
            EXPECT_GE(r.variant, 0);
            EXPECT_LT(r.variant, 12);
            EXPECT_GE(r.hscale, 7);
            EXPECT_LT(r.hscale, 14);
            // Turned across the fall line: the ground normal points west (downhill).
            const kvo::TerrainSample s = t.sample(-r.z, r.x);
            // Here the normal has no north part and a negative east part, so atan2 gives -pi/2 and
            // base is 0; the yaw may then differ from it by a quarter of a radian at most.
            const double base = 1.5707963267948966 + std::atan2(s.normal_e, s.normal_n);
            EXPECT_LE(std::fabs(r.yaw - base), 0.25 + 1e-12);
            const kvo::RockModel& m = kvo::rock_library()[r.variant];
            // Rock y points up while the sampled height counts downwards, hence its minus sign.
            // The base ends up 40 percent of the rock's height below ground: with top 0.6, bottom
            // 0.4 and vscale 10, the sinking of 4 and the bottom of 4 cancel, and the model's
            // origin lies at ground level.
            EXPECT_NEAR(r.y, -s.height - (m.top + m.bottom) * r.vscale * 0.4 + m.bottom * r.vscale, 1e-9);
            EXPECT_GE(r.variation, 0.0f);
            EXPECT_LT(r.variation, 1.0f);
        }
    // Without this the loop could pass by finding no rock to check.
    EXPECT_GT(found, 0);
    // Water, snow and built-up land hold none.
    for (std::uint8_t c : {50, 51, 70, 80}) {
        // The slope is the one that carried rocks on grass above, so the cover code alone must
        // rule them out.
        const auto q = region(c, 45);
        const kvo::Terrain tq = terrain_of(*q);
        kvo::Rock r;
        for (int j = -50; j < 50; ++j)
            for (int i = -50; i < 50; ++i) ASSERT_FALSE(kvo::large_rock(*q, tq, i, j, r)) << int(c);
    }
}

TEST(RockPlacement, SmallRocksAvoidBuiltUpLandAndRoads) {
    for (std::uint8_t c : {50, 51, 70, 80}) {
        const auto p = region(c, 30);
        EXPECT_EQ(count_small(*p, terrain_of(*p), -60, 60), 0) << int(c);
    }
    // Bare ground: rocks away from roads, none where a probe sees a road.
    auto bare = region(60, 0);
    const kvo::Terrain t = terrain_of(*bare);
    // The count without a road raster is the baseline: a raster of 255 must leave it unchanged.
    const int free = count_small(*bare, t, -60, 60);
    EXPECT_GT(free, 0);
    bare->roads = raster(255);
    EXPECT_EQ(count_small(*bare, t, -60, 60), free);
    bare->roads = raster(200);  // 6.5 m from a road edge everywhere
    EXPECT_EQ(count_small(*bare, t, -60, 60), 0);
    // Other cover only needs 1.5 m, but flat grass needs a slope.
    auto grass = region(30, 35);
    const kvo::Terrain tg = terrain_of(*grass);
    const int on_grass = count_small(*grass, tg, -60, 60);
    EXPECT_GT(on_grass, 0);
    // 100 is the lowest raster value that still allows rocks on grass and 99 the first that
    // forbids them. Bare ground refuses them even at 200, so it keeps a wider strip clear.
    grass->roads = raster(100);
    EXPECT_EQ(count_small(*grass, tg, -60, 60), on_grass);
    grass->roads = raster(99);
    EXPECT_EQ(count_small(*grass, tg, -60, 60), 0);
    const auto flat_grass = region(30, 0);
    EXPECT_EQ(count_small(*flat_grass, terrain_of(*flat_grass), -60, 60), 0);
}

TEST(RockPlacement, SmallRockShapeAndSinking) {
    const auto p = region(60, 0);
    const kvo::Terrain t = terrain_of(*p);
    int checked = 0;
    for (int j = -30; j < 30; ++j)
        for (int i = -30; i < 30; ++i) {
            kvo::Rock r;
            if (!kvo::small_rock(*p, t, i, j, r)) continue;
            ++checked;
            // Small rocks may stand anywhere in their 2.5 m cell, without the border margin of the
            // large ones. The test repeats the same arithmetic, so the values must match to the
            // last bit.
            EXPECT_EQ(r.x, (i + kvo::hash01(i, j, 70)) * 2.5);
            EXPECT_EQ(r.z, (j + kvo::hash01(i, j, 71)) * 2.5);
            EXPECT_GE(r.variant, 0);
            EXPECT_LT(r.variant, 12);
            // Flat bare ground: no boulder fields, v = 1.3 h^3 + 0.3.
            const double h = kvo::hash01(i, j, 73);
            // A hash of 0.5 gives (1.3 * 0.125 + 0.3) * 0.5 = 0.23125. The range runs from 0.15 to
            // just below 0.8, and the cube makes small sizes the common ones.
            EXPECT_DOUBLE_EQ(r.hscale, (1.3 * h * h * h + 0.3) * 0.5);
            EXPECT_GE(r.vscale, r.hscale * 0.8 - 1e-12);
            EXPECT_LE(r.vscale, r.hscale * 1.2);
            const kvo::RockModel& m = kvo::rock_library()[r.variant];
            // The ground is flat at height 0, so no ground term appears. Small rocks sink by a
            // quarter of their height, large ones by 40 percent.
            EXPECT_NEAR(r.y, -(m.top + m.bottom) * r.vscale * 0.25 + m.bottom * r.vscale, 1e-12);
        }
    EXPECT_GT(checked, 0);
}

TEST(RockPlacement, ZoneRockClassAndNoiseFallback) {
    // 641 nodes, 41 x 41 zone codes: the zone's rock class decides.
    if (const char* v = std::getenv("KVO_ROCK_TYPE"); v && *v) GTEST_SKIP() << "KVO_ROCK_TYPE is set";
    for (int cls = 0; cls < 6; ++cls) {
        // The class sits in the top three bits as cls + 1, which leaves 0 to mean no class. Class
        // 2 is stored as 15 | (3 << 5) = 111.
        const auto p = region(30, 0, 641, 2.0, static_cast<std::uint8_t>(15 | ((cls + 1) << 5)));
        // There is one zone code for every 16 node steps plus the closing one: 640 / 16 + 1 = 41
        // on each side.
        ASSERT_EQ(p->zones.size(), 41u * 41u);
        for (double x : {-300.0, 0.0, 250.0}) EXPECT_EQ(kvo::rock_type_at(*p, x, -x * 0.5), cls);
    }
    const auto none = region(30, 0, 641, 2.0, 15);  // bits 5 to 7 clear
    // A stored 7 would mean class 6, one past the last, so the lookup must turn to the noise.
    const auto seven = region(30, 0, 641, 2.0, static_cast<std::uint8_t>(15 | (7 << 5)));  // no raster class
    const auto odd = region(30, 0, 81, 15.0, static_cast<std::uint8_t>(15 | (3 << 5)));
    auto short_zones = region(30, 0, 641, 2.0, static_cast<std::uint8_t>(15 | (3 << 5)));
    // One code short of 41 x 41, so the whole raster is refused, even for points whose own code is
    // present.
    short_zones->zones.pop_back();
    for (double x : {-30000.0, 0.0, 12345.0, 80000.0}) {
        const int noise = kvo::rock_type_noise(x, x * 0.3);
        EXPECT_GE(noise, 0);
        EXPECT_LE(noise, 5);
        EXPECT_EQ(kvo::rock_type_at(*none, x, x * 0.3), noise);
        EXPECT_EQ(kvo::rock_type_at(*seven, x, x * 0.3), noise);
        EXPECT_EQ(kvo::rock_type_at(*short_zones, x, x * 0.3), noise);
        (void)odd;
    }
    // n = 81: 80 is a multiple of 16 too, so its 6 x 6 zone codes count.
    EXPECT_EQ(kvo::rock_type_at(*odd, 0, 0), 2);
    // n = 82 is not a usable zone grid.
    auto wrong_n = region(30, 0, 82, 15.0, static_cast<std::uint8_t>(15 | (3 << 5)));
    // 36 codes would suit 81 nodes, so only the node count can cause the refusal: 82 - 1 = 81 is
    // no multiple of 16.
    wrong_n->zones.assign(36, static_cast<std::uint8_t>(15 | (3 << 5)));
    EXPECT_EQ(kvo::rock_type_at(*wrong_n, 50, 50), kvo::rock_type_noise(50, 50));
}

TEST(RockPlacement, NoiseTypesCoverAllClasses) {
    // A forced type would make every sample the same and the other counts zero, so the test is
    // skipped; an empty value counts as unset.
    if (const char* v = std::getenv("KVO_ROCK_TYPE"); v && *v) GTEST_SKIP() << "KVO_ROCK_TYPE is set";
    int seen[6] = {};
    // Samples the middle of 1600 squares of 25 km, enough ground for each of the six types to turn
    // up.
    for (int a = -20; a < 20; ++a)
        for (int b = -20; b < 20; ++b) ++seen[kvo::rock_type_noise(a * 25000.0 + 12500, b * 25000.0 + 12500)];
    for (int t = 0; t < 6; ++t) EXPECT_GT(seen[t], 0) << t;
}

TEST(RockPlacement, ParseRockType) {
    struct Case {
        const char* text;
        int type;
    };
    // Unset or empty: -1; anything else as atoi reads it, clamped to 0..5.
    const Case cases[] = {{nullptr, -1},   {"", -1},      {"0", 0},   {"5", 5},    {"+2", 2},
                          {"7", 5},        {"-1", 0},     {"-0", 0},  {"abc", 0},  {"2x", 2},
                          {" 3", 3},       {"\t\n 4", 4}, {"+", 0},   {" ", 0},    {"- 3", 0},
                          {"+-3", 0},      {"2.5", 2},    {"99999999999999999999", 5},
                          {"-99999999999999999999", 0},   {"00000000000000000000003", 3}};
    // A null pointer must not be streamed, so the message prints a word in its place.
    for (const Case& c : cases) EXPECT_EQ(kvo::parse_rock_type(c.text), c.type) << (c.text ? c.text : "null");
}

// Reports the rock types this process sees; run as a child with KVO_ROCK_TYPE set.
TEST(RockPlacementChild, Report) {
    if (!std::getenv("ZW_ROCK_CHILD")) return;  // does its work only as a child process
    const auto p = region(30, 0, 641, 2.0, static_cast<std::uint8_t>(15 | (3 << 5)));  // zone class 2
    std::printf("types");
    std::printf(" %d", kvo::rock_type_at(*p, 10, 10));
    for (double x : {-60000.0, 0.0, 33333.0, 90000.0}) std::printf(" %d", kvo::rock_type_noise(x, -x));
    // Large rocks follow the forced type: type 4 takes models 9 to 11 only.
    const auto slope = region(30, 45);
    const kvo::Terrain t = terrain_of(*slope);
    // Both start outside the valid range of 0 to 11. If no large rock is found, the line ends in
    // 12 -1, which none of the parent's variant checks accept.
    int lo = 12, hi = -1;
    for (int j = -50; j < 50; ++j)
        for (int i = -50; i < 50; ++i) {
            kvo::Rock r;
            if (!kvo::large_rock(*slope, t, i, j, r)) continue;
            lo = std::min(lo, r.variant);
            hi = std::max(hi, r.variant);
        }
    std::printf(" variants %d %d\n", lo, hi);
    std::fflush(stdout);
}

// Reports whether a change of KVO_ROCK_TYPE during the run is seen: by
// rock_type_at at its next call, by rock_type_noise never after its first.
TEST(RockPlacementChild, Change) {
    if (!std::getenv("ZW_ROCK_CHILD")) return;
    const auto p = region(30, 0, 641, 2.0, static_cast<std::uint8_t>(15 | (3 << 5)));  // zone class 2
    // Both calls must come before setenv: the first call to rock_type_noise fixes its setting, and
    // after the change it would fix the new one.
    const int at = kvo::rock_type_at(*p, 10, 10), noise = kvo::rock_type_noise(0, 0);
    ::setenv("KVO_ROCK_TYPE", "1", 1);
    std::printf("change %d %d %d %d\n", at, noise, kvo::rock_type_at(*p, 10, 10), kvo::rock_type_noise(0, 0));
    std::fflush(stdout);
}

// Runs one child test in a fresh process and returns its output from word up to the end of that
// line. An entry of the form -NAME in env stands for a variable that is to be unset.
std::string child_line(const char* test, const char* word, const std::vector<std::string>& env) {
    std::vector<std::string> e = env;
    e.push_back("ZW_ROCK_CHILD=1");
    const zwtest::RunResult r =
        zwtest::run({zwtest::self_path().string(), std::string("--gtest_filter=RockPlacementChild.") + test}, {}, e);
    // ASSERT_EQ cannot be used here, since it returns without a value and this function must
    // return a string.
    EXPECT_EQ(r.status, 0) << r.err;
    // The search respects case, so the test name Change in gtest's own output is not mistaken for
    // the word change.
    const auto at = r.out.find(word);
    // Calling substr with npos would throw; this text matches no expectation and shows the child's
    // whole output in the failure.
    if (at == std::string::npos) return "missing: " + r.out;
    return r.out.substr(at, r.out.find('\n', at) - at);
}

std::string child_types(const std::vector<std::string>& env) { return child_line("Report", "types", env); }

TEST(RockPlacement, RockTypeFromTheEnvironment) {
    const std::string unset = child_types({"-KVO_ROCK_TYPE"});
    // Unset: the zone's class 2 and the noise.
    ASSERT_EQ(unset.rfind("types 2 ", 0), 0u) << unset;
    // The whole line is compared, so the models chosen for large rocks must agree too, not just
    // the types.
    EXPECT_EQ(child_types({"KVO_ROCK_TYPE="}), unset);  // empty counts as unset
    // Any other value, for both functions, as atoi reads it and clamped.
    struct Case {
        const char* value;
        const char* types;
    };
    const Case cases[] = {{"7", "types 5 5 5 5 5 v"},  {"-1", "types 0 0 0 0 0 v"}, {"abc", "types 0 0 0 0 0 v"},
                          {"2x", "types 2 2 2 2 2 v"}, {" 3", "types 3 3 3 3 3 v"},
                          {"99999999999999999999", "types 5 5 5 5 5 v"}};
    // Five types of two characters each follow the word, so 17 characters reach just to the v of
    // variants and leave out the model numbers.
    for (const Case& c : cases)
        EXPECT_EQ(child_types({std::string("KVO_ROCK_TYPE=") + c.value}).substr(0, 17), c.types)
            << "value '" << c.value << "'";
    EXPECT_EQ(child_types({"KVO_ROCK_TYPE=4"}), "types 4 4 4 4 4 variants 9 11");
    EXPECT_EQ(child_types({"KVO_ROCK_TYPE=0"}).substr(0, 17), "types 0 0 0 0 0 v");
    EXPECT_EQ(child_types({"KVO_ROCK_TYPE=+5"}).substr(0, 17), "types 5 5 5 5 5 v");
    const std::string five = child_types({"KVO_ROCK_TYPE=5"});
    EXPECT_EQ(five.substr(five.size() - 3), "0 5") << five;  // type 5 takes models 0 to 5

    // A change between two calls: rock_type_at sees it, rock_type_noise keeps
    // what its first call read (here unset: the noise of (0, 0)).
    const std::string noise = std::to_string(kvo::rock_type_noise(0, 0));
    // The expected noise is computed in this process, so the check means something only if the
    // parent itself runs without the variable.
    if (const char* v = std::getenv("KVO_ROCK_TYPE"); !v || !*v) {
        EXPECT_EQ(child_line("Change", "change", {"-KVO_ROCK_TYPE"}), "change 2 " + noise + " 1 " + noise);
    }
    EXPECT_EQ(child_line("Change", "change", {"KVO_ROCK_TYPE=4"}), "change 4 4 1 4");
}

TEST(RockPlacement, RocksInRect) {
    const auto p = region(30, 40);
    const kvo::Terrain t = terrain_of(*p);
    // The arguments after the terrain are the centre x and z, the inner and outer distance, and
    // the smallest size wanted.
    const std::vector<kvo::Rock> all = kvo::rocks_in_rect(*p, t, 20, -30, 0, 150, 0);
    ASSERT_FALSE(all.empty());
    bool small_seen = false;
    int large = 0;
    for (const kvo::Rock& r : all) {
        const double d = std::hypot(r.x - 20, r.z + 30);
        EXPECT_LT(d, 150);
        // Large rocks have an hscale of at least 7, so this value tells the two kinds apart.
        const bool is_large = r.hscale >= 7;
        if (is_large) {
            EXPECT_FALSE(small_seen) << "large rocks come first";
            ++large;
        } else {
            small_seen = true;
        }
    }
    EXPECT_GT(large, 0);
    EXPECT_TRUE(small_seen);
    // Only large rocks from 7 m up.
    const std::vector<kvo::Rock> big = kvo::rocks_in_rect(*p, t, 20, -30, 0, 150, 7);
    EXPECT_EQ(static_cast<int>(big.size()), large);
    // Size means width, twice hscale, so even the smallest large rock measures 14 m.
    for (const kvo::Rock& r : big) EXPECT_GE(2 * r.hscale, 7);
    // A ring: inner and outer parts add up to the disc.
    const auto inner = kvo::rocks_in_rect(*p, t, 20, -30, 0, 60, 0);
    const auto outer = kvo::rocks_in_rect(*p, t, 20, -30, 60, 150, 0);
    // The inner bound is included and the outer one is not, so a rock at exactly 60 m is counted
    // once.
    EXPECT_EQ(inner.size() + outer.size(), all.size());
    for (const kvo::Rock& r : outer) EXPECT_GE(std::hypot(r.x - 20, r.z + 30), 60);
    EXPECT_TRUE(kvo::rocks_in_rect(*p, t, 20, -30, 80, 80, 0).empty());
    // A centre that is not a number, or an endless reach, must give an empty list instead of an
    // unbounded scan over cells.
    EXPECT_TRUE(kvo::rocks_in_rect(*p, t, NAN, -30, 0, 80, 0).empty());
    EXPECT_TRUE(kvo::rocks_in_rect(*p, t, 20, -30, 0, INFINITY, 0).empty());
}

}  // namespace
