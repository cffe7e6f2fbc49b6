// The region build from level data over the synthetic city of the map-stage
// benchmark written as a level-data directory (641 nodes, 20,000 buildings,
// 2,000 lines, water, ground areas, landmarks and power lines): one row for
// the whole build and one per timed step, on 1 and on 8 threads.
//
// Each run starts from a fresh LevelData, so the block cells are read and
// decoded as in the first build of a session (the files themselves come from
// the page cache). The step names and times are the build's own timing lines
// (KVO_TIMING, read from standard error); every row reports the median of
// kRuns runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loader/level_city.hpp"
#include "loader/region_build.hpp"
#include "loader/world_loader.hpp"
#include "map/road_map.hpp"
#include "model/level_data.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 5;

struct Scratch {
    fs::path dir;
    zwtest::level_city::Written written;
    Scratch() {
        dir = fs::temp_directory_path() / ("zw-bench-region-build-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The loader makes its folders under the scratch folder, not the user's cache.
        setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        written = zwtest::level_city::write_level_city(dir / "levels");
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Scratch& scratch() {
    static const Scratch s;
    return s;
}

struct Runs {
    std::vector<std::string> order;  // step names as the first run printed them
    std::map<std::string, std::vector<double>> step_ms;
    std::vector<double> total_ms;
    std::size_t buildings = 0, roads = 0, structures = 0, pylons_and_spans = 0, water_areas = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

Runs measure(int threads) {
    const Scratch& s = scratch();
    Runs runs;
    setenv("KVO_TIMING", "1", 1);
    for (int k = 0; k < kRuns; ++k) {
        kvo::WorldLoader loader((s.dir / "data" / "maps" / "providers.json").string(), (s.dir / "sources").string());
        loader.level_data = std::make_shared<const kvo::LevelData>((s.dir / "levels").string());
        loader.use_level_data = true;
        // As the loader's place sets them.
        const kvo::GeoPoint origin = zwtest::level_city::Options{}.origin;
        loader.origin = origin;
        loader.origin.height = loader.level_data->height(origin.lat, origin.lon);
        loader.reference_height = loader.origin.height;
        std::string error;
        std::FILE* log = std::tmpfile();
        std::fflush(stderr);
        const int saved = dup(2);
        dup2(fileno(log), 2);
        const auto t0 = std::chrono::steady_clock::now();
        const kvo::WorldPatch region = kvo::region_build::build(loader, 0.0, 0.0, error, threads);
        const auto t1 = std::chrono::steady_clock::now();
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        runs.total_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::rewind(log);
        char line[512];
        std::map<std::string, int> seen;
        while (std::fgets(line, sizeof line, log)) {
            const std::string l(line);
            const std::string head = "timing: stage ";
            const std::size_t ms = l.rfind(" ms, cores ");
            if (l.rfind(head, 0) != 0 || ms == std::string::npos) continue;
            const std::size_t num = l.rfind(' ', ms - 1);
            std::string step = l.substr(head.size(), num - head.size());
            // A step printed twice in one run (none is today) keeps both rows.
            if (const int n = seen[step]++; n > 0) step += " #" + std::to_string(n + 1);
            if (k == 0) runs.order.push_back(step);
            runs.step_ms[step].push_back(std::atof(l.c_str() + num + 1));
        }
        std::fclose(log);
        runs.buildings = region.buildings ? region.buildings->buildings.size() : 0;
        runs.roads = region.roads ? region.roads->lines.size() : 0;
        runs.structures = region.structures ? region.structures->structures.size() : 0;
        runs.pylons_and_spans = region.power ? region.power->items.size() : 0;
        runs.water_areas = region.water ? region.water->size() : 0;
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

void report_step(benchmark::State& state, const std::string& step) {
    const Runs& r = runs(static_cast<int>(state.range(0)));
    const auto it = r.step_ms.find(step);
    const double ms = it == r.step_ms.end() ? 0.0 : median(it->second);
    for (auto _ : state) state.SetIterationTime(ms / 1000.0);
}

void report_total(benchmark::State& state) {
    const Runs& r = runs(static_cast<int>(state.range(0)));
    for (auto _ : state) state.SetIterationTime(median(r.total_ms) / 1000.0);
    const auto& w = scratch().written;
    state.counters["buildings_in"] = static_cast<double>(w.buildings);
    state.counters["road_records"] = static_cast<double>(w.roads);
    state.counters["buildings_kept"] = static_cast<double>(r.buildings);
    state.counters["road_lines"] = static_cast<double>(r.roads);
    state.counters["structures"] = static_cast<double>(r.structures);
    state.counters["power_items"] = static_cast<double>(r.pylons_and_spans);
    state.counters["water_areas"] = static_cast<double>(r.water_areas);
}

void rows(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

// The step rows take their names from the timing lines of a first run, in
// the order the build prints them (the map stages' lines inside the level
// map's, those inside "map (all of it)").
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    rows(benchmark::RegisterBenchmark("region build from level data (total)", report_total));
    for (const std::string& step : runs(1).order)
        rows(benchmark::RegisterBenchmark(step.c_str(), [step](benchmark::State& s) { report_step(s, step); }));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
