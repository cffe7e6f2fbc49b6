/*
 * Tests how StructureSolids turns a shared StructureSet into the list of solids near a point. Each
 * test builds structures or landmarks, hands the set over with set_data, calls update with a
 * centre and a reach, then reads solids() and generation(). An update either keeps the last
 * selection or rebuilds it, and generation() rises by one per rebuild, so the tests use it to tell
 * the two apart.
 */
#include "structures/structure_solids.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using kvo::Structure;
using kvo::StructureSet;
using kvo::StructureSolids;
using kvo::Vec3;

Vec3 at(double x, double y, double z = 0) { return kvo::vec3(x, y, z); }

kvo::Terrain flat_terrain() { return kvo::Terrain(0, 0, 1, 2, std::vector<double>(4, 0.0)); }

// A structure at (x, y) of the given radius with one convex part (or none).
Structure item(std::uint64_t id, double x, double y, double radius, bool hulls = true) {
    Structure s;
    s.id = id;
    s.x = x;
    s.y = y;
    s.z = -1.5;
    s.radius = radius;
    s.height = 12;
    if (hulls) {
        kvo::HullPlane p;
        p.nz = -1;
        p.d = 13.5;
        p.joined = 1;
        // Two parts of unequal size, two planes and then one, so a copy that merged or reordered
        // them would fail the field checks.
        s.hulls.push_back({p, p});
        s.hulls.push_back({p});
    }
    return s;
}

std::shared_ptr<const StructureSet> set_of(std::vector<Structure> items) {
    return std::make_shared<const StructureSet>(std::move(items), std::vector<kvo::DeckLine>{});
}

TEST(StructureSolidSelect, RadiusCaseAndCopiedFields) {
    const kvo::Terrain terrain = flat_terrain();
    const auto data = set_of({item(7, 25, 0, 10)});
    for (const double r : {12.0, 13.0}) {
        // A fresh source for each reach keeps the generation at 1 and stops the first selection
        // from carrying over. At 13 the distance equals the limit exactly, so the bound is
        // inclusive.
        StructureSolids src;
        src.set_data(data);
        src.update(at(0, 0), terrain, r);
        EXPECT_EQ(src.generation(), 1u);
        // 25 <= 10 + 13 + 2, but not <= 10 + 12 + 2.
        ASSERT_EQ(src.solids().size(), r == 13 ? 1u : 0u) << r;
    }
    StructureSolids src;
    src.set_data(data);
    src.update(at(0, 0), terrain, 13);
    const kvo::SolidObject& s = src.solids().at(0);
    EXPECT_EQ(s.id, 7u);
    EXPECT_EQ(s.x, 25);
    EXPECT_EQ(s.y, 0);
    EXPECT_EQ(s.z, -1.5);
    EXPECT_EQ(s.radius, 10);
    EXPECT_EQ(s.height, 12);
    ASSERT_EQ(s.convexes.size(), 2u);
    EXPECT_EQ(s.convexes[0].size(), 2u);
    EXPECT_EQ(s.convexes[0][0].d, 13.5);
    EXPECT_EQ(s.convexes[0][0].joined, 1);
    // The shape travels in convexes alone; the other SolidObject fields must keep their empty or
    // zero values.
    EXPECT_TRUE(s.capsules.empty());
    EXPECT_TRUE(s.branches.empty());
    EXPECT_EQ(s.shape, nullptr);
    EXPECT_EQ(s.base, 0);
    EXPECT_EQ(s.top, 0);
    EXPECT_EQ(s.open_bottom, 0);
    EXPECT_EQ(s.open_top, 0);
    EXPECT_TRUE(src.available());
    EXPECT_TRUE(src.parts_at(0, at(25, 0)).empty());
    EXPECT_EQ(src.foliage_at(0, at(25, 0)), (std::pair<double, double>(0, 0)));
}

TEST(StructureSolidSelect, MeshOnlyNeverAndSetOrder) {
    StructureSolids src;
    // Ids go in as 9, 3, 5. Id 3 has no hulls and drops out although it sits on the centre; the
    // reach of 100 rules out distance as the cause.
    src.set_data(set_of({item(9, 1, 1, 5), item(3, 0, 0, 5, false), item(5, -1, 0, 5)}));
    src.update(at(0, 0), flat_terrain(), 100);
    ASSERT_EQ(src.solids().size(), 2u);
    EXPECT_EQ(src.solids()[0].id, 5u);  // the set's order: by id
    EXPECT_EQ(src.solids()[1].id, 9u);
}

