#include <gtest/gtest.h>

#include <cmath>

#include "model/ribbon.hpp"

namespace {

using kvo::Point2;
using kvo::polyline_ribbon;
using Rings = std::vector<std::vector<Point2>>;

void expect_near(const Point2& a, const Point2& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-12) << what;
    EXPECT_NEAR(a.y, b.y, 1e-12) << what;
}

double len(const Point2& a, const Point2& b) { return std::hypot(a.x - b.x, a.y - b.y); }

TEST(RibbonBasics, TooFewPointsGiveNothing) {
    EXPECT_TRUE(polyline_ribbon({}, 1.0).empty());
    EXPECT_TRUE(polyline_ribbon({{3, 4}}, 1.0).empty());
}

TEST(RibbonBasics, TwoPointsGiveOneQuadrilateral) {
    const Rings r = polyline_ribbon({{0, 0}, {10, 0}}, 2.0);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 4u);
    // Left side forward, then the right side back.
    expect_near(r[0][0], {0, 2}, "0");
    expect_near(r[0][1], {10, 2}, "1");
    expect_near(r[0][2], {10, -2}, "2");
    expect_near(r[0][3], {0, -2}, "3");
}

TEST(RibbonJoints, MiterLengthsAndCap) {
    // Right angle: half turn 45 degrees, offset sqrt(2) h.
    {
        const Rings r = polyline_ribbon({{0, 0}, {10, 0}, {10, 10}}, 1.0);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].size(), 6u);
        EXPECT_NEAR(len(r[0][1], {10, 0}), std::sqrt(2.0), 1e-12);
        expect_near(r[0][1], {9, 1}, "inner corner");
        expect_near(r[0][4], {11, -1}, "outer corner");
    }
    // A 150 degree turn: the miter is capped at twice the half width.
    {
        const double a = 150.0 * M_PI / 180.0;
        const Rings r = polyline_ribbon({{0, 0}, {10, 0}, {10 + 10 * std::cos(a), 10 * std::sin(a)}}, 1.0);
        ASSERT_FALSE(r.empty());
        // The joint's offset, found on the left side of the first piece.
        EXPECT_NEAR(len(r[0][1], {10, 0}), 2.0, 1e-12);
    }
    // Doubling back: the joint uses the outgoing segment's perpendicular,
    // so neither side runs backwards and the band stays one ring.
    {
        const Rings r = polyline_ribbon({{0, 0}, {10, 0}, {0, 0}}, 1.0);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].size(), 6u);
        expect_near(r[0][1], {10, -1}, "joint left");
        expect_near(r[0][4], {10, 1}, "joint right");
    }
}

TEST(RibbonJoints, RepeatedPointsKeepADirection) {
    // A zero-length first segment takes (1, 0): offsets point north.
    {
        const Rings r = polyline_ribbon({{5, 5}, {5, 5}}, 1.0);
        ASSERT_EQ(r.size(), 1u);
        expect_near(r[0][0], {5, 6}, "left");
        expect_near(r[0][3], {5, 4}, "right");
    }
    // A later zero-length segment repeats the one before (here north-bound).
    {
        const Rings r = polyline_ribbon({{0, 0}, {0, 10}, {0, 10}}, 1.0);
        ASSERT_FALSE(r.empty());
        expect_near(r[0][0], {-1, 0}, "start");
        expect_near(r[0][1], {-1, 10}, "middle");
    }
}

TEST(RibbonPieces, FoldsCutTheBand) {
    // Gentle curve of five points: one ring of 2N points.
    {
        const Rings r = polyline_ribbon({{0, 0}, {10, 1}, {20, 3}, {30, 6}, {40, 10}}, 1.0);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].size(), 10u);
    }
    // A right angle far tighter than its band: both segments fold, so the
    // line becomes N - 1 quadrilaterals.
    {
        const Rings r = polyline_ribbon({{0, 0}, {1, 0}, {1, 1}}, 5.0);
        ASSERT_EQ(r.size(), 2u);
        for (const auto& q : r) EXPECT_EQ(q.size(), 4u);
    }
    // A staircase whose first and last segments fold: a quadrilateral, the
    // unfolded middle as one ring of 2 * 3 points, and a quadrilateral.
    {
        const Rings r = polyline_ribbon({{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}}, 5.0);
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0].size(), 4u);
        EXPECT_EQ(r[1].size(), 6u);
        EXPECT_EQ(r[2].size(), 4u);
    }
}

}  // namespace
