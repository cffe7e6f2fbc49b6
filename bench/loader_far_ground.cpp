// The far ground: built from level data on 1 and 8 threads and from zoom-9
// data tiles, the deflating of those tiles on 1 and 8 threads, and its 144
// far chunks written and read back.
//
// The level data hold one degree of detail blocks: heights (64 x 64 nodes
// per eighth of a degree, about 200 m apart), land cover (128 x 128), the
// far-building grid and 6,400 far records. Each level-data run starts from a
// fresh LevelData, so its cells are read and decoded as in the first far
// ground of a session. The data tiles are four complete zoom-9 files, each
// with 4 x 4 zoom-11 elevation tiles and a land-cover window of 0.0008-degree
// pixels, read and decoded on every run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loader/far_ground.hpp"
#include "testing/level_city.hpp"
#include "loader/world_loader.hpp"
#include "model/climate_map.hpp"
#include "model/grid_cells.hpp"
#include "model/level_data.hpp"
#include "model/tile_layers.hpp"
#include "wire/far_chunks.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = kvo::world_data;
namespace wf = kvo::world_format;
namespace city = zwtest::level_city;

// The centre of the one-degree block from 47 to 48 north and 8 to 9 east that write_levels fills.
// A far ground of about 23 km each way reaches roughly 0.21 degrees in latitude and 0.31 in
// longitude, so one block covers it.
const kvo::GeoPoint kOrigin{47.5, 8.5, 0.0};
// With 12 chunks a side (144 in all), the indices run from -6 to 5 on both axes.
constexpr std::int32_t kFirst = -6;  // the far ground centred on the origin

// Heights in metres between 350 and 850. The degrees go straight into sin and cos as radians, so a
// wave is about 0.16 degrees long in latitude and 0.2 in longitude, and the block holds several.
double ground(double lat, double lon) { return 600.0 + 250.0 * std::sin(lat * 40.0) * std::cos(lon * 31.0); }

// Fills an 8 by 8 grid of cells, each an eighth of a degree, with four kinds of content. Row r
// counts north from 47 and column c east from 8. All values are computed, so every run measures
// the same data.
void write_levels(const fs::path& dir) {
    const city::BlockFrame frame{47, 8, 8};
    std::map<city::BlockFrame::Cell, wf::Bytes> heights, classes, built, far;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            wf::HeightGrid h{64, 64, {}};
            // Nodes sit at the middle of their squares, hence the 0.5: for r = 4, y = 0 the
            // latitude is 47 + (4 + 0.5 / 64) / 8, about 47.501. Heights are stored as whole
            // tenths of a metre, 600 m as 6000, which must agree with the 0.1 given to height_meta
            // below.
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x)
                    h.heights.push_back(static_cast<std::int32_t>(
                        std::lround(10 * ground(47 + (r + (y + 0.5) / 64) / 8, 8 + (c + (x + 0.5) / 64) / 8))));
            heights[{r, c}] = wf::encode_heights(h);
            wf::ClassGrid k{128, 128, {}};
            // Classes 10 to 60 in runs of seven pixels. As 128 is no multiple of 7, the runs shift
            // from one pixel row to the next, and r shifts them again between cells.
            for (int i = 0; i < 128 * 128; ++i) k.classes.push_back(static_cast<std::uint8_t>(10 * (1 + (i / 7 + r) % 6)));
            classes[{r, c}] = wf::encode_classes(k);
            wf::ClassGrid b{64, 192, {}};
            // Values 0 to 6 that change at every entry, so there are no runs: with c = 0 they go
            // 0, 6, 5, 4 and so on.
            for (int i = 0; i < 64 * 192; ++i) b.classes.push_back(static_cast<std::uint8_t>((i * 13 + c) % 7));
            built[{r, c}] = wf::encode_classes(b);
            // A four-byte count, low byte first, then 12 bytes a record: 1204 bytes for 100
            // records. The count fits in the first byte; a count above 255 would need the others
            // set too.
            wf::Bytes items(4 + 12 * 100);
            items[0] = 100;
            for (int k = 0; k < 100; ++k) {
                std::uint8_t* p = items.data() + 4 + 12 * k;
                // Spreads the records over the 16-bit range of each axis, wrapping at 65536: k =
                // 11 gives x = 72083 - 65536 = 6547. Both are stored low byte first, so x = 6553
                // (0x1999) becomes 0x99, 0x19.
                const int x = (k * 6553) % 65536, y = (k * 40503) % 65536;
                p[0] = static_cast<std::uint8_t>(x);
                p[1] = static_cast<std::uint8_t>(x >> 8);
                p[2] = static_cast<std::uint8_t>(y);
                p[3] = static_cast<std::uint8_t>(y >> 8);
                for (int q = 4; q < 12; ++q) p[q] = static_cast<std::uint8_t>(k + q);
            }
            far[{r, c}] = items;
        }
    city::write_block(dir, frame, "HGT", heights, wf::height_meta(0.1f, 0));
    city::write_block(dir, frame, "CLS", classes);
    city::write_block(dir, frame, "FARB", built);
    city::write_block(dir, frame, "FARX", far);
}

