// Data tiles of the synthetic city (tests/testing/data_tiles_city.hpp): the
// "world data" stage reading and decoding the nine zoom-12 tiles of a region
// from files (each with two by two height sub-tiles, one land-cover window of
// about 1055 by 714 classes, 16 vector pieces and 16 building cells), and
// making one tile from warm caches. Every thread has its own loader; a run
// of the stage starts with an empty tile cache (the files come from the page
// cache). Also a cold start at the place (every tile made) and the nine
// tiles' deflating alone, on the loader's thread budget of 1 and 8 threads;
// and the cold start up to the region published as the session's chunks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "loader/data_tiles.hpp"
#include "loader/region_build.hpp"
#include "testing/data_tiles_city.hpp"
#include "loader/world_loader.hpp"
#include "service/patch_query.hpp"

namespace {

namespace wd = kvo::world_data;
using zwtest::tile_city::city_data;
using zwtest::tile_city::city_loader;

benchmark::Counter avg(double v) { return benchmark::Counter(v, benchmark::Counter::kAvgThreads); }

// The box of a region at the place: 4900 m each way.
void region_box(const kvo::GeoPoint& o, double& south, double& north, double& west, double& east) {
    const double lon_metres = kvo::kMetresPerDegree * std::cos(o.lat * kvo::kPi / 180.0);
    south = o.lat - 4900.0 / kvo::kMetresPerDegree;
    north = o.lat + 4900.0 / kvo::kMetresPerDegree;
    west = o.lon - 4900.0 / lon_metres;
    east = o.lon + 4900.0 / lon_metres;
}

void BM_world_data_nine_tiles(benchmark::State& state) {
    (void)city_data();
    auto loader = city_loader();
    double s, n, w, e;
    region_box(loader->origin, s, n, w, e);
    std::string error;
    std::size_t pieces = 0, outlines = 0, classes = 0;
    for (auto _ : state) {
        loader->tile_cache.clear();
        loader->load_tiles(s, n, w, e, error);
        pieces = outlines = classes = 0;
        for (const auto& t : loader->loaded_tiles) {
            pieces += t->vector.pieces.size();
            for (const auto& c : t->buildings) outlines += c.buildings.size();
            for (const auto& win : t->cover) classes += win.classes.size();
        }
    }
    if (loader->loaded_tiles.size() != 9 || !error.empty()) state.SkipWithError(("not nine tiles: " + error).c_str());
    state.counters["tiles"] = avg(static_cast<double>(loader->loaded_tiles.size()));
    state.counters["pieces"] = avg(static_cast<double>(pieces));
    state.counters["outlines"] = avg(static_cast<double>(outlines));
    state.counters["classes"] = avg(static_cast<double>(classes));
    state.counters["file_MB"] = avg(static_cast<double>(city_data().tile_bytes) / 1e6);
    state.counters["piece_MB"] = avg(static_cast<double>(city_data().written.vector_bytes) / 1e6);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * city_data().tile_bytes));
}
BENCHMARK(BM_world_data_nine_tiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_make_tile_warm_caches(benchmark::State& state) {
    (void)city_data();
    auto loader = city_loader();
    const wd::TileKey key{12, zwtest::tile_city::kX12 + 1, zwtest::tile_city::kY12 + 1};
    bool complete = false;
    std::string error;
    std::size_t sections = 0;
    for (auto _ : state) {
        const wd::DataTile tile = loader->make_tile(key, false, complete, error);
        sections = tile.sections.size();
        benchmark::DoNotOptimize(tile.sections.data());
    }
    if (!complete || sections != 6) state.SkipWithError(("incomplete: " + error).c_str());
    state.counters["sections"] = avg(static_cast<double>(sections));
}
BENCHMARK(BM_make_tile_warm_caches)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// Making and writing a tile, as the tile getter does when nothing is on disk.
void BM_get_tile_made_and_written(benchmark::State& state) {
    (void)city_data();
    auto loader = city_loader();
    loader->data_dir = (city_data().dir / ("made-" + std::to_string(state.thread_index()))).string();
    const wd::TileKey key{12, zwtest::tile_city::kX12 + 1, zwtest::tile_city::kY12 + 1};
    bool complete = false;
    std::string error;
    for (auto _ : state) {
        std::error_code ec;
        std::filesystem::remove(loader->tile_path(key, false), ec);
        benchmark::DoNotOptimize(loader->get_tile(key, false, false, complete, error));
    }
    if (!complete) state.SkipWithError(("incomplete: " + error).c_str());
}
BENCHMARK(BM_get_tile_made_and_written)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// A cold start at the city: no data tile on disk, the sources' caches warm.
// As placing the session does up to its first region: the heights of the
// nine tiles (made), the reference height, then the region build while the
// tiles are deflated and written behind it, up to the files written. The
// loader's thread budget is the argument: the build's, with half of it for
// the writing behind; with 1 every tile is deflated on the calling thread
// before the build, one tile after the other. world_data_ms is up to the writing
// started (with 1: up to the files written).
kvo::WorldPatch cold_place(kvo::WorldLoader& loader, double& world_data_ms, std::string& error) {
    const auto t0 = std::chrono::steady_clock::now();
    loader.height_zoom = kvo::zoom_for_resolution(loader.origin.lat, 15.0, loader.elevation_source.zoom);
    kvo::TileBatch batch(loader);
    loader.load_heights(0.0, 0.0, error);
    batch.write_behind(error);
    world_data_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const kvo::TileFetch fetch = [&loader](int x, int y) { return loader.height_tile(x, y); };
    loader.origin.height = loader.reference_height =
        kvo::tile_height(fetch, static_cast<unsigned>(loader.height_zoom), loader.origin.lat, loader.origin.lon);
    kvo::WorldPatch region = kvo::region_build::build(loader, 0.0, 0.0, error, loader.env.worker_threads());
    batch.write(error);
    return region;
}

// The cold start alone (region) or up to the region cut into the chunks
// the session serves, as the world service publishes its first region
// before the server's session line (session).
void cold_start(benchmark::State& state, bool session) {
    (void)city_data();
    const int threads = static_cast<int>(state.range(0));
    double world_data_ms = 0, tiles = 0;
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        auto loader = city_loader();
        loader->data_dir = (city_data().dir / ("cold-" + std::to_string(threads))).string();
        std::filesystem::remove_all(loader->data_dir);
        loader->env.threads = threads;
        std::shared_ptr<kvo::world_service::PatchQuery> query;
        if (session) {
            query = std::make_shared<kvo::world_service::PatchQuery>(loader->env);
            query->set_origin(loader->origin.lat, loader->origin.lon);
            query->set_data_origin(loader->origin.lat, loader->origin.lon);
        }
        state.ResumeTiming();
        auto region = std::make_shared<const kvo::WorldPatch>(cold_place(*loader, world_data_ms, error));
        benchmark::DoNotOptimize(region->down.data());
        if (query) query->add_region(region);
        state.PauseTiming();
        tiles = loader->tiles_made;
        query.reset();
        region.reset();
        loader.reset();
        state.ResumeTiming();
    }
    if (tiles != 9) state.SkipWithError(("not nine tiles made: " + error).c_str());
    state.counters["tiles_made"] = tiles;
    state.counters["world_data_ms"] = world_data_ms / static_cast<double>(state.iterations());
}

void BM_cold_place(benchmark::State& state) { cold_start(state, false); }
BENCHMARK(BM_cold_place)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_cold_session(benchmark::State& state) { cold_start(state, true); }
BENCHMARK(BM_cold_session)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// The deflating alone: the nine tiles' sections written as one batch.
void BM_write_nine_tiles(benchmark::State& state) {
    (void)city_data();
    const int threads = static_cast<int>(state.range(0));
    std::vector<wd::DataTile> tiles;
    std::size_t raw = 0;
    const auto loader = city_loader();
    for (const wd::TileKey& key : zwtest::tile_city::keys()) {
        tiles.push_back(wd::read_tile(kvo::read_whole_file(loader->tile_path(key, false))));
        for (const wd::Section& s : tiles.back().sections) raw += s.bytes.size();
    }
    std::vector<const wd::DataTile*> all;
    for (const wd::DataTile& t : tiles) all.push_back(&t);
    for (auto _ : state) benchmark::DoNotOptimize(wd::write_tiles(all, true, threads));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));
    state.counters["raw_MB"] = static_cast<double>(raw) / 1e6;
}
BENCHMARK(BM_write_nine_tiles)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
