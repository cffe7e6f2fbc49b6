/*
 * Checks how RoadTraffic turns road lines into lanes and how places on a lane are found. Building
 * filters the lines, cuts them at shared vertices, trims them at junctions, offsets them sideways
 * per direction and adds heights from bridge decks and ramps. link_crossings then ties crossings
 * to distances along those lanes, and polyline_point_at turns a distance back into a point, a
 * direction and a height.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/traffic_fixture.hpp"

namespace {

using kvo::RoadTraffic;
using tfx::built_cars;
using tfx::line;
using tfx::road;
using tfx::straight;

// Offset of a lane running along the x axis from the line y = 0, positive to
// the right of its travel.
double right_offset(const RoadTraffic::Lane& l) {
    // With x north and y east, the right side is +y for a northbound lane and -y for a southbound
    // one. The first point is enough because these lanes run parallel to the axis.
    const bool north = l.xs.back() > l.xs.front();
    return north ? l.ys.front() : -l.ys.front();
}

TEST(LaneBuild, OnlyMainRoadsWithSoundPointsCarryLanes) {
    struct Case {
        const char* name;
        kvo::RoadLine line;
        std::size_t lanes;
    };
    const float nan = std::nanf("");
    // Points are a flat list of x, y pairs, so a leftover fifth float is dropped and the road
    // still gets its two lanes. One bad point or width rejects the whole line.
    const std::vector<Case> cases = {
        {"class 1 road", line(1, 8, straight(0, 0, 100, 0)), 0},
        {"class 8 with one point", road({0, 0}), 0},
        {"closed ring", road({0, 0, 100, 0, 100, 100, 0, 0}), 0},
        {"a NaN point", road({0, 0, nan, 50, 100, 0}), 0},
        {"an infinite width", line(8, INFINITY, straight(0, 0, 100, 0)), 0},
        {"odd float count reads two points", road({0, 0, 100, 0, 55}), 2},
        {"two-way main road", road(straight(0, 0, 100, 0)), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(built_cars({c.line}).lanes.size(), c.lanes);
    }
}

TEST(LaneBuild, OffsetsSpeedsAndRoadLanes) {
    struct Case {
        const char* name;
        kvo::RoadLine line;
        std::vector<double> offsets;  // per direction, by index
        bool oneway;
        double speed;
        int road_lanes;
    };
    // Two-way lanes sit to the right of the centre line, 3.4 m apart: 0.5 * 3.4 = 1.7, then 5.1. A
    // count of 3 leaves one per direction, so road_lanes is 2. One-way lanes share the width
    // around the centre, 14 / 4 = 3.5 m each, with index 0 on the far left. Without a count, the
    // width decides how many there are.
    const std::vector<Case> cases = {
        {"two-way, lane count 3", line(8, 8, straight(0, 0, 100, 0), 3), {1.7}, false, 13.9, 2},
        {"two-way, lane count 4", line(8, 8, straight(0, 0, 100, 0), 4), {1.7, 5.1}, false, 13.9, 4},
        {"one-way 14 m, lane count 0", line(8, 14, straight(0, 0, 100, 0), 0, 1), {-5.25, -1.75, 1.75, 5.25}, true, 16.7, 4},
        {"two-way 8 m, lane count 0", line(8, 8, straight(0, 0, 100, 0)), {1.7}, false, 13.9, 2},
        {"two-way 12 m, lane count 0", line(8, 12, straight(0, 0, 100, 0)), {1.7, 5.1}, false, 16.7, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RoadTraffic t = built_cars({c.line});
        const std::size_t per = c.offsets.size();
        ASSERT_EQ(t.lanes.size(), per * (c.oneway ? 1 : 2));
        for (std::size_t i = 0; i < t.lanes.size(); ++i) {
            const RoadTraffic::Lane& l = t.lanes[i];
            EXPECT_EQ(l.index, static_cast<int>(i % per));
            EXPECT_NEAR(right_offset(l), c.offsets[i % per], 1e-9);
            EXPECT_EQ(l.speed, c.speed);
            EXPECT_EQ(l.road_lanes, c.road_lanes);
            EXPECT_EQ(l.road, 0u);
            EXPECT_NEAR(l.length, 100.0, 1e-9);
            EXPECT_EQ(l.xs.front() < l.xs.back(), i < per);  // forward lanes first
            EXPECT_TRUE(l.heights.empty());
        }
    }
}

TEST(LaneBuild, SharedVerticesCutAndMakeJunctions) {
    {
        SCOPED_TRACE("shared interior vertex: degree 4, radius of the widest road");
        const RoadTraffic t =
            built_cars({road(straight(-50, 0, 50, 0, 2), 2.0f), road(straight(0, -50, 0, 50, 2), 10.0f)});
        const int centre = tfx::node_near(t, 0, 0);
        ASSERT_GE(centre, 0);
        EXPECT_EQ(t.nodes[centre].degree, 4);
        // Each road is cut into two pieces with a lane per direction, which gives four lanes per
        // road.
        EXPECT_EQ(t.lanes.size(), 8u);
        // The narrow road's own clearance trim is 6 m; the junction radius 10 / 2 + 1.5 wins.
        const int in = tfx::lane_between(t, -50, 0, 0, 0);
        ASSERT_GE(in, 0);
        EXPECT_NEAR(t.lanes[in].xs.back(), -6.5, 1e-9);
        EXPECT_EQ(t.nodes[centre].incoming.size(), 4u);
        EXPECT_EQ(t.nodes[centre].outgoing.size(), 4u);
    }
    {
        SCOPED_TRACE("a line ending on another's vertex cuts it there");
        const RoadTraffic t = built_cars({road(straight(-50, 0, 50, 0, 2)), road(straight(0, 0, 0, 50))});
        const int centre = tfx::node_near(t, 0, 0);
        ASSERT_GE(centre, 0);
        EXPECT_EQ(t.nodes[centre].degree, 3);
        EXPECT_GE(tfx::lane_between(t, -50, 0, 0, 0), 0);
    }
    {
        SCOPED_TRACE("a line ending in the middle of an edge stays apart");
        // Here the first road has no vertex at (0, 0), so it stays whole. The side road's end is a
        // node of degree 1, and the two roads keep two lanes each.
        const RoadTraffic t = built_cars({road(straight(-50, 0, 50, 0)), road(straight(0, 0, 0, 50))});
        const int end = tfx::node_near(t, 0, 0);
        ASSERT_GE(end, 0);
        EXPECT_EQ(t.nodes[end].degree, 1);
        EXPECT_GE(tfx::lane_between(t, -50, 0, 50, 0), 0);
        EXPECT_EQ(t.lanes.size(), 4u);
    }
}

// Of 12 m only 12 - 5 - 5 = 2 m would remain and the lane is dropped. Of 13 m exactly 3 m remain,
// which is still enough.
TEST(LaneBuild, JunctionTrimsDropLanesBelowThreeMetres) {
    // A 7 m road between two T-junctions of 4 m side roads: the junction
    // radius 7 / 2 + 1.5 = 5 m trims each end.
    for (const double length : {12.0, 13.0}) {
        SCOPED_TRACE(length);
        const RoadTraffic t = built_cars({
            road(straight(0, 0, length, 0), 7.0f),
            road(straight(0, 0, 0, -40), 4.0f),
            road(straight(0, 0, 0, 40), 4.0f),
            road(straight(length, 0, length, -40), 4.0f),
            road(straight(length, 0, length, 40), 4.0f),
        });
        const int lane = tfx::lane_between(t, 0, 0, length, 0);
        if (length == 12.0) {
            EXPECT_EQ(lane, -1);
        } else {
            ASSERT_GE(lane, 0);
            EXPECT_NEAR(t.lanes[lane].length, 3.0, 1e-9);
            EXPECT_NEAR(t.lanes[lane].xs.front(), 5.0, 1e-9);
        }
    }
}

TEST(LaneBuild, BridgeChainsJoinAtTheirEndsAndCarryHeights) {
    const kvo::RoadLine ground = road(straight(-50, 0, 50, 0, 2));
    const kvo::RoadLine over = road(straight(0, -50, 0, 50, 2));
    {
        SCOPED_TRACE("interior vertex of a chain neither cuts nor counts");
        const RoadTraffic t = built_cars({ground}, {tfx::deck(over, {5, 6, 5})});
        // Both lines have a vertex at (0, 0), yet no node arises there, so cars on the bridge and
        // cars below do not meet in a junction.
        EXPECT_EQ(tfx::node_near(t, 0, 0), -1);
        ASSERT_EQ(t.lanes.size(), 4u);
        const int up = tfx::lane_between(t, 0, -50, 0, 50);
        ASSERT_GE(up, 0);
        const RoadTraffic::Lane& l = t.lanes[up];
        ASSERT_EQ(l.heights.size(), l.xs.size());
        EXPECT_EQ(l.heights.front(), 5.0);
        EXPECT_EQ(*std::max_element(l.heights.begin(), l.heights.end()), 6.0);
        // Edges are split into equal pieces of at most 8 m: 50 m needs 7 pieces of about 7.1 m,
        // and 14 pieces have 15 points.
        EXPECT_EQ(l.xs.size(), 15u);  // two 50 m edges in 7 pieces each
    }
    {
        SCOPED_TRACE("fewer heights than points: no heights");
        // A height list that is too short is ignored as a whole, but the deck still carries its
        // two lanes.
        const RoadTraffic t = built_cars({}, {tfx::deck(over, {5, 6})});
        ASSERT_EQ(t.lanes.size(), 2u);
        EXPECT_TRUE(t.lanes[0].heights.empty());
    }
    {
        SCOPED_TRACE("ramps carry no lanes");
        EXPECT_TRUE(built_cars({}, {tfx::deck(over, {5, 6, 5}, 1)}).lanes.empty());
    }
}

TEST(LaneBuild, RampHeightsOnlyAlongTheRamp) {
    // The road's resampled point (16, 0) meets a ramp vertex carrying 3 m; the
    // ramp leaves it at an angle to the road.
    const double kDeg = 3.14159265358979323846 / 180.0;
    struct Case {
        double angle;
        bool found;
    };
    // The angle test lets a ramp that runs along the road pass on its height, while one that
    // merely crosses it does not. The limit lies between 30 and 35 degrees.
    for (const Case& c : {Case{0, true}, Case{30, true}, Case{35, false}, Case{90, false}}) {
        SCOPED_TRACE(c.angle);
        const double a = c.angle * kDeg;
        const kvo::RoadLine ramp =
            road({16.0f, 0.0f, static_cast<float>(16 + 10 * std::cos(a)), static_cast<float>(10 * std::sin(a))});
        const RoadTraffic t = built_cars({road(straight(0, 0, 40, 0))}, {tfx::deck(ramp, {3.0, 2.0}, 1)});
        ASSERT_EQ(t.lanes.size(), 2u);
        const RoadTraffic::Lane& l = t.lanes[0];
        if (!c.found) {
            EXPECT_TRUE(l.heights.empty());
            continue;
        }
        // The 40 m road is split into five 8 m pieces, so index 2 is the point at 16 m. Indices 0
        // and 4, at 0 and 32 m, are away from the ramp and stay NaN, which marks a point without a
        // known height.
        ASSERT_EQ(l.heights.size(), 6u);
        EXPECT_EQ(l.heights[2], 3.0);
        EXPECT_TRUE(std::isnan(l.heights[0]));
        EXPECT_TRUE(std::isnan(l.heights[4]));
    }
}

TEST(LinkCrossings, NearestPointsWithinReachOncePerLane) {
    RoadTraffic t = built_cars({line(8, 8, straight(0, 0, 100, 0), 0, 1)});  // one-way: lanes at y = -1.75, 1.75
    ASSERT_EQ(t.lanes.size(), 2u);
    // Between two vertices, so that the end of the edge before lies within reach too.
    ASSERT_GT(t.lanes[1].xs.size(), 9u);
    const double x = 0.5 * (t.lanes[1].xs[8] + t.lanes[1].xs[9]), y = t.lanes[1].ys[8];
    const double at = 0.5 * (t.lanes[1].cum[8] + t.lanes[1].cum[9]);
    // Leftover values of the wrong size, to show that linking resizes the list and clears it.
    t.crossing_closed = {1, 1};
    // Reach ends between 6.4 and 6.6 m from the lane. Both points of crossing 2 lie 1 m off lane
    // 1, at 30 and 60 m, but give it one entry at 30. For the other lane crossing 0 is 6.4 + 3.5 =
    // 9.9 m away and drops out.
    t.link_crossings({
        {{x, y + 6.4}},              // 0: links where it projects
        {{x, y + 6.6}},              // 1: just out of reach
        {{60, y - 1}, {30, y + 1}},  // 2: one entry at the nearer point
        {},                          // 3: no points
    });
    ASSERT_EQ(t.lane_crossings.size(), 2u);
    const auto& lc = t.lane_crossings[1];
    // Entries are ordered by distance along the lane, not by crossing number, so crossing 2 at 30
    // m comes before crossing 0 at about 65 m.
    ASSERT_EQ(lc.size(), 2u);
    EXPECT_NEAR(lc[0].distance, 30.0, 1e-9);
    EXPECT_EQ(lc[0].crossing, 2);
    EXPECT_NEAR(lc[1].distance, at, 1e-9);
    EXPECT_EQ(lc[1].crossing, 0);
    EXPECT_EQ(t.crossing_closed, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    // The other lane lies 3.5 m further off.
    ASSERT_EQ(t.lane_crossings[0].size(), 1u);
    EXPECT_EQ(t.lane_crossings[0][0].crossing, 2);
}

TEST(PolylinePointAt, ClampsAndInterpolatesHeights) {
    RoadTraffic::Lane l;
    l.xs = {0, 10, 10};
    l.ys = {0, 0, 10};
    l.cum = {0, 10, 20};
    l.length = 20;
    l.heights = {1.0, NAN, 3.0};
    struct Case {
        double s;
        double x, y, tx, ty, height, grade;
        int segment;
    };
    // Distances outside 0 to 20 are clamped to the ends, and segment is the index of the vertex
    // that closes the edge. Both edges touch the NaN vertex: at 5 m the height falls back to the
    // 1.0 before it, at 15 m to the 3.0 after it, each with grade 0.
    for (const Case& c : {Case{-5, 0, 0, 1, 0, 1.0, 0, 1}, Case{5, 5, 0, 1, 0, 1.0, 0, 1}, Case{15, 10, 5, 0, 1, 3.0, 0, 2},
                          Case{25, 10, 10, 0, 1, 3.0, 0, 2}}) {
        SCOPED_TRACE(c.s);
        const kvo::LanePoint p = kvo::polyline_point_at(l, c.s);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
        EXPECT_EQ(p.tx, c.tx);
        EXPECT_EQ(p.ty, c.ty);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.grade, c.grade);
        EXPECT_EQ(p.segment, c.segment);
    }
    l.heights = {1.0, 2.0, 3.0};
    // Between two known heights both values are interpolated: halfway from 1 to 2 is 1.5, and 1 m
    // of rise over 10 m is a grade of 0.1.
    EXPECT_EQ(kvo::polyline_point_at(l, 5).height, 1.5);
    EXPECT_EQ(kvo::polyline_point_at(l, 5).grade, 0.1);
    l.heights.clear();
    EXPECT_TRUE(std::isnan(kvo::polyline_point_at(l, 5).height));
}

}  // namespace
