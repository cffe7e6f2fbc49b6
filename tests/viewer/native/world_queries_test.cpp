// Spatial questions of the scripts on a region made in code: the ground
// window (read back by Python's json), the tree, rock, prop and house records,
// the facade-detail pack, the clear share of a line of sight, and the guards
// against unusable numbers from scripts.
#include "native/world_queries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "model/cover_class.hpp"
#include "native/building_draw.hpp"
#include "nature/houses.hpp"
#include "nature/rock_placement.hpp"
#include "nature/tree_placement.hpp"
#include "testing/test_support.hpp"
#include "testing/query_region.hpp"

namespace {

namespace wq = kvo::world_queries;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The static is built on the first call and then shared by the tests, so making the region is paid
// for once. It is const; a test that needs a changed region copies the patch, as the last test
// does.
const qfx::Region& region() {
    static const qfx::Region r = qfx::make_region();
    return r;
}

// ---- ground

struct GroundCase {
    // The queried position is in metres north and east, and size is the requested number of grid
    // points per side, which may be larger than the grid.
    double n, e;
    std::int64_t size;
    std::int64_t c, i0, j0;  // expected window: side, first row, first column
};

// The texts are checked in two stages: C++ looks at the raw form and collects one line per case,
// then a single Python run parses them all and prints plain tokens that are compared with the
// grid.
TEST(WorldQueries, GroundWindowsAndJsonReadBack) {
    const kvo::WorldPatch& p = *region().patch;
    // A window needs at least two points per side; one point, zero and negative sizes give the
    // empty text.
    for (const std::int64_t size : {1, 0, -3})
        EXPECT_EQ(wq::ground(&p, 0, 0, size), "") << size;
    EXPECT_EQ(wq::ground(nullptr, 0, 0, 9), "");

    const GroundCase cases[] = {
        {0, 0, 65, 65, 0, 0},          // centre, whole grid
        {0, 0, 1000, 65, 0, 0},        // larger than the grid: the whole grid
        {1e5, -1e5, 5, 5, 60, 0},      // far outside: clamped to the north-west edge
        {-1e5, 1e5, 6, 6, 0, 59},      // far outside: the south-east edge
        {33, -17, 4, 4, 33, 28},       // round(3.3) + 32 - 2, round(-1.7) + 32 - 2
        {-25, 25, 2, 2, 28, 34},       // round(-2.5) = -3, round(2.5) = 3 (half away from zero)
    };
    std::string input;
    for (const GroundCase& c : cases) {
        const std::string text = wq::ground(&p, c.n, c.e, c.size);
        ASSERT_FALSE(text.empty());
        // The text must hold no blanks and must begin with the n0 member, without an opening
        // brace; the Python script adds the braces itself.
        EXPECT_EQ(text.find(' '), std::string::npos);
        EXPECT_EQ(text.substr(0, 5), "\"n0\":");
        // One line per case is what lets the script's splitlines pair its output with the cases,
        // in the same order.
        input += text + "\n";
    }
    // Python reads each text as the members of a JSON object and writes back
    // the head exactly (repr round-trips) and whether every height has three decimals.
    const auto res = zwtest::run_python(R"(
import json, re, sys
for line in sys.stdin.read().splitlines():
    o = json.loads("{" + line + "}")
    raw = line[line.index('"down":[') + 8:-1].split(",")
    three = all(re.fullmatch(r"-?\d+\.\d{3}", v) for v in raw)
    print(list(o.keys()) == ["n0", "e0", "step", "size", "down"], repr(o["n0"]), repr(o["e0"]), repr(o["step"]),
          o["size"], int(three), " ".join(repr(v) for v in o["down"]))
)",
                                        {}, input);
    // Without a good run there is nothing to parse below, so the test stops here and shows
    // Python's error output.
    ASSERT_EQ(res.status, 0) << res.err;
    std::istringstream out(res.out);
    // The grid spans -320 to 320 m in steps of 10 m, so index 32 lies at 0.
    const double half = 320.0;
    for (const GroundCase& c : cases) {
        std::string keys_ok;
        double n0 = 0, e0 = 0, step = 0;
        std::int64_t size = 0;
        int three = 0;
        // The reads are sequential over one stream, so a failed read would shift each later case;
        // the assertion stops instead.
        ASSERT_TRUE(out >> keys_ok >> n0 >> e0 >> step >> size >> three);
        EXPECT_EQ(keys_ok, "True");
        EXPECT_EQ(size, c.c);
        // n0 is the centre of the window, not its first row. For the case (33, -17, 4) the rows 33
        // to 36 lie at 10 to 40 m, and -320 + 330 + 15 gives 25.
        EXPECT_EQ(n0, -half + c.i0 * 10.0 + (c.c - 1) * 5.0) << c.n;
        EXPECT_EQ(e0, -half + c.j0 * 10.0 + (c.c - 1) * 5.0) << c.e;
        EXPECT_EQ(step, 10.0);
        EXPECT_EQ(three, 1);
        // Heights come row by row from the first row, with the column running fastest, and the
        // stream must be read in just that order.
        for (std::int64_t i = c.i0; i < c.i0 + c.c; ++i) {
            for (std::int64_t j = c.j0; j < c.j0 + c.c; ++j) {
                double v = 0;
                ASSERT_TRUE(out >> v);
                // Three decimals leave an error of at most half a thousandth; the extra 1e-12 only
                // absorbs the rounding of the comparison itself.
                EXPECT_NEAR(v, p.down[static_cast<std::size_t>(i * qfx::kSize + j)], 0.0005 + 1e-12);
            }
        }
    }
}

