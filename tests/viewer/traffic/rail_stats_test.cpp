/*
 * Checks two summaries of RailTraffic: the line from stats_text, mostly on trains and tracks
 * filled in by hand, and overlap_count, on trains set on built tracks and indexed by a step of
 * zero seconds.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/traffic_fixture.hpp"

namespace {

using kvo::RailTraffic;
using tfx::rail;
using tfx::straight;

RailTraffic::Train train(bool parked, double speed, double dwell, int cars) {
    RailTraffic::Train t;
    t.parked = parked;
    t.speed = speed;
    t.dwell = dwell;
    t.cars.assign(cars, {2, 14.7f, 0.5f});
    return t;
}

TEST(TrainStats, EmptyAndExampleLines) {
    EXPECT_EQ(RailTraffic().stats_text(),
              "tracks 0 (main 0), crossings 0 (closed 0); trains 0 moving (0 at platforms, 0 held), 0 parked, 0 cars");
    RailTraffic t;
    t.tracks.resize(120);
    for (int k = 95; k < 120; ++k) t.tracks[k].kind = 1;
    t.crossings.resize(4);
    t.crossing_closed = {0, 1, 0, 0};
    // These have 30 + 40 + 10 cars and the five parked trains 16 each, which gives the 160 in the
    // text.
    t.trains = {train(false, 0.0, 12.0, 30), train(false, 15.0, 0.0, 40), train(false, 0.2, 0.0, 10)};
    for (int k = 0; k < 5; ++k) t.trains.push_back(train(true, 0.0, 0.0, 16));
    EXPECT_EQ(t.stats_text(),
              "tracks 120 (main 95), crossings 4 (closed 1); trains 3 moving (1 at platforms, 0 held), 5 parked, 160 cars");
    // A train counts as held when it has all but stopped away from a platform: 0.05 is slow
    // enough, 0.2 was not.
    t.trains[2].speed = 0.05;  // just stopped behind another
    EXPECT_NE(t.stats_text().find("(1 at platforms, 1 held)"), std::string::npos);
}

TEST(TrainStats, OverlapOfTwoTrainsOnOneTrackCountsOnce) {
    RailTraffic t = tfx::built_rail({rail(straight(0, 0, 2000, 0)), rail(straight(0, 50, 2000, 50))});
    const std::vector<RailTraffic::Car> cars(6, {1, 24.5f, 0.5f});  // 147 m
    t.trains.push_back(tfx::train_on(0, 1, 1000, cars, 1));
    t.trains.push_back(tfx::train_on(0, 1, 1100, cars, 2));  // 47 m over the first
    t.trains.push_back(tfx::train_on(1, 1, 1000, cars, 3));
    // The rear is at 1147.5 - 147 = 1000.5, half a metre past the front of the train behind, so
    // this pair adds nothing to the count.
    t.trains.push_back(tfx::train_on(1, 1, 1147.5, cars, 4));  // touching within 1 m
    t.step(0.0, 1000, 0, 3000, 0);
    EXPECT_EQ(t.overlap_count(), 1u);
    EXPECT_EQ(t.occupancy[0].size(), 2u);
}

}  // namespace
