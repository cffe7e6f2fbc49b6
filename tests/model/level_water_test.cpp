#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "water_generated.h"
#include "util/mutex.hpp"
#include "model/block_geometry.hpp"
#include "model/level_data.hpp"
#include "testing/level_fixture.hpp"
#include "model/level_water.hpp"
#include "model/level_blocks_cells.hpp"
#include "testing/test_support.hpp"

namespace {

namespace lv = zwtest::level;
namespace wf = kvo::world_format;
namespace fb = kvo::fb;
using kvo::LevelData;
using Part = std::vector<wf::GridPoint>;

constexpr std::int32_t kSide = 1 << 24;
constexpr std::uint32_t kSea = 0x0001000A, kLake = 0x00010002, kRiver = 0x00010004, kCoast = 0x00010001;

struct Feature {
    std::uint32_t kind = kLake;
    std::uint8_t type = 2;  // 2 area, else lines
    std::vector<Part> parts;
    float width = 0.0f;
    bool bad_geometry = false;
};

wf::Bytes watr_cell(const std::vector<Feature>& features) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::WaterFeature>> fs;
    for (const Feature& f : features) {
        flatbuffers::Offset<fb::Geometry> geo;
        if (f.bad_geometry) {
            // Parts that need more points than stored.
            const std::vector<std::int32_t> pts{0, 0, 1, 1};
            const std::vector<std::uint32_t> parts{5};
            geo = fb::CreateGeometry(fbb, f.type, fbb.CreateVector(pts), fbb.CreateVector(parts));
        } else {
            wf::Geometry g;
            g.type = f.type;
            g.parts = f.parts;
            geo = flatbuffers::Offset<fb::Geometry>(wf::build_geometry(fbb, g).o);
        }
        fs.push_back(fb::CreateWaterFeature(fbb, 7, f.kind, geo, 0, f.width));
    }
    fbb.Finish(fb::CreateWaterBlock(fbb, fbb.CreateVector(fs)), fb::WaterBlockIdentifier());
    return wf::Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

lv::FileSpec spec(int R, int south, int west, int rows, int cols, std::uint8_t kind = 2) {
    lv::FileSpec s;
    s.kind = kind;
    s.cells_per_degree = static_cast<std::uint8_t>(R);
    s.south = static_cast<std::int16_t>(south);
    s.west = static_cast<std::int16_t>(west);
    s.rows = static_cast<std::uint16_t>(rows);
    s.cols = static_cast<std::uint16_t>(cols);
    return s;
}

// A point of a 1-degree level cell at (lat, lon) offsets in 2^-24 degrees.
wf::GridPoint at(double dlat, double dlon) {
    return {static_cast<std::int32_t>(std::lround(dlon * kSide)), static_cast<std::int32_t>(std::lround(dlat * kSide))};
}

Part lake_triangle() { return {at(0.4, 0.4), at(0.4, 0.6), at(0.6, 0.5)}; }

// The test directory:
// - level1/WATR: 47 N 8 E, one cell with a lake, a right-angled river, a
//   straight river and a two-point river.
// - level0/WATR: 45..50 N, 5..10 E; cells at degrees (45, 5) (a coast
//   along the meridian 6 E), (46, 6) and (47, 8) (lakes).
// - level0/HGT: 40 N 0 E, 1 x 2 cells, only (40, 0) stored.
// - blocks: CLS at 46 N 6 E and 47 N 8 E; HGT at 41 N 0 E; WATR at 44 N 4 E
//   (2 cells per degree) with edge points, a bent line, an empty feature, a
//   feature of unknown kind and one with a broken geometry.
class LevelWater : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = zwtest::temp_dir("level_water");
        {
            auto s = spec(1, 47, 8, 1, 1, 1);
            Feature lake{kLake, 2, {lake_triangle()}};
            Feature bend{kRiver, 0, {{at(0.1, 0.1), at(0.1, 0.2), at(0.2, 0.2)}}, 20.0f};
            Feature straight{kRiver, 0, {{at(0.3, 0.1), at(0.3, 0.2), at(0.3, 0.3)}}, 20.0f};
            Feature two{kRiver, 0, {{at(0.5, 0.1), at(0.5, 0.2)}}, 20.0f};
            s.cells.push_back({0, 0, watr_cell({lake, bend, straight, two})});
            lv::write_level_file(dir_, 1, "WATR", s);
        }
        {
            auto s = spec(1, 45, 5, 5, 5, 1);
            // A coast whose east side runs along 6 E from 45.2 to 45.8 N.
            Feature coast{kCoast, 2, {{at(0.2, 1.0), at(0.8, 1.0), at(0.8, 0.3), at(0.2, 0.3)}}};
            s.cells.push_back({0, 0, watr_cell({coast})});
            s.cells.push_back({1, 1, watr_cell({Feature{kLake, 2, {lake_triangle()}}})});
            s.cells.push_back({2, 3, watr_cell({Feature{kLake, 2, {lake_triangle()}}})});
            lv::write_level_file(dir_, 0, "WATR", s);
        }
        {
            auto s = spec(1, 40, 0, 1, 2, 1);
            s.meta = lv::height_meta();
            s.cells.push_back({0, 0, lv::height_bytes(2, 2, [](int, int) { return 100; })});
            lv::write_level_file(dir_, 0, "HGT", s);
        }
        auto cls = [](int south, int west) {
            auto s = spec(1, south, west, 1, 1);
            s.cells.push_back({0, 0, lv::class_bytes(2, 2, [](int, int) { return 30; })});
            return s;
        };
        lv::write_block_file(dir_, "N46E006", "CLS", cls(46, 6));
        lv::write_block_file(dir_, "N47E008", "CLS", cls(47, 8));
        {
            auto s = spec(1, 41, 0, 1, 1);
            s.meta = lv::height_meta();
            s.cells.push_back({0, 0, lv::height_bytes(2, 2, [](int, int) { return 100; })});
            lv::write_block_file(dir_, "N41E000", "HGT", s);
        }
        {
            auto s = spec(2, 44, 4, 2, 2);
            // Points in the block cell's own units (2^-24 of half a degree).
            Feature edges{kLake, 2, {{{0, 1}, {kSide, 7}, {kSide, kSide - 1}, {kSide / 2, kSide}}}};
            Feature line{kRiver, 0, {{{100, 100}, {200, 100}, {200, 200}}}, 5.0f};
            Feature empty{kLake, 2, {}};
            Feature unknown{0x00630001, 2, {{{0, 0}, {10, 0}, {0, 10}}}};
            Feature broken{kLake, 2, {}, 0.0f, true};
            s.cells.push_back({1, 1, watr_cell({edges, unknown, line, broken, empty})});
            lv::write_block_file(dir_, "N44E004", "WATR", s);
        }
        levels_ = new LevelData(dir_.string());
    }
    static void TearDownTestSuite() {
        delete levels_;
        levels_ = nullptr;
    }
    static std::vector<LevelData::Water> degree(int i, int j, int option) {
        return levels_->water(i + 0.25, i + 0.75, j + 0.25, j + 0.75, option);
    }
    static inline std::filesystem::path dir_;
    static inline LevelData* levels_ = nullptr;
};

