// The region store: a region cut into its chunk set on 1 to 8 threads, the
// far ground cut and joined, and the lookups the session host makes for every
// participant on every turn.
// Goals: add_region on 8 threads at least 4 times faster than on 1, the
// road-heavy region cut within 150 ms on 8 threads; at least
// 1 million region_at plus chunks_at lookups per second on one thread with
// 6 regions held.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "testing/synthetic_city.hpp"
#include "testing/patch_fixture.hpp"
#include "testing/chunk_region_fixture.hpp"
#include "loader/map_stages.hpp"
#include "map/road_map.hpp"
#include "nature/street_props.hpp"
#include "service/patch_query.hpp"

namespace {

namespace wsv = kvo::world_service;

std::shared_ptr<wsv::PatchQuery> new_store(int threads) {
    kvo::SessionEnv env;
    env.threads = threads;
    auto q = std::make_shared<wsv::PatchQuery>(env);
    q->set_origin(47.0, 8.0);
    q->set_data_origin(47.0, 8.0);
    q->seed = 1;
    return q;
}

const std::shared_ptr<const kvo::WorldPatch>& city() {
    static const auto r = std::make_shared<const kvo::WorldPatch>(chunkfix::make_region(chunkfix::city()));
    return r;
}

// One whole publication: the terrain copied from the patch, 64 chunks
// written and encoded, the set composed and stored.
void BM_AddRegion(benchmark::State& state) {
    const auto q = new_store(static_cast<int>(state.range(0)));
    const auto& region = city();
    for (auto _ : state) q->add_region(region);
    benchmark::DoNotOptimize(q->chunks_at(0, 0));
    state.counters["chunk_bytes"] = static_cast<double>([&] {
        std::uint64_t n = 0;
        for (const auto& item : q->chunks_at(0, 0)->index) n += item.bytes;
        return n;
    }());
}
BENCHMARK(BM_AddRegion)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A big city's region as the map stages leave it: 10,974 road lines (a
// Chicago region has as many), with the props, structures, cover and road
// raster the stages make of them.
const std::shared_ptr<const kvo::WorldPatch>& road_city() {
    static const auto r = [] {
        zwtest::CityOptions options;
        options.road_lines = 10974;
        zwtest::CityInputs in = zwtest::synthetic_city(options);
        kvo::apply_vector_map(in.region, std::move(in.map), std::move(in.extras), false, 0.0, {}, 8);
        return std::make_shared<const kvo::WorldPatch>(std::move(in.region));
    }();
    return r;
}

// The service's cut of a road-heavy region ("region cut into chunks").
void BM_AddRoadHeavyRegion(benchmark::State& state) {
    const auto& region = road_city();
    const auto q = new_store(static_cast<int>(state.range(0)));
    for (auto _ : state) q->add_region(region);
    state.counters["road_lines"] = static_cast<double>(region->roads->lines.size());
    state.counters["buildings"] = static_cast<double>(region->buildings->buildings.size());
    state.counters["props"] = static_cast<double>(region->props->props.size());
}
BENCHMARK(BM_AddRoadHeavyRegion)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// 144 far chunks written and encoded, then two regions recomposed.
void BM_SetFarGround(benchmark::State& state) {
    const auto q = new_store(8);
    q->add_region(std::make_shared<const kvo::WorldPatch>(svctest::flat_region(0, 0)));
    q->add_region(std::make_shared<const kvo::WorldPatch>(svctest::flat_region(9600, 0)));
    const auto far = svctest::far_ground(-6, -6);
    for (auto _ : state) q->set_far_ground(far);
    state.counters["far_items"] = static_cast<double>(q->chunks_at(0, 0)->index.size() - 64);
}
BENCHMARK(BM_SetFarGround)->Unit(benchmark::kMillisecond)->UseRealTime();

// region_at and chunks_at at a participant's place, six regions held, the
// places walking across all of them.
void BM_Lookups(benchmark::State& state) {
    static const auto q = [] {
        auto s = new_store(8);
        for (int k = 0; k < 6; ++k)
            s->add_region(
                std::make_shared<const kvo::WorldPatch>(svctest::flat_region(9600.0 * (k % 3), 9600.0 * (k / 3))));
        return s;
    }();
    double n = 0, e = 0;
    std::int64_t found = 0;
    for (auto _ : state) {
        n += 731.0;
        if (n > 24000) n -= 28800;
        e += 377.0;
        if (e > 14000) e -= 19200;
        const auto region = q->region_at(n, e);
        const auto set = q->chunks_at(n, e);
        found += (region ? 1 : 0) + (set ? 1 : 0);
        benchmark::DoNotOptimize(set);
    }
    // One lookup is the pair; the rate is summed over the threads.
    state.counters["lookups_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["found"] = benchmark::Counter(
        static_cast<double>(found) / static_cast<double>(2 * state.iterations()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Lookups)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
