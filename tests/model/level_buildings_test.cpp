#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "buildings_generated.h"
#include "util/mutex.hpp"
#include "model/level_blocks.hpp"
#include "model/level_blocks_cells.hpp"

namespace {

namespace wf = kvo::world_format;
namespace fb = kvo::fb;
namespace lb = kvo::level_blocks;
using namespace zwtest::blocks;
using kvo::LevelData;
using zwtest::level::Cell;
using zwtest::level::write_block_file;

struct Bldg {
    std::uint64_t id = 0;
    std::uint32_t kind = 0x00070001;  // building.house
    std::vector<Part> parts;
    float height = 0.0f;
    float min_height = 0.0f;
    std::uint8_t levels = 0;
    int aux = -1;  // -1: slot left out
};

wf::Bytes building_cell(const std::vector<Bldg>& bs) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::BuildingFeature>> fs;
    for (const auto& b : bs) {
        const auto geo = wf::build_geometry(fbb, geometry(b.parts));
        fb::BuildingFeatureBuilder f(fbb);
        f.add_id(b.id);
        f.add_kind(b.kind);
        f.add_geometry(flatbuffers::Offset<fb::Geometry>(geo.o));
        f.add_height(b.height);
        f.add_min_height(b.min_height);
        f.add_levels(b.levels);
        // Written even when 0, unlike the generated adder: the builder leaves
        // out a value equal to the default it is given.
        if (b.aux >= 0) {
            const auto v = static_cast<std::uint8_t>(b.aux);
            fbb.AddElement<std::uint8_t>(fb::BuildingFeature::VT_AUX_FLAG, v, static_cast<std::uint8_t>(v + 1));
        }
        fs.push_back(f.Finish());
    }
    return finish(fbb, fb::CreateBuildingBlock(fbb, fbb.CreateVector(fs)), "BLDG");
}

void expect_same(const std::vector<LevelData::BuildingShape>& a, const std::vector<LevelData::BuildingShape>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id) << i;
        EXPECT_EQ(a[i].kind, b[i].kind) << i;
        EXPECT_EQ(a[i].height, b[i].height) << i;
        EXPECT_EQ(a[i].min_height, b[i].min_height) << i;
        EXPECT_EQ(a[i].levels, b[i].levels) << i;
        EXPECT_EQ(a[i].from_pack, b[i].from_pack) << i;
        EXPECT_EQ(a[i].aux_flag, b[i].aux_flag) << i;
        EXPECT_EQ(a[i].rings, b[i].rings) << i;
    }
}

std::size_t cache_size(const LevelData& ld) {
    kvo::MutexLock lock(ld.cache_mutex);
    return ld.building_cache.size();
}

const std::int32_t kMid = kSide / 2;

TEST(LevelBuildingDecode, FieldsKindsAndRings) {
    const std::vector<Bldg> bs = {
        {0x0400000000000011ull, 0x00070002, {triangle(kMid, kMid)}, 12.5f, 2.0f, 4, -1},  // from a pack
        {0x0500000000000012ull, 0x00070001, {triangle(kMid, kMid)}, 0.0f, 0.0f, 0, 0},
        {0x13, 0x00090004, {triangle(kMid, kMid)}, 0.0f, 0.0f, 0, 7},  // structure.tower: kept
        {0x14, 0x000B0001, {triangle(kMid, kMid)}},                    // unknown group
        {0x15, 0x00070001, {{{kMid, kMid}, {kMid + 5, kMid}}}},        // two points
        {0x16, 0x00070063, {triangle(kMid, kMid), {}}},                // empty hole; building #99
        {0x17, 0x00070001, {triangle(kMid, kMid)}, std::numeric_limits<float>::quiet_NaN()},
        {0x18, 0x00070001, {}},  // no geometry parts
    };
    const auto got = lb::decode_buildings(building_cell(bs), {1, 47, 8, 0, 0});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].id, 0x0400000000000011ull);  // unchanged
    EXPECT_TRUE(got[0].from_pack);
    EXPECT_EQ(got[0].kind, 0x00070002);
    EXPECT_EQ(got[0].height, 12.5f);
    EXPECT_EQ(got[0].min_height, 2.0f);
    EXPECT_EQ(got[0].levels, 4);
    EXPECT_FALSE(got[0].aux_flag);  // absent
    EXPECT_EQ(got[1].id, 0x0500000000000012ull);
    EXPECT_FALSE(got[1].from_pack);
    EXPECT_FALSE(got[1].aux_flag);  // stored 0
    EXPECT_EQ(got[2].kind, 0x00090004);
    EXPECT_TRUE(got[2].aux_flag);  // stored 7
    EXPECT_EQ(got[3].id, 0x16u);
    EXPECT_EQ(got[3].kind, 0x00070000);
    ASSERT_EQ(got[3].rings.size(), 2u);
    EXPECT_EQ(got[3].rings[0].size(), 3u);
    EXPECT_TRUE(got[3].rings[1].empty());
    EXPECT_EQ(got[3].rings[0][0], (LevelData::LatLonPoint{47.5, 8.5}));
}