// ---- records

// Distance of a record's (x, z) from the query point.
double dist(const float* rec, std::size_t ix, std::size_t iz, double x, double z) {
    return std::hypot(rec[ix] - x, rec[iz] - z);
}

// Checked twice: first each record against the ranges its values may take, then the whole list
// against a direct walk over the 5 m cells, which also fixes the order of the records.
TEST(WorldQueries, TreesNearKeepTheCellMarginAndStandOnTheTerrain) {
    const qfx::Region& r = region();
    const double x = -150, z = -150, lo = 30, hi = 60;  // inside the woods
    const std::vector<float> t = wq::trees_near(r.patch.get(), r.terrain.get(), x, z, lo, hi);
    ASSERT_EQ(t.size() % wq::kTreeValues, 0u);
    // A handful of trees could miss the margins on both sides of the ring, so the test insists on
    // more than fifty.
    ASSERT_GT(t.size(), 50 * wq::kTreeValues);
    bool beyond = false, inside_lo = false;
    for (std::size_t k = 0; k < t.size(); k += wq::kTreeValues) {
        const float* rec = &t[k];
        EXPECT_GE(rec[0], 1);
        EXPECT_LE(rec[0], 14);
        EXPECT_GT(rec[1], 0);
        const double d = dist(rec, 2, 3, x, z);
        // Cell centres within lo - 5 ... hi + 5, trees within 2 m of them per axis.
        EXPECT_LE(d, hi + 5 + 2.9);
        // The range is applied to cell centres, not to trees. A tree up to 2 m off its centre on
        // both axes is about 2.83 m away from it, hence 2.9, and the distances allowed here run
        // from 22.1 to 67.9 m.
        EXPECT_GE(d, lo - 5 - 2.9);
        // These two flags show that trees outside lo and hi really occur; without them a query
        // that cut strictly at 30 and 60 m would pass the bounds above too.
        beyond |= d > hi;
        inside_lo |= d < lo;
        // Records use x east, y up and z south, while the terrain takes north and east and gives
        // depth. So north is -z, and the height is the negated depth.
        EXPECT_NEAR(rec[4], -qfx::plane_down(-rec[3], rec[2]), 1e-3);
        EXPECT_GE(rec[5], 0);
        // The angle is stored as a float, and the float nearest to a full turn is slightly larger
        // than the double; the slack allows for that.
        EXPECT_LT(rec[5], 2 * M_PI + 1e-6);
        EXPECT_GE(rec[6], 0);
        EXPECT_LT(rec[6], 1);
        EXPECT_TRUE(rec[7] == 0 || rec[7] == 1 || rec[7] == 2);
    }
    EXPECT_TRUE(beyond);
    EXPECT_TRUE(inside_lo);

    // The same trees as the cells whose centres pass the filter, in row order.
    std::vector<float> want;
    // With z = -150 and hi = 60 the rows run from floor(-210 / 5) = -42 to floor(-90 / 5) = -18.
    // The rectangle only limits the walk; the distance test below rejects its corners.
    for (int i = static_cast<int>(std::floor((z - hi) / 5)); i <= static_cast<int>(std::floor((z + hi) / 5)); ++i) {
        for (int j = static_cast<int>(std::floor((x - hi) / 5)); j <= static_cast<int>(std::floor((x + hi) / 5)); ++j) {
            const double d = std::hypot((j + 0.5) * 5 - x, (i + 0.5) * 5 - z);
            const kvo::TreeCell c = kvo::tree_at_cell(*r.patch, j, i);
            // Kind 0 marks a cell without a tree. The limits must match those of the query
            // exactly, or the counts compared below differ.
            if (d > hi + 5 || d < lo - 5 || c.kind == 0) continue;
            want.push_back(static_cast<float>(c.x));
            want.push_back(static_cast<float>(c.z));
        }
    }
    // Equal counts must hold before the loop, which indexes both lists by the same k.
    ASSERT_EQ(want.size() / 2, t.size() / wq::kTreeValues);
    for (std::size_t k = 0; k < want.size() / 2; ++k) {
        EXPECT_EQ(t[k * wq::kTreeValues + 2], want[2 * k]);
        EXPECT_EQ(t[k * wq::kTreeValues + 3], want[2 * k + 1]);
    }
}

