/*
 * Tests kvo::triangulate_footprint, which cuts an outline with holes into triangles, returned as
 * indices into the points of the footprint's rings. Helpers build rings as flat lists of north,
 * east pairs, and a table sends them through one set of checks on the number, turn, area and place
 * of the triangles. Two shorter tests cover a damaged point and the order of holes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "native/building_draw.hpp"
#include "viewer/native/pack_fixture.hpp"

namespace {

using packtest::rect;
using packtest::ring;
using Rings = std::vector<std::vector<float>>;

std::vector<float> reversed(std::vector<float> r) {
    std::vector<float> out;
    // Walks the points from last to first but keeps north before east in each pair, so the turn
    // changes and the shape does not. The decrement sits in the condition, so the unsigned index
    // stops cleanly at 0 and an empty ring stays empty.
    for (std::size_t i = r.size() / 2; i-- > 0;) {
        out.push_back(r[2 * i]);
        out.push_back(r[2 * i + 1]);
    }
    return out;
}

// A 12-pointed star around (c, c): concave at every other point.
std::vector<float> star(double c, double outer, double inner) {
    std::vector<float> out;
    for (int k = 0; k < 24; ++k) {
        const double a = k * 3.141592653589793 / 12, r = k % 2 ? inner : outer;
        out.push_back(static_cast<float>(c + r * std::cos(a)));
        out.push_back(static_cast<float>(c + r * std::sin(a)));
    }
    return out;
}

TEST(FootprintTriangles, CoverTheFootprintOverATableOfRings) {
    const auto L = ring({{0, 0}, {0, 20}, {8, 20}, {8, 8}, {20, 8}, {20, 0}});
    const auto U = ring({{0, 0}, {0, 30}, {20, 30}, {20, 20}, {5, 20}, {5, 10}, {20, 10}, {20, 0}});
    struct Case {
        const char* name;
        Rings rings;
        double area;  // expected; < 0: the footprint's own area
        std::size_t triangles;  // 0: not checked
    };
    // An outline of n points gives n - 2 triangles, and a hole of m points adds m + 2, since the
    // cut joining it to the outline is walked twice. A square with a square hole gives 2 + 6 = 8,
    // with two such holes 14.
    const Case cases[] = {
        {"square", {rect(0, 0, 10, 10)}, -1, 2},
        {"square, clockwise", {reversed(rect(0, 0, 10, 10))}, -1, 2},
        {"L", {L}, -1, 4},
        {"L, clockwise", {reversed(L)}, -1, 4},
        {"U", {U}, -1, 6},
        {"star", {star(0, 20, 9)}, -1, 22},
        {"collinear points", {ring({{0, 0}, {0, 5}, {0, 10}, {5, 10}, {10, 10}, {10, 5}, {10, 0}, {5, 0}})}, -1, 0},
        {"repeated points", {ring({{0, 0}, {0, 0}, {0, 10}, {10, 10}, {10, 10}, {10, 10}, {10, 0}})}, -1, 0},
        {"hole", {rect(0, 0, 20, 20), rect(5, 5, 10, 10)}, -1, 8},
        {"hole, both clockwise", {reversed(rect(0, 0, 20, 20)), reversed(rect(5, 5, 10, 10))}, -1, 8},
        {"two holes", {rect(0, 0, 20, 40), rect(5, 5, 10, 10), rect(4, 22, 12, 12)}, -1, 14},
        {"holes side by side in a line", {rect(0, 0, 10, 50), rect(2, 2, 6, 6), rect(2, 12, 6, 6), rect(2, 22, 6, 6)},
         -1, 0},
        {"star with a hole", {star(0, 20, 12), rect(-4, -4, 8, 8)}, -1, 0},
        {"hole of two points", {rect(0, 0, 10, 10), ring({{2, 2}, {3, 3}})}, -1, 2},
        {"empty hole ring", {rect(0, 0, 10, 10), {}, rect(2, 2, 2, 2)}, -1, 8},
        // Outside the outline no outer vertex sees the hole: it is left out.
        {"hole no vertex sees", {rect(0, 0, 10, 10), rect(14, 4, 2, 2)}, 100, 2},
        {"two points", {ring({{0, 0}, {0, 10}})}, 0, 0},
        {"no rings", {}, 0, 0},
        {"empty outer ring", {{}, rect(0, 0, 5, 5)}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvo::Footprint fp;
        fp.rings = c.rings;
        fp.update_bounds();
        std::size_t points = 0;
        for (const auto& r : fp.rings) points += r.size() / 2;
        const std::vector<std::uint32_t> t = kvo::triangulate_footprint(fp);
        ASSERT_EQ(t.size() % 3, 0u);
        if (c.triangles) {
            EXPECT_EQ(t.size() / 3, c.triangles);
        }
        // Indices are read as running through the rings in order, so a hole that was left out
        // still takes up its numbers.
        std::vector<std::array<double, 2>> pts;
        for (const auto& r : fp.rings)
            for (std::size_t i = 0; i + 1 < r.size(); i += 2) pts.push_back({r[i], r[i + 1]});
        double sum = 0;
        for (std::size_t k = 0; k < t.size(); k += 3) {
            ASSERT_LT(std::max({t[k], t[k + 1], t[k + 2]}), points);
            const auto &a = pts[t[k]], &b = pts[t[k + 1]], &d = pts[t[k + 2]];
            // Twice the signed area with north as the first axis: (0, 0), (1, 0), (0, 1) gives +1.
            // On a map with north up that turn looks clockwise.
            const double s = (b[0] - a[0]) * (d[1] - a[1]) - (b[1] - a[1]) * (d[0] - a[0]);
            EXPECT_GT(s, 0) << "triangle " << k / 3 << " is not anticlockwise (north, east)";
            sum += s / 2;
            // The area sum alone would let a triangle laid over a hole make up for a gap
            // elsewhere, so the centroids are tested too.
            EXPECT_TRUE(fp.contains((a[0] + b[0] + d[0]) / 3, (a[1] + b[1] + d[1]) / 3)) << "triangle " << k / 3;
        }
        const double want = c.area < 0 ? fp.area() : c.area;
        EXPECT_NEAR(sum, want, 1e-6 * std::max(1.0, want));
    }
}

TEST(FootprintTriangles, DamagedPointsGiveNoTriangles) {
    kvo::Footprint fp;
    fp.rings = {rect(0, 0, 10, 10), ring({{2, 2}, {2, 4}, {4, 4}})};
    // Entry 3 is the east of the hole's second point. One bad value in a hole empties the whole
    // result, outline included.
    fp.rings[1][3] = std::numeric_limits<float>::quiet_NaN();
    fp.update_bounds();
    EXPECT_TRUE(kvo::triangulate_footprint(fp).empty());
}

TEST(FootprintTriangles, HolesAreTakenNorthernmostFirst) {
    using kvo::RingPoint;
    // The greatest norths are 5, 4 and 5. In a it is the second point that decides, so the whole
    // ring has to be searched. Equal maxima give false both ways, as a strict ordering for sorting
    // needs.
    const std::vector<RingPoint> a{{1, 0, 0}, {5, 0, 1}}, b{{4, 9, 2}}, c{{5, -3, 3}};
    EXPECT_TRUE(kvo::by_max_north(a, b));
    EXPECT_FALSE(kvo::by_max_north(b, a));
    EXPECT_FALSE(kvo::by_max_north(a, c));  // equal maxima
    EXPECT_FALSE(kvo::by_max_north(c, a));
}

}  // namespace
