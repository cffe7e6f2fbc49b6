/*
 * Tests the building blocks of the tree generator: its random number source, the vector helpers
 * and the builder that collects branches and cards. The generator is compared with a Python
 * reference, then its ranges and edge cases are checked. Many tests copy the generator before a
 * call and let draws_between replay the copy, which pins how many numbers the call used. That
 * count matters because one extra or missing draw shifts every later value from the same seed.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "nature/tree_toolkit.hpp"
#include "testing/test_support.hpp"
#include "tree_test_support.hpp"

namespace {

using kvo::TreeBuilder;
using kvo::TreeRng;
using kvo::TreeVec;

using tree_test::draws_between;

// The published splitmix64 and xoshiro256** written independently in Python,
// in their reference form (a running splitmix64 state).
const char* kReference = R"PY(
M = (1 << 64) - 1
state = 0
def splitmix64():
    global state
    state = (state + 0x9E3779B97F4A7C15) & M
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return z ^ (z >> 31)
s = [splitmix64() for _ in range(4)]
def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M
def nxt():
    result = (rotl((s[1] * 5) & M, 7) * 9) & M
    t = (s[1] << 17) & M
    s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t
    s[3] = rotl(s[3], 45)
    return result
print(" ".join("%x" % w for w in s))
print(" ".join("%x" % nxt() for _ in range(16)))
print(" ".join(repr((nxt() >> 11) * 2.0 ** -53) for _ in range(8)))
)PY";

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Base 16 in from_chars accepts no 0x prefix, and the script's %x writes none. Text that is not a
// number is reported and yields 0.
std::uint64_t hex64(const std::string& s) {
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    EXPECT_EQ(r.ec, std::errc()) << s;
    return v;
}

// Python's repr prints enough digits to restore the same double, so the parsed value can be
// compared exactly.
double dec(const std::string& s) {
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_EQ(r.ec, std::errc()) << s;
    return v;
}

TEST(TreeToolkitRng, SeedZeroFollowsPublishedSequences) {
    auto res = zwtest::run_python(kReference);
    ASSERT_EQ(res.status, 0) << res.err;
    std::istringstream in(res.out);
    std::string l1, l2, l3;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    const auto state = words(l1), outs = words(l2), units = words(l3);
    // These sizes are fatal checks because state is indexed below, and a short line would be read
    // past its end.
    ASSERT_EQ(state.size(), 4u);
    ASSERT_EQ(outs.size(), 16u);
    ASSERT_EQ(units.size(), 8u);

    TreeRng rng;
    rng.seed(0);
    // The first splitmix64 output for state 0, as published.
    EXPECT_EQ(rng.s0, 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.s0, hex64(state[0]));
    EXPECT_EQ(rng.s1, hex64(state[1]));
    EXPECT_EQ(rng.s2, hex64(state[2]));
    EXPECT_EQ(rng.s3, hex64(state[3]));
    // The order matters: the script takes 16 raw words and then 8 unit values from one running
    // state, and this generator must do the same.
    for (const auto& o : outs) EXPECT_EQ(rng.next(), hex64(o));
    for (const auto& u : units) EXPECT_EQ(rng.unit(), dec(u));
}

TEST(TreeToolkitRng, SeedsDifferAndRepeat) {
    TreeRng a, b, c;
    a.seed(1003);
    b.seed(1003);
    c.seed(1020);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next(), b.next());
}

TEST(TreeToolkitRng, UnitAndUniformIntRanges) {
    TreeRng rng;
    rng.seed(42);
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < 6000; ++i) {
        const double u = rng.unit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        EXPECT_EQ(rng.uniform_int(7, 7), 7);
        const int v = rng.uniform_int(4, 6);
        ASSERT_GE(v, 4);
        ASSERT_LE(v, 6);
        ++counts[v - 4];
    }
    // An even spread puts 2000 of the 6000 draws in each bin. The seed is fixed, so the counts
    // repeat from run to run.
    for (int c : counts) {
        EXPECT_GT(c, 1800);
        EXPECT_LT(c, 2200);
    }
    // Degenerate ranges stay defined: one draw each, never past b.
    TreeRng before = rng;
    // The full int range holds 2^32 values, a width that does not fit in an int, and 5 to 2 is a
    // reversed range.
    EXPECT_LE(rng.uniform_int(INT_MIN, INT_MAX), INT_MAX);
    EXPECT_LE(rng.uniform_int(5, 2), 2);
    EXPECT_EQ(draws_between(before, rng), 2);
}

TEST(TreeToolkitRng, UnitOfZeroWordIsZeroAndMaxBelowOne) {
    // next() is built from s1 alone: s1 = 0 gives 0.
    TreeRng rng{1, 0, 0, 0};
    EXPECT_EQ(rng.unit(), 0.0);
    // The largest 53-bit value stays below 1.
    EXPECT_LT(static_cast<double>(~0ull >> 11) * 1.1102230246251565e-16, 1.0);
}

TEST(TreeToolkitRng, OnSphereAndInSquare) {
    TreeRng rng;
    rng.seed(7);
    for (int i = 0; i < 1000; ++i) {
        const TreeVec v = rng.on_sphere();
        EXPECT_NEAR(kvo::length(v), 1.0, 1e-12);
        const TreeVec s = rng.in_square(2.5);
        EXPECT_EQ(s.y, 0.0);
        EXPECT_LE(std::abs(s.x), 2.5);
        EXPECT_LE(std::abs(s.z), 2.5);
    }
    // A first draw of 0 gives y = -1 and the pole, whatever the angle.
    TreeRng pole{1, 0, 0, 0};
    // On the unit sphere y = -1 leaves no room for x or z, so both must be exactly 0.
    const TreeVec p = pole.on_sphere();
    EXPECT_EQ(p.x, 0.0);
    EXPECT_EQ(p.y, -1.0);
    EXPECT_EQ(p.z, 0.0);
    // Two draws each.
    TreeRng a;
    a.seed(9);
    // The copy must be taken before the two calls, since it marks where the count starts.
    TreeRng b = a;
    a.on_sphere();
    a.in_square(1);
    EXPECT_EQ(draws_between(b, a), 4);
}

TEST(TreeToolkitVector, NormalizeOrZeroAndBounds) {
    EXPECT_EQ(kvo::normalize_or_zero({0, 0, 0}), (TreeVec{0, 0, 0}));
    EXPECT_EQ(kvo::normalize_or_zero({1e-13, 0, 0}), (TreeVec{0, 0, 0}));
    // This vector is about 8.7e-13 long and is still treated as zero, while the one of 2e-12 below
    // is normalized, so the cutoff lies between those lengths.
    EXPECT_EQ(kvo::normalize_or_zero({5e-13, 5e-13, 5e-13}), (TreeVec{0, 0, 0}));
    const TreeVec n = kvo::normalize_or_zero({3, 0, -4});
    EXPECT_DOUBLE_EQ(n.x, 0.6);
    EXPECT_DOUBLE_EQ(n.z, -0.8);
    EXPECT_NEAR(kvo::length(kvo::normalize_or_zero({2e-12, 0, 0})), 1.0, 1e-15);

    // The box starts inside out, so the first point sets both corners on every axis.
    TreeVec lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
    kvo::grow_bounds(lo, hi, {1, 2, 3}, 0.5);
    EXPECT_EQ(lo, (TreeVec{0.5, 1.5, 2.5}));
    EXPECT_EQ(hi, (TreeVec{1.5, 2.5, 3.5}));
    // The point spans -1 to 1, 9 to 11 and 2 to 4. Each axis grows on its own, so the low y stays
    // 1.5 and the high x stays 1.5.
    kvo::grow_bounds(lo, hi, {0, 10, 3}, 1);
    EXPECT_EQ(lo, (TreeVec{-1, 1.5, 2}));
    EXPECT_EQ(hi, (TreeVec{1.5, 11, 4}));
}

TEST(TreeToolkitBuilder, BranchRadii) {
    TreeBuilder b;
    // add_branch returns the index of the new branch, which later branches pass as their parent;
    // -1 means none. A single point takes the first radius.
    EXPECT_EQ(b.add_branch({{1, 2, 3}}, 0.4, 0.1, -1), 0);
    ASSERT_EQ(b.branches[0].radii.size(), 1u);
    EXPECT_EQ(b.branches[0].radii[0], 0.4);
    EXPECT_EQ(b.add_branch({{0, 0, 0}, {0, 1, 0}}, 0.3, 0.07, 0), 1);
    EXPECT_EQ(b.branches[1].radii, (std::vector<double>{0.3, 0.07}));
    EXPECT_EQ(b.branches[1].parent, 0);
    EXPECT_EQ(b.branches[1].fine, 0);
    b.add_fine_branch({{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}, 0.2, 0.1, 1);
    ASSERT_EQ(b.branches.size(), 3u);
    EXPECT_EQ(b.branches[2].fine, 1);
    EXPECT_EQ(b.branches[2].parent, 1);
    // Radii run evenly from the first to the last value, so the middle of 0.2 and 0.1 is 0.15. The
    // end value is compared exactly, so it must not pick up rounding error.
    EXPECT_DOUBLE_EQ(b.branches[2].radii[1], 0.15);
    EXPECT_EQ(b.branches[2].radii[2], 0.1);
    EXPECT_EQ(b.branches[2].points[2], (TreeVec{0, 2, 0}));
    EXPECT_EQ(b.add_branch({}, 1, 2, -1), 3);  // an empty polyline is kept as given
    EXPECT_TRUE(b.branches[3].radii.empty());
}

TEST(TreeToolkitBuilder, CardFrame) {
    TreeBuilder b;
    // Hint parallel to the normal: the fallback normal x (1, 0, 0).
    b.add_card({1, 2, 3}, {0, 1, 0}, {0, 1, 0}, {0, 0, 0}, 2.5);
    ASSERT_EQ(b.cards.size(), 1u);
    // (0, 1, 0) x (1, 0, 0) = (0, 0, -1).
    EXPECT_EQ(b.cards[0].axis, (TreeVec{0, 0, -1}));
    EXPECT_EQ(b.cards[0].normal, (TreeVec{0, 1, 0}));
    EXPECT_EQ(b.cards[0].out, (TreeVec{0, 0, 0}));
    EXPECT_EQ(b.cards[0].center, (TreeVec{1, 2, 3}));
    EXPECT_EQ(b.cards[0].size, 2.5);
    // General case: the axis is the hint made orthogonal to the normal.
    b.add_card({0, 0, 0}, {1, 1, 0}, {0, 2, 0}, {0, 0, 3}, 1);
    // Removing the part of (1, 1, 0) along the unit normal (0, 1, 0) leaves (1, 0, 0). The normal
    // and the outward vector are scaled to length 1 too.
    EXPECT_EQ(b.cards[1].axis, (TreeVec{1, 0, 0}));
    EXPECT_EQ(b.cards[1].normal, (TreeVec{0, 1, 0}));
    EXPECT_EQ(b.cards[1].out, (TreeVec{0, 0, 1}));
    // A zero normal leaves the hint as the axis.
    b.add_card({0, 0, 0}, {0, 0, 2}, {0, 0, 0}, {0, 1, 0}, 1);
    EXPECT_EQ(b.cards[2].axis, (TreeVec{0, 0, 1}));
    EXPECT_EQ(b.cards[2].normal, (TreeVec{0, 0, 0}));
}

TEST(TreeToolkitBuilder, TrunkAndRoots) {
    TreeBuilder b;
    b.rng.seed(5);
    const TreeRng start = b.rng;
    b.add_trunk(8, 0.3, 0.1, 5.0, 10);
    // 33 draws for ten upper points. Changing this number would alter everything generated after
    // the trunk.
    EXPECT_EQ(draws_between(start, b.rng), 2 + 2 * 10 + 11);
    // One trunk and five roots.
    ASSERT_EQ(b.branches.size(), 6u);
    const auto& t = b.branches[0];
    // Four fixed foot points and ten upper ones, each with its own radius.
    ASSERT_EQ(t.points.size(), 14u);
    ASSERT_EQ(t.radii.size(), 14u);
    EXPECT_EQ(t.parent, -1);
    EXPECT_EQ(t.fine, 0);
    const double foot_y[4] = {-1.0, 0.0, 0.25, 0.6};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t.points[i], (TreeVec{0, foot_y[i], 0})) << i;  // the foot ignores the lean
    }
    EXPECT_NEAR(t.radii[0], 1.9 * 0.3, 1e-12);
    EXPECT_NEAR(t.radii[1], 1.9 * 0.3, 1e-12);
    EXPECT_LT(t.radii[3], t.radii[2]);
    // 0.1 * 8 = 0.8 is raised to 1.1; the last point is the full height.
    EXPECT_EQ(t.points[4].y, 1.1);
    // The raise to 1.1 touches just the lowest upper point: the next is at 0.2 * 8 = 1.6 already.
    EXPECT_NEAR(t.points[5].y, 1.6, 1e-12);
    EXPECT_EQ(t.points[13].y, 8.0);
    // The lean moves the segments: each step by at most |f·l| + w per axis.
    for (int k = 5; k < 14; ++k) EXPECT_LE(std::abs(t.points[k].x - t.points[k - 1].x), 0.5 + 0.75 + 1e-12);
    for (int r = 1; r <= 5; ++r) {
        const auto& root = b.branches[static_cast<std::size_t>(r)];
        EXPECT_EQ(root.parent, 0);
        ASSERT_EQ(root.points.size(), 3u);
        EXPECT_EQ(root.points[0].y, 0.45);
        EXPECT_EQ(root.points[1].y, 0.12);
        EXPECT_EQ(root.points[2].y, -0.35);
        EXPECT_NEAR(root.radii[0], 0.55 * 0.3, 1e-15);
        EXPECT_NEAR(root.radii[2], 0.12 * 0.3, 1e-15);
        // Horizontal distance of the root's tip from the trunk axis. With a radius of 0.3 it lies
        // between 0.36 + 0.9 = 1.26 and 0.36 + 1.5 = 1.86.
        const double reach = std::hypot(root.points[2].x, root.points[2].z);
        EXPECT_GE(reach, 1.2 * 0.3 + 0.9 - 1e-12);
        EXPECT_LE(reach, 1.2 * 0.3 + 1.5 + 1e-12);
    }
}

TEST(TreeToolkitBuilder, DomeCards) {
    TreeBuilder b;
    b.rng.seed(11);
    TreeRng start = b.rng;
    // A count of zero must neither draw nor add cards, so start still marks the generator's state
    // for the second call.
    b.dome_cards(17.5, 15, 0, 0);
    EXPECT_EQ(b.rng, start);
    EXPECT_TRUE(b.cards.empty());

    b.dome_cards(17.5, 15, 300, 1);
    const long kept = static_cast<long>(b.cards.size());
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 300);  // the noise drops some attempts
    // Every attempt costs 2 draws and every kept card 6 more: 200 kept cards would make 600 + 1200
    // = 1800.
    EXPECT_EQ(draws_between(start, b.rng), 2 * 300 + 6 * kept);
    for (const auto& c : b.cards) {
        EXPECT_LE(std::hypot(c.center.x, c.center.z), 15 + 1e-9);
        // With the base at 17.5, card centres lie between 16.6 and 19.8.
        EXPECT_GE(c.center.y, 17.5 - 0.9 - 1e-9);
        EXPECT_LE(c.center.y, 17.5 + 1.4 + 0.9 + 1e-9);
        EXPECT_GE(c.size, 3.4);
        EXPECT_LT(c.size, 4.4 + 1e-12);
        EXPECT_NEAR(kvo::length(c.normal), 1.0, 1e-12);
        EXPECT_NEAR(kvo::length(c.out), 1.0, 1e-12);
    }
}

}  // namespace
