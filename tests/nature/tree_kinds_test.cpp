/*
 * Grows thirteen kinds of tree, most of them in three variants, and checks the branches, cards and
 * random draws that come out against exact counts, ranges and positions. A helper seeds a builder,
 * keeps a copy of the generator, grows the tree and counts the draws in between; the tests then
 * read the finished lists. Those lists are read by position: in kinds with a trunk it is branch 0,
 * five more branches follow, and the rest come in groups of fixed size. Group counts are therefore
 * found by subtracting the leading branches and dividing, and cards are split into leading
 * clusters and a fixed tail, so a change in the order of growth breaks the indexing here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "nature/tree_kinds.hpp"
#include "tree_test_support.hpp"

namespace {

using kvo::TreeBranch;
using kvo::TreeBuilder;
using kvo::TreeCard;
using kvo::TreeRng;
using kvo::TreeVec;

using tree_test::draws_between;

// The kinds grown here; kind 8 belongs to the library.
const int kKinds[] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14};

// FAIL() returns from the function it stands in and so needs a void one; that keeps this step
// apart from grow_model, which returns a value. The failure ends only this call: grow_model goes
// on and hands back whatever the builder holds.
void grow(TreeBuilder& b, int kind, int variant) {
    if (!b.grow_kind(kind, variant)) FAIL() << "kind " << kind;
}

// A tree as the library grows it: its own seed per kind and variant.
struct Grown {
    // Holds the finished branches and cards, and the generator as the growth left it.
    TreeBuilder b;
    // The generator right after seeding, before the first draw of the growth.
    TreeRng start;
    long draws = 0;
};

// A seed of 0 means the default, which differs for each kind and variant: kind 14 variant 0 gets
// 14 * 1000 + 0 + 3 = 14003. The generator is copied after seeding and before growing, so the draw
// count covers the growth alone.
Grown grow_model(int kind, int variant, std::uint64_t seed = 0) {
    Grown g;
    g.b.rng.seed(seed ? seed : 1000ull * kind + 17ull * variant + 3);
    g.start = g.b.rng;
    grow(g.b, kind, variant);
    g.draws = draws_between(g.start, g.b.rng);
    return g;
}

// Sums the straight segments between neighbouring points. With no point or a single one the loop
// does not run and the length is 0.
double polyline_length(const TreeBranch& br) {
    double s = 0;
    for (std::size_t i = 1; i < br.points.size(); ++i) s += kvo::length(br.points[i] - br.points[i - 1]);
    return s;
}

// Needs a tree whose branch 0 is the trunk and has at least one point. Kind 5 has no trunk, so its
// test does not use this.
TreeVec top_of(const TreeBuilder& b) { return b.branches[0].points.back(); }

std::string name(int kind, int variant) { return "kind " + std::to_string(kind) + " variant " + std::to_string(variant); }

// Grows each tree twice from the same seed. Comparing the generators as well as the lists catches
// two builds that agree on the tree but took a different number of draws. After that each branch
// and card is checked by itself.
TEST(TreeKindAll, SameSeedSameModelAndSoundRecords) {
    for (int kind : kKinds) {
        for (int v = 0; v < 3; ++v) {
            SCOPED_TRACE(name(kind, v));
            const Grown a = grow_model(kind, v), b = grow_model(kind, v);
            EXPECT_EQ(a.b.branches, b.b.branches);
            EXPECT_EQ(a.b.cards, b.b.cards);
            EXPECT_EQ(a.b.rng, b.b.rng);
            // These two are fatal because the loops below would run zero times on empty lists and
            // pass without having checked anything.
            ASSERT_FALSE(a.b.branches.empty());
            ASSERT_FALSE(a.b.cards.empty());
            for (std::size_t i = 0; i < a.b.branches.size(); ++i) {
                const auto& br = a.b.branches[i];
                ASSERT_EQ(br.points.size(), br.radii.size());
                ASSERT_GE(br.points.size(), 2u);
                // The cast keeps the comparison signed. Against an unsigned index, a parent of -1
                // would turn into a huge number and the check would fail for a free branch.
                EXPECT_LT(br.parent, static_cast<int>(i));  // parents come first
                EXPECT_GE(br.parent, -1);
                // One test covers three coordinates: a NaN or an infinity in any of them makes the
                // sum NaN or infinite too, even when two infinities of opposite sign meet.
                for (const auto& p : br.points) ASSERT_TRUE(std::isfinite(p.x + p.y + p.z));
                for (double r : br.radii) ASSERT_GT(r, 0.0);
            }
            for (const TreeCard& c : a.b.cards) {
                ASSERT_TRUE(std::isfinite(c.center.x + c.center.y + c.center.z + c.size));
                // Normal and axis must be unit vectors at right angles to each other, within
                // rounding, so that together they fix how the card lies. The out direction has to
                // be a unit vector too, but its angle to the other two is left open.
                EXPECT_NEAR(kvo::length(c.normal), 1.0, 1e-9);
                EXPECT_NEAR(kvo::length(c.axis), 1.0, 1e-9);
                EXPECT_NEAR(kvo::dot(c.axis, c.normal), 0.0, 1e-9);
                EXPECT_NEAR(kvo::length(c.out), 1.0, 1e-9);
                EXPECT_GT(c.size, 0.0);
            }
        }
    }
}

// Both trees are variant 0 of the kind and only the seed differs, for example 1003 against 77 for
// kind 1. Their cards must not come out equal, which shows that the seed reaches the card
// placement.
TEST(TreeKindAll, VariantsAndSeedsDiffer) {
    for (int kind : kKinds) {
        SCOPED_TRACE(name(kind, 0));
        const Grown a = grow_model(kind, 0), b = grow_model(kind, 0, 77);
        EXPECT_NE(a.b.cards, b.b.cards);
    }
}

// Every generator takes exactly the draws its steps name; a draw too many or
// too few anywhere would shift every later number of the model.
TEST(TreeKindAll, DrawCounts) {
    // The number of groups varies with the seed, so it is worked back from the finished branch and
    // card counts and put into a formula for the kind. The value -1 stands for a case where no
    // exact number can be given.
    for (int kind : kKinds) {
        for (int v = 0; v < 3; ++v) {
            SCOPED_TRACE(name(kind, v));
            const Grown g = grow_model(kind, v);
            const long nb = static_cast<long>(g.b.branches.size());
            const long nc = static_cast<long>(g.b.cards.size());
            long expect = -1;
            switch (kind) {
                case 1: {
                    // Six leading branches, then six for each whorl: 66 branches give W = 10. Two
                    // draws go to each card except the last two, which sit at a fixed place on the
                    // tree top.
                    const long W = (nb - 6) / 6;
                    expect = 33 + 1 + 13 * W + 2 * (nc - 2);
                    break;
                }
                case 2: {
                    // The term 60 * n does not depend on how many cards were kept, while 5 * (nc -
                    // 26) grows with each kept one. So a cluster pays for its candidates even when
                    // some are dropped, and the last 26 cards cost 7 draws each.
                    const long n = v == 1 ? 14 : 17, L = (nb - 6) / 4;
                    expect = 25 + 1 + 15 * L + 3 * n + 60 * n + 5 * (nc - 26) + 26 * 7;
                    break;
                }
                case 3: expect = 31 + 1 + 195 * (nb - 6) + 126; break;
                case 4: expect = 25 + 40 + 3 * 13 + 54 * 13 + 5 * (nc - 14) + 14 * 7 + 24; break;
                case 5:
                    if (v == 0) expect = 11 * 154 + 3 + 10 * 4;
                    // Below 150 cards all 2000 tries have been used up, at 3 draws a try and 5
                    // more for each card: 120 cards give 71 + 6000 + 600 = 6671. At 150 cards the
                    // growth stops early, the number of tries cannot be told from the result, and
                    // the exact formula no longer applies.
                    if (v == 1) expect = nc < 150 ? 71 + 3 * 2000 + 5 * nc : -1;
                    if (v == 2) expect = 13 * 170;
                    break;
                case 6: {
                    const long n = v == 2 ? 30 : 24, L = (nb - 6) / 5;
                    expect = 21 + 1 + 19 * L + 3 * n + 66 * n + 5 * (nc - 34) + 34 * 7;
                    break;
                }
                case 7: expect = 29 + (v == 2 ? 4 : 3) * (nb - 6); break;
                case 9: {
                    // A limb and its six sub-branches make seven branches, and each sub-branch has
                    // one tip card. With 41 branches L is 5, so 30 cards are tip cards and the
                    // others form the dome, at 6 draws each.
                    const long L = (nb - 6) / 7, dome = nc - 6 * L;
                    expect = v == 2 ? 21 + 21 * 5 + 2 * 240 + 6 * dome
                                    : 1 + 21 + 1 + 21 * L + 2 * (v == 1 ? 470 : 380) + 6 * dome;
                    break;
                }
                // Ten extra branches follow the usual six here, so the groups of four start at
                // branch 16.
                case 10: expect = 29 + 10 + 1 + 10 * ((nb - 16) / 4) + 147 * 16 + 210; break;
                case 11: expect = 33 + 1 + 68 * ((nb - 6) / 3); break;
                case 12: {
                    // Variant v adds v extra stems ahead of the limbs. They have to be taken off
                    // before dividing by four, and each of them costs 5 draws.
                    const long L = (nb - 6 - v) / 4;
                    expect = 23 + 5 * v + 1 + 19 * L + 147 * (v == 2 ? 24 : 21);
                    break;
                }
                case 13: expect = 29 + 1 + 15 * ((nb - 6) / 4) + 161 * (v == 1 ? 18 : 24); break;
                case 14: expect = 33 + 1 + (v == 2 ? 69 : 68) * ((nb - 6) / 3) + 24; break;
            }
            if (expect >= 0) {
                EXPECT_EQ(g.draws, expect);
            } else {
                // At 150 cards there were at least 150 tries, each with 3 draws, plus 5 for each
                // card: 71 + 8 * 150 = 1271. The strict comparison asks for at least one try
                // beyond those that gave a card.
                EXPECT_GT(g.draws, 71 + 8 * 150);  // kind 5 v1 stopped at its 150th card
            }
        }
    }
}

// The branches after the first six come in threes, and each three carries nine cards, with four
// more closing the list. W = 33 thus means 301 cards.
TEST(TreeKindSpindle, Kind11) {
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(11, v);
        const auto& br = g.b.branches;
        ASSERT_EQ(br[0].points.size(), 14u);
        for (int r = 1; r <= 5; ++r) EXPECT_EQ(br[r].points.size(), 3u);
        // Fatal, because the division on the next line would silently drop a remainder and make
        // the later counts meaningless.
        ASSERT_EQ((br.size() - 6) % 3, 0u);
        const std::size_t W = (br.size() - 6) / 3;
        EXPECT_GE(W, 33u);
        EXPECT_LE(W, 45u);
        EXPECT_EQ(g.b.cards.size(), 9 * W + 4);
        for (std::size_t i = 6; i < br.size(); ++i) {
            EXPECT_EQ(br[i].fine, 1);
            EXPECT_EQ(br[i].parent, 0);
            const TreeVec d = br[i].points[1] - br[i].points[0];
            EXPECT_NEAR(d.y, 1.4 * std::hypot(d.x, d.z), 1e-9);  // twigs rise 1.4 per unit of reach
        }
        const TreeVec T = top_of(g.b);
        const TreeCard& last = g.b.cards.back();
        // The last card hangs 1.05 below the trunk top. It is measured from the real top, so the
        // check holds whatever height the trunk reached.
        EXPECT_NEAR(last.center.y, T.y - 1.05, 1e-12);
        EXPECT_EQ(last.size, 0.55);
    }
}

// The same layout as kind 11, with fewer groups and six closing cards instead of four: W = 24
// gives 222 cards. Those six are found by counting back from the end of the list.
TEST(TreeKindSpindle, Kind14) {
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(14, v);
        const std::size_t W = (g.b.branches.size() - 6) / 3;
        EXPECT_GE(W, 24u);
        EXPECT_LE(W, 32u);
        EXPECT_EQ(g.b.cards.size(), 9 * W + 6);
        const TreeVec T = top_of(g.b);
        for (std::size_t i = g.b.cards.size() - 6; i < g.b.cards.size(); ++i) {
            EXPECT_EQ(g.b.cards[i].size, 0.9);
            EXPECT_LE(std::abs(g.b.cards[i].center.x - T.x), 0.4);
        }
    }
    // Variant 2 grown from variant 0's seed: same trunk and first twig
    // length (unless its extra draw lengthens the whorl), then it diverges.
    const Grown a = grow_model(14, 0, 14003), b = grow_model(14, 2, 14003);
    // The seed 14003 is also the default of variant 0, so the first tree is the ordinary one.
    // Equal leading branches show that the variants have taken the same draws up to this point.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a.b.branches[i], b.b.branches[i]);
    const TreeBranch &ta = a.b.branches[6], &tb = b.b.branches[6];
    const double la = kvo::length(ta.points[1] - ta.points[0]), lb = kvo::length(tb.points[1] - tb.points[0]);
    // Either the lengths match or the second is 1.6 times the first: a twig of 1.0 has to become
    // 1.0 or 1.6, and nothing in between passes. The end points must differ in both cases.
    EXPECT_TRUE(std::abs(la - lb) < 1e-12 || std::abs(1.6 * la - lb) < 1e-12) << la << " " << lb;
    EXPECT_NE(ta.points[1], tb.points[1]);
}

// Checks the limbs by undoing the shortening applied near the top, so one range of drawn lengths
// fits limbs at all heights. Each limb carries 24 cards and 18 more close the list, which makes
// 306 for 12 limbs.
TEST(TreeKindSpindle, Kind3) {
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(3, v);
        const auto& br = g.b.branches;
        ASSERT_EQ(br[0].points.size(), 13u);
        EXPECT_NEAR(br[0].points[4].y, 19.0 / 9.0, 1e-12);
        const std::size_t n = br.size() - 6;
        EXPECT_GE(n, 12u);
        EXPECT_LE(n, 15u);
        EXPECT_EQ(g.b.cards.size(), 24 * n + 18);
        for (std::size_t i = 6; i < br.size(); ++i) {
            const double c = br[i].points[0].y;
            EXPECT_GT(c, 11.0);
            EXPECT_LT(c, 18.4);
            // Limbs up to height 16 keep their full length; above it the factor falls in a
            // straight line. At 17.2 it is 1 - 0.45 * 1.2 / 2.4 = 0.775, and it would reach 0.55
            // at 18.4, which the bound above excludes.
            const double k = c > 16 ? 1 - 0.45 * (c - 16) / 2.4 : 1.0;
            EXPECT_GT(k, 0.55);
            const double L = polyline_length(br[i]) / k;  // the drawn length before shortening
            EXPECT_GE(L, 2.6 - 1e-9);
            EXPECT_LE(L, 3.5 + 1e-9);
            EXPECT_EQ(br[i].fine, 0);
        }
    }
}

// Variant v has v extra stems right after the first six branches. The crown sizes are 18 cards for
// each of 21, 21 and 24 clusters.
TEST(TreeKindDome, Kind12LimbsAndRings) {
    const std::size_t crown[3] = {378, 378, 432};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(12, v);
        const auto& br = g.b.branches;
        EXPECT_EQ(g.b.cards.size(), crown[v]);
        std::vector<TreeVec> tops{top_of(g.b)};
        for (int e = 0; e < v; ++e) {
            const auto& stem = br[static_cast<std::size_t>(6 + e)];
            EXPECT_EQ(stem.points.size(), 3u);
            EXPECT_EQ(stem.parent, 0);
            tops.push_back(stem.points.back());
        }
        const std::size_t first_limb = static_cast<std::size_t>(6 + v);
        ASSERT_EQ((br.size() - first_limb) % 4, 0u);
        const std::size_t L = (br.size() - first_limb) / 4;
        EXPECT_GE(L, 5u);
        EXPECT_LE(L, 7u);
        for (std::size_t i = 0; i < L; ++i) {
            const auto& limb = br[first_limb + 4 * i];
            ASSERT_EQ(limb.points.size(), 4u);
            // Limbs are dealt out to the tops in turn, trunk first. With two extra stems, limbs 0
            // and 3 start at the trunk top, 1 and 4 at the first stem and 2 and 5 at the second.
            // The points must match exactly, so no gap can open at the joint.
            EXPECT_EQ(limb.points[0], tops[i % tops.size()]) << "limb " << i;
            for (int t = 1; t <= 3; ++t) EXPECT_EQ(br[first_limb + 4 * i + t].parent, static_cast<int>(first_limb + 4 * i));
        }
        const double lowest = v == 2 ? 7.8 : 8.7;
        for (const auto& c : g.b.cards) EXPECT_GT(c.center.y, lowest);
    }
}

TEST(TreeKindDome, Kind5Clumps) {
    // Counts all branches, so the 24 of variant 1 include its twigs.
    const std::size_t stems[3] = {11, 24, 13};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(5, v);
        EXPECT_EQ(g.b.branches.size(), stems[v]);
        // No trunk and no roots: every stem is free, and only variant 1's
        // twigs hang on a stem (stem 0's twigs thus have parent 0).
        for (const auto& br : g.b.branches) {
            if (br.fine) {
                EXPECT_EQ(v, 1);
                // The parent of a twig must itself be free, so twigs never hang on other twigs.
                EXPECT_EQ(g.b.branches[static_cast<std::size_t>(br.parent)].parent, -1);
            } else {
                EXPECT_EQ(br.parent, -1);
            }
        }
        if (v == 0) {
            EXPECT_EQ(g.b.cards.size(), 154u);
            for (const auto& c : g.b.cards) {
                EXPECT_GE(c.center.y, 2.365);
                EXPECT_LE(c.center.y, 20.0);
            }
        } else if (v == 1) {
            // 150 is the cap at which this variant stops placing cards. Fewer are allowed, since
            // the tries may run out first, but more than 100 must have found a place.
            EXPECT_LE(g.b.cards.size(), 150u);
            EXPECT_GT(g.b.cards.size(), 100u);
            for (const auto& c : g.b.cards) EXPECT_GE(c.center.y, 1.6);
        } else {
            EXPECT_EQ(g.b.cards.size(), 195u);
            for (const auto& br : g.b.branches) EXPECT_EQ(br.points.size(), 7u);
            for (const auto& c : g.b.cards) EXPECT_GE(c.center.y, 2.2);
        }
    }
}

// Rebuilds the expected card count from the measured branch lengths, then checks the lowest whorl
// and the two cards on the tip by fixed numbers.
TEST(TreeKindConifer, Kind1Whorls) {
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(1, v);
        const auto& br = g.b.branches;
        ASSERT_EQ((br.size() - 6) % 6, 0u);
        std::size_t want_cards = 2;
        for (std::size_t i = 6; i < br.size(); ++i) {
            const double m = polyline_length(br[i]);
            // One card for each started 0.8 of length, and at least one. A branch of 4.02 gives
            // 4.02 / 0.8 = 5.025, rounded up to 6, so the lowest whorl alone has 36 cards.
            want_cards += static_cast<std::size_t>(std::max(1.0, std::ceil(m / 0.8)));
            EXPECT_EQ(br[i].points[0].x, 0.0);  // on the vertical axis, whatever the lean
            EXPECT_LT(br[i].points[0].y, 19.2);
            EXPECT_EQ(br[i].fine, 1);
        }
        EXPECT_EQ(g.b.cards.size(), want_cards);
        for (std::size_t i = 6; i < 12; ++i) {
            EXPECT_EQ(br[i].points[0].y, 1.8);
            EXPECT_NEAR(polyline_length(br[i]), 4.02, 1e-9);
        }
        // The bottom whorl's six branches carry six cards each, first in the list.
        for (std::size_t i = 0; i < 36; ++i) EXPECT_NEAR(g.b.cards[i].size, 1.15 * 4.02 / 3.9 + 0.5, 1e-9);
        // The last two cards share one centre on the axis and stand at right angles, forming a
        // cross that closes the tip.
        const TreeCard &a = g.b.cards[g.b.cards.size() - 2], &b = g.b.cards.back();
        // The parentheses around the braced vector are needed: braces do not shield commas in a
        // macro argument, and the macro would see too many arguments.
        EXPECT_EQ(a.center, (TreeVec{0, 19.65, 0}));
        EXPECT_EQ(b.center, (TreeVec{0, 19.65, 0}));
        EXPECT_NEAR(kvo::dot(a.normal, b.normal), 0.0, 1e-15);
    }
}

// The frond count is fixed by the variant, so branches and cards have exact totals: 22 * 5 = 110,
// 18 * 5 = 90 and 16 * 2 = 32 cards. Each frond must start on the very point where the trunk ends.
TEST(TreeKindConifer, Kind7Fronds) {
    const std::size_t fronds[3] = {22, 18, 16};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(7, v);
        const std::size_t n = fronds[v];
        ASSERT_EQ(g.b.branches.size(), 6 + n);
        EXPECT_EQ(g.b.cards.size(), (v == 2 ? 2 : 5) * n);
        const TreeVec T = top_of(g.b);
        for (std::size_t i = 6; i < 6 + n; ++i) {
            EXPECT_EQ(g.b.branches[i].points.size(), 6u);
            EXPECT_EQ(g.b.branches[i].points[0], T);
        }
        if (v != 2) {
            // In the first two variants no card may face downward; the last variant is left out of
            // this rule.
            for (const auto& c : g.b.cards) EXPECT_GE(c.normal.y, 0.0);
        }
    }
}

TEST(TreeKindConifer, Kind9Canopy) {
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(9, v);
        const auto& br = g.b.branches;
        ASSERT_EQ((br.size() - 6) % 7, 0u);
        // One limb followed directly by its six sub-branches. The loop below relies on that order
        // to find the parent of each sub-branch.
        const std::size_t L = (br.size() - 6) / 7;
        if (v == 2) {
            EXPECT_EQ(L, 5u);
            // In variant 2 the upper trunk points all lie at 1.1. Its five limbs do not grow from
            // the trunk but stand free on the ground, on a circle of radius 0.3.
            for (int k = 4; k < 8; ++k) EXPECT_EQ(br[0].points[k].y, 1.1);
        } else {
            EXPECT_GE(L, 2u);
            EXPECT_LE(L, 4u);
        }
        std::vector<TreeVec> tips;
        for (std::size_t i = 0; i < L; ++i) {
            const auto& limb = br[6 + 7 * i];
            EXPECT_EQ(limb.fine, 0);
            if (v == 2) {
                EXPECT_EQ(limb.parent, -1);
                EXPECT_EQ(limb.points[0].y, 0.0);
                EXPECT_NEAR(std::hypot(limb.points[0].x, limb.points[0].z), 0.3, 1e-12);
            } else {
                EXPECT_EQ(limb.parent, 0);
            }
            for (int s = 1; s <= 6; ++s) {
                const auto& sub = br[6 + 7 * i + s];
                EXPECT_EQ(sub.parent, static_cast<int>(6 + 7 * i));
                // Gathered limb by limb in branch order, which must also be the order of the tip
                // cards, as the two lists are compared index by index.
                tips.push_back(sub.points.back());
            }
        }
        // The tip cards come last, 0.6 m above the sub-branch tips.
        ASSERT_GE(g.b.cards.size(), tips.size());
        const std::size_t first_tip = g.b.cards.size() - tips.size();
        for (std::size_t i = 0; i < tips.size(); ++i) {
            const TreeCard& c = g.b.cards[first_tip + i];
            EXPECT_EQ(c.size, 2.8);
            EXPECT_EQ(c.center, tips[i] + TreeVec({0, 0.6, 0}));
        }
        // Variant 1's second, lower layer follows the first.
        const double Hc = v == 2 ? 15 : 17.5;
        bool lower_seen = false;
        for (std::size_t i = 0; i < first_tip; ++i) {
            const TreeCard& c = g.b.cards[i];
            // Upper cards reach down to Hc - 0.9 and lower ones up to Hc - 2.2. For variant 1 that
            // is 16.6 and 15.3, so the gap between them tells the layers apart without doubt.
            const bool lower = c.center.y < Hc - 0.9 - 1e-9;
            if (lower) {
                EXPECT_EQ(v, 1);
                EXPECT_LE(c.center.y, Hc - 4.5 + 2.3 + 1e-9);
                EXPECT_LE(std::hypot(c.center.x, c.center.z), 0.6 * 15 + 1e-9);
                // Once set, this stays set, so an upper card found later breaks the order and
                // fails. At the end it also shows whether the tree has a lower layer at all.
                lower_seen = true;
            } else {
                EXPECT_FALSE(lower_seen) << "upper card after the lower layer";
            }
        }
        EXPECT_EQ(lower_seen, v == 1);
    }
}

TEST(TreeKindBroadleaf, Kind13) {
    const std::size_t clusters[3] = {24, 18, 24};
    const double R[3] = {7.6, 6, 7.6}, dx[3] = {0, 0, 1.2};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(13, v);
        const std::size_t L = (g.b.branches.size() - 6) / 4;
        // Not a repeat of the line above: the division drops a remainder, so multiplying back
        // fails unless the branches after the first six come in whole fours.
        EXPECT_EQ(g.b.branches.size(), 6 + 4 * L);
        EXPECT_GE(L, 4u);
        EXPECT_LE(L, 6u);
        ASSERT_EQ(g.b.cards.size(), 20 * clusters[v]);
        const TreeVec T = top_of(g.b);
        const double dy = v == 1 ? 4.100000000000001 : 6.100000000000001;
        // The crown centre is taken from the trunk top, so a leaning trunk carries it along.
        // Variant 2 moves it 1.2 further along x.
        const TreeVec C{T.x + dx[v], T.y + dy, T.z};
        for (std::size_t k = 0; k < clusters[v]; ++k) {
            // The cards of one cluster stay within 1.8 m across and 1.3 m up of its centre.
            double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9, z0 = 1e9, z1 = -1e9;
            // Cluster k owns cards 20k to 20k + 19. Its own centre is not recorded, so the test
            // measures the spread instead: 1.8 to either side allows a width of 3.6, and 1.3 up or
            // down a height of 2.6.
            for (std::size_t i = 0; i < 20; ++i) {
                const TreeVec& p = g.b.cards[20 * k + i].center;
                x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
                y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
                z0 = std::min(z0, p.z), z1 = std::max(z1, p.z);
                EXPECT_LE(std::hypot(p.x - C.x, p.z - C.z), 0.9 * R[v] + 1.8 + 1e-9);
                EXPECT_GE(p.y, C.y - 0.6 - 1.3 - 1e-9);
                EXPECT_LE(p.y, C.y + 1.6 + 1.3 + 1e-9);
            }
            EXPECT_LE(x1 - x0, 3.6);
            EXPECT_LE(z1 - z0, 3.6);
            EXPECT_LE(y1 - y0, 2.6);
        }
    }
}

// Ten branches of two points each come between the usual six and the limb groups. The 318 cards
// are 288 in clusters followed by 30 inner ones, and the two parts obey different rules.
TEST(TreeKindBroadleaf, Kind10) {
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(10, v);
        const auto& br = g.b.branches;
        const std::size_t L = (br.size() - 16) / 4;
        EXPECT_EQ(br.size(), 16 + 4 * L);
        EXPECT_GE(L, 4u);
        EXPECT_LE(L, 6u);
        ASSERT_EQ(g.b.cards.size(), 318u);
        for (std::size_t i = 6; i < 16; ++i) {
            EXPECT_EQ(br[i].parent, 0);
            ASSERT_EQ(br[i].points.size(), 2u);
            // Even branches start at 1.6 and odd ones at 3.0. All of them end at -0.6, below the
            // ground.
            EXPECT_NEAR(br[i].points[0].y, i % 2 == 0 ? 1.6 : 3.0, 1e-12);
            EXPECT_EQ(br[i].points[1].y, -0.6);
            const double reach = std::hypot(br[i].points[1].x, br[i].points[1].z);
            EXPECT_GE(reach, 1.4);
            EXPECT_LE(reach, 2.7);
        }
        const TreeVec T = top_of(g.b);
        const TreeVec C{T.x, T.y + 2.4, T.z};
        const double R = v == 1 ? 4.6 : 6.4, Hc = v == 1 ? 2.9 : 3;
        // Out directions point away from the unshifted crown centre.
        for (std::size_t i = 0; i < 288; ++i) {
            const TreeCard& c = g.b.cards[i];
            // Rebuilds the out direction in two steps: the unit vector from the crown centre to
            // the card, then a push of 0.35 upward, then unit length again. A card level with the
            // centre therefore points slightly up.
            const TreeVec o = kvo::normalize_or_zero(kvo::normalize_or_zero(c.center - C) + TreeVec{0, 0.35, 0});
            EXPECT_NEAR(kvo::length(c.out - o), 0.0, 1e-12);
        }
        // The inner cards fill the unshifted crown.
        for (std::size_t i = 288; i < 318; ++i) {
            const TreeVec d = g.b.cards[i].center - C;
            EXPECT_LE(std::abs(d.x), 0.5 * R + 1e-9);
            EXPECT_LE(std::abs(d.y), 0.5 * Hc + 1e-9);
            EXPECT_LE(std::abs(d.z), 0.5 * R + 1e-9);
            EXPECT_EQ(g.b.cards[i].size, 2.4);
        }
    }
}

TEST(TreeKindBroadleaf, Kind10ShiftedClusters) {
    // Same seed, variants 0 and 2 share R and Hc: the shift moves the clusters
    // by (1.6, 0.4) on average, against the same spiral.
    const Grown a = grow_model(10, 0, 555), b = grow_model(10, 2, 555);
    // Measuring from each tree's own trunk top takes the position of the trunk out of the average,
    // which leaves the mean offset of the 288 cluster cards.
    auto mean = [](const Grown& g) {
        const TreeVec T = top_of(g.b);
        TreeVec s;
        for (std::size_t i = 0; i < 288; ++i) s = s + (g.b.cards[i].center - T);
        return s / 288.0;
    };
    const TreeVec ma = mean(a), mb = mean(b);
    EXPECT_NEAR(mb.x - ma.x, 1.6, 0.5);
    EXPECT_NEAR(mb.z - ma.z, 0.4, 0.5);
}

// The last 34 cards follow other rules and are left out of the position checks. A cluster yields
// at most 22 cards, so the total is bounded rather than fixed: at most 22 * 24 + 34 = 562, or 694
// with 30 clusters.
TEST(TreeKindBroadleaf, Kind6) {
    const double Ht[3] = {4.2, 5.5, 3.2}, R[3] = {7.6, 6, 9};
    const std::size_t n[3] = {24, 24, 30};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(6, v);
        const auto& br = g.b.branches;
        const std::size_t L = (br.size() - 6) / 5;
        EXPECT_EQ(br.size(), 6 + 5 * L);
        EXPECT_GE(L, 3u);
        EXPECT_LE(L, 5u);
        EXPECT_EQ(br[0].points.size(), 8u);
        EXPECT_LE(g.b.cards.size(), 22 * n[v] + 34);
        EXPECT_GT(g.b.cards.size(), 34u);
        const std::size_t cluster_cards = g.b.cards.size() - 34;
        for (std::size_t i = 0; i < cluster_cards; ++i) {
            const TreeVec& p = g.b.cards[i].center;
            EXPECT_GE(p.y, Ht[v] + 1);
            // The crown stands on the vertical axis.
            EXPECT_LE(std::hypot(p.x, p.z), 0.88 * R[v] + 2.5 + 1e-9);
        }
    }
}

// Both kinds drop some of their candidate cards, so card totals are upper bounds: 20 * 17 + 26 =
// 366 for kind 2 with 17 clusters. The fixed tail of 26 or 14 cards is skipped when positions are
// checked.
TEST(TreeKindBroadleaf, Kinds2And4) {
    const std::size_t n2[3] = {17, 14, 17};
    const double Ht2[3] = {7, 8.5, 4.5}, R2[3] = {6.2, 5, 6.8};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(2, v);
        const std::size_t L = (g.b.branches.size() - 6) / 4;
        EXPECT_EQ(g.b.branches.size(), 6 + 4 * L);
        EXPECT_GE(L, 4u);
        EXPECT_LE(L, 5u);
        EXPECT_LE(g.b.cards.size(), 20 * n2[v] + 26);
        for (std::size_t i = 0; i < L; ++i)
            EXPECT_NEAR(g.b.branches[6 + 4 * i].points[0].y, 0.8 * Ht2[v], 1e-12);
        // Adding 26 to the index instead of subtracting it from the size keeps the unsigned
        // arithmetic from wrapping round if there were fewer than 26 cards.
        for (std::size_t i = 0; i + 26 < g.b.cards.size(); ++i) {
            const TreeVec& p = g.b.cards[i].center;
            EXPECT_GE(p.y, 0.75 * Ht2[v]);
            EXPECT_LE(std::hypot(p.x, p.z), R2[v] * 0.8 * 1.32 + 2.9 + 1e-9);
        }
    }
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const Grown g = grow_model(4, v);
        const auto& br = g.b.branches;
        // Six leading branches, ten fine ones and 24 twigs; the two loops below split the list at
        // 16.
        ASSERT_EQ(br.size(), 40u);
        EXPECT_LE(g.b.cards.size(), 248u);
        for (std::size_t i = 6; i < 16; ++i) {
            EXPECT_EQ(br[i].fine, 1);
            EXPECT_EQ(br[i].parent, 0);
            EXPECT_GE(br[i].points[0].y, 0.35 * 15);
            EXPECT_LE(br[i].points[0].y, 0.95 * 15);
        }
        for (std::size_t i = 16; i < 40; ++i) {
            const auto& twig = br[i];
            ASSERT_EQ(twig.points.size(), 3u);
            EXPECT_EQ(twig.parent, 0);
            EXPECT_EQ(twig.points[0].x, 0.0);
            EXPECT_EQ(twig.points[0].z, 0.0);
            EXPECT_GE(twig.points[0].y, 6.0);
            EXPECT_LE(twig.points[0].y, 18.0);
            // Each twig must end exactly on the centre of some card. Any card will do, so the
            // order of twigs and cards need not agree.
            const bool ends_on_card = std::any_of(g.b.cards.begin(), g.b.cards.end(),
                                                  [&](const TreeCard& c) { return c.center == twig.points[2]; });
            EXPECT_TRUE(ends_on_card);
        }
        for (std::size_t i = 0; i + 14 < g.b.cards.size(); ++i) {
            const TreeCard& c = g.b.cards[i];
            EXPECT_GE(c.center.y, 0.4 * 15);
            // The reach works out as 3.3 * 0.8 * 1.25 = 3.3 for the cluster and 1.9 for the card's
            // place in it, so 5.2 from the axis.
            EXPECT_LE(std::hypot(c.center.x, c.center.z), 3.3 * 0.8 * 1.25 + 1.9 + 1e-9);
        }
    }
}

}  // namespace
