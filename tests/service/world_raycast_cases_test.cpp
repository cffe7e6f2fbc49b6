// The world raycast on small synthetic regions: terrain, buildings, the
// long-segment rule, tree trunks, empty cover and pylon members.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "service/world_raycast.hpp"
#include "service/world_raycast_fixture.hpp"

namespace {

using kvo::vec3;
using kvo::Vec3;

void expect_vec(const Vec3& a, const Vec3& b, double tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

// Flat ground at 0 with its east edge rising to 100 m (a wall of terrain
// between east 585 and 600), a flat-roofed building of 10 x 10 m around
// (50, 50) and a steel pylon at (30, 10).
struct Town {
    std::shared_ptr<kvo::WorldPatch> patch = rayfix::flat();
    kvo::Terrain terrain{0, 0, 1, 2, std::vector<double>(4, 0.0)};

    Town() {
        for (int r = 0; r < 81; ++r) patch->down[static_cast<std::size_t>(r) * 81 + 80] = -100.0;
        // Taller than 22 m: always a flat roof.
        patch->set_buildings({zwfeed::square_building(50, 50, 5, 25)});
        patch->power = std::make_shared<const kvo::PowerSet>(std::vector<kvo::PowerItem>{zwfeed::pylon(77, 0, 30, 10)});
        terrain = zwnature::terrain_of(*patch);
    }
    std::optional<kvo::RayHit> cast(const Vec3& from, const Vec3& to) const {
        return kvo::world_raycast(*patch, terrain, from, to);
    }
};

TEST(WorldRaycast, TerrainBuildingsAndTheReach) {
    const Town town;
    const double eaves = town.patch->buildings->buildings[0].eaves;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Vec3 from, to;
        const char* kind;  // nullptr: no hit
        double fraction;
        double tol;  // on the fraction
        Vec3 normal;
    } cases[] = {
        {"start below the ground", vec3(0, 0, 5), vec3(0, 10, -10), "ground", 0.0, 0.0, vec3(0, 0, -1)},
        {"100 m above to 10 m below", vec3(-100, -100, -100), vec3(-100, -100, 10), "ground", 100.0 / 110.0,
         0.01 / 110, vec3(0, 0, -1)},
        {"5000 m up-down, ground 1000 m out", vec3(0, 0, -1000), vec3(0, 0, 4000), "ground", 0.2, 0.01 / 5000,
         vec3(0, 0, -1)},
        {"5000 m level, terrain wall 1000 m out", vec3(0, -407.5, -50), vec3(0, 4592.5, -50), "ground", 0.2,
         0.01 / 5000, vec3(0, -0.988936, -0.148340)},
        {"5000 m, nothing in the first 2000 m", vec3(0, 0, -3000), vec3(0, 0, 2000), nullptr, 0, 0, {}},
        {"5000 m level, the wall 3092 m out", vec3(0, -2500, -50), vec3(0, 2500, -50), nullptr, 0, 0, {}},
        {"roof from above", vec3(50, 50, -100), vec3(50, 50, 10), "building", (eaves + 100) / 110, 1e-9,
         vec3(0, 0, -1)},
        {"wall from the south", vec3(30, 52, -5), vec3(70, 52, -5), "building", 15.0 / 40, 0.11 / 40,
         vec3(-1, 0, 0)},
        {"wall from the east", vec3(48, 80, -5), vec3(48, 40, -5), "building", 25.0 / 40, 0.11 / 40,
         vec3(0, 1, 0)},
        // Below the ground and inside the building's footprint prism at once.
        {"building and terrain at one fraction", vec3(50, 50, 0.1), vec3(50, 50, -50), "ground", 0.0, 0.0,
         vec3(0, 0, -1)},
        {"a pylon member", vec3(29.5, 0, -10), vec3(29.5, 20, -10), "pylon", 9.8 / 20, 1e-6, vec3(0, -1, 0)},
        {"zero length", vec3(0, 0, 5), vec3(0, 0, 5), nullptr, 0, 0, {}},
        {"not a number", vec3(nan, 0, -5), vec3(0, 0, 5), nullptr, 0, 0, {}},
        {"an infinite end", vec3(0, 0, -5), vec3(0, 0, inf), nullptr, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hit = town.cast(c.from, c.to);
        if (!c.kind) {
            EXPECT_FALSE(hit) << hit->kind << " at " << hit->fraction;
            continue;
        }
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->kind, c.kind);
        EXPECT_NEAR(hit->fraction, c.fraction, c.tol);
        expect_vec(hit->normal, c.normal, 1e-4);
        // The point lies on the segment as the caller gave it.
        expect_vec(hit->point, c.from + (c.to - c.from) * hit->fraction, 1e-6);
        if (c.fraction == 0.0) expect_vec(hit->point, c.from, 0.0);
    }
}

// A tree trunk is a cylinder without caps; segments 600 m long and more
// see only the terrain and the buildings.
TEST(WorldRaycast, TreesHousesAndLongSegments) {
    const auto patch = rayfix::forest_and_town();
    const kvo::Terrain terrain = zwnature::terrain_of(*patch);
    const auto tree = rayfix::find_tree(*patch, terrain, 20, -20);
    ASSERT_TRUE(tree);
    const auto cast = [&](const Vec3& a, const Vec3& b) { return kvo::world_raycast(*patch, terrain, a, b); };
    const Vec3 axis = vec3(tree->north, tree->east, 0);
    const double top = tree->ground - tree->height;

    // Straight down through the trunk's circle from above its top.
    auto hit = cast(axis + vec3(0, 0, top - 5), axis + vec3(0, 0, tree->ground + 1));
    ASSERT_TRUE(hit);
    EXPECT_NE(hit->kind, "tree");
    // Starting inside the trunk below its top.
    hit = cast(axis + vec3(0, 0, top + 1), axis + vec3(0, 10, top + 1));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->kind, "tree");
    EXPECT_EQ(hit->fraction, 0.0);
    // From the side: the trunk's surface, facing the start.
    hit = cast(axis + vec3(0, -6, -1), axis + vec3(0, 6, -1));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->kind, "tree");
    EXPECT_NEAR(hit->point.y, tree->east - tree->radius, 1e-9);
    expect_vec(hit->normal, vec3(0, -1, 0), 1e-9);

    // A level line 1 m above the ground through the trunk and a house.
    const auto houses = rayfix::houses_near(patch, terrain, 0, 60, 60);
    ASSERT_FALSE(houses.empty());
    const kvo::House& house = houses.front();
    const Vec3 h = vec3(-house.z, house.x, -1);
    const Vec3 t = vec3(tree->north, tree->east, -1);
    const Vec3 u = (h - t) * (1.0 / kvo::length(h - t));
    hit = cast(t - u * 5, h + u * 5);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->kind == "tree" || hit->kind == "house") << hit->kind;
    const Vec3 mid = (t + h) * 0.5;
    EXPECT_FALSE(cast(mid - u * 350, mid + u * 350));
}

