// Building solids around a moving centre, the roof boxes of a large roof and
// the part builders that structures are assembled from.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "model/building.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "structures/building_box.hpp"
#include "structures/building_solids.hpp"
#include "structures/solid_parts.hpp"

namespace {

struct FlatGround : kvo::TerrainHeight {
    double height(double, double) const override { return 0.0; }
};

std::shared_ptr<const kvo::Footprint> rect(float x0, float y0, float w, float l) {
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings.push_back({x0, y0, x0 + w, y0, x0 + w, y0 + l, x0, y0 + l});
    fp->update_bounds();
    return fp;
}

// A 1.2 km square town: 12 m x 8 m houses on a 20 m grid, every seventh a
// 30 m block with a flat roof (roof boxes).
std::shared_ptr<const kvo::WorldPatch> town() {
    static const std::shared_ptr<const kvo::WorldPatch> patch = [] {
        std::vector<kvo::Building> list;
        int n = 0;
        for (int i = -30; i < 30; ++i) {
            for (int j = -30; j < 30; ++j, ++n) {
                kvo::Building b;
                const bool tall = n % 7 == 0;
                b.outline = rect(i * 20.0f, j * 20.0f, tall ? 18.0f : 12.0f, tall ? 18.0f : 8.0f);
                b.height = tall ? 30.0f : 7.0f;
                b.kind = tall ? 7 : 0;
                list.push_back(std::move(b));
            }
        }
        auto p = std::make_shared<kvo::WorldPatch>();
        p->buildings = std::make_shared<const kvo::BuildingSet>(std::move(list), FlatGround{});
        return p;
    }();
    return patch;
}

// Every update moves the centre 3 m, so every call rebuilds.
void BM_BuildingSolidsRebuild(benchmark::State& state) {
    kvo::BuildingSolids src;
    src.set_data(town());
    const kvo::Terrain terrain(0, 0, 1, 2, std::vector<double>(4, 0.0));
    const double radius = static_cast<double>(state.range(0));
    kvo::Vec3 c;
    std::size_t solids = 0;
    int k = 0;
    for (auto _ : state) {
        c.x = (k % 100) * 3.0 - 150.0;
        c.y = (k / 100 % 100) * 3.0 - 150.0;
        ++k;
        src.update(c, terrain, radius);
        solids += src.solids().size();
    }
    state.counters["solids/update"] = benchmark::Counter(static_cast<double>(solids) / static_cast<double>(k), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(static_cast<std::int64_t>(solids));
}
BENCHMARK(BM_BuildingSolidsRebuild)->Arg(40)->Arg(200)->Threads(1)->Threads(8)->UseRealTime();

// Repeated updates around a slowly moving centre: no work.
void BM_BuildingSolidsStill(benchmark::State& state) {
    kvo::BuildingSolids src;
    src.set_data(town());
    const kvo::Terrain terrain(0, 0, 1, 2, std::vector<double>(4, 0.0));
    kvo::Vec3 c;
    int k = 0;
    for (auto _ : state) {
        c.x = (k++ % 100) * 0.01;
        src.update(c, terrain, 40);
        benchmark::DoNotOptimize(src.generation());
    }
}
BENCHMARK(BM_BuildingSolidsStill);

void BM_RoofBoxes(benchmark::State& state) {
    kvo::Building b;
    b.outline = rect(0, 0, 50, 50);
    b.height = 30;
    b.eaves = -30;
    b.seed = 99;
    std::size_t boxes = 0;
    for (auto _ : state) {
        const auto list = kvo::roof_boxes(b);
        boxes += list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(boxes));
}
BENCHMARK(BM_RoofBoxes);

// A cooling-tower-like shell: 24-sided surface of four segments with parts,
// a box and an onion dome, closed as one structure.
void BM_PartBuilders(benchmark::State& state) {
    const kvo::Profile shaft{{30, 0}, {22, 40}, {18, 70}, {20, 90}};
    for (auto _ : state) {
        kvo::Structure st;
        kvo::add_revolved_24(st, 100, 200, 0, shaft, 0, 0.4, true, false);
        kvo::add_box(st, {100, 230}, {1, 0}, 4, 3, 0, -12, 6, 0.7);
        kvo::add_onion_dome(st, 100, 230, -12, 1.5, 5);
        kvo::finish_solid(st, 3);
        benchmark::DoNotOptimize(st.id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PartBuilders);

}  // namespace
