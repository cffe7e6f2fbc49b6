#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ground_generated.h"
#include "power_generated.h"
#include "structures_generated.h"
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

// --- cell builders -------------------------------------------------------

struct Ground {
    std::uint32_t kind = 0x00060001;  // area.park
    std::vector<Part> parts;
    std::uint8_t aux = 0;
};
wf::Bytes ground_cell(const std::vector<Ground>& gs, const char* ident = "GRND") {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::GroundFeature>> fs;
    for (const auto& g : gs) {
        const auto geo = wf::build_geometry(fbb, geometry(g.parts));
        fb::GroundFeatureBuilder b(fbb);
        b.add_kind(g.kind);
        b.add_geometry(flatbuffers::Offset<fb::Geometry>(geo.o));
        b.add_aux(g.aux);
        fs.push_back(b.Finish());
    }
    return finish(fbb, fb::CreateGroundBlock(fbb, fbb.CreateVector(fs)), ident);
}

struct Power {
    std::uint64_t id = 0;
    std::uint32_t kind = 0x00080001;  // power.line
    Part line;
    float voltage = 0.0f;
    std::uint8_t cables = 0;
};
wf::Bytes power_cell(const std::vector<Power>& ps) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::PowerFeature>> fs;
    for (const auto& p : ps) {
        const auto geo = wf::build_geometry(fbb, geometry({p.line}));
        fs.push_back(fb::CreatePowerFeature(fbb, p.id, p.kind, flatbuffers::Offset<fb::Geometry>(geo.o),
                                            p.voltage, p.cables));
    }
    return finish(fbb, fb::CreatePowerBlock(fbb, fbb.CreateVector(fs)), "POWR");
}

// One power line per cell, id = 100 * row + col + 1, so a call's result tells
// which cells it walked and in which order.
std::vector<Cell> marker_cells(int rows, int cols, std::uint64_t base = 0) {
    std::vector<Cell> cells;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            cells.push_back({r, c, power_cell({{base + 100u * r + c + 1, 0x00080001, {{0, 0}, {5, 5}}}})});
    return cells;
}
std::vector<std::uint64_t> ids(const std::vector<kvo::PowerWay>& ws) {
    std::vector<std::uint64_t> out;
    for (const auto& w : ws) out.push_back(w.id);
    return out;
}

// --- the walk --------------------------------------------------------------

TEST(LevelBlockWalk, VisitsTheCellsTheBoxTouchesInOrder) {
    const auto dir = zwtest::temp_dir("level_block_walk");
    // 47N 8E, 4 cells per degree, 4 x 4 cells; a second block north of it.
    write_block_file(dir, "N47E008", "POWR", block_spec(4, 47, 8, 4, 4, marker_cells(4, 4)));
    write_block_file(dir, "N48E008", "POWR", block_spec(4, 48, 8, 4, 4, marker_cells(4, 4, 1000)));
    const LevelData ld(dir.string());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double s, n, w, e;
        std::vector<std::uint64_t> want;
    } cases[] = {
        {"inside one cell", 47.30, 47.40, 8.55, 8.60, {103}},
        {"two rows, two columns", 47.30, 47.55, 8.10, 8.30, {101, 102, 201, 202}},
        {"past the last row and column", 47.80, 47.99, 8.80, 12.0, {304}},
        {"south-west of the block clamps to row and column 0", 46.5, 47.1, 7.0, 8.1, {1}},
        {"north edge on a whole degree reads row 0 of the block north", 47.9, 48.0, 8.1, 8.2, {301, 1001}},
        {"reversed latitudes", 47.5, 47.4, 8.1, 8.2, {}},
        {"reversed inside one cell", 47.35, 47.30, 8.55, 8.60, {}},
        {"reversed longitudes over two degrees", 47.1, 47.2, 9.5, 8.1, {}},
        {"no block", 10.0, 11.0, 10.0, 11.0, {}},
        {"not a number", nan, 47.5, 8.1, 8.2, {}},
        {"infinite", 47.1, std::numeric_limits<double>::infinity(), 8.1, 8.2, {}},
        {"huge", -1e300, 1e300, 8.1, 8.2, {1, 101, 201, 301, 1001, 1101, 1201, 1301}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(ld.power_lines(c.s, c.n, c.w, c.e)), c.want) << c.what;
}