void expect_same(const std::vector<LevelData::Water>& a, const std::vector<LevelData::Water>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].kind, b[k].kind);
        EXPECT_EQ(a[k].area, b[k].area);
        EXPECT_EQ(a[k].width, b[k].width);
        EXPECT_EQ(a[k].parts, b[k].parts) << "record " << k;
    }
}

TEST_F(LevelWater, FilesFound) {
    ASSERT_EQ(levels_->watr_levels.size(), 2u);
    ASSERT_EQ(levels_->watr_blocks.files.size(), 1u);
    ASSERT_EQ(levels_->hgt_blocks.files.size(), 1u);
    ASSERT_EQ(levels_->hgt_levels.size(), 1u);
}

TEST_F(LevelWater, OpenSeaAndKnownGround) {
    // No water, no height: one sea record 0.0001 degrees outside the degree.
    const auto sea = degree(40, 1, 0);
    ASSERT_EQ(sea.size(), 1u);
    EXPECT_EQ(sea[0].kind, static_cast<std::int32_t>(kSea));
    EXPECT_TRUE(sea[0].area);
    EXPECT_EQ(sea[0].width, 0.0f);
    ASSERT_EQ(sea[0].parts.size(), 1u);
    const LevelData::Ring want{{40 - 0.0001, 1 - 0.0001}, {40 - 0.0001, 2 + 0.0001}, {41 + 0.0001, 2 + 0.0001},
                               {41 + 0.0001, 1 - 0.0001}};
    EXPECT_EQ(sea[0].parts[0], want);
    expect_same(degree(40, 1, 1), sea);
    // A stored level height cell, or a height block, is land.
    EXPECT_TRUE(degree(40, 0, 0).empty());
    EXPECT_TRUE(degree(41, 0, 0).empty());
    EXPECT_TRUE(degree(41, 0, 1).empty());
    // A box over three degrees: land, sea, land (the height block).
    const auto row = levels_->water(40.5, 41.5, 0.5, 1.5, 0);
    ASSERT_EQ(row.size(), 2u);  // (40, 1) and (41, 1)
    EXPECT_EQ(row[0].parts[0][0].first, 40 - 0.0001);
    EXPECT_EQ(row[1].parts[0][0].first, 41 - 0.0001);
}

