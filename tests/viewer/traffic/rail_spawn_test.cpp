/*
 * Checks how RailTraffic fills its tracks, with moving trains through spawn_trains and standing
 * ones through place_parked. Several tests copy the generator before the call, make the expected
 * draws on the copy and compare the train with them. The number and order of draws is thus part of
 * what is tested, and an extra or moved draw fails here even if the trains still look right. An
 * unchanged rng shows that a call gave up before drawing.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "testing/traffic_fixture.hpp"

namespace {

using kvo::RailTraffic;
using tfx::built_rail;
using tfx::rail;
using tfx::straight;

const double kPi = 3.14159265358979323846;

// One running line from (0, 0) to (length, 0) with sidings continuing it at
// both ends, so that every tail fits.
RailTraffic one_line(double length) {
    // The running line comes second, so it is tracks[1], which drawn_front and the tests below
    // rely on. The sidings give a tail somewhere to stand but are not spawning candidates
    // themselves.
    return built_rail({rail(straight(-2000, 0, 0, 0), 1), rail(straight(0, 0, length, 0, 4)),
                       rail(straight(length, 0, length + 2000, 0), 1)});
}

// Where a spawning on one_line puts the first train's front: the first draw
// picks the track (and is spent with one candidate too), the second the place.
double drawn_front(const RailTraffic& t) {
    // Draws from a copy, so it has to be called before spawn_trains; afterwards t.rng has moved on
    // and the answer would no longer fit the train.
    kvo::TrafficRng r = t.rng;
    r.unit();
    return r.unit() * t.tracks[1].length;
}

std::vector<RailTraffic::Car> cars(int count) { return std::vector<RailTraffic::Car>(count, {1, 24.5f, 0.5f}); }

TEST(SpawnTrains, NothingDrawnWithoutRoomInTheBudget) {
    RailTraffic t = one_line(2000);
    const kvo::TrafficRng start = t.rng;
    t.spawn_trains(1000, 0, 3000, 0, true);
    EXPECT_TRUE(t.trains.empty());
    EXPECT_EQ(t.rng, start);
    t.trains.push_back(tfx::train_on(1, 1, 500, cars(4), 9));
    // The limit counts trains that are already there: one train against a limit of 1 leaves no
    // room.
    t.spawn_trains(1000, 0, 3000, 1, true);
    EXPECT_EQ(t.trains.size(), 1u);
    EXPECT_EQ(t.rng, start);
    t.spawn_trains(1e7, 0, 3000, 5, true);  // no candidate in reach
    EXPECT_EQ(t.rng, start);
}

TEST(SpawnTrains, SingleCandidateStillSpendsTheFirstDraw) {
    RailTraffic t = one_line(2000);
    const double G = drawn_front(t);
    t.spawn_trains(1000, 0, 3000, 1, true);
    ASSERT_EQ(t.trains.size(), 1u);
    const RailTraffic::Train& tr = t.trains[0];
    const RailTraffic::TrackPlace front = t.point_behind(tr, 0.0);
    EXPECT_EQ(front.track, 1);
    EXPECT_NEAR(front.distance, G, 1e-9);
    // A new train starts at 60 % of its top speed: 13.2 for a passenger train with vmax 22, 10.2
    // for the others with 17.
    EXPECT_EQ(tr.speed, tr.vmax * 0.6);
    EXPECT_EQ(tr.id, 1u);
    EXPECT_EQ(t.next_id, 2);
    EXPECT_EQ(tr.vmax, tr.passenger ? 22.0 : 17.0);
}

// Both passes offer the same ring at 0.6 of the radius. The first spawning accepts it, a later one
// does not, which keeps new trains from appearing that close to the viewer.
TEST(SpawnTrains, OuterRingAfterTheFirstSpawning) {
    // A closed ring of four quarter arcs 600 m around the viewer; radius 1000.
    std::vector<kvo::RoadLine> ring;
    for (int q = 0; q < 4; ++q) ring.push_back(rail(tfx::arc(0, 0, 600, q * kPi / 2, (q + 1) * kPi / 2, 20)));
    for (const bool first : {false, true}) {
        SCOPED_TRACE(first);
        RailTraffic t = built_rail(ring);
        ASSERT_EQ(t.tracks.size(), 4u);
        t.spawn_trains(0, 0, 1000, 1, first);
        EXPECT_EQ(t.trains.size(), first ? 1u : 0u);
    }
}

// Wherever the front is drawn on the 20 m line, it is 650 to 650.08 m from the rear at (0, 0), or
// 700 to 700.08 m in the second pass, so the outcome does not hang on the draw.
TEST(SpawnTrains, KeepsSevenHundredMetresFromMovingTrains) {
    for (const double d : {650.0, 700.0}) {
        SCOPED_TRACE(d);
        // A 20 m running line across north d, sidings on from its ends, and
        // a siding from (-1000, 0) to (0, 0) holding a moving train whose
        // rear stands at (0, 0).
        RailTraffic t = built_rail({rail(straight(d, -10, d, 10)), rail(straight(d, -10, d, -1010), 1),
                                    rail(straight(d, 10, d, 1010), 1), rail(straight(-1000, 0, 0, 0), 1)});
        const int held = tfx::track_between(t, -1000, 0, 0, 0);
        ASSERT_GE(held, 0);
        // Progress counts along the travel, so the front stands 100 m short of (0, 0) and a rear
        // 100 m behind it is exactly there. Four cars make only 98 m, hence the length set by
        // hand.
        t.trains.push_back(tfx::train_on(held, -1, 100.0, cars(4), 9));
        t.trains[0].length = 100.0;
        const RailTraffic::TrackPlace rear = t.point_behind(t.trains[0], 100.0);
        EXPECT_NEAR(kvo::track_point_at(t.tracks[rear.track], rear.distance).x, 0.0, 1e-9);
        t.spawn_trains(d, 0, 100, 2, true);
        EXPECT_EQ(t.trains.size(), d < 700 ? 1u : 2u);
    }
}

TEST(SpawnTrains, NoTrainWhoseTailMeetsABuffer) {
    RailTraffic t = built_rail({rail(straight(0, 0, 100, 0))});
    t.spawn_trains(50, 0, 500, 3, true);
    EXPECT_TRUE(t.trains.empty());
    EXPECT_EQ(t.next_id, 1);
    EXPECT_EQ(t.add_train(0, 90, 1, 0, 12, 5, 0.0), -1);
}

TEST(SpawnTrains, OneWayTrackRunsBackward) {
    RailTraffic t = one_line(2000);
    t.tracks[1].direction = -1;
    const double G = drawn_front(t);
    t.spawn_trains(1000, 0, 3000, 1, true);
    ASSERT_EQ(t.trains.size(), 1u);
    const RailTraffic::Train& tr = t.trains[0];
    EXPECT_EQ(tr.occupied.back().track, 1);
    EXPECT_EQ(tr.occupied.back().dir, -1);
    // G is measured from the start of the track but progress along the travel: on the 2000 m line
    // a front at G = 1500 has progress 500.
    EXPECT_NEAR(tr.progress, t.tracks[1].length - G, 1e-9);
    EXPECT_NEAR(t.point_behind(tr, 0.0).distance, G, 1e-9);
    // Its tail runs on towards the far end of the line.
    EXPECT_GT(t.point_behind(tr, tr.length).distance, G);
}

// The draws of place_parked for one siding that passes the first test.
struct ParkedDraws {
    bool passenger = false;
    std::vector<RailTraffic::Car> consist;
    bool keeps_loco = false;
    double f = 0.0;
};
// Takes the generator by value, so the caller's state stays as it was. The order must match
// place_parked: siding test, passenger or not, consist, locomotive kept, fill. Other arguments to
// make_consist could shift the two draws after it.
ParkedDraws parked_draws(kvo::TrafficRng r) {
    ParkedDraws d;
    r.unit();
    d.passenger = r.unit() < 0.25;
    d.consist = kvo::make_consist(r, d.passenger ? 1 : 0, 40);
    d.keeps_loco = r.unit() < 0.4;
    d.f = r.unit();
    return d;
}

TEST(PlaceParked, FreeStretchBetweenEndsAndCrossings) {
    struct Case {
        const char* name;
        double length;
        std::vector<double> crossings;
        double start, free;  // free < 40: no train
    };
    // Ten metres stay free at each end and 12 m on both sides of a crossing, and the longest
    // stretch left is used. With crossings at 60 and 250 m the stretches are 10 to 48, 72 to 238
    // and 262 to 290, so the train starts at 72 with 166 m free.
    const std::vector<Case> cases = {
        {"59 m siding", 59, {}, 10, 39},
        {"60 m siding", 60, {}, 10, 40},
        {"100 m, crossing at 30 m", 100, {30}, 42, 48},
        {"100 m, crossing at 50 m", 100, {50}, 62, 28},
        {"300 m, crossings at 60 and 250 m", 300, {60, 250}, 72, 166},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RailTraffic t = built_rail({rail(straight(0, 0, c.length, 0, 2), 1)});
        for (const double w : c.crossings) t.tracks[0].crossings.push_back({w, 0});
        // A state that takes the siding and places a train when the stretch allows.
        t.rng = tfx::state_where([&](kvo::TrafficRng r) {
            if (kvo::TrafficRng(r).unit() > 0.6) return false;
            const ParkedDraws d = parked_draws(r);
            // The first car is a 19 m locomotive, so a smaller fill would hold no car at all. With
            // 40 m free this needs f of at least 0.15.
            return d.keeps_loco && (0.4 + 0.5 * d.f) * c.free >= 19.0;
        });
        const kvo::TrafficRng start = t.rng;
        const ParkedDraws d = parked_draws(start);
        t.place_parked();
        EXPECT_EQ(t.parked_placed, 1);
        if (c.length < 60) {
            EXPECT_TRUE(t.trains.empty());
            EXPECT_EQ(t.rng, start);  // too short: nothing drawn
            continue;
        }
        if (c.free < 40) {
            EXPECT_TRUE(t.trains.empty());
            // The siding test is the one draw spent, because the stretch is measured before the
            // rest are made.
            kvo::TrafficRng one = start;
            one.unit();
            EXPECT_EQ(t.rng, one);
            EXPECT_EQ(t.next_id, 1);
            continue;
        }
        ASSERT_EQ(t.trains.size(), 1u);
        const RailTraffic::Train& tr = t.trains[0];
        EXPECT_EQ(tr.parked, 1);
        EXPECT_EQ(tr.speed, 0.0);
        EXPECT_EQ(tr.vmax, 0.0);
        EXPECT_NEAR(tr.progress - tr.length, c.start, 1e-9);
        // The consist fills (0.4 + 0.5 f) of the free stretch, car by car.
        const double fill = (0.4 + 0.5 * d.f) * c.free;
        EXPECT_LE(tr.length, fill);
        // One more car would exceed the fill. With 40 m free and f = 0.5 the fill is 26 m: the 19
        // m locomotive fits, a 14.7 m car behind it does not. The index is right because the
        // locomotive was kept, so cars and consist begin alike.
        EXPECT_GT(tr.length + d.consist[tr.cars.size()].length, fill);
        EXPECT_EQ(tr.cars[0].kind, 0);
        EXPECT_EQ(t.next_id, 2);
    }
}

TEST(PlaceParked, LocomotivesKeptOrDroppedAsDrawn) {
    struct Case {
        const char* name;
        bool keeps, two_locos;
    };
    for (const Case& c : {Case{"kept", true, false}, Case{"dropped", false, false}, Case{"two dropped", false, true}}) {
        SCOPED_TRACE(c.name);
        RailTraffic t = built_rail({rail(straight(0, 0, 800, 0, 4), 2)});
        t.rng = tfx::state_where([&](kvo::TrafficRng r) {
            if (kvo::TrafficRng(r).unit() > 0.6) return false;
            const ParkedDraws d = parked_draws(r);
            const bool two = d.consist[1].kind == 0;
            return !d.passenger && d.keeps_loco == c.keeps && two == c.two_locos;
        });
        const ParkedDraws d = parked_draws(t.rng);
        t.place_parked();
        ASSERT_EQ(t.trains.size(), 1u);
        const RailTraffic::Train& tr = t.trains[0];
        // Dropping takes off both locomotives when there are two, so the train begins at car 0, 1
        // or 2 of the drawn consist.
        const std::size_t from = c.keeps ? 0 : c.two_locos ? 2 : 1;
        EXPECT_EQ(tr.cars[0].kind, d.consist[from].kind);
        EXPECT_EQ(tr.cars[0].kind == 0, c.keeps);
        EXPECT_EQ(tr.cars[0].length, c.keeps ? 19.0f : d.consist[from].length);
    }
    {
        SCOPED_TRACE("standing trains switched off");
        RailTraffic t = built_rail({rail(straight(0, 0, 800, 0, 4), 2)});
        t.parked_enabled = 0;
        const kvo::TrafficRng start = t.rng;
        t.place_parked();
        EXPECT_TRUE(t.trains.empty());
        EXPECT_EQ(t.parked_placed, 1);
        EXPECT_EQ(t.rng, start);
    }
}

}  // namespace
