/*
 * Checks how a building becomes a solid: the id packed from its position and lowest height, the
 * outline with convex parts for a pitched roof or roof boxes, and the source that keeps the solids
 * near a moving centre. Shapes that need base and eaves either set them by hand or go through a
 * building set over flat ground. The source tests follow one order: set_data, then update, then a
 * look at generation(). That counter is shared state within a test, so each expected value depends
 * on the calls before it.
 */
#include "structures/building_solids.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "structures/building_box.hpp"

namespace {

using kvo::Building;
using kvo::BuildingSolids;
using kvo::Vec3;

Vec3 at(double x, double y, double z = 0) { return kvo::vec3(x, y, z); }

// With the ground at zero everywhere, base and eaves follow from the building's own numbers: a
// height of 10 gives eaves at -10 and a base of 0.3.
struct FlatGround : kvo::TerrainHeight {
    double height(double, double) const override { return 0.0; }
};

std::shared_ptr<const kvo::Footprint> ring(std::vector<float> pts) {
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings.push_back(std::move(pts));
    fp->update_bounds();
    return fp;
}

std::vector<float> rect(float x0, float y0, float w, float l) { return {x0, y0, x0 + w, y0, x0 + w, y0 + l, x0, y0 + l}; }

// A commercial building: the set gives it a flat roof without rise.
Building raw(std::vector<float> pts, float height, float min_height = 0) {
    // Base and eaves keep their defaults here. Tests that read them first pass the building
    // through patch_with, whose building set fills them in.
    Building b;
    b.outline = ring(std::move(pts));
    b.height = height;
    b.min_height = min_height;
    b.kind = 7;
    return b;
}

// The list is moved into the set, so tests must read buildings back through the patch. They rely
// on the order being kept.
std::shared_ptr<const kvo::WorldPatch> patch_with(std::vector<Building> list) {
    auto p = std::make_shared<kvo::WorldPatch>();
    p->buildings = std::make_shared<const kvo::BuildingSet>(std::move(list), FlatGround{});
    return p;
}

kvo::Terrain flat_terrain() { return kvo::Terrain(0, 0, 1, 2, std::vector<double>(4, 0.0)); }

// Negative is inside, because hull normals point outwards. For a floor plane with normal (0, 0, 1)
// and d = -7, a point at z = -8 gives -1: it lies above the floor, since z points down.
double side(const kvo::HullPlane& p, const Vec3& v) { return p.nx * v.x + p.ny * v.y + p.nz * v.z - p.d; }

TEST(BuildingSolidId, FieldsAndWrapping) {
    Building b = raw(rect(0, 0, 10, 10), 10);  // centroid (5, 5)
    const std::uint64_t id = kvo::building_solid_id(b);
    EXPECT_EQ(id >> 60, 12u);
    // The top four bits hold 12, and the centroid is stored in tenths of a metre, so 5 m becomes
    // 50 in both 24-bit fields.
    EXPECT_EQ(id, 0xC000000000000000ull + (50ull << 24) + 50u);

    Building upper = raw(rect(0, 0, 10, 10), 20, 10);
    const std::uint64_t up = kvo::building_solid_id(upper);
    // The lowest height is stored in half metres in bits 48 to 55: 10 m becomes 20. Parts stacked
    // over one outline share the lower 48 bits, so this field alone keeps their ids apart.
    EXPECT_EQ((up >> 48) & 0xFF, 20u);
    EXPECT_NE(up, id);
    EXPECT_EQ(up & 0xFFFFFFFFFFFFull, id & 0xFFFFFFFFFFFFull);
    Building half = raw(rect(0, 0, 10, 10), 20, 1.25f);  // 2.5 rounds away from zero
    EXPECT_EQ((kvo::building_solid_id(half) >> 48) & 0xFF, 3u);

    // Centroids at x = -0.06 and -0.04: fields 0xFFFFFF and 0.
    Building neg = raw({-1.06f, 0, 0.94f, 0, 0.94f, 2, -1.06f, 2}, 10);
    // In tenths, -0.6 rounds to -1, which wraps to 0xFFFFFF in 24 bits, while -0.4 rounds to 0.
    EXPECT_EQ((kvo::building_solid_id(neg) >> 24) & 0xFFFFFF, 0xFFFFFFu);
    Building small = raw({-1.04f, 0, 0.96f, 0, 0.96f, 2, -1.04f, 2}, 10);
    EXPECT_EQ((kvo::building_solid_id(small) >> 24) & 0xFFFFFF, 0u);

    Building damaged = raw(rect(0, 0, 10, 10), 10, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ((kvo::building_solid_id(damaged) >> 48) & 0xFF, 0u);
    // Without an outline there is no centroid, so the position fields stay zero and just the
    // leading 12 remains.
    Building none;
    EXPECT_EQ(kvo::building_solid_id(none), 0xC000000000000000ull);
}

TEST(BuildingSolidShape, FlatBuildingOnTheGround) {
    const auto patch = patch_with({raw(rect(2, 4, 10, 10), 10)});
    const Building& b = patch->buildings->buildings.at(0);
    const auto s = kvo::building_solid(b, 42);
    EXPECT_EQ(s.id, 42u);
    EXPECT_DOUBLE_EQ(s.x, 7);
    EXPECT_DOUBLE_EQ(s.y, 9);
    EXPECT_DOUBLE_EQ(s.radius, 0.5 * std::hypot(10, 10));
    EXPECT_DOUBLE_EQ(s.z, b.base);
    EXPECT_DOUBLE_EQ(s.height, b.base - b.eaves);
    EXPECT_DOUBLE_EQ(s.height, 10.3);
    // The solid shares the building's footprint instead of copying it.
    EXPECT_EQ(s.shape.get(), b.outline.get());
    EXPECT_EQ(s.base, b.base);
    EXPECT_EQ(s.top, b.eaves);
    // Standing on the ground leaves the bottom open; the raised part in a later test has it
    // closed. The top is closed because no roof prism sits on these walls.
    EXPECT_EQ(s.open_bottom, 1);
    EXPECT_EQ(s.open_top, 0);
    EXPECT_TRUE(s.convexes.empty());
    EXPECT_TRUE(s.capsules.empty());
    EXPECT_TRUE(s.branches.empty());
}

TEST(BuildingSolidShape, GableRoofPrism) {
    Building b;
    b.outline = ring(rect(0, 0, 8, 12));  // 8 m x 12 m
    b.height = 10;
    b.base = 0.3;
    b.eaves = -7;
    b.roof_rise = 3;
    const auto s = kvo::building_solid(b, kvo::building_solid_id(b));
    ASSERT_EQ(s.convexes.size(), 1u);
    const auto& planes = s.convexes[0];
    // Two roof faces, two gable ends and a floor. The floor lies at the eaves, where the prism
    // meets the walls, so it is the one marked as joined, and the walls in turn report an open
    // top.
    ASSERT_EQ(planes.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(planes[i].joined, 0);
    EXPECT_EQ(planes[4].joined, 1);
    EXPECT_EQ(planes[4].nz, 1);
    EXPECT_EQ(planes[4].d, -7);
    EXPECT_EQ(s.open_top, 1);
    EXPECT_DOUBLE_EQ(s.height, 7.3 + 3);
    // The six roof points lie on the prism, the middle of the roof inside it.
    for (const auto& p : kvo::building_frame(b))
        for (const auto& pl : planes) EXPECT_LE(side(pl, p), 1e-9);
    // This point is 1 m above the eaves and 2 m below the ridge at z = -10.
    for (const auto& pl : planes) EXPECT_LT(side(pl, at(4, 6, -8)), 0);
    EXPECT_GT(side(planes[0], at(4, 6, -10.5)), 0);  // above the ridge is outside
}

TEST(BuildingSolidShape, RaisedPartAndRoofBoxes) {
    const auto patch = patch_with({raw(rect(0, 0, 10, 10), 20, 10), raw(rect(100, 0, 50, 50), 30)});
    const auto& list = patch->buildings->buildings;
    const auto raised = kvo::building_solid(list[0], kvo::building_solid_id(list[0]));
    // A lowest height of 10 m puts the base at z = -10, clear of the ground, so the underside is a
    // real face.
    EXPECT_EQ(raised.open_bottom, 0);
    EXPECT_DOUBLE_EQ(raised.base, -10);

    const Building& tall = list[1];
    // The boxes depend only on the building and its seed, so this separate call returns the same
    // list that building_solid turns into convex parts, in the same order.
    const auto boxes = kvo::roof_boxes(tall);
    ASSERT_FALSE(boxes.empty());
    const auto s = kvo::building_solid(tall, 1);
    ASSERT_EQ(s.convexes.size(), boxes.size());
    double top = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& x = boxes[i];
        const auto& planes = s.convexes[i];
        ASSERT_EQ(planes.size(), 6u);
        // Plane 5 is the underside resting on the roof and plane 4 the top, which is probed below
        // with a point 1 cm above it.
        for (int k = 0; k < 6; ++k) EXPECT_EQ(planes[k].joined, k == 5 ? 1 : 0);
        // Corners of the box at its foot and top lie on its part; its centre inside.
        const double ax = x.axis.x, ay = x.axis.y;
        for (int si = -1; si <= 1; si += 2)
            for (int sj = -1; sj <= 1; sj += 2)
                for (double z : {x.z, x.z - x.height}) {
                    const Vec3 c = at(x.x + si * x.half_length * ax - sj * x.half_width * ay,
                                      x.y + si * x.half_length * ay + sj * x.half_width * ax, z);
                    for (const auto& pl : planes) EXPECT_LE(side(pl, c), 1e-9);
                }
        for (const auto& pl : planes) EXPECT_LT(side(pl, at(x.x, x.y, x.z - x.height / 2)), 0);
        EXPECT_GT(side(planes[4], at(x.x, x.y, x.z - x.height - 0.01)), 0);
        top = std::max(top, x.height);
    }
    // The total height reaches the top of the tallest box, not just the roof.
    EXPECT_DOUBLE_EQ(s.height, tall.base - tall.eaves + top);
}

TEST(BuildingSolidSource, GenerationFollowsChanges) {
    BuildingSolids src;
    const auto t = flat_terrain();
    src.update(at(0, 0), t, 10);  // no data: stores the centre, nothing changes
    EXPECT_EQ(src.valid(), 1);
    EXPECT_EQ(src.generation(), 0u);
    EXPECT_TRUE(src.solids().empty());

    src.set_data(patch_with({raw(rect(0, 0, 10, 10), 10), raw(rect(500, 0, 10, 10), 10)}));
    // The new data forces a rebuild, but an empty list replacing an empty list is no change, so
    // the counter stays at 0.
    src.update(at(1000, 1000), t, 10);  // nothing near: empty stays empty
    EXPECT_EQ(src.valid(), 1);
    EXPECT_EQ(src.generation(), 0u);

    src.update(at(5, 5), t, 10);
    EXPECT_EQ(src.generation(), 1u);
    ASSERT_EQ(src.solids().size(), 1u);
    EXPECT_EQ(src.solids()[0].id, kvo::building_solid_id(src.data()->buildings->buildings[0]));

    // The centre has moved 1.9 m from (5, 5), too little for a new selection.
    src.update(at(6.9, 5), t, 10);  // under 2 m
    EXPECT_EQ(src.generation(), 1u);
    // The list still holds one solid, so comparing sizes would miss this change.
    src.update(at(505, 5), t, 10);  // another building: a change
    EXPECT_EQ(src.generation(), 2u);
    ASSERT_EQ(src.solids().size(), 1u);
    EXPECT_DOUBLE_EQ(src.solids()[0].x, 505);

    src.update(at(1000, 1000), t, 10);  // to an empty area: once
    EXPECT_EQ(src.generation(), 3u);
    EXPECT_TRUE(src.solids().empty());
    src.update(at(2000, 1000), t, 10);
    EXPECT_EQ(src.generation(), 3u);
}

TEST(BuildingSolidSource, SelectionDistance) {
    BuildingSolids src;
    const auto t = flat_terrain();
    // Bounds 12.5 m and 12.6 m north of the centre; 30 m east.
    src.set_data(patch_with({raw(rect(12.5f, -2, 4, 4), 10), raw(rect(-16.6f, -2, 4, 4), 10),
                             raw(rect(-2, 30, 4, 4), 10)}));
    src.update(at(0, 0), t, 10);
    // The first building's near side is at 12.5 m and the second's at 12.6 m, so with radius 10
    // the cut-off falls between them.
    ASSERT_EQ(src.solids().size(), 1u);
    EXPECT_DOUBLE_EQ(src.solids()[0].x, 14.5);

    // The same point with a larger reach rebuilds and takes the farther building.
    src.update(at(0, 0), t, 30);
    EXPECT_EQ(src.generation(), 2u);
    ASSERT_EQ(src.solids().size(), 3u);
    EXPECT_NEAR(src.solids()[1].x, -14.6, 1e-5);  // ascending building order

    // A radius that is not a number selects nothing.
    src.invalidate();
    src.update(at(0, 0), t, std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(src.solids().empty());
    EXPECT_EQ(src.generation(), 3u);
}

TEST(BuildingSolidSource, SwitchesAndInterface) {
    BuildingSolids src;
    const auto t = flat_terrain();
    src.set_data(patch_with({raw(rect(0, 0, 10, 10), 10)}));
    src.update(at(5, 5), t, 10);
    ASSERT_EQ(src.generation(), 1u);

    src.set_enabled(true);  // unchanged: no rebuild
    EXPECT_EQ(src.valid(), 1);
    src.update(at(5, 5), t, 10);
    EXPECT_EQ(src.generation(), 1u);

    src.set_enabled(false);
    EXPECT_EQ(src.valid(), 0);
    // Switching off does not empty the list at once. The next update does, and going from one
    // solid to none raises the counter.
    src.update(at(5, 5), t, 10);
    EXPECT_EQ(src.generation(), 2u);
    EXPECT_TRUE(src.solids().empty());
    src.set_enabled(true);
    src.update(at(5, 5), t, 10);
    EXPECT_EQ(src.generation(), 3u);
    EXPECT_EQ(src.solids().size(), 1u);

    src.invalidate();
    EXPECT_EQ(src.valid(), 0);
    src.update(at(5, 5), t, 10);
    EXPECT_EQ(src.generation(), 4u);  // a rebuild with solids counts

    kvo::ISolidSource& i = src;
    // Seen through the interface, buildings have no separate parts and no foliage, so these
    // queries give empty and zero results even at a point inside the building.
    EXPECT_TRUE(i.available());
    EXPECT_TRUE(i.parts_at(0, at(5, 5)).empty());
    EXPECT_EQ(i.foliage_at(0, at(5, 5)), (std::pair<double, double>{0.0, 0.0}));
    EXPECT_EQ(&i.solids(), &src.solids());

    // A region without a building set gives no solids.
    src.set_data(std::make_shared<const kvo::WorldPatch>());
    src.update(at(5, 5), t, 10);
    EXPECT_TRUE(src.solids().empty());
    EXPECT_EQ(src.generation(), 5u);
}

}  // namespace