// Without cover no rock, house or tree is derived; the same segments over
// the covered region do meet them.
TEST(WorldRaycast, EmptyCoverNeverReportsRocksHousesOrTrees) {
    const auto covered = zwfeed::mixed_region();
    auto bare = std::make_shared<kvo::WorldPatch>(*covered);
    bare->cover.clear();
    const kvo::Terrain terrain = zwnature::terrain_of(*covered);
    std::mt19937_64 rng(40);
    std::uniform_real_distribution<double> pos(-150, 150), up(1, 15), dir(-1, 1);
    std::map<std::string, int> with, without;
    for (int k = 0; k < 400; ++k) {
        const double n = pos(rng), e = pos(rng);
        const Vec3 from = vec3(n, e, terrain.sample(n, e).height - up(rng));
        const Vec3 to = from + vec3(dir(rng), dir(rng), dir(rng) * 0.3) * 40.0;
        if (const auto h = kvo::world_raycast(*covered, terrain, from, to)) ++with[h->kind];
        if (const auto h = kvo::world_raycast(*bare, terrain, from, to)) ++without[h->kind];
    }
    EXPECT_GT(with["tree"] + with["house"] + with["rock"], 0);
    for (const char* kind : {"rock", "house", "tree"}) EXPECT_EQ(without.count(kind), 0u) << kind;
}

TEST(WorldRaycast, TrunkRadius) {
    struct Case {
        std::int32_t kind;
        double height, radius;
    } cases[] = {{5, 0.5, 0.3}, {5, 10, 1.5}, {8, 2, 0.4}, {8, 10, 0.8}, {8, 30, 1.6},
                 {12, 10, 0.5}, {1, 20, 0.32}, {0, 0, 0.08}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(kvo::tree_trunk_radius(c.kind, c.height), c.radius) << c.kind;
}

}  // namespace