// The square is given by its corner and side, so the first query covers the whole region from -320
// to 320 m.
TEST(WorldQueries, LoneTreesLeaveOutWoodsShrubsAndMangroves) {
    const qfx::Region& r = region();
    const std::vector<float> all = wq::lone_trees(r.patch.get(), -320, -320, 640);
    ASSERT_EQ(all.size() % wq::kLoneTreeValues, 0u);
    ASSERT_GT(all.size(), 0u);
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (std::size_t k = 0; k < all.size(); k += wq::kLoneTreeValues) {
        // The comparison is by bytes, so even a negative zero in the transform would fail.
        EXPECT_EQ(std::memcmp(&all[k], identity, sizeof identity), 0);
        const std::uint8_t c = r.patch->cover_at(all[k + 12], all[k + 13]);
        EXPECT_NE(c, kvo::cover_class::trees);
        EXPECT_NE(c, kvo::cover_class::shrubs);
        EXPECT_NE(c, kvo::cover_class::mangroves);
        EXPECT_GE(all[k + 14], 1);
        EXPECT_GT(all[k + 15], 0);
    }
    // Deep inside the woods: every tree stands in the wood.
    EXPECT_TRUE(wq::lone_trees(r.patch.get(), -300, -300, 180).empty());
    // Below 2.5 m a side may cover no cell at all.
    EXPECT_TRUE(wq::lone_trees(r.patch.get(), 1, -200, 1.2).empty());
    // A negative side is an empty area, not one reaching the other way.
    EXPECT_TRUE(wq::lone_trees(r.patch.get(), -200, 100, -50).empty());
}

// The records are compared exactly with values worked out from the rocks that the placement
// function returns for the same arguments, so order and rounding count too.
TEST(WorldQueries, RockRecordsCarryTheTurnedAndScaledTransform) {
    const qfx::Region& r = region();
    const double x = 100, z = 150, lo = 0, hi = 200;
    const std::vector<kvo::Rock> rocks = kvo::rocks_in_rect(*r.patch, *r.terrain, x, z, lo, hi, 0);
    const std::vector<float> rec = wq::rocks_near(r.patch.get(), r.terrain.get(), x, z, lo, hi, 0);
    ASSERT_FALSE(rocks.empty());
    ASSERT_EQ(rec.size(), rocks.size() * wq::kRockValues);
    for (std::size_t k = 0; k < rocks.size(); ++k) {
        const kvo::Rock& a = rocks[k];
        const float* v = &rec[k * wq::kRockValues];
        // The sine and cosine already carry the horizontal scale; the vertical scale stands alone
        // in the middle row of the transform.
        const double c = std::cos(a.yaw) * a.hscale, s = std::sin(a.yaw) * a.hscale;
        // The variant comes first, then three rows of four with the position as the last value of
        // each row, then the variation, twice the horizontal scale and two zeros.
        const float want[17] = {static_cast<float>(a.variant), static_cast<float>(c), 0, static_cast<float>(-s),
                                static_cast<float>(a.x), 0, static_cast<float>(a.vscale), 0,
                                static_cast<float>(a.y), static_cast<float>(s), 0, static_cast<float>(c),
                                static_cast<float>(a.z), a.variation, static_cast<float>(2 * a.hscale), 0, 0};
        for (int i = 0; i < 17; ++i) EXPECT_EQ(v[i], want[i]) << k << " " << i;
        const double d = std::hypot(a.x - x, a.z - z);
        // Unlike the trees, rocks are held to the range by their own position, with lo included
        // and hi excluded.
        EXPECT_GE(d, lo);
        EXPECT_LT(d, hi);
    }
}

