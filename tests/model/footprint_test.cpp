/*
 * Checks a footprint's area, centroid, bounds, point test and nearest edge on small rings whose
 * results can be worked out by hand. A ring is a flat list of x, y pairs, and a second ring inside
 * the first is a hole. The footprints are made through make, because the bounds are stored beside
 * the rings and have to be brought up to date.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/footprint.hpp"

namespace {

kvo::Footprint make(std::vector<std::vector<float>> rings) {
    kvo::Footprint f;
    f.rings = std::move(rings);
    f.update_bounds();
    return f;
}

const std::vector<float> kSquare10 = {0, 0, 10, 0, 10, 10, 0, 10};
// Winds the same way as kSquare10, so the area of 96 (100 - 4) shows that a hole need not be
// reversed to be subtracted.
const std::vector<float> kHole = {4, 4, 6, 4, 6, 6, 4, 6};

TEST(FootprintGeometry, AreaCentroidBoundsTable) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> rings;
        // Without rings the bounds stay inverted, at 1e18 and -1e18. A triangle without area gives
        // its first point (2, 3), not the mean (4, 3). An unpaired last value, such as the 7,
        // counts for neither area nor bounds.
        double area, cx, cy, min_x, max_x, min_y, max_y;
    } cases[] = {
        {"square", {kSquare10}, 100, 5, 5, 0, 10, 0, 10},
        {"square with hole", {kSquare10, kHole}, 96, 5, 5, 0, 10, 0, 10},
        {"clockwise triangle", {{0, 0, 0, 6, 3, 0}}, 9, 1, 2, 0, 3, 0, 6},
        {"offset rectangle", {{1000, 2000, 1004, 2000, 1004, 2010, 1000, 2010}}, 40, 1002, 2005, 1000, 1004, 2000,
         2010},
        {"two-point ring", {{1, 2, 3, 4}}, 0, 0, 0, 1, 3, 2, 4},
        {"zero-area triangle", {{2, 3, 4, 3, 6, 3}}, 0, 2, 3, 2, 6, 3, 3},
        {"no ring", {}, 0, 0, 0, 1e18, -1e18, 1e18, -1e18},
        {"odd value ignored", {{0, 0, 2, 0, 2, 2, 7}}, 2, 4.0 / 3, 2.0 / 3, 0, 2, 0, 2},
        {"ring of one value", {{5}, {0, 0, 1, 1}}, 0, 0, 0, 0, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = make(c.rings);
        EXPECT_NEAR(f.area(), c.area, 1e-9);
        double x, y;
        f.centroid(x, y);
        EXPECT_NEAR(x, c.cx, 1e-9);
        EXPECT_NEAR(y, c.cy, 1e-9);
        EXPECT_EQ(f.min_x, c.min_x);
        EXPECT_EQ(f.max_x, c.max_x);
        EXPECT_EQ(f.min_y, c.min_y);
        EXPECT_EQ(f.max_y, c.max_y);
    }
}

TEST(FootprintContains, EvenOddWithHolesTable) {
    const auto holed = make({kSquare10, kHole});
    // An L shape: concave corner at (5, 5).
    const auto ell = make({{0, 0, 10, 0, 10, 5, 5, 5, 5, 10, 0, 10}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // From (5, 5) a ray towards +x crosses x = 6 and x = 10, an even number, so the point is
    // outside; from (8, 5) it crosses only x = 10.
    struct Case {
        const kvo::Footprint* f;
        double x, y;
        bool in;
    } cases[] = {
        {&holed, 5, 5, false},  {&holed, 2, 2, true},    {&holed, 8, 5, true},   {&holed, 4.5, 5.5, false},
        {&holed, -0.1, 5, false}, {&holed, 5, 10.1, false}, {&holed, nan, 5, false}, {&ell, 2, 8, true},
        {&ell, 8, 2, true},     {&ell, 7, 7, false},     {&ell, 9.9, 0.1, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.f->contains(c.x, c.y), c.in) << c.x << "," << c.y;
    // Stale bounds clip the test: the point lies in the ring but outside the bounds.
    kvo::Footprint stale = make({kSquare10});
    // contains does not recompute the bounds, so code that edits the rings must call update_bounds
    // first.
    stale.max_x = 5;
    EXPECT_FALSE(stale.contains(7, 5));
    EXPECT_TRUE(stale.contains(3, 5));
}

TEST(FootprintNearestEdge, DistanceAndDirection) {
    const auto sq = make({kSquare10});
    double dx = 0, dy = 0;
    // 1 m inside the edge x = 10: distance 1 towards +x.
    EXPECT_NEAR(sq.nearest_edge(9, 5, dx, dy), 1.0, 1e-12);
    EXPECT_NEAR(dx, 1.0, 1e-12);
    EXPECT_NEAR(dy, 0.0, 1e-12);
    // Outside, towards the corner.
    EXPECT_NEAR(sq.nearest_edge(13, 14, dx, dy), 5.0, 1e-12);
    EXPECT_NEAR(dx, -0.6, 1e-12);
    EXPECT_NEAR(dy, -0.8, 1e-12);
    // On each edge: distance 0 and the outward normal, whichever way the ring winds.
    const auto cw = make({{0, 0, 0, 10, 10, 10, 10, 0}});
    for (const auto* f : {&sq, &cw}) {
        struct OnEdge {
            double x, y, nx, ny;
        } on[] = {{5, 0, 0, -1}, {10, 5, 1, 0}, {5, 10, 0, 1}, {0, 5, -1, 0}};
        for (const auto& e : on) {
            EXPECT_LE(f->nearest_edge(e.x, e.y, dx, dy), 1e-6);
            EXPECT_NEAR(dx, e.nx, 1e-12) << e.x << "," << e.y;
            EXPECT_NEAR(dy, e.ny, 1e-12) << e.x << "," << e.y;
        }
    }
    // The hole's edges count too.
    const auto holed = make({kSquare10, kHole});
    EXPECT_NEAR(holed.nearest_edge(5, 5, dx, dy), 1.0, 1e-12);
    // No usable edge: degenerate rings only.
    EXPECT_EQ(make({}).nearest_edge(1, 1, dx, dy), 1e9);
    // Two equal points make only edges of length zero, which have no direction and are skipped.
    EXPECT_EQ(make({{3, 3, 3, 3}}).nearest_edge(1, 1, dx, dy), 1e9);
}

}  // namespace
