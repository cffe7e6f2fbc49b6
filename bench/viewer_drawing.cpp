// The viewer's drawing data beside the building packs: terrain chunk meshes
// of a whole region grid, the sun shade map and the road decks over the
// synthetic city region (its map burned in by the map stages), and the far
// horizon read from one degree of level-data blocks.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/level_city.hpp"
#include "loader/map_stages.hpp"
#include "testing/synthetic_city.hpp"
#include "map/road_map.hpp"
#include "model/grid_cells.hpp"
#include "model/terrain.hpp"
#include "native/far_horizon.hpp"
#include "native/road_decks.hpp"
#include "native/sun_shade.hpp"
#include "native/terrain_mesh.hpp"

namespace {

namespace fs = std::filesystem;
namespace wf = kvo::world_format;
namespace city = zwtest::level_city;

// ---- Terrain chunk meshes: 641 x 641 heights, chunks of 32 cells, strides 1, 4 and 8.

void BM_TerrainChunkMeshes(benchmark::State& state) {
    const int size = 641;
    std::vector<float> down;
    for (int j = 0; j < size; ++j)
        for (int k = 0; k < size; ++k)
            down.push_back(static_cast<float>(-(40 * std::sin(j / 37.0) * std::cos(k / 53.0) + 0.01 * ((j * 7 + k * 13) % 97))));
    const std::vector<kvo::TerrainLod> lods{{1, 0, 600}, {4, 600, 1800}, {8, 1800, 6000}};
    std::size_t count = 0;
    for (auto _ : state) {
        const auto meshes = kvo::terrain_chunk_meshes(down, size, 0, 0, 15, 32, lods);
        count = meshes.size();
        benchmark::DoNotOptimize(meshes.data());
    }
    state.counters["meshes"] = static_cast<double>(count);
    // Wall time per mesh (shown in seconds with an SI prefix: "54u" is 54 us).
    state.counters["per_mesh"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TerrainChunkMeshes)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The city region: 641 nodes 15 m apart, the map stages run once.

struct City {
    std::shared_ptr<const kvo::WorldPatch> region;
    std::shared_ptr<const kvo::Terrain> terrain;
    std::shared_ptr<const kvo::Terrain> hills;  // the same ground four times as steep
};

const City& city_region() {
    static const City c = [] {
        zwtest::CityInputs in = zwtest::synthetic_city();
        auto region = std::make_shared<kvo::WorldPatch>(std::move(in.region));
        kvo::apply_vector_map(*region, std::move(in.map), std::move(in.extras), false, 0.0, {}, 8);
        City out;
        out.terrain = std::make_shared<const kvo::Terrain>(static_cast<kvo::TerrainGrid>(*region));
        std::vector<double> steep = region->down;
        for (double& d : steep) d *= 4;
        out.hills = std::make_shared<const kvo::Terrain>(region->n0, region->e0, region->step, region->size,
                                                         std::move(steep));
        out.region = std::move(region);
        return out;
    }();
    return c;
}

void BM_SunShade(benchmark::State& state) {
    const City& c = city_region();
    const bool objects = state.range(0) != 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto map = kvo::sun_shade_map(c.region, *c.terrain, 150, -200, 1, 256, {0.55, 0.45, 0.7}, objects,
                                            objects);
        bytes = map.bytes.size();
        benchmark::DoNotOptimize(map.bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SunShade)->Arg(1)->Arg(0)->ArgName("trees_and_houses")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoadDecks(benchmark::State& state) {
    const City& c = city_region();
    std::size_t deck = 0, walls = 0;
    for (auto _ : state) {
        const auto d = kvo::road_deck_triangles(*c.region, *c.hills, 150, -200, static_cast<double>(state.range(0)));
        deck = d.deck.size();
        walls = d.walls.size();
        benchmark::DoNotOptimize(d.deck.data());
    }
    double metres = 0;
    for (const kvo::RoadLine& l : c.region->roads->lines)
        for (std::size_t i = 0; i + 3 < l.points.size(); i += 2)
            metres += std::hypot(l.points[i + 2] - l.points[i], l.points[i + 3] - l.points[i + 1]);
    state.counters["lines"] = static_cast<double>(c.region->roads->lines.size());
    state.counters["line_km"] = metres / 1000;
    state.counters["deck_triangles"] = static_cast<double>(deck / 9);
    state.counters["wall_triangles"] = static_cast<double>(walls / 18);
}
BENCHMARK(BM_RoadDecks)->Arg(1500)->Arg(0)->ArgName("radius")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The far horizon: 769 nodes 60 m apart from one degree of blocks, 8
// cells a side: heights on 64 x 64 nodes and cover on 128 x 128 per cell,
// built-up bytes on 64 x 64 of each of the three planes.

constexpr double kLat = 47.5, kLon = 8.5;

struct Levels {
    fs::path dir;
    Levels() {
        dir = fs::temp_directory_path() / ("zw-bench-viewer-drawing-" + std::to_string(getpid()));
        fs::remove_all(dir);
        const city::BlockFrame frame{47, 8, 8};
        const auto height = [](double lat, double lon) { return 600.0 + 250.0 * std::sin(lat * 40) * std::cos(lon * 31); };
        const auto cover = [](double lat, double lon) { return 10 * (1 + static_cast<int>(lat * 997 + lon * 113) % 6); };
        std::map<city::BlockFrame::Cell, wf::Bytes> built;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                wf::ClassGrid b{64, 192, {}};
                for (int i = 0; i < 64 * 192; ++i) b.classes.push_back(static_cast<std::uint8_t>((i * 13 + c) % 251));
                built[{r, c}] = wf::encode_classes(b);
            }
        city::write_block(dir, frame, "HGT", city::grid_cells(frame, 47, 47.999, 8, 8.999, 64, height, true),
                          wf::height_meta(0.1f, 0));
        city::write_block(dir, frame, "CLS", city::grid_cells(frame, 47, 47.999, 8, 8.999, 128, cover, false));
        city::write_block(dir, frame, "FARB", built);
    }
    ~Levels() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Levels& levels() {
    static const Levels l;
    return l;
}

// range(0): threads; range(1): 1 to open the level data afresh every time.
void BM_HorizonBuild(benchmark::State& state) {
    const std::string dir = levels().dir.string();
    const int threads = static_cast<int>(state.range(0));
    const bool cold = state.range(1) != 0;
    kvo::forget_levels();
    for (auto _ : state) {
        if (cold) kvo::forget_levels();
        const auto grid = kvo::horizon_build(dir, "", kLat, kLon, 400, 0, 0, 60, 769, 16, threads);
        if (!grid || !grid->built) state.SkipWithError("no horizon");
        benchmark::DoNotOptimize(grid->heights.data());
    }
}
BENCHMARK(BM_HorizonBuild)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({4, 1})
    ->ArgNames({"threads", "cold"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