TEST(WorldQueries, PropsFilterByTypeAndCarryTheirHeading) {
    const kvo::WorldPatch& p = *region().patch;
    // Types outside 0 to 255 must be refused and not cut down to a byte: 256 would turn into 0 and
    // return the cars.
    for (const std::int64_t bad : {-1, 256, 1000000})
        EXPECT_TRUE(wq::props_near(&p, bad, 30, -130, 100).empty()) << bad;
    const std::vector<float> cars = wq::props_near(&p, 0, 30, -130, 100);
    ASSERT_EQ(cars.size(), 2 * wq::kPropValues);  // props 0 and 3 are cars
    std::size_t at = 0;
    // Walking the stored props in order and advancing only on a match ties each record to its
    // prop, so the records must keep the stored order.
    for (const kvo::StreetProp& s : p.props->props) {
        if (s.type != 0) continue;
        const float* v = &cars[at];
        at += wq::kPropValues;
        // The yaw is widened before the sine and cosine are taken, and the results are narrowed
        // only afterwards; computing in float could change the last bit and break the exact
        // comparison.
        const double sn = std::sin(double(s.yaw)), cs = std::cos(double(s.yaw));
        // The position moves into the axes of the records: x is east, y is minus down and z is
        // minus north.
        const float want[16] = {float(sn), 0, float(cs), s.east, 0, 1, 0, -s.down,
                                float(-cs), 0, float(sn), -s.north, s.variation, float(s.variant), s.size, 0};
        for (int i = 0; i < 16; ++i) EXPECT_EQ(v[i], want[i]) << i;
    }
    EXPECT_EQ(wq::props_near(&p, 1, 30, -130, 100).size(), 2 * wq::kPropValues);
    // The same centre with a radius of 1 m reaches no car, which shows that the radius matters as
    // well as the type.
    EXPECT_TRUE(wq::props_near(&p, 0, 30, -130, 1).empty());
}

TEST(WorldQueries, HousesCarryRoofStyleAndShadeInOneValue) {
    const qfx::Region& r = region();
    const double x = 150, z = -150, rad = 150;
    const std::vector<float> h = wq::houses_near(r.patch, r.terrain.get(), x, z, rad);
    ASSERT_GT(h.size(), 0u);
    ASSERT_EQ(h.size() % wq::kHouseValues, 0u);
    kvo::Houses ref;
    ref.set_data(r.patch);
    // The reference takes north, east and down, so the query point (150, -150) becomes north 150,
    // east 150.
    ref.update(kvo::Vec3{-z, x, 0}, *r.terrain, rad);
    ASSERT_EQ(ref.items.size(), h.size() / wq::kHouseValues);
    for (std::size_t k = 0; k < ref.items.size(); ++k) {
        const kvo::House& a = ref.items[k];
        const float* v = &h[k * wq::kHouseValues];
        const kvo::HouseParcel lot = kvo::house_parcel(a.parcel_u, a.parcel_v);
        // The whole part is the roof style and the fraction the shade. The cap keeps a shade of 1
        // from spilling over: roof 2 would give 2.999, where an uncapped sum would read as roof 3.
        EXPECT_EQ(v[15], static_cast<float>(lot.roof + std::min(lot.variation, 0.999)));
        EXPECT_EQ(std::floor(v[15]), lot.roof);
        EXPECT_EQ(v[7], static_cast<float>(-a.base));
        EXPECT_EQ(v[3], static_cast<float>(a.x));
        EXPECT_EQ(v[11], static_cast<float>(a.z));
        EXPECT_EQ(v[12], static_cast<float>(a.width));
        EXPECT_EQ(v[13], static_cast<float>(a.depth));
        EXPECT_EQ(v[14], static_cast<float>(a.wall_height));
        // The horizontal part is a pure turn without scale, since width, depth and wall height
        // travel as separate values; the two checks below complete the turn.
        EXPECT_NEAR(v[0] * v[0] + v[2] * v[2], 1.0, 1e-6);
        EXPECT_EQ(v[0], v[10]);
        EXPECT_EQ(v[2], -v[8]);
    }
}

