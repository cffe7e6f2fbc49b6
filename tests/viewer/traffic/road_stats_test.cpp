/*
 * Checks the one-line summary of the road traffic and the count of overlapping cars. Lanes and
 * cars are written straight into the public members, without building a network or taking a step,
 * so both results must come from that raw data alone. Two helpers make the lanes and the cars, and
 * the tests then change single fields to reach one rule at a time.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/traffic_fixture.hpp"

namespace {

using kvo::RoadTraffic;

// `count` parallel 10 m lanes 10 m apart (lane k along north at east 10 k),
// each its own road, with their ends on `nodes` nodes.
RoadTraffic lanes_apart(int count, int nodes, double spacing = 10.0) {
    RoadTraffic t;
    t.nodes.resize(nodes);
    for (int k = 0; k < count; ++k) {
        RoadTraffic::Lane l;
        l.xs = {0, 10};
        l.ys = {spacing * k, spacing * k};
        l.cum = {0, 10};
        l.length = 10;
        // The nodes are used in a ring: with 200 lanes on 150 nodes, lane 149 runs from node 149
        // back to node 0.
        l.start_node = k % nodes;
        l.end_node = (k + 1) % nodes;
        l.road = static_cast<unsigned>(k);
        t.lanes.push_back(l);
    }
    return t;
}

RoadTraffic::Car car(int lane, int next, double speed, bool yielding = false, bool junction = false) {
    RoadTraffic::Car c;
    c.lane = lane;
    c.next_lane = next;
    // The middle of a 10 m lane, so cars on neighbouring lanes are exactly the lane spacing apart.
    c.s = 5;
    c.speed = speed;
    c.yielding = yielding;
    c.in_junction = junction;
    return c;
}

TEST(TrafficStats, EmptyAndExampleLines) {
    EXPECT_EQ(RoadTraffic().stats_text(),
              "cars 0 stopped 0 (yield 0, in junction 0, dead end 0, behind 0, >15 s 0) overlaps 0 u-turns 0 lanes 0 nodes 0");
    RoadTraffic t = lanes_apart(200, 150);
    t.lanes[1].road = 0;  // lane 1 runs back along lane 0's road
    for (int k = 0; k < 12; ++k) t.cars.push_back(car(k, k + 20, 10.0));
    // Lane 1 now has the same road as lane 0, and going on to a lane of one's own road counts as a
    // u-turn.
    t.cars[0].next_lane = 1;           // the u-turn
    t.cars[3] = car(3, 23, 0.0, true);  // holding at a junction
    t.cars[4] = car(4, 24, 0.2);       // behind others
    t.cars[5] = car(5, 25, 0.0);
    EXPECT_EQ(t.stats_text(),
              "cars 12 stopped 3 (yield 1, in junction 0, dead end 0, behind 2, >15 s 0) overlaps 0 u-turns 1 lanes 200 nodes 150");
}

TEST(TrafficStats, OneReasonPerStoppedCar) {
    struct Case {
        const char* name;
        RoadTraffic::Car car;
        double wait;
        const char* counts;
    };
    // The reasons have an order: in a junction comes before dead end, and dead end before
    // yielding. The long wait is counted beside the reason and needs more than 15 s, so 16 counts
    // and 15 does not.
    const std::vector<Case> cases = {
        {"0.3 m/s is stopped", car(0, 1, 0.3), 0, "stopped 1 (yield 0, in junction 0, dead end 0, behind 1, >15 s 0)"},
        {"0.31 m/s is not", car(0, 1, 0.31), 0, "stopped 0 (yield 0, in junction 0, dead end 0, behind 0, >15 s 0)"},
        {"in a junction, whatever else holds", car(0, -1, 0.0, true, true), 16, "stopped 1 (yield 0, in junction 1, dead end 0, behind 0, >15 s 1)"},
        {"at a dead end", car(0, -1, 0.0, true), 15, "stopped 1 (yield 0, in junction 0, dead end 1, behind 0, >15 s 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoadTraffic t = lanes_apart(2, 2);
        t.cars = {c.car};
        t.cars[0].wait = c.wait;
        EXPECT_NE(t.stats_text().find(c.counts), std::string::npos) << t.stats_text();
    }
}

TEST(TrafficStats, OverlapsOnOneLevelOnly) {
    struct Case {
        const char* name;
        std::vector<double> heights0, heights1;
        int overlaps;
    };
    // Heights of 6 and 5 are one level, 6 and 0 are not, and a lane with heights does not meet one
    // without.
    const std::vector<Case> cases = {
        {"2.5 m apart without heights", {}, {}, 1},
        {"on a bridge and under it", {6, 6}, {0, 0}, 0},
        {"both on the bridge", {6, 6}, {5, 5}, 1},
        {"only one has a height", {6, 6}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoadTraffic t = lanes_apart(2, 2, 2.5);
        t.lanes[0].heights = c.heights0;
        t.lanes[1].heights = c.heights1;
        t.cars = {car(0, -1, 5.0), car(1, -1, 5.0)};
        EXPECT_EQ(t.overlap_count(), c.overlaps);
    }
    // Just past the limit: cars 2.5 m apart overlap, cars 2.6 m apart do not.
    RoadTraffic t = lanes_apart(2, 2, 2.6);
    t.cars = {car(0, -1, 5.0), car(1, -1, 5.0)};
    EXPECT_EQ(t.overlap_count(), 0);
}

}  // namespace
