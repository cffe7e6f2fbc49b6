// Sun shade map: guards and layout, the sweep against a Python reference, and
// the shadow and cover of terrain, buildings, trees, houses, props and objects
// outside the area on small regions.
#include "native/sun_shade.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "model/cover_class.hpp"
#include "nature/street_props.hpp"
#include "structures/structure_set.hpp"
#include "viewer/native/pack_fixture.hpp"
#include "testing/test_support.hpp"

namespace {

using Sun = std::array<double, 3>;

// A region of nodes x nodes heights `step` apart centred on the origin, with
// the given buildings on flat ground (the building set is finished on down 0)
// and the terrain made from the same heights.
struct World {
    std::shared_ptr<kvo::WorldPatch> patch;
    std::shared_ptr<kvo::Terrain> terrain;
};

World world(int nodes, double step, const std::function<double(double, double)>& down = {},
            std::vector<kvo::Building> buildings = {}) {
    World w;
    w.patch = packtest::region(std::move(buildings));
    w.patch->step = step;
    w.patch->size = nodes;
    const double half = (nodes - 1) * step / 2;
    for (int r = 0; r < nodes; ++r)
        for (int c = 0; c < nodes; ++c) w.patch->down.push_back(down ? down(-half + r * step, -half + c * step) : 0.0);
    w.terrain = std::make_shared<kvo::Terrain>(static_cast<kvo::TerrainGrid>(*w.patch));
    return w;
}

// Shadow and cover bytes of map cell (r, k).
struct Bytes2 {
    const kvo::SunShadeMap& map;
    int size;
    int shadow(int r, int k) const { return map.bytes[2 * static_cast<std::size_t>(r * size + k)]; }
    int cover(int r, int k) const { return map.bytes[2 * static_cast<std::size_t>(r * size + k) + 1]; }
    long shadow_sum() const {
        long s = 0;
        for (std::size_t i = 0; i < map.bytes.size(); i += 2) s += map.bytes[i];
        return s;
    }
    long cover_sum() const {
        long s = 0;
        for (std::size_t i = 1; i < map.bytes.size(); i += 2) s += map.bytes[i];
        return s;
    }
};

// A block with a flat roof: the extra point on its southern side keeps the
// building set from giving the rectangle a pitched roof.
kvo::Building block(double n, double e, double dn, double de, double height) {
    return packtest::building(
        {packtest::ring({{n, e}, {n, e + de / 2}, {n, e + de}, {n + dn, e + de}, {n + dn, e}})}, height);
}

kvo::SunShadeMap shade(const World& w, double x, double z, double step, int size, Sun sun, bool trees = false,
                       bool houses = true) {
    return kvo::sun_shade_map(w.patch, *w.terrain, x, z, step, size, sun, trees, houses);
}

TEST(SunShade, RefusedInputsAndLayout) {
    const World w = world(17, 10);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        bool region;
        double x, step;
        int size;
        Sun sun;
    };
    const Case cases[] = {
        {"no region", false, 0, 1, 8, {0.5, 0.5, 0}},
        {"size 1", true, 0, 1, 1, {0.5, 0.5, 0}},
        {"size 4097", true, 0, 1, 4097, {0.5, 0.5, 0}},
        {"step 0", true, 0, 0, 8, {0.5, 0.5, 0}},
        {"step below 0", true, 0, -1, 8, {0.5, 0.5, 0}},
        {"step not finite", true, 0, nan, 8, {0.5, 0.5, 0}},
        {"sun at the horizon", true, 0, 1, 8, {1, 0, 0}},
        {"sun below", true, 0, 1, 8, {1, -0.2, 0}},
        {"sun not finite", true, 0, 1, 8, {nan, 0.5, 0}},
        {"centre not finite", true, nan, 1, 8, {0.5, 0.5, 0}},
        {"centre too far", true, 2e8, 1, 8, {0.5, 0.5, 0}},
        {"extended side above 8192", true, 0, 0.05, 4096, {0.5, 0.5, 0}},
        {"extended half side above 10 km", true, 0, 5, 4000, {0.5, 0.5, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = kvo::sun_shade_map(c.region ? w.patch : nullptr, *w.terrain, c.x, 0, c.step, c.size, c.sun,
                                          true, true);
        EXPECT_TRUE(m.bytes.empty());
        EXPECT_TRUE(m.floats.empty());
    }
    // A step of 0.001 m would need 400,000 cells of margin: refused before any
    // work (the map itself would take hours; a minute's bound holds on any machine).
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(shade(w, 0, 0, 0.001, 64, {0.5, 0.5, 0}).bytes.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));

    // Size 5: 50 bytes, then 2 x 2 floats (the last row and column have none).
    const auto m = shade(w, 0, 0, 2, 5, {0.3, 0.8, 0.2});
    EXPECT_EQ(m.bytes.size(), 50u);
    ASSERT_EQ(m.floats.size(), 4u);
    const auto all = kvo::sun_shade_bytes(m);
    ASSERT_EQ(all.size(), 66u);
    EXPECT_TRUE(std::equal(m.bytes.begin(), m.bytes.end(), all.begin()));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kvo::le::get_f32(all.data() + 50 + 4 * i), m.floats[i]);
    EXPECT_EQ(m.floats[0], 0.0f);  // flat ground at the reference
}