TEST(WorldQueries, BuildingDetailsAreThePackOfTheRegion) {
    const kvo::WorldPatch& p = *region().patch;
    const std::vector<std::uint8_t> got = wq::building_details(&p, 7, 150, -150, 300);
    EXPECT_EQ(got, kvo::building_details(&p, 7, 150, 150, 300));
    // The count read below occupies bytes 12 to 15, so the pack must hold at least 16 bytes.
    ASSERT_GE(got.size(), 16u);
    std::uint32_t chunks = 0;
    std::memcpy(&chunks, &got[12], 4);
    // Two empty packs would also be equal, so the comparison above proves something only if there
    // are chunks.
    EXPECT_GT(chunks, 0u);
}

// ---- clear share

kvo::SolidObject convex_box(double n0, double n1, double e0, double e1, double d0, double d1) {
    kvo::SolidObject s;
    s.x = (n0 + n1) / 2;
    s.y = (e0 + e1) / 2;
    // Half the diagonal is the smallest circle around the centre that covers the whole footprint.
    s.radius = std::hypot(n1 - n0, e1 - e0) / 2;
    // One convex part made of six planes with outward normals. A lower limit becomes a negated
    // normal with a negated offset: n >= n0 is written as -n <= -n0. Depth grows downwards, so d0
    // is the upper face.
    s.convexes = {{kvo::hull_plane(1, 0, 0, n1, 0), kvo::hull_plane(-1, 0, 0, -n0, 0),
                   kvo::hull_plane(0, 1, 0, e1, 0), kvo::hull_plane(0, -1, 0, -e0, 0),
                   kvo::hull_plane(0, 0, 1, d1, 0), kvo::hull_plane(0, 0, -1, -d0, 0)}};
    return s;
}

kvo::SolidObject prism(double half, double top, double base) {
    kvo::SolidObject s;
    auto fp = std::make_shared<kvo::Footprint>();
    const float h = static_cast<float>(half);
    fp->rings = {{-h, -h, -h, h, h, h, h, -h}};
    // The bounds derive from the rings, so they are updated once the rings are set.
    fp->update_bounds();
    s.shape = fp;
    // The corners lie 1.414 times half away from the centre, so a factor of 1.5 encloses them.
    s.radius = half * 1.5;
    // Both are depths, so the top is the smaller number: -30 is 30 m up.
    s.top = top;
    s.base = base;
    return s;
}