TEST_F(LevelWater, OptionsAndClassData) {
    // Level-0 water where class data exist: only with option 1.
    EXPECT_TRUE(degree(46, 6, 0).empty());
    const auto lake = degree(46, 6, 1);
    ASSERT_EQ(lake.size(), 1u);
    EXPECT_EQ(lake[0].kind, static_cast<std::int32_t>(kLake));
    // The level-1 file answers with either option, class data or not.
    const auto l1 = degree(47, 8, 0);
    ASSERT_EQ(l1.size(), 4u);
    expect_same(degree(47, 8, 1), l1);
    // Level-0 water without class data comes with both options.
    EXPECT_EQ(degree(45, 5, 0).size(), 1u);
    EXPECT_EQ(degree(45, 5, 1).size(), 1u);
}

TEST_F(LevelWater, LevelLinesGetRoundedCorners) {
    const auto w = degree(47, 8, 0);
    ASSERT_EQ(w.size(), 4u);
    // The level-1 lake only gets the edge push, which moves nothing inside.
    ASSERT_EQ(w[0].parts.size(), 1u);
    EXPECT_EQ(w[0].parts[0].size(), 3u);
    EXPECT_TRUE(w[0].area);
    // Right angle: A, 19 arc points from mid AB to mid BC, then C.
    const auto& bend = w[1].parts[0];
    EXPECT_FALSE(w[1].area);
    EXPECT_EQ(w[1].width, 20.0f);
    ASSERT_EQ(bend.size(), 21u);
    const double a_lat = 47 + std::lround(0.1 * kSide) * 0x1p-24, a_lon = 8 + std::lround(0.1 * kSide) * 0x1p-24;
    const double b_lon = 8 + std::lround(0.2 * kSide) * 0x1p-24, c_lat = 47 + std::lround(0.2 * kSide) * 0x1p-24;
    EXPECT_EQ(bend.front(), (LevelData::LatLonPoint{a_lat, a_lon}));
    EXPECT_EQ(bend[1], (LevelData::LatLonPoint{a_lat, (a_lon + b_lon) * 0.5}));
    EXPECT_NEAR(bend[19].first, (a_lat + c_lat) * 0.5, 1e-12);
    EXPECT_NEAR(bend[19].second, b_lon, 1e-12);
    EXPECT_EQ(bend.back(), (LevelData::LatLonPoint{c_lat, b_lon}));
    // The arc bulges towards the corner but never reaches it.
    for (std::size_t k = 2; k < 19; ++k) {
        EXPECT_LT(bend[k].second, b_lon);
        EXPECT_GT(bend[k].first, a_lat);
    }
    // Straight: A, the two midpoints, C.
    EXPECT_EQ(w[2].parts[0].size(), 4u);
    // Two points stay as they are.
    EXPECT_EQ(w[3].parts[0].size(), 2u);
}