TEST(SunShade, OverheadSunShowsOnlyWhatStandsOnACell) {
    // A 10 m block, 20 m a side, its south-west corner 10 m north-east of the centre.
    const World w = world(33, 10, {}, {block(10, 10, 20, 20, 10)});
    const int size = 64;
    const auto m = shade(w, 0, 0, 1, size, {0, 1, 0});
    const Bytes2 b{m, size};
    // Cell (r, k) lies at x = -31.5 + k, z = -31.5 + r; the block covers x 10..30, z -30..-10.
    EXPECT_EQ(b.shadow(11, 51), 255);  // x 19.5, z -20.5: on the block
    EXPECT_EQ(b.shadow(11, 30), 0);    // west of it, in full sun
    EXPECT_EQ(b.shadow(40, 51), 0);    // south of it
    EXPECT_EQ(b.cover(11, 51), 255);
    // The float grid holds the roof over the block and the ground elsewhere.
    EXPECT_FLOAT_EQ(m.floats[static_cast<std::size_t>(5 * 32 + 25)], 10.0f);
    EXPECT_FLOAT_EQ(m.floats[static_cast<std::size_t>(20 * 32 + 5)], 0.0f);
}

TEST(SunShade, PitchedRoofsAndStructuresRaiseTheSurface) {
    // A 10 m by 20 m house, long side east-west, centred on the origin: the
    // building set gives it a pitched roof whose ridge runs along the middle.
    World w = world(33, 10, {}, {packtest::building({packtest::rect(-5, -10, 10, 20)}, 8)});
    const kvo::Building& house = w.patch->buildings->buildings.front();
    ASSERT_GT(house.roof_rise, 0.0);
    // Two structure triangles (north, east, down) south-west and south-east
    // of it: a flat one 12 m up and one rising 1 m per metre east; a vertical
    // one has no area in plan and is left out.
    const auto corner = [](double n, double e, double d) {
        kvo::MeshVertex v;
        v.position = kvo::Vec3{n, e, d};
        return v;
    };
    kvo::Structure st;
    st.vertices = {corner(-14, -14, -12), corner(-14, -4, -12), corner(-6, -14, -12),
                   corner(-14, 4, 0),     corner(-14, 14, -10), corner(-4, 4, 0),
                   corner(0, -15, 0),     corner(0, -15, -30),  corner(0, -15, -20)};
    st.indices = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<kvo::Structure> items;
    items.push_back(std::move(st));
    w.patch->structures = std::make_shared<const kvo::StructureSet>(std::move(items), std::vector<kvo::DeckLine>{});

    const int size = 32, h = 16;
    const auto m = shade(w, 0, 0, 1, size, {0, 1, 0});
    ASSERT_EQ(m.floats.size(), static_cast<std::size_t>(h * h));
    // Float cell (r2, k2) averages the cells at north 15.5 - 2 r2 and 14.5 - 2 r2,
    // east -15.5 + 2 k2 and -14.5 + 2 k2.
    const auto at = [&](int r2, int k2) { return m.floats[static_cast<std::size_t>(r2 * h + k2)]; };
    const auto roof = [&](double north) {
        return -house.eaves + house.roof_rise * std::max(0.0, 1 - std::fabs(north) / 5);
    };
    for (int r2 = 6; r2 <= 9; ++r2) {
        SCOPED_TRACE("roof row " + std::to_string(r2));
        const double n = 15.5 - 2 * r2;
        EXPECT_NEAR(at(r2, 8), (roof(n) + roof(n - 1)) / 2, 1e-5);
    }
    EXPECT_FLOAT_EQ(at(14, 1), 12.0f);  // the flat triangle
    EXPECT_FLOAT_EQ(at(14, 11), 3.0f);  // the sloped one, at east 6.5 and 7.5
    EXPECT_FLOAT_EQ(at(7, 0), 0.0f);    // under the vertical one: open ground
    EXPECT_FLOAT_EQ(at(2, 2), 0.0f);
}