// The four zoom-9 tiles around the origin.
std::vector<wd::DataTile> far_tiles() {
    std::vector<wd::DataTile> tiles;
    // Metres in a degree of longitude, which shrink with the cosine of the latitude: about 75 km
    // here against 111 km for latitude. Without this the box would be too narrow from west to
    // east.
    const double c = kvo::kMetresPerDegree * std::cos(kOrigin.lat * kvo::kPi / 180.0);
    const double half = 23140.0;
    // The box straddles tile edges, which is why it takes several tiles: the edge between columns
    // 267 and 268 lies at 8.4375 east, just west of the origin.
    const auto keys = wd::tiles_covering(wd::GeoBox{kOrigin.lat - half / kvo::kMetresPerDegree,
                                                    kOrigin.lat + half / kvo::kMetresPerDegree,
                                                    kOrigin.lon - half / c, kOrigin.lon + half / c},
                                         9);
    for (const wd::TileKey& key : keys) {
        wd::HeightsLayer layer;
        layer.zoom = 11;
        // Zoom 11 is two levels below zoom 9, so each tile splits into four by four. Column 268
        // holds the zoom-11 columns 1072 to 1075.
        layer.k = 4;
        layer.x = 4 * key.x;
        layer.y = 4 * key.y;
        // The sub-tiles are appended row by row, with j outside and i inside; swapping the loops
        // would put the heights in the wrong places.
        for (std::uint32_t j = 0; j < 4; ++j)
            for (std::uint32_t i = 0; i < 4; ++i) {
                std::vector<std::uint32_t> codes(wd::kSubtileCodes);
                for (std::uint32_t p = 0; p < codes.size(); ++p) {
                    // Uses the pixel's index in the whole zoom-11 map, so the slope runs on across
                    // sub-tile and tile edges. The first pixel of tile 268, 179 gets 500 + 2744.32
                    // + 3665.92 = 6910.24 m, which the fmod below brings to 2910.24.
                    const double h = 500.0 + ((layer.x + i) * 256 + p % 256) * 0.01 + ((layer.y + j) * 256 + p / 256) * 0.02;
                    // Height plus 32768, in steps of 1/256 m. The fmod keeps heights under 4000 m,
                    // so a code stays below 9,412,608 and fits in 24 bits.
                    codes[p] = static_cast<std::uint32_t>((std::fmod(h, 4000.0) + 32768.0) * 256.0);
                }
                layer.subtiles.push_back(std::move(codes));
            }
        const wd::GeoBox b = key.bounds();
        kvo::CoverWindow w;
        w.name = "N45E006";
        w.image_width = w.image_height = 3750;
        w.west = 6.0;
        w.north = 48.0;
        w.pixel_width = w.pixel_height = 0.0008;
        w.col = static_cast<std::int32_t>(std::floor((b.west - 6.0) / 0.0008));
        w.row = static_cast<std::int32_t>(std::floor((48.0 - b.north) / 0.0008));
        // The extra pixel makes up for rounding the start down. Tile 268 begins at pixel 3046.875
        // and is 878.9 wide, so it ends inside pixel 3925: from 3046 that takes 880 columns, where
        // the rounded-up width alone gives 879.
        w.width = static_cast<std::int32_t>(std::ceil((b.east - b.west) / 0.0008)) + 1;
        w.height = static_cast<std::int32_t>(std::ceil((b.north - b.south) / 0.0008)) + 1;
        // The product is taken in 64 bits, and exactly width times height classes are pushed, row
        // after row, in runs of 97.
        for (std::int64_t p = 0; p < std::int64_t{w.width} * w.height; ++p)
            w.classes.push_back(static_cast<std::uint8_t>(10 * (1 + (p / 97) % 6)));
        wd::DataTile tile;
        tile.key = key;
        tile.sections.push_back(wd::Section{wd::kTagHeightsFar, 1, wd::encode_heights(layer)});
        tile.sections.push_back(wd::Section{wd::kTagCoverFar, 1, wd::encode_cover({w})});
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

// The four zoom-9 tiles around the origin, complete and fresh.
void write_tiles(kvo::WorldLoader& loader) {
    // The loader itself names each path, so the files land where it looks for them later; its
    // data_dir must be set before this call.
    for (const wd::DataTile& tile : far_tiles()) {
        const fs::path path = loader.tile_path(tile.key, false);
        fs::create_directories(path.parent_path());
        const auto bytes = wd::write_tile(tile, true);
        FILE* f = std::fopen(path.c_str(), "wb");
        // Stops the whole program, since a run with a tile absent would time something else.
        if (!f) std::abort();
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

std::shared_ptr<kvo::ClimateMap> climate_map() {
    auto m = std::make_shared<kvo::ClimateMap>();
    m->width = m->height = 200;
    m->lon0 = 7.0;
    m->lat0 = 49.0;
    m->step = 0.01;
    // Classes 1 to 29 in turn, never 0, over 200 steps of 0.01 degrees, which is two degrees each
    // way.
    for (int i = 0; i < 200 * 200; ++i) m->cells.push_back(static_cast<std::uint8_t>(1 + i % 29));
    return m;
}

// The folder shared by the benchmarks here, removed at exit. The process id in its name keeps two
// runs at the same time apart, and the constructor first clears what an earlier process with the
// same id may have left.
struct Scratch {
    fs::path dir;
    std::shared_ptr<kvo::ClimateMap> climate = climate_map();
    Scratch() {
        dir = fs::temp_directory_path() / ("zw-bench-far-ground-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The loader makes its folders under the scratch folder, not the user's cache.
        setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        write_levels(dir / "levels");
    }
    ~Scratch() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Scratch& scratch() {
    // Made at the first call, not at program start, so a run filtered to BM_WriteFarTiles writes
    // no files.
    static Scratch s;
    return s;
}

void BM_FarGroundFromLevels(benchmark::State& state) {
    Scratch& s = scratch();
    const int threads = static_cast<int>(state.range(0));
    std::size_t boxes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Opening the level data stays out of the time; reading and decoding the cells happens
        // inside the timed call.
        auto levels = std::make_unique<kvo::LevelData>((s.dir / "levels").string());
        state.ResumeTiming();
        const kvo::FarGround far = kvo::far_from_level_data(*levels, s.climate.get(), kOrigin, kFirst, kFirst, threads);
        if (!far.valid) state.SkipWithError("no far ground");
        boxes = far.boxes.size();
        benchmark::DoNotOptimize(far.heights.data());
    }
    state.counters["boxes"] = static_cast<double>(boxes);
}
// Wall time is what counts, because the processor time of the calling thread would leave out work
// done on other threads.
BENCHMARK(BM_FarGroundFromLevels)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FarGroundFromTiles(benchmark::State& state) {
    Scratch& s = scratch();
    fs::create_directories(s.dir / "data" / "maps");
    kvo::WorldLoader loader((s.dir / "data" / "maps" / "providers.json").string(), (s.dir / "sources").string());
    // Set before write_tiles below, which asks this loader for its paths.
    loader.data_dir = (s.dir / "tiles").string();
    loader.origin = kOrigin;
    loader.climate = s.climate;
    write_tiles(loader);
    for (auto _ : state) {
        std::string error;
        const auto far = loader.far_ground(kFirst, kFirst, error);
        if (!far) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(far->heights.data());
    }
    // Shows whether the prepared files were used: a count above zero means the loader made tiles
    // itself during the run.
    state.counters["tiles_made"] = loader.tiles_made;
}
BENCHMARK(BM_FarGroundFromTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The deflating of the four tiles as the far ground's making writes them:
// one batch on the loader's thread budget of 1 or 8 threads.
void BM_WriteFarTiles(benchmark::State& state) {
    const std::vector<wd::DataTile> tiles = far_tiles();
    std::vector<const wd::DataTile*> all;
    std::size_t raw = 0;
    for (const wd::DataTile& t : tiles) {
        // Points into tiles, which must not grow or go away while the batch is being written.
        all.push_back(&t);
        for (const wd::Section& s : t.sections) raw += s.bytes.size();
    }
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(wd::write_tiles(all, true, threads));
    // Counts the section bytes before deflating, so the rate is input handled and does not change
    // with how well the data compress.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));
    state.counters["raw_MB"] = static_cast<double>(raw) / 1e6;
}
BENCHMARK(BM_WriteFarTiles)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

const kvo::FarGround& far_ground() {
    // Built once, on first use and before the timed loops of the chunk benchmarks, which share it.
    // The reference stays valid until the program exits.
    static const kvo::FarGround far = [] {
        Scratch& s = scratch();
        kvo::LevelData levels((s.dir / "levels").string());
        return kvo::far_from_level_data(levels, s.climate.get(), kOrigin, kFirst, kFirst, 8);
    }();
    return far;
}

// Makes one chunk for each index pair from the far ground's own corner i0, j0, so the map holds
// the full square that read_far_chunk is given below.
kvo::ChunkMap write_chunks(const kvo::FarGround& far) {
    kvo::ChunkMap chunks;
    for (std::int32_t i = far.i0; i < far.i0 + kvo::far_chunks_per_side; ++i)
        for (std::int32_t j = far.j0; j < far.j0 + kvo::far_chunks_per_side; ++j)
            chunks[kvo::ChunkKey{1, i, j}] = *kvo::write_far_chunk(far, i, j, 1);
    return chunks;
}

void BM_WriteFarChunks(benchmark::State& state) {
    const kvo::FarGround& far = far_ground();
    for (auto _ : state) benchmark::DoNotOptimize(write_chunks(far));
    std::size_t bytes = 0;
    // The encoded size is summed after the loop on a fresh map, so the time covers making the
    // chunks but not turning them into bytes.
    for (const auto& [key, c] : write_chunks(far)) bytes += kvo::wp::write_chunk(c).size();
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteFarChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFarChunks(benchmark::State& state) {
    const kvo::ChunkMap chunks = write_chunks(far_ground());
    for (auto _ : state) {
        std::string error;
        // The corner must be the one the chunks were made from, as they are looked up by their
        // index.
        const auto far = kvo::read_far_chunk(chunks, kFirst, kFirst, error);
        if (!far) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(far->heights.data());
    }
}
BENCHMARK(BM_ReadFarChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