TEST_F(LevelWater, BlockAreasPushedAtCellEdges) {
    const auto w = degree(44, 4, 0);
    // The unknown kind and the broken geometry are left out.
    ASSERT_EQ(w.size(), 3u);
    const double S = 44.5, N = 45.0, W = 4.5, E = 5.0;
    const double s = 0x1p-25;
    const auto& ring = w[0].parts.at(0);
    ASSERT_EQ(ring.size(), 4u);
    // 3e-8 from the south edge: pushed; 2.1e-7 from it: kept.
    EXPECT_EQ(ring[0], (LevelData::LatLonPoint{(1 * s + S) - 0.0001, (0 * s + W) - 0.0001}));
    EXPECT_EQ(ring[1], (LevelData::LatLonPoint{7 * s + S, (kSide * s + W) + 0.0001}));
    EXPECT_EQ(ring[2], (LevelData::LatLonPoint{((kSide - 1) * s + S) + 0.0001, (kSide * s + W) + 0.0001}));
    EXPECT_EQ(ring[3], (LevelData::LatLonPoint{(kSide * s + S) + 0.0001, (kSide / 2) * s + W}));
    EXPECT_EQ(kSide * s + S, N);
    EXPECT_EQ(kSide * s + W, E);
    // A block line is never rounded.
    EXPECT_FALSE(w[1].area);
    EXPECT_EQ(w[1].width, 5.0f);
    EXPECT_EQ(w[1].parts.at(0).size(), 3u);
    // An empty geometry gives a record with no parts.
    EXPECT_TRUE(w[2].area);
    EXPECT_TRUE(w[2].parts.empty());
}

TEST_F(LevelWater, CoastKeepsItsDegreeLineEdge) {
    const auto w = degree(45, 5, 0);
    ASSERT_EQ(w.size(), 1u);
    const auto& ring = w[0].parts.at(0);
    ASSERT_GT(ring.size(), 4u);
    const double lat0 = 45 + std::lround(0.2 * kSide) * 0x1p-24, lat1 = 45 + std::lround(0.8 * kSide) * 0x1p-24;
    // The edge on 6 E comes first, exactly, pushed out of the cell's east edge.
    EXPECT_EQ(ring[0], (LevelData::LatLonPoint{lat0, 6.0 + 0.0001}));
    EXPECT_EQ(ring[1], (LevelData::LatLonPoint{lat1, 6.0 + 0.0001}));
    // Everything else was reshaped inside the degree.
    for (std::size_t k = 2; k < ring.size(); ++k) {
        EXPECT_LT(ring[k].second, 6.0) << k;
        EXPECT_GT(ring[k].second, 5.0) << k;
    }
}

TEST_F(LevelWater, SameOnEveryCallAndCached) {
    const auto first = levels_->water(44, 48, 4, 9, 1);
    const auto again = levels_->water(44, 48, 4, 9, 1);
    expect_same(first, again);
    // A fresh object processes the cells anew and gets the same outlines.
    LevelData other(dir_.string());
    expect_same(other.water(44, 48, 4, 9, 1), first);
    {
        kvo::MutexLock lock(levels_->cache_mutex);
        EXPECT_FALSE(levels_->water_cache.empty());
        EXPECT_LE(levels_->water_cache.size(), 513u);
    }
    // Reversed and non-finite boxes.
    EXPECT_TRUE(levels_->water(41, 40, 1, 2, 0).empty());
    EXPECT_TRUE(levels_->water(40.5, 40.4, 1.2, 1.3, 0).empty());
    EXPECT_TRUE(levels_->water(40, 41, 2, 1, 0).empty());
    EXPECT_TRUE(levels_->water(NAN, 41, 1, 2, 0).empty());
}

