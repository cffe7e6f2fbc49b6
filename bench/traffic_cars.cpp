// Car traffic on a city grid of 30 by 30 blocks of 150 m, two-way main roads
// on every block edge: the network build and one step with 320 cars.
#include <benchmark/benchmark.h>

#include <cmath>

#include "map/road_map.hpp"
#include "structures/bridges.hpp"
#include "traffic/road_traffic.hpp"

namespace {

// Times the building of a car network from a square road grid, and single steps of a network that
// has already been running. city() supplies the same map to both benchmarks. The step benchmark
// first runs the traffic untimed, then moves the viewer on a 50 m circle around the grid's centre.
constexpr int kBlocks = 30;
constexpr double kBlock = 150.0;
constexpr double kMid = kBlocks * kBlock / 2;
constexpr double kRadius = 700.0;

kvo::RoadMap city() {
    kvo::RoadMap m;
    // 30 blocks need 31 lines each way, hence the inclusive bounds. Both directions compute their
    // points from the same products, so crossing lines share exactly equal points.
    for (int j = 0; j <= kBlocks; ++j) {
        kvo::RoadLine north, east;
        north.road_class = east.road_class = 8;
        north.width = east.width = 8.0f;
        for (int i = 0; i <= kBlocks; ++i) {
            north.points.insert(north.points.end(), {float(i * kBlock), float(j * kBlock)});
            east.points.insert(east.points.end(), {float(j * kBlock), float(i * kBlock)});
        }
        m.lines.push_back(north);
        m.lines.push_back(east);
    }
    return m;
}

void BM_BuildCarNetwork(benchmark::State& state) {
    const kvo::RoadMap map = city();
    const std::vector<kvo::DeckLine> bridges;
    std::size_t lanes = 0;
    for (auto _ : state) {
        kvo::RoadTraffic t;
        t.build(map, bridges);
        lanes = t.lanes.size();
        benchmark::DoNotOptimize(t.lanes.data());
    }
    state.counters["lanes"] = double(lanes);
}
BENCHMARK(BM_BuildCarNetwork)->Unit(benchmark::kMillisecond);

// dt = 1 / argument seconds; the viewer circles the centre slowly.
void BM_CarStep(benchmark::State& state) {
    const double dt = 1.0 / double(state.range(0));
    kvo::RoadTraffic t;
    t.build(city(), {});
    // Runs 60 simulated seconds before timing, so that the start from an empty network is not
    // measured.
    for (int k = 0; k < 600; ++k) t.step(0.1, kMid, kMid, kRadius, 320);
    double angle = 0.0;
    for (auto _ : state) {
        // On the 50 m circle this is 5 mm per step.
        angle += 1e-4;
        t.step(dt, kMid + 50 * std::cos(angle), kMid + 50 * std::sin(angle), kRadius, 320);
        benchmark::DoNotOptimize(t.poses.data());
    }
    state.counters["cars"] = double(t.cars.size());
}
BENCHMARK(BM_CarStep)->Arg(60)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace
