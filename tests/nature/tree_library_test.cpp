/*
 * Checks the tree library as a whole: which models each detail level yields and in what order,
 * what a simple and a detailed model contain, that two builds agree, and how kind 8 and the
 * foliage table behave. Level 1 gives one model for each of 14 kinds, made of primitives, and
 * level 2 gives three variants of each, made of cards. The detailed library is built on first use
 * and shared read-only by the tests that need it, while simple ones are built afresh. Kind 8 is
 * grown directly on a builder, so that its draws can be followed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "nature/tree_library.hpp"
#include "nature/tree_toolkit.hpp"

namespace {

using kvo::TreeModel;
using kvo::TreeVec;

// Built once: the detailed library takes a moment under the sanitizers.
const std::vector<TreeModel>& detailed() {
    // A static local is set up at the first call, so runs that filter out the detailed tests do
    // not pay for it. Callers get a const reference, which keeps one test from changing what
    // another sees.
    static const std::vector<TreeModel> lib = kvo::build_tree_library(2);
    return lib;
}

// Counts the voxels that are not zero; each comparison adds 1 or 0.
std::size_t leafy(const TreeModel& m) {
    std::size_t n = 0;
    for (auto v : m.voxels) n += v != 0;
    return n;
}

TEST(TreeLibrary, LevelsGiveTheirSizeAndOrder) {
    // Levels other than 1 and 2, negative ones included, give an empty list.
    EXPECT_TRUE(kvo::build_tree_library(0).empty());
    EXPECT_TRUE(kvo::build_tree_library(3).empty());
    EXPECT_TRUE(kvo::build_tree_library(-1).empty());

    const auto simple = kvo::build_tree_library(1);
    ASSERT_EQ(simple.size(), 14u);
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(simple[i].kind, i + 1);
        EXPECT_EQ(simple[i].variant, 0);
        EXPECT_EQ(simple[i].unit_height, 1.0);
        EXPECT_TRUE(simple[i].cards.empty());
        EXPECT_FALSE(simple[i].prims.empty());
        EXPECT_EQ(kvo::tree_model_index(1, i + 1, 0), i);
    }

    const auto& lib = detailed();
    ASSERT_EQ(lib.size(), 42u);
    for (int i = 0; i < 42; ++i) {
        EXPECT_EQ(lib[i].kind, i / 3 + 1) << i;
        EXPECT_EQ(lib[i].variant, i % 3) << i;
        EXPECT_EQ(lib[i].unit_height, 20.0);
        EXPECT_TRUE(lib[i].prims.empty());
        EXPECT_EQ(kvo::tree_model_index(2, lib[i].kind, lib[i].variant), i);
    }
    // Level 2 keeps the three variants of a kind together: (5 - 1) * 3 + 1 = 13. Level 1 has a
    // single model for each kind, so the variant is ignored and kind 5 is at 4.
    EXPECT_EQ(kvo::tree_model_index(2, 5, 1), 13);
    EXPECT_EQ(kvo::tree_model_index(1, 5, 1), 4);
}

TEST(TreeLibrary, SimpleTrunksRunIntoTheCrown) {
    const auto simple = kvo::build_tree_library(1);
    const TreeModel& k1 = simple[0];
    ASSERT_EQ(k1.branches.size(), 1u);
    ASSERT_EQ(k1.branches[0].points.size(), 3u);
    EXPECT_DOUBLE_EQ(k1.branches[0].points[2].y, 0.85);
    ASSERT_EQ(k1.branches[0].radii.size(), 3u);
    EXPECT_DOUBLE_EQ(k1.branches[0].radii[0], 0.018);
    EXPECT_DOUBLE_EQ(k1.branches[0].radii[1], 0.012);
    EXPECT_DOUBLE_EQ(k1.branches[0].radii[2], 0.004);
    EXPECT_EQ(k1.branches[0].parent, -1);
    EXPECT_EQ(k1.prims.size(), 5u);
    EXPECT_NEAR(k1.height, 1.07, 1e-12);
    // Three trunk points make two segments, and there is one capsule for each.
    EXPECT_EQ(k1.capsules.size(), 2u);

    ASSERT_EQ(simple[1].branches.size(), 1u);
    EXPECT_DOUBLE_EQ(simple[1].branches[0].points.back().y, 0.75);
    EXPECT_DOUBLE_EQ(simple[1].branches[0].radii.back(), 0.005);
    ASSERT_EQ(simple[2].branches[0].points.size(), 2u);  // kind 3: 0.75 is below its trunk's 0.85
    EXPECT_DOUBLE_EQ(simple[2].branches[0].points.back().y, 0.85);

    // Primitive counts per kind, and every model has one trunk and leafy voxels.
    const std::size_t prim_counts[14] = {5, 2, 3, 2, 3, 3, 2, 2, 2, 3, 3, 3, 2, 2};
    for (int i = 0; i < 14; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(simple[i].prims.size(), prim_counts[i]);
        EXPECT_EQ(simple[i].branches.size(), 1u);
        EXPECT_GT(leafy(simple[i]), 0u);
        EXPECT_GT(simple[i].height, 0.9);
        EXPECT_LT(simple[i].height, 2.0);  // bounds spheres reach past the crown
        for (const auto& p : simple[i].prims) {
            if (p.foliage) {
                // Probes a point on the axis inside each foliage primitive: y0 for shape 1,
                // otherwise halfway between y0 and y1, so 0.3 and 0.9 are tested at 0.6. A miss
                // means that the voxels do not cover the primitive.
                EXPECT_TRUE(simple[i].leaf_at({0, p.shape == 1 ? p.y0 : (p.y0 + p.y1) / 2, 0}));
            }
        }
    }
}

TEST(TreeLibrary, DetailedModelsHaveGeometry) {
    for (const TreeModel& m : detailed()) {
        SCOPED_TRACE(testing::Message() << "kind " << m.kind << " variant " << m.variant);
        EXPECT_FALSE(m.branches.empty());
        EXPECT_FALSE(m.cards.empty());
        EXPECT_FALSE(m.capsules.empty());
        // One length for each branch, so both lists can be read with the same index.
        EXPECT_EQ(m.branch_lengths.size(), m.branches.size());
        EXPECT_EQ(m.voxel_cell, 0.5);
        EXPECT_EQ(m.part_cell, 1.0);
        EXPECT_GT(leafy(m), 0u);
        EXPECT_GT(m.height, 5.0);
        EXPECT_LT(m.height, 40.0);
        EXPECT_GT(m.radius, 0.5);
        EXPECT_LT(m.radius, 30.0);
        // Every card centre is leafy and every capsule end finds its capsule.
        for (const auto& c : m.cards) EXPECT_TRUE(m.leaf_at(c.center));
        for (std::uint32_t i = 0; i < m.capsules.size(); ++i) {
            const auto* list = m.parts_in_cell(m.capsules[i].b);
            // Fatal, since the next line reads through the pointer.
            ASSERT_NE(list, nullptr);
            // A binary search only works on a sorted list, so this also relies on the capsule
            // indices of a cell being in ascending order.
            EXPECT_TRUE(std::binary_search(list->begin(), list->end(), i));
        }
    }
    // The variants of a kind differ (kinds 1 and 3 through the seed alone).
    for (int k = 0; k < 14; ++k) {
        // The variants of a kind lie side by side, so 3 * k is variant 0 of kind k + 1. Each
        // variant is compared with the next one.
        EXPECT_NE(detailed()[3 * k].cards, detailed()[3 * k + 1].cards) << k + 1;
        EXPECT_NE(detailed()[3 * k + 1].cards, detailed()[3 * k + 2].cards) << k + 1;
    }
}

TEST(TreeLibrary, BuildsAreIdentical) {
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would try to print both
    // libraries.
    EXPECT_TRUE(kvo::build_tree_library(2) == detailed());
    EXPECT_TRUE(kvo::build_tree_library(1) == kvo::build_tree_library(1));
}

TEST(TreeLibraryKind8, StemsCardsAndDraws) {
    const int stems[3] = {28, 36, 24};
    const double clump[3] = {1.4, 1.4, 2.2};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        kvo::TreeBuilder b;
        b.rng.seed(8000 + 17 * v + 3);
        // A second generator in the same state is moved on by the expected number of draws, 28 *
        // 149 = 4172 for variant 0. If the two are equal afterwards, the growth took just that
        // many.
        kvo::TreeRng expect = b.rng;
        b.grow_kind8(v);
        for (int n = 0; n < stems[v] * 149; ++n) expect.next();
        EXPECT_TRUE(b.rng == expect) << "a stem costs 149 draws";

        ASSERT_EQ(b.branches.size(), static_cast<std::size_t>(stems[v]));
        // Each stem carries 18 cards, which gives 504, 648 and 432 for the three variants.
        ASSERT_EQ(b.cards.size(), static_cast<std::size_t>(18 * stems[v]));
        for (const auto& st : b.branches) {
            ASSERT_EQ(st.points.size(), 7u);
            EXPECT_EQ(st.parent, -1);
            EXPECT_EQ(st.fine, 0);
            EXPECT_DOUBLE_EQ(st.radii.front(), 0.09);
            EXPECT_DOUBLE_EQ(st.radii.back(), 0.03);
            // Stems start 0.3 below the ground, at most the clump radius away from the axis.
            EXPECT_EQ(st.points[0].y, -0.3);
            EXPECT_LE(std::hypot(st.points[0].x, st.points[0].z), clump[v] + 1e-12);
            // Six steps of L / 6 each: 15.5 <= L < 20.
            double len = 0;
            for (int k = 1; k < 7; ++k) len += kvo::length(st.points[k] - st.points[k - 1]);
            EXPECT_GE(len, 15.5 - 1e-9);
            EXPECT_LT(len, 20.0);
            // The stem bends outward: its horizontal distance grows.
            for (int k = 1; k < 7; ++k)
                EXPECT_GE(std::hypot(st.points[k].x, st.points[k].z), std::hypot(st.points[k - 1].x, st.points[k - 1].z));
        }
        for (const auto& c : b.cards) {
            EXPECT_GE(c.size, 2.2);
            // The size range is half open: 2.2 may occur, 3.0 may not.
            EXPECT_LT(c.size, 3.0);
            EXPECT_NEAR(kvo::length(c.normal), 1.0, 1e-12);
            EXPECT_NEAR(kvo::length(c.axis), 1.0, 1e-12);
            EXPECT_NEAR(kvo::length(c.out), 1.0, 1e-12);
            EXPECT_NEAR(kvo::dot(c.axis, c.normal), 0.0, 1e-12);
        }
    }
}

TEST(TreeLibrary, FoliageOfKind) {
    const std::pair<double, double> table[] = {{1.2, 200}, {0.6, 80},  {0.8, 100}, {0.4, 50},  {1.0, 180},
                                               {0.9, 110}, {0.3, 30},  {0.7, 140}, {0.35, 160}, {0.8, 90},
                                               {1.3, 200}, {0.45, 90}, {0.8, 100}, {0.6, 70}};
    // Kinds count from 1 and the table from 0. The values are compared exactly, which works
    // because they are plain constants and not computed.
    for (int k = 1; k <= 14; ++k) EXPECT_EQ(kvo::foliage_of_kind(k), table[k - 1]) << k;
    EXPECT_EQ(kvo::foliage_of_kind(13), kvo::foliage_of_kind(3));
    // Kinds just outside 1 to 14, and a negative one, must give a pair of zeros rather than read
    // past the table.
    EXPECT_EQ(kvo::foliage_of_kind(0), (std::pair<double, double>{0, 0}));
    EXPECT_EQ(kvo::foliage_of_kind(15), (std::pair<double, double>{0, 0}));
    EXPECT_EQ(kvo::foliage_of_kind(-3), (std::pair<double, double>{0, 0}));
}

}  // namespace