TEST(LevelBuildingDecode, FlatcCellReadsLikeTheBuilderCell) {
    if (!zwtest::have_program("flatc")) GTEST_SKIP() << "flatc not installed";
    const auto bin = flatc_binary("buildings", R"({"features": [
        {"id": 288230376151711761, "kind": 458754, "height": 9.5, "min_height": 1.5, "levels": 3, "aux_flag": 1,
         "geometry": {"points": [100, 100, 50, 0, 0, 50, -50, 0], "parts": [4]}},
        {"id": 2, "kind": 458753, "geometry": {"points": [1, 1, 1, 0], "parts": [3]}},
        {"id": 3, "kind": 458753, "geometry": {"points": [5, 5, 1, 0, 0, 1], "parts": [3]}}]})",
                                  "buildings");
    const auto ref = building_cell({
        {0x0400000000000011ull, 0x00070002, {{{100, 100}, {150, 100}, {150, 150}, {100, 150}}}, 9.5f, 1.5f, 3, 1},
        {3, 0x00070001, {{{5, 5}, {6, 5}, {6, 6}}}},
    });
    const lb::CellFrame f{8, 47, 8, 3, 5};
    const auto a = lb::decode_buildings(bin, f);
    ASSERT_EQ(a.size(), 2u);  // the second feature's parts need more points than stored
    EXPECT_TRUE(a[0].from_pack);
    EXPECT_TRUE(a[0].aux_flag);
    expect_same(a, lb::decode_buildings(ref, f));
}

TEST(LevelBuildingDecode, SameOrderOnOneAndEightThreads) {
    for (int n : {1, 20, 100}) {
        std::vector<Bldg> bs;
        for (int k = 0; k < n; ++k) {
            Bldg b{static_cast<std::uint64_t>(k + 1), 0x00070001, {triangle(1000 * k, 7 * k)}, static_cast<float>(k)};
            if (k % 7 == 3) b.parts = {{{1, 1}}};  // dropped
            bs.push_back(b);
        }
        const auto cell = building_cell(bs);
        const auto one = lb::decode_buildings(cell, {4, 47, 8, 1, 1}, 1);
        const auto eight = lb::decode_buildings(cell, {4, 47, 8, 1, 1}, 8);
        expect_same(one, eight);
        ASSERT_FALSE(one.empty());
        for (std::size_t i = 1; i < one.size(); ++i) EXPECT_LT(one[i - 1].id, one[i].id);
    }
}

TEST(LevelBuildingRead, BoxDeduplicationAndFeaturesWithoutId) {
    const auto dir = zwtest::temp_dir("level_building_read");
    // Block 47N 8E, 2 cells per degree. A building with id 5 stored in cells
    // (0, 0) and (0, 1); two buildings without an id, the same in both cells.
    const auto shared = triangle(kSide - 10, kSide / 2);  // near the east side of cell (0, 0)
    auto c00 = building_cell({
        {5, 0x00070001, {shared}, 10.0f},
        {0, 0x00070001, {triangle(kMid, kMid)}},
        {0, 0x00070001, {triangle(kMid, kMid)}},
        {6, 0x00070001, {triangle(kMid, 0)}},  // starts on lat_south 47.0
        {7, 0x00070001, {triangle(kMid, -1)}},  // starts just south of the box
    });
    // The same footprint as seen from cell (0, 1): shifted by one cell side.
    Part shifted = shared;
    for (auto& p : shifted) p.x -= kSide;
    auto c01 = building_cell({
        {5, 0x00070001, {shifted}, 99.0f},
        {0, 0x00070001, {triangle(kMid, kMid)}},
    });
    write_block_file(dir, "N47E008", "BLDG", block_spec(2, 47, 8, 2, 2, {{0, 0, c00}, {0, 1, c01}}));
    const LevelData ld(dir.string());
    const auto got = ld.buildings(47.0, 47.4, 8.0, 8.9);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].id, 5u);
    EXPECT_EQ(got[0].height, 10.0f);  // from the cell walked first
    EXPECT_EQ(got[1].id, 0u);
    EXPECT_EQ(got[2].id, 0u);
    EXPECT_EQ(got[3].id, 6u);
    EXPECT_EQ(got[3].rings[0][0].first, 47.0);
    EXPECT_EQ(got[4].id, 0u);
    EXPECT_GT(got[4].rings[0][0].second, 8.5);

    // The copy in the second cell starts west of it: a box over that cell alone
    // does not return it.
    const auto only_east = ld.buildings(47.0, 47.4, 8.5, 8.9);
    ASSERT_EQ(only_east.size(), 1u);
    EXPECT_EQ(only_east[0].id, 0u);

    // An outer ring that starts outside the box is left out; one starting
    // exactly on lat_north is kept.
    const auto north = ld.buildings(46.5, 47.25, 8.0, 8.4);
    bool on_edge = false;
    for (const auto& s : north) on_edge |= s.rings[0][0].first == 47.25;
    EXPECT_TRUE(on_edge);
    const auto short_box = ld.buildings(46.5, 47.25 - 1e-9, 8.0, 8.4);
    EXPECT_EQ(short_box.size(), north.size() - 2);
}