TEST(LevelBlockWalk, BlockCoordinatesToDegrees) {
    // Half a cell east and a quarter north in cell (1, 2) of 47N 8E at 4 per degree.
    const lb::CellFrame f{4, 47, 8, 1, 2};
    const auto p = f.to_degrees({kSide / 2, kSide / 4});
    EXPECT_EQ(p.first, 47.3125);
    EXPECT_EQ(p.second, 8.625);
    // Points beyond the cell (a line running on) and negative ones convert alike.
    const auto q = f.to_degrees({-kSide, 3 * kSide});
    EXPECT_DOUBLE_EQ(q.first, 48.0);
    EXPECT_DOUBLE_EQ(q.second, 8.25);
}

// --- ground areas ----------------------------------------------------------

TEST(LevelBlockGround, BoxEdgesKindsRingsAndBadGeometry) {
    const auto dir = zwtest::temp_dir("level_block_ground");
    // Block 47N 8E, one cell per degree: a block unit is 2^-24 degree.
    std::vector<Ground> gs = {
        {0x00060001, {triangle(kSide / 2, kSide / 2)}, 7},                                  // inside
        {0x00060001, {triangle(kSide / 4, kSide / 2)}, 0},                                  // on the west edge
        {0x00060001, {triangle(kSide / 4 - 1, kSide / 2)}, 0},                              // just outside
        {0x00060063, {triangle(kSide / 2, kSide / 2)}, 0},                                  // area #99
        {0x000B0001, {triangle(kSide / 2, kSide / 2)}, 0},                                  // unknown group
        {0x00060002, {{{kSide / 2, kSide / 2}, {kSide / 2 + 9, kSide / 2}}}, 0},            // two points
        {0x00060003, {triangle(kSide / 2, kSide / 2), {}, triangle(kSide / 2 + 5, kSide / 2 + 5)}, 3},  // holes
        {0, {triangle(kSide / 2, kSide / 2)}, 0},                                           // kind 0
    };
    auto cell = ground_cell(gs);
    write_block_file(dir, "N47E008", "GRND", block_spec(1, 47, 8, 1, 1, {{0, 0, cell}}));
    const LevelData ld(dir.string());
    const auto got = ld.ground_areas(47.25, 47.75, 8.25, 8.75);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, 0x00060001);
    EXPECT_EQ(got[0].aux, 7);
    ASSERT_EQ(got[0].rings.size(), 1u);
    ASSERT_EQ(got[0].rings[0].size(), 3u);
    EXPECT_EQ(got[0].rings[0][1], degrees(1, 47, 8, 0, 0, {kSide / 2 + 1000, kSide / 2}));
    EXPECT_EQ(got[1].rings[0][0].second, 8.25);  // the edge belongs to the box
    EXPECT_EQ(got[2].kind, 0x00060000);          // past the group's last index: the group
    EXPECT_EQ(got[3].kind, 0x00060003);
    EXPECT_EQ(got[3].aux, 3);
    ASSERT_EQ(got[3].rings.size(), 3u);
    EXPECT_TRUE(got[3].rings[1].empty());
    EXPECT_EQ(got[3].rings[2].size(), 3u);

    // A geometry whose parts need more points than stored drops only its feature.
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::GroundFeature>> fs;
    const std::vector<std::int32_t> short_points = {1, 1, 2, 2};
    const std::vector<std::uint32_t> long_parts = {3};
    const auto bad = fb::CreateGeometry(fbb, 0, fbb.CreateVector(short_points), fbb.CreateVector(long_parts));
    fs.push_back(fb::CreateGroundFeature(fbb, 0, 0x00060001, bad));
    const auto good = wf::build_geometry(fbb, geometry({triangle(kSide / 2, kSide / 2)}));
    fs.push_back(fb::CreateGroundFeature(fbb, 0, 0x00060002, flatbuffers::Offset<fb::Geometry>(good.o)));
    const auto mixed = finish(fbb, fb::CreateGroundBlock(fbb, fbb.CreateVector(fs)), "GRND");
    const auto one = lb::decode_ground(mixed, {1, 47, 8, 0, 0});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].kind, 0x00060002);
}