TEST(SunShade, RidgeShadesTheSideAwayFromALowSun) {
    // A ridge 30 m high along the north-south line x = 0, falling off over 40 m
    // to either side (0.75 m per metre, steeper than the sun's 0.5).
    const World w = world(65, 5, [](double, double e) { return -30 * std::max(0.0, 1 - std::fabs(e) / 40); });
    const int size = 160;
    const auto m = shade(w, 0, 0, 1, size, {1, 0.5, 0}, false, false);  // sun low in the east
    const Bytes2 b{m, size};
    EXPECT_EQ(b.cover_sum(), 0);
    // Column k lies at x = -79.5 + k. The east slope is lit, the lee side dark
    // until the ray from the crest (30 m, sinking 0.5 m per metre) meets the
    // ground 60 m west of it.
    for (int r : {0, 80, 159}) {
        EXPECT_EQ(b.shadow(r, 100), 0);   // x 20.5, facing the sun
        EXPECT_EQ(b.shadow(r, 70), 255);  // x -9.5, behind the crest
        EXPECT_EQ(b.shadow(r, 40), 255);  // x -39.5, at the foot behind it
        EXPECT_GT(b.shadow(r, 21), 0);    // x -58.5, the shadow's thin end
        EXPECT_EQ(b.shadow(r, 0), 0);     // x -79.5, past its end
    }
    // The same ridge lit from straight above casts nothing.
    const auto top = shade(w, 0, 0, 1, size, {0, 1, 0}, false, false);
    EXPECT_EQ((Bytes2{top, size}.shadow_sum()), 0);
}

TEST(SunShade, WideFlatRoofShadowLength) {
    // 60 m by 60 m, 10 m high, centred on the origin, sun in the east at
    // c = 0.8, y = 0.6: the shadow surface sinks 0.75 m per metre west of the
    // wall and stays fully dark for about 10 * c / y = 13.3 m.
    const World w = world(33, 10, {}, {block(-30, -30, 60, 60, 10)});
    const int size = 128;
    const auto m = shade(w, 0, 0, 1, size, {0.8, 0.6, 0});
    const Bytes2 b{m, size};
    // Column k lies at x = -63.5 + k; the west wall is at x = -30 (k 33.5).
    EXPECT_EQ(b.shadow(64, 64), 255);
    EXPECT_EQ(b.cover(64, 64), 255);
    EXPECT_EQ(b.shadow(64, 28), 255);  // 5.5 m behind the wall
    EXPECT_EQ(b.shadow(64, 23), 255);  // 10.5 m
    EXPECT_LT(b.shadow(64, 20), 255);  // 13.5 m: falling off
    EXPECT_EQ(b.shadow(64, 10), 0);    // 23.5 m
    EXPECT_EQ(b.shadow(64, 100), 0);   // east of the block, toward the sun
    EXPECT_EQ(b.cover(64, 10), 0);
}