TEST(LevelBuildingCache, ThirteenCellsThenCleared) {
    const auto dir = zwtest::temp_dir("level_building_cache");
    std::vector<Cell> cells;
    for (int c = 0; c < 15; ++c) cells.push_back({0, c, building_cell({{static_cast<std::uint64_t>(c + 1), 0x00070001, {triangle(kMid, kMid)}}})});
    // 16 cells per degree, one row of 16; cell 15 absent.
    write_block_file(dir, "N47E008", "BLDG", block_spec(16, 47, 8, 1, 16, cells));
    const LevelData ld(dir.string());
    auto col = [](int c) { return 8.0 + (c + 0.5) / 16.0; };
    EXPECT_EQ(ld.buildings(47.01, 47.02, col(0), col(12)).size(), 0u);  // first points at the centre row
    EXPECT_EQ(cache_size(ld), 13u);
    EXPECT_EQ(ld.buildings(47.0, 47.05, col(13), col(13)).size(), 1u);
    EXPECT_EQ(cache_size(ld), 1u);  // the 14th cell emptied the cache first

    // An absent cell is cached empty and the file is not read again for it:
    // with the file gone, a cached stored cell still answers.
    EXPECT_TRUE(ld.buildings(47.0, 47.06, col(15), col(15)).empty());
    EXPECT_EQ(cache_size(ld), 2u);
    std::filesystem::remove(dir / "blocks" / "N47E008" / "BLDG.zmb");
    const auto again = ld.buildings(0.0, 47.5, col(13), col(15));  // cells 13, 14 and 15
    ASSERT_EQ(again.size(), 1u);  // cell 14 is not cached and unreadable now
    EXPECT_EQ(again[0].id, 14u);
    EXPECT_EQ(cache_size(ld), 3u);
}

TEST(LevelBuildingCache, ConcurrentCallersSeeTheSameBuildings) {
    const auto dir = zwtest::temp_dir("level_building_threads");
    std::vector<Cell> cells;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            std::vector<Bldg> bs;
            for (int k = 0; k < 12; ++k)
                bs.push_back({static_cast<std::uint64_t>(1000 * (4 * r + c) + k + 1), 0x00070001,
                              {triangle(kSide / 16 * (k + 1), kSide / 16 * (k + 2))}});
            cells.push_back({r, c, building_cell(bs)});
        }
    write_block_file(dir, "N47E008", "BLDG", block_spec(4, 47, 8, 4, 4, cells));
    const LevelData ld(dir.string());
    const auto want = ld.buildings(47.0, 48.0, 8.0, 9.0);
    ASSERT_EQ(want.size(), 16u * 12u);
    {
        kvo::MutexLock lock(ld.cache_mutex);
        ld.building_cache.clear();
    }
    std::vector<std::vector<LevelData::BuildingShape>> got(6);
    {
        std::vector<std::thread> ts;
        for (int t = 0; t < 6; ++t) ts.emplace_back([&, t] { got[t] = ld.buildings(47.0, 48.0, 8.0, 9.0); });
        for (auto& t : ts) t.join();
    }
    for (const auto& g : got) expect_same(g, want);
}

}  // namespace
