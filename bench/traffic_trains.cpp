// Trains on about 200 km of railway: three double-track corridors of 26 km
// built from 1 km lines, single-track branches between them that leave at
// 15 degrees, platforms, stations, sidings, yards and level crossings; the
// build, one step with 8 moving and about 20 standing trains, and the poses.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "map/road_map.hpp"
#include "structures/bridges.hpp"
#include "traffic/rail_traffic.hpp"
#include "testing/road_lines.hpp"

namespace {

struct Region {
    kvo::RoadMap map;
    std::vector<kvo::DeckLine> bridges;
    std::vector<std::array<float, 2>> stations;
    std::vector<std::vector<float>> platforms;
};

kvo::RoadLine line(std::uint8_t cls, std::uint8_t kind, std::vector<float> pts) {
    return zwtest::road_line(cls, cls == 8 ? 8.0f : 1.5f, std::move(pts), {.track_kind = kind});
}

constexpr double kCorridor = 2000.0;  // spacing of the corridors along east

Region railway() {
    Region r;
    const double deg15 = 15.0 * 3.14159265358979323846 / 180.0;
    for (int c = 0; c < 3; ++c) {
        const float y = float(c * kCorridor);
        for (int k = -13; k < 13; ++k) {
            const float x0 = float(k * 1000), x1 = float((k + 1) * 1000);
            r.map.lines.push_back(line(4, 0, {x0, y, x1, y}));
            r.map.lines.push_back(line(4, 0, {x0, y + 4, x1, y + 4}));
        }
        for (int k = -12; k <= 12; k += 3) {
            const float x = float(k * 1000);
            r.platforms.push_back({x - 100, y + 9, x + 100, y + 9});
            r.stations.push_back({x + 1500, y - 20});
            r.map.lines.push_back(line(4, 1, {x - 400, y - 12, x - 100, y - 12}));
            if (k % 6 == 0) r.map.lines.push_back(line(4, 2, {x + 200, y - 20, x + 600, y - 20}));
            r.map.lines.push_back(line(8, 0, {x + 500, y - 200, x + 500, y + 200}));
        }
    }
    // Branches from the western track of one corridor to the next, leaving
    // and joining at 15 degrees.
    const double run = kCorridor / std::tan(deg15);
    for (int c = 0; c < 2; ++c) {
        for (const double x : {-12000.0, 3000.0}) {
            const float y0 = float(c * kCorridor), y1 = float((c + 1) * kCorridor);
            r.map.lines.push_back(line(4, 0, {float(x), y0, float(x + run / 2), (y0 + y1) / 2, float(x + run), y1}));
        }
    }
    return r;
}

void BM_BuildRailNetwork(benchmark::State& state) {
    const Region r = railway();
    double km = 0;
    std::size_t tracks = 0, crossings = 0;
    for (auto _ : state) {
        kvo::RailTraffic t;
        t.build(r.map, r.bridges, r.stations, r.platforms);
        tracks = t.tracks.size();
        crossings = t.crossings.size();
        km = 0;
        for (const auto& tr : t.tracks) km += tr.length / 1000.0;
        benchmark::DoNotOptimize(t.tracks.data());
    }
    state.counters["tracks"] = double(tracks);
    state.counters["km"] = km;
    state.counters["crossings"] = double(crossings);
}
BENCHMARK(BM_BuildRailNetwork)->Unit(benchmark::kMillisecond);

// The viewer in the middle corridor; simulated 1500 m around it at least, as
// the viewer does, with a 3 km reach so that the budget is 8.
constexpr double kX = 0.0, kY = kCorridor;
constexpr double kReach = 3000.0;

kvo::RailTraffic running() {
    const Region r = railway();
    kvo::RailTraffic t;
    t.build(r.map, r.bridges, r.stations, r.platforms);
    for (int k = 0; k < 1200; ++k) t.step(0.1, kX, kY, kReach, 8);
    return t;
}

void count_trains(benchmark::State& state, const kvo::RailTraffic& t) {
    int moving = 0, standing = 0;
    for (const auto& tr : t.trains) (tr.parked ? standing : moving)++;
    state.counters["moving"] = moving;
    state.counters["standing"] = standing;
}

void BM_TrainStep(benchmark::State& state) {
    kvo::RailTraffic t = running();
    for (auto _ : state) {
        t.step(1.0 / 60.0, kX, kY, kReach, 8);
        benchmark::DoNotOptimize(t.crossing_closed.data());
    }
    count_trains(state, t);
}
BENCHMARK(BM_TrainStep)->Unit(benchmark::kMicrosecond);

void BM_TrainCarPoses(benchmark::State& state) {
    const kvo::RailTraffic t = running();
    std::size_t cars = 0;
    for (auto _ : state) {
        const auto poses = t.car_poses(kX, kY, 1500.0, false, false);
        cars = poses.size();
        benchmark::DoNotOptimize(poses.data());
    }
    state.counters["cars"] = double(cars);
    count_trains(state, t);
}
BENCHMARK(BM_TrainCarPoses)->Unit(benchmark::kMicrosecond);

}  // namespace
