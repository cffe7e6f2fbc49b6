// Far horizon: refusals, the grid frame and climate size, the level-data
// cache and its forgetting, the built-up bytes from 16 sub-samples, and calls
// from two threads at once, on level directories written by the fixture.
#include "native/far_horizon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "testing/level_fixture.hpp"
#include "model/level_ground.hpp"
#include "testing/test_support.hpp"

namespace {

namespace lv = zwtest::level;
namespace fs = std::filesystem;

constexpr double kLat = 47.5, kLon = 8.5, kAlt = 500;
constexpr int kG = 400;  // built-up pixels a side of the one-degree block

// The fixture's small level directory with its built-up block replaced by
// one of kG x kG pixels (47..48 N, 8..9 E), in bands of longitude:
// 8.00..8.25: share 0 (height code 77, third byte 5); 8.25..8.50: share 200,
// code 255, third 9; 8.50..9.00: share 120 + `offset`, code 128, third 3.
fs::path levels(const std::string& name, int offset = 0) {
    const fs::path dir = zwtest::temp_dir(name);
    lv::build_small_level(dir);
    lv::FileSpec s;
    s.south = 47;
    s.west = 8;
    s.cells.push_back({0, 0, lv::class_bytes(kG, 3 * kG, [offset](int, int col) {
                           const int plane = col / kG, e = col % kG;
                           const int band = e < kG / 4 ? 0 : e < kG / 2 ? 1 : 2;
                           const int values[3][3] = {{0, 77, 5}, {200, 255, 9}, {120 + offset, 128, 3}};
                           return static_cast<std::uint8_t>(values[band][plane]);
                       })});
    lv::write_block_file(dir, "N47E008", "FARB", s);
    return dir;
}

std::optional<kvo::HorizonGrid> build(const fs::path& dir, double n_c, double e_c, double step, int size,
                                      int climate_every = 1) {
    return kvo::horizon_build(dir.string(), "", kLat, kLon, kAlt, n_c, e_c, step, size, climate_every);
}

TEST(FarHorizon, RefusedCallsGiveNothing) {
    const fs::path dir = levels("horizon-refused");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(build(dir, 0, 0, 100, 1));
    EXPECT_FALSE(build(dir, 0, 0, 100, 4098));
    EXPECT_FALSE(build(dir, 0, 0, 100, 3, 0));
    EXPECT_FALSE(build(dir, 0, 0, 100, 3, -4));
    EXPECT_FALSE(build(dir, nan, 0, 100, 3));
    EXPECT_FALSE(build(dir, 0, 0, nan, 3));
    EXPECT_FALSE(build(dir, 2e8, 0, 100, 3));
    EXPECT_FALSE(build(dir, 0, 0, 0, 3));
    EXPECT_FALSE(kvo::horizon_build(dir.string(), "", nan, kLon, kAlt, 0, 0, 100, 3, 1));
    EXPECT_FALSE(build(zwtest::temp_dir("horizon-no-levels"), 0, 0, 100, 3));
    EXPECT_TRUE(build(dir, 0, 0, 100, 3));
}

TEST(FarHorizon, GridFrameAndClimateSize) {
    const fs::path dir = levels("horizon-frame");
    const auto g = build(dir, 0, 0, 1000, 3);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->n0, -1000.0);
    EXPECT_EQ(g->e0, -1000.0);
    EXPECT_EQ(g->step, 1000.0);
    EXPECT_EQ(g->size, 3);
    EXPECT_EQ(g->heights.size(), 9u);
    EXPECT_EQ(g->cover.size(), 9u);
    ASSERT_TRUE(g->built);
    EXPECT_EQ(g->built->size(), 27u);
    EXPECT_EQ(g->climate_every, 1);
    EXPECT_EQ(g->climate_size, 3);
    EXPECT_TRUE(g->climate.empty());  // no climate raster beside an empty catalog path
    // The ground is the level data's ground builder's for the same frame.
    const kvo::LevelData data(dir.string());
    const kvo::GroundGrid ground =
        kvo::level_ground(data, nullptr, kvo::GeoPoint{kLat, kLon, kAlt}, -1000, -1000, 1000, 3, 1, 1);
    EXPECT_EQ(g->heights, ground.down);
    EXPECT_EQ(g->cover, ground.cover);

    const auto c = build(dir, 500, -200, 60, 33, 16);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->climate_size, 3);
    EXPECT_EQ(c->climate_every, 16);
    EXPECT_DOUBLE_EQ(c->n0, 500 - 16 * 60.0);
    EXPECT_DOUBLE_EQ(c->e0, -200 - 16 * 60.0);
}

