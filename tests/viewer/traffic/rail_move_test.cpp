/*
 * Drives a rail simulation over small hand-built track layouts and checks how trains move on them.
 * Each test builds the tracks from lines, puts trains on them through add_train or straight into
 * the trains list, calls step and then reads positions, speeds, directions or crossing states. A
 * step of zero seconds refreshes routes, closed crossings and the set of trains without moving
 * anything, which lets several tests check one exact position. The last tests repeat a long run to
 * compare the results bit for bit, and feed in NaN and malformed input.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "testing/traffic_fixture.hpp"

namespace {

using kvo::RailTraffic;
using tfx::built_rail;
using tfx::rail;
using tfx::straight;

// Degrees to radians, for the branch angles below.
const double kDeg = 3.14159265358979323846 / 180.0;

// Seeds a new generator on each call, so the same kind and n give the same cars wherever a test
// calls it, and no draw is taken from the simulation's own generator.
std::vector<RailTraffic::Car> consist(std::uint8_t kind, int n) {
    kvo::TrafficRng r{1, 2, 3, 4};
    return kvo::make_consist(r, kind, n);
}

// The expected budgets fit one train per 3000 m, rounded to nearest and capped by the last
// argument: 20000 m gives 6.67 and so 7, 1400 m gives 0.47 and so 0, 1500 m gives 0.5 and so 1,
// and 40000 m would give 13 but stops at 8.
TEST(RailStep, MovingBudgetFromTheRunningLineInReach) {
    struct Case {
        double length, spacing;  // a straight line of exact pieces
        std::uint64_t budget;
    };
    for (const Case& c : {Case{20000, 8, 7}, Case{1400, 7, 0}, Case{1500, 7.5, 1}, Case{40000, 8, 8}}) {
        SCOPED_TRACE(c.length);
        // The piece count is length / spacing, for example 20000 / 8 = 2500. Pieces of at most 8 m
        // are not divided further when the network is built, so the lengths add up exactly and the
        // next check can use equality.
        const RailTraffic t = built_rail({rail(straight(0, 0, c.length, 0, static_cast<int>(c.length / c.spacing)))});
        ASSERT_EQ(t.tracks[0].length, c.length);
        EXPECT_EQ(t.moving_budget(c.length / 2, 0, 30000, 8), c.budget);
    }
    // The same 20000 m as kind 1 earns no moving trains, so the budget counts running lines only.
    const RailTraffic siding = built_rail({rail(straight(0, 0, 20000, 0, 2500), 1)});
    EXPECT_EQ(siding.moving_budget(10000, 0, 30000, 8), 0u);
}

TEST(RailStep, RouteReachesTheLookAhead) {
    for (const std::uint8_t passenger : {1, 0}) {
        SCOPED_TRACE(static_cast<int>(passenger));
        RailTraffic t = built_rail(tfx::chain(0, 60, 50));
        ASSERT_EQ(t.tracks.size(), 60u);
        // The front stands 25 m into track 20 of 60, which leaves about 1975 m of line ahead, more
        // than either look-ahead asks for. A route that ends early is therefore not caused by the
        // end of the line.
        const int i = t.add_train(20, 25, 1, passenger, passenger ? 6 : 15, 1, 10.0);
        ASSERT_EQ(i, 0);
        t.step(0.0, 1000, 0, 3000, 0);
        const RailTraffic::Train& tr = t.trains[0];
        const double need = (passenger ? 537.7777777777778 : 321.1111111111111) + 60 + tr.length / 2;
        // The last entry of occupied is the track under the front, so the distance ahead is what
        // remains of that track plus every track of the route.
        double ahead = t.tracks[tr.occupied.back().track].length - tr.progress;
        for (const RailTraffic::TrackRef& r : tr.route) ahead += t.tracks[r.track].length;
        EXPECT_GE(ahead, need);
        // Without its last track the route would fall short, so it is extended just until the need
        // is met and overshoots by less than one 50 m track.
        EXPECT_LT(ahead - t.tracks[tr.route.back().track].length, need);
    }
}

// Every branch starts at the origin, where track 0 ends heading along x, so a branch's angle is
// also the turn a train would make. The cases cover the choice between two branches as well as
// turns, sidings and one-way tracks that may not be entered at all.
TEST(ChooseNext, StraighterBranchesAndForbiddenOnes) {
    struct Branch {
        double angle;       // degrees off the arrival heading
        std::uint8_t kind;
        std::int32_t direction;
    };
    struct Case {
        const char* name;
        std::vector<Branch> branches;
        int second_lo, second_hi;  // times in 1000 that the second branch is taken
        bool dead_end;
    };
    // With 10 against 25 degrees the straighter branch wins every time, but with 5 against 15 the
    // second still gets a share. For a chance of 0.3, a thousand draws give 300 with a standard
    // deviation of about 14.5, so the range 250 to 350 leaves more than three deviations on each
    // side.
    const std::vector<Case> cases = {
        {"10 and 25 degrees", {{10, 0, 0}, {-25, 0, 0}}, 0, 0, false},
        {"5 and 15 degrees", {{5, 0, 0}, {-15, 0, 0}}, 250, 350, false},
        {"40 degrees", {{40, 0, 0}}, 0, 0, true},
        {"a siding straight on", {{0, 1, 0}}, 0, 0, true},
        {"a one-way track against the entry", {{0, 0, -1}}, 0, 0, true},
        {"a one-way track with the entry", {{0, 0, 1}}, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<kvo::RoadLine> lines = {rail(straight(-100, 0, 0, 0))};
        for (const Branch& b : c.branches)
            lines.push_back(rail(straight(0, 0, 100 * std::cos(b.angle * kDeg), 100 * std::sin(b.angle * kDeg)), b.kind));
        RailTraffic t = built_rail(lines);
        ASSERT_EQ(t.tracks.size(), lines.size());
        // Directions are set by hand after the build. Track 0 is the arrival and branch k is track
        // k + 1, which holds because the size check above shows that no line was cut or dropped.
        for (std::size_t k = 0; k < c.branches.size(); ++k) t.tracks[k + 1].direction = c.branches[k].direction;
        int second = 0;
        for (int k = 0; k < 1000; ++k) {
            // The reference {0, 1} means track 0 travelled in its drawn direction, so the train
            // arrives at the origin.
            const std::optional<RailTraffic::TrackRef> next = t.choose_next({0, 1});
            ASSERT_EQ(!next, c.dead_end);
            if (!next) break;
            // Branches are drawn away from the origin, so entering one there means running in its
            // drawn direction.
            EXPECT_EQ(next->dir, 1);
            second += next->track == 2;
        }
        EXPECT_GE(second, c.second_lo);
        EXPECT_LE(second, c.second_hi);
    }
}

// Steps until `done` holds or `seconds` pass (limit 0: no new trains);
// returns the time taken.
template <class Done>
double run_until(RailTraffic& t, double x, double seconds, Done done, double dt = 0.1) {
    // The condition is tested before each step, so a state that already holds returns 0 and the
    // returned time counts only steps already made.
    for (double time = 0.0; time < seconds; time += dt) {
        if (done(t)) return time;
        t.step(dt, x, 0.0, 5000.0, 0);
    }
    // A timeout returns exactly `seconds`, so callers detect it by comparing the result with the
    // limit they passed.
    return seconds;
}

TEST(TrainMovement, StopsBeforeTheBufferAndRunsBack) {
    RailTraffic t = built_rail({rail(straight(0, 0, 3000, 0))});
    ASSERT_GE(t.add_train(0, 2400, 1, 0, 14, 1, 12.0), 0);
    const std::vector<RailTraffic::Car> cars = t.trains[0].cars;
    // The train starts at 12 m/s, so the condition can't hold at once. It has to brake to a near
    // standstill first, with its front about 8 m before the end, at 2992 m.
    run_until(t, 1500, 200, [](const RailTraffic& u) { return u.trains[0].speed < 0.05; });
    EXPECT_NEAR(3000 - t.trains[0].progress, 8.0, 0.5);
    // The clock restarts at the standstill, so this measures only the wait before the reversal,
    // about 15 s.
    const double back = run_until(t, 1500, 60, [](const RailTraffic& u) { return u.trains[0].occupied.back().dir == -1; });
    EXPECT_GT(back, 14.9);
    EXPECT_LT(back, 16.0);
    // A reversal turns the order of the cars round, because the old rear becomes the front. The
    // copy in `cars` was taken before the run for this comparison.
    std::vector<RailTraffic::Car> reversed(cars.rbegin(), cars.rend());
    ASSERT_EQ(t.trains[0].cars.size(), reversed.size());
    for (std::size_t i = 0; i < reversed.size(); ++i) EXPECT_EQ(t.trains[0].cars[i].kind, reversed[i].kind);
    run_until(t, 1500, 30, [](const RailTraffic&) { return false; });
    EXPECT_GT(t.trains[0].speed, 1.0);
}

TEST(TrainMovement, PassengerTrainsDwellAtStopsFreightPasses) {
    for (const std::uint8_t passenger : {1, 0}) {
        SCOPED_TRACE(static_cast<int>(passenger));
        RailTraffic t = built_rail({rail(straight(0, 0, 4000, 0))});
        // The stop is placed by hand, so the test doesn't depend on how stations or platforms are
        // assigned to tracks.
        t.tracks[0].stops = {1500};
        ASSERT_GE(t.add_train(0, 600, 1, passenger, passenger ? 6 : 14, 1, 15.0), 0);
        int stops = 0;
        double slowest_near = 1e9;
        for (int k = 0; k < 3000 && t.trains[0].progress < 2000; ++k) {
            // The dwell before the step is kept to recognise an arrival: only a step that takes it
            // from zero to a positive value counts, so a stop lasting hundreds of steps is counted
            // once.
            const double before = t.trains[0].dwell;
            t.step(0.1, 2000, 0, 5000, 0);
            const RailTraffic::Train& tr = t.trains[0];
            // Trains halt with their middle at the stop, not their front, so half the length is
            // taken off the progress.
            const double middle = tr.progress - tr.length / 2;
            if (std::fabs(middle - 1500) < 20) slowest_near = std::min(slowest_near, tr.speed);
            if (before > 0 || tr.dwell <= 0) continue;
            ++stops;
            EXPECT_LT(std::fabs(middle - 1500), 3.0);
            EXPECT_LT(tr.speed, 0.3);
            EXPECT_GE(tr.dwell, 35.0);
            EXPECT_LE(tr.dwell, 50.0);
            // The served stop is remembered as track 0, stop 0. Without that record the train
            // would still be standing at an unserved stop once its dwell ran out.
            ASSERT_EQ(tr.visited.size(), 1u);
            EXPECT_EQ(tr.visited[0], (RailTraffic::StopRef{0, 0}));
        }
        EXPECT_EQ(stops, passenger ? 1 : 0);
        if (!passenger) {
            EXPECT_GT(slowest_near, 5.0);
        }
        EXPECT_GE(t.trains[0].progress, 2000);  // left the stop again
        EXPECT_EQ(t.trains[0].occupied.back().dir, 1);
    }
}

TEST(TrainMovement, CrossingsClosedAheadAndUnderTheTrain) {
    // Tracks of 50 m; the train's front stands 25 m into track 20, at 1025 m.
    struct Case {
        const char* name;
        std::uint8_t passenger;
        double speed;
        double at;  // the crossing's place along the line
        bool closed;
    };
    // At 5 m/s the closing distance lies between 240 and 260 m, at 20 m/s between 590 and 610 m.
    // The freight train at 20 m/s leaves a crossing 590 m ahead open because its route is shorter:
    // 321 + 60 m plus half of at most about 107 m of cars is roughly 435 m, and the last track
    // adds less than 50 m.
    const std::vector<Case> cases = {
        {"5 m/s, 240 m ahead", 1, 5, 1265, true},
        {"5 m/s, 260 m ahead", 1, 5, 1285, false},
        {"20 m/s, 590 m ahead", 1, 20, 1615, true},
        {"20 m/s, 610 m ahead", 1, 20, 1635, false},
        {"20 m/s beyond a freight train's look-ahead", 0, 20, 1615, false},
        {"4 m behind the front", 1, 5, 1021, true},
        {"7.9 m behind the rear", 1, 5, -7.9, true},
        {"8.1 m behind the rear", 1, 5, -8.1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RailTraffic t = built_rail(tfx::chain(0, 60, 50));
        ASSERT_GE(t.add_train(20, 25, 1, c.passenger, 6, 1, c.speed), 0);
        const double rear = 1025 - t.trains[0].length;
        // A negative place is counted back from the rear, which is known only once the train has
        // its cars. Other places are used as they are.
        const double at = c.at < 0 ? rear + c.at : c.at;
        // Place 1265 falls on track 25, 15 m from its start. The crossing is entered there with
        // index 0, the single element made by the resize.
        const int track = static_cast<int>(std::floor(at / 50));
        t.crossings.resize(1);
        t.tracks[track].crossings.push_back({at - 50.0 * track, 0});
        t.step(0.0, 1000, 0, 3000, 0);
        ASSERT_EQ(t.crossing_closed.size(), 1u);
        EXPECT_EQ(t.crossing_closed[0], c.closed ? 1 : 0);
    }
}

TEST(TrainMovement, TrainsThatCannotPassTurnBack) {
    {
        SCOPED_TRACE("facing each other: the younger one reverses");
        RailTraffic t = built_rail({rail(straight(0, 0, 4000, 0))});
        ASSERT_GE(t.add_train(0, 1000, 1, 0, 14, 1, 10.0), 0);
        ASSERT_GE(t.add_train(0, 3000, -1, 0, 14, 2, 10.0), 0);
        // The second train was added last and is the one that must give way, so its direction is
        // watched while the first keeps its own. The lower bound of 20 s shows that it doesn't
        // turn as soon as the two are on the same track.
        const double turned =
            run_until(t, 2000, 200, [](const RailTraffic& u) { return u.trains[1].occupied.back().dir == 1; });
        ASSERT_LT(turned, 200);
        EXPECT_GT(turned, 20);
        EXPECT_EQ(t.trains[0].occupied.back().dir, 1);
        run_until(t, 2000, 60, [](const RailTraffic&) { return false; });
        EXPECT_GT(t.trains[0].speed, 1.0);  // the older train follows
        EXPECT_GT(t.trains[1].speed, 1.0);
    }
    {
        SCOPED_TRACE("behind a standing train");
        RailTraffic t = built_rail({rail(straight(0, 0, 4000, 0))});
        // The final true marks the train as parked. It is pushed first, so the moving train
        // becomes trains[1].
        t.trains.push_back(tfx::train_on(0, 1, 2500, consist(0, 12), 5, true));
        ASSERT_GE(t.add_train(0, 1000, 1, 0, 14, 6, 10.0), 0);
        const double turned =
            run_until(t, 2000, 300, [](const RailTraffic& u) { return u.trains[1].occupied.back().dir == -1; });
        EXPECT_GT(turned, 20);
        ASSERT_LT(turned, 300);
        EXPECT_EQ(t.trains[0].occupied.back().dir, 1);
    }
}

TEST(TrainMovement, MovingTrainsLeaveWhenBothEndsAreFar) {
    RailTraffic t = built_rail({rail(straight(0, 0, 12000, 0))});
    t.trains.push_back(tfx::train_on(0, 1, 2100, consist(0, 20), 1));  // rear within 1900 m
    t.trains.push_back(tfx::train_on(0, 1, 2600, consist(0, 20), 2));  // both ends beyond
    t.trains.push_back(tfx::train_on(0, 1, 10000, consist(0, 20), 3, true));
    ASSERT_LT(2100 - t.trains[0].length, 1900);
    ASSERT_GT(2600 - t.trains[1].length, 1900);
    // With a reach of 1500 m the limit for leaving is 1900 m. The first train stays because its
    // rear is still inside, the second goes because both ends are outside, and the parked one
    // stays although it is 10 km away.
    t.step(0.0, 0, 0, 1500, 0);
    ASSERT_EQ(t.trains.size(), 2u);
    EXPECT_EQ(t.trains[0].id, 1u);
    EXPECT_EQ(t.trains[1].id, 3u);
}

TEST(CarPoses, FiltersRadiusAndFlags) {
    RailTraffic t = built_rail({rail(straight(0, 0, 2000, 0))});
    // A locomotive, two coaches and a locomotive at the rear make four cars. With the two single
    // locomotives that gives five moving cars and one parked, and asking for both filters at once
    // leaves none.
    std::vector<RailTraffic::Car> two_ends = consist(1, 2);
    two_ends.push_back({0, 19.0f, 0.3f});
    t.trains.push_back(tfx::train_on(0, 1, 500, two_ends, 1));
    t.trains.push_back(tfx::train_on(0, 1, 800, {{0, 19.0f, 0.2f}}, 2));
    t.trains.push_back(tfx::train_on(0, 1, 1100, {{0, 19.0f, 0.1f}}, 3, true));
    struct Case {
        bool parked_only, moving_only;
        std::size_t count;
    };
    for (const Case& c : {Case{true, false, 1}, Case{false, true, 5}, Case{false, false, 6}, Case{true, true, 0}})
        EXPECT_EQ(t.car_poses(1000, 0, 5000, c.parked_only, c.moving_only).size(), c.count);

    const std::vector<RailTraffic::CarPose> all = t.car_poses(1000, 0, 5000, false, false);
    // The first car of each moving train leads. The rear locomotive of the four-car train is its
    // tail, a single locomotive is lead but not tail, and the parked one gets neither flag.
    const std::vector<std::uint8_t> lead = {1, 0, 0, 0, 1, 0}, tail = {0, 0, 0, 1, 0, 0};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].lead, lead[i]) << i;
        EXPECT_EQ(all[i].tail, tail[i]) << i;
    }
    // The locomotive's bogies, 0.15 and 0.85 of its length behind its front.
    EXPECT_NEAR(all[0].front_x, 500 - 0.15 * 19, 1e-4);
    EXPECT_NEAR(all[0].back_x, 500 - 0.85 * 19, 1e-4);
    EXPECT_EQ(all[0].length, 19.0f);
    // The track lies on the ground and has no known heights, which is passed on as NaN.
    EXPECT_TRUE(std::isnan(all[0].front_height));

    // Seen from ahead, a radius 1 m short of the first car's middle still
    // holds its front bogie, but not the car.
    const double mid = 500 - 9.5;
    // The first car's middle is at 490.5 m, 109.5 m from the viewer, and the radius is 108.5 m.
    // Its front bogie at 497.15 m is only 102.85 m away, so a test on the bogie would wrongly keep
    // the car.
    const std::vector<RailTraffic::CarPose> near = t.car_poses(600, 0, 600 - mid - 1, false, true);
    for (const RailTraffic::CarPose& p : near) EXPECT_NE(p.front_x, all[0].front_x);
    EXPECT_LT(600 - all[0].front_x, 600 - mid - 1);
    EXPECT_EQ(t.car_poses(600, 0, 600 - mid + 1e-6, false, true).size(), near.size() + 1);
}

TEST(RailDeterminism, SameInputsSameTrainsAndPoses) {
    std::vector<kvo::RoadLine> lines = {rail(straight(0, 0, 8000, 0, 10)), rail(straight(0, 4, 8000, 4, 10)),
                                        rail(straight(4000, 4, 4600, 60, 3)), rail(straight(1000, -30, 1600, -30), 1),
                                        rail(straight(5000, -30, 5400, -30), 2), tfx::road(straight(3000, -50, 3000, 50))};
    const std::vector<std::array<float, 2>> stations = {{2000, 10}, {6000, -10}};
    auto run = [&]() {
        RailTraffic t = built_rail(lines, {}, stations, {});
        // The viewer drifts from 4000 to about 5500 m during the 300 s, so trains are added and
        // removed while the run goes on.
        for (int k = 0; k < 3000; ++k) t.step(0.1, 4000 + k * 0.5, 0, 3000, 8);
        return t;
    };
    const RailTraffic a = run(), b = run();
    // Without trains the comparisons below would pass while showing nothing.
    ASSERT_FALSE(a.trains.empty());
    // Equal generator states mean that both runs also made the same number of draws.
    EXPECT_EQ(a.rng, b.rng);
    EXPECT_EQ(a.next_id, b.next_id);
    EXPECT_EQ(a.stats_text(), b.stats_text());
    const auto pa = a.car_poses(5000, 0, 5000, false, false), pb = b.car_poses(5000, 0, 5000, false, false);
    ASSERT_EQ(pa.size(), pb.size());
    // Bytes are compared because poses can hold NaN heights, and NaN is not equal to itself under
    // ==.
    EXPECT_EQ(std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(RailTraffic::CarPose)), 0);
    for (std::size_t i = 0; i < a.trains.size(); ++i) {
        EXPECT_EQ(a.trains[i].progress, b.trains[i].progress);
        EXPECT_EQ(a.trains[i].speed, b.trains[i].speed);
        EXPECT_EQ(a.trains[i].occupied, b.trains[i].occupied);
    }
}

TEST(RailBadGeometry, ReadWithoutHarm) {
    const float nan = std::nanf("");
    // Only the first line and the bridge chain become tracks. The odd last float of the first line
    // is ignored, and the lines with a NaN point or with coordinates of 1e9 are dropped whole.
    RailTraffic t = built_rail({rail({0, 0, 500, 0, 900}), rail({0, 10, nan, 20, 500, 10}), rail({1e9f, 0, 1e9f, 500})},
                               {tfx::deck(rail(straight(0, 20, 500, 20, 5)), {1, 2})},
                               {{nan, 0}, {250, 5}, {INFINITY, 3}}, {{0, 5, 100, 5, 7}, {nan, 1, 2, 3}, {1}, {}});
    EXPECT_EQ(t.tracks.size(), 2u);
    EXPECT_TRUE(std::isnan(t.tracks[1].heights[2]));  // two heights for six points: none
    // The platform from 0 to 100 m gives the stop at 50, its own odd float ignored, and the finite
    // station gives the one at 250. The bridge chain is 15 m from both, which is near enough for
    // the station but not for the platform.
    EXPECT_EQ(t.tracks[0].stops, (std::vector<double>{50, 250}));
    EXPECT_EQ(t.tracks[1].stops, std::vector<double>{250});
    // Every seventh step, starting with the first, gets a NaN duration, mixed with ordinary ones
    // so that a bad value kept in the state would show up later.
    for (int k = 0; k < 200; ++k) t.step(k % 7 == 0 ? std::nan("") : 0.1, 250, 0, 2000, 8);
    // A copy of the whole state, since a NaN or negative duration must leave each train exactly
    // where it was.
    const RailTraffic before = t;
    t.step(std::nan(""), 250, 0, 2000, 8);
    t.step(-3.0, 250, 0, 2000, 8);
    ASSERT_EQ(t.trains.size(), before.trains.size());
    for (std::size_t i = 0; i < t.trains.size(); ++i) EXPECT_EQ(t.trains[i].progress, before.trains[i].progress);
    t.step(0.1, std::nan(""), 0, 2000, 8);
    EXPECT_TRUE(t.car_poses(std::nan(""), 0, 100, false, false).empty());
}

}  // namespace
