// Rebuild cost of the tree, house and rock solid sources around a moving
// centre, and the rock ring query of the viewer. Every thread runs its own
// source over one shared region, as the physics and the solid feeds do.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "nature/forest.hpp"
#include "nature/houses.hpp"
#include "nature/rock_library.hpp"
#include "nature/rock_placement.hpp"
#include "nature/rock_solids.hpp"

namespace {

// 1.2 km of ground rising east at `slope` degrees, one cover class, Cfa zone codes.
std::shared_ptr<kvo::WorldPatch> make_region(std::uint8_t cover, double slope) {
    auto p = std::make_shared<kvo::WorldPatch>();
    const int n = 81;
    p->step = 15;
    p->size = n;
    const double g = std::tan(slope * 3.141592653589793 / 180.0);
    p->down.resize(static_cast<std::size_t>(n) * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) p->down[static_cast<std::size_t>(r) * n + c] = -g * (c * 15.0 - 600.0);
    p->cover.assign(static_cast<std::size_t>(n) * n, cover);
    p->zones.assign(36, 14);
    return p;
}

const std::shared_ptr<kvo::WorldPatch>& forest_region() {
    static const auto p = make_region(10, 0);
    return p;
}
const std::shared_ptr<kvo::WorldPatch>& town_region() {
    static const auto p = make_region(50, 3);
    return p;
}
const std::shared_ptr<kvo::WorldPatch>& crag_region() {
    static const auto p = make_region(30, 40);
    return p;
}

// Moves the centre 3 m each iteration so the 2 m rule never skips the rebuild.
template <class Source>
void rebuild_loop(benchmark::State& state, Source& src, const kvo::Terrain& terrain) {
    const double radius = static_cast<double>(state.range(0));
    std::size_t solids = 0;
    int step = 0;
    for (auto _ : state) {
        const double d = 3.0 * (step++ % 20);
        src.update({d - 30, 0.5 * d - 10, 0}, terrain, radius);
        solids = src.solids().size();
        benchmark::DoNotOptimize(src.solids().data());
    }
    state.counters["solids"] = benchmark::Counter(static_cast<double>(solids), benchmark::Counter::kAvgThreads);
}

void BM_ForestUpdate(benchmark::State& state) {
    kvo::Forest f;
    f.set_data(forest_region());
    f.set_detail(static_cast<std::int32_t>(state.range(1)));
    const kvo::Terrain t(0, 0, 15, 81, forest_region()->down);
    rebuild_loop(state, f, t);
}
BENCHMARK(BM_ForestUpdate)
    ->ArgsProduct({{40, 80, 160}, {1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_HousesUpdate(benchmark::State& state) {
    kvo::Houses h;
    h.set_data(town_region());
    const kvo::Terrain t(0, 0, 15, 81, town_region()->down);
    rebuild_loop(state, h, t);
}
BENCHMARK(BM_HousesUpdate)->Arg(40)->Arg(160)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_RockSolidsUpdate(benchmark::State& state) {
    kvo::rock_library();
    kvo::RockSolids r;
    r.set_data(crag_region());
    const kvo::Terrain t(0, 0, 15, 81, crag_region()->down);
    rebuild_loop(state, r, t);
}
BENCHMARK(BM_RockSolidsUpdate)->Arg(40)->Arg(160)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

// The viewer's ring query: all rocks of a 150 m disc, then large rocks only.
void BM_RocksInRect(benchmark::State& state) {
    const auto& p = crag_region();
    const kvo::Terrain t(0, 0, 15, 81, p->down);
    const double min_size = static_cast<double>(state.range(0));
    std::size_t rocks = 0;
    for (auto _ : state) {
        const auto list = kvo::rocks_in_rect(*p, t, 20, -30, 0, 150, min_size);
        rocks = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["rocks"] = benchmark::Counter(static_cast<double>(rocks), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_RocksInRect)->Arg(0)->Arg(7)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_RockLibraryBuild(benchmark::State& state) {
    for (auto _ : state)
        for (int i = 0; i < kvo::kRockModels; ++i) benchmark::DoNotOptimize(kvo::build_rock_model(i).planes.data());
}
BENCHMARK(BM_RockLibraryBuild)->Unit(benchmark::kMicrosecond);

}  // namespace