TEST_F(LevelWater, ConcurrentCallsAgree) {
    // Threads missing the same cells at once each process them; the later
    // store wins and every caller sees the same records.
    LevelData fresh(dir_.string());
    const auto want = levels_->water(44, 48, 4, 9, 0);
    std::vector<std::vector<LevelData::Water>> got(4);
    std::vector<std::thread> pool;
    for (auto& g : got) pool.emplace_back([&fresh, &g] { g = fresh.water(44, 48, 4, 9, 0); });
    for (auto& t : pool) t.join();
    for (const auto& g : got) expect_same(g, want);
}

TEST(LevelWaterNoFiles, NoWaterFilesGiveNothingEvenOverSea) {
    const auto dir = zwtest::temp_dir("level_water_none");
    LevelData levels(dir.string());
    EXPECT_TRUE(levels.water(10, 11, 10, 11, 0).empty());
}

TEST(LevelWaterNoFiles, HeightBlockWithoutWaterIsNotSea) {
    // Water files elsewhere; the degree has only a height block.
    const auto dir = zwtest::temp_dir("level_water_hgt_block");
    {
        auto s = spec(1, 10, 10, 1, 1);
        s.cells.push_back({0, 0, watr_cell({Feature{kLake, 2, {lake_triangle()}}})});
        lv::write_block_file(dir, "N10E010", "WATR", s);
    }
    {
        auto s = spec(2, 20, 20, 2, 2);
        s.meta = lv::height_meta();
        s.cells.push_back({1, 1, lv::height_bytes(2, 2, [](int, int) { return 5; })});
        lv::write_block_file(dir, "N20E020", "HGT", s);
    }
    LevelData levels(dir.string());
    EXPECT_TRUE(levels.water(20.1, 20.9, 20.1, 20.9, 0).empty());
    EXPECT_EQ(levels.water(21.1, 21.9, 20.1, 20.9, 0).size(), 1u);  // the degree north is sea
}

TEST(LevelWaterNoFiles, FlatcMadeBlockCell) {
    if (!zwtest::have_program("flatc")) GTEST_SKIP() << "flatc not installed";
    // A lake (delta-coded ring) and a line 12.5 m wide, written by flatc.
    const auto bin = zwtest::blocks::flatc_binary("water", R"({"features": [
        {"id": 1, "kind": 65538, "aux32": 4,
         "geometry": {"type": 2, "points": [1000, 2000, 5000, 0, 0, 5000], "parts": [3]}},
        {"kind": 65540, "width": 12.5,
         "geometry": {"points": [0, 0, 100, 0, 0, 100], "parts": [3]}}]})",
                                                  "water");
    ASSERT_FALSE(bin.empty());
    const auto dir = zwtest::temp_dir("level_water_flatc");
    auto s = spec(1, 30, 30, 1, 1);
    s.cells.push_back({0, 0, bin});
    lv::write_block_file(dir, "N30E030", "WATR", s);
    LevelData levels(dir.string());
    const auto w = levels.water(30.2, 30.8, 30.2, 30.8, 0);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].kind, static_cast<std::int32_t>(kLake));
    EXPECT_TRUE(w[0].area);
    const double s24 = 0x1p-24;
    const LevelData::Ring lake{{2000 * s24 + 30, 1000 * s24 + 30}, {2000 * s24 + 30, 6000 * s24 + 30},
                               {7000 * s24 + 30, 6000 * s24 + 30}};
    EXPECT_EQ(w[0].parts.at(0), lake);
    EXPECT_EQ(w[1].kind, static_cast<std::int32_t>(kRiver));
    EXPECT_FALSE(w[1].area);
    EXPECT_EQ(w[1].width, 12.5f);
    // A block line keeps its corner; only the edge push touches the start,
    // and lines are never pushed.
    const LevelData::Ring line{{30, 30}, {30, 100 * s24 + 30}, {100 * s24 + 30, 100 * s24 + 30}};
    EXPECT_EQ(w[1].parts.at(0), line);
}

