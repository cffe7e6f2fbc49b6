/*
 * Checks how RoadTraffic takes cars through junctions: choose_next_lane picks the way on,
 * plan_turn lays the curve to it, paths_conflict compares two such curves, and must_yield and
 * may_enter decide who goes. The first tests use small lane graphs written out by hand, the
 * priority tests a built crossroads. There, place() has to run before any question is asked, since
 * it plans the turns and runs a step of zero seconds that indexes the cars.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "testing/traffic_fixture.hpp"

namespace {

using kvo::RoadTraffic;
using kvo::TrafficPoint;
using tfx::built_cars;
using tfx::hand_net;
using tfx::LaneDef;
using tfx::lane_between;
using tfx::road;
using tfx::straight;

// The nodes of the hand-made nets. A LaneDef names the start node, the end node, the road and the
// index on that road, then optionally the speed.
const std::vector<TrafficPoint> kFourPoints = {{-100, 0}, {0, 0}, {100, 0}, {0, 100}};

TEST(ChooseNextLane, UTurnsOnlyBeforeDeadEnds) {
    {
        SCOPED_TRACE("another road that goes on is always taken");
        RoadTraffic t = hand_net(kFourPoints, {{0, 1, 0, 0}, {1, 0, 0, 0}, {1, 2, 1, 0}, {2, 1, 1, 0}});
        // Lane 0 ends at node 1, where lane 1 leads back on the same road and lane 2 goes on to
        // node 2. Lane 3 leaves node 2, so road 1 is no dead end. The pick may use a draw, hence
        // the repeats.
        for (int k = 0; k < 50; ++k) EXPECT_EQ(t.choose_next_lane(0), 2);
    }
    {
        SCOPED_TRACE("every other road ends dead: the u-turn");
        RoadTraffic t = hand_net(kFourPoints, {{0, 1, 0, 0}, {1, 0, 0, 0}, {1, 2, 1, 0}});
        for (int k = 0; k < 20; ++k) EXPECT_EQ(t.choose_next_lane(0), 1);
        SCOPED_TRACE("no outgoing lane: -1 and no draw");
        const kvo::TrafficRng before = t.rng;
        EXPECT_EQ(t.choose_next_lane(2), -1);
        EXPECT_EQ(t.rng, before);
    }
}

TEST(ChooseNextLane, NearestIndexOnTheDrawnRoad) {
    struct Case {
        const char* name;
        std::vector<int> out_indices;
        int expected_index;
    };
    // The car's index is 1. Of 0 and 1 the exact match wins; 0 and 2 are both one away, and the
    // tie goes to the lane listed first.
    for (const Case& c : {Case{"indices 0 and 1", {0, 1}, 1}, Case{"indices 0 and 2: the first of two", {0, 2}, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<LaneDef> defs = {{0, 1, 0, 1}, {2, 3, 2, 0}};  // the car's lane has index 1; lane 1 keeps node 2 going
        for (const int i : c.out_indices) defs.push_back({1, 2, 1, i});
        RoadTraffic t = hand_net(kFourPoints, defs);
        const int pick = t.choose_next_lane(0);
        ASSERT_GE(pick, 2);
        EXPECT_EQ(t.lanes[pick].index, c.expected_index);
    }
}

TEST(PlanTurn, HandlesAndSpeedOfStraightAndRightAngleTurns) {
    struct Case {
        const char* name;
        std::vector<TrafficPoint> points;
        double next_speed;
        double handle;
        double speed_lo, speed_hi;
    };
    const double r = 10.0 / std::sqrt(2.0);
    // A straight turn has handles of 0.33 times the gap, 3.3 m for 10 m. The right angle is a
    // quarter circle of radius 7.07 m, whose handles are 0.5523 * 7.07 = 3.905 m. The next lane's
    // speed caps the turn speed, but with 200 allowed a straight path still has a limit of its own
    // near 148.32.
    const std::vector<Case> cases = {
        {"straight on, slow next lane", {{0, 0}, {50, 0}, {60, 0}, {110, 0}}, 13.9, 3.3, 13.9, 13.9},
        {"straight on, fast next lane", {{0, 0}, {50, 0}, {60, 0}, {110, 0}}, 200.0, 3.3, 148.32, 148.33},
        {"right angle, 10 m apart", {{-50, 0}, {0, 0}, {r, r}, {r, r + 50}}, 13.9, 3.905, 3.0, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoadTraffic t = hand_net(c.points, {{0, 1, 0, 0}, {2, 3, 1, 0, c.next_speed}});
        RoadTraffic::Car car;
        car.lane = 0;
        const double v = t.plan_turn(car, 1);
        EXPECT_EQ(car.next_lane, 1);
        EXPECT_EQ(v, car.turn_speed);
        EXPECT_GE(v, c.speed_lo);
        EXPECT_LE(v, c.speed_hi);
        // The four entries of turn are the control points of the curve, so its handles run from 0
        // to 1 and from 2 to 3. The nine turn_points are samples along it, with 0 and 8 at the
        // lane ends.
        EXPECT_NEAR(std::hypot(car.turn[1].x - car.turn[0].x, car.turn[1].y - car.turn[0].y), c.handle, 0.01);
        EXPECT_NEAR(std::hypot(car.turn[3].x - car.turn[2].x, car.turn[3].y - car.turn[2].y), c.handle, 0.01);
        EXPECT_EQ(car.turn_points[0].x, static_cast<float>(c.points[1].x));
        EXPECT_EQ(car.turn_points[8].x, static_cast<float>(c.points[2].x));
        EXPECT_EQ(car.turn_points[8].y, static_cast<float>(c.points[2].y));
        EXPECT_GE(car.turn_length, std::hypot(c.points[2].x - c.points[1].x, c.points[2].y - c.points[1].y));
    }
    {
        SCOPED_TRACE("no next lane");
        RoadTraffic t = hand_net(kFourPoints, {{0, 1, 0, 0}});
        RoadTraffic::Car car;
        car.lane = 0;
        car.turn_speed = 7.0;
        // Without a next lane the result is 0, yet the car's stored turn_speed keeps its old
        // value, so callers must use the return value.
        EXPECT_EQ(t.plan_turn(car, -1), 0.0);
        EXPECT_EQ(car.next_lane, -1);
        EXPECT_EQ(car.turn_speed, 7.0);
    }
}

// A car whose remaining turn path runs straight through the given points.
RoadTraffic::Car car_on_path(int lane, int next, double x0, double y0, double x1, double y1) {
    RoadTraffic::Car c;
    c.lane = lane;
    c.next_lane = next;
    c.turn_length = std::hypot(x1 - x0, y1 - y0);
    for (int k = 0; k <= 8; ++k)
        c.turn_points[k] = {static_cast<float>(x0 + k / 8.0 * (x1 - x0)), static_cast<float>(y0 + k / 8.0 * (y1 - y0))};
    return c;
}

// The distance test is not the whole rule: a shared next lane conflicts even with paths 50 m
// apart, and cars from the same lane do not conflict even on the same path. Both argument orders
// must agree.
TEST(PathsConflict, SameTargetOrPathsWithin3_4Metres) {
    const RoadTraffic t;
    struct Case {
        const char* name;
        RoadTraffic::Car a, b;
        bool conflict;
    };
    // This car is 12 m into its 16 m turn. The crossing path at x = 2 would meet the part already
    // driven, so it no longer conflicts.
    RoadTraffic::Car late = car_on_path(0, 1, 0, 0, 16, 0);
    late.in_junction = 1;
    late.s = 0.75 * 16;  // only the points from 10 m on remain
    const std::vector<Case> cases = {
        {"parallel 3.5 m apart", car_on_path(0, 1, 0, 0, 16, 0), car_on_path(2, 3, 0, 3.5, 16, 3.5), false},
        {"parallel 3.3 m apart", car_on_path(0, 1, 0, 0, 16, 0), car_on_path(2, 3, 0, 3.3, 16, 3.3), true},
        {"same next lane", car_on_path(0, 1, 0, 0, 16, 0), car_on_path(2, 1, 0, 50, 16, 50), true},
        {"same lane", car_on_path(0, 1, 0, 0, 16, 0), car_on_path(0, 3, 0, 0, 16, 0), false},
        {"no next lane", car_on_path(0, -1, 0, 0, 16, 0), car_on_path(2, 3, 0, 0, 16, 0), false},
        {"crossing where the first has passed", late, car_on_path(2, 3, 2, -8, 2, 8), false},
        {"crossing ahead of the first", car_on_path(0, 1, 0, 0, 16, 0), car_on_path(2, 3, 2, -8, 2, 8), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t.paths_conflict(c.a, c.b), c.conflict);
        EXPECT_EQ(t.paths_conflict(c.b, c.a), c.conflict);
    }
}

// Two crossing two-way roads; the four arms end 100 m out.
struct Crossroads {
    RoadTraffic t;
    int centre = -1;
    int lane(double x0, double y0, double x1, double y1) const { return lane_between(t, x0, y0, x1, y1); }
};

Crossroads crossroads(std::uint8_t east_west_lanes = 0) {
    Crossroads c;
    c.t = built_cars({road(straight(-100, 0, 100, 0, 2)), tfx::line(8, 8, straight(0, -100, 0, 100, 2), east_west_lanes)});
    c.centre = tfx::node_near(c.t, 0, 0);
    return c;
}

// Puts cars at `rem` metres before their lane ends with planned turns, and
// lets a step of 0 s index them (no car is added, none moves).
struct Approach {
    int lane, next;
    // With in_junction set, rem is the distance already driven into the turn instead of the
    // distance left on the lane.
    double rem, speed;
    int id;
    bool in_junction = false;
};
void place(RoadTraffic& t, const std::vector<Approach>& cars) {
    t.cars.clear();
    for (const Approach& a : cars) {
        RoadTraffic::Car c;
        c.id = a.id;
        c.lane = a.lane;
        c.speed = a.speed;
        // Gives the car its next lane and the curve that the conflict tests compare, so it must
        // come before the step below.
        t.plan_turn(c, a.next);
        c.in_junction = a.in_junction;
        c.s = a.in_junction ? a.rem : t.lanes[a.lane].length - a.rem;
        t.cars.push_back(c);
    }
    t.step(0.0, 0.0, 0.0, 1000.0, 0);
    // The tests address cars by their place in the list, so none may have been removed. A failure
    // here ends only this helper, not the test that called it.
    ASSERT_EQ(t.cars.size(), cars.size());
}

TEST(MustYield, PriorityRules) {
    Crossroads x = crossroads();
    // The x axis points north and y east, so a car from the south at (-100, 0) has the car from
    // the east at (0, 100) on its right.
    const int from_s = x.lane(-100, 0, 0, 0), from_e = x.lane(0, 100, 0, 0), from_n = x.lane(100, 0, 0, 0);
    const int to_n = x.lane(0, 0, 100, 0), to_w = x.lane(0, 0, 0, -100), to_s = x.lane(0, 0, -100, 0);
    ASSERT_TRUE(from_s >= 0 && from_e >= 0 && from_n >= 0 && to_n >= 0 && to_w >= 0 && to_s >= 0);
    struct Case {
        const char* name;
        std::vector<Approach> cars;
        bool first_yields, second_yields;
    };
    // Equal approaches of 10 m at 8 m/s arrive together after 1.25 s, which leaves the decision to
    // the rule named. In the third case the times are about 0.6 s and 17 s. In the fourth the car
    // from the east would go first by the right-hand rule, but the other is already 1 m into the
    // junction.
    const std::vector<Case> cases = {
        {"traffic from the right goes first", {{from_s, to_n, 10, 8, 1}, {from_e, to_w, 10, 8, 2}}, true, false},
        {"turning left gives way to oncoming straight traffic", {{from_s, to_w, 10, 8, 1}, {from_n, to_s, 10, 8, 2}}, true, false},
        {"a car from the right that arrives over 3 s later does not count", {{from_s, to_n, 5, 8, 1}, {from_e, to_w, 34, 2, 2}}, false, false},
        {"a car in the junction always goes first", {{from_e, to_w, 10, 8, 2}, {from_s, to_n, 1, 5, 1, true}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(x.t, c.cars);
        EXPECT_EQ(x.t.must_yield(0), c.first_yields);
        EXPECT_EQ(x.t.must_yield(1), c.second_yields);
    }

    {
        SCOPED_TRACE("the road with more lanes goes first, even from the left");
        // A lane count of 4 gives the east-west road two lanes per direction against one on the
        // other road. The car from the west is on the left of the one from the south and still
        // goes first.
        Crossroads wide = crossroads(4);
        const int s = wide.lane(-100, 0, 0, 0), n = wide.lane(0, 0, 100, 0);
        const int w = wide.lane(0, -100, 0, 0), e = wide.lane(0, 0, 0, 100);
        place(wide.t, {{s, n, 10, 8, 1}, {w, e, 10, 8, 2}});
        EXPECT_TRUE(wide.t.must_yield(0));
        EXPECT_FALSE(wide.t.must_yield(1));
    }
}

// Once both cars hold, the one on the right has no claim of its own. A difference of 0.3 s in
// waiting counts as a tie and the smaller id goes, while 0.6 s is enough for the longer wait to
// win.
TEST(MustYield, HoldingCarsByWaitThenAge) {
    Crossroads x = crossroads();
    const int from_s = x.lane(-100, 0, 0, 0), from_e = x.lane(0, 100, 0, 0);
    const int to_n = x.lane(0, 0, 100, 0), to_w = x.lane(0, 0, 0, -100);
    struct Case {
        const char* name;
        double wait, right_wait;  // the car and the one on its right, both holding
        int id, right_id;
        bool yields;
    };
    const std::vector<Case> cases = {
        {"10.0 against 10.3: the smaller id goes (this one)", 10.0, 10.3, 1, 2, false},
        {"10.0 against 10.3: the smaller id goes (the other)", 10.0, 10.3, 2, 1, true},
        {"10.6 against 10.0: the longer wait goes (this one)", 10.6, 10.0, 2, 1, false},
        {"10.0 against 10.6: the longer wait goes (the other)", 10.0, 10.6, 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(x.t, {{from_s, to_n, 3, 0, c.id}, {from_e, to_w, 3, 0, c.right_id}});
        // Set after place(), which replaces the cars and would lose these values.
        x.t.cars[0].yielding = x.t.cars[1].yielding = 1;
        x.t.cars[0].wait = c.wait;
        x.t.cars[1].wait = c.right_wait;
        EXPECT_EQ(x.t.must_yield(0), c.yields);
    }
}

TEST(MayEnter, BlockedOnlyByCarsMovingThroughAConflictingPath) {
    Crossroads x = crossroads();
    const int from_s = x.lane(-100, 0, 0, 0), from_e = x.lane(0, 100, 0, 0), from_w = x.lane(0, -100, 0, 0);
    const int to_n = x.lane(0, 0, 100, 0), to_w = x.lane(0, 0, 0, -100);
    struct Case {
        const char* name;
        Approach other;
        bool enters;
    };
    // The entering car stands 1 cm before its lane end. Unlike must_yield, may_enter ignores cars
    // still on their lanes, and one that has entered but not moved does not block either. With a
    // shared next lane, the other car blocks at 6 m and is far enough on at 7 m.
    const std::vector<Case> cases = {
        {"crossing car 3 m into the junction", {from_e, to_w, 3, 5, 2, true}, false},
        {"crossing car entered but not moved", {from_e, to_w, 0, 5, 2, true}, true},
        {"same next lane, 7 m in", {from_w, to_n, 7, 5, 2, true}, true},
        {"same next lane, 6 m in", {from_w, to_n, 6, 5, 2, true}, false},
        {"crossing car still on its lane", {from_e, to_w, 3, 5, 2, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(x.t, {{from_s, to_n, 0.01, 5, 1}, c.other});
        EXPECT_EQ(x.t.may_enter(0), c.enters);
    }
}

// Two roads joined end to end form a plain continuation, so the car coming the other way, already
// 2 m in, neither takes priority nor blocks.
TEST(Junctions, NobodyWaitsAtADegreeTwoNode) {
    RoadTraffic t = built_cars({road(straight(-100, 0, 0, 0)), road(straight(0, 0, 100, 0))});
    const int node = tfx::node_near(t, 0, 0);
    ASSERT_EQ(t.nodes[node].degree, 2);
    const int in = lane_between(t, -100, 0, 0, 0), out = lane_between(t, 0, 0, 100, 0);
    const int back_in = lane_between(t, 100, 0, 0, 0), back_out = lane_between(t, 0, 0, -100, 0);
    place(t, {{in, out, 0.01, 5, 2}, {back_in, back_out, 2, 5, 1, true}});
    EXPECT_FALSE(t.must_yield(0));
    EXPECT_TRUE(t.may_enter(0));
}

}  // namespace
