/*
 * Tests the forest that turns the tree cells of a region into solid objects around a moving
 * centre. A forest gets its region through set_data, and update then builds the model library if
 * needed and selects and places the trees; the generation counter shows when either happened.
 * solids() and trees run in parallel, so index k names the same tree in both. Expected selections
 * come from a separate brute-force scan of the cells. World points are north, east, down, while
 * cells and models use x east and z south, which explains the sign changes throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "testing/forest_fixture.hpp"
#include "nature/forest.hpp"
#include "nature/tree_library.hpp"
#include "nature/tree_placement.hpp"

namespace {

using zwnature::region;
using zwnature::terrain_of;

// The ids the forest must hold around (n, e): every tree of the scanned square
// whose foot lies within radius + R + 2, found independently of the source.
std::set<std::uint64_t> expected_ids(const kvo::WorldPatch& p, const std::vector<kvo::TreeModel>& lib, int level,
                                     double n, double e, double radius, int* skipped = nullptr) {
    std::set<std::uint64_t> ids;
    for (int j = -200; j < 200; ++j)
        for (int i = -200; i < 200; ++i) {
            // Cells are 5 m wide and this is the cell's centre, so the scan covers 1000 m each way
            // from the origin.
            const double cz = (j + 0.5) * 5, cx = (i + 0.5) * 5;
            // A coarse filter on the cell centre; north is -z, hence cz + n. The extra 25 m leaves
            // room for the foot's offset within the cell and for the crown's reach.
            if (std::fabs(cz + n) > radius + 25 || std::fabs(cx - e) > radius + 25) continue;
            const kvo::TreeCell c = kvo::tree_at_cell(p, i, j);
            if (c.kind == 0) continue;
            const kvo::TreeModel& m = lib[kvo::tree_model_index(level, c.kind, c.variant)];
            // The horizontal scale: tree height over model height, widened by 1.3 for bushes (kind
            // 5), so a bush is found from farther away than its height alone implies.
            const double hs = c.height / m.unit_height * (c.kind == 5 ? 1.3 : 1.0);
            // The exact test uses the foot, not the cell centre. The 2 m on top matches the
            // distance the centre may move without a rebuild, so no tree within reach is missing
            // until then.
            if (std::hypot(c.x - e, c.z + n) <= radius + m.radius * hs + 2)
                ids.insert(kvo::tree_solid_id(i, j));
            else if (skipped)
                ++*skipped;
        }
    return ids;
}

// A set makes the comparison independent of the order in which the forest lists its solids.
std::set<std::uint64_t> ids_of(const kvo::Forest& f) {
    std::set<std::uint64_t> s;
    for (const auto& o : f.solids()) s.insert(o.id);
    return s;
}

class ForestSource : public ::testing::Test {
protected:
    std::shared_ptr<kvo::WorldPatch> patch = region(10, 0, 81, 15, 14);  // tree cover, Cfa
    // Initialised from *patch, so it must stay declared after it.
    kvo::Terrain terrain = terrain_of(*patch);
    kvo::Forest make() {
        kvo::Forest f;
        f.set_data(patch);
        return f;
    }
};

TEST_F(ForestSource, FirstUpdateBuildsTheSimpleLibrary) {
    kvo::Forest f = make();
    EXPECT_EQ(f.level, 1);
    EXPECT_EQ(f.library_built, 0);
    f.update({0, 0, 0}, terrain, 30);
    EXPECT_EQ(f.library_built, 1);
    EXPECT_EQ(f.library.size(), 14u);
    EXPECT_EQ(f.valid(), 1);
    EXPECT_EQ(f.generation(), 2u);  // the library build, then the rebuild
    ASSERT_FALSE(f.solids().empty());
    // Each solid has its tree instance at the same index, which the tests below rely on.
    EXPECT_EQ(f.trees.size(), f.solids().size());
}

TEST_F(ForestSource, TwoMetreRule) {
    kvo::Forest f = make();
    f.update({0, 0, 0}, terrain, 30);
    const std::uint64_t g = f.generation();
    const std::set<std::uint64_t> ids = ids_of(f);
    f.update({1.2, -1.5, 0}, terrain, 30);  // 1.92 m
    // An unchanged generation tells callers that the solids are still the same ones.
    EXPECT_EQ(f.generation(), g);
    EXPECT_EQ(ids_of(f), ids);
    // Exactly 2 m from the last build centre already rebuilds, so the limit is inclusive. The
    // distance counts from that centre, not from the previous update's position.
    f.update({2.0, 0, 0}, terrain, 30);
    EXPECT_EQ(f.generation(), g + 1);
    f.update({2.0, 0, 0}, terrain, 50);  // a grown reach rebuilds
    EXPECT_EQ(f.generation(), g + 2);
    f.invalidate();
    EXPECT_EQ(f.valid(), 0);
    // Centre and radius are unchanged, so only the invalidation can cause this rebuild.
    f.update({2.0, 0, 0}, terrain, 50);
    EXPECT_EQ(f.generation(), g + 3);
}

TEST_F(ForestSource, SelectionAndPlacement) {
    kvo::Forest f = make();
    const double n = 40, e = -25, r = 40;
    f.update({n, e, 0}, terrain, r);
    int skipped = 0;
    // The scan uses the forest's own library, which exists only after the first update.
    EXPECT_EQ(ids_of(f), expected_ids(*patch, f.library, 1, n, e, r, &skipped));
    EXPECT_GT(skipped, 0);  // trees of the square beyond their reach are left out
    for (std::size_t k = 0; k < f.solids().size(); ++k) {
        const kvo::SolidObject& s = f.solids()[k];
        const kvo::TreeInstance& t = f.trees[k];
        // Reads the cell again from the region, so the checks below do not depend on what the
        // forest stored.
        const kvo::TreeCell c = kvo::tree_at_cell(*patch, t.i, t.j);
        EXPECT_EQ(s.id, kvo::tree_solid_id(t.i, t.j));
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.model, &f.library[kvo::tree_model_index(1, c.kind, c.variant)]);
        // The cell's z points south and the solid's x north, hence the sign change.
        EXPECT_EQ(s.x, -c.z);
        EXPECT_EQ(s.y, c.x);
        EXPECT_DOUBLE_EQ(s.z, 0.3);  // flat ground at 0, sunk 0.3 m
        EXPECT_DOUBLE_EQ(t.vscale, c.height / t.model->unit_height);
        EXPECT_DOUBLE_EQ(s.height, t.model->height * t.vscale);
        EXPECT_DOUBLE_EQ(s.radius, t.model->radius * t.hscale);
        // These sizes must match before the loops below index both lists with one counter.
        ASSERT_EQ(s.capsules.size(), t.model->capsules.size());
        ASSERT_EQ(s.branches.size(), t.model->branches.size());
        for (std::size_t q = 0; q < s.capsules.size(); ++q) {
            const kvo::TreeCapsule& mc = t.model->capsules[q];
            const kvo::SolidCapsule& sc = s.capsules[q];
            // Radii take the horizontal scale, while start and the branch lengths take the
            // vertical one; the two differ only for bushes.
            EXPECT_DOUBLE_EQ(sc.ra, mc.ra * t.hscale);
            EXPECT_DOUBLE_EQ(sc.start, mc.start * t.vscale);
            EXPECT_EQ(sc.branch, mc.branch);
            // The capsule's foot maps back to the model point.
            const kvo::TreeVec back = t.to_model(sc.a);
            // Scaling and rotating there and back rounds, so this needs a tolerance where the
            // copied values above do not.
            EXPECT_NEAR(back.x, mc.a.x, 1e-9);
            EXPECT_NEAR(back.y, mc.a.y, 1e-9);
            EXPECT_NEAR(back.z, mc.a.z, 1e-9);
        }
        for (std::size_t b = 0; b < s.branches.size(); ++b) {
            EXPECT_EQ(s.branches[b].parent, t.model->branches[b].parent);
            EXPECT_DOUBLE_EQ(s.branches[b].length, t.model->branch_lengths[b] * t.vscale);
            EXPECT_DOUBLE_EQ(s.branches[b].tip_radius, t.model->branches[b].radii.back() * t.hscale);
        }
    }
}

TEST_F(ForestSource, NegativeCentresScanSymmetrically) {
    for (const kvo::Vec3 c : {kvo::Vec3{-37.3, -81.2, 0}, kvo::Vec3{-2.5, 97.6, 0}, kvo::Vec3{55.0, -0.1, 0}}) {
        kvo::Forest f = make();
        f.update(c, terrain, 25);
        EXPECT_EQ(ids_of(f), expected_ids(*patch, f.library, 1, c.x, c.y, 25)) << c.x << " " << c.y;
    }
}

TEST_F(ForestSource, LevelTwoKeepsTheIds) {
    kvo::Forest f = make();
    f.update({0, 0, 0}, terrain, 30);
    const std::set<std::uint64_t> simple = ids_of(f);
    // A copy, because set_detail empties the forest's own list.
    const std::vector<kvo::SolidObject> before = f.solids();
    const std::uint64_t g = f.generation();
    // Changing the level replaces the library at once and drops all trees, which counts as one
    // generation; the trees come back only with the next update.
    f.set_detail(2);
    EXPECT_EQ(f.library.size(), 42u);
    EXPECT_TRUE(f.solids().empty());
    EXPECT_TRUE(f.trees.empty());
    EXPECT_EQ(f.valid(), 0);
    EXPECT_EQ(f.generation(), g + 1);
    // Setting the current level again changes nothing, so it costs no rebuild.
    f.set_detail(2);
    EXPECT_EQ(f.generation(), g + 1);
    f.update({0, 0, 0}, terrain, 30);  // same centre, rebuilt after the level change
    EXPECT_EQ(f.generation(), g + 2);
    // Same trees (reach aside), deeper sunk at level 1.
    std::size_t matched = 0;
    for (const kvo::SolidObject& d : f.solids()) {
        EXPECT_DOUBLE_EQ(d.z, 0.2);
        for (const kvo::SolidObject& s : before)
            if (s.id == d.id) {
                ++matched;
                EXPECT_EQ(s.x, d.x);
                EXPECT_EQ(s.y, d.y);
                // Level 1 sinks trees by 0.3 m and level 2 by 0.2 m; z points down, so the deeper
                // tree has the larger z.
                EXPECT_DOUBLE_EQ(s.z - d.z, 0.1);
                EXPECT_NE(s.capsules.size(), d.capsules.size());
            }
    }
    // Not all trees need to match: the models of the two levels may differ in radius, so trees
    // near the edge can enter or leave the selection.
    EXPECT_GT(matched, simple.size() / 2);
    EXPECT_EQ(ids_of(f), expected_ids(*patch, f.library, 2, 0, 0, 30));
}

TEST_F(ForestSource, NothingWithoutTrees) {
    kvo::Forest f = make();
    f.set_detail(0);
    EXPECT_TRUE(f.library.empty());
    f.update({0, 0, 0}, terrain, 30);
    EXPECT_TRUE(f.solids().empty());
    // An empty result is still a valid one, so an empty forest does not count as waiting for a
    // rebuild.
    EXPECT_EQ(f.valid(), 1);
    kvo::Forest none;
    none.update({0, 0, 0}, terrain, 30);
    EXPECT_TRUE(none.solids().empty());
    // Without a region the first update still counts the library build and the rebuild, just as it
    // does with one.
    EXPECT_EQ(none.generation(), 2u);
    kvo::Forest bare;
    bare.set_data(region(0));
    bare.update({0, 0, 0}, terrain, 30);
    EXPECT_TRUE(bare.solids().empty());
    kvo::Forest damaged = make();
    // A centre that is not a number selects no trees.
    damaged.update({NAN, 0, 0}, terrain, 30);
    EXPECT_TRUE(damaged.solids().empty());
}

TEST(ForestBush, WidenedOneThirdMore) {
    // Grass in a Cfa zone grows bushes (kind 5) among other kinds.
    auto patch = region(30, 0, 81, 15, 14);
    kvo::Forest f;
    f.set_data(patch);
    f.update({0, 0, 0}, terrain_of(*patch), 120);
    int bushes = 0, others = 0;
    for (std::size_t k = 0; k < f.trees.size(); ++k) {
        const kvo::TreeInstance& t = f.trees[k];
        if (t.kind == 5) {
            ++bushes;
            EXPECT_DOUBLE_EQ(t.hscale, t.vscale * 1.3);
            // The capsules must carry the widening too, or contact with a bush would use a
            // narrower shape than its hscale states.
            const kvo::SolidCapsule& c = f.solids()[k].capsules[0];
            EXPECT_DOUBLE_EQ(c.ra, t.model->capsules[0].ra * t.vscale * 1.3);
        } else {
            ++others;
            EXPECT_EQ(t.hscale, t.vscale);
        }
    }
    // Both kinds must occur, or one branch of the loop above would pass without checking anything.
    EXPECT_GT(bushes, 0);
    EXPECT_GT(others, 0);
    // A bush 2 m tall at level 1: vscale 2, hscale 2.6.
    kvo::TreeInstance t;
    // The expected 2.6 holds for a unit height of 1: 2.0 / 1 = 2, then 2 * 1.3.
    t.vscale = 2.0 / f.library[4].unit_height;
    t.hscale = t.vscale * kvo::kBushWiden;
    EXPECT_DOUBLE_EQ(t.hscale, 2.6);
}

TEST(ForestTransform, RoundTrip) {
    kvo::TreeInstance t;
    t.north = -12.5;
    t.east = 40.25;
    t.base = 3.3;
    // Cosine and sine are separate fields and must describe the same angle, or the transform is no
    // longer a rotation.
    t.cos_yaw = std::cos(2.1);
    t.sin_yaw = std::sin(2.1);
    t.vscale = 14;
    t.hscale = 18.2;
    const kvo::TreeVec m{0.1, 0.4, -0.2};
    const kvo::Vec3 w = t.to_world(m);
    // Model y points up and world z down, so height is subtracted: 3.3 - 5.6 = -2.3, whatever the
    // yaw.
    EXPECT_NEAR(w.z, 3.3 - 0.4 * 14, 1e-12);
    const kvo::TreeVec back = t.to_model(w);
    EXPECT_NEAR(back.x, m.x, 1e-12);
    EXPECT_NEAR(back.y, m.y, 1e-12);
    EXPECT_NEAR(back.z, m.z, 1e-12);
    // Yaw 0: model x (east) stays east, model z (south) goes south.
    t.cos_yaw = 1;
    t.sin_yaw = 0;
    const kvo::Vec3 e = t.to_world({1, 0, 1});
    // One unit south lowers north by hscale, to -30.7, and one unit east raises east by as much,
    // to 58.45.
    EXPECT_DOUBLE_EQ(e.x, -12.5 - 18.2);
    EXPECT_DOUBLE_EQ(e.y, 40.25 + 18.2);
}

TEST_F(ForestSource, PartsAndFoliage) {
    for (int level : {1, 2}) {
        kvo::Forest f = make();
        f.set_detail(level);
        f.update({0, 0, 0}, terrain, 30);
        ASSERT_FALSE(f.solids().empty());
        bool parts_found = false, leaf_found = false, empty_voxel = false;
        for (std::size_t k = 0; k < f.solids().size() && k < 20; ++k) {
            const kvo::SolidObject& s = f.solids()[k];
            const kvo::TreeInstance& t = f.trees[k];
            // Far above the tree: outside the part grid, no foliage.
            const kvo::Vec3 above{s.x, s.y, s.z - s.height * 3 - 10};
            EXPECT_TRUE(f.parts_at(k, above).empty());
            EXPECT_EQ(f.foliage_at(k, above), (std::pair<double, double>{0.0, 0.0}));
            // Along the trunk's first capsule the part cell lists that capsule.
            const kvo::SolidCapsule& c = s.capsules[0];
            const kvo::Vec3 mid{(c.a.x + c.b.x) / 2, (c.a.y + c.b.y) / 2, (c.a.z + c.b.z) / 2};
            const auto parts = f.parts_at(k, mid);
            // The midpoint may fall in a cell without parts, so a single tree may skip this check;
            // parts_found demands at least one hit per level.
            if (!parts.empty()) {
                parts_found = true;
                const auto* cell = t.model->parts_in_cell(t.to_model(mid));
                ASSERT_NE(cell, nullptr);
                // Equal pointers show that parts_at returns a view of the model's own list rather
                // than a copy, so the result must not be used after the library is replaced.
                EXPECT_EQ(parts.data(), cell->data());
                EXPECT_EQ(parts.size(), cell->size());
            }
            // Sweep up the tree's axis: leafy voxels give the kind's foliage, empty ones (0, 0).
            for (int q = 1; q < 40; ++q) {
                // The samples climb from 1/40 to 39/40 of the height, slightly off the axis.
                // leaf_at on the same model point then decides which answer foliage_at must give.
                const kvo::Vec3 p{s.x + 0.3, s.y - 0.2, s.z - s.height * q / 40.0};
                const auto fol = f.foliage_at(k, p);
                if (t.model->leaf_at(t.to_model(p))) {
                    leaf_found = true;
                    EXPECT_EQ(fol, kvo::foliage_of_kind(t.kind));
                } else {
                    empty_voxel = true;
                    EXPECT_EQ(fol, (std::pair<double, double>{0.0, 0.0}));
                }
            }
        }
        // The flags gather over up to 20 trees, so each level must show a part hit, a leafy voxel
        // and an empty one somewhere among them.
        EXPECT_TRUE(parts_found) << level;
        EXPECT_TRUE(leaf_found) << level;
        EXPECT_TRUE(empty_voxel) << level;
    }
}

}  // namespace
