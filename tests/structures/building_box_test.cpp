/*
 * Builds small footprints by hand and checks what the box code derives from them: the main
 * direction of a building, the six points of its roof frame, outward hull planes and the boxes
 * standing on a flat roof. The helpers set base and eaves directly, so no ground or building set
 * is involved. Heights run along a z axis that points down, which is why eaves and ridges are
 * negative. Damaged outlines run through the same calls and must end in a fixed fallback, finite
 * points or an empty list.
 */
#include "structures/building_box.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using kvo::Building;
using kvo::Vec3;

Vec3 at(double x, double y, double z) { return kvo::vec3(x, y, z); }

// Points are flat x, y pairs. The bounds are computed before the footprint is returned as const,
// because callers can no longer change it afterwards.
std::shared_ptr<const kvo::Footprint> ring(std::vector<float> pts) {
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings.push_back(std::move(pts));
    fp->update_bounds();
    return fp;
}

// Four corners without a repeated first point; the closing edge is implied. The first edge runs
// along x with length w, the second along y with length l.
std::vector<float> rect(float x0, float y0, float w, float l) { return {x0, y0, x0 + w, y0, x0 + w, y0 + l, x0, y0 + l}; }

// With z pointing down, a height of 10 puts the eaves at z = -10, while the base of 0.3 lies
// slightly below zero. Zero rise makes the roof flat, and the fixed default seed keeps the box
// tests repeatable.
Building flat_building(std::vector<float> pts, float height, std::uint32_t seed = 12345) {
    Building b;
    b.outline = ring(std::move(pts));
    b.height = height;
    b.base = 0.3;
    b.eaves = -height;
    b.roof_rise = 0;
    b.seed = seed;
    return b;
}

void expect_finite(const Vec3& v) {
    EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
}

TEST(BuildingBoxAxes, LongestEdgeFirstWins) {
    // The edges are 10, 20, 10 and 20 long. The second runs towards +y and the fourth towards -y,
    // so y = 1 also shows that the earlier of two equal edges is taken.
    Building b = flat_building(rect(0, 0, 10, 20), 10);
    const Vec3 a = kvo::building_box_axes(b);
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.y, 1);
    EXPECT_EQ(a.z, 0);

    Building sq = flat_building({0, 0, 0, 6, -6, 6, -6, 0}, 10);  // equal edges: the first one
    const Vec3 s = kvo::building_box_axes(sq);
    EXPECT_EQ(s.x, 0);
    EXPECT_EQ(s.y, 1);

    // The closing edge counts too.
    Building closing = flat_building({0, 0, 0, 1, -1, 1, -9, 0}, 10);
    // The edge from (-9, 0) back to (0, 0) is 9 long, while the longest listed edge, from (-1, 1)
    // to (-9, 0), is about 8.06.
    EXPECT_NEAR(kvo::building_box_axes(closing).x, 1, 1e-12);
    EXPECT_NEAR(kvo::building_box_axes(closing).y, 0, 1e-12);
}

TEST(BuildingBoxAxes, DegenerateRingsFallBackToNorth) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In turn: no points, one point, three coincident points, a NaN coordinate, and an odd number
    // of floats that leaves one whole point. None offers an edge of usable length, so the axis
    // must be (1, 0).
    const std::vector<std::vector<float>> rings = {{}, {3, 4}, {3, 4, 3, 4, 3, 4}, {nan, 0, 1, 1}, {1, 2, 3}};
    for (const auto& r : rings) {
        Building b = flat_building(r, 10);
        const Vec3 a = kvo::building_box_axes(b);
        EXPECT_EQ(a.x, 1) << r.size();
        EXPECT_EQ(a.y, 0) << r.size();
    }
    Building none;
    EXPECT_EQ(kvo::building_box_axes(none).x, 1);
}

TEST(BuildingBoxFrame, CornersAndRidge) {
    Building b = flat_building(rect(0, 0, 10, 20), 10);
    b.eaves = -7;
    b.roof_rise = 3;
    // Points 0 to 3 are the eave corners, starting where the longest edge starts. Points 4 and 5
    // are the ridge ends: 4 lies midway between corners 1 and 2, here (5, 20), and 5 midway
    // between 3 and 0. Their z is the eaves minus the rise, -7 - 3 = -10.
    const auto f = kvo::building_frame(b);
    // The second edge is longer: A = p1.
    const double want[6][3] = {{10, 0, -7}, {10, 20, -7}, {0, 20, -7}, {0, 0, -7}, {5, 20, -10}, {5, 0, -10}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(f[i].x, want[i][0]) << i;
        EXPECT_DOUBLE_EQ(f[i].y, want[i][1]) << i;
        EXPECT_DOUBLE_EQ(f[i].z, want[i][2]) << i;
    }
    Building sq = flat_building({0, 0, 0, 6, -6, 6, -6, 0}, 10);
    const auto g = kvo::building_frame(sq);
    EXPECT_EQ(g[0].x, 0);
    EXPECT_EQ(g[0].y, 0);
    EXPECT_EQ(g[1].y, 6);
}

TEST(BuildingBoxFrame, ShortRingsGiveFinitePoints) {
    // The frame reads four corners, so rings with none, one or three points need a substitute.
    // Four coincident points have the corners but no direction.
    for (const auto& r : std::vector<std::vector<float>>{{}, {1, 2}, {0, 0, 4, 0, 4, 3}, {2, 2, 2, 2, 2, 2, 2, 2}}) {
        Building b = flat_building(r, 10);
        b.roof_rise = 2;
        for (const auto& p : kvo::building_frame(b)) expect_finite(p);
    }
    Building none;
    none.roof_rise = 1;
    for (const auto& p : kvo::building_frame(none)) expect_finite(p);
}

TEST(BuildingBoxHullPlane, FacesAwayFromLiftedInsidePoint) {
    Building b = flat_building(rect(0, 0, 8, 12), 10);
    b.roof_rise = 3;
    // A roof face A-B-E through points given in both windings.
    const Vec3 A = at(0, 0, -7), B = at(0, 12, -7), E = at(4, 12, -10), q = at(4, 6, -7);
    std::vector<kvo::HullPlane> planes;
    // A, B, E and A, E, B give opposite cross products. The plane is turned by comparing it with
    // q, so both calls must store the same outward normal.
    EXPECT_TRUE(kvo::add_hull_plane(q, b, planes, A, B, E));
    EXPECT_TRUE(kvo::add_hull_plane(q, b, planes, A, E, B));
    ASSERT_EQ(planes.size(), 2u);
    for (const auto& p : planes) {
        EXPECT_NEAR(p.nx, planes[0].nx, 1e-12);
        EXPECT_NEAR(p.nz, planes[0].nz, 1e-12);
        EXPECT_NEAR(p.d, planes[0].d, 1e-12);
        EXPECT_EQ(p.joined, 0);
        // The normal is (-0.6, 0, -0.8) and d is 5.6. For q lifted to z = -7.9 the sum is -2.4 +
        // 6.32 - 5.6 = -1.68, which is negative and therefore inside.
        EXPECT_LT(p.nx * q.x + p.ny * q.y + p.nz * (q.z - 0.9) - p.d, 0);  // the lifted point is inside
        EXPECT_NEAR(std::hypot(p.nx, p.ny, p.nz), 1, 1e-12);
    }
    EXPECT_LT(planes[0].nx, 0);  // the face over x = 0 faces south
    // Coincident or collinear points span no plane.
    EXPECT_FALSE(kvo::add_hull_plane(q, b, planes, A, A, A));
    EXPECT_FALSE(kvo::add_hull_plane(q, b, planes, A, B, at(0, 24, -7)));
    // A refused call must leave the list as it was, so the count stays at the two planes added
    // above.
    EXPECT_EQ(planes.size(), 2u);
}

// Checks the placement rules on every box: corners inside, spacing kept.
void expect_boxes_placed(const Building& b, const std::vector<kvo::RoofBox>& boxes) {
    const Vec3 ax = kvo::building_box_axes(b);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& x = boxes[i];
        EXPECT_EQ(x.z, b.eaves);
        EXPECT_EQ(x.axis.x, ax.x);
        EXPECT_EQ(x.axis.y, ax.y);
        // The box grown by 0.8 m on each side must still have its corners in the outline. The
        // length runs along the axis and the width along (ax.y, -ax.x), so the test also holds for
        // turned buildings.
        const double c = x.half_length + 0.8, e = x.half_width + 0.8;
        for (int si = -1; si <= 1; si += 2)
            for (int sj = -1; sj <= 1; sj += 2)
                EXPECT_TRUE(b.outline->contains(x.x + si * c * ax.x + sj * e * ax.y, x.y + si * c * ax.y - sj * e * ax.x));
        // Each pair is checked once. Two boxes with half lengths 0.5 and 0.7 need centres more
        // than 1.8 m apart.
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_GT(std::hypot(x.x - boxes[j].x, x.y - boxes[j].y), boxes[j].half_length + x.half_length + 0.6);
    }
}

// Small boxes stay below 0.85 and large ones start at 1.6, so this limit separates the two sizes
// without overlap.
bool is_large(const kvo::RoofBox& x) { return x.half_length >= 1.6; }

