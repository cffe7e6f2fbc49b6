/*
 * Checks what TreeModel::build_geometry derives from the parts of a tree: capsules from branches,
 * the bounds, a voxel grid of foliage and a coarser grid that lists the capsules near each cell.
 * The tests fill branches, cards or prims by hand, call build_geometry, and then read the derived
 * fields or ask leaf_at and parts_in_cell. The call has to come after the parts are in place,
 * since both lookups work on the stored grids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "nature/tree_geometry.hpp"

namespace {

using kvo::TreeBranch;
using kvo::TreeCard;
using kvo::TreeModel;
using kvo::TreePrim;
using kvo::TreeVec;

// points and radii run in parallel, one radius per point.
TreeBranch branch(std::vector<TreeVec> pts, std::vector<double> radii, bool fine) {
    TreeBranch b;
    b.points = std::move(pts);
    b.radii = std::move(radii);
    b.fine = fine ? 1 : 0;
    return b;
}

// The added 0.5 gives the middle of the voxel, away from borders where rounding could pick the
// neighbour.
TreeVec voxel_centre(const TreeModel& m, int ix, int iy, int iz) {
    return {m.voxel_lo.x + (ix + 0.5) * m.voxel_cell, m.voxel_lo.y + (iy + 0.5) * m.voxel_cell,
            m.voxel_lo.z + (iz + 0.5) * m.voxel_cell};
}

std::size_t leafy(const TreeModel& m) {
    std::size_t n = 0;
    for (auto v : m.voxels) n += v != 0;
    return n;
}

TEST(TreeGeometryCapsules, FineTwigIsOneStraightCapsule) {
    TreeModel m;
    m.unit_height = 20;
    const std::vector<TreeVec> pts = {{0, 0, 0}, {1, 1, 0}, {2, 3, 0}, {2, 4, 1}, {3, 6, 2}};
    m.branches.push_back(branch(pts, {0.1, 0.09, 0.08, 0.07, 0.05}, true));
    m.build_geometry();
    ASSERT_EQ(m.capsules.size(), 1u);
    // The twig is reduced to the line between its ends. From (0, 0, 0) to (3, 6, 2) that is
    // sqrt(49) = 7 m, whereas the path through all five points is about 7.51 m long.
    EXPECT_EQ(m.capsules[0].a, pts.front());
    EXPECT_EQ(m.capsules[0].b, pts.back());
    EXPECT_DOUBLE_EQ(m.capsules[0].ra, 0.1);
    EXPECT_DOUBLE_EQ(m.capsules[0].rb, 0.05);
    EXPECT_EQ(m.capsules[0].start, 0.0);
    ASSERT_EQ(m.branch_lengths.size(), 1u);
    EXPECT_DOUBLE_EQ(m.branch_lengths[0], std::sqrt(9.0 + 36.0 + 4.0));
    EXPECT_EQ(m.branches[0].points.size(), 5u);  // the polyline stays for drawing
}

TEST(TreeGeometryCapsules, SegmentsLengthsBoundsAndSkippedBranches) {
    TreeModel m;
    m.unit_height = 20;
    m.branches.push_back(branch({{0, 0, 0}, {0, 3, 0}, {4, 6, 0}}, {0.5, 0.4, 0.2}, false));
    m.branches.push_back(branch({{9, 9, 9}}, {1}, false));             // one point: no capsule
    m.branches.push_back(branch({{0, 1, 0}, {0, 2, -2}}, {0.3, 0.1}, true));  // two-point twig: as is
    m.branch_lengths = {7, 7, 7, 7};  // stale values are replaced
    m.build_geometry();
    ASSERT_EQ(m.capsules.size(), 3u);
    EXPECT_EQ(m.capsules[0].start, 0.0);
    // start is the distance along the branch to the beginning of the capsule. The first segment is
    // 3 m long and the second 5 m, so the second starts at 3 and the branch length is 8.
    EXPECT_DOUBLE_EQ(m.capsules[1].start, 3.0);
    EXPECT_EQ(m.capsules[1].branch, 0);
    // The one-point branch makes no capsule but keeps its index, so this capsule belongs to branch
    // 2. Its length entry stays too, as 0, which lets branch_lengths be indexed by branch.
    EXPECT_EQ(m.capsules[2].branch, 2);
    EXPECT_DOUBLE_EQ(m.capsules[1].ra, 0.4);
    EXPECT_DOUBLE_EQ(m.capsules[1].rb, 0.2);
    ASSERT_EQ(m.branch_lengths.size(), 3u);
    EXPECT_DOUBLE_EQ(m.branch_lengths[0], 8.0);
    EXPECT_EQ(m.branch_lengths[1], 0.0);
    EXPECT_DOUBLE_EQ(m.branch_lengths[2], std::sqrt(5.0));
    // Bounds: x from -0.5 (foot) to 4.2 (tip), y from -0.5 to 6.2, z from -2.1 to 0.5.
    EXPECT_DOUBLE_EQ(m.voxel_lo.x, -0.5);
    EXPECT_DOUBLE_EQ(m.voxel_lo.y, -0.5);
    EXPECT_DOUBLE_EQ(m.voxel_lo.z, -2.1);
    // The lone point at (9, 9, 9) is left out of the bounds, or the height would be at least 9.
    EXPECT_DOUBLE_EQ(m.height, 6.2);
    EXPECT_DOUBLE_EQ(m.radius, 4.2);
    EXPECT_EQ(m.voxel_cell, 0.5);
    EXPECT_EQ(m.part_cell, 1.0);
    EXPECT_EQ(m.part_lo, m.voxel_lo);
    // Extents are divided by the cell size and rounded up: 9.4 gives 10, 13.4 gives 14 and 5.2
    // gives 6, so 840 voxels in all.
    EXPECT_EQ(m.voxel_n[0], static_cast<int>(std::ceil(4.7 / 0.5)));
    EXPECT_EQ(m.voxel_n[1], static_cast<int>(std::ceil(6.7 / 0.5)));
    EXPECT_EQ(m.voxel_n[2], static_cast<int>(std::ceil(2.6 / 0.5)));
    EXPECT_EQ(m.voxels.size(), static_cast<std::size_t>(m.voxel_n[0] * m.voxel_n[1] * m.voxel_n[2]));
    EXPECT_EQ(leafy(m), 0u);  // branches alone carry no foliage
}

TEST(TreeGeometryCapsules, EmptyModelKeepsInvertedBoundsWithOneCell) {
    TreeModel m;
    m.build_geometry();
    // Nothing replaces the starting bounds of 1e9 and -1e9, so a cell count taken from them would
    // be negative; one cell per axis is the minimum. The origin then lies outside the grid, which
    // is why parts_in_cell gives null and not an empty list.
    EXPECT_EQ(m.voxel_n, (std::array<std::int32_t, 3>{1, 1, 1}));
    EXPECT_EQ(m.part_n, (std::array<std::int32_t, 3>{1, 1, 1}));
    EXPECT_EQ(m.voxels.size(), 1u);
    EXPECT_EQ(m.part_cells.size(), 1u);
    EXPECT_EQ(m.radius, 1e9);
    EXPECT_EQ(m.height, -1e9);
    EXPECT_FALSE(m.leaf_at({0, 0, 0}));
    EXPECT_EQ(m.parts_in_cell({0, 0, 0}), nullptr);
}

TEST(TreeGeometryLookup, GridEdgesAndIndexOrder) {
    TreeModel m;
    m.unit_height = 20;
    // These branches span 6.4 x 12 x 3.2 m, which makes 13 x 24 x 7 voxels. The counts have to
    // differ, as a mix-up of axes would go unseen in a cube.
    m.branches.push_back(branch({{0, 0, 0}, {0, 10, 0}}, {1, 1}, false));
    m.branches.push_back(branch({{-3, 4, 2}, {3, 4, 2}}, {0.2, 0.2}, false));
    m.build_geometry();
    const auto n = m.voxel_n;
    ASSERT_GE(n[0], 3);
    ASSERT_GE(n[1], 3);
    ASSERT_GE(n[2], 3);

    // One leafy voxel at a time: the lookup finds exactly that voxel, at index ix + nx*(iz + nz*iy).
    std::fill(m.voxels.begin(), m.voxels.end(), 0);
    m.voxels[0] = 1;
    EXPECT_TRUE(m.leaf_at(m.voxel_lo));
    EXPECT_FALSE(m.leaf_at({m.voxel_lo.x - 1e-9, m.voxel_lo.y, m.voxel_lo.z}));  // floor, not truncation
    // Three different indexes, so a swapped axis order lands on another voxel. The element set
    // here is 3 + 13 * (2 + 7 * 1) = 120.
    const int ix = 3, iy = 1, iz = 2;
    m.voxels[0] = 0;
    m.voxels[ix + n[0] * (iz + n[2] * iy)] = 1;
    EXPECT_TRUE(m.leaf_at(voxel_centre(m, ix, iy, iz)));
    EXPECT_FALSE(m.leaf_at(voxel_centre(m, iz, iy, ix)));
    EXPECT_FALSE(m.leaf_at(voxel_centre(m, ix, iz, iy)));

    // One cell past the last voxel along any axis is outside.
    std::fill(m.voxels.begin(), m.voxels.end(), 1);
    const double c = m.voxel_cell;
    // This is also the final element of the array, so a lookup one cell further along any axis
    // would read past the end if that axis had no range check.
    const TreeVec last = voxel_centre(m, n[0] - 1, n[1] - 1, n[2] - 1);
    EXPECT_TRUE(m.leaf_at(last));
    EXPECT_FALSE(m.leaf_at({last.x + c, last.y, last.z}));
    EXPECT_FALSE(m.leaf_at({last.x, last.y + c, last.z}));
    EXPECT_FALSE(m.leaf_at({last.x, last.y, last.z + c}));
    EXPECT_FALSE(m.leaf_at({NAN, last.y, last.z}));

    const auto pn = m.part_n;
    EXPECT_EQ(m.parts_in_cell(m.part_lo), &m.part_cells[0]);
    // The last cell has index pn - 1, so its middle lies at pn - 0.5 cells from the corner.
    const TreeVec plast{m.part_lo.x + (pn[0] - 0.5) * m.part_cell, m.part_lo.y + (pn[1] - 0.5) * m.part_cell,
                        m.part_lo.z + (pn[2] - 0.5) * m.part_cell};
    EXPECT_NE(m.parts_in_cell(plast), nullptr);
    EXPECT_EQ(m.parts_in_cell({plast.x + m.part_cell, plast.y, plast.z}), nullptr);
    EXPECT_EQ(m.parts_in_cell({plast.x, plast.y + m.part_cell, plast.z}), nullptr);
    EXPECT_EQ(m.parts_in_cell({plast.x, plast.y, plast.z + m.part_cell}), nullptr);
}

TEST(TreeGeometryParts, CapsulesFiledInEveryCellTheyReach) {
    TreeModel m;
    m.unit_height = 20;
    m.branches.push_back(branch({{0, 0, 0}, {0, 5, 0}, {0, 10, 0}}, {0.5, 0.4, 0.3}, false));
    m.branches.push_back(branch({{-4, 6, 3}, {4, 6, 3}}, {0.1, 0.1}, false));
    m.build_geometry();
    ASSERT_EQ(m.capsules.size(), 3u);
    // Every point on each capsule's axis finds the capsule in its cell.
    for (std::uint32_t i = 0; i < m.capsules.size(); ++i) {
        const auto& c = m.capsules[i];
        // The 21 points include both ends of the axis. Dividing by 20.0 matters, as integer
        // division would give 0 for each step but the last.
        for (int s = 0; s <= 20; ++s) {
            const TreeVec p = c.a + (s / 20.0) * (c.b - c.a);
            const auto* list = m.parts_in_cell(p);
            ASSERT_NE(list, nullptr);
            EXPECT_NE(std::find(list->begin(), list->end(), i), list->end()) << "capsule " << i << " step " << s;
        }
    }
    // Lists are ascending; far cells hold nothing of the side branch.
    for (const auto& list : m.part_cells) EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    // This cell spans x from -4.1 to -3.1 and y from -0.5 to 0.5, away from both the trunk and the
    // side branch at y = 6. It is inside the grid, so the answer is an empty list and not null.
    const auto* corner = m.parts_in_cell({-3.5, 0.2, -0.4});
    ASSERT_NE(corner, nullptr);
    EXPECT_TRUE(corner->empty());
    // The trunk's foot segment reaches one pad (0.5 + 0.05 m) around its axis, no further.
    const auto* foot = m.parts_in_cell({0.2, 1, 0.2});
    ASSERT_NE(foot, nullptr);
    EXPECT_EQ(*foot, (std::vector<std::uint32_t>{0}));
}

TEST(TreeGeometryFoliage, EllipsoidAndConeFillTheirVolume) {
    TreeModel m;  // simple units: a trunk, a round crown and a cone above it
    // For shape 1, y0 is the centre height, r0 the horizontal and r1 the vertical half-axis, so
    // this crown spans y from 0.3 to 0.7. For shape 0, y0 and y1 are the ends, with radii r0 and
    // r1.
    TreePrim e;
    e.shape = 1;
    e.y0 = 0.5;
    e.r0 = 0.3;
    e.r1 = 0.2;
    e.foliage = 1;
    TreePrim cone;
    cone.shape = 0;
    cone.y0 = 0.8;
    cone.y1 = 1.2;
    cone.r0 = 0.2;
    cone.r1 = 0;
    cone.foliage = 1;
    TreePrim trunk;
    trunk.shape = 0;
    trunk.y1 = 5;  // a trunk primitive neither bounds nor fills
    trunk.r0 = 3;
    m.prims = {e, cone, trunk};
    m.build_geometry();
    EXPECT_DOUBLE_EQ(m.voxel_cell, 0.025);
    EXPECT_DOUBLE_EQ(m.height, 1.4);               // the cone's top sphere (1.2, radius 0.2)
    // The bounds are looser than the crown: a sphere of radius 1.12 * r0 around its lowest point
    // puts the lower edge at -0.036, although the leaves begin at 0.3.
    EXPECT_DOUBLE_EQ(m.voxel_lo.y, 0.3 - 1.12 * 0.3);  // the ellipsoid's lower sphere
    EXPECT_DOUBLE_EQ(m.radius, 1.12 * 0.3);

    EXPECT_TRUE(m.leaf_at({0, 0.5, 0}));
    EXPECT_TRUE(m.leaf_at({0.25, 0.5, 0.0}));
    EXPECT_FALSE(m.leaf_at({0.33, 0.5, 0.0}));
    EXPECT_FALSE(m.leaf_at({0.0, 0.5, 0.33}));
    // The cone narrows evenly from 0.2 m at y = 0.8 to nothing at y = 1.2, so its radius is 0.05 m
    // at y = 1.1 and 0.19 m at y = 0.82.
    EXPECT_TRUE(m.leaf_at({0, 1.1, 0}));
    EXPECT_FALSE(m.leaf_at({0.15, 1.1, 0}));  // outside the cone near its tip
    EXPECT_TRUE(m.leaf_at({0.15, 0.82, 0}));  // inside near its base
    EXPECT_FALSE(m.leaf_at({0, 1.3, 0}));

    // The leafy volume matches ellipsoid plus cone within a few voxels' skin.
    const double pi = 3.141592653589793;
    // The two volumes may simply be added because they do not overlap: the crown ends at 0.7 and
    // the cone begins at 0.8. The sum is about 0.092, or some 5,900 voxels.
    const double expect = 4.0 / 3 * pi * 0.3 * 0.3 * 0.2 + pi * 0.2 * 0.2 * 0.4 / 3;
    const double got = static_cast<double>(leafy(m)) * std::pow(m.voxel_cell, 3);
    EXPECT_NEAR(got, expect, 0.1 * expect);
}

TEST(TreeGeometryFoliage, CardFillsAThickDisc) {
    TreeModel m;
    m.unit_height = 20;  // 0.5 m voxels
    TreeCard c;
    c.center = {0.1, 10.2, -0.3};
    c.normal = {0, 1, 0};
    c.axis = {1, 0, 0};
    c.out = {0, 1, 0};
    c.size = 4;  // disc radius 0.55 * 4 + 0.175, half-thickness 0.6 + 0.175
    m.cards.push_back(c);
    m.build_geometry();
    // The bound reaches 0.6 * size = 2.4 above the centre even though the card lies flat, so it is
    // wider than the disc itself.
    EXPECT_DOUBLE_EQ(m.height, 10.2 + 2.4);
    EXPECT_TRUE(m.leaf_at(c.center));
    // leaf_at answers for a whole voxel, whose centre can be 0.25 m from the point on each axis.
    // The probes allow for that: 1.8 + 0.25 stays below the radius of 2.375, and 1.1 - 0.25 stays
    // above the half-thickness of 0.775.
    EXPECT_TRUE(m.leaf_at({c.center.x + 1.8, c.center.y, c.center.z}));
    EXPECT_TRUE(m.leaf_at({c.center.x, c.center.y, c.center.z - 1.8}));
    EXPECT_FALSE(m.leaf_at({c.center.x + 2.3, c.center.y, c.center.z + 1.0}));
    EXPECT_FALSE(m.leaf_at({c.center.x, c.center.y + 1.1, c.center.z}));
    EXPECT_FALSE(m.leaf_at({c.center.x, c.center.y - 1.1, c.center.z}));
    EXPECT_TRUE(m.capsules.empty());
    for (const auto& list : m.part_cells) EXPECT_TRUE(list.empty());
}

TEST(TreeGeometryFoliage, TinyCardStillMarksItsCentreVoxel) {
    TreeModel m;
    m.unit_height = 20;
    // The branch carries no leaves; it fixes the bounds and with them the voxel borders. The grid
    // starts at -2 on each axis, so x = 1.45 falls in voxel 6, whose centre is 1.25.
    m.branches.push_back(branch({{0, 0, 0}, {0, 10, 0}}, {2, 2}, false));
    TreeCard c;
    c.center = {1.45, 7.95, -0.55};  // 0.2 m off its voxel's centre on every axis
    c.normal = {0.6, 0.8, 0};
    // The disc radius is only 0.55 * 0.01 + 0.175 = 0.18 m, while the voxel's centre is sqrt(3) *
    // 0.2 = 0.35 m away, so testing voxel centres alone would mark nothing.
    c.size = 0.01;
    m.cards.push_back(c);
    m.build_geometry();
    EXPECT_TRUE(m.leaf_at(c.center));
    EXPECT_EQ(leafy(m), 1u);
}

}  // namespace
