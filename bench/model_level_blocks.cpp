// Map-block decoding: one dense cell of buildings or roads (verification,
// geometry decoding and conversion to degrees) on 1 and 8 threads, the
// uncached ground reader's decoder, and a repeated building query that only
// walks the reader cache and copies.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

#include "buildings_generated.h"
#include "ground_generated.h"
#include "roads_generated.h"
#include "model/container.hpp"
#include "model/level_blocks.hpp"
#include "model/level_writer.hpp"

namespace wf = kvo::world_format;
namespace fb = kvo::fb;
namespace lb = kvo::level_blocks;

namespace {

// Both start coordinates of a footprint are reduced to below this side length, 2^24 = 16777216
// units.
constexpr std::int32_t kSide = 1 << 24;

// Builds one zigzag part whose start depends on k alone, so a cell has the same bytes in every
// run. Points alternate between two columns and climb 700 units per pair: from (x, y) they go to
// (x + 913, y), (x + 26, y + 700) and (x + 939, y + 700).
wf::Geometry footprint(int k, int points) {
    wf::Geometry g;
    g.parts.emplace_back();
    // The products are plain int, so k may not pass 20505. The largest used here, 19999, gives
    // 19999 * 104729 = 2094475271, just under the limit of 2147483647.
    const std::int32_t x = (k * 7919) % (kSide - 4096), y = (k * 104729) % (kSide - 4096);
    for (int i = 0; i < points; ++i)
        g.parts[0].push_back({x + (i % 2) * 900 + i * 13, y + (i / 2) * 700});
    return g;
}

// Copies the finished buffer out, because the builder owns that memory and dies with the calling
// function. FlatBuffers wants an ident of exactly four characters.
template <class Root>
wf::Bytes finish(flatbuffers::FlatBufferBuilder& fbb, flatbuffers::Offset<Root> root, const char* ident) {
    fbb.Finish(root, ident);
    return wf::Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

wf::Bytes building_cell(int n) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::BuildingFeature>> fs;
    for (int k = 0; k < n; ++k) {
        // The geometry has to be complete before the feature that refers to it starts, as
        // FlatBuffers does not allow nested table building.
        const auto geo = wf::build_geometry(fbb, footprint(k, 6));
        fs.push_back(fb::CreateBuildingFeature(fbb, static_cast<std::uint64_t>(k + 1), 0x00070001,
                                               flatbuffers::Offset<fb::Geometry>(geo.o), 9.0f, 0.0f, 3, 0));
    }
    return finish(fbb, fb::CreateBuildingBlock(fbb, fbb.CreateVector(fs)), "BLDG");
}

// With 24 points a road, the benchmark's 5000 roads hold 120000 points, as many as its 20000
// buildings of 6 points, but spread over a quarter of the features.
wf::Bytes road_cell(int n) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::RoadFeature>> fs;
    for (int k = 0; k < n; ++k) {
        const auto geo = wf::build_geometry(fbb, footprint(k, 24));
        fs.push_back(fb::CreateRoadFeature(fbb, static_cast<std::uint64_t>(k + 1), 0x00020006,
                                           flatbuffers::Offset<fb::Geometry>(geo.o), 6.0f, 2));
    }
    return finish(fbb, fb::CreateRoadBlock(fbb, fbb.CreateVector(fs)), "ROAD");
}

wf::Bytes ground_cell(int n) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<fb::GroundFeature>> fs;
    for (int k = 0; k < n; ++k) {
        const auto geo = wf::build_geometry(fbb, footprint(k, 40));
        fs.push_back(fb::CreateGroundFeature(fbb, 0, 0x00060002, flatbuffers::Offset<fb::Geometry>(geo.o)));
    }
    return finish(fbb, fb::CreateGroundBlock(fbb, fbb.CreateVector(fs)), "GRND");
}

const lb::CellFrame kFrame{4, 47, 8, 1, 2};

void BM_DecodeBuildings(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count. The
    // static cell is built on the first call only, and outside the timed loop.
    static const wf::Bytes cell = building_cell(20000);
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(lb::decode_buildings(cell, kFrame, threads));
    state.SetItemsProcessed(state.iterations() * 20000);
}
// Wall time is the measure here: by default the library counts the CPU time of the calling thread,
// which would miss work done on other threads.
BENCHMARK(BM_DecodeBuildings)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeRoads(benchmark::State& state) {
    static const wf::Bytes cell = road_cell(5000);
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(lb::decode_roads(cell, kFrame, threads));
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_DecodeRoads)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeGround(benchmark::State& state) {
    static const wf::Bytes cell = ground_cell(5000);
    for (auto _ : state) benchmark::DoNotOptimize(lb::decode_ground(cell, kFrame));
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_DecodeGround)->Unit(benchmark::kMillisecond);

// A 2 x 2 block of 5000 buildings per cell; after the first call every query
// is served from the reader cache.
void BM_CachedBuildings(benchmark::State& state) {
    // The process id keeps two runs at the same time out of each other's directory. Each call of
    // this function writes the directory again and deletes it at the end.
    const auto dir = std::filesystem::temp_directory_path() / ("zw_bench_level_blocks_" + std::to_string(::getpid()));
    {
        wf::LevelFile f;
        // Two cells per degree and two rows and columns make the block exactly one degree square,
        // the same 47..48 N, 8..9 E that the queries ask for.
        f.cells_per_degree = 2;
        f.south = 47;
        f.west = 8;
        f.rows = 2;
        f.cols = 2;
        const auto cell = building_cell(5000);
        // All four cells get the same bytes, so ids 1 to 5000 occur once in each cell.
        wf::write_level_file(wf::block_file_path(dir, 47, 8, "BLDG"), f,
                             {{{0, 0}, cell}, {{0, 1}, cell}, {{1, 0}, cell}, {{1, 1}, cell}});
    }
    const auto ld = std::make_shared<const kvo::LevelData>(dir.string());
    // This untimed query takes the cost of reading and decoding, so the loop starts with a filled
    // cache.
    benchmark::DoNotOptimize(ld->buildings(47.0, 48.0, 8.0, 9.0));
    for (auto _ : state) benchmark::DoNotOptimize(ld->buildings(47.0, 48.0, 8.0, 9.0));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CachedBuildings)->Unit(benchmark::kMillisecond);

}  // namespace
