// The per-frame steps of the cars (320 cars on a city grid, with their
// instance records) and of the trains (8 moving trains), and the busiest
// queries of the scripts: the trees of a 0 to 300 m ring and the clear share
// of a 100 m line of sight among 500 nearby solids.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "model/terrain.hpp"
#include "native/traffic_draw.hpp"
#include "native/world_queries.hpp"
#include "testing/query_region.hpp"
#include "testing/traffic_fixture.hpp"

namespace {

namespace wq = kvo::world_queries;

// A gentle plane of 2.5 km a side.
std::shared_ptr<const kvo::Terrain> wide_ground() {
    const int n = 257;
    const double step = 10.0, half = (n - 1) * step / 2;
    std::vector<double> down(static_cast<std::size_t>(n * n));
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) down[static_cast<std::size_t>(r * n + c)] = qfx::plane_down(-half + r * step, -half + c * step);
    return std::make_shared<const kvo::Terrain>(1000.0, 1000.0, step, n, std::move(down));
}

void BM_TrafficStep320Cars(benchmark::State& state) {
    const auto ground = wide_ground();
    kvo::RoadTraffic cars;
    cars.build(tfx::roads(tfx::grid(10, 200)), {});
    kvo::TrafficDraw draw;
    draw.replace_cars(std::move(cars));
    // x = east, z = -north: the middle of the grid.
    const double x = 1000, z = -1000, r = 1200;
    for (int k = 0; k < 100; ++k) draw.traffic_step(ground.get(), 0.1, x, z, r, 300);
    std::size_t n = 0;
    for (auto _ : state) {
        const std::vector<float> rec = draw.traffic_step(ground.get(), 1.0 / 60, x, z, r, 300);
        n = rec.size() / kvo::kInstanceValues;
        benchmark::DoNotOptimize(rec.data());
    }
    state.counters["cars"] = static_cast<double>(n);
}
BENCHMARK(BM_TrafficStep320Cars)->Unit(benchmark::kMicrosecond);

void BM_TrainsStep8Moving(benchmark::State& state) {
    const auto ground = wide_ground();
    // Eight parallel running lines of 3 km: one moving train per 3 km.
    std::vector<kvo::RoadLine> lines;
    for (int k = 0; k < 8; ++k) lines.push_back(tfx::rail(tfx::straight(600 + 100 * k, -500, 600 + 100 * k, 2500, 30)));
    kvo::RailTraffic trains;
    trains.build(tfx::roads(lines), {}, {}, {});
    kvo::TrafficDraw draw;
    draw.replace_trains(std::move(trains));
    const double x = 1000, z = -950, r = 2000;
    for (int k = 0; k < 600; ++k) draw.trains_step(ground.get(), 0.1, x, z, r, 300, false);
    std::size_t cars = 0;
    for (auto _ : state) {
        const std::vector<float> rec = draw.trains_step(ground.get(), 1.0 / 60, x, z, r, 300, false);
        cars = rec.size() / kvo::kInstanceValues;
        benchmark::DoNotOptimize(rec.data());
    }
    state.counters["trains"] =
        static_cast<double>(draw.with_trains([](kvo::RailTraffic& t) { return t.trains.size(); }));
    state.counters["cars"] = static_cast<double>(cars);
}
BENCHMARK(BM_TrainsStep8Moving)->Unit(benchmark::kMicrosecond);

const qfx::Region& region() {
    static const qfx::Region r = qfx::make_region();
    return r;
}

void BM_TreesNearRing300(benchmark::State& state) {
    const qfx::Region& r = region();
    std::size_t n = 0;
    for (auto _ : state) {
        const std::vector<float> t = wq::trees_near(r.patch.get(), r.terrain.get(), 0, 0, 0, 300);
        n = t.size() / wq::kTreeValues;
        benchmark::DoNotOptimize(t.data());
    }
    state.counters["trees"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_TreesNearRing300)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_ClearShare500Solids(benchmark::State& state) {
    // 500 boxes up to 10 m tall within 60 m of a 100 m sight line 50 m up:
    // nothing blocks it, so all 200 samples are tested.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> along(0, 100), across(-60, 60), half(1, 6);
    std::vector<kvo::SolidObject> solids;
    for (int k = 0; k < 500; ++k) {
        const double n = along(rng), e = across(rng), h = half(rng);
        kvo::SolidObject s;
        s.x = n;
        s.y = e;
        s.radius = h * std::sqrt(2.0);
        s.convexes = {{kvo::hull_plane(1, 0, 0, n + h, 0), kvo::hull_plane(-1, 0, 0, -(n - h), 0),
                       kvo::hull_plane(0, 1, 0, e + h, 0), kvo::hull_plane(0, -1, 0, -(e - h), 0),
                       kvo::hull_plane(0, 0, 1, 0, 0), kvo::hull_plane(0, 0, -1, 10, 0)}};
        solids.push_back(std::move(s));
    }
    const kvo::Terrain* ground = region().terrain.get();
    double share = 0;
    for (auto _ : state) {
        share = wq::clear_share(&solids, ground, 0, 0, -50, 100, 0, -50);
        benchmark::DoNotOptimize(share);
    }
    state.counters["share"] = benchmark::Counter(share, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ClearShare500Solids)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
