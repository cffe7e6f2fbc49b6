/*
 * Tests a square height grid from its input to its binary form. Sampling is checked first, inside
 * the grid, past its edges and between overlapping grids, then the refusals of the constructors
 * and of the JSON reader with their exact messages. The last tests encode grids and patches as a
 * blob whose optional cover and zone sections are announced by flags, and have a Python script
 * read a large one by the same layout. Grids are centred on n0 and e0, and rows run north while
 * columns run east.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "testing/test_support.hpp"

namespace {

// The southern row is 0 and the northern row 1, a slope of one to one; the centre of the grid lies
// halfway between the rows.
kvo::Terrain ramp2x2() { return kvo::Terrain(kvo::TerrainGrid{0, 0, 1, 2, {0, 0, 1, 1}}); }

TEST(TerrainSample, BilinearHeightAndUnitNormal) {
    const kvo::Terrain t = ramp2x2();
    const auto s = t.sample(0, 0);
    EXPECT_DOUBLE_EQ(s.height, 0.5);
    // Heights count downwards, so this ground falls towards the north and its upward normal leans
    // north. Up is negative in normal_d.
    EXPECT_NEAR(s.normal_n, 1 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(s.normal_e, 0.0, 1e-12);
    EXPECT_NEAR(s.normal_d, -1 / std::sqrt(2.0), 1e-12);

    // A tilted 3x3 grid: height is the plane, the normal is the plane's.
    std::vector<double> d;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) d.push_back(2.0 * r + 0.5 * c);
    // The half extent is 10, so the south-west corner is (90, 190). The point (103, 193) is then
    // at row 1.3 and column 0.3, which gives a height of 2.6 + 0.15 = 2.75.
    const kvo::Terrain p(100, 200, 10, 3, d);
    const auto q = p.sample(100 + 3, 200 - 7);
    EXPECT_NEAR(q.height, 2.0 * 1.3 + 0.5 * 0.3, 1e-12);
    // The slopes are per metre: 2.0 a row and 0.5 a column, each over a step of 10. The factor k
    // brings the vector to length one.
    const double gn = 0.2, ge = 0.05, k = 1 / std::sqrt(gn * gn + ge * ge + 1);
    EXPECT_NEAR(q.normal_n, gn * k, 1e-12);
    EXPECT_NEAR(q.normal_e, ge * k, 1e-12);
    EXPECT_NEAR(q.normal_d, -k, 1e-12);
    EXPECT_NEAR(q.normal_n * q.normal_n + q.normal_e * q.normal_e + q.normal_d * q.normal_d, 1.0, 1e-12);
}

TEST(TerrainSample, OutsidePointsTakeTheEdgeAndNonFiniteIsFlat) {
    std::vector<double> d(16);
    for (int i = 0; i < 16; ++i) d[i] = i * 1.5;
    const kvo::Terrain t(0, 0, 2, 4, d);  // half extent 3
    // Each axis is clamped by itself: far south-west gives the first height and far north-east the
    // last.
    EXPECT_DOUBLE_EQ(t.sample(-50, -70).height, d[0]);
    EXPECT_DOUBLE_EQ(t.sample(50, 70).height, d[15]);
    // Far north and far west give row 3, column 0, which is index 12. Such a value must be clamped
    // before it becomes an integer index, as the conversion of a double out of range is undefined.
    EXPECT_DOUBLE_EQ(t.sample(1e300, -1e300).height, d[12]);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // One bad coordinate is enough to give the flat answer, even if the other is valid. Infinity
    // counts as bad here and is not clamped to an edge.
    for (auto [n, e] : {std::pair{nan, 0.0}, {0.0, nan}, {inf, 0.0}, {0.0, -inf}}) {
        const auto s = t.sample(n, e);
        EXPECT_EQ(s.height, 0.0);
        EXPECT_EQ(s.normal_n, 0.0);
        EXPECT_EQ(s.normal_e, 0.0);
        EXPECT_EQ(s.normal_d, -1.0);
    }
    // The edge itself belongs to the grid: (4 - 1) * 2 / 2 = 3 on either side of the centre.
    EXPECT_TRUE(t.contains(3, -3));
    EXPECT_FALSE(t.contains(3.001, 0));
    EXPECT_FALSE(t.contains(nan, 0));
}

TEST(TerrainSample, SameWorldPointSameCellInGridsOnOneLattice) {
    // Two grids whose edges lie on the 15 m lattice at different offsets agree
    // exactly at a shared point, even where the subtraction would round apart.
    auto make = [](double centre) {
        std::vector<double> d(17 * 17);
        for (int r = 0; r < 17; ++r)
            for (int c = 0; c < 17; ++c) {
                const double north = centre - 120 + r * 15, east = centre - 120 + c * 15;
                // The height depends on the world position alone, so nodes that the two grids
                // share hold equal values and a difference can come only from the sampling.
                d[r * 17 + c] = std::fmod(north * 0.37 + east * 0.11, 7.0);
            }
        return kvo::Terrain(centre, centre, 15, 17, d);
    };
    // The centres are 60 m apart, four cells, so a shared point has a different row and column in
    // each grid but must fall in the same cell.
    const kvo::Terrain a = make(960.0 * 3), b = make(960.0 * 3 + 60);
    // The points lie just below 2895, on 2910 and just below 2925, all lattice lines, where a
    // small rounding error picks the neighbouring cell.
    for (double v : {2880.0 + 15 * 0.999999999, 2880.0 + 30.0, 2880.0 + 44.9999999999})
        EXPECT_EQ(a.sample(v, v).height, b.sample(v, v).height) << v;
}

TEST(TerrainConstruct, RefusesBadGrids) {
    const char* msg = "terrain patch: need size >= 2, step > 0 and size*size heights";
    struct Case {
        double step;
        std::int32_t size;
        std::size_t count;
    } cases[] = {{1, 1, 1}, {0, 2, 4}, {-1, 2, 4}, {std::nan(""), 2, 4}, {1, 3, 8}, {1, 3, 10}, {1, 0, 0}, {1, -2, 4}};
    // Counts of 8 and 10 stand on either side of the 9 heights that size 3 needs. Size -2 has a
    // matching count, as -2 * -2 = 4, so the size must be checked by itself; a NaN step fails step
    // > 0 but would slip past a test for step <= 0.
    for (const auto& c : cases) {
        try {
            kvo::Terrain t(0, 0, c.step, c.size, std::vector<double>(c.count, 0.0));
            ADD_FAILURE() << "accepted size " << c.size << " step " << c.step;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), msg);
        }
        // The constructor that takes a whole grid must apply the same checks as the one that takes
        // separate values.
        EXPECT_THROW(kvo::Terrain(kvo::TerrainGrid{0, 0, c.step, c.size, std::vector<double>(c.count)}),
                     std::invalid_argument);
    }
}

TEST(TerrainConstruct, MinPassesOverLaterNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, so a running minimum that starts at 3 passes over the NaN
    // and still reaches -2. The case covers a NaN after the first height, not one in first place.
    EXPECT_EQ(kvo::Terrain(0, 0, 1, 2, {3, nan, -2, 5}).min, -2);
    const kvo::Terrain t(kvo::TerrainGrid{1, 2, 3, 2, {4, 1, 9, 2}});
    EXPECT_EQ(t.min, 1);
    EXPECT_EQ(t.n0, 1);
    EXPECT_EQ(t.e0, 2);
    EXPECT_EQ(t.step, 3);
    EXPECT_EQ(t.size, 2);
}

TEST(TerrainJson, ReadsAndRefuses) {
    const auto g = kvo::terrain_from_json(R"({"n0": 5, "e0": -2.5, "step": 2, "size": 2.9, "down": [1, 2, 3, 4]})");
    EXPECT_EQ(g.n0, 5);
    EXPECT_EQ(g.e0, -2.5);
    EXPECT_EQ(g.step, 2);
    // A fractional size is cut to its integer part, and the four heights are counted against that
    // 2.
    EXPECT_EQ(g.size, 2);
    EXPECT_EQ(g.down, (std::vector<double>{1, 2, 3, 4}));

    // Size 258 is one above the limit and comes with all its 66564 heights, so the size is the one
    // fault. This upper limit is in the reader's message but not in the constructor's.
    std::string big = R"({"n0":0,"e0":0,"step":1,"size":258,"down":[)";
    for (int i = 0; i < 258 * 258; ++i) big += i ? ",0" : "0";
    big += "]}";
    const std::string size_msg = "terrain patch: need 2 <= size <= 257, step > 0 and size*size heights";
    // The text after the prefix is the JSON library's own message, compared in full, so a change
    // of its wording there fails these cases.
    const std::pair<std::string, std::string> cases[] = {
        {big, size_msg},
        {R"({"n0":0,"e0":0,"step":0,"size":2,"down":[0,0,0,0]})", size_msg},
        {R"({"n0":0,"e0":0,"step":1,"size":2,"down":[0,0,0]})", size_msg},
        {R"({"n0":0,"e0":0,"step":1,"size":"2","down":[0,0,0,0]})",
         "terrain patch: [json.exception.type_error.302] type must be number, but is string"},
        {R"({"n0":0,"e0":0,"step":true,"size":2,"down":[0,0,0,0]})",
         "terrain patch: [json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"n0":0,"step":1,"size":2,"down":[0,0,0,0]})",
         "terrain patch: [json.exception.out_of_range.403] key 'e0' not found"},
        {R"([1,2])", "terrain patch: [json.exception.type_error.302] type must be object, but is array"},
    };
    for (const auto& [text, want] : cases) {
        try {
            kvo::terrain_from_json(text);
            ADD_FAILURE() << "accepted " << text.substr(0, 60);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), want);
        }
    }
    try {
        kvo::terrain_from_json("{\"n0\": ");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        // Only the start is compared, because the rest of a parse error describes the place and
        // the token where it happened.
        EXPECT_EQ(std::string(e.what()).rfind("terrain patch: [json.exception.parse_error", 0), 0u) << e.what();
    }
}

// Low byte first. The caller must make sure that the byte after at exists, as nothing is checked
// here.
std::uint16_t u16at(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | b[at + 1] << 8; }

TEST(TerrainBlob, HeaderOnlyForNoGrid) {
    for (const auto& blob : {kvo::encode_terrain(nullptr, 77), kvo::WorldPatch{}.encode_terrain(77)}) {
        // The header is 4 bytes of magic, 2 of version, 2 of flags, 4 of value, 4 of size, two
        // doubles and a float: 36 in all.
        ASSERT_EQ(blob.size(), 36u);
        EXPECT_EQ(std::memcmp(blob.data(), "ZMBT", 4), 0);
        EXPECT_EQ(u16at(blob, 4), 2);
        EXPECT_EQ(u16at(blob, 6), 0);
        EXPECT_EQ(blob[8], 77);
        // Without a grid the size, the centre and the step are written as zeros.
        for (std::size_t i = 12; i < 36; ++i) EXPECT_EQ(blob[i], 0) << i;
    }
    kvo::TerrainGrid g;
    g.size = 3;
    g.down.assign(9, 1.0);
    EXPECT_EQ(kvo::encode_terrain(&g, 0).size(), 72u);
}

TEST(TerrainBlob, CoverAndZoneFlags) {
    kvo::WorldPatch p;
    p.size = 17;
    p.step = 15;
    p.down.assign(17 * 17, 0.0);
    EXPECT_EQ(u16at(p.encode_terrain(0), 6), 0);  // no cover
    p.cover.assign(17 * 17, 30);
    auto b = p.encode_terrain(0);
    EXPECT_EQ(u16at(b, 4), 2);
    // Flag 1 announces a cover section, here with one byte for each of the 289 nodes.
    EXPECT_EQ(u16at(b, 6), 1);
    EXPECT_EQ(b.size(), 36 + 4 * 289 + 289u);
    p.zones.assign(4, 15);
    b = p.encode_terrain(0);
    // Zones add flag 4, so 1 + 4 = 5. One zone for every 16 cells gives 2 a side, four bytes, with
    // a 4-byte spacing written ahead of them.
    EXPECT_EQ(u16at(b, 6), 5);
    EXPECT_EQ(b.size(), 36 + 4 * 289 + 289 + 4 + 4u);
    // With k = 3 the cover needs 3 * 16 + 1 = 49 values a side, and 17 do not fit.
    p.k = 3;  // cover still per node: not carried, nor are the zones
    b = p.encode_terrain(0);
    EXPECT_EQ(u16at(b, 4), 2);
    EXPECT_EQ(u16at(b, 6), 0);
    EXPECT_EQ(b.size(), 36 + 4 * 289u);
    p.cover.assign(49 * 49, 40);
    p.zones.clear();
    b = p.encode_terrain(0);
    EXPECT_EQ(u16at(b, 4), 3);
    // Cover finer than the nodes adds flag 2 to flag 1 and raises the version to 3.
    EXPECT_EQ(u16at(b, 6), 3);
}

TEST(TerrainBlob, FullRegionReadByPython) {
    kvo::WorldPatch p;
    p.n0 = 1920;
    p.e0 = -960;
    p.step = 15;
    p.size = 641;
    p.k = 3;
    p.down.resize(641 * 641);
    // Multiples of 0.25 in this range are exact as floats, so the script can compare the heights
    // with ==.
    for (std::size_t i = 0; i < p.down.size(); ++i) p.down[i] = static_cast<double>(i % 1000) * 0.25 - 40;
    const std::size_t side = 3 * 640 + 1;
    p.cover.resize(side * side);
    for (std::size_t r = 0; r < side; ++r)
        for (std::size_t c = 0; c < side; ++c) p.cover[r * side + c] = static_cast<std::uint8_t>((r * 7 + c * 3) % 251);
    // One zone for every 16 of the 640 cells, and one more for the far edge: 41 a side.
    p.zones.resize(41 * 41);
    for (std::size_t i = 0; i < p.zones.size(); ++i) p.zones[i] = static_cast<std::uint8_t>(i * 13 % 256);
    const auto blob = p.encode_terrain(-12345);
    const auto dir = zwtest::temp_dir("terrain_blob");
    zwtest::write_file(dir / "region.zmbt", blob);
    // The script gets checksums as arguments, so that every cover and zone byte is compared
    // without a second copy of the data.
    const unsigned long cover_crc = crc32(0, p.cover.data(), static_cast<uInt>(p.cover.size()));
    const unsigned long zone_crc = crc32(0, p.zones.data(), static_cast<uInt>(p.zones.size()));

    // The script walks the blob by a running offset, so a section of the wrong length also moves
    // all that follow it. The < in its formats means low byte first and no padding.
    const char* py = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
magic, version, flags, value, n = struct.unpack_from('<4sHHiI', data, 0)
n0, e0, step = struct.unpack_from('<ddf', data, 16)
assert magic == b'ZMBT', magic
assert (version, flags, value, n) == (3, 7, -12345, 641), (version, flags, value, n)
assert (n0, e0, step) == (1920.0, -960.0, 15.0), (n0, e0, step)
off = 36
heights = struct.unpack_from('<%df' % (n * n), data, off)
for i in (0, 1, 999, 1000, n * n - 1):
    assert heights[i] == (i % 1000) * 0.25 - 40, (i, heights[i])
off += 4 * n * n
(k,) = struct.unpack_from('<I', data, off); off += 4
assert k == 3
side = k * (n - 1) + 1
cover = data[off:off + side * side]; off += side * side
assert len(cover) == side * side == 1921 * 1921
assert zlib.crc32(cover) == int(sys.argv[2])
for r, c in ((0, 0), (0, 1), (1, 0), (1920, 1920), (777, 1234)):
    assert cover[r * side + c] == (r * 7 + c * 3) % 251, (r, c)
(every,) = struct.unpack_from('<I', data, off); off += 4
assert every == 16
zones = data[off:]
assert len(zones) == 41 * 41 == 1681
assert zlib.crc32(zones) == int(sys.argv[3])
assert zones[100] == 100 * 13 % 256
print('ok')
)PY";
    const auto res = zwtest::run_python(py, {(dir / "region.zmbt").string(), std::to_string(cover_crc),
                                             std::to_string(zone_crc)});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "ok\n");
}

}  // namespace