TEST(LevelBlockGround, FlatcCellReadsLikeTheBuilderCell) {
    if (!zwtest::have_program("flatc")) GTEST_SKIP() << "flatc not installed";
    // Parts [3, 0, 3]: a ring, an empty hole and a hole, delta-coded.
    const auto bin = flatc_binary("ground", R"({"features": [
        {"id": 5, "kind": 393217, "aux": 9,
         "geometry": {"type": 2, "points": [100, 200, 1000, 0, -1000, 1000, 300, 300, 10, 0, 0, 10],
                      "parts": [3, 0, 3]}},
        {"kind": 720897, "geometry": {"points": [1, 1, 1, 0, 0, 1], "parts": [3]}}]})",
                                  "ground");
    const auto ref = ground_cell({{0x00060001, {{{100, 200}, {1100, 200}, {100, 1200}}, {},
                                                {{300, 300}, {310, 300}, {310, 310}}}, 9}});
    const lb::CellFrame f{4, 47, 8, 2, 3};
    const auto a = lb::decode_ground(bin, f);
    const auto b = lb::decode_ground(ref, f);
    ASSERT_EQ(a.size(), 1u);  // the second feature's group 11 is unknown
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].kind, b[0].kind);
    EXPECT_EQ(a[0].aux, 9);
    EXPECT_EQ(a[0].rings, b[0].rings);
}

// --- verification ------------------------------------------------------------

TEST(LevelBlockVerify, CellsThatFailAreSkippedWhole) {
    const auto good = ground_cell({{0x00060001, {triangle(10, 10)}, 0}});
    const lb::CellFrame f{1, 47, 8, 0, 0};
    ASSERT_EQ(lb::decode_ground(good, f).size(), 1u);

    // Another layer's identifier, and a cell too short to hold a buffer.
    EXPECT_TRUE(lb::decode_ground(ground_cell({{0x00060001, {triangle(10, 10)}, 0}}, "STRU"), f).empty());
    EXPECT_TRUE(lb::decode_structures(good, f).empty());
    const wf::Bytes eleven(good.begin(), good.begin() + 11);
    EXPECT_TRUE(lb::decode_ground(eleven, f).empty());
    EXPECT_TRUE(lb::decode_ground({}, f).empty());

    // Cut short, and a root offset pointing out of the buffer.
    const wf::Bytes cut(good.begin(), good.end() - 8);
    EXPECT_TRUE(lb::decode_ground(cut, f).empty());
    wf::Bytes wild = good;
    wild[0] = 0xF0;
    wild[1] = 0xFF;
    EXPECT_TRUE(lb::decode_ground(wild, f).empty());

    // Every single-byte change either passes the verifier or gives nothing;
    // none may read out of bounds (the sanitizers watch).
    for (std::size_t i = 0; i < good.size(); ++i) {
        wf::Bytes b = good;
        b[i] ^= 0xA5;
        (void)lb::decode_ground(b, f);
    }

    // A buffer that does not start on an 8-byte boundary is still read.
    std::vector<std::uint8_t> shifted(good.size() + 1);
    std::copy(good.begin(), good.end(), shifted.begin() + 1);
    EXPECT_EQ(lb::decode_ground(wf::ByteView(shifted).subspan(1), f).size(), 1u);

    // A cell that fails contributes nothing to the reader while others do.
    const auto dir = zwtest::temp_dir("level_block_verify");
    write_block_file(dir, "N47E008", "GRND", block_spec(2, 47, 8, 2, 2, {{0, 0, cut}, {0, 1, good}}));
    const LevelData ld(dir.string());
    const auto got = ld.ground_areas(47.0, 47.4, 8.0, 8.9);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GT(got[0].rings[0][0].second, 8.5);
}