// The result is the fraction of the way from A to B at which the first blocked sample lies, or 1
// if none is blocked. Since only samples are tested, the expected values are whole steps and not
// the exact points of entry.
TEST(WorldQueries, ClearShareReturnsTheFirstBlockedSample) {
    const kvo::Terrain& ground = *region().terrain;
    // A slab 0.3 m thick: 200 samples 0.5 m apart meet it at 37.5 m (not 37.3 m).
    const std::vector<kvo::SolidObject> slab = {convex_box(37.3, 37.6, -2, 2, -12, -8)};
    // Sample 74 at 37.0 m is still in front of the slab and sample 75 at 37.5 m is inside, so the
    // share is 75 / 200.
    EXPECT_EQ(wq::clear_share(&slab, nullptr, 0, 0, -10, 100, 0, -10), 0.375);
    // Into the ground: 200 samples over 40 m, the first below 1.23456 m down.
    EXPECT_EQ(wq::clear_share(nullptr, &ground, 0, 0, -20, 0, 0, 20), 107.0 / 200);
    // A prism is solid strictly between its depths only.
    const std::vector<kvo::SolidObject> tower = {prism(10.2, -30, 0)};
    // The wall begins at -10.2 m east. Sample 79 at -10.5 m is outside and sample 80 at -10 m is
    // inside, which gives 80 / 200.
    EXPECT_EQ(wq::clear_share(&tower, nullptr, 0, -50, -5, 0, 50, -5), 0.4);
    // This line runs exactly at the depth of the top and the next one at that of the base; neither
    // counts as inside.
    EXPECT_EQ(wq::clear_share(&tower, nullptr, 0, -50, -30, 0, 50, -30), 1.0);
    EXPECT_EQ(wq::clear_share(&tower, nullptr, 0, -50, 0, 0, 50, 0), 1.0);
    // A = B: B alone is tested, and a point inside blocks at t = 1, beside it nothing does.
    EXPECT_EQ(wq::clear_share(&slab, &ground, 37.5, 0, -10, 37.5, 0, -10), 1.0);
    // Segments passing beside everything, or nothing published at all.
    EXPECT_EQ(wq::clear_share(&slab, &ground, 0, 10, -10, 100, 10, -10), 1.0);
    EXPECT_EQ(wq::clear_share(nullptr, nullptr, 0, 0, -20, 0, 0, 20), 1.0);
    // A part without planes bounds nothing.
    std::vector<kvo::SolidObject> hollow = {convex_box(0, 10, 0, 10, -10, 0)};
    // A point test that asks whether any plane excludes the point would call every point inside
    // such a part, so the empty list needs its own answer. The segment below crosses the former
    // box.
    hollow[0].convexes = {{}};
    EXPECT_EQ(wq::clear_share(&hollow, nullptr, 0, 0, -5, 10, 10, -5), 1.0);
    // Short segments: one sample per whole 0.1 m (4 over 0.45 m, 5 over 0.55 m).
    EXPECT_EQ(wq::clear_share(&slab, nullptr, 37.0, 0, -10, 37.45, 0, -10), 0.75);
    // Five samples lie 0.11 m apart; the third, at 37.33 m, is the first past 37.3 m, hence 3 / 5.
    // With four samples of 0.1125 m it is also the third, hence 3 / 4.
    EXPECT_EQ(wq::clear_share(&slab, nullptr, 37.0, 0, -10, 37.55, 0, -10), 0.6);
}

// ---- numbers from scripts

