// The road and water stages of the map on region-sized synthetic input.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "map/clear_roads.hpp"
#include "map/sidewalks.hpp"
#include "map/vector_map.hpp"
#include "map/water_level.hpp"

namespace {

// A street grid over 9.6 km: main roads every 240 m, each with a sidewalk on
// both sides, and footpaths in between.
std::vector<kvo::RoadLine> street_grid() {
    // Builds 41 grid positions with seven lines each (two main roads, four sidewalks, one
    // footpath), so 287 lines. Each line stores its points as flat north, east pairs.
    std::vector<kvo::RoadLine> lines;
    const auto add = [&](std::uint8_t cls, float width, float n0, float e0, float n1, float e1) {
        kvo::RoadLine l;
        l.road_class = cls;
        l.width = width;
        // The bound is inclusive: 41 points make 40 segments, and both ends are hit exactly. A
        // 9600 m line gets a point every 240 m.
        for (int i = 0; i <= 40; ++i) {
            l.points.push_back(n0 + (n1 - n0) * static_cast<float>(i) / 40.0f);
            l.points.push_back(e0 + (e1 - e0) * static_cast<float>(i) / 40.0f);
        }
        lines.push_back(std::move(l));
    };
    for (int i = -20; i <= 20; ++i) {
        const float o = static_cast<float>(i) * 240.0f;
        add(8, 8.0f, o, -4800, o, 4800);
        add(8, 8.0f, -4800, o, 4800, o);
        // A sidewalk's middle lies 7 m from the road's middle. With half widths of 4 m and 1 m,
        // that leaves a 2 m gap between their edges.
        for (float s : {-7.0f, 7.0f}) {
            add(3, 2.0f, o + s, -4800, o + s, 4800);
            add(3, 2.0f, -4800, o + s, 4800, o + s);
        }
        // The footpath has the sidewalks' class but drifts 20 m over its length, so it runs
        // parallel to no road.
        add(3, 1.6f, o + 120, -4800, o + 100, 4800);
    }
    return lines;
}

void BM_DropSidewalks(benchmark::State& state) {
    const auto base = street_grid();
    for (auto _ : state) {
        // Every iteration starts from the full grid again; the copy is part of the measured time.
        auto lines = base;
        kvo::drop_sidewalks(lines, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(lines.data());
    }
}
// The argument is the stage's own thread count, so wall time is measured: CPU time of the calling
// thread would miss the workers.
BENCHMARK(BM_DropSidewalks)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClearRoads(benchmark::State& state) {
    const auto roads = street_grid();
    std::vector<kvo::Building> base;
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 200; ++j) {
            // Corners are 48 m apart, so every fifth row or column starts on a road's middle line:
            // i = 5 gives -4560, the road at -19 * 240.
            const float n = -4800.0f + static_cast<float>(i) * 48.0f, e = -4800.0f + static_cast<float>(j) * 48.0f;
            auto fp = std::make_shared<kvo::Footprint>();
            fp->rings.push_back({n, e, n + 10, e, n + 10, e + 9, n, e + 9});
            fp->update_bounds();
            kvo::Building b;
            b.outline = fp;
            b.imported = (i + j) % 2;
            base.push_back(b);
        }
    for (auto _ : state) {
        auto buildings = base;
        benchmark::DoNotOptimize(kvo::clear_roads(buildings, roads, static_cast<int>(state.range(0))));
    }
}
BENCHMARK(BM_ClearRoads)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 641 x 641 region with a sea along one edge, a winding river and lakes.
void BM_LevelWater(benchmark::State& state) {
    kvo::WorldPatch base;
    base.size = 641;
    base.step = 15;
    base.k = 3;
    // The cover grid has three cells per node step, so node (r, c) sits on cover cell (3r, 3c).
    const int n = 641, s = 3 * 640 + 1;
    base.down.resize(static_cast<std::size_t>(n) * n);
    base.cover.assign(static_cast<std::size_t>(s) * s, 30);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const double up = 40.0 + 0.05 * r + 6.0 * std::sin(c * 0.05) * std::cos(r * 0.03);
            base.down[static_cast<std::size_t>(r) * n + c] = -up;
            const bool sea = c < 60;
            const bool river = std::fabs(c - 320 - 80 * std::sin(r * 0.02)) < 4;
            const bool lake = ((r - 200) * (r - 200) + (c - 450) * (c - 450)) < 400;
            if (sea || river || lake) {
                // Paints the 3 by 3 cover cells around the node, clamped at the border. Blocks of
                // neighbouring nodes meet without gaps: c = 1 paints columns 2 to 4, c = 2 paints
                // 5 to 7.
                for (int i = std::max(0, 3 * r - 1); i <= std::min(s - 1, 3 * r + 1); ++i)
                    for (int j = std::max(0, 3 * c - 1); j <= std::min(s - 1, 3 * c + 1); ++j)
                        base.cover[static_cast<std::size_t>(i) * s + j] = 80;
                // Heights count downwards, so the sea bed lies 2 m below zero, while river and
                // lake keep the sloping ground.
                if (sea) base.down[static_cast<std::size_t>(r) * n + c] = 2.0;
            }
        }
    const kvo::VectorMap map;
    for (auto _ : state) {
        kvo::WorldPatch p = base;
        p.level_water(4.0, 0.0, map);
        benchmark::DoNotOptimize(p.down.data());
    }
}
BENCHMARK(BM_LevelWater)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
