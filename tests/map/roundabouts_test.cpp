#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "map/roundabouts.hpp"
#include "testing/road_lines.hpp"

namespace {

using kvo::RoadLine;

constexpr double kCn = 300.0, kCe = -200.0;  // circle centre

// Points on the circle from angle a0 to a1 (degrees from east towards north),
// `n` points including both ends.
std::vector<float> arc(double r, double a0, double a1, int n, double cn = kCn, double ce = kCe) {
    std::vector<float> p;
    for (int i = 0; i < n; ++i) {
        const double a = (a0 + (a1 - a0) * i / (n - 1)) * M_PI / 180.0;
        p.push_back(static_cast<float>(cn + r * std::sin(a)));
        p.push_back(static_cast<float>(ce + r * std::cos(a)));
    }
    return p;
}

RoadLine road(std::vector<float> pts, std::uint8_t cls = 1) {
    return zwtest::road_line(cls, 6.0f, std::move(pts), {.track_kind = 8});
}

// Signed angle the line turns through about the centre (positive: counter-clockwise).
double sweep(const RoadLine& l) {
    double s = 0;
    for (std::size_t i = 2; i + 1 < l.points.size(); i += 2) {
        const double a0 = std::atan2(l.points[i - 2] - kCn, l.points[i - 1] - kCe);
        const double a1 = std::atan2(l.points[i] - kCn, l.points[i + 1] - kCe);
        s += std::remainder(a1 - a0, 2 * M_PI);
    }
    return s;
}

TEST(Roundabouts, ClosedClockwiseRingIsReversedAndOneway) {
    std::vector<RoadLine> lines{road(arc(20, 90, -270, 37), 8)};
    const std::vector<float> before = lines[0].points;
    ASSERT_LT(sweep(lines[0]), 0);
    kvo::shape_roundabouts(lines);
    EXPECT_EQ(lines[0].oneway, 1);
    EXPECT_GT(sweep(lines[0]), 0);
    ASSERT_EQ(lines[0].points.size(), before.size());
    for (std::size_t i = 0; i < before.size(); i += 2) {  // exactly the reversed point order
        EXPECT_EQ(lines[0].points[i], before[before.size() - 2 - i]);
        EXPECT_EQ(lines[0].points[i + 1], before[before.size() - 1 - i]);
    }
    EXPECT_EQ(lines[0].width, 6.0f);
    EXPECT_EQ(lines[0].road_class, 8);

    // Already counter-clockwise: one-way, order kept.
    std::vector<RoadLine> ccw{road(arc(20, 0, 360, 37))};
    const std::vector<float> pts = ccw[0].points;
    kvo::shape_roundabouts(ccw);
    EXPECT_EQ(ccw[0].oneway, 1);
    EXPECT_EQ(ccw[0].points, pts);
}

TEST(Roundabouts, FourArcsInMixedDirectionsFormOneRing) {
    std::vector<RoadLine> lines{road(arc(25, 0, 90, 8)), road(arc(25, 180, 90, 8)), road(arc(25, 180, 270, 8)),
                                road(arc(25, 360, 270, 8))};
    kvo::shape_roundabouts(lines);
    for (const RoadLine& l : lines) {
        EXPECT_EQ(l.oneway, 1);
        EXPECT_GT(sweep(l), 0);
    }
}

struct Rejected {
    const char* name;
    std::vector<RoadLine> lines;
};

TEST(Roundabouts, RejectedShapesStayUnchanged) {
    std::vector<Rejected> cases;
    cases.push_back({"radius 7.9 m", {road(arc(7.9, 360, 0, 25))}});
    cases.push_back({"radius 70.1 m", {road(arc(70.1, 360, 0, 73))}});
    cases.push_back({"three arcs over 260 degrees",
                     {road(arc(30, 1, 88, 6)), road(arc(30, 88, 175, 6)), road(arc(30, 175, 261, 6))}});
    cases.push_back({"straight three-point road", {road({0, 0, 10, 10, 20, 20})}});
    cases.push_back({"gentle curve of radius 200 m", {road(arc(200, 80, 100, 12))}});
    cases.push_back({"three-point arc over 200 degrees", {road(arc(20, 0, 200, 3))}});
    cases.push_back({"two points only", {road({0, 0, 10, 10})}});
    {
        std::vector<float> wobbly = arc(20, 360, 0, 37);
        wobbly[10] = static_cast<float>(kCn + (wobbly[10] - kCn) * 0.5);  // point 5 pulled to radius 10
        wobbly[11] = static_cast<float>(kCe + (wobbly[11] - kCe) * 0.5);
        cases.push_back({"point 10 m off the circle", {road(wobbly)}});
    }
    for (std::uint8_t cls : {2, 3, 4, 5, 9}) cases.push_back({"not a road class", {road(arc(20, 360, 0, 37), cls)}});
    for (Rejected& c : cases) {
        const std::vector<RoadLine> before = c.lines;
        kvo::shape_roundabouts(c.lines);
        ASSERT_EQ(c.lines.size(), before.size()) << c.name;
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(c.lines[i].oneway, 0) << c.name;
            EXPECT_EQ(c.lines[i].points, before[i].points) << c.name;
        }
    }
}