TEST(SunShade, ObjectsBeyondTheAreaCastIntoIt) {
    // A 100 m tower 150 m east of the area's eastern edge, low sun in the east.
    const auto tower = block(-10, 182, 20, 20, 100);
    const World with = world(97, 10, {}, {tower});
    const World without = world(97, 10);
    const int size = 64;
    const Sun sun{1, 0.3, 0};
    const Bytes2 a{shade(with, 0, 0, 1, size, sun), size};
    EXPECT_EQ(a.shadow(32, 63), 255);  // the area's eastern edge, x 31.5
    EXPECT_GT(a.shadow_sum(), 0);
    const auto m = shade(without, 0, 0, 1, size, sun);
    EXPECT_EQ((Bytes2{m, size}.shadow_sum()), 0);
}

TEST(SunShade, StreetPropsOnlyBelowOneMetre) {
    World w = world(33, 10);
    kvo::StreetProp panel;
    panel.type = 2;  // a fence panel 1.5 m high along the north axis
    panel.north = -0.25f;
    panel.east = 0.25f;
    panel.size = 1.5f;
    w.patch->props = std::make_shared<const kvo::StreetPropSet>(std::vector<kvo::StreetProp>{panel});
    const Sun sun{0, 1, 0};
    EXPECT_GT((Bytes2{shade(w, 0, 0, 0.5, 64, sun), 64}.shadow_sum()), 0);
    EXPECT_EQ((Bytes2{shade(w, 0, 0, 1, 64, sun), 64}.shadow_sum()), 0);
    EXPECT_EQ((Bytes2{shade(w, 0, 0, 0.5, 64, sun, false, false), 64}.shadow_sum()), 0);
}

TEST(SunShade, TreesAndHousesAddCoverWhenAsked) {
    struct Case {
        const char* name;
        std::uint8_t cls;
        bool trees, houses;
        bool expect;
    };
    const Case cases[] = {
        {"forest, trees on", kvo::cover_class::trees, true, false, true},
        {"forest, trees off", kvo::cover_class::trees, false, false, false},
        {"built-up, houses on", kvo::cover_class::built_up, false, true, true},
        {"built-up, houses off", kvo::cover_class::built_up, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w = world(161, 5);
        w.patch->cover.assign(161 * 161, c.cls);
        w.patch->zones.assign(11 * 11, 15);  // temperate
        const int size = 96;
        const auto m = shade(w, 0, 0, 1, size, {0.5, 0.6, 0.3}, c.trees, c.houses);
        const Bytes2 b{m, size};
        EXPECT_EQ(b.cover_sum() > 0, c.expect);
        EXPECT_EQ(b.shadow_sum() > 0, c.expect);
    }
}

// ---- The sweep against a reference written from the rule, in numpy float32.

const char* kSweepReference = R"PY(
import math, struct, sys
import numpy as np
data = open(sys.argv[1], "rb").read()
off = 0
out = []
(cases,) = struct.unpack_from("<I", data, off); off += 4
for _ in range(cases):
    n, step, sx, sy, sz = struct.unpack_from("<Idddd", data, off); off += 36
    H = np.frombuffer(data, "<f4", n * n, off).reshape(n, n).copy(); off += 4 * n * n
    c = math.hypot(sx, sz)
    if c >= 1e-6 and n >= 2:
        major_x = abs(sx) >= abs(sz)
        M, m = (sx, sz) if major_x else (sz, sx)
        sgn = 1 if M > 0 else -1
        f = m / abs(M)
        if abs(f - round(f)) < 1e-4:
            f = float(round(f))
        g = np.float32(step * (c / abs(M)) * (sy / c))
        for j in range(1, n):
            L = n - 1 - j if sgn > 0 else j
            o = math.floor(j * f) - math.floor((j - 1) * f)
            line = H[:, L] if major_x else H[L, :]
            prev = H[:, L + sgn] if major_x else H[L + sgn, :]
            lo, hi = max(0, -o), min(n, n - o)
            line[lo:hi] = np.maximum(line[lo:hi], prev[lo + o:hi + o] - g)
    out.append(H.astype("<f4").tobytes())
sys.stdout.buffer.write(b"".join(out))
)PY";