TEST(WorldQueries, UnusableNumbersGiveTheEmptyResult) {
    const qfx::Region& r = region();
    const kvo::WorldPatch* p = r.patch.get();
    const kvo::Terrain* t = r.terrain.get();
    // The slab stands across the line used below, so with usable numbers the view would be
    // blocked, and a result of 1 can only come from the guard.
    const std::vector<kvo::SolidObject> slab = {convex_box(-1, 1, -1, 1, -100, 100)};
    for (const double bad : {kNaN, kInf, -kInf}) {
        EXPECT_EQ(wq::ground(p, bad, 0, 9), "");
        EXPECT_EQ(wq::ground(p, 0, bad, 9), "");
        EXPECT_TRUE(wq::trees_near(p, t, bad, 0, 0, 50).empty());
        EXPECT_TRUE(wq::trees_near(p, t, 0, 0, bad, 50).empty());
        EXPECT_TRUE(wq::trees_near(p, t, 0, 0, 0, bad).empty());
        EXPECT_TRUE(wq::lone_trees(p, 0, bad, 50).empty());
        EXPECT_TRUE(wq::lone_trees(p, 0, 0, bad).empty());
        EXPECT_TRUE(wq::rocks_near(p, t, 0, bad, 0, 50, 0).empty());
        EXPECT_TRUE(wq::rocks_near(p, t, 0, 0, 0, 50, bad).empty());
        EXPECT_TRUE(wq::props_near(p, 0, bad, -130, 100).empty());
        EXPECT_TRUE(wq::props_near(p, 0, 30, -130, bad).empty());
        EXPECT_TRUE(wq::houses_near(r.patch, t, 150, bad, 100).empty());
        EXPECT_TRUE(wq::houses_near(r.patch, t, 150, -150, bad).empty());
        EXPECT_TRUE(wq::building_details(p, 1, bad, 0, 300).empty());
        EXPECT_TRUE(wq::building_details(p, 1, 0, 0, bad).empty());
        // Each of the six coordinates is spoiled in turn; the array is made anew in each round so
        // that only one is bad.
        for (int k = 0; k < 6; ++k) {
            double a[6] = {0, 0, -200, 0, 0, 200};
            a[k] = bad;
            EXPECT_EQ(wq::clear_share(&slab, t, a[0], a[1], a[2], a[3], a[4], a[5]), 1.0) << k;
        }
    }
    // A position 1e12 m out.
    EXPECT_EQ(wq::ground(p, 1e12, 0, 9), "");
    EXPECT_TRUE(wq::trees_near(p, t, 1e12, 0, 0, 50).empty());
    EXPECT_TRUE(wq::lone_trees(p, 0, 1e12, 50).empty());
    EXPECT_TRUE(wq::rocks_near(p, t, 1e12, 0, 0, 50, 0).empty());
    // The radius is larger than the distance, so the props would lie within reach; the empty
    // result must come from refusing the position.
    EXPECT_TRUE(wq::props_near(p, 0, 0, 1e12, 1e13).empty());
    EXPECT_TRUE(wq::houses_near(r.patch, t, 1e12, 0, 100).empty());
    EXPECT_TRUE(wq::building_details(p, 1, 0, 1e12, 1e13).empty());
    // Halfway along, the line passes depth 0 inside the slab, so sampling it would report a block.
    EXPECT_EQ(wq::clear_share(&slab, t, 0, 0, -1e12, 0, 0, 1e12), 1.0);
    // Areas wider than any region give nothing at once: a walk over such an
    // area would take hours, so a bound of a minute tells the two apart on
    // any machine, however loaded.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wq::trees_near(p, t, 0, 0, 0, 1e9).empty());
    EXPECT_TRUE(wq::houses_near(r.patch, t, 0, 0, 1e9).empty());
    EXPECT_TRUE(wq::lone_trees(p, 0, 0, 1e9).empty());
    EXPECT_TRUE(wq::rocks_near(p, t, 0, 0, 0, 1e9, 0).empty());
    // The bound covers the four wide queries together, measured on a clock that does not jump when
    // the system time is set.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
}

TEST(WorldQueries, NothingPublishedGivesEmptyResults) {
    const kvo::Terrain* t = region().terrain.get();
    EXPECT_EQ(wq::ground(nullptr, 0, 0, 9), "");
    EXPECT_TRUE(wq::trees_near(nullptr, t, 0, 0, 0, 50).empty());
    // The trees need the terrain for their height, so a missing terrain empties the result even
    // though the patch is there.
    EXPECT_TRUE(wq::trees_near(region().patch.get(), nullptr, 0, 0, 0, 50).empty());
    EXPECT_TRUE(wq::lone_trees(nullptr, 0, 0, 50).empty());
    EXPECT_TRUE(wq::rocks_near(nullptr, t, 0, 0, 0, 50, 0).empty());
    EXPECT_TRUE(wq::props_near(nullptr, 0, 0, 0, 50).empty());
    EXPECT_TRUE(wq::houses_near(nullptr, t, 0, 0, 50).empty());
    EXPECT_TRUE(wq::building_details(nullptr, 1, 0, 0, 50).empty());
    // A region without a cover grid or props has no trees, rocks or props.
    kvo::WorldPatch bare = *region().patch;
    // Only the copy is stripped; the shared region keeps its data. The areas asked for below are
    // ones that hold records in the full region, so the empty results are due to the missing data.
    bare.cover.clear();
    bare.props.reset();
    EXPECT_TRUE(wq::trees_near(&bare, t, -150, -150, 0, 50).empty());
    EXPECT_TRUE(wq::lone_trees(&bare, -320, -320, 640).empty());
    EXPECT_TRUE(wq::rocks_near(&bare, t, 100, 150, 0, 200, 0).empty());
    EXPECT_TRUE(wq::props_near(&bare, 0, 30, -130, 100).empty());
}

}  // namespace
