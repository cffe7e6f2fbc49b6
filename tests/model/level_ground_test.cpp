#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "water_generated.h"
#include "model/block_geometry.hpp"
#include "model/level_data.hpp"
#include "testing/level_fixture.hpp"
#include "model/level_ground.hpp"
#include "testing/test_support.hpp"

namespace {

namespace lv = zwtest::level;
namespace wf = kvo::world_format;
namespace gd = kvo::ground_detail;
using kvo::Point2;

// --- the steps on their own ---

TEST(LevelGroundSteps, WaterCoverageToClass) {
    struct Case {
        std::uint8_t cls;
        float w;
        std::uint8_t want;
    };
    const Case cases[] = {
        {30, 0.0f, 30},   {30, 0.02f, 30},  {30, 0.021f, 131}, {30, 0.5f, 192},  {30, 0.99f, 254},
        {30, 0.995f, 80}, {30, 1.7f, 80},   {80, 0.5f, 80},    {0, 0.3f, 166},   {0, 0.001f, 0},
        {60, 0.9949f, 254}, {10, 0.0236f, 131},
    };
    for (const Case& c : cases) EXPECT_EQ(gd::water_class(c.cls, c.w), c.want) << int(c.cls) << " " << c.w;
}

TEST(LevelGroundSteps, ProbeDistances) {
    EXPECT_EQ(gd::probe_reach(700, 60), 12);   // 11.67 rounds up
    EXPECT_EQ(gd::probe_reach(1500, 60), 25);
    EXPECT_EQ(gd::probe_reach(700, 1001), 1);  // coarser than 1000 m: both 1
    EXPECT_EQ(gd::probe_reach(1500, 1001), 1);
    EXPECT_EQ(gd::probe_reach(700, 2000), 1);  // rounds to 0, at least 1
    EXPECT_EQ(gd::probe_reach(1500, 3000), 1); // 0.5 rounds away from zero
}

std::vector<std::vector<Point2>> rect(double x0, double y0, double x1, double y1) {
    return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

TEST(LevelGroundSteps, CoverageRaster) {
    const int n = 8;
    gd::CoverageRaster raster;
    // Exactly the unit cells of columns 1..3, rows 2..4.
    {
        std::vector<float> g(n * n, 0.0f);
        raster.add_coverage(rect(0.5, 1.5, 3.5, 4.5), g, n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                EXPECT_FLOAT_EQ(g[r * n + c], (r >= 2 && r <= 4 && c >= 1 && c <= 3) ? 1.0f : 0.0f) << r << "," << c;
        // A second call adds up; a quarter column and a half row.
        raster.add_coverage(rect(0.75, 1.5, 3.5, 2.0), g, n);
        EXPECT_FLOAT_EQ(g[2 * n + 0], 0.0f);
        EXPECT_FLOAT_EQ(g[2 * n + 1], 1.375f);  // 1 + 0.75 * 0.5
        EXPECT_FLOAT_EQ(g[2 * n + 3], 1.5f);
    }
    // Even-odd: a hole cuts out; rings of one set are taken together.
    {
        std::vector<float> g(n * n, 0.0f);
        auto rings = rect(0.5, 0.5, 5.5, 5.5);
        rings.push_back(rect(2.5, 2.5, 3.5, 3.5)[0]);
        raster.add_coverage(rings, g, n);
        EXPECT_FLOAT_EQ(g[3 * n + 3], 0.0f);
        EXPECT_FLOAT_EQ(g[2 * n + 3], 1.0f);
        EXPECT_FLOAT_EQ(g[1 * n + 1], 1.0f);
    }
    // Clipped to the grid; a triangle's coverage sums to about its area.
    {
        std::vector<float> g(n * n, 0.0f);
        raster.add_coverage(rect(-10, -10, 100, 100), g, n);
        for (float v : g) EXPECT_FLOAT_EQ(v, 1.0f);
        std::vector<float> t(n * n, 0.0f);
        raster.add_coverage({{{0.5, 0.5}, {6.5, 0.5}, {0.5, 6.5}}}, t, n);
        double sum = 0;
        for (float v : t) sum += v;
        EXPECT_NEAR(sum, 18.0, 0.3);
    }
    // No rings, rows outside the grid, non-finite points: nothing.
    {
        std::vector<float> g(n * n, 0.0f);
        raster.add_coverage({}, g, n);
        raster.add_coverage(rect(1, 20, 3, 30), g, n);
        raster.add_coverage({{{NAN, 1}, {3, 1}, {3, 3}}}, g, n);
        for (float v : g) EXPECT_EQ(v, 0.0f);
    }
}

TEST(LevelGroundSteps, LiftedWater) {
    const int n = 9;
    const std::size_t mid = 4 * n + 4;
    auto run = [&](float centre_up, double reference, float around_up, std::vector<std::uint8_t> cover) {
        std::vector<float> down(n * n, -around_up);
        down[mid] = -centre_up;
        return gd::lift_water(down, cover, n, reference, 3);
    };
    const std::vector<std::uint8_t> water(n * n, 80);
    EXPECT_EQ(run(106.0f, 0, 100, water)[mid], 80);  // exactly 6 m above: stays
    EXPECT_EQ(run(106.01f, 0, 100, water)[mid], 60); // no land within 3 nodes
    // Never questioned near sea level, however high above the rest.
    EXPECT_EQ(run(0.4f, 0, -50, water)[mid], 80);
    EXPECT_EQ(run(0.4f, 0.2, -50, water)[mid], 60);
    // The nearest land class; among equals the first met (south to north,
    // west to east); nodes of class 0 and farther land do not count.
    auto land = water;
    land[4 * n + 6] = 30;  // east, distance 2
    land[6 * n + 4] = 40;  // north, distance 2
    land[4 * n + 5] = 0;   // class 0, distance 1
    land[1 * n + 1] = 10;  // inside the window, but farther (18)
    land[8 * n + 8] = 20;  // outside the window
    const auto out = run(200.0f, 0, 100, land);
    EXPECT_EQ(out[mid], 30);
    // The input is read, the copy written: other water nodes stay water.
    EXPECT_EQ(out[3 * n + 3], 80);
    // The 30th percentile, not a lower one: a fifth of the water 20 m lower
    // does not make the node lifted.
    std::vector<float> down(n * n, -120.0f);
    for (int k = 0; k < n * n * 25 / 100; ++k) down[k] = -100.0f;
    down[mid] = -125.0f;
    EXPECT_EQ(gd::lift_water(down, water, n, 0, 1)[mid], 80);
}

TEST(LevelGroundSteps, SeaLevelling) {
    const int n = 61;
    const double step = 60, H0 = 20;
    auto idx = [&](int r, int c) { return static_cast<std::size_t>(r) * n + c; };
    std::vector<std::uint8_t> cover(n * n, 80);
    std::vector<float> down(n * n, static_cast<float>(H0 + 1.5));  // 1.5 m below the sea
    std::vector<float> still(n * n, 0.0f);
    down[idx(5, 5)] = static_cast<float>(H0 + 0.9);  // -0.9 m: not levelled
    cover[idx(6, 6)] = 30;                           // land: not levelled
    cover[idx(7, 7)] = 140;                          // partial water: levelled
    still[idx(8, 8)] = 0.6f;                         // a lake node keeps its height
    // Still water at a probe point 12 or 25 nodes away protects; between
    // the probe points it does not.
    still[idx(30 + 12, 30)] = 0.5f;
    still[idx(40 - 25, 20 + 25)] = 0.7f;
    still[idx(50 + 5, 50)] = 1.0f;
    gd::level_sea(down, cover, still, n, step, H0);
    const float sea = static_cast<float>(H0);
    EXPECT_EQ(down[idx(5, 5)], static_cast<float>(H0 + 0.9));
    EXPECT_EQ(down[idx(6, 6)], static_cast<float>(H0 + 1.5));
    EXPECT_EQ(down[idx(7, 7)], sea);
    EXPECT_EQ(down[idx(8, 8)], static_cast<float>(H0 + 1.5));
    EXPECT_EQ(down[idx(30, 30)], static_cast<float>(H0 + 1.5));
    EXPECT_EQ(down[idx(40, 20)], static_cast<float>(H0 + 1.5));
    EXPECT_EQ(down[idx(50, 50)], sea);
    EXPECT_EQ(down[idx(0, 0)], sea);
}

// --- whole builds ---

TEST(LevelGround, RefusesBadSizesStepsAndIntervals) {
    const auto dir = zwtest::temp_dir("level_ground_refuse");
    const kvo::LevelData levels(dir.string());
    const kvo::GeoPoint origin{47.5, 8.5, 100};
    struct Case {
        const char* name;
        double n0, step;
        int size, every;
        kvo::GeoPoint origin;
    };
    const Case cases[] = {
        {"size 0", 0, 60, 0, 16, origin},
        {"negative size", 0, 60, -5, 16, origin},
        {"size past the largest grid", 0, 60, kvo::kMaxGroundSize + 1, 16, origin},
        {"step 0", 0, 0, 9, 16, origin},
        {"negative step", 0, -60, 9, 16, origin},
        {"NaN step", 0, NAN, 9, 16, origin},
        {"infinite step", 0, INFINITY, 9, 16, origin},
        {"interval 0", 0, 60, 9, 0, origin},
        {"negative interval", 0, 60, 9, -16, origin},
        {"NaN corner", NAN, 60, 9, 16, origin},
        {"NaN origin", 0, 60, 9, 16, kvo::GeoPoint{NAN, 8.5, 100}},
    };
    for (const Case& c : cases) {
        const auto g = kvo::level_ground(levels, nullptr, c.origin, c.n0, 0, c.step, c.size, c.every, 2);
        EXPECT_EQ(g.size, 0) << c.name;
        EXPECT_TRUE(g.down.empty()) << c.name;
        EXPECT_TRUE(g.cover.empty()) << c.name;
        EXPECT_TRUE(g.climate.empty()) << c.name;
    }
}

kvo::ClimateMap test_climate() {
    kvo::ClimateMap m;
    m.width = 360;
    m.height = 180;
    m.lon0 = -180;
    m.lat0 = 90;
    m.step = 1;
    m.cells.resize(360 * 180);
    for (int r = 0; r < 180; ++r)
        for (int c = 0; c < 360; ++c) m.cells[r * 360 + c] = static_cast<std::uint8_t>((r + c) % 29 + 1);
    return m;
}

TEST(LevelGround, NoClassDataNoWater) {
    const auto dir = zwtest::temp_dir("level_ground_empty");
    const kvo::LevelData levels(dir.string());
    const kvo::GeoPoint origin{47.5, 8.5, 100};
    const auto g = kvo::level_ground(levels, nullptr, origin, -300, -300, 60, 11, 4, 3);
    ASSERT_EQ(g.size, 11);
    EXPECT_EQ(g.step, 60);
    EXPECT_EQ(g.n0, -300);
    EXPECT_EQ(g.climate_every, 4);
    ASSERT_EQ(g.down.size(), 121u);
    // No height anywhere: -10 m, stored like any other height; no class, and
    // no sea above -450 m.
    for (float d : g.down) EXPECT_EQ(d, 110.0f);
    for (auto c : g.cover) EXPECT_EQ(c, 0);
    EXPECT_TRUE(g.climate.empty());
    // One node: one value, no climate grid even with a climate map.
    const auto climate = test_climate();
    const auto one = kvo::level_ground(levels, &climate, origin, 0, 0, 60, 1, 16, 1);
    EXPECT_EQ(one.down.size(), 1u);
    EXPECT_TRUE(one.climate.empty());
    // Climate grid sizes: m = (size - 1) / interval + 1.
    EXPECT_EQ(kvo::level_ground(levels, &climate, origin, 0, 0, 60, 33, 16, 2).climate.size(), 9u);
    EXPECT_EQ(kvo::level_ground(levels, &climate, origin, 0, 0, 60, 32, 16, 2).climate.size(), 4u);
    // A climate map without cells counts as none.
    const kvo::ClimateMap none;
    EXPECT_TRUE(kvo::level_ground(levels, &none, origin, 0, 0, 60, 33, 16, 2).climate.empty());
}

TEST(LevelGround, SeaWithoutClassData) {
    // Water files elsewhere only: the grid lies in open sea, which becomes
    // water and is put at 0 m although no class layer exists.
    const auto dir = zwtest::temp_dir("level_ground_sea");
    lv::FileSpec s;
    s.south = 10;
    s.west = 10;
    s.cells.push_back({0, 0, wf::Bytes{1, 2, 3}});
    lv::write_block_file(dir, "N10E010", "WATR", s);
    const kvo::LevelData levels(dir.string());
    ASSERT_EQ(levels.watr_blocks.files.size(), 1u);
    const auto g = kvo::level_ground(levels, nullptr, {47.5, 8.5, 100}, -300, -300, 60, 11, 4, 2);
    ASSERT_EQ(g.size, 11);
    for (auto c : g.cover) EXPECT_EQ(c, 80);
    for (float d : g.down) EXPECT_EQ(d, 100.0f);
}

// The far ground's own shape: 769 nodes 60 m apart, climate every 16 nodes.
TEST(LevelGround, FarGroundClimateIs49By49) {
    const auto dir = zwtest::temp_dir("level_ground_far");
    const kvo::LevelData levels(dir.string());
    const auto climate = test_climate();
    const kvo::GeoPoint origin{47.5, 8.5, 400};
    const auto g = kvo::level_ground(levels, &climate, origin, 0, 0, 60, 769, 16, 8);
    ASSERT_EQ(g.size, 769);
    EXPECT_EQ(g.down.size(), 769u * 769u);
    ASSERT_EQ(g.climate.size(), 49u * 49u);
    // Value (i, j) belongs to node (16 i, 16 j).
    for (int i : {0, 17, 48})
        for (int j : {0, 30, 48})
            EXPECT_EQ(g.climate[i * 49 + j], climate.zone_at(kvo::local_lat(origin, 16 * i * 60.0),
                                                             kvo::local_lon(origin, 16 * j * 60.0)));
}

// A small level directory around 48 N 8.5 E:
// - level1/CLS: 47 N 8 E, one cell of class 30 (nothing north of 48 N);
// - level1/WATR: 47 N 8 E, one cell with a lake in grid rows 5..20 and
//   columns 9.25..20.5 of the test grid, and two rivers;
// - no heights: every node is at -10 m; north of 48 N lies open sea.
class LevelGroundBuild : public ::testing::Test {
protected:
    static constexpr double kStep = 60, kN0 = -1800, kE0 = -1800;
    static constexpr int kSize = 61;
    static inline const kvo::GeoPoint kOrigin{48.0, 8.5, 100};

    static wf::GridPoint grid_point(double y, double x) {
        const double lat = kOrigin.lat + (kN0 + y * kStep) / kvo::kMetresPerDegree;
        const double lon =
            kOrigin.lon + (kE0 + x * kStep) / (kvo::kMetresPerDegree * std::cos(kOrigin.lat * kvo::kPi / 180.0));
        return {static_cast<std::int32_t>(std::lround((lon - 8) * (1 << 24))),
                static_cast<std::int32_t>(std::lround((lat - 47) * (1 << 24)))};
    }

    static void SetUpTestSuite() {
        dir_ = zwtest::temp_dir("level_ground_build");
        {
            lv::FileSpec s;
            s.kind = 1;
            s.south = 47;
            s.west = 8;
            s.cells.push_back({0, 0, lv::class_bytes(256, 256, [](int, int) { return 30; })});
            lv::write_level_file(dir_, 1, "CLS", s);
        }
        {
            flatbuffers::FlatBufferBuilder fbb;
            wf::Geometry lake;
            lake.type = 2;
            lake.parts = {{grid_point(4.5, 9.25), grid_point(4.5, 20.5), grid_point(20.5, 20.5),
                           grid_point(20.5, 9.25)}};
            // Rivers 30 m (half a node: a ribbon) and 29.9 m (ignored) wide.
            wf::Geometry wide, narrow;
            wide.parts = {{grid_point(25, 30), grid_point(25, 58)}};
            narrow.parts = {{grid_point(27, 30), grid_point(27, 58)}};
            const auto g1 = flatbuffers::Offset<kvo::fb::Geometry>(wf::build_geometry(fbb, lake).o);
            const auto g2 = flatbuffers::Offset<kvo::fb::Geometry>(wf::build_geometry(fbb, wide).o);
            const auto g3 = flatbuffers::Offset<kvo::fb::Geometry>(wf::build_geometry(fbb, narrow).o);
            std::vector<flatbuffers::Offset<kvo::fb::WaterFeature>> fs{
                kvo::fb::CreateWaterFeature(fbb, 1, 0x00010002, g1),
                kvo::fb::CreateWaterFeature(fbb, 2, 0x00010004, g2, 0, 30.0f),
                kvo::fb::CreateWaterFeature(fbb, 3, 0x00010004, g3, 0, 29.9f)};
            fbb.Finish(kvo::fb::CreateWaterBlock(fbb, fbb.CreateVector(fs)), kvo::fb::WaterBlockIdentifier());
            lv::FileSpec s;
            s.kind = 1;
            s.south = 47;
            s.west = 8;
            s.cells.push_back({0, 0, wf::Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize())});
            lv::write_level_file(dir_, 1, "WATR", s);
        }
        levels_ = new kvo::LevelData(dir_.string());
    }
    static void TearDownTestSuite() {
        delete levels_;
        levels_ = nullptr;
    }
    static inline std::filesystem::path dir_;
    static inline kvo::LevelData* levels_ = nullptr;
};

TEST_F(LevelGroundBuild, CoverWaterAndSeaLevel) {
    ASSERT_EQ(levels_->cls_levels.size(), 1u);
    ASSERT_EQ(levels_->watr_levels.size(), 1u);
    const auto climate = test_climate();
    const auto g = kvo::level_ground(*levels_, &climate, kOrigin, kN0, kE0, kStep, kSize, 16, 4);
    ASSERT_EQ(g.size, kSize);
    auto cover = [&](int r, int c) { return static_cast<int>(g.cover[r * kSize + c]); };
    auto down = [&](int r, int c) { return g.down[r * kSize + c]; };
    // Land in the south keeps its class and its (no-data) height.
    EXPECT_EQ(cover(2, 40), 30);
    EXPECT_EQ(down(2, 40), 110.0f);
    // The lake: full nodes become water and keep their height below the sea;
    // the quarter-covered column is partial water 128 + 32 and, with no
    // still water at its probe points, is put at 0 m.
    EXPECT_EQ(cover(12, 15), 80);
    EXPECT_EQ(down(12, 15), 110.0f);
    EXPECT_EQ(cover(12, 9), 160);
    EXPECT_EQ(down(12, 9), 100.0f);
    EXPECT_EQ(cover(12, 8), 30);
    EXPECT_EQ(cover(12, 21), 30);
    // North of 48 N: unclassified, below -0.5 m, and open sea: water at 0 m
    // unless the lake lies 25 nodes south of it.
    EXPECT_EQ(cover(50, 15), 80);
    EXPECT_EQ(down(50, 15), 100.0f);
    EXPECT_EQ(cover(44, 15), 80);
    EXPECT_EQ(down(44, 15), 110.0f);
    EXPECT_EQ(down(44, 50), 100.0f);  // its probe points miss the lake
    // The 30 m river is a ribbon of half width 0.25 nodes: two of the four
    // sub-rows of its row, half water (128 + 64). The 29.9 m one is ignored.
    EXPECT_EQ(cover(25, 40), 192);
    EXPECT_EQ(cover(24, 40), 30);
    EXPECT_EQ(cover(26, 40), 30);
    EXPECT_EQ(cover(27, 40), 30);
    // Climate: 4 by 4 values.
    EXPECT_EQ(g.climate.size(), 16u);
    // Rows are independent: any thread count gives the same grid.
    const auto one = kvo::level_ground(*levels_, &climate, kOrigin, kN0, kE0, kStep, kSize, 16, 1);
    EXPECT_EQ(one.down, g.down);
    EXPECT_EQ(one.cover, g.cover);
    EXPECT_EQ(one.climate, g.climate);
}

}  // namespace