TEST(SunShade, SweepMatchesThePythonReference) {
    struct Case {
        int n;
        double step;
        Sun sun;
    };
    const Case cases[] = {
        {17, 1.0, {1.0, 0.5, 0.3}},        // x major, toward +x
        {17, 2.5, {-0.9, 0.4, 0.35}},      // x major, toward -x
        {32, 1.0, {0.2, 0.6, 1.0}},        // z major, toward +z
        {32, 0.7, {-0.45, 0.3, -0.8}},     // z major, toward -z
        {17, 1.0, {1.0, 0.5, 1.0}},        // 45 degrees: x major, one cell per line
        {32, 1.5, {-0.6, 0.35, 0.6}},      // 45 degrees, toward -x
        {32, 1.0, {1.0, 0.4, 0.99995}},    // ratio within 1e-4 of 1
        {17, 1.0, {0.5, 0.3, 0.00004}},    // ratio within 1e-4 of 0
        {32, 2.0, {0.00002, 0.7, -0.9}},   // z major, ratio within 1e-4 of 0
        {17, 1.0, {0.0, 1.0, 0.0}},        // overhead: unchanged
    };
    std::mt19937 rng(126);
    std::uniform_real_distribution<float> height(-5.0f, 40.0f);
    std::vector<std::uint8_t> input;
    kvo::le::put_u32(input, static_cast<std::uint32_t>(std::size(cases)));
    std::vector<float> expected;
    for (const Case& c : cases) {
        kvo::SunShadeGrid g;
        g.step = c.step;
        g.count = c.n;
        for (int i = 0; i < c.n * c.n; ++i) g.heights.push_back(height(rng));
        kvo::le::put_u32(input, static_cast<std::uint32_t>(c.n));
        kvo::le::put_f64(input, c.step);
        for (double v : c.sun) kvo::le::put_f64(input, v);
        for (float v : g.heights) kvo::le::put_f32(input, v);
        kvo::shadow_sweep(&g, c.sun);
        expected.insert(expected.end(), g.heights.begin(), g.heights.end());
    }
    const auto file = zwtest::temp_dir("sun-sweep") / "grids.bin";
    zwtest::write_file(file, input);
    const zwtest::RunResult r = zwtest::run_python(kSweepReference, {file.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 4 * expected.size());
    std::size_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case of size " + std::to_string(c.n) + ", sun " + std::to_string(c.sun[0]) + " " +
                     std::to_string(c.sun[2]));
        int differ = 0;
        for (int i = 0; i < c.n * c.n; ++i, ++at) {
            const float ref = kvo::le::get_f32(reinterpret_cast<const std::uint8_t*>(r.out.data()) + 4 * at);
            if (std::memcmp(&ref, &expected[at], 4) != 0) ++differ;
        }
        EXPECT_EQ(differ, 0);
    }
}

TEST(SunShade, DiagonalSunShiftsOneCellPerLine) {
    // One tall cell: under a sun at 45 degrees toward +x and +z its shadow runs
    // down the diagonal toward -x and -z, losing g per cell.
    kvo::SunShadeGrid g;
    g.count = 9;
    g.step = 2;
    g.heights.assign(81, 0.0f);
    g.heights[6 * 9 + 7] = 10.0f;  // row (z) 6, column (x) 7
    kvo::shadow_sweep(&g, {0.5, 0.5, 0.5});
    const float drop = static_cast<float>(2 * (std::sqrt(0.5) / 0.5) * (0.5 / std::sqrt(0.5)));
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 9; ++k) {
            const int t = 7 - k;
            float want = 0.0f;
            if (i == 6 && k == 7) want = 10.0f;
            else if (t > 0 && i == 6 - t) want = std::max(0.0f, 10.0f - t * drop);
            EXPECT_FLOAT_EQ(g.heights[static_cast<std::size_t>(i * 9 + k)], want) << i << "," << k;
        }
    // Malformed grids are left alone.
    kvo::SunShadeGrid bad;
    bad.count = 4;
    bad.heights.assign(15, 1.0f);
    kvo::shadow_sweep(&bad, {1, 0.5, 0});
    EXPECT_EQ(bad.heights, std::vector<float>(15, 1.0f));
    kvo::shadow_sweep(nullptr, {1, 0.5, 0});
}

}  // namespace
