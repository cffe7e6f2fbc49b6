/*
 * Encodes short lists of roads into ROAD cells and checks what comes back, both straight from
 * decode_roads and through LevelData::roads over a block file on disk. RoadSpec values pass
 * through road_cell to become bytes. The decode tests hand those bytes to the reader with a cell
 * frame, while the read and cache tests first write them to a block file and then open a LevelData
 * on that directory. The cache test also counts the entries held between queries, so the order of
 * its queries matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "roads_generated.h"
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

// The tests fill this by position, so the order of the fields is part of its use: a new field
// belongs at the end, or existing initialisers would shift their values.
struct RoadSpec {
    // Zero stands for a road without an id; such roads are never merged with each other when a box
    // is read.
    std::uint64_t id = 0;
    // The upper 16 bits hold the group and the lower 16 the number within it, here group 2, number
    // 3.
    std::uint32_t kind = 0x00020003;  // road.primary
    std::vector<Part> parts;
    float width = 0.0f;
    std::uint8_t lanes = 0;
    std::int8_t oneway = 0;
    std::uint8_t surface = 0;
    std::int8_t layer = 0;
    bool bridge = false, tunnel = false;
    std::uint8_t service = 0;
    bool ramp = false;
};

wf::Bytes road_cell(const std::vector<RoadSpec>& rs) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::RoadFeature>> fs;
    for (const auto& r : rs) {
        // The geometry has to be finished before CreateRoadFeature starts its table, because
        // FlatBuffers does not allow one table to be built inside another.
        const auto geo = wf::build_geometry(fbb, geometry(r.parts));
        fs.push_back(fb::CreateRoadFeature(fbb, r.id, r.kind, flatbuffers::Offset<fb::Geometry>(geo.o), r.width,
                                           r.lanes, r.oneway, r.surface, r.layer, r.bridge, r.tunnel, r.service,
                                           r.ramp));
    }
    return finish(fbb, fb::CreateRoadBlock(fbb, fbb.CreateVector(fs)), "ROAD");
}

// Equality is exact, also for widths and points, so a NaN width would fail even against itself.
// The size assertion leaves only this helper, not the calling test, and keeps b[i] in range.
void expect_same(const std::vector<LevelData::Road>& a, const std::vector<LevelData::Road>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto &x = a[i], &y = b[i];
        EXPECT_EQ(x.id, y.id) << i;
        EXPECT_EQ(x.kind, y.kind) << i;
        EXPECT_EQ(x.width, y.width) << i;
        EXPECT_EQ(std::tie(x.lanes, x.surface, x.service, x.oneway, x.layer, x.bridge, x.tunnel, x.ramp),
                  std::tie(y.lanes, y.surface, y.service, y.oneway, y.layer, y.bridge, y.tunnel, y.ramp))
            << i;
        EXPECT_EQ(x.points, y.points) << i;
    }
}

// Counts cells, not roads, and holds cache_mutex while it reads the map.
std::size_t cache_size(const LevelData& ld) {
    kvo::MutexLock lock(ld.cache_mutex);
    return ld.road_cache.size();
}

// Two points are the shortest line the decoder keeps. Coordinates are cell units, x (eastward)
// first.
const Part kLine = {{100, 100}, {5000, 100}};

TEST(LevelRoadDecode, AttributesAndDroppedFeatures) {
    const std::vector<RoadSpec> rs = {
        {1, 0x00020003, {kLine}, 7.5f, 2, -1, 1, -2, true, false, 8, true},
        {2, 0x00030001, {kLine, {{1, 1}, {2, 2}}}, 0.0f, 0, 1, 2, 3, false, true, 1, false},
        {3, 0x00060001, {kLine}},                             // area.park: the reader keeps every group
        {4, 0x00020001, {{{100, 100}}}},                      // one point
        {5, 0x00020001, {{}, kLine}},                         // empty first part
        {6, 0x000B0001, {kLine}},                             // unknown group
        {7, 0x00020063, {kLine}},                             // road #99: "road"
        {8, 0x00020001, {kLine}, std::numeric_limits<float>::quiet_NaN()},
    };
    const auto got = lb::decode_roads(road_cell(rs), {2, 47, 8, 1, 0});
    // Features 4, 5, 6 and 8 are dropped, the last for its NaN width, which leaves ids 1, 2, 3 and
    // 7 in input order. Feature 5 goes although its second part is a good line.
    ASSERT_EQ(got.size(), 4u);
    const auto& a = got[0];
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(a.kind, 0x00020003);
    EXPECT_EQ(a.width, 7.5f);
    EXPECT_EQ(a.lanes, 2);
    EXPECT_EQ(a.oneway, -1);  // stored 0xFF
    EXPECT_EQ(a.surface, 1);
    EXPECT_EQ(a.layer, -2);  // stored 0xFE
    EXPECT_TRUE(a.bridge);
    EXPECT_FALSE(a.tunnel);
    EXPECT_EQ(a.service, 8);
    EXPECT_TRUE(a.ramp);
    ASSERT_EQ(a.points.size(), 2u);
    EXPECT_EQ(a.points[1], degrees(2, 47, 8, 1, 0, {5000, 100}));
    const auto& b = got[1];
    EXPECT_EQ(b.kind, 0x00030001);
    EXPECT_EQ(b.points.size(), 2u);  // only the first part
    EXPECT_EQ(b.points[0], degrees(2, 47, 8, 1, 0, {100, 100}));
    EXPECT_EQ(std::tie(b.oneway, b.surface, b.layer, b.tunnel, b.service), std::make_tuple(1, 2, 3, true, 1));
    EXPECT_EQ(got[2].kind, 0x00060001);
    EXPECT_EQ(got[3].id, 7u);
    // The unknown number 0x63 becomes 0 while group 2 stays, so the road is kept with a generic
    // kind.
    EXPECT_EQ(got[3].kind, 0x00020000);
}

TEST(LevelRoadDecode, FlatcCellReadsLikeTheBuilderCell) {
    if (!zwtest::have_program("flatc")) GTEST_SKIP() << "flatc not installed";
    const auto bin = flatc_binary("roads", R"({"features": [
        {"id": 42, "kind": 131075, "width": 6.25, "lanes": 3, "oneway": -1, "surface": 2, "layer": -2,
         "bridge": true, "tunnel": false, "service": 4, "ramp": true,
         "geometry": {"points": [100, 100, 4900, 0, 10, -10], "parts": [3]}},
        {"id": 43, "kind": 131073, "geometry": {"points": [7, 7], "parts": [1]}}]})",
                                  "roads");
    // The JSON stores each point after the first as a step from the one before: 100 + 4900 = 5000
    // and 100 + 0 = 100, then 5000 + 10 = 5010 and 100 - 10 = 90. Kind 131075 is 0x00020003.
    const auto ref = road_cell({{42, 0x00020003, {{{100, 100}, {5000, 100}, {5010, 90}}}, 6.25f, 3, -1, 2, -2, true,
                                 false, 4, true}});
    const lb::CellFrame f{4, -34, -58, 2, 1};
    const auto a = lb::decode_roads(bin, f);
    // Feature 43 has a single point and is dropped, which is why the reference cell holds just
    // road 42.
    ASSERT_EQ(a.size(), 1u);
    expect_same(a, lb::decode_roads(ref, f));
}

TEST(LevelRoadDecode, SameOrderOnOneAndEightThreads) {
    std::vector<RoadSpec> rs;
    for (int k = 0; k < 100; ++k) {
        RoadSpec r{static_cast<std::uint64_t>(k % 10 == 0 ? 0 : k), static_cast<std::uint32_t>(0x00020001 + k % 5), {{{k, 2 * k}, {k + 50, 3 * k}}}};
        // The width carries k, since ids repeat as 0 at every tenth road and cannot show the
        // order.
        r.width = static_cast<float>(k);
        if (k % 9 == 4) r.parts = {{{k, k}}};  // dropped
        rs.push_back(r);
    }
    const auto cell = road_cell(rs);
    const auto one = lb::decode_roads(cell, {4, 47, 8, 3, 3}, 1);
    const auto eight = lb::decode_roads(cell, {4, 47, 8, 3, 3}, 8);
    // k = 4, 13, ..., 94 are the 11 one-point roads, so 100 - 11 = 89 remain.
    ASSERT_EQ(one.size(), 89u);
    expect_same(one, eight);
    for (std::size_t i = 1; i < one.size(); ++i) EXPECT_LT(one[i - 1].width, one[i].width);
}

TEST(LevelRoadRead, LinesAreReturnedOnceAndWhole) {
    const auto dir = zwtest::temp_dir("level_road_read");
    // Block 47N 8E, 2 cells per degree (a unit is 2^-25 degree, a cell 55 km).
    // Road 5 is stored in cells (0, 0) and (0, 1) with different widths.
    // Road 6 runs some 30 km past the box's east edge.
    const Part far_line = {{kSide / 2, kSide / 2}, {2 * kSide, kSide / 2}};
    auto c00 = road_cell({
        {5, 0x00020003, {kLine}, 4.0f},
        {0, 0x00020003, {kLine}},
        {0, 0x00020003, {kLine}},  // without an id: each one is kept
        {6, 0x00020001, {far_line}},
    });
    auto c01 = road_cell({
        {5, 0x00020003, {kLine}, 9.0f},
        {0, 0x00020003, {kLine}},
        {5, 0x00020003, {kLine}, 1.0f},  // same id twice in one cell
    });
    write_block_file(dir, "N47E008", "ROAD", block_spec(2, 47, 8, 2, 2, {{0, 0, c00}, {0, 1, c01}}));
    const LevelData ld(dir.string());

    // The box touches both cells, and every cell touched gives its roads without a test of their
    // geometry: road 6 lies at latitude 47.25 and the lines of cell (0, 0) near longitude 8.0, all
    // outside the box.
    const auto both = ld.roads(47.0, 47.1, 8.1, 8.6);
    // Cell (0, 0) gives 5, 0, 0 and 6; cell (0, 1) adds its road without an id, as both its copies
    // of road 5 are repeats.
    ASSERT_EQ(both.size(), 5u);
    EXPECT_EQ(both[0].id, 5u);
    EXPECT_EQ(both[0].width, 4.0f);  // from the cell walked first
    EXPECT_EQ(both[1].id, 0u);
    EXPECT_EQ(both[2].id, 0u);
    EXPECT_EQ(both[3].id, 6u);
    ASSERT_EQ(both[3].points.size(), 2u);
    // x = 2 * kSide is two cells of half a degree east of 8, so 9.0; a point is a (latitude,
    // longitude) pair.
    EXPECT_EQ(both[3].points[1].second, 9.0);  // whole, far past the box's edge at 8.6
    EXPECT_EQ(both[4].id, 0u);

    // This box touches cell (0, 1) alone, so its first copy of road 5 wins, with width 9 rather
    // than 1.
    const auto east = ld.roads(47.0, 47.1, 8.6, 8.7);
    ASSERT_EQ(east.size(), 2u);
    EXPECT_EQ(east[0].id, 5u);
    EXPECT_EQ(east[0].width, 9.0f);
    EXPECT_EQ(east[1].id, 0u);

    // Reversed bounds, in latitude or longitude, give an empty answer and are not swapped.
    EXPECT_TRUE(ld.roads(47.1, 47.0, 8.1, 8.6).empty());
    EXPECT_TRUE(ld.roads(47.0, 47.1, 8.6, 8.1).empty());
}

TEST(LevelRoadCache, TwentyFiveCellsThenCleared) {
    const auto dir = zwtest::temp_dir("level_road_cache");
    std::vector<Cell> cells;
    for (int c = 0; c < 26; ++c)
        if (c != 3) cells.push_back({0, c, road_cell({{static_cast<std::uint64_t>(c + 1), 0x00020001, {kLine}}})});
    cells.push_back({0, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}});  // fails verification
    // 32 cells per degree, one row.
    write_block_file(dir, "N47E008", "ROAD", block_spec(32, 47, 8, 1, 32, cells));
    const LevelData ld(dir.string());
    // Longitude of a column's centre, so that rounding cannot pull in a neighbouring cell.
    auto col = [](int c) { return 8.0 + (c + 0.5) / 32.0; };
    EXPECT_EQ(ld.roads(47.0, 47.01, col(0), col(24)).size(), 24u);
    // 25 cells but 24 roads: the cell that fails verification takes a cache entry too.
    EXPECT_EQ(cache_size(ld), 25u);
    // Cached: the same answer without the file.
    std::filesystem::rename(dir / "blocks" / "N47E008" / "ROAD.zmb", dir / "ROAD.zmb.away");
    EXPECT_EQ(ld.roads(47.0, 47.01, col(0), col(24)).size(), 24u);
    EXPECT_EQ(cache_size(ld), 25u);
    // The file must be back before the next query, since column 25 has not been cached.
    std::filesystem::rename(dir / "ROAD.zmb.away", dir / "blocks" / "N47E008" / "ROAD.zmb");
    // A box of zero width still touches the cell it lies in.
    EXPECT_EQ(ld.roads(47.0, 47.01, col(25), col(25)).size(), 1u);
    EXPECT_EQ(cache_size(ld), 1u);  // the 26th cell emptied the cache first
}

}  // namespace
