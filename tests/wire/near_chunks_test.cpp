/*
 * Tests the cutting of a square height region into world chunks: which regions can be cut, which
 * chunk receives which object, and what bytes the sections hold. The small helpers decode sections
 * back into heights, lines and counts, so most checks compare decoded data with the region it came
 * from. A region of 641 nodes at 15 m is 9600 m wide, or 10 by 10 chunks of 960 m, and only the
 * inner 8 by 8 are written. Tests on the filled city share one region built for the suite. The
 * last ones read a chunk with an independent Python script and compare threaded cuts with single
 * ones.
 */
#include "wire/near_chunks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "testing/chunk_region_fixture.hpp"
#include "model/content_hash.hpp"
#include "testing/test_support.hpp"
#include "wire/chunk_sections.hpp"

namespace {

using kvo::wp::chunk_tag;
using kvo::wp::WorldChunk;

// A region with heights only, its node (r, c) holding r * 1000 + c.
kvo::WorldPatch bare_region(double n0 = 0, double e0 = 0, std::int32_t size = 641, double step = 15.0) {
    // Value initialisation leaves the sets that are not filled below empty or null, which is what
    // makes this a region with heights only.
    kvo::WorldPatch w{};
    w.n0 = n0;
    w.e0 = e0;
    w.step = step;
    w.size = size;
    // The size is widened before the multiplication, so the product is formed in std::size_t and
    // not in 32 bits.
    w.down.resize(static_cast<std::size_t>(size) * size);
    // While there are fewer than 1000 columns, each height names its own node: 64128 can only be
    // row 64, column 128. A wrong offset in the cutter can thus be read from the failing number.
    for (std::int32_t r = 0; r < size; ++r)
        for (std::int32_t c = 0; c < size; ++c) w.down[static_cast<std::size_t>(r) * size + c] = r * 1000.0 + c;
    return w;
}

// Joins the section tags in stored order, with a bar after each, so one string comparison checks
// both which sections exist and their order. The id's four bytes are taken as characters straight
// from memory, and the space in "HGT " is kept.
std::string tags(const WorldChunk& c) {
    std::string s;
    for (const auto& sec : c.sections) s += std::string(reinterpret_cast<const char*>(&sec.id), 4) + "|";
    return s;
}

// Decodes the height section: two 16-bit numbers, 65 nodes a side and a zero, then doubles until
// the bytes run out. The caller checks how many came. The section must exist, because the result
// is dereferenced unchecked.
std::vector<double> heights(const WorldChunk& c) {
    const auto b = kvo::section_bytes(c, chunk_tag("HGT "));
    kvo::SectionReader in(*b);
    EXPECT_EQ(in.read_u16(), 65);
    EXPECT_EQ(in.read_u16(), 0);
    std::vector<double> v;
    while (in.left()) v.push_back(in.read_f64());
    return v;
}

// Decodes all road lines of a chunk and gives an empty list when there is no such section. The
// final check that nothing is left over catches a record layout that is longer than what read_line
// consumes.
std::vector<kvo::RoadLine> lines(const WorldChunk& c) {
    const auto b = kvo::section_bytes(c, chunk_tag("LINE"));
    if (!b) return {};
    kvo::SectionReader in(*b);
    std::vector<kvo::RoadLine> out(in.read_count(12));
    for (auto& l : out) l = kvo::read_line(in);
    EXPECT_EQ(in.left(), 0u);
    return out;
}

// The first count of a section (the number of its records).
std::uint32_t count(const WorldChunk& c, const char (&tag)[5]) {
    // The array reference of five characters accepts only a four-letter literal with its
    // terminator, so a tag of another length does not compile. The section must be present.
    const auto b = kvo::section_bytes(c, chunk_tag(tag));
    kvo::SectionReader in(*b);
    return in.read_u32();
}

// The floats are compared exactly, so the caller must give every point of the line, in order, as
// north and east pairs.
bool has_line(const WorldChunk& c, const std::vector<float>& points) {
    for (const auto& l : lines(c))
        if (l.points == points) return true;
    return false;
}

// A region can be cut only with 641 nodes a side, a step of exactly 15 m and a centre on a
// multiple of 960 m in both directions. The sound case is centred at 2880 north and -6720 east, to
// show that the centre need not be the origin.
TEST(NearChunks, RegionsWithoutABlock) {
    const struct {
        const char* name;
        kvo::WorldPatch region;
        bool cut;
    } cases[] = {
        {"sound", bare_region(960.0 * 3, -960.0 * 7), true},
        {"640 nodes", bare_region(0, 0, 640), false},
        {"642 nodes", bare_region(0, 0, 642), false},
        {"step 15.00001", bare_region(0, 0, 641, 15.00001), false},
        {"centre 480 m off north", bare_region(480, 0), false},
        {"centre 480 m off east", bare_region(0, -480), false},
        {"centre not a number", bare_region(NAN, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto block = kvo::ChunkBlock::of(c.region);
        EXPECT_EQ(block.has_value(), c.cut);
        // The search starts from the middle of the block and spans 12 by 12 chunks, one more on
        // each side than the 10 by 10 block. For a centre at 0 that is -6 to 5, so a count of 64
        // also shows that the outer ring and the chunks beyond it are refused.
        const std::int32_t ci = block ? block->first_i + 5 : 0, cj = block ? block->first_j + 5 : 0;
        int made = 0;
        for (std::int32_t i = ci - 6; i <= ci + 5; ++i)
            for (std::int32_t j = cj - 6; j <= cj + 5; ++j) made += kvo::write_near_chunk(c.region, i, j, 1).has_value();
        EXPECT_EQ(made, c.cut ? 64 : 0);
        EXPECT_EQ(kvo::write_near_chunks(c.region, 1, 8).size(), c.cut ? 64u : 0u);
    }
}

TEST(NearChunks, CutRangeHeightsAndBareSections) {
    const kvo::WorldPatch w = bare_region();
    // With the centre at 0 the block runs from -5 to 4, so each of these pairs lies in the outer
    // ring.
    for (auto [i, j] : {std::pair{-5, 0}, {4, 0}, {0, -5}, {0, 4}, {-5, -5}})
        EXPECT_FALSE(kvo::write_near_chunk(w, i, j, 1)) << i << "," << j;

    // This is the south-westernmost chunk that is written. It starts one chunk, or 64 nodes,
    // inside the region's corner, which is why the first height below is 64064 and not 0.
    const auto sw = kvo::write_near_chunk(w, -4, -4, 99);
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->level, 0);
    EXPECT_EQ(sw->world_seed, 99u);
    // Heights only: no cover, zones, map sets; stations always.
    EXPECT_EQ(tags(*sw), "HGT |STAT|");
    const auto h = heights(*sw);
    ASSERT_EQ(h.size(), 65u * 65u);
    // Four bytes of head and 65 * 65 doubles of 8 bytes: 4 + 33800 = 33804.
    EXPECT_EQ(kvo::section_bytes(*sw, chunk_tag("HGT "))->size(), 33804u);
    EXPECT_EQ(h[0], 64 * 1000.0 + 64);
    EXPECT_EQ(h[64], 64 * 1000.0 + 128);
    // Rows run north and columns run east, so the last value is the north-east corner, node (128,
    // 128). Swapped axes would already show at index 64, where 64128 is expected.
    EXPECT_EQ(h[64 * 65 + 64], 128 * 1000.0 + 128);
    EXPECT_EQ(count(*sw, "STAT"), 0u);

    // Neighbours share their edge: north edge of (0, 0) = south edge of (1, 0),
    // east edge of (0, 0) = west edge of (0, 1).
    const auto a = heights(*kvo::write_near_chunk(w, 0, 0, 1));
    const auto north = heights(*kvo::write_near_chunk(w, 1, 0, 1));
    const auto east = heights(*kvo::write_near_chunk(w, 0, 1, 1));
    // A chunk has 64 steps but 65 nodes a side, so the edge row and column are stored in both
    // neighbours. Exact equality is needed, as any difference would open a gap along the seam.
    for (int k = 0; k < 65; ++k) {
        EXPECT_EQ(a[64 * 65 + k], north[k]);
        EXPECT_EQ(a[k * 65 + 64], east[k * 65]);
    }
}

TEST(NearChunks, PointAndBoxRules) {
    // The south-west corner is half the width from the centre: 0 - 9600 / 2 = -4800, and -4800 /
    // 960 gives the first index, -5.
    const auto block = kvo::ChunkBlock::of(bare_region());
    ASSERT_TRUE(block);
    EXPECT_EQ(block->first_i, -5);
    EXPECT_EQ(block->corner_north, -4800.0);
    // Points follow a half-open rule: 960 belongs to chunk 1 and 959.999 to chunk 0. Indices are
    // rounded down and not towards zero, so -0.001 falls in chunk -1.
    const struct {
        double n, e;
        int i, j;  // the chunk holding the point
    } points[] = {
        {0, 0, 0, 0},        {960, 5, 1, 0},        {959.999, 5, 0, 0},        {-0.001, -0.001, -1, -1},
        {-4800, -4800, -5, -5},  // the region's south-west corner: the outer ring
        {-9000, 9000, -5, 4},    // outside the region: clamped into the outer ring
        {3839.5, -3840, 3, -4},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(std::to_string(p.n) + " " + std::to_string(p.e));
        // Summing over the 100 chunks of the block proves that a point has one owner, neither lost
        // nor doubled. Objects placed by this rule are therefore written at most once.
        int held = 0;
        for (int i = -5; i <= 4; ++i)
            for (int j = -5; j <= 4; ++j) held += block->holds(i, j, p.n, p.e);
        EXPECT_EQ(held, 1);
        EXPECT_TRUE(block->holds(p.i, p.j, p.n, p.e));
    }
    EXPECT_FALSE(block->holds(0, 0, NAN, 0));

    // The box rule: closed squares.
    EXPECT_TRUE(kvo::box_touches_chunk(0, 0, 960, 1000, 10, 20));
    EXPECT_TRUE(kvo::box_touches_chunk(1, 0, 900, 960, 10, 20));
    EXPECT_FALSE(kvo::box_touches_chunk(1, 0, 900, 959.9, 10, 20));
    EXPECT_TRUE(kvo::box_touches_chunk(0, 0, -5000, 5000, -5000, 5000));
    EXPECT_FALSE(kvo::box_touches_chunk(0, 0, 1e18, -1e18, 1e18, -1e18)) << "empty bounds go nowhere";
}

// Builds the city region once for the suite and lends it out as const, so a test that needs
// changes must copy it. The reference is valid only between suite set-up and tear-down.
class NearChunksOfCity : public ::testing::Test {
protected:
    static void SetUpTestSuite() { region_ = new kvo::WorldPatch(chunkfix::make_region()); }
    static void TearDownTestSuite() { delete region_; }
    static const kvo::WorldPatch& region() { return *region_; }
    // Dereferences the result without a check, so the indices must lie in the written square, -4
    // to 3 for this region. Seed 7 is used throughout.
    static WorldChunk chunk(int i, int j) { return *kvo::write_near_chunk(region(), i, j, 7); }

private:
    static kvo::WorldPatch* region_;
};
kvo::WorldPatch* NearChunksOfCity::region_ = nullptr;

TEST_F(NearChunksOfCity, ObjectsOnEdgesAndSections) {
    // A line that ends on the edge north = 960 is in both chunks beside it.
    const std::vector<float> ends = {760, 200, 960, 200};
    EXPECT_TRUE(has_line(chunk(0, 0), ends));
    EXPECT_TRUE(has_line(chunk(1, 0), ends));
    EXPECT_FALSE(has_line(chunk(2, 0), ends));
    // One from east 100 to 2000 is in exactly the three chunks it crosses.
    const std::vector<float> three = {500, 100, 500, 2000};
    // The chunks are 960 m wide, so east 100 to 2000 covers chunks 0 and 1 and the first 80 m of
    // chunk 2, which begins at 1920.
    for (int j = -1; j <= 3; ++j) EXPECT_EQ(has_line(chunk(0, j), three), j >= 0 && j <= 2) << j;

    // The building whose centroid lies on north = 960 belongs to chunk 1.
    const auto building_at = [&](const WorldChunk& c) {
        const auto b = kvo::section_bytes(c, chunk_tag("BLDG"));
        kvo::SectionReader in(*b);
        const std::uint32_t n = in.read_count(16);
        for (std::uint32_t k = 0; k < n; ++k) {
            in.take(12);
            const kvo::Rings rings = kvo::read_rings(in);
            if (rings[0][0] == 950.0f && rings[0][1] == 300.0f) return true;
        }
        return false;
    };
    EXPECT_TRUE(building_at(chunk(1, 0)));
    EXPECT_FALSE(building_at(chunk(0, 0)));

    // Every section present where the region has its set; ground areas only
    // where one falls.
    int with_ground = 0, props = 0;
    // Collects the distinct section lists of all 64 chunks. A section missing or out of order in
    // even one chunk would add another entry to the set and fail the comparison below.
    std::set<std::string> layouts;
    for (int i = -4; i <= 3; ++i)
        for (int j = -4; j <= 3; ++j) {
            const WorldChunk c = chunk(i, j);
            layouts.insert(tags(c));
            with_ground += c.find(chunk_tag("GRND")) != nullptr;
            props += static_cast<int>(count(c, "PROP"));
        }
    EXPECT_EQ(layouts, (std::set<std::string>{"HGT |CLS |KOPP|LINE|AREA|BLDG|PROP|POWR|STRC|STAT|",
                                              "HGT |CLS |KOPP|LINE|AREA|GRND|BLDG|PROP|POWR|STRC|STAT|"}));
    EXPECT_GT(with_ground, 0);
    EXPECT_LT(with_ground, 64);
    // Every prop of the cut square is in one chunk; the one at the region's
    // south-west corner (and the rest of the outer ring) in none.
    int inside = 0;
    // Uses the same half-open bounds as the chunks: 8 * 960 = 7680 m, from -3840 up to but not
    // including 3840.
    for (const auto& p : region().props->props)
        inside += p.north >= -3840 && p.north < 3840 && p.east >= -3840 && p.east < 3840;
    EXPECT_EQ(props, inside);
}

TEST_F(NearChunksOfCity, EmptySetsAndBadGrids) {
    // Works on a copy, since the shared region serves the other tests as well.
    kvo::WorldPatch w = region();
    w.roads = std::make_shared<const kvo::RoadMap>();
    w.set_buildings({});
    w.stations.clear();
    w.platforms.clear();
    // One cover value too few and one zone value too many leave grids that do not match the
    // region's size. Their sections, CLS and KOPP, are then left out, while the emptied sets still
    // get sections with a count of zero.
    w.cover.pop_back();
    w.zones.push_back(0);
    const WorldChunk c = *kvo::write_near_chunk(w, 2, -3, 1);
    EXPECT_EQ(tags(c), "HGT |LINE|AREA|BLDG|PROP|POWR|STRC|STAT|");
    EXPECT_EQ(count(c, "LINE"), 0u);
    EXPECT_EQ(count(c, "BLDG"), 0u);
    const auto stat = kvo::section_bytes(c, chunk_tag("STAT"));
    EXPECT_EQ(*stat, (kvo::SectionBytes{0, 0, 0, 0, 0, 0, 0, 0}));
}

// The stored hash covers the whole written frame with the hash field cleared, so it has to be
// cleared before hashing and put back before verify_chunk reads the frame.
TEST_F(NearChunksOfCity, SealedByItsOwnHash) {
    WorldChunk c = chunk(-1, 2);
    const kvo::Hash128 stored = c.hash;
    c.hash = {};
    EXPECT_EQ(kvo::world_data::content_hash(kvo::wp::write_chunk(c)), stored);
    c.hash = stored;
    EXPECT_EQ(kvo::verify_chunk(kvo::wp::write_chunk(c)), kvo::chunk_key(stored));
    // The Python script below unpacks these two fields but does not test them, and decompresses
    // each section regardless, so their values are pinned here.
    for (const auto& s : c.sections) {
        EXPECT_EQ(s.flags, 1);
        EXPECT_EQ(s.format, 2);
    }
}

// Python reads one chunk's sections with zlib and struct, by the layouts
// alone, and prints what it found as JSON; the test compares that with the
// objects the region holds there.
const char* kPythonChunk = R"PY(
import json, struct, sys, zlib
b = open(sys.argv[1], "rb").read()
count = b[7]
o = 40
secs = {}
for k in range(count):
    tag, flags, fmt, n = struct.unpack_from("<4sHHI", b, o)
    o += 12
    secs[tag.decode()] = zlib.decompress(b[o:o + n])
    o += n
out = {}
h = secs["HGT "]
nodes, zero = struct.unpack_from("<HH", h, 0)
out["hgt"] = [len(h), nodes, zero, list(struct.unpack_from("<%dd" % (nodes * nodes), h, 4))]
c = secs["CLS "]
side, k = struct.unpack_from("<HH", c, 0)
out["cls"] = [len(c), side, k, c[4:].hex()]
z = secs["KOPP"]
out["kopp"] = [len(z)] + list(struct.unpack_from("<HH25B", z, 0))
class R:
    def __init__(s, data): s.d, s.o = data, 0
    def get(s, fmt):
        v = struct.unpack_from("<" + fmt, s.d, s.o)
        s.o += struct.calcsize("<" + fmt)
        return v
    def floats(s):
        (n,) = s.get("I")
        return list(s.get("%df" % n))
    def rings(s):
        (r,) = s.get("I")
        return [s.floats() for _ in range(r)]
    def point(s):
        return list(s.get("3d"))
r = R(secs["LINE"])
lines = []
for _ in range(r.get("I")[0]):
    cls, lanes, ow, layer, track, zb, zw, width = r.get("B4BBHf")
    assert zb == 0 and zw == 0
    lines.append([cls, lanes, ow, layer, track, width, r.floats()])
assert r.o == len(r.d)
r = R(secs["BLDG"])
bld = []
for _ in range(r.get("I")[0]):
    height, low, f1, f2, kind, zb = r.get("ffBBBB")
    bld.append([height, low, f1, f2, kind, r.rings()])
assert r.o == len(r.d)
r = R(secs["PROP"])
props = []
for _ in range(r.get("I")[0]):
    t, v, zw = r.get("BBH")
    props.append([t, v] + list(r.get("6f")))
assert r.o == len(r.d) and len(r.d) == 4 + 28 * len(props)
r = R(secs["POWR"])
pylons = []
for _ in range(r.get("I")[0]):
    (ident,) = r.get("Q")
    pos = r.point()
    rad, hgt = r.get("2d")
    spans = []
    for _ in range(r.get("I")[0]):
        (kind,) = r.get("B")
        spans.append([kind] + r.point() + r.point() + list(r.get("d")))
    pylons.append([ident] + pos + [rad, hgt, spans])
assert r.o == len(r.d)
out.update(lines=lines, bldg=bld, prop=props, powr=pylons)
print(json.dumps(out))
)PY";

// Checks the bytes with a reader that shares no code with the writer. The script takes the section
// count from byte 7, starts at byte 40 and steps over a 12-byte head and the compressed bytes of
// each section. Its formats are little-endian without padding, so a layout change must be made in
// the script too.
TEST_F(NearChunksOfCity, PythonReadsTheLayouts) {
    const auto block = *kvo::ChunkBlock::of(region());
    // The first chunk that holds a pylon (it holds lines, buildings and props too).
    int ci = 99, cj = 99;
    // The value 99 means not found yet, and both inner loops stop once it is replaced. Only the
    // written square is searched, so a pylon in the outer ring is passed over.
    for (const auto& p : region().power->items)
        for (int i = -4; i <= 3 && ci == 99; ++i)
            for (int j = -4; j <= 3 && ci == 99; ++j)
                if (block.holds(i, j, p.x, p.y)) ci = i, cj = j;
    // Must stop the test here, because cutting chunk (99, 99) would give an empty result that is
    // then dereferenced.
    ASSERT_NE(ci, 99);
    const WorldChunk c = chunk(ci, cj);
    const auto dir = zwtest::temp_dir("near_chunk_python");
    zwtest::write_file(dir / "chunk", kvo::wp::write_chunk(c));
    const auto py = zwtest::run_python(kPythonChunk, {(dir / "chunk").string()});
    // The script's own assertions, such as each record section being read to its last byte, end it
    // with a nonzero status and arrive here with their error text.
    ASSERT_EQ(py.status, 0) << py.err;
    const auto got = nlohmann::json::parse(py.out);

    // Heights, cover and zones of the chunk's square.
    const std::size_t r0 = 64 * (ci - block.first_i), c0 = 64 * (cj - block.first_j);
    ASSERT_EQ(got["hgt"][0], 33804);
    ASSERT_EQ(got["hgt"][1], 65);
    // Samples 5 rows by 9 columns. Both strides divide 64, so the edges shared with the neighbours
    // are included. Python prints doubles with enough digits to parse back to the same value,
    // which allows exact comparison.
    for (std::size_t r = 0; r < 65; r += 16)
        for (std::size_t col = 0; col < 65; col += 8)
            EXPECT_EQ(got["hgt"][3][r * 65 + col].get<double>(), region().down[(r0 + r) * 641 + c0 + col]);
    // The cover grid has three cells per height step: 64 * 3 + 1 = 193 a side in the chunk, and
    // 640 * 3 + 1 = 1921 in the region. That is why the chunk's node offsets are tripled below.
    EXPECT_EQ(got["cls"][0], 4 + 193 * 193);
    EXPECT_EQ(got["cls"][1], 193);
    EXPECT_EQ(got["cls"][2], 3);
    std::string cover;
    static const char* hex = "0123456789abcdef";
    for (std::size_t r = 0; r < 193; ++r)
        for (std::size_t col = 0; col < 193; ++col) {
            const std::uint8_t v = region().cover[(3 * r0 + r) * 1921 + 3 * c0 + col];
            // High half first, in lowercase, to match Python's hex(): the byte 47 becomes "2f".
            cover += hex[v >> 4];
            cover += hex[v & 15];
        }
    EXPECT_EQ(got["cls"][3], cover);
    // Four bytes of head and 25 zone bytes. Zone nodes are 16 height steps apart, giving 64 / 16 +
    // 1 = 5 a side here and 41 in the region. The offsets are multiples of 64, so dividing them by
    // 16 is exact.
    EXPECT_EQ(got["kopp"][0], 29);
    EXPECT_EQ(got["kopp"][1], 5);
    EXPECT_EQ(got["kopp"][2], 16);
    for (std::size_t r = 0; r < 5; ++r)
        for (std::size_t col = 0; col < 5; ++col)
            EXPECT_EQ(got["kopp"][3 + r * 5 + col], region().zones[(r0 / 16 + r) * 41 + c0 / 16 + col]);

    // The records, in the region's order, chosen by the two rules.
    std::size_t n = 0;
    // Walks the region's lines and advances n only for those that belong to the chunk, so the
    // order is checked as well as the content. Each index is asserted first, because reading past
    // the end of a const JSON array is undefined.
    for (const auto& l : region().roads->lines) {
        // The bounds start inverted, so a line without points keeps empty bounds and touches no
        // chunk.
        double mn = 1e18, xn = -1e18, me = 1e18, xe = -1e18;
        for (std::size_t k = 0; k + 1 < l.points.size(); k += 2) {
            mn = std::min<double>(mn, l.points[k]);
            xn = std::max<double>(xn, l.points[k]);
            me = std::min<double>(me, l.points[k + 1]);
            xe = std::max<double>(xe, l.points[k + 1]);
        }
        // The rule looks at the bounding box and not at the line itself, so a diagonal line can be
        // listed in a chunk that only its box reaches.
        if (!kvo::box_touches_chunk(ci, cj, mn, xn, me, xe)) continue;
        ASSERT_LT(n, got["lines"].size());
        const auto& g = got["lines"][n++];
        EXPECT_EQ(g, nlohmann::json({l.road_class, l.lanes, l.oneway, l.bridge_layer, l.track_kind, l.width, l.points}));
    }
    // Equal counts show that the chunk holds no records beyond the matched ones, and the lower
    // limit that follows keeps the loop from passing on almost no data.
    EXPECT_EQ(n, got["lines"].size());
    EXPECT_GT(n, 3u);
    n = 0;
    for (const auto& b : region().buildings->buildings) {
        double x, y;
        b.outline->centroid(x, y);
        if (!block.holds(ci, cj, x, y)) continue;
        ASSERT_LT(n, got["bldg"].size());
        EXPECT_EQ(got["bldg"][n++],
                  nlohmann::json({b.height, b.min_height, b.imported, b.landmark, b.kind, b.outline->rings}));
    }
    EXPECT_EQ(n, got["bldg"].size());
    EXPECT_GT(n, 3u);
    n = 0;
    for (const auto& p : region().props->props) {
        if (!block.holds(ci, cj, p.north, p.east)) continue;
        ASSERT_LT(n, got["prop"].size());
        EXPECT_EQ(got["prop"][n++],
                  nlohmann::json({p.type, p.variant, p.north, p.east, p.down, p.yaw, p.variation, p.size}));
    }
    EXPECT_EQ(n, got["prop"].size());
    EXPECT_GT(n, 3u);
    n = 0;
    for (const auto& p : region().power->items) {
        if (!block.holds(ci, cj, p.x, p.y)) continue;
        ASSERT_LT(n, got["powr"].size());
        // Made an array explicitly, so a pylon without segments compares equal to Python's empty
        // list; a default JSON value would be null.
        nlohmann::json spans = nlohmann::json::array();
        for (const auto& s : p.segments)
            spans.push_back({s.kind, s.a.x, s.a.y, s.a.z, s.b.x, s.b.y, s.b.z, s.radius});
        EXPECT_EQ(got["powr"][n++], nlohmann::json({p.id, p.x, p.y, p.z, p.radius, p.height, spans}));
    }
    EXPECT_EQ(n, got["powr"].size());
    EXPECT_GT(n, 0u);
}

// The cut of a whole city at once, as the region store makes it: on one
// thread and on eight, each chunk is exactly the one written on its own, and
// the chunks of two cities are byte for byte what the cutter has always
// written (the digest of their 64 hashes, each the hash of its whole frame).
TEST(NearChunks, ACityCutAtOnceIsByteForByteTheSame) {
    chunkfix::Spec denser = chunkfix::city();
    denser.road_spacing = 40.0;  // three times the road lines
    // Both centres are multiples of 960 (-10 and 2), as cutting requires. The block then starts at
    // -15 and -3, away from the origin.
    denser.centre_north = -9600.0;
    denser.centre_east = 1920.0;
    struct Case {
        const char* name;
        chunkfix::Spec spec;
        // Changes with any byte of any chunk, and so also with the fixture's city or the seed. It
        // has to be renewed only when such a change is intended.
        const char* digest;
        bool each_chunk;  // also compare with one thread and with chunks cut one by one
    } const cases[] = {
        {"city", chunkfix::city(), "90bf6c5b58f03223990e1c64ecc8ff34", true},
        {"road-heavy city", denser, "dd0a02bec1ee225af400aa0b0ee2fe39", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kvo::WorldPatch region = chunkfix::make_region(c.spec);
        const std::vector<WorldChunk> eight = kvo::write_near_chunks(region, 5, 8);
        ASSERT_EQ(eight.size(), 64u);
        std::string hashes;
        // Keys are joined in the order returned, so two chunks that trade places change the digest
        // even if their contents are right.
        for (const WorldChunk& chunk : eight) hashes += kvo::chunk_key(chunk.hash) + "\n";
        EXPECT_EQ(kvo::hash_to_hex(kvo::compute_content_hash(reinterpret_cast<const std::uint8_t*>(hashes.data()),
                                                             hashes.size())),
                  c.digest);
        if (!c.each_chunk) continue;
        const std::vector<WorldChunk> one = kvo::write_near_chunks(region, 5, 1);
        ASSERT_EQ(one.size(), 64u);
        const auto block = *kvo::ChunkBlock::of(region);
        for (int k = 0; k < 64; ++k) {
            SCOPED_TRACE(k);
            const auto frame = kvo::wp::write_chunk(eight[static_cast<std::size_t>(k)]);
            // Compared with == inside EXPECT_TRUE so that a mismatch does not print two whole
            // frames.
            EXPECT_TRUE(kvo::wp::write_chunk(one[static_cast<std::size_t>(k)]) == frame);
            // Chunks come row by row from the south-west, and the 1 skips the outer ring: k = 10
            // is the second row and third column, first_i + 2 and first_j + 3.
            EXPECT_EQ(eight[static_cast<std::size_t>(k)].i, block.first_i + 1 + k / 8);
            EXPECT_EQ(eight[static_cast<std::size_t>(k)].j, block.first_j + 1 + k % 8);
            // Steps of 9 run along the diagonal, 0, 9, up to 63, which gives eight chunks with one
            // in each row and column. The seed has to be 5 again, since a chunk carries its seed.
            if (k % 9 == 0) {
                EXPECT_TRUE(kvo::wp::write_chunk(*kvo::write_near_chunk(region, eight[static_cast<std::size_t>(k)].i,
                                                                        eight[static_cast<std::size_t>(k)].j, 5)) ==
                            frame);
            }
        }
    }
}

}  // namespace