TEST(LevelBlockVerify, GeometryTableChecks) {
    // A geometry whose points vector has a length running past the buffer.
    flatbuffers::FlatBufferBuilder fbb;
    const std::vector<std::int32_t> pts = {1, 2, 3, 4, 5, 6};
    const std::vector<std::uint32_t> parts = {3};
    const auto geo = fb::CreateGeometry(fbb, 0, fbb.CreateVector(pts), fbb.CreateVector(parts));
    fbb.Finish(geo);
    wf::Bytes buf(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    auto check = [](const wf::Bytes& b) {
        flatbuffers::Verifier v(b.data(), b.size());
        const auto* t = flatbuffers::GetRoot<flatbuffers::Table>(b.data());
        return LevelData::verify_block(v, t);
    };
    EXPECT_TRUE(check(buf));
    {
        flatbuffers::Verifier v(buf.data(), buf.size());
        EXPECT_TRUE(LevelData::verify_block(v, nullptr));
    }
    const auto* g = flatbuffers::GetRoot<fb::Geometry>(buf.data());
    const auto at = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(g->points()) - buf.data());
    buf[at] = 0xFF;  // the length word of the points vector
    buf[at + 1] = 0xFF;
    EXPECT_FALSE(check(buf));
}

// --- structures ------------------------------------------------------------

TEST(LevelBlockStructure, KindsDefaultsAndBox) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::StructureFeature>> fs;
    auto add = [&](std::uint64_t id, std::uint32_t kind, std::vector<Part> parts, auto&& extra) {
        const auto geo = wf::build_geometry(fbb, geometry(std::move(parts)));
        fb::StructureFeatureBuilder b(fbb);
        b.add_id(id);
        b.add_kind(kind);
        b.add_geometry(flatbuffers::Offset<fb::Geometry>(geo.o));
        extra(b);
        fs.push_back(b.Finish());
    };
    const auto none = [](fb::StructureFeatureBuilder&) {};
    const std::int32_t mid = kSide / 2;
    add(11, 0x00090002, {{{mid, mid}, {mid + 9, mid}}}, [](fb::StructureFeatureBuilder& b) {  // chimney
        b.add_height(80.5f);
        b.add_radius(3.0f);
    });
    add(12, 0x00080003, {{{mid, mid}}}, none);                                             // power.tower
    add(13, 0x0009000A, {{{mid, mid}}}, [](fb::StructureFeatureBuilder& b) {              // church
        b.add_denomination(200);
        b.add_roof_colour(0);
    });
    add(14, 0x0009000A, {{{mid, mid}}}, [](fb::StructureFeatureBuilder& b) {
        // The builder leaves out a value equal to the default; force 0xFF.
        b.fbb_.AddElement<std::int8_t>(fb::StructureFeature::VT_ROOF_COLOUR, -1, 0);
    });
    add(15, 0x00090063, {{{mid, mid}}}, none);                                             // structure #99
    add(16, 0x00090004, {{}, {{mid, mid}}}, none);                                         // empty first part
    add(17, 0x00090004, {{{0, 0}}}, none);                                                 // outside the box
    add(18, 0x00090004, {{{mid, mid}}}, [](fb::StructureFeatureBuilder& b) {
        b.add_height(std::numeric_limits<float>::quiet_NaN());
    });
    const auto cell = finish(fbb, fb::CreateStructureBlock(fbb, fbb.CreateVector(fs)), "STRU");

    const auto dir = zwtest::temp_dir("level_block_structure");
    write_block_file(dir, "N47E008", "STRU", block_spec(1, 47, 8, 1, 1, {{0, 0, cell}}));
    const LevelData ld(dir.string());
    const auto got = ld.structures(47.25, 47.75, 8.25, 8.75);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].id, 11u);
    EXPECT_EQ(got[0].kind, 0x00090002u);
    EXPECT_EQ(got[0].lat, 47.5);
    EXPECT_EQ(got[0].lon, 8.5);
    EXPECT_EQ(got[0].height, 80.5f);
    EXPECT_EQ(got[0].radius, 3.0f);
    EXPECT_EQ(got[0].denomination, 0);
    EXPECT_EQ(got[0].roof_colour, -1);  // absent
    EXPECT_EQ(got[1].id, 13u);
    EXPECT_EQ(got[1].denomination, 200);  // widened without sign
    EXPECT_EQ(got[1].roof_colour, 0);
    EXPECT_EQ(got[2].id, 14u);
    EXPECT_EQ(got[2].roof_colour, -1);  // stored 0xFF
    EXPECT_EQ(got[3].id, 15u);
    EXPECT_EQ(got[3].kind, 0x00090000u);
}

// --- power lines -------------------------------------------------------------

TEST(LevelBlockPower, DeduplicationByIdAcrossCells) {
    const auto dir = zwtest::temp_dir("level_block_power");
    const Part two = {{10, 10}, {kSide, 20}};
    const std::uint64_t top = 0x0300000000000000ull;
    auto c00 = power_cell({
        {7, 0x00080001, two, 110000.0f, 6},
        {top | 8, 0x00080002, two, 20000.0f, 3},  // minor line
        {0, 0x00080001, two, 1.0f, 1},            // no id
        {9, 0x00080001, {{10, 10}}, 0.0f, 0},     // one point: dropped, still hides id 9
        {20, 0x00030001, two, 0.0f, 0},           // rail.tram: not a power line
    });
    auto c01 = power_cell({
        {7, 0x00080001, {{1, 1}, {2, 2}, {3, 3}}, 1.0f, 1},  // second copy of 7
        {8, 0x00080001, two, 5.0f, 2},                       // top bits differ from the other 8
        {0, 0x00080001, two, 2.0f, 2},                       // another line without an id
        {9, 0x00080001, two, 0.0f, 0},
        {21, 0x00080063, two, 0.0f, 0},  // power #99: the group's general kind
        {22, 0x00080001, two, std::numeric_limits<float>::infinity(), 0},
    });
    write_block_file(dir, "N47E008", "POWR", block_spec(2, 47, 8, 2, 2, {{0, 0, c00}, {0, 1, c01}}));
    const LevelData ld(dir.string());
    const auto got = ld.power_lines(47.1, 47.2, 8.1, 8.6);
    ASSERT_EQ(ids(got), (std::vector<std::uint64_t>{7, 8, 0, 8, 0, 21}));
    EXPECT_FALSE(got[0].minor);
    EXPECT_EQ(got[0].voltage, 110000.0);
    EXPECT_EQ(got[0].cables, 6);
    ASSERT_EQ(got[0].points.size(), 2u);  // the copy of the cell walked first
    const auto far = degrees(2, 47, 8, 0, 0, {kSide, 20});
    EXPECT_EQ(got[0].points[1].lat, far.first);
    EXPECT_EQ(got[0].points[1].lon, far.second);  // whole, past the box
    EXPECT_EQ(got[0].points[1].height, 0.0);
    EXPECT_TRUE(got[1].minor);
    EXPECT_EQ(got[2].voltage, 1.0);
    EXPECT_EQ(got[3].voltage, 5.0);
    EXPECT_EQ(got[4].voltage, 2.0);

    // With only the second cell in the box, id 7 and 9 come from there.
    const auto east = ld.power_lines(47.1, 47.2, 8.6, 8.7);
    ASSERT_EQ(ids(east), (std::vector<std::uint64_t>{7, 8, 0, 9, 21}));
    EXPECT_EQ(east[0].points.size(), 3u);
}

}  // namespace
