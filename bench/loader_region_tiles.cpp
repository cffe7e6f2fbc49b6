// The region build from data tiles over the synthetic city of the level-data
// benchmark written as the nine zoom-12 data tiles around the place (vector
// pieces, building cells with the city's imported buildings, height
// sub-tiles, land-cover windows and map-service replies with three power
// lines, the landmarks and the lane counts; tests/testing/data_tiles_city.hpp):
// one row for the whole build, one for the "world data" stage with the
// height store, and one per timed step, on 1 and on 8 threads.
//
// Each run starts from a fresh loader, so the tiles are read and decoded as
// in the first build of a session (the files come from the page cache). The
// step names and times are the build's own timing lines (KVO_TIMING, read
// from standard error); every row reports the median of kRuns runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "testing/data_tiles_city.hpp"
#include "loader/region_build.hpp"
#include "loader/world_loader.hpp"
#include "map/road_map.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"
#include "testing/stage_runs.hpp"

namespace {

using zwtest::tile_city::city_data;

constexpr int kRuns = 5;

struct Runs : zwtest::StageRuns {
    std::size_t buildings = 0, imagery = 0, roads = 0, structures = 0, power_items = 0;
};

Runs measure(int threads) {
    (void)city_data();
    Runs runs;
    for (int k = 0; k < kRuns; ++k) {
        kvo::WorldLoader loader(city_data().catalog, (city_data().dir / "sources").string());
        loader.data_dir = (city_data().dir / "data").string();
        std::string error;
        double world_data = 0;
        kvo::WorldPatch region;
        zwtest::timed_run(runs, k == 0, [&] {
            // As placing the session does, with the build on `threads` threads.
            const auto t0 = std::chrono::steady_clock::now();
            loader.origin = kvo::GeoPoint{zwtest::tile_city::kLat, zwtest::tile_city::kLon, 0.0};
            loader.height_zoom = kvo::zoom_for_resolution(loader.origin.lat, 15.0, loader.elevation_source.zoom);
            loader.load_heights(0.0, 0.0, error);
            world_data = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            const kvo::TileFetch tiles = [&loader](int x, int y) { return loader.height_tile(x, y); };
            loader.origin.height = loader.reference_height = kvo::tile_height(
                tiles, static_cast<unsigned>(loader.height_zoom), loader.origin.lat, loader.origin.lon);
            region = kvo::region_build::build(loader, 0.0, 0.0, error, threads);
        });
        runs.add("world data and the height store", world_data, k == 0);
        if (!error.empty()) std::fprintf(stderr, "region build: %s\n", error.c_str());
        runs.buildings = region.buildings ? region.buildings->buildings.size() : 0;
        runs.imagery = static_cast<std::size_t>(loader.imagery_buildings);
        runs.roads = region.roads ? region.roads->lines.size() : 0;
        runs.structures = region.structures ? region.structures->structures.size() : 0;
        runs.power_items = region.power ? region.power->items.size() : 0;
    }
    return runs;
}

void counters(benchmark::State& state, const Runs& r) {
    const auto& w = city_data().written;
    state.counters["map_buildings_in"] = static_cast<double>(w.map_buildings);
    state.counters["outlines_in"] = static_cast<double>(w.outlines);
    state.counters["tile_MB"] = static_cast<double>(city_data().tile_bytes) / 1e6;
    state.counters["buildings_kept"] = static_cast<double>(r.buildings);
    state.counters["from_imagery"] = static_cast<double>(r.imagery);
    state.counters["road_lines"] = static_cast<double>(r.roads);
    state.counters["structures"] = static_cast<double>(r.structures);
    state.counters["power_items"] = static_cast<double>(r.power_items);
}

}  // namespace

// The step rows take their names from the timing lines of a first run, in
// the order the build prints them (the map stages' lines before the last
// one); the "world data" row is measured here and comes after them.
int main(int argc, char** argv) {
    return zwtest::stage_benchmark_main<Runs>(argc, argv, "region build from data tiles (total)", measure, counters);
}
