// Cars and trains stepped for drawing on a region made in code: the frame
// time, the near-first order and the instance records against the
// simulations stepped directly, the parts task (buckets, lag, accumulated
// time, failure, destruction), the train buckets, the level-crossing hand-over
// from trains to cars, and the statistics lines.
#include "native/traffic_draw.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/query_region.hpp"
#include "testing/traffic_fixture.hpp"

namespace {

using kvo::TrafficDraw;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kV = kvo::kInstanceValues;

const qfx::Region& region() {
    static const qfx::Region r = qfx::make_region();
    return r;
}

const qfx::Networks& networks() {
    static const qfx::Networks n = qfx::make_networks(*region().patch);
    return n;
}

const kvo::Terrain* ground() { return region().terrain.get(); }

// The viewer in the middle of the road grid: (x, z) = (east, -north).
constexpr double kX = 150, kZ = -150, kR = 600;

struct CarState {
    std::int32_t id, lane;
    double s, speed;
    bool operator==(const CarState&) const = default;
};

std::vector<CarState> states(const kvo::RoadTraffic& t) {
    std::vector<CarState> out;
    for (const auto& c : t.cars) out.push_back({c.id, c.lane, c.s, c.speed});
    return out;
}

std::vector<CarState> states(TrafficDraw& d) {
    return d.with_cars([](kvo::RoadTraffic& t) { return states(t); });
}

// F, U and R unit, mutually perpendicular, R = F x U.
void expect_frame(const float* r) {
    const double f[3] = {r[0], r[4], r[8]}, u[3] = {r[1], r[5], r[9]}, g[3] = {r[2], r[6], r[10]};
    const auto dot = [](const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    EXPECT_NEAR(dot(f, f), 1, 1e-5);
    EXPECT_NEAR(dot(u, u), 1, 1e-5);
    EXPECT_NEAR(dot(g, g), 1, 1e-5);
    EXPECT_NEAR(dot(f, u), 0, 1e-5);
    EXPECT_NEAR(dot(f, g), 0, 1e-5);
    EXPECT_NEAR(dot(u, g), 0, 1e-5);
    EXPECT_NEAR(g[0], f[1] * u[2] - f[2] * u[1], 1e-5);
    EXPECT_NEAR(g[1], f[2] * u[0] - f[0] * u[2], 1e-5);
    EXPECT_NEAR(g[2], f[0] * u[1] - f[1] * u[0], 1e-5);
}

std::unique_ptr<TrafficDraw> published() {
    auto d = std::make_unique<TrafficDraw>();
    d->replace_cars(networks().cars);
    d->replace_trains(networks().trains);
    return d;
}

TEST(TrafficDraw, NothingBeforeThePublication) {
    TrafficDraw d;
    EXPECT_TRUE(d.traffic_step(nullptr, 0.1, kX, kZ, kR, 100).empty());
    EXPECT_TRUE(d.trains_step(nullptr, 0.1, kX, kZ, kR, 100, false).empty());
    EXPECT_TRUE(d.trains_step(nullptr, 0.1, kX, kZ, kR, 100, true).empty());
    EXPECT_EQ(d.traffic_near(), 0);
    EXPECT_TRUE(d.trains_counts().empty());
    // A terrain but no networks yet: nothing moves, nothing is drawn.
    EXPECT_TRUE(d.traffic_step(ground(), 0.1, kX, kZ, kR, 100).empty());
}

TEST(TrafficDraw, FrameTimeIsClampedLikeADirectStep) {
    auto d = published();
    kvo::RoadTraffic ref = networks().cars;
    struct Case {
        double dt, stepped;
    };
    for (const Case c : {Case{0.05, 0.05}, Case{-1, 0}, Case{5, 0.1}, Case{kNaN, 0}, Case{0.1, 0.1}}) {
        const std::vector<float> rec = d->traffic_step(ground(), c.dt, kX, kZ, kR, 100);
        ref.step(c.stepped, -kZ, kX, kR, 320);
        EXPECT_EQ(states(*d), states(ref)) << c.dt;
        EXPECT_EQ(rec.size(), ref.cars.size() * kV);
    }
    EXPECT_GT(ref.cars.size(), 10u);
    // Some car moved in the 0.1 s step, none in the steps by 0.
    const auto before = states(*d);
    d->traffic_step(ground(), -1, kX, kZ, kR, 100);
    EXPECT_EQ(states(*d), before);
    d->traffic_step(ground(), 5, kX, kZ, kR, 100);
    EXPECT_NE(states(*d), before);
}

TEST(TrafficDraw, CarRecordsNearFirstOnTheGroundAndOnBridges) {
    auto d = published();
    const kvo::DeckLine deck = qfx::bridge();
    // One car on each lane of the bridge, which rises 1 m in 10 m.
    d->with_cars([](kvo::RoadTraffic& t) {
        for (std::size_t i = 0; i < t.lanes.size(); ++i)
            if (!t.lanes[i].heights.empty()) t.add_car(static_cast<std::int32_t>(i), 20, 5, 9000 + int(i));
        return 0;
    });
    const double x = 150, z = 250, near = 120;  // the bridge lies at north -250, east 100 ... 200
    std::vector<float> rec;
    for (int k = 0; k < 3; ++k) rec = d->traffic_step(ground(), 0.1, x, z, kR, near);
    const std::size_t n = rec.size() / kV;
    ASSERT_GT(n, 5u);
    const std::int64_t m = d->traffic_near();
    ASSERT_GT(m, 0);
    ASSERT_LT(m, static_cast<std::int64_t>(n));
    // The plane's upward normal in the engine frame.
    const double bn = 0.0123, be = -0.0071, len = std::sqrt(1 + bn * bn + be * be);
    int bridged = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float* r = &rec[i * kV];
        expect_frame(r);
        const double dist = std::hypot(r[3] - x, r[11] - z);
        EXPECT_EQ(static_cast<std::int64_t>(i) < m, dist < near);
        EXPECT_GE(r[12], 0);
        EXPECT_LT(r[12], 1);
        EXPECT_TRUE(r[13] >= 0 && r[13] <= 3 && r[13] == std::floor(r[13]));
        EXPECT_GE(r[14], 0.97f);
        EXPECT_LE(r[14], 1.03f);
        EXPECT_TRUE(r[15] == 0 || r[15] == 1);
        if (r[7] > 7.5) {  // on the deck: U from the grade, y the deck height
            ++bridged;
            EXPECT_NEAR(r[5], 1 / std::sqrt(1.01), 1e-4);
            EXPECT_NEAR(std::fabs(r[1]), 0.1 / std::sqrt(1.01), 1e-4);
            EXPECT_LE(r[7], 18.0f);
        } else {  // on the ground: the terrain normal and height
            EXPECT_NEAR(r[1], be / len, 1e-6);
            EXPECT_NEAR(r[5], 1 / len, 1e-6);
            EXPECT_NEAR(r[9], -bn / len, 1e-6);
            EXPECT_NEAR(r[7], -qfx::plane_down(-r[11], r[3]), 1e-3);
        }
    }
    EXPECT_GE(bridged, 1);

    // near = 0: no car is near.
    EXPECT_EQ(d->traffic_step(ground(), 0.1, x, z, kR, 0).size(), n * kV);
    EXPECT_EQ(d->traffic_near(), 0);
}

// The buckets of a task started with these arguments: counts the task starts
// through the hook and returns once the second task started after entry has
// been collected (the first may be one started just before, still on its way
// to the hook).
std::vector<std::vector<float>> parts_of(TrafficDraw& d, std::atomic<int>& starts, double near, double hi,
                                         std::int64_t styles) {
    const int s0 = starts.load();
    std::vector<std::vector<float>> b;
    for (int k = 0; k < 4000 && starts.load() < s0 + 3; ++k) {
        b = d.traffic_parts(region().terrain, 0, kX, kZ, kR, near, hi, styles);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return b;
}

// Runs traffic_parts until a finished task's buckets come back.
std::vector<std::vector<float>> parts_until_filled(TrafficDraw& d, double near, double hi, std::int64_t styles) {
    for (int k = 0; k < 2000; ++k) {
        auto b = d.traffic_parts(region().terrain, 0, kX, kZ, kR, near, hi, styles);
        for (const auto& v : b)
            if (!v.empty()) return b;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
}

TEST(TrafficDraw, PartsBucketByGroupAndStyle) {
    auto d = published();
    std::atomic<int> starts{0};
    d->parts_task_hook = [&] { ++starts; };
    d->traffic_step(ground(), 0.1, kX, kZ, kR, 100);  // the initial cars
    for (const std::int64_t styles : {0, -3}) {
        EXPECT_EQ(d->traffic_parts(region().terrain, 0, kX, kZ, kR, 100, 50, styles).size(), 3u) << styles;
    }
    const double near = 150, hi = 80;
    const auto b = parts_of(*d, starts, near, hi, 2);
    ASSERT_EQ(b.size(), 6u);
    bool style3_in_1 = false;
    std::size_t total = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        ASSERT_EQ(b[k].size() % kV, 0u);
        total += b[k].size() / kV;
        for (std::size_t i = 0; i < b[k].size(); i += kV) {
            const float* r = &b[k][i];
            const double dist = std::hypot(r[3] - kX, r[11] - kZ);
            const std::size_t group = k / 2, style = k % 2;
            EXPECT_EQ(group, dist >= near ? 1u : dist < hi ? 2u : 0u);
            EXPECT_EQ(style, r[13] >= 1 ? 1u : 0u);
            style3_in_1 |= r[13] == 3;
        }
    }
    EXPECT_TRUE(style3_in_1);
    EXPECT_GT(total, 10u);

    // near = 0 puts every car in the middle group.
    const auto mid = parts_of(*d, starts, 0, 1e6, 1);
    ASSERT_EQ(mid.size(), 3u);
    EXPECT_TRUE(mid[0].empty());
    EXPECT_TRUE(mid[2].empty());
    EXPECT_EQ(mid[1].size(), total * kV);
}

TEST(TrafficDraw, PartsLagOneTaskAndHandOnTheTimeOfCallsMeanwhile) {
    auto d = published();
    kvo::RoadTraffic ref = networks().cars;
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
    d->parts_task_hook = [&] {
        ++entered;
        while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const auto call = [&](double dt) { return d->traffic_parts(region().terrain, dt, kX, kZ, kR, 100, 50, 4); };
    auto first = call(0.04);  // starts the task with 0.04 s
    ASSERT_EQ(first.size(), 12u);
    for (const auto& v : first) EXPECT_TRUE(v.empty());
    while (entered.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // While it runs: the previous (still empty) buckets, and the time adds up.
    for (const double dt : {0.02, 0.03})
        for (const auto& v : call(dt)) EXPECT_TRUE(v.empty());
    EXPECT_EQ(entered.load(), 1);
    open = true;
    while (entered.load() < 2) {  // collects the first task and starts the next with 0.05 s
        call(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ref.step(0.04, -kZ, kX, kR, 320);
    ref.step(0.05, -kZ, kX, kR, 320);
    // The second task has taken the cars' lock or is past the hook; once
    // its buckets come back the cars stand where two direct steps put them.
    d->parts_task_hook = nullptr;
    std::vector<std::vector<float>> got;
    for (int k = 0; k < 2000; ++k) {
        got = call(0);
        std::size_t n = 0;
        for (const auto& v : got) n += v.size() / kV;
        if (states(*d) == states(ref) && n == ref.cars.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(states(*d), states(ref));
}

TEST(TrafficDraw, PartsTaskFailureIsRethrownOnceAndKeepsTheBuckets) {
    auto d = published();
    d->traffic_step(ground(), 0.1, kX, kZ, kR, 100);
    const auto kept = parts_until_filled(*d, 100, 50, 1);
    ASSERT_FALSE(kept.empty());
    std::atomic<int> fail{1};
    d->parts_task_hook = [&] {
        if (fail.exchange(0) == 1) throw std::runtime_error("injected");
    };
    // Let the task started by the last call finish, then one that fails.
    bool thrown = false;
    for (int k = 0; k < 2000 && !thrown; ++k) {
        try {
            const auto b = d->traffic_parts(region().terrain, 0, kX, kZ, kR, 100, 50, 1);
            EXPECT_EQ(b.size(), 3u);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "injected");
            thrown = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(thrown);
    // The slot is free again and the previous buckets are still returned.
    const auto after = d->traffic_parts(region().terrain, 0, kX, kZ, kR, 100, 50, 1);
    ASSERT_EQ(after.size(), 3u);
    std::size_t n = 0;
    for (const auto& v : after) n += v.size();
    EXPECT_GT(n, 0u);
    for (int k = 0; k < 50; ++k) {  // no second failure
        EXPECT_NO_THROW(d->traffic_parts(region().terrain, 0, kX, kZ, kR, 100, 50, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(TrafficDraw, DestructionWaitsForARunningTask) {
    std::atomic<bool> finished{false};
    auto d = published();
    d->parts_task_hook = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    };
    d->traffic_parts(region().terrain, 0.1, kX, kZ, kR, 100, 50, 1);
    d.reset();
    EXPECT_TRUE(finished.load());
}

// ---- trains

kvo::RailTraffic::Car car(std::uint8_t kind, float length) { return {kind, length, 0.5f}; }

int main_track(const kvo::RailTraffic& t) {
    int k = tfx::track_between(t, -50, -2800, -50, 0);
    return k >= 0 ? k : tfx::track_between(t, -50, 0, -50, -2800);
}

// Only the trains a test puts there: no spawning, no standing trains placed.
void quiet(kvo::RailTraffic& t) {
    t.started = 1;
    t.spawn_timer = 1e9;
    t.parked_placed = 1;
}

TEST(TrafficDraw, TrainBucketsFramesAndCounts) {
    auto d = published();
    // A moving train with a locomotive at each end and a kind-7 wagon, and a
    // standing one behind it.
    const kvo::TrackPoint at = d->with_trains([](kvo::RailTraffic& t) {
        quiet(t);
        const int k = main_track(t);
        EXPECT_GE(k, 0);
        const double at_d = std::fabs(-200.0 - t.tracks[k].ys.front());  // where the line passes east -200
        t.trains.push_back(tfx::train_on(k, 1, at_d + 40, {car(0, 20), car(7, 15), car(1, 25), car(0, 20)}, 900));
        t.trains.push_back(tfx::train_on(k, 1, at_d - 50, {car(2, 15), car(3, 15)}, 901, true));
        return kvo::track_point_at(t.tracks[k], at_d);
    });
    const double x = at.y, z = -at.x;
    const std::vector<float> rec = d->trains_step(ground(), 0.1, x, z, 100, 30, false);
    const std::vector<std::int32_t> counts = d->trains_counts();
    ASSERT_EQ(counts.size(), 12u);
    std::size_t sum = 0;
    for (const std::int32_t c : counts) sum += static_cast<std::size_t>(c);
    EXPECT_EQ(sum * kV, rec.size());
    EXPECT_EQ(sum, 4u);
    EXPECT_EQ(counts[0] + counts[1], 2);
    EXPECT_EQ(counts[2] + counts[3], 1);
    EXPECT_EQ(counts[10] + counts[11], 1);  // kind 7 goes with the freight kind 5
    std::size_t at_rec = 0;
    double lead_fx = 0, other_fx = 0;
    for (int b = 0; b < 12; ++b) {
        for (int i = 0; i < counts[static_cast<std::size_t>(b)]; ++i, at_rec += kV) {
            const float* r = &rec[at_rec];
            expect_frame(r);
            EXPECT_EQ(b / 2, std::min<int>(static_cast<int>(r[15]), 5));
            EXPECT_EQ(b % 2, std::hypot(r[3] - x, r[11] - z) >= 30 ? 1 : 0);
            EXPECT_LE(std::hypot(r[3] - x, r[11] - z), 100 + 1);
            EXPECT_NEAR(r[7], -qfx::plane_down(-r[11], r[3]), 1e-3);  // on the ground
            EXPECT_EQ(r[12], 0.5f);
            if (r[15] == 0) (r[13] == 1 ? lead_fx : other_fx) = r[0];
        }
    }
    // The rear locomotive faces the other way.
    EXPECT_NEAR(std::fabs(lead_fx), 1, 1e-3);
    EXPECT_NEAR(other_fx, -lead_fx, 1e-3);

    // Parked: nothing moves, the standing train's cars come back.
    const auto progress = [](kvo::RailTraffic& t) {
        std::vector<double> p;
        for (const auto& tr : t.trains) p.push_back(tr.progress);
        return p;
    };
    const std::vector<double> before = d->with_trains(progress);
    const std::vector<float> parked = d->trains_step(ground(), 0.1, x, z, 500, 30, true);
    EXPECT_EQ(d->with_trains(progress), before);
    const auto pc = d->trains_counts();
    EXPECT_EQ(pc[4] + pc[5] + pc[6] + pc[7], 2);  // kinds 2 and 3
    EXPECT_EQ(parked.size(), 2 * kV);
}

TEST(TrafficDraw, TrainsSimulateWithinAtLeast1500Metres) {
    auto d = published();
    kvo::RailTraffic ref = networks().trains;
    const double x = 0, z = 50;
    std::vector<float> rec;
    for (int k = 0; k < 50; ++k) {
        rec = d->trains_step(ground(), 0.1, x, z, 100, 30, false);
        ref.step(0.1, -z, x, 1500, 8);
    }
    const auto ids = [](const kvo::RailTraffic& t) {
        std::vector<std::pair<std::uint32_t, double>> out;
        for (const auto& tr : t.trains) out.push_back({tr.id, tr.progress});
        return out;
    };
    EXPECT_GT(ref.trains.size(), 0u);  // the running line lies beyond 100 m, within 1500 m
    EXPECT_EQ(d->with_trains([&](kvo::RailTraffic& t) { return ids(t); }), ids(ref));
    EXPECT_EQ(rec.size(), ref.car_poses(-z, x, 100, false, true).size() * kV);
    EXPECT_LT(ref.car_poses(-z, x, 100, false, true).size(), ref.car_poses(-z, x, 1500, false, true).size());
}

TEST(TrafficDraw, AClosedCrossingStopsTheCarsOnTheirNextStep) {
    auto d = published();
    int lane = -1;
    double stop = 0;
    d->with_cars([&](kvo::RoadTraffic& t) {
        // A lane of the road at east -100 that meets the crossing 45 m or more along.
        for (std::size_t i = 0; i < t.lanes.size() && lane < 0; ++i) {
            if (t.lane_crossings[i].empty() || t.lane_crossings[i][0].distance < 50) continue;
            lane = static_cast<int>(i);
            stop = t.lane_crossings[i][0].distance - 5;
            t.add_car(lane, stop - 40, 12, 7777);
        }
        return 0;
    });
    ASSERT_GE(lane, 0);
    ASSERT_GT(stop, 0);
    const double x = -100, z = 50;  // the crossing
    d->traffic_step(ground(), 0.1, x, z, 400, 50);
    EXPECT_EQ(d->with_cars([](kvo::RoadTraffic& t) { return t.crossing_closed; }),
              std::vector<std::uint8_t>(networks().trains.crossings.size(), 0));
    // A train over the crossing closes it; the states reach the cars at their next step.
    d->with_trains([](kvo::RailTraffic& t) {
        quiet(t);
        const int k = main_track(t);
        EXPECT_FALSE(t.tracks[k].crossings.empty());
        t.trains.push_back(tfx::train_on(k, 1, t.tracks[k].crossings[0].distance + 15, {car(0, 20), car(1, 25)}, 900));
        return 0;
    });
    d->trains_step(ground(), 0.0, x, z, 400, 50, false);
    EXPECT_EQ(d->with_cars([](kvo::RoadTraffic& t) { return t.cars_at_crossings(); }), 0u);
    for (int k = 0; k < 100; ++k) d->traffic_step(ground(), 0.1, x, z, 400, 50);
    d->with_cars([&](kvo::RoadTraffic& t) {
        EXPECT_EQ(t.crossing_closed.size(), t.lane_crossings.empty() ? 0u : t.crossing_closed.size());
        EXPECT_EQ(t.crossing_closed[t.lane_crossings[lane][0].crossing], 1);
        for (const auto& c : t.cars)
            if (c.id == 7777) {
                EXPECT_EQ(c.lane, lane);
                EXPECT_LE(c.s, stop + 0.5);
                EXPECT_LE(c.speed, 0.3);
            }
        return 0;
    });
    const std::string stats = d->trains_stats();
    const std::string tail = "; cars at crossings ";
    ASSERT_NE(stats.find(tail), std::string::npos);
    EXPECT_EQ(stats, d->with_trains([](kvo::RailTraffic& t) { return t.stats_text(); }) + tail +
                         std::to_string(d->with_cars([](kvo::RoadTraffic& t) { return t.cars_at_crossings(); })));
    EXPECT_GE(std::stoi(stats.substr(stats.find(tail) + tail.size())), 1);

    // Parked steps post the states too: opened by hand, handed on unchanged.
    d->with_trains([](kvo::RailTraffic& t) {
        t.crossing_closed.assign(t.crossing_closed.size(), 0);
        return 0;
    });
    d->trains_step(ground(), 0.1, x, z, 400, 50, true);
    d->traffic_step(ground(), 0.1, x, z, 400, 50);
    EXPECT_EQ(d->with_cars([](kvo::RoadTraffic& t) { return t.crossing_closed; }),
              std::vector<std::uint8_t>(networks().trains.crossings.size(), 0));
}

TEST(TrafficDraw, StatisticsLines) {
    auto d = published();
    for (int k = 0; k < 3; ++k) d->traffic_step(ground(), 0.1, kX, kZ, kR, 100);
    const std::string first = d->traffic_stats();
    EXPECT_EQ(first.rfind("core ", 0), 0u);
    const std::size_t us = first.find(" us; ");
    ASSERT_NE(us, std::string::npos);
    const std::string mean = first.substr(5, us - 5);
    EXPECT_EQ(mean.size() - mean.find('.'), 7u);  // six decimals
    EXPECT_GT(std::stod(mean), 0.0);
    const std::string cars = d->with_cars([](kvo::RoadTraffic& t) { return t.stats_text(); });
    EXPECT_EQ(first.substr(us + 5), cars);
    EXPECT_EQ(d->traffic_stats(), "core 0.000000 us; " + cars);
}

TEST(TrafficDraw, UnusableNumbersStepNothing) {
    auto d = published();
    d->traffic_step(ground(), 0.1, kX, kZ, kR, 100);
    d->trains_step(ground(), 0.1, kX, kZ, kR, 100, false);
    const auto cars = states(*d);
    const auto counts = d->trains_counts();
    const auto trains = d->with_trains([](kvo::RailTraffic& t) { return t.trains.size(); });
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : {kNaN, inf, -inf}) {
        EXPECT_TRUE(d->traffic_step(ground(), 0.1, bad, kZ, kR, 100).empty());
        EXPECT_TRUE(d->traffic_step(ground(), 0.1, kX, bad, kR, 100).empty());
        EXPECT_TRUE(d->traffic_step(ground(), 0.1, kX, kZ, bad, 100).empty());
        EXPECT_TRUE(d->traffic_step(ground(), 0.1, kX, kZ, kR, bad).empty());
        EXPECT_TRUE(d->trains_step(ground(), 0.1, bad, kZ, kR, 100, false).empty());
        EXPECT_TRUE(d->trains_step(ground(), 0.1, kX, kZ, bad, 100, false).empty());
        EXPECT_TRUE(d->trains_step(ground(), 0.1, kX, kZ, kR, bad, true).empty());
        EXPECT_TRUE(d->traffic_parts(region().terrain, 0.1, bad, kZ, kR, 100, 50, 1).empty());
        EXPECT_TRUE(d->traffic_parts(region().terrain, 0.1, kX, kZ, kR, 100, bad, 1).empty());
    }
    EXPECT_TRUE(d->traffic_step(ground(), 0.1, 1e12, kZ, kR, 100).empty());
    EXPECT_TRUE(d->trains_step(ground(), 0.1, kX, 1e12, kR, 100, false).empty());
    EXPECT_TRUE(d->traffic_parts(region().terrain, 0.1, 1e12, kZ, kR, 100, 50, 1).empty());
    EXPECT_TRUE(d->traffic_parts(region().terrain, 0.1, kX, kZ, kR, 100, 50, 1000000000).empty());
    EXPECT_EQ(states(*d), cars);
    EXPECT_EQ(d->trains_counts(), counts);
    EXPECT_EQ(d->with_trains([](kvo::RailTraffic& t) { return t.trains.size(); }), trains);
}

}  // namespace