TEST(BuildingBoxRoof, LowBuildingGetsSmallBoxesOnly) {
    Building b = flat_building(rect(0, 0, 20, 20), 10);  // 400 m2: 4 small attempts
    const auto boxes = kvo::roof_boxes(b);
    EXPECT_EQ(boxes.size(), 4u);  // this roof has room for all of them
    for (const auto& x : boxes) {
        EXPECT_FALSE(is_large(x));
        EXPECT_GE(x.half_length, 0.35);
        EXPECT_LT(x.half_length, 0.85);
        EXPECT_GE(x.half_width, 0.3);
        EXPECT_LT(x.half_width, 0.5);
        EXPECT_GE(x.height, 0.7);
        EXPECT_LT(x.height, 1.5);
    }
    expect_boxes_placed(b, boxes);
}

TEST(BuildingBoxRoof, TallBuildingCapsTheCounts) {
    Building b = flat_building(rect(0, 0, 50, 50), 30, 777);  // 2500 m2: 6 large, then 12 small
    const auto boxes = kvo::roof_boxes(b);
    std::size_t large = 0;
    for (const auto& x : boxes) large += is_large(x) ? 1 : 0;
    EXPECT_EQ(large, 6u);
    EXPECT_EQ(boxes.size(), 18u);
    for (std::size_t i = 0; i < boxes.size(); ++i) EXPECT_EQ(is_large(boxes[i]), i < large);  // large ones first
    for (std::size_t i = 0; i < large; ++i) {
        EXPECT_LT(boxes[i].half_length, 2.8);
        EXPECT_GE(boxes[i].half_width, 1.4);
        EXPECT_LT(boxes[i].half_width, 1.9);
        EXPECT_GE(boxes[i].height, 2.3);
        EXPECT_LT(boxes[i].height, 3.1);
    }
    expect_boxes_placed(b, boxes);
}

TEST(BuildingBoxRoof, DeterministicPerSeed) {
    const Building a = flat_building(rect(0, 0, 30, 40), 15, 1);
    const auto first = kvo::roof_boxes(a);
    const auto again = kvo::roof_boxes(a);
    ASSERT_EQ(first.size(), again.size());
    ASSERT_FALSE(first.empty());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].x, again[i].x);
        EXPECT_EQ(first[i].y, again[i].y);
        EXPECT_EQ(first[i].half_length, again[i].half_length);
        EXPECT_EQ(first[i].height, again[i].height);
    }
    const Building other = flat_building(rect(0, 0, 30, 40), 15, 2);
    const auto second = kvo::roof_boxes(other);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first[0].x, second[0].x);

    // The first draw follows the generator: state' = s * 1664525 + 1013904223.
    std::uint32_t s = 1;
    const std::uint32_t r1 = kvo::roof_step(s), r2 = kvo::roof_step(r1), r3 = kvo::roof_step(r2);
    EXPECT_EQ(r1, 1015568748u);
    // The three sizes use up the first draws in the order height, half width, half length, so the
    // length belongs to the third state. Changing that order would move the boxes of every seed.
    EXPECT_DOUBLE_EQ(first[0].half_length, 1.6 + 1.2 * kvo::roof_draw(r3));
    EXPECT_DOUBLE_EQ(first[0].half_width, 1.4 + 0.5 * kvo::roof_draw(r2));
    EXPECT_DOUBLE_EQ(first[0].height, 2.3 + 0.8 * kvo::roof_draw(r1));
}

TEST(BuildingBoxRoof, NoBoxesWhereTheRulesSayNone) {
    // Even the narrowest box needs 2 * (0.3 + 0.8) = 2.2 m across with its margins, more than the
    // 2 m strip offers.
    EXPECT_TRUE(kvo::roof_boxes(flat_building(rect(0, 0, 2, 70), 20)).empty());  // too narrow: 140 m2 strip
    // From here to the NaN height, each building differs in one property from the 20 x 20 m, 10 m
    // tall one that receives four boxes above, so an empty result comes from that property alone.
    Building pitched = flat_building(rect(0, 0, 20, 20), 10);
    pitched.roof_rise = 2;
    Building landmark = flat_building(rect(0, 0, 20, 20), 10);
    landmark.landmark = 1;
    Building part = flat_building(rect(0, 0, 20, 20), 10);
    part.min_height = 3;
    const Building low = flat_building(rect(0, 0, 20, 20), 8.9f);
    const Building small = flat_building(rect(0, 0, 10, 11.9f), 10);
    Building damaged = flat_building(rect(0, 0, 20, 20), std::numeric_limits<float>::quiet_NaN());
    Building none;
    none.height = 20;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Building nan_ring = flat_building({0, 0, 20, 0, nan, 20, 0, 20}, 20);
    const Building coincident = flat_building({5, 5, 5, 5, 5, 5, 5, 5}, 20);
    for (const Building* b : std::initializer_list<const Building*>{&pitched, &landmark, &part, &low, &small, &damaged, &none, &nan_ring, &coincident})
        EXPECT_TRUE(kvo::roof_boxes(*b).empty());
}

}  // namespace