TEST(FarHorizon, LevelDataOpenedOncePerDirectoryUntilForgotten) {
    const fs::path dir = levels("horizon-cache");
    kvo::forget_levels();
    const std::uint64_t before = kvo::horizon_detail::levels_opened();
    ASSERT_TRUE(build(dir, 0, 0, 100, 3));
    ASSERT_TRUE(build(dir, 0, 0, 100, 5));
    EXPECT_EQ(kvo::horizon_detail::levels_opened(), before + 1);
    kvo::forget_levels();
    ASSERT_TRUE(build(dir, 0, 0, 100, 3));
    EXPECT_EQ(kvo::horizon_detail::levels_opened(), before + 2);
    // Another spelling of the same folder is another entry.
    ASSERT_TRUE(build(dir / ".", 0, 0, 100, 3));
    EXPECT_EQ(kvo::horizon_detail::levels_opened(), before + 3);
}

TEST(FarHorizon, BuiltBytesFromSixteenSubSamples) {
    const fs::path dir = levels("horizon-built");
    // North of the block's southern edge (47 N) from the origin at 47.5 N.
    const double edge = -0.5 * 111319.49;
    const double m_per_lon = 111319.49 * std::cos(kLat * 3.141592653589793 / 180);
    struct Case {
        const char* name;
        double n_c, e_c;
        std::uint8_t share, code, third;
    };
    const Case cases[] = {
        {"all sub-samples outside the block", edge - 5000, 15000, 0, 0, 0},
        // Sub-samples 36.5 and 11.5 m south of the node miss, 13.5 and 38.5 m
        // north of it hit: 8 of 16 with share 120 give round(960 / 16).
        {"half covered", edge + 1, 15000, 60, 128, 3},
        {"covered with share 0 everywhere", 0, -0.375 * m_per_lon, 0, 1, 5},
        {"tallest heights", 0, -0.125 * m_per_lon, 200, 255, 9},
        {"fully covered", 0, 15000, 120, 128, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto g = build(dir, c.n_c, c.e_c, 100, 3);
        ASSERT_TRUE(g);
        ASSERT_TRUE(g->built);
        const std::uint8_t* centre = g->built->data() + 3 * 4;
        EXPECT_EQ(centre[0], c.share);
        EXPECT_EQ(centre[1], c.code);
        EXPECT_EQ(centre[2], c.third);
    }
    // A band boundary (8.25 E) inside the node's sub-samples: the shares
    // average over all 16 (8 x 0 + 8 x 200), the height code over the
    // built share only, the third byte is the largest met.
    const auto g = build(dir, 0, -0.25 * m_per_lon + 1, 100, 3);
    ASSERT_TRUE(g && g->built);
    const std::uint8_t* centre = g->built->data() + 3 * 4;
    EXPECT_EQ(centre[0], 100);
    EXPECT_EQ(centre[1], 255);
    EXPECT_EQ(centre[2], 9);

    // Level data without built-up cells give no built layer.
    const fs::path plain = zwtest::temp_dir("horizon-plain");
    lv::build_small_level(plain);
    fs::remove(plain / "blocks" / "N47E008" / "FARB.zmb");
    const auto p = build(plain, 0, 0, 100, 3);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->built);
}

TEST(FarHorizon, TwoThreadsAtOnceMatchOneAfterTheOther) {
    const fs::path a = levels("horizon-thread-a"), b = levels("horizon-thread-b", 40);
    const auto same = [](const std::optional<kvo::HorizonGrid>& x, const std::optional<kvo::HorizonGrid>& y) {
        return x && y && x->heights == y->heights && x->cover == y->cover && x->climate == y->climate &&
               x->built == y->built;
    };
    for (int round = 0; round < 2; ++round) {
        kvo::forget_levels();
        std::optional<kvo::HorizonGrid> ra, rb;
        std::thread ta([&] { ra = build(a, 0, 15000, 50, 65); });
        std::thread tb([&] { rb = build(b, 0, 15000, 50, 65); });
        ta.join();
        tb.join();
        kvo::forget_levels();
        const auto sa = build(a, 0, 15000, 50, 65), sb = build(b, 0, 15000, 50, 65);
        EXPECT_TRUE(same(ra, sa));
        EXPECT_TRUE(same(rb, sb));
        ASSERT_TRUE(ra && rb && ra->built && rb->built);
        EXPECT_NE(*ra->built, *rb->built);  // the folders differ, and so do their results
    }
}

}  // namespace
