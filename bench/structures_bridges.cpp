// The whole bridge run on a synthetic city: a lattice of roads with bridges
// over every other crossing, a river and a second-level flyover set.
#include <benchmark/benchmark.h>

#include <cmath>

#include "structures/bridges.hpp"
#include "testing/road_lines.hpp"

namespace {

// Points are flat n, e pairs, so four floats make one straight segment.
kvo::RoadLine line(std::uint8_t cls, float width, std::uint8_t layer, std::vector<float> pts) {
    return zwtest::road_line(cls, width, std::move(pts), {.bridge_layer = layer});
}

// Gives grid + 1 roads each way; grid 10 spaces them 400 apart and yields 130 bridge lines, grid
// 40 spaces them 100 apart and yields 2000.
kvo::BridgeInput city(int grid) {
    kvo::BridgeInput in;
    const float span = 4000.0f / float(grid);
    for (int k = 0; k <= grid; ++k) {
        const float c = -2000.0f + span * float(k);
        in.lines.push_back(line(8, 10.5f, 0, {-2000, c, 2000, c}));
        in.lines.push_back(line(k % 3 == 0 ? 4 : 1, 6, 0, {c, -2000, c, 2000}));
    }
    for (int a = 0; a < grid; ++a) {
        for (int b = 0; b < grid; b += 2) {
            // Halfway between two crossing roads in n, and exactly on a road running along n.
            const float n = -2000.0f + span * (float(a) + 0.5f), e = -2000.0f + span * float(b);
            // The two halves share the point (n, e) above the road, so one crossing arrives as two
            // lines that meet there.
            in.bridges.push_back(line(1, 8, 1, {n, e - 60, n, e}));
            in.bridges.push_back(line(1, 8, 1, {n, e, n, e + 60}));
            // Crosses the second half 5 past that joint; at grid 40 neighbouring ones meet end to
            // end.
            if (b % 4 == 0) in.bridges.push_back(line(8, 10.5f, 2, {n - 50, e + 5, n + 50, e + 5}));
        }
    }
    kvo::Footprint river;
    river.rings.push_back({-2000, 100, 2000, 100, 2000, 160, -2000, 160});
    // Comes after the ring is filled, since bounds depend on its points.
    river.update_bounds();
    in.water.push_back(river);
    return in;
}

void BM_BuildBridges(benchmark::State& state) {
    const kvo::BridgeInput in = city(int(state.range(0)));
    std::vector<double> down(321 * 321);
    for (int r = 0; r < 321; ++r)
        for (int c = 0; c < 321; ++c) down[r * 321 + c] = -5.0 * std::sin(r * 0.05) * std::cos(c * 0.04);
    // 320 steps of 15 span 4800, twice the 2400 passed below.
    const kvo::Terrain terrain(0, 0, 15, 321, down);
    std::size_t objects = 0;
    for (auto _ : state) {
        // Fresh vectors each pass keep results from piling up across iterations.
        std::vector<kvo::Structure> st;
        std::vector<kvo::DeckLine> dl;
        kvo::build_bridges(st, in, terrain, 0, 0, 2400, &dl);
        objects = st.size();
        benchmark::DoNotOptimize(st.data());
    }
    state.counters["bridge_lines"] = double(in.bridges.size());
    state.counters["objects"] = double(objects);
}
BENCHMARK(BM_BuildBridges)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
