/*
 * Checks the solids made from placed rocks, first for single rocks and then for the set kept
 * around a moving centre. rock_solid turns the planes of a library model into one convex hull; the
 * tests place the model's corners on their own and require them to fit it. RockSolids takes its
 * region through set_data, and update then selects the rocks within reach of a centre, filling
 * rocks, ids and solids side by side. Its generation number tells users that this content has
 * changed, and its choice of rocks is compared with a plain scan over the cells.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "testing/forest_fixture.hpp"
#include "nature/rock_library.hpp"
#include "nature/rock_placement.hpp"
#include "nature/rock_solids.hpp"

namespace {

using zwnature::region;
using zwnature::terrain_of;

// Every model corner, placed as the rock places it, lies inside (or on) every
// plane of the solid, and each face's corners lie on one of its planes.
void expect_hull_fits_model(const kvo::Rock& rock, const kvo::SolidObject& s) {
    // The variant indexes the library directly, so callers must pass a rock with a variant from 0
    // to 11.
    const kvo::RockModel& m = kvo::rock_library()[rock.variant];
    ASSERT_EQ(s.convexes.size(), 1u);
    const auto& hull = s.convexes[0];
    ASSERT_EQ(hull.size(), m.planes.size());
    const double c = std::cos(rock.yaw), sn = std::sin(rock.yaw);
    for (const auto& tri : m.triangles) {
        double on = 1e9;
        for (const auto& v : tri) {
            // Rock coordinates become north = -z, east = x and down = -y. With yaw 0, hscale 2 and
            // z = -10, a corner at (1, 0, 0) lands at north 12.
            const double n = -rock.z + (v[0] * c - v[1] * sn) * rock.hscale;
            const double e = rock.x + (v[0] * sn + v[1] * c) * rock.hscale;
            const double d = -rock.y + v[2] * rock.vscale;
            for (const auto& p : hull) {
                // Unequal hscale and vscale change the length of a normal, so it must be made a
                // unit vector again; only then are the differences below distances in metres.
                EXPECT_NEAR(p.nx * p.nx + p.ny * p.ny + p.nz * p.nz, 1.0, 1e-12);
                EXPECT_LE(p.nx * n + p.ny * e + p.nz * d, p.d + 1e-6);
                on = std::min(on, std::fabs(p.nx * n + p.ny * e + p.nz * d - p.d));
            }
        }
        EXPECT_LT(on, 1e-6);
    }
    for (const auto& p : hull) EXPECT_EQ(p.joined, 0);
}

TEST(RockSolid, PlacedExample) {
    kvo::Rock r;
    r.variant = 3;
    r.yaw = 0;
    r.hscale = 2;
    r.vscale = 1;
    r.x = 5;
    r.z = -10;
    r.y = 3;
    const kvo::RockModel& m = kvo::rock_library()[3];
    const kvo::SolidObject s = kvo::rock_solid(r, 77);
    EXPECT_EQ(s.id, 77u);
    EXPECT_EQ(s.x, 10);
    EXPECT_EQ(s.y, 5);
    // z points down, so the base lies at the model's bottom times vscale, less the rock's y of 3.
    EXPECT_EQ(s.z, m.bottom - 3);
    // Widths grow with hscale, here 2, and heights with vscale, here 1.
    EXPECT_EQ(s.radius, m.radius * 2);
    EXPECT_EQ(s.height, m.bottom + m.top);
    EXPECT_TRUE(s.capsules.empty());
    EXPECT_TRUE(s.branches.empty());
    EXPECT_FALSE(s.shape);
    expect_hull_fits_model(r, s);
    // The bottom plane of the model sits at the solid's base.
    const auto& bottom = s.convexes[0].back();
    EXPECT_EQ(bottom.nz, 1.0);
    EXPECT_NEAR(bottom.d, s.z, 1e-12);
}

TEST(RockSolid, TurnedAndStretchedHullsFitTheirModels) {
    for (int v = 0; v < 12; ++v) {
        kvo::Rock r;
        r.variant = v;
        // Yaw runs from 0.7 to 10.6, past a full turn, while hscale grows from 0.4 to 11.4 and
        // vscale falls to 0.85, so both tall and flat shapes occur.
        r.yaw = 0.7 + v * 0.9;
        r.hscale = 0.4 + v;
        r.vscale = 2.5 - v * 0.15;
        r.x = -40 + v;
        r.z = 17.5;
        r.y = -4;
        expect_hull_fits_model(r, kvo::rock_solid(r, 1));
    }
}

TEST(RockSolid, UnknownVariantMakesNoHull) {
    kvo::Rock r;
    // 12 is the first index past the library. The solid still gets its id, but no hull.
    r.variant = 12;
    const kvo::SolidObject s = kvo::rock_solid(r, 5);
    EXPECT_EQ(s.id, 5u);
    EXPECT_TRUE(s.convexes.empty());
    r.variant = -1;
    EXPECT_TRUE(kvo::rock_solid(r, 5).convexes.empty());
}

TEST(RockSolid, Ids) {
    EXPECT_EQ(kvo::large_rock_id(0, 0), 0xA6ull << 56);
    EXPECT_EQ(kvo::small_rock_id(3, 4), (0xA5ull << 56) | (3ull << 28) | 4ull);
    // The top byte holds the kind, then come 28 bits for i and 28 for j. A negative index is cut
    // to its low 28 bits, so -1 becomes 0xFFFFFFF; uncut, its sign bits would overwrite the kind.
    EXPECT_EQ(kvo::large_rock_id(-1, 2), (0xA6ull << 56) | (0xFFFFFFFull << 28) | 2ull);
    EXPECT_EQ(kvo::small_rock_id(5, -2), (0xA5ull << 56) | (5ull << 28) | 0xFFFFFFEull);
    EXPECT_EQ(kvo::solid_id_top8(kvo::large_rock_id(-123456, 98765)), 0xA6u);
}

class RockSolidSource : public ::testing::Test {
protected:
    std::shared_ptr<kvo::WorldPatch> patch = region(30, 40);
    // Members are initialised in the order they are declared, so patch must stay above terrain,
    // which reads it.
    kvo::Terrain terrain = terrain_of(*patch);
    kvo::RockSolids make() {
        kvo::RockSolids s;
        s.set_data(patch);
        return s;
    }
};

TEST_F(RockSolidSource, RebuildRuleAndStableIds) {
    kvo::RockSolids s = make();
    s.update({0, 0, 0}, terrain, 40);
    ASSERT_FALSE(s.solids().empty());
    EXPECT_EQ(s.generation(), 1u);
    EXPECT_EQ(s.rocks.size(), s.solids().size());
    EXPECT_EQ(s.ids.size(), s.solids().size());
    const std::vector<std::uint64_t> first = s.ids;
    for (std::size_t k = 0; k < s.ids.size(); ++k) EXPECT_EQ(s.solids()[k].id, s.ids[k]);
    std::set<std::uint64_t> unique(first.begin(), first.end());
    EXPECT_EQ(unique.size(), first.size());
    // A move of 1.9 m is too short for a rebuild, so the generation stays at 1.
    s.update({1.9, 0, 0}, terrain, 40);
    EXPECT_EQ(s.generation(), 1u);
    s.update({60, -30, 0}, terrain, 40);
    EXPECT_EQ(s.generation(), 2u);
    s.update({0, 0, 0}, terrain, 40);
    EXPECT_EQ(s.generation(), 3u);
    // Coming back to the first centre must give the same ids in the same order, whatever was
    // selected in between.
    EXPECT_EQ(s.ids, first);
    // A larger reach at the same point rebuilds.
    s.update({0, 0, 0}, terrain, 80);
    EXPECT_EQ(s.generation(), 4u);
    EXPECT_GT(s.ids.size(), first.size());
    s.invalidate();  // the default: nothing happens
    s.update({0, 0, 0}, terrain, 80);
    EXPECT_EQ(s.generation(), 4u);
}

TEST_F(RockSolidSource, SelectionMatchesTheCells) {
    kvo::RockSolids s = make();
    const double n = -25, e = 35, radius = 30, R = radius + 5;
    s.update({n, e, 0}, terrain, radius);
    std::set<std::uint64_t> want;
    // Forty cells of 10 m reach 400 m each way, far beyond the farthest large rock that can be
    // selected.
    for (int j = -40; j < 40; ++j)
        for (int i = -40; i < 40; ++i) {
            kvo::Rock r;
            // As z is minus north, r.z + n is the north distance. A large rock counts from farther
            // away by 1.5 times its hscale: with hscale 10 the limit is 15 + 35 = 50 m.
            if (kvo::large_rock(*patch, terrain, i, j, r) && std::hypot(r.x - e, r.z + n) <= r.hscale * 1.5 + R)
                want.insert(kvo::large_rock_id(i, j));
        }
    int small_tiny = 0;
    for (int j = -60; j < 60; ++j)
        for (int i = -60; i < 60; ++i) {
            kvo::Rock r;
            if (!kvo::small_rock(*patch, terrain, i, j, r) || std::hypot(r.x - e, r.z + n) > R) continue;
            // A small rock needs a width of 0.5 m, an hscale of 0.25, to get a solid.
            if (2 * r.hscale >= 0.5)
                want.insert(kvo::small_rock_id(i, j));
            else
                ++small_tiny;  // exists for drawing, too small for a solid
        }
    EXPECT_GT(small_tiny, 0);
    const std::set<std::uint64_t> got(s.ids.begin(), s.ids.end());
    // Sets ignore order, so the order of large and small rocks is checked separately below.
    EXPECT_EQ(got, want);
    // Some large rock lies beyond the reach and is still taken for its size.
    bool beyond = false;
    for (const kvo::Rock& r : s.rocks)
        if (r.hscale >= 7 && std::hypot(r.x - e, r.z + n) > R) beyond = true;
    EXPECT_TRUE(beyond);
    // Large rocks first, then small ones.
    bool small_seen = false;
    for (std::uint64_t id : s.ids) {
        if (kvo::solid_id_top8(id) == 0xA5) small_seen = true;
        else EXPECT_FALSE(small_seen);
    }
}

TEST_F(RockSolidSource, RadiusCappedAt160) {
    // Two separate sources, since a second update on one of them could be answered from what it
    // already holds.
    kvo::RockSolids a = make(), b = make();
    a.update({10, 10, 0}, terrain, 1000);
    b.update({10, 10, 0}, terrain, 160);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_FALSE(a.ids.empty());
}

TEST(RockSolidSourceEmpty, GenerationOnlyWithSolids) {
    const auto flat = region(60, 0);
    const kvo::Terrain t = terrain_of(*flat);
    kvo::RockSolids none;
    none.update({0, 0, 0}, t, 40);  // no region
    EXPECT_EQ(none.generation(), 0u);
    EXPECT_TRUE(none.solids().empty());

    const auto snow = region(70, 40);
    kvo::RockSolids s;
    s.set_data(snow);
    s.update({0, 0, 0}, terrain_of(*snow), 40);
    EXPECT_EQ(s.generation(), 0u);
    // An update that finds nothing still leaves the source valid, though the generation stays at
    // 0.
    EXPECT_EQ(s.valid(), 1);

    // Had solids, then none: the generation rises once.
    const auto slope = region(30, 40);
    const kvo::Terrain ts = terrain_of(*slope);
    kvo::RockSolids r;
    r.set_data(slope);
    r.update({0, 0, 0}, ts, 40);
    ASSERT_EQ(r.generation(), 1u);
    r.set_enabled(false);
    // The centre and reach are unchanged, yet switching the source off must still empty it.
    r.update({0, 0, 0}, ts, 40);
    EXPECT_EQ(r.generation(), 2u);
    EXPECT_TRUE(r.solids().empty());
    EXPECT_TRUE(r.rocks.empty());
    // Nothing is left to remove, so even a 50 m move does not raise the generation again.
    r.update({50, 0, 0}, ts, 40);
    EXPECT_EQ(r.generation(), 2u);
    // A terrain of one node and a damaged centre find nothing.
    kvo::RockSolids q;
    q.set_data(slope);
    q.update({NAN, 0, 0}, ts, 40);
    EXPECT_TRUE(q.solids().empty());
    EXPECT_TRUE(r.parts_at(0, {}).empty());
    EXPECT_EQ(r.foliage_at(0, {}), (std::pair<double, double>{0.0, 0.0}));
}

}  // namespace
