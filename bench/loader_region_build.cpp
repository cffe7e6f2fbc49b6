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

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/level_city.hpp"
#include "testing/stage_runs.hpp"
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

struct Runs : zwtest::StageRuns {
    std::size_t buildings = 0, roads = 0, structures = 0, pylons_and_spans = 0, water_areas = 0;
};

Runs measure(int threads) {
    const Scratch& s = scratch();
    Runs runs;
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
        kvo::WorldPatch region;
        // A step printed twice in one run (none is today) keeps both rows.
        zwtest::timed_run(runs, k == 0, [&] { region = kvo::region_build::build(loader, 0.0, 0.0, error, threads); });
        runs.buildings = region.buildings ? region.buildings->buildings.size() : 0;
        runs.roads = region.roads ? region.roads->lines.size() : 0;
        runs.structures = region.structures ? region.structures->structures.size() : 0;
        runs.pylons_and_spans = region.power ? region.power->items.size() : 0;
        runs.water_areas = region.water ? region.water->size() : 0;
    }
    return runs;
}

void counters(benchmark::State& state, const Runs& r) {
    const auto& w = scratch().written;
    state.counters["buildings_in"] = static_cast<double>(w.buildings);
    state.counters["road_records"] = static_cast<double>(w.roads);
    state.counters["buildings_kept"] = static_cast<double>(r.buildings);
    state.counters["road_lines"] = static_cast<double>(r.roads);
    state.counters["structures"] = static_cast<double>(r.structures);
    state.counters["power_items"] = static_cast<double>(r.pylons_and_spans);
    state.counters["water_areas"] = static_cast<double>(r.water_areas);
}

}  // namespace

// The step rows take their names from the timing lines of a first run, in
// the order the build prints them (the map stages' lines inside the level
// map's, those inside "map (all of it)").
int main(int argc, char** argv) {
    return zwtest::stage_benchmark_main<Runs>(argc, argv, "region build from level data (total)", measure, counters);
}
