/*
 * Drives the road car simulation through its public members, from a single step up to a run of
 * 15,000 steps over a city with railway crossings. A test builds a small network, lets a fill
 * place the cars or sets them by hand, then calls step with a time, a viewer position, a radius
 * and a car limit and reads back cars, poses and index lists. Tests that follow hand-placed cars
 * pass a limit of 0, so that no spawned car disturbs them. A step of 0 s moves nothing on but
 * still removes, spawns and rebuilds poses and lists, so it is used to bring derived data up to
 * date before reading. The generator is part of the state, which makes runs repeatable and lets
 * whole states be compared bit for bit.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "testing/traffic_fixture.hpp"

namespace {

using kvo::RoadTraffic;
using tfx::built_cars;
using tfx::lane_between;
using tfx::road;
using tfx::straight;

// Bit-for-bit equality of two objects' cars and poses.
bool same_cars(const RoadTraffic& a, const RoadTraffic& b) {
    // Equal sizes are needed before the loops, since both index b with a's positions.
    if (a.cars.size() != b.cars.size() || a.poses.size() != b.poses.size()) return false;
    for (std::size_t i = 0; i < a.cars.size(); ++i) {
        const RoadTraffic::Car &p = a.cars[i], &q = b.cars[i];
        if (p.id != q.id || p.lane != q.lane || p.next_lane != q.next_lane || p.in_junction != q.in_junction ||
            p.yielding != q.yielding || p.style != q.style)
            return false;
        // memcmp is stricter than ==: 0.0 and -0.0 count as different, while two NaNs with the
        // same bits count as equal, so a drift in the last bit shows up.
        for (const auto& [u, v] : {std::pair{p.s, q.s}, {p.speed, q.speed}, {p.accel, q.accel}, {p.wait, q.wait},
                                   {p.turn_length, q.turn_length}, {p.turn_speed, q.turn_speed}})
            if (std::memcmp(&u, &v, sizeof u) != 0) return false;
        // These two are compared by value, so a NaN in either would make the cars unequal.
        if (p.variant != q.variant || p.factor != q.factor) return false;
    }
    for (std::size_t i = 0; i < a.poses.size(); ++i) {
        const RoadTraffic::CarPose &p = a.poses[i], &q = b.poses[i];
        if (std::memcmp(&p.x, &q.x, sizeof p.x) || std::memcmp(&p.y, &q.y, sizeof p.y) ||
            std::memcmp(&p.heading, &q.heading, sizeof p.heading) || p.braking != q.braking)
            return false;
    }
    return true;
}

// The grid city of 8 by 8 blocks of 150 m with the viewer at its centre.
constexpr double kMid = 600.0;

// One step of 0 s on a fresh network is enough to fill it, so the cars returned have not moved
// since they were placed.
RoadTraffic filled_grid(std::uint64_t limit = 120) {
    RoadTraffic t = built_cars(tfx::grid(8, 150.0));
    t.step(0.0, kMid, kMid, 500.0, limit);
    return t;
}

TEST(CarStep, SubStepsOfAtMostFiftyMilliseconds) {
    const RoadTraffic start = filled_grid();
    ASSERT_GT(start.cars.size(), 50u);
    {
        SCOPED_TRACE("dt 0: one step of 0 s rebuilds poses and lists");
        // A car belongs to a lane list or a turn list but not both, so the two totals together
        // must come to the number of cars.
        std::size_t listed = 0;
        for (const auto& l : start.lane_cars) listed += l.size();
        for (const auto& l : start.turn_cars) listed += l.size();
        EXPECT_EQ(start.poses.size(), start.cars.size());
        EXPECT_EQ(listed, start.cars.size());
        EXPECT_EQ(start.buckets.size(), start.cars.size());
    }
    // Copies the start state, generator included, so that runs differ in nothing but how the time
    // is cut.
    auto run = [&start](std::vector<double> steps) {
        RoadTraffic t = start;
        for (const double dt : steps) t.step(dt, kMid, kMid, 500.0, 120);
        return t;
    };
    // A long dt is cut into equal parts of at most 0.05 s: 0.12 s becomes three of 0.04 s, not
    // 0.05 + 0.05 + 0.02. Two calls of 0.06 s become four parts of 0.03 s and end elsewhere. 0.05
    // s itself stays whole, so it differs from two steps of 0.025 s.
    EXPECT_TRUE(same_cars(run({0.12}), run({0.04, 0.04, 0.04})));
    EXPECT_FALSE(same_cars(run({0.12}), run({0.06, 0.06})));
    EXPECT_TRUE(same_cars(run({0.1}), run({0.05, 0.05})));
    EXPECT_FALSE(same_cars(run({0.05}), run({0.025, 0.025})));
    {
        SCOPED_TRACE("a NaN or negative dt steps by 0");
        EXPECT_TRUE(same_cars(run({std::nan("")}), run({0.0})));
        EXPECT_TRUE(same_cars(run({-1.0}), run({0.0})));
    }
}

TEST(CarStep, BudgetFromTheLaneLengthInReach) {
    for (const std::uint64_t limit : {320u, 150u}) {
        SCOPED_TRACE(limit);
        // Two lanes of 5500.5 m: 11,001 m in reach.
        RoadTraffic t = built_cars({road(straight(0, 0, 5500.5, 0))});
        // With a radius of 4000 m around the middle, both ends of the road are in reach, so the
        // full length of both lanes counts. That length allows 200 cars: a limit of 320 leaves
        // 200, a limit of 150 wins and gives 150.
        t.step(0.0, 2750.0, 0.0, 4000.0, limit);
        EXPECT_EQ(t.budget, std::min<std::uint64_t>(limit, 200));
        EXPECT_LE(t.cars.size(), t.budget);
        EXPECT_GT(t.cars.size(), 0u);
    }
}

TEST(CarSpawn, FirstFillAnywhereThenOnlyTheOuterRing) {
    RoadTraffic t = filled_grid(320);
    const double r = 500.0;
    double nearest = 1e9;
    for (const RoadTraffic::Car& c : t.cars) {
        const RoadTraffic::CarPose p = t.car_pose(c);
        nearest = std::min(nearest, std::hypot(p.x - kMid, p.y - kMid));
        EXPECT_LE(std::hypot(p.x - kMid, p.y - kMid), r);
    }
    // 0.45 of 500 m is 225 m. The first fill has to place cars inside that circle, where later
    // rounds may not.
    EXPECT_LT(nearest, 0.45 * r);

    {
        SCOPED_TRACE("spacing of the fill");
        for (std::size_t i = 0; i < t.cars.size(); ++i) {
            for (std::size_t j = i + 1; j < t.cars.size(); ++j) {
                const RoadTraffic::CarPose a = t.car_pose(t.cars[i]), b = t.car_pose(t.cars[j]);
                // Two spacings hold at once: 9 m in a straight line between any two cars, and 25 m
                // along the lane between cars that share one.
                EXPECT_GE(std::hypot(a.x - b.x, a.y - b.y), 9.0);
                if (t.cars[i].lane == t.cars[j].lane) {
                    EXPECT_GE(std::fabs(t.cars[i].s - t.cars[j].s), 25.0);
                }
            }
        }
    }

    // Counts the cars of the later rounds, so the ring checks cannot pass merely because nothing
    // was spawned.
    int later = 0;
    for (int round = 0; round < 5; ++round) {
        // Cars and poses go together because they are parallel by index. A timer of 0 makes a
        // spawn round due in the next step, while the object still remembers that its first fill
        // is done.
        t.cars.clear();
        t.poses.clear();
        t.respawn_timer = 0.0;
        t.step(0.0, kMid, kMid, r, 320);
        for (const RoadTraffic::Car& c : t.cars) {
            const RoadTraffic::CarPose p = t.car_pose(c);
            const double d = std::hypot(p.x - kMid, p.y - kMid);
            EXPECT_GE(d, 0.45 * r);
            EXPECT_LE(d, r);
            ++later;
        }
    }
    EXPECT_GT(later, 20);
}

TEST(CarSpawn, KeepsClearOfCarsThatOutliveARemoval) {
    // A far car is removed in the same step as a fill round; the car that
    // stays moves down one place and must still be checked where it stands.
    RoadTraffic t = built_cars({road(straight(0, 0, 300, 0)), road(straight(50000, 0, 50300, 0))});
    const int fwd = lane_between(t, 0, 0, 300, 0), back = lane_between(t, 300, 0, 0, 0);
    const int far = lane_between(t, 50000, 0, 50300, 0);
    // The fill's first attempt, from the draws it will take.
    kvo::TrafficRng r = t.rng;
    const double total = t.lanes[fwd].length + t.lanes[back].length;
    const int first = r.unit() * total < t.lanes[std::min(fwd, back)].length ? std::min(fwd, back) : std::max(fwd, back);
    const double at = r.unit() * t.lanes[first].length;
    RoadTraffic::Car gone, stays;
    gone.lane = far;
    gone.s = 100;
    gone.id = 1;
    stays.lane = first == fwd ? back : fwd;  // beside the attempt, 3.4 m across
    // The two lanes run in opposite directions, so the same spot has mirrored distances: 100 m
    // along one 300 m lane lies beside 200 m along the other. At 3.4 m across, the attempt breaks
    // the 9 m spacing and must be refused.
    stays.s = t.lanes[stays.lane].length - at;
    stays.id = 2;
    stays.speed = 5;
    t.cars = {gone, stays};
    // The far car comes first on purpose. If its pose stayed at place 0 after the removal, the
    // remaining car would be looked for 50 km away and the attempt beside it would be accepted.
    t.poses = {t.car_pose(gone), t.car_pose(stays)};
    t.next_id = 3;
    t.step(0.0, 150.0, 0.0, 1000.0, 320);
    ASSERT_GT(t.cars.size(), 1u);
    // Shows that the removal took place and that the car with id 2 moved down to place 0, which
    // the distance checks rely on.
    EXPECT_EQ(t.cars[0].id, 2);
    const RoadTraffic::CarPose p = t.car_pose(t.cars[0]);
    for (std::size_t i = 1; i < t.cars.size(); ++i) {
        const RoadTraffic::CarPose q = t.car_pose(t.cars[i]);
        EXPECT_GE(std::hypot(q.x - p.x, q.y - p.y), 9.0) << i;
    }
}

TEST(CarRemoval, FarCarsGo) {
    for (const double s : {619.0, 621.0}) {
        SCOPED_TRACE(s);
        RoadTraffic t = built_cars({road(straight(0, 0, 2000, 0))});
        const int lane = lane_between(t, 0, 0, 2000, 0);
        t.add_car(lane, s, 10.0, 1);
        // The viewer stands level with the lane's start, so the car's distance is its s. With a
        // radius of 500 m, a car at 619 m stays and one at 621 m goes: removal starts well outside
        // the spawn radius, so cars do not vanish at its edge.
        t.step(0.0, 0.0, t.lanes[lane].ys[0], 500.0, 0);
        EXPECT_EQ(t.cars.size(), s < 620 ? 1u : 0u);
    }
}

// Steps one car until `done` holds or `seconds` pass; returns the time taken.
template <class Done>
double run_until(RoadTraffic& t, double x, double y, double seconds, Done done) {
    // The condition is tested before each step, so one that already holds gives 0, and the state
    // after the last step is not tested. A `done` that reads cars[0] needs that car to be alive
    // throughout. Steps of 0.05 s are not cut further.
    for (double time = 0.0; time < seconds; time += 0.05) {
        if (done(t)) return time;
        t.step(0.05, x, y, 500.0, 0);
    }
    return seconds;
}

TEST(CarDeadEnd, StopsShortOfTheEndThenGoes) {
    struct Case {
        const char* name;
        double viewer_x;
        double keep;  // seconds of slow driving before removal
    };
    // The car ends up near x = 300: about 50 m from the first viewer, about 300 m from the second.
    // The farther one may lose it after 1 s of slow driving, the nearer one after 20 s.
    for (const Case& c : {Case{"near the viewer", 250.0, 20.0}, Case{"beyond 150 m", 0.0, 1.0}}) {
        SCOPED_TRACE(c.name);
        RoadTraffic t = built_cars({tfx::line(8, 8, straight(0, 0, 300, 0), 1, 1)});
        ASSERT_EQ(t.lanes.size(), 1u);
        t.add_car(0, 200.0, 12.0, 1);
        // A lone one-way road has no onward lane, which -1 stands for.
        ASSERT_EQ(t.cars[0].next_lane, -1);
        const double length = t.lanes[0].length;
        run_until(t, c.viewer_x, 0.0, 60.0, [](const RoadTraffic& u) { return u.cars[0].speed < 0.5; });
        ASSERT_EQ(t.cars.size(), 1u);
        // The obstacle is 1 m before the end; the jam distance keeps the car off it.
        const RoadTraffic::Leader ld = t.leader_gap(0);
        // For example, a car at s = 297 on a 300 m lane has a gap of 300 - 297 - 1 = 2 m.
        EXPECT_NEAR(ld.gap, length - t.cars[0].s - 1.0, 1e-9);
        // Timing starts when the car is already below 0.5 m/s, so the result is the slow time
        // itself, allowed from 0.1 s under to 2 s over the expected value.
        const double gone = run_until(t, c.viewer_x, 0.0, 60.0, [](const RoadTraffic& u) { return u.cars.empty(); });
        EXPECT_GE(gone, c.keep - 0.1);
        EXPECT_LT(gone, c.keep + 2.0);
    }
}

TEST(CarDeadEnd, StandsBetweenOneAndThreeMetresFromTheEnd) {
    RoadTraffic t = built_cars({tfx::line(8, 8, straight(0, 0, 300, 0), 1, 1)});
    t.add_car(0, 200.0, 12.0, 1);
    // 15 s is enough to brake from 12 m/s and settle, yet shorter than the 20 s of slow driving
    // after which the car would be removed.
    run_until(t, 250.0, 0.0, 15.0, [](const RoadTraffic&) { return false; });
    ASSERT_EQ(t.cars.size(), 1u);
    EXPECT_LT(t.cars[0].speed, 0.1);
    const double rem = t.lanes[0].length - t.cars[0].s;
    EXPECT_GE(rem, 1.0);
    EXPECT_LE(rem, 3.1);
}

TEST(CarCrossing, StopsBeforeAClosedCrossingAndGoesWhenItOpens) {
    RoadTraffic t = built_cars({road(straight(0, 0, 600, 0))});
    // Each crossing is a list of points, here one point 300 m along the road. crossing_closed
    // holds one flag per crossing in the same order.
    t.link_crossings({{{300.0, 0.0}}});
    const int lane = lane_between(t, 0, 0, 600, 0);
    ASSERT_EQ(t.lane_crossings[lane].size(), 1u);
    t.crossing_closed = {1};
    t.add_car(lane, 100.0, 12.0, 1);
    run_until(t, 300.0, 0.0, 40.0, [](const RoadTraffic&) { return false; });
    ASSERT_EQ(t.cars.size(), 1u);
    EXPECT_LT(t.cars[0].speed, 0.1);
    const double before = 300.0 - t.cars[0].s;
    EXPECT_GE(before, 5.0);
    EXPECT_LE(before, 7.5);
    EXPECT_EQ(t.cars_at_crossings(), 1u);
    EXPECT_NEAR(t.crossing_gap(lane, t.cars[0].s, 0.0), 295.0 - t.cars[0].s, 1e-9);
    t.crossing_closed = {0};
    EXPECT_EQ(t.cars_at_crossings(), 0u);
    EXPECT_EQ(t.crossing_gap(lane, t.cars[0].s, 0.0), 1e9);
    run_until(t, 300.0, 0.0, 10.0, [](const RoadTraffic&) { return false; });
    EXPECT_GT(t.cars[0].s, 310.0);
}

TEST(CarJunction, WaitsAtTheLaneEndWhileAConflictingCarIsInTheJunction) {
    // Two lanes of one one-way road into a T-junction; both turn onto the same lane.
    RoadTraffic t = built_cars({tfx::line(8, 8, straight(-100, 0, 0, 0), 2, 1), tfx::line(8, 8, straight(0, 0, 100, 0), 2, 1),
                                road(straight(0, 0, 0, 100))});
    const int in0 = lane_between(t, -100, 0, 0, 0, 0), in1 = lane_between(t, -100, 0, 0, 0, 1);
    const int out = lane_between(t, 0, 0, 100, 0, 0);
    ASSERT_TRUE(in0 >= 0 && in1 >= 0 && out >= 0);
    RoadTraffic::Car o;
    o.id = 1;
    o.lane = in0;
    o.speed = 0.1;
    // The lane has to be set before the turn is planned. Once in_junction is set, s counts along
    // the turn, so this car stands 0.5 m into it and, at 0.1 m/s, blocks the way.
    t.plan_turn(o, out);
    o.in_junction = 1;
    o.s = 0.5;
    RoadTraffic::Car c;
    c.id = 2;
    c.lane = in1;
    c.speed = 5.0;
    t.plan_turn(c, out);
    // At 5 m/s a step of 0.05 s would carry the car 0.25 m, well past the 0.01 m it has left. It
    // must be held exactly at the lane end with speed 0.
    c.s = t.lanes[in1].length - 0.01;
    t.cars = {o, c};
    t.step(0.05, 0.0, 0.0, 500.0, 0);
    ASSERT_EQ(t.cars.size(), 2u);
    EXPECT_FALSE(t.cars[1].in_junction);
    EXPECT_EQ(t.cars[1].speed, 0.0);
    EXPECT_EQ(t.cars[1].s, t.lanes[in1].length);
    const double entered = run_until(t, 0.0, 0.0, 20.0, [](const RoadTraffic& u) { return u.cars[1].in_junction != 0; });
    EXPECT_LT(entered, 20.0);
    // The waiting car may enter only after the other has got more than 6.5 m along its path.
    EXPECT_GT(t.cars[0].s, 6.5);
}

TEST(CarPose, BrakingFlag) {
    RoadTraffic t = built_cars({road(straight(0, 0, 100, 0))});
    struct Case {
        double accel, speed;
        bool braking;
    };
    // Either cause is enough: braking harder than 0.5 m/s², or hardly moving. The last two cases
    // sit just outside, as -0.5 itself does not count and neither does 0.31 m/s.
    for (const Case& c : {Case{-0.7, 5.0, true}, Case{0.0, 0.2, true}, Case{-0.5, 5.0, false}, Case{0.3, 0.31, false}}) {
        RoadTraffic::Car car;
        car.lane = 0;
        car.accel = c.accel;
        car.speed = c.speed;
        EXPECT_EQ(t.car_pose(car).braking != 0, c.braking) << c.accel << " " << c.speed;
    }
}

TEST(CarLeader, MergingCarsAndParallelLanes) {
    struct Case {
        const char* name;
        double apart, ahead;   // where the younger car stands from the older one
        bool free;             // the younger car sees only the dead end
        double gap, speed;     // else its leader
    };
    // Lanes 1 m apart count as one path, lanes 3.4 m apart do not. Of two cars side by side the
    // younger gives way, even when it is 0.2 m in front, so that they cannot both wait for each
    // other. In the second case the gap is 2.0 - 4.5 - 0.4 = -2.9 m: gaps may be negative.
    for (const Case& c : {Case{"merging, side by side: a standing obstacle 0.1 m ahead", 1.0, 0.2, false, 0.1, 0.0},
                          Case{"merging, 2 m behind: follows the other", 1.0, -2.0, false, 2.0 - 4.5 - 0.4, 5.0},
                          Case{"parallel lanes 3.4 m apart", 3.4, 0.2, true, 0, 0}}) {
        SCOPED_TRACE(c.name);
        RoadTraffic t = tfx::hand_net({{0, 0}, {200, 0}, {0, c.apart}, {200, c.apart}}, {{0, 1, 0, 0}, {2, 3, 1, 0}});
        t.add_car(0, 100.0, 5.0, 1);
        t.add_car(1, 100.0 + c.ahead, 5.0, 2);
        // The cars were just added by hand, so this step brings the lists up to date before
        // leaders are looked up.
        t.step(0.0, 100.0, 0.0, 500.0, 0);
        const double rem = t.lanes[0].length - 100.0;
        EXPECT_NEAR(t.leader_gap(0).gap, rem - 1.0, 1e-9);  // the older car only sees the dead end
        const RoadTraffic::Leader younger = t.leader_gap(1);
        if (c.free) {
            EXPECT_NEAR(younger.gap, rem - c.ahead - 1.0, 1e-9);
        } else {
            EXPECT_NEAR(younger.gap, c.gap, 1e-9);
            EXPECT_NEAR(younger.speed, c.speed, 1e-9);
        }
    }
}

TEST(CarDraws, AddCarTakesVariantFactorAndStyle) {
    struct Band {
        double lo, hi;
        std::uint8_t style;
    };
    for (const Band& b : {Band{0.0, 0.3, 3}, Band{0.3, 0.6, 0}, Band{0.6, 0.85, 1}, Band{0.85, 1.0, 2}}) {
        SCOPED_TRACE(b.lo);
        RoadTraffic t = built_cars({tfx::line(8, 8, straight(0, 0, 300, 0), 1, 1)});  // no onward lane: no turn draw
        // Searches for a generator state whose third draw falls in the band. The first two draws
        // are skipped because they go to variant and factor.
        t.rng = tfx::state_where([&](kvo::TrafficRng r) {
            r.next();
            r.next();
            const double u3 = r.unit();
            return u3 >= b.lo && u3 < b.hi;
        });
        kvo::TrafficRng copy = t.rng;
        const double u1 = copy.unit(), u2 = copy.unit();
        t.add_car(0, 10.0, 5.0, 7);
        ASSERT_EQ(t.cars.size(), 1u);
        const RoadTraffic::Car& c = t.cars[0];
        EXPECT_EQ(c.variant, static_cast<float>(u1));
        // The second draw spreads the factor from 0.97 up to 1.03; a draw of 0.5 gives 1.0.
        EXPECT_EQ(c.factor, static_cast<float>(0.97 + 0.06 * u2));
        EXPECT_EQ(c.style, b.style);
        EXPECT_EQ(c.turn_speed, 14.0);
        EXPECT_EQ(c.id, 7);
        // Takes the third draw on the copy as well. Equal generators then prove that add_car used
        // exactly three draws here, which matters because an extra one would shift everything that
        // follows.
        copy.next();
        EXPECT_EQ(t.rng, copy);
    }
}

TEST(CarDeterminism, SameCallsSameCarsAndRebuildKeepsTheGenerator) {
    RoadTraffic a = built_cars(tfx::grid(6, 150.0));
    RoadTraffic b = built_cars(tfx::grid(6, 150.0));
    for (int k = 0; k < 300; ++k) {
        // The viewer moves on each frame, so roads come into and go out of reach and both spawning
        // and removal take part in the comparison.
        const double x = 450.0 + k, y = 450.0 - 0.5 * k;
        a.step(1.0 / 30.0, x, y, 400.0, 200);
        b.step(1.0 / 30.0, x, y, 400.0, 200);
    }
    ASSERT_GT(a.cars.size(), 10u);
    EXPECT_TRUE(same_cars(a, b));
    EXPECT_EQ(a.rng, b.rng);
    EXPECT_EQ(a.stats_text(), b.stats_text());

    // Saved because a rebuild drops the cars and the first-fill mark but must carry on with the
    // generator, the ids, the budget and the timer.
    const kvo::TrafficRng rng = a.rng;
    const std::int32_t next_id = a.next_id;
    const std::uint64_t budget = a.budget;
    const double timer = a.respawn_timer;
    a.build(tfx::roads(tfx::grid(6, 150.0)), {});
    EXPECT_TRUE(a.cars.empty());
    EXPECT_EQ(a.started, 0);
    EXPECT_EQ(a.rng, rng);
    EXPECT_EQ(a.next_id, next_id);
    EXPECT_EQ(a.budget, budget);
    EXPECT_EQ(a.respawn_timer, timer);
    EXPECT_EQ(a.lanes.size(), b.lanes.size());
}

TEST(CarSoak, GridWithCrossingsStaysSound) {
    // 10 by 10 blocks; a railway runs along north 740 and crosses every
    // north-south road; its crossings open and close.
    RoadTraffic t = built_cars(tfx::grid(10, 150.0));
    std::vector<std::vector<kvo::TrafficPoint>> crossings;
    for (int j = 0; j <= 10; ++j) crossings.push_back({{740.0, j * 150.0}});
    t.link_crossings(crossings);
    std::size_t most = 0;
    std::uint32_t held = 0;
    for (int k = 0; k < 15000; ++k) {
        // Every 70 steps, or 7 s, the closed set moves on. Crossing j is closed when (k / 70 + j)
        // % 3 is 0, so it is shut for 7 s and open for 14 s; at the start crossings 0, 3, 6 and 9
        // are closed.
        if (k % 70 == 0) {
            for (std::size_t j = 0; j < t.crossing_closed.size(); ++j) t.crossing_closed[j] = ((k / 70 + j) % 3) == 0;
        }
        t.step(0.1, 750.0, 750.0, 900.0, 320);
        most = std::max(most, t.cars.size());
        held = std::max(held, t.cars_at_crossings());
        // The full check runs on every 50th step, which keeps 1,500 simulated seconds affordable.
        if (k % 50 != 0) continue;
        for (std::size_t i = 0; i < t.cars.size(); ++i) {
            const RoadTraffic::Car& c = t.cars[i];
            ASSERT_TRUE(c.lane >= 0 && c.lane < static_cast<int>(t.lanes.size()));
            ASSERT_TRUE(c.next_lane >= -1 && c.next_lane < static_cast<int>(t.lanes.size()));
            ASSERT_GE(c.speed, 0.0);
            ASSERT_TRUE(std::isfinite(c.s) && std::isfinite(c.wait));
            const RoadTraffic::CarPose& p = t.poses[i];
            ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.heading));
        }
        // The lists hold positions in cars, so an entry left over from a removed car could point
        // past the end.
        for (const auto& lists : {&t.lane_cars, &t.node_cars, &t.turn_cars})
            for (const auto& l : *lists)
                for (const int i : l) ASSERT_TRUE(i >= 0 && i < static_cast<int>(t.cars.size()));
    }
    // Equality checks two things: the limit is reached and at no step exceeded.
    EXPECT_EQ(most, 320u);
    EXPECT_GT(held, 0u);
}

}  // namespace