TEST(Roundabouts, DuplicateRingRejectsTheFirstGroupOnly) {
    // The group of the first copy counts every bin twice and is rejected; its
    // members stay free, so the second copy then forms a group of its own.
    std::vector<RoadLine> lines{road(arc(20, 360, 0, 37)), road(arc(20, 360, 0, 37))};
    const std::vector<float> before = lines[0].points;
    kvo::shape_roundabouts(lines);
    EXPECT_EQ(lines[0].oneway, 0);
    EXPECT_EQ(lines[0].points, before);
    EXPECT_EQ(lines[1].oneway, 1);
    EXPECT_GT(sweep(lines[1]), 0);
}

TEST(Roundabouts, ThreePointArcAcceptedOnlyWhenItCoversEnough) {
    // A three-point line fits its circle exactly; 300 degrees on its own pass.
    std::vector<RoadLine> lines{road(arc(20, 300, 0, 3))};
    kvo::shape_roundabouts(lines);
    EXPECT_EQ(lines[0].oneway, 1);
    EXPECT_GT(sweep(lines[0]), 0);
}

TEST(Roundabouts, AcceptedArcIsNotTakenAgain) {
    // Two rings 5 m apart, each of two half arcs. The half arc R (line 2) has
    // its centre between them, so it fits both. The first group (line 0 with
    // R) takes it; the second group (lines 1 and 3) must then skip it, or its
    // doubly covered half would get the second ring rejected.
    const double c2 = kCn + 5.0, cr = kCn + 2.5;
    std::vector<RoadLine> lines{road(arc(20, 0, 180, 19)), road(arc(20, 0, 180, 19, c2)),
                                road(arc(20, 180, 360, 19, cr)), road(arc(20, 180, 360, 19, c2))};
    kvo::shape_roundabouts(lines);
    for (const RoadLine& l : lines) EXPECT_EQ(l.oneway, 1);

    // Without line 0 the arc R belongs to the second ring's group, which then
    // covers one half twice and is rejected.
    std::vector<RoadLine> rest{lines[1], lines[2], lines[3]};
    for (RoadLine& l : rest) l.oneway = 0;
    kvo::shape_roundabouts(rest);
    for (const RoadLine& l : rest) EXPECT_EQ(l.oneway, 0);
}

TEST(Roundabouts, DegenerateLinesDoNotCrash) {
    const float nan = NAN, inf = INFINITY;
    std::vector<RoadLine> lines{road({}), road({1}), road({nan, nan, nan, nan, nan, nan}),
                                road({inf, 0, 0, inf, -inf, 0}), road({0, 0, 0, 0, 0, 0}),
                                road({3e38f, 0, -3e38f, 1, 3e38f, 2})};
    kvo::shape_roundabouts(lines);
    for (const RoadLine& l : lines) EXPECT_EQ(l.oneway, 0);
}

}  // namespace
