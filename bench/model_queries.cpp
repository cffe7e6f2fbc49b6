/*
 * Times single cover, zone and height lookups, and the filling of a whole cover grid, on synthetic
 * ground. The patch is built on the first call of region() and shared afterwards, so each
 * benchmark fetches it before its timed loop. The two map lookups follow one sweeping path, while
 * the height lookup walks a diagonal of its own. Results go to DoNotOptimize, which keeps the
 * compiler from dropping the work.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "model/cover.hpp"
#include "util/noise.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"

namespace {

// A loader-sized region: 641 nodes 15 m apart, k = 3 cover with patches of
// classes so many cells are mixed, and a full zone grid.
const kvo::WorldPatch& region() {
    static const kvo::WorldPatch p = [] {
        kvo::WorldPatch r;
        r.size = 641;
        r.step = 15;
        r.k = 3;
        r.down.resize(641 * 641);
        for (int i = 0; i < 641; ++i)
            for (int j = 0; j < 641; ++j)
                r.down[i * 641 + j] = -400 * kvo::value_noise(i / 40.0, j / 40.0, 9) - 20 * kvo::value_noise(i / 5.0, j / 5.0, 3);
        // Three cover cells per node gap: 640 * 3 + 1 = 1921 a side.
        const int side = 1921;
        r.cover.resize(static_cast<std::size_t>(side) * side);
        const std::uint8_t classes[] = {10, 30, 40, 50, 80};
        // The noise picks the class and has to stay below 1: 0.5 * 5 gives index 2, class 40, but
        // 1.0 would index past the five entries.
        for (int i = 0; i < side; ++i)
            for (int j = 0; j < side; ++j)
                r.cover[static_cast<std::size_t>(i) * side + j] = classes[static_cast<int>(kvo::value_noise(i / 12.0, j / 12.0, 5) * 5)];
        // One zone entry per 16 node gaps gives 640 / 16 + 1 = 41 a side. The shift binds before
        // the or, so each byte is 15 | 96 = 111.
        r.zones.assign(41 * 41, 15 | 3 << 5);
        return r;
    }();
    return p;
}

// One query per iteration along a path that sweeps the region row by row.
template <class Query>
void sweep_region(benchmark::State& st, Query query) {
    double x = -4700, z = -4700;
    unsigned acc = 0;
    for (auto _ : st) {
        acc += query(x, z);
        x += 3.7;
        if (x > 4700) {
            x = -4700;
            z += 11.3;
            if (z > 4700) z = -4700;
        }
    }
    benchmark::DoNotOptimize(acc);
    st.SetItemsProcessed(st.iterations());
}

void BM_cover_at(benchmark::State& st) {
    const auto& p = region();
    sweep_region(st, [&p](double x, double z) { return p.cover_at(x, z); });
}
BENCHMARK(BM_cover_at);

void BM_zone_at(benchmark::State& st) {
    const auto& p = region();
    sweep_region(st, [&p](double x, double z) { return p.zone_at(x, z); });
}
BENCHMARK(BM_zone_at);

void BM_terrain_sample(benchmark::State& st) {
    const auto& p = region();
    const kvo::Terrain t(p.n0, p.e0, p.step, p.size, p.down);
    double n = -4700, acc = 0;
    for (auto _ : st) {
        acc += t.sample(n, n * 0.7).height;
        n += 1.7;
        if (n > 4700) n = -4700;
    }
    benchmark::DoNotOptimize(acc);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_terrain_sample);

// Made-up cover of a whole empty region; Arg = threads.
void BM_synth_cover(benchmark::State& st) {
    kvo::ClimateMap climate;
    climate.width = 1;
    climate.height = 1;
    climate.step = 360;
    climate.cells = {15};
    const kvo::GeoPoint origin;
    kvo::WorldPatch p;
    p.size = 641;
    p.step = 15;
    p.down = region().down;
    for (auto _ : st) {
        // Zeroed on every pass so that synth_cover does not start from its own last result; the
        // clearing counts in the measured time.
        p.cover.assign(641 * 641, 0);
        kvo::synth_cover(p, origin, 600, climate, static_cast<int>(st.range(0)));
        benchmark::DoNotOptimize(p.cover.data());
    }
    st.SetItemsProcessed(st.iterations() * 641 * 641);
}
BENCHMARK(BM_synth_cover)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
