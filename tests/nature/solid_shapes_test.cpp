#include "nature/solid_shapes.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "nature/rock_library.hpp"
#include "nature/solid_feed.hpp"
#include "testing/test_support.hpp"
#include "testing/comma_locale.hpp"

namespace {

using nlohmann::json;

std::string text(double v) { return json(v).dump(); }

TEST(SolidShapeNumbers, RoundingAndText) {
    struct Case {
        double v;
        std::string text;
    };
    const Case cases[] = {
        {kvo::feed_q6(0.0000004), "0.0"},
        {kvo::feed_q6(-0.0000004), "-0.0"},
        {kvo::feed_q6(0.0000015), "2e-06"},
        {kvo::feed_q6(0.7071067811865476), "0.707107"},
        {kvo::feed_r4(-0.00004), "-0.0"},
        {kvo::feed_r4(2.0), "2.0"},
        {kvo::feed_r4(1234.56785), "1234.5679"},
        {kvo::feed_r4(-1.00005), "-1.0001"},
        {kvo::feed_r3(0.0005), "0.001"},
        {kvo::feed_r3(-12.3456), "-12.346"},
        {0.0001, "0.0001"},
        {5e-5, "5e-05"},
        {1e15, "1e+15"},
        {999999999999999.9, "999999999999999.9"},
        {NAN, "null"},
        {INFINITY, "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(c.v), c.text) << c.v;
}

TEST(SolidShapeNumbers, SameTextUnderACommaLocale) {
    zwtest::CommaLocale comma(LC_NUMERIC);
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma installed";
    const std::string a = kvo::planes_json({{0.6, 0.8, 0.0, 12.5, 1}}, {1.5, 0.0, 0.0}).dump();
    const std::string b = kvo::tree_shape_key(2, 5, 1234);
    comma.restore();
    EXPECT_EQ(a, "[[0.6,0.8,0.0,11.6,1]]");
    EXPECT_EQ(b, "t2_5_1234");
}

TEST(SolidShapeKeys, Form) {
    EXPECT_EQ(kvo::tree_shape_key(2, 5, 13), "t2_5_13");
    EXPECT_EQ(kvo::tree_shape_key(1, 3, 2), "t1_3_2");
    EXPECT_EQ(kvo::tree_shape_key(0, -1, 0), "t0_-1_0");
    EXPECT_EQ(kvo::rock_shape_key(11), "r11");
}

TEST(SolidShapePlanes, JoinedFlagAndOrigin) {
    const std::vector<kvo::HullPlane> planes = {
        {1.0, 0.0, 0.0, 10.0, 0},
        {0.0, -1.0, 0.0, 3.0, 1},
        {0.0, 0.0, 1.0, -2.5, 0},
    };
    const json j = kvo::planes_json(planes, {4.0, 2.0, -1.0});
    // d moves by n . origin: 10 - 4, 3 - (-2), -2.5 - (-1).
    EXPECT_EQ(j.dump(), "[[1.0,0.0,0.0,6.0],[0.0,-1.0,0.0,5.0,1],[0.0,0.0,1.0,-1.5]]");
    EXPECT_EQ(j[0].size(), 4u);
    EXPECT_EQ(j[1].size(), 5u);
    EXPECT_TRUE(j[1][4].is_number_integer());
    EXPECT_EQ(kvo::planes_json({}, {0, 0, 0}).dump(), "[]");
}

TEST(SolidShapePlanes, OffsetUsesTheUnroundedNormal) {
    // q(0.6000004) is 0.6, but the offset is moved with the unrounded value.
    const json j = kvo::planes_json({{0.6000004, 0.0, 0.0, 0.0, 0}}, {1000.0, 0.0, 0.0});
    EXPECT_EQ(j.dump(), "[[0.6,0.0,0.0,-600.0004]]");
}

// A model with two branches, two capsules and a 2 x 3 x 2 (x, y, z) voxel grid.
kvo::TreeModel small_model() {
    kvo::TreeModel m;
    m.kind = 3;
    kvo::TreeBranch trunk;
    trunk.points = {{0, 0, 0}, {0, 1, 0}};
    trunk.radii = {0.05, 0.02};
    kvo::TreeBranch limb;
    limb.parent = 0;
    limb.points = {{0, 0.5, 0}, {0.3, 0.8, -0.1}};
    limb.radii = {0.012345, 0.00004};
    m.branches = {trunk, limb};
    m.branch_lengths = {1.0, 0.123456789};
    m.capsules.push_back({{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}, 0.05, 0.04, 0, 0.0});
    m.capsules.push_back({{0.0, 0.5, 0.0}, {0.3, 0.8, -0.1}, 0.012, 0.001, 1, 0.25});
    m.voxel_lo = {-0.5, 0.25, -0.75};
    m.voxel_cell = 0.25;
    m.voxel_n = {2, 3, 2};
    m.voxels.assign(12, 0);
    return m;
}

TEST(SolidShapeTree, MembersAndValues) {
    const json j = kvo::tree_json(small_model(), "t1_3_0");
    const std::string t = j.dump();
    // Members in byte order of their keys.
    EXPECT_EQ(t.rfind("{\"branches\":", 0), 0u) << t;
    EXPECT_LT(t.find("\"capsules\""), t.find("\"foliage\""));
    EXPECT_LT(t.find("\"foliage\""), t.find("\"name\""));
    EXPECT_EQ(j["name"], "t1_3_0");
    EXPECT_EQ(j["branches"].dump(), "[[-1,1.0,0.05,0.02],[0,0.1235,0.0123,0.0]]");
    // north = -z, east = x, down = -y, in model units.
    EXPECT_EQ(j["capsules"][0].dump(), "[-0.3,0.1,-0.2,-0.6,0.4,-0.5,0.05,0.04,0,0.0]");
    EXPECT_EQ(j["capsules"][1].dump(), "[-0.0,0.0,-0.5,0.1,0.3,-0.8,0.012,0.001,1,0.25]");
    const json& f = j["foliage"];
    EXPECT_EQ(f.dump().rfind("{\"cell\":0.25,\"lo\":", 0), 0u) << f.dump();
    // lo: least north -(z0 + nz cell), east x0, least down -(y0 + ny cell).
    EXPECT_EQ(f["lo"].dump(), "[0.25,-0.5,-1.0]");
    EXPECT_EQ(f["n"].dump(), "[2,2,3]");
    EXPECT_EQ(f["runs"].dump(), "[12]");
}

// The runs of a grid, visited top layer first, then east, north fastest.
std::string runs_of(const kvo::TreeModel& m) { return kvo::tree_json(m, "k")["foliage"]["runs"].dump(); }

TEST(SolidShapeTree, FoliageRunsVisitOrder) {
    kvo::TreeModel m = small_model();  // nx 2, ny 3, nz 2; index x + nx (z + nz y)
    const auto at = [&](int x, int y, int z) -> std::uint8_t& { return m.voxels[x + 2 * (z + 2 * y)]; };
    // The first visited cell is x 0, top layer y 2, z 1 (northmost): occupied
    // cells first make the list start with 0.
    at(0, 2, 1) = 1;
    EXPECT_EQ(runs_of(m), "[0,1,11]");
    // North runs fastest: (0, 2, 0) follows (0, 2, 1).
    at(0, 2, 0) = 1;
    EXPECT_EQ(runs_of(m), "[0,2,10]");
    // Then east: (1, 2, 1) is the third cell, the bottom layer's last (1, 0, 0) the twelfth.
    m.voxels.assign(12, 0);
    at(1, 2, 1) = 1;
    at(1, 0, 0) = 1;
    EXPECT_EQ(runs_of(m), "[2,1,8,1]");
    // Any non-zero byte is occupied.
    m.voxels.assign(12, 7);
    EXPECT_EQ(runs_of(m), "[0,12]");
}

TEST(SolidShapeTree, RunsMatchAnIndependentCount) {
    kvo::TreeModel m = small_model();
    m.voxel_n = {3, 4, 5};
    m.voxels.resize(60);
    for (std::size_t i = 0; i < m.voxels.size(); ++i) m.voxels[i] = (i * 7 + i / 5) % 3 == 0;
    std::string grid;
    for (std::uint8_t v : m.voxels) grid += v ? '1' : '0';
    // Python reads the grid with its own indexing and writes the runs.
    const char* prog = R"PY(
import sys, json
nx, ny, nz = 3, 4, 5
g = sys.stdin.read().strip()
cells = [g[c + nx * ((nz - 1 - b) + nz * (ny - 1 - a))] == '1'
         for a in range(ny) for c in range(nx) for b in range(nz)]
runs, prev, run = [], False, 0
for v in cells:
    if v == prev: run += 1
    else: runs.append(run); prev = v; run = 1
runs.append(run)
print(json.dumps(runs, separators=(',', ':')))
)PY";
    const zwtest::RunResult r = zwtest::run_python(prog, {}, grid);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runs_of(m) + "\n", r.out);
}

TEST(SolidShapeRock, PlanesOfTheLibraryModel) {
    for (int v : {0, 7, 11}) {
        const json j = kvo::rock_shape_json(v);
        const kvo::RockModel& m = kvo::rock_library()[static_cast<std::size_t>(v)];
        EXPECT_EQ(j["name"], "r" + std::to_string(v));
        ASSERT_EQ(j["convexes"].size(), 1u);
        EXPECT_EQ(j["convexes"][0], kvo::planes_json(m.planes, {0, 0, 0}));
        ASSERT_EQ(j["convexes"][0].size(), m.planes.size());
        EXPECT_EQ(j.dump().rfind("{\"convexes\":[[[", 0), 0u);
        const json& p = j["convexes"][0][0];
        EXPECT_EQ(p[0].get<double>(), kvo::feed_q6(m.planes[0].nx));
        EXPECT_EQ(p[3].get<double>(), kvo::feed_r4(m.planes[0].d));
    }
}

}  // namespace
