// The map stages over a synthetic city region (641 nodes, 20,000 buildings,
// 2,000 lines, water, land cover and landmarks): one row per stage and one
// for the whole call, on 1 and on 8 threads.
//
// The stage times and names are the call's own timing lines (KVO_TIMING, read from
// standard error), so a stage is timed exactly where the call draws its
// boundaries; each thread count runs the whole call kRuns times and every
// row reports the median.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>

#include "testing/stage_runs.hpp"
#include "testing/synthetic_city.hpp"
#include "loader/map_stages.hpp"
#include "nature/street_props.hpp"
#include "structures/structure_set.hpp"

namespace {

constexpr int kRuns = 5;

struct Runs : zwtest::StageRuns {
    std::size_t buildings_in = 0, lines_in = 0, buildings_out = 0, props = 0, structures = 0;
};

const zwtest::CityInputs& city() {
    static const zwtest::CityInputs c = zwtest::synthetic_city();
    return c;
}

// Runs the whole call with its timing lines sent to a scratch file.
Runs measure(int threads) {
    Runs runs;
    for (int k = 0; k < kRuns; ++k) {
        zwtest::CityInputs in = city();
        runs.buildings_in = in.map.buildings.size();
        runs.lines_in = in.map.lines.size() + in.map.bridges.size();
        zwtest::timed_run(
            runs, k == 0,
            [&] { kvo::apply_vector_map(in.region, std::move(in.map), std::move(in.extras), false, 0.0, {}, threads); },
            "map: ");
        runs.buildings_out = in.region.buildings ? in.region.buildings->buildings.size() : 0;
        runs.props = in.region.props ? in.region.props->props.size() : 0;
        runs.structures = in.region.structures ? in.region.structures->structures.size() : 0;
    }
    return runs;
}

void counters(benchmark::State& state, const Runs& r) {
    state.counters["buildings_in"] = static_cast<double>(r.buildings_in);
    state.counters["lines_in"] = static_cast<double>(r.lines_in);
    state.counters["buildings_kept"] = static_cast<double>(r.buildings_out);
    state.counters["structures"] = static_cast<double>(r.structures);
    state.counters["props"] = static_cast<double>(r.props);
}

}  // namespace

// The stage rows take their names from the timing lines of a first run, in
// the order the call prints them.
int main(int argc, char** argv) {
    return zwtest::stage_benchmark_main<Runs>(argc, argv, "map stages (total)", measure, counters);
}
