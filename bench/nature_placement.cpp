// Per-cell placement: tree cells per second on a mixed region, and the
// street-prop build of a full region, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "map/road_map.hpp"
#include "util/parallel.hpp"
#include "model/world_patch.hpp"
#include "nature/street_props.hpp"
#include "nature/tree_placement.hpp"
#include "testing/road_lines.hpp"

namespace {

constexpr int kNodes = 641;  // a full region: 641 nodes 15 m apart

// The points are a flat list of coordinate pairs, so six numbers make a line of three points.
kvo::RoadLine road(std::uint8_t cls, float width, std::vector<float> pts, std::uint8_t oneway = 0) {
    return zwtest::road_line(cls, width, std::move(pts), {.oneway = oneway});
}

// Streets every 100 m both ways, every fifth a main road; built-up land and
// yards in a checkerboard, two small houses per block.
const kvo::WorldPatch& town() {
    // Built on the first call only; countryside() also triggers this, since it borrows the roads.
    static const kvo::WorldPatch patch = [] {
        kvo::WorldPatch p;
        p.step = 15;
        p.size = kNodes;
        p.down.assign(static_cast<std::size_t>(kNodes) * kNodes, 0.0);
        for (int r = 0; r < kNodes; ++r)
            for (int c = 0; c < kNodes; ++c) p.down[static_cast<std::size_t>(r) * kNodes + c] = 0.01 * r - 0.02 * c;
        p.k = 1;
        p.cover.resize(static_cast<std::size_t>(kNodes) * kNodes);
        for (int r = 0; r < kNodes; ++r)
            for (int c = 0; c < kNodes; ++c)
                p.cover[static_cast<std::size_t>(r) * kNodes + c] = ((r / 4 + c / 4) % 2) ? 51 : 50;
        const int zn = (kNodes - 1) / 16 + 1;
        p.zones.assign(static_cast<std::size_t>(zn) * zn, 15);
        // Half the patch is 640 * 15 / 2 = 4800 m, so the streets stop 10 m short of its edge.
        const float h = 4790;
        std::vector<kvo::RoadLine> lines;
        for (int k = -47; k <= 47; ++k) {
            const float c = k * 100.0f + 7;
            const bool main = k % 5 == 0;
            // Each k adds one street along either axis, bent by 2 or 3 m at its middle point. For
            // k = 5 both are main roads, 10 m and 9 m wide; for k = 7 the first is a 5.5 m one-way
            // street and the second a 6 m two-way one.
            lines.push_back(road(main ? 8 : 1, main ? 10.0f : (k % 2 ? 5.5f : 7.5f), {-h, c, 0, c + 3, h, c}, k % 7 == 0));
            lines.push_back(road(main ? 8 : 1, main ? 9.0f : 6.0f, {c, -h, c + 2, 0, c, h}));
        }
        auto roads = std::make_shared<kvo::RoadMap>();
        roads->lines = std::move(lines);
        p.roads = roads;
        std::vector<kvo::Building> houses;
        for (int a = -47; a < 47; ++a)
            for (int b = -47; b < 47; ++b)
                for (int q = 0; q < 2; ++q) {
                    // Both houses stand clear of the streets. In block 0 they span 20 to 30 and 65
                    // to 75 on the first axis and 22 to 34 on the second, while the street at 7
                    // bends to 10 at most and is no more than 5 m to a side.
                    const float n0 = a * 100.0f + 20 + q * 45, e0 = b * 100.0f + 22;
                    auto f = std::make_shared<kvo::Footprint>();
                    f->rings.push_back({n0, e0, n0, e0 + 12, n0 + 10, e0 + 12, n0 + 10, e0});
                    // The ring was filled in by hand, so the bounds have to be brought up to date
                    // before the outline is used.
                    f->update_bounds();
                    kvo::Building bld;
                    bld.outline = f;
                    bld.height = 7;
                    houses.push_back(bld);
                }
        p.set_buildings(std::move(houses));
        return p;
    }();
    return patch;
}

// Tree cover, grass and built-up land mixed, over several climate zones.
const kvo::WorldPatch& countryside() {
    static const kvo::WorldPatch patch = [] {
        kvo::WorldPatch p;
        p.step = 15;
        p.size = kNodes;
        p.down.assign(static_cast<std::size_t>(kNodes) * kNodes, 0.0);
        p.k = 1;
        p.cover.resize(static_cast<std::size_t>(kNodes) * kNodes);
        // Class 10 fills four of the ten entries, so repeating it here is what sets its share of
        // the land.
        const std::uint8_t classes[] = {10, 10, 10, 30, 20, 40, 50, 51, 90, 10};
        // Patches are 7 by 5 nodes, or 105 by 75 m. Each band of rows shifts the list by 3, which
        // shares no factor with 10, so a column runs through all ten entries too: rows 0, 7 and 14
        // at column 0 take entries 0, 3 and 6.
        for (int r = 0; r < kNodes; ++r)
            for (int c = 0; c < kNodes; ++c)
                p.cover[static_cast<std::size_t>(r) * kNodes + c] = classes[((r / 7) * 3 + (c / 5)) % 10];
        const int zn = (kNodes - 1) / 16 + 1;
        const std::uint8_t zones[] = {15, 14, 3, 1, 4, 8, 7, 29, 6, 26};
        p.zones.resize(static_cast<std::size_t>(zn) * zn);
        // Blocks of 8 by 8 zone entries share a code and the codes change along diagonals: entry
        // (8, 16) takes index 1 + 2 = 3, code 1.
        for (int r = 0; r < zn; ++r)
            for (int c = 0; c < zn; ++c) p.zones[static_cast<std::size_t>(r) * zn + c] = zones[(r / 8 + c / 8) % 10];
        // The pointer is shared, so both patches use the same road map and its lines are not
        // copied.
        p.roads = town().roads;
        return p;
    }();
    return patch;
}

void BM_TreeCells(benchmark::State& state) {
    const auto& p = countryside();
    const int threads = static_cast<int>(state.range(0));
    constexpr int kSide = 800;  // 4 km x 4 km of 5 m cells
    // One slot per row: workers write to different elements and need no lock.
    std::vector<long long> kinds(kSide);
    for (auto _ : state) {
        kvo::parallel_rows(kSide, threads, [&](int r) {
            long long n = 0;
            // Subtracting half the side centres the square, so cell indices run from -400 to 399
            // on both axes. The row's sum stays in a local and is stored once.
            for (int c = 0; c < kSide; ++c) n += kvo::tree_at_cell(p, c - kSide / 2, r - kSide / 2).kind;
            kinds[static_cast<std::size_t>(r)] = n;
        });
        benchmark::DoNotOptimize(kinds.data());
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
    state.counters["threads"] = threads;
}
// Wall time is the measure here, because the processor time of the calling thread would leave out
// work done on other threads.
BENCHMARK(BM_TreeCells)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreetPropsBuild(benchmark::State& state) {
    const auto& p = town();
    const int threads = static_cast<int>(state.range(0));
    std::size_t count = 0;
    for (auto _ : state) {
        // The set lives for one pass, so freeing it is timed along with building it.
        const auto set = kvo::StreetPropSet::build(p, threads);
        count = set.props.size();
        benchmark::DoNotOptimize(set.props.data());
    }
    state.counters["props"] = static_cast<double>(count);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_StreetPropsBuild)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreetPropsNear(benchmark::State& state) {
    // The library may call this function several times with growing iteration counts; being
    // static, the set is built only once, ahead of the timed loop.
    static const auto set = kvo::StreetPropSet::build(town(), 8);
    double n = -4000;
    std::size_t hits = 0;
    for (auto _ : state) {
        hits += set.near(n, 1234.5, 45).size();
        // The step moves each query to a new place; about 1,100 of them cover the 8 km before the
        // path starts over.
        n += 7.3;
        if (n > 4000) n = -4000;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreetPropsNear);

}  // namespace