// --- outline processing ---

// A rectangle `east_m` wide and `north_m` high from its south-west corner.
LevelData::Ring rect_ring(double lat, double lon, double east_m, double north_m) {
    const double dlat = north_m / kvo::kWaterMetresPerDegreeLat;
    const double dlon = east_m / (kvo::kWaterMetresPerDegreeLon * std::cos(lat * 3.14159265358979 / 180.0));
    return {{lat, lon}, {lat, lon + dlon}, {lat + dlat, lon + dlon}, {lat + dlat, lon}};
}

TEST(LevelWaterOutline, SmallRingsAreOnlyDensified) {
    // Two points: unchanged.
    const LevelData::Ring two{{46.3, 6.3}, {46.4, 6.4}};
    EXPECT_EQ(kvo::natural_ring(two), two);
    // A 70 m square stays 4 points; an 85 by 70 m rectangle gains the
    // midpoints of its long sides (6 points).
    const auto small = rect_ring(46.3, 6.3, 70, 70);
    const auto got = kvo::natural_ring(small);
    ASSERT_EQ(got.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(got[k].first, small[k].first, 1e-12);
        EXPECT_NEAR(got[k].second, small[k].second, 1e-12);
    }
    const auto mid = rect_ring(46.3, 6.3, 85, 70);
    const auto dens = kvo::natural_ring(mid);
    ASSERT_EQ(dens.size(), 6u);
    EXPECT_NEAR(dens[1].first, mid[0].first, 1e-12);
    EXPECT_NEAR(dens[1].second, (mid[0].second + mid[1].second) / 2, 1e-12);
}

TEST(LevelWaterOutline, KilometreLakeIsSmoothedAndWiggled) {
    const auto ring = rect_ring(46.3, 6.3, 1010, 1010);
    const auto got = kvo::natural_ring(ring);
    ASSERT_EQ(got.size(), 100u);  // 25 points per side
    EXPECT_EQ(kvo::natural_ring(ring), got);
    const double lon_scale = kvo::kWaterMetresPerDegreeLon * std::cos(46.3 * 3.14159265358979 / 180.0);
    // Weight 2/3 caps the wiggle at 2/3 of half the octaves' sum; smoothing
    // pulls the corners in, so no point leaves the square's area by more.
    const double cap = 2.0 / 3.0 * (900 + 520 + 260 + 130 + 44) / 2;
    double moved = 0;
    for (std::size_t k = 0; k < got.size(); ++k) {
        const double y = (got[k].first - ring[0].first) * kvo::kWaterMetresPerDegreeLat;
        const double x = (got[k].second - ring[0].second) * lon_scale;
        EXPECT_GT(x, -cap);
        EXPECT_LT(x, 1010 + cap);
        EXPECT_GT(y, -cap);
        EXPECT_LT(y, 1010 + cap);
        moved = std::max(moved, std::fabs(std::min({x, y, 1010 - x, 1010 - y})));
    }
    EXPECT_GT(moved, 1.0);  // the outline no longer follows the square's sides
}

TEST(LevelWaterOutline, OpenRunEndsStayPut) {
    // A 2 km open run: its ends neither smooth nor wiggle; the last is left
    // to the caller.
    const double lon_scale = kvo::kWaterMetresPerDegreeLon * std::cos(46.0 * 3.14159265358979 / 180.0);
    std::vector<kvo::Point2> run{{6.1 * lon_scale, 46.1 * 110540.0}, {6.1 * lon_scale + 2000, 46.1 * 110540.0 + 500}};
    LevelData::Ring out;
    kvo::natural_run(run, false, lon_scale, 110540.0, out);
    ASSERT_EQ(out.size(), 51u);  // 2061 m: 51 points, the last left out
    EXPECT_NEAR(out[0].first, 46.1, 1e-12);
    EXPECT_NEAR(out[0].second, 6.1, 1e-12);
    // One point gives nothing.
    LevelData::Ring none;
    kvo::natural_run({run[0]}, false, lon_scale, 110540.0, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
