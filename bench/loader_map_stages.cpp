// The map stages over a synthetic city region (641 nodes, 20,000 buildings,
// 2,000 lines, water, land cover and landmarks): one row per stage and one
// for the whole call, on 1 and on 8 threads.
//
// The stage times and names are the call's own timing lines (KVO_TIMING, read from
// standard error), so a stage is timed exactly where the call draws its
// boundaries; each thread count runs the whole call kRuns times and every
// row reports the median.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../tests/loader/synthetic_city.hpp"
#include "loader/map_stages.hpp"
#include "nature/street_props.hpp"
#include "structures/structure_set.hpp"

namespace {

constexpr int kRuns = 5;

struct Runs {
    std::vector<std::string> order;  // stage names as the first run printed them
    std::map<std::string, std::vector<double>> stage_ms;
    std::vector<double> total_ms;
    std::size_t buildings_in = 0, lines_in = 0, buildings_out = 0, props = 0, structures = 0;
};

const zwtest::CityInputs& city() {
    static const zwtest::CityInputs c = zwtest::synthetic_city();
    return c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Runs the whole call with its timing lines sent to a scratch file.
Runs measure(int threads) {
    Runs runs;
    setenv("KVO_TIMING", "1", 1);
    for (int k = 0; k < kRuns; ++k) {
        zwtest::CityInputs in = city();
        runs.buildings_in = in.map.buildings.size();
        runs.lines_in = in.map.lines.size() + in.map.bridges.size();
        std::FILE* log = std::tmpfile();
        std::fflush(stderr);
        const int saved = dup(2);
        dup2(fileno(log), 2);
        const auto t0 = std::chrono::steady_clock::now();
        kvo::apply_vector_map(in.region, std::move(in.map), std::move(in.extras), false, 0.0, {}, threads);
        const auto t1 = std::chrono::steady_clock::now();
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        runs.total_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::rewind(log);
        char line[512];
        while (std::fgets(line, sizeof line, log)) {
            const std::string l(line);
            const std::string head = "timing: stage ";
            const std::size_t ms = l.rfind(" ms, cores ");
            if (l.rfind(head + "map: ", 0) != 0 || ms == std::string::npos) continue;
            const std::size_t num = l.rfind(' ', ms - 1);
            const std::string stage = l.substr(head.size(), num - head.size());
            if (k == 0) runs.order.push_back(stage);
            runs.stage_ms[stage].push_back(std::atof(l.c_str() + num + 1));
        }
        std::fclose(log);
        runs.buildings_out = in.region.buildings ? in.region.buildings->buildings.size() : 0;
        runs.props = in.region.props ? in.region.props->props.size() : 0;
        runs.structures = in.region.structures ? in.region.structures->structures.size() : 0;
    }
    unsetenv("KVO_TIMING");
    return runs;
}

const Runs& runs(int threads) {
    static std::map<int, Runs> cache;
    auto it = cache.find(threads);
    if (it == cache.end()) it = cache.emplace(threads, measure(threads)).first;
    return it->second;
}

void report_stage(benchmark::State& state, const std::string& stage) {
    const Runs& r = runs(static_cast<int>(state.range(0)));
    const auto it = r.stage_ms.find(stage);
    const double ms = it == r.stage_ms.end() ? 0.0 : median(it->second);
    for (auto _ : state) state.SetIterationTime(ms / 1000.0);
}

void report_total(benchmark::State& state) {
    const Runs& r = runs(static_cast<int>(state.range(0)));
    for (auto _ : state) state.SetIterationTime(median(r.total_ms) / 1000.0);
    state.counters["buildings_in"] = static_cast<double>(r.buildings_in);
    state.counters["lines_in"] = static_cast<double>(r.lines_in);
    state.counters["buildings_kept"] = static_cast<double>(r.buildings_out);
    state.counters["structures"] = static_cast<double>(r.structures);
    state.counters["props"] = static_cast<double>(r.props);
}

void rows(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

// The stage rows take their names from the timing lines of a first run, in
// the order the call prints them.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    rows(benchmark::RegisterBenchmark("map stages (total)", report_total));
    for (const std::string& stage : runs(1).order)
        rows(benchmark::RegisterBenchmark(stage.c_str(), [stage](benchmark::State& s) { report_stage(s, stage); }));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