TEST(StructureSolidUpdate, TwoMetreRuleAndGrownRadius) {
    const kvo::Terrain terrain = flat_terrain();
    StructureSolids src;
    src.set_data(set_of({item(1, 25, 0, 10)}));
    src.update(at(0, 0), terrain, 12);
    EXPECT_EQ(src.generation(), 1u);
    EXPECT_TRUE(src.solids().empty());
    // The 2 m added in the selection pays for this: a caller may drift up to that far on an old
    // list and still have all that its reach touches.
    src.update(at(1.9, 0), terrain, 12);  // 1.9 m: kept
    EXPECT_EQ(src.generation(), 1u);
    src.update(at(1.9, 0), terrain, 5);  // a smaller reach is covered by the last rebuild
    EXPECT_EQ(src.generation(), 1u);
    // A grown reach at the same point rebuilds, so the caller sees its whole disc.
    src.update(at(0.5, 0), terrain, 13);
    EXPECT_EQ(src.generation(), 2u);
    EXPECT_EQ(src.solids().size(), 1u);
    // The stored centre is 0.5, set by the last rebuild; the kept updates at 1.9 did not move it.
    // Exactly 2 m already rebuilds.
    src.update(at(2.5, 0), terrain, 13);  // 2.0 m from the stored centre
    EXPECT_EQ(src.generation(), 3u);
    EXPECT_EQ(src.centre().x, 2.5);
}

TEST(StructureSolidUpdate, DisabledOrWithoutData) {
    const kvo::Terrain terrain = flat_terrain();
    StructureSolids none;
    none.update(at(0, 0), terrain, 50);
    none.update(at(10, 0), terrain, 50);
    EXPECT_EQ(none.generation(), 2u);  // every rebuild counts
    EXPECT_TRUE(none.solids().empty());

    StructureSolids src;
    src.set_data(set_of({item(1, 0, 0, 3)}));
    src.update(at(0, 0), terrain, 10);
    EXPECT_EQ(src.solids().size(), 1u);
    // Centre and reach stay the same below, so the switch itself must cause the rebuild that
    // empties the list.
    src.set_enabled(false);
    src.update(at(0, 0), terrain, 10);
    EXPECT_EQ(src.generation(), 2u);
    EXPECT_TRUE(src.solids().empty());
    src.invalidate();  // does nothing: the set of sources decides
    src.update(at(0, 0), terrain, 10);
    EXPECT_EQ(src.generation(), 2u);
    src.set_enabled(true);
    src.update(at(0, 0), terrain, 10);
    EXPECT_EQ(src.generation(), 3u);
    EXPECT_EQ(src.solids().size(), 1u);
}

TEST(StructureSolidSelect, BuiltLandmarksCarryTheirHulls) {
    struct Ground : kvo::TerrainHeight {
        double height(double, double) const override { return 0.0; }
    };
    const kvo::BuildingSet buildings(std::vector<kvo::Building>{}, Ground{});
    kvo::Landmark tank;
    tank.kind = 3;
    tank.x = 30;
    kvo::Landmark chimney;  // kind 0 at the origin
    const kvo::Terrain terrain = flat_terrain();
    auto set = std::make_shared<const StructureSet>(
        StructureSet::build({tank, chimney}, kvo::BridgeInput{}, buildings, terrain, 0, 0, 500));
    ASSERT_EQ(set->structures.size(), 2u);
    StructureSolids src;
    src.set_data(set);
    // With a reach of 1 the tank's limit is 5 + 1 + 2 = 8 m. The id check then needs the chimney
    // to be first in the set, though it was passed second.
    src.update(at(0, 0), terrain, 1);
    ASSERT_EQ(src.solids().size(), 1u);  // the chimney; the tank is 30 m away with a 5 m radius
    EXPECT_EQ(src.solids()[0].id, set->structures[0].id);
    EXPECT_EQ(src.solids()[0].convexes.size(), set->structures[0].hulls.size());
}

}  // namespace
