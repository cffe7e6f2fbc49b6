// The loader's sources on realistic inputs made here, offline:
// - elevation tiles read from the cache, decoded and stored (64 PNG tiles of
//   smooth terrain with a noisy low byte, as real terrarium tiles have);
// - the land-cover windows of one zoom-12 tile from a cached archive file of
//   36000 by 36000 pixels in deflated 256-pixel tiles: cutting alone, and
//   reading heads and tiles from the cache plus cutting;
// - a building pack written from 10 MB of gzip-compressed feature lines
//   (rate in MB/s of uncompressed text), and one level-14 cell of 1,000
//   outlines read back;
// - the map of a region box from 49 zoom-14 vector pieces of about 60 KB.
// Each runs on 1 and on 8 threads, every thread with its own loader.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "loader/building_packs.hpp"
#include "loader/cache_files.hpp"
#include "loader/world_loader.hpp"
#include "map/vector_map.hpp"
#include "util/bytes.hpp"
#include "model/elevation.hpp"
#include "model/geotiff_writer.hpp"
#include "model/vector_tile_writer.hpp"
#include "model/zlib_stream.hpp"
#include "testing/png_image.hpp"
#include "testing/gzip_text.hpp"

namespace fs = std::filesystem;

namespace {

// ---- scratch home and catalog ----

struct Home {
    fs::path dir;
    std::string catalog;
    std::string sources;
};

// The scratch folder's name, kept where nothing destroys it before the exit
// handler that removes the folder runs.
char g_scratch[] = "/tmp/zw-bench-sources-XXXXXX";

// Built once, on the first call. Initialising a function-local static is thread-safe, so with 8
// benchmark threads one runs the setup and the others wait until the folder, the environment
// variable and the catalog are ready.
const Home& home() {
    static const Home h = [] {
        Home out;
        // mkdtemp replaces the X's inside g_scratch itself, so the exit handler below sees the
        // final folder name through the same array.
        out.dir = mkdtemp(g_scratch);
        // The error_code overload keeps a failed removal from throwing, since an exception leaving
        // an exit handler would terminate the process.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(g_scratch, ec);
        });
        // This has to happen before any loader exists. It does, because every loader in these
        // benchmarks takes its constructor arguments from home().
        setenv("XDG_CACHE_HOME", (out.dir / "cache").c_str(), 1);
        out.sources = (out.dir / "sources").string();
        const std::string root = (out.dir / "archive").string();
        fs::create_directories(out.dir / "archive");
        out.catalog = (out.dir / "providers.json").string();
        // The stream is a temporary, so the catalog is flushed and closed at the end of this
        // statement, before any loader opens it. Of the three sources only the land-cover file is
        // written under archive: elevation tiles go straight into the cache, and vector pieces are
        // handed over in memory.
        std::ofstream(out.catalog) << R"({"elevation":[{"id":"dem","url":"file://)" << root
                                   << R"(/dem/{z}/{x}/{y}.png","encoding":"terrarium"}],)"
                                   << R"("landcover":[{"id":"lc","url":"file://)" << root << R"(/{cell}.tif"}],)"
                                   << R"("vector":[{"id":"vt","url":"file://)" << root
                                   << R"(/vt/{z}/{x}/{y}.pbf","zoom":14}]})";
        return out;
    }();
    return h;
}

// A figure of one thread's run (the counters would add up over threads).
benchmark::Counter avg(double v) { return benchmark::Counter(v, benchmark::Counter::kAvgThreads); }

// The splitmix64 step: neighbouring inputs give unrelated outputs, and the same input gives the
// same output. All noise here comes from it, so the inputs are identical from run to run and
// timings can be compared. Unsigned overflow in the multiplications wraps, as intended.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// ---- elevation tiles ----

constexpr int kZ = 13, kX0 = 4284, kY0 = 2863, kSide = 8;

// Fills the cache once per process, whichever thread arrives first. The loader made here serves
// only to tell the path under which a tile is cached, so the benchmark's own loaders find the
// files there.
void make_elevation_cache() {
    static const bool done = [] {
        kvo::WorldLoader loader(home().catalog, home().sources);
        std::vector<std::uint8_t> rgb(256 * 256 * 3);
        for (int tx = 0; tx < kSide; ++tx)
            for (int ty = 0; ty < kSide; ++ty) {
                for (int r = 0; r < 256; ++r)
                    for (int c = 0; c < 256; ++c) {
                        // Coordinates in tile units that run on across tile borders: column 255 of
                        // one tile is at 255/256 and column 0 of the next at 1.0, so the terrain
                        // has no seams.
                        const double gx = (tx * 256 + c) / 256.0, gy = (ty * 256 + r) / 256.0;
                        // Heights lie between about 440 and 1361 m: 900, plus or minus 400 and 60,
                        // plus noise below 1 m in steps of 1/64. The noise key packs the row above
                        // bit 20 and the column below it; both stay under 2048, so each pixel has
                        // its own key.
                        const double h = 900 + 400 * std::sin(gx * 1.3) * std::cos(gy * 0.9) +
                                         60 * std::sin(gx * 7.1 + gy * 5.3) +
                                         (mix(static_cast<std::uint64_t>(ty * 256 + r) << 20 | (tx * 256 + c)) % 64) /
                                             64.0;
                        // Terrarium encoding: the offset makes the value positive, red and green
                        // hold its whole part and blue the fraction in 1/256 m. A height of 900.5
                        // gives 33668.5, stored as red 131, green 132, blue 128.
                        const double v = h + 32768.0;
                        unsigned char* p = &rgb[(static_cast<std::size_t>(r) * 256 + c) * 3];
                        p[0] = static_cast<unsigned char>(static_cast<int>(v) / 256);
                        p[1] = static_cast<unsigned char>(static_cast<int>(v) % 256);
                        p[2] = static_cast<unsigned char>((v - std::floor(v)) * 256);
                    }
                kvo::write_cache_file(loader.elevation_tile_path(kZ, kX0 + tx, kY0 + ty), zwtest::stb_png(rgb, 256, 256));
            }
        return true;
    }();
    (void)done;
}

// The box of the cached tiles, just inside their edges.
void elevation_box(double& south, double& north, double& west, double& east) {
    // There are 8192 tiles along each axis at zoom 13. The lambda inverts the Web Mercator
    // projection, from a tile row, fractions included, to a latitude in degrees.
    const double n = std::ldexp(1.0, kZ);
    auto lat = [n](double y) { return std::atan(std::sinh(kvo::kPi * (1 - 2 * y / n))) * 180 / kvo::kPi; };
    // The inset of 0.01 tile keeps the box from touching a ninth column or row, which the cache
    // does not hold: x runs from 4284.01 to 4291.99, exactly eight columns.
    west = (kX0 + 0.01) / n * 360 - 180;
    east = (kX0 + kSide - 0.01) / n * 360 - 180;
    // Tile rows count southwards, so the smaller row gives the northern edge.
    north = lat(kY0 + 0.01);
    south = lat(kY0 + kSide - 0.01);
}

void BM_elevation_tiles_from_cache(benchmark::State& state) {
    make_elevation_cache();
    kvo::WorldLoader loader(home().catalog, home().sources);
    double s, n, w, e;
    elevation_box(s, n, w, e);
    std::string error;
    for (auto _ : state) {
        // The loader outlives the iterations, so its store is emptied to make every pass begin
        // without tiles.
        loader.height_tiles.clear();
        if (!loader.load_height_tiles(kZ, s, n, w, e, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(loader.height_tiles.size());
    }
    // One iteration loads 8 by 8 = 64 tiles, so the reported rate is in tiles per second.
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_elevation_tiles_from_cache)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// ---- land cover ----

// A tiled, deflated GeoTIFF of N45E006 at 1/12000 degree per pixel: every tile
// points at one of 16 distinct patches of classes.
void make_cover_archive() {
    // Makes the archive in memory, writes it out, then loads one zoom-12 box through a loader so
    // that the cache is filled before anything is timed.
    static const bool done = [] {
        constexpr std::uint32_t W = 36000, T = 256;
        // Rounded up, because the last tile of a row is only partly used: 36255 / 256 gives 141
        // tiles across and 19,881 in all.
        constexpr std::uint32_t across = (W + T - 1) / T, tiles = across * across;
        std::vector<std::vector<std::uint8_t>> blobs;
        for (int b = 0; b < 16; ++b) {
            std::vector<std::uint8_t> px(T * T);
            static const std::uint8_t classes[] = {10, 20, 30, 40, 50, 60, 80, 90};
            // Patches 13 pixels wide and 9 high share one class, which leaves runs for deflate to
            // compress. With r / 9 at most 28 and c / 13 at most 19, the keys of different patches
            // and blobs do not collide.
            for (std::uint32_t r = 0; r < T; ++r)
                for (std::uint32_t c = 0; c < T; ++c)
                    px[r * T + c] = classes[(mix((b * 1000 + r / 9) * 131 + c / 13) >> 7) % 8];
            blobs.push_back(kvo::zlib_compress(px, 6));
        }
        // Tags 324 and 325, at positions 7 and 8, are the tile offsets and byte counts and are
        // filled in below by index, so the order of this list matters. The last two entries set
        // the scale, 3 degrees over 36000 pixels, and tie the top left pixel to 6 east, 48 north.
        std::vector<kvo::TiffEntry> entries = {
            kvo::tiff_longs(256, {W}),         kvo::tiff_longs(257, {W}),   kvo::tiff_shorts(258, {8}),
            kvo::tiff_shorts(259, {8}),        kvo::tiff_shorts(277, {1}),  kvo::tiff_shorts(322, {T}),
            kvo::tiff_shorts(323, {T}),        kvo::tiff_longs(324, std::vector<std::uint32_t>(tiles)),
            kvo::tiff_longs(325, {}),          kvo::tiff_doubles(33550, {3.0 / W, 3.0 / W, 0.0}),
            kvo::tiff_doubles(33922, {0.0, 0.0, 0.0, 6.0, 48.0, 0.0})};
        std::vector<std::uint32_t> sizes;
        // The blob of tile t is picked by mix(t) % 16 here and again for the offsets; the two must
        // agree, or a tile's length would belong to another blob.
        for (std::uint32_t t = 0; t < tiles; ++t) sizes.push_back(static_cast<std::uint32_t>(blobs[mix(t) % 16].size()));
        entries[8] = kvo::tiff_longs(325, sizes);
        // Every tile points at one of the blobs after the directory.
        std::vector<std::uint32_t> blob_at;
        // The size of the file without pixel data is where the first blob will start. It can be
        // measured before the offsets are known because the placeholder array already has one
        // entry per tile; filling in the values does not change the length.
        auto at = static_cast<std::uint32_t>(kvo::write_tiff({entries}).size());
        for (const auto& b : blobs) {
            blob_at.push_back(at);
            at += static_cast<std::uint32_t>(b.size());
        }
        std::vector<std::uint32_t> offsets;
        for (std::uint32_t t = 0; t < tiles; ++t) offsets.push_back(blob_at[mix(t) % 16]);
        entries[7] = kvo::tiff_longs(324, offsets);
        std::vector<std::uint8_t> f = kvo::write_tiff({entries});
        // Appended in the order in which blob_at was computed.
        for (const auto& b : blobs) f.insert(f.end(), b.begin(), b.end());
        std::ofstream(home().dir / "archive" / "N45E006.tif", std::ios::binary)
            .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        // Fill the cache: heads and tiles of the zoom-12 tile come from it from now on.
        kvo::WorldLoader loader(home().catalog, home().sources);
        std::string error;
        // This tile lies near 8.5 east and 47.4 north, inside the one archive cell from 6 to 9
        // east and 45 to 48 north. Both benchmarks below use the same key, so they ask for what
        // was cached here.
        const kvo::world_data::GeoBox box = kvo::world_data::TileKey{12, 2145, 1433}.bounds();
        loader.land_cover_box(box.south, box.north, box.west, box.east, error);
        if (!error.empty()) std::fprintf(stderr, "land cover: %s\n", error.c_str());
        return true;
    }();
    (void)done;
}

void BM_cover_windows_cut(benchmark::State& state) {
    make_cover_archive();
    kvo::WorldLoader loader(home().catalog, home().sources);
    const kvo::world_data::GeoBox box = kvo::world_data::TileKey{12, 2145, 1433}.bounds();
    std::string error;
    // Heads and tiles are loaded before the loop, so only the cutting is timed.
    loader.land_cover_box(box.south, box.north, box.west, box.east, error);
    std::size_t pixels = 0;
    for (auto _ : state) {
        const auto windows = loader.cover_windows(loader.cover_files, box.south, box.north, box.west, box.east);
        pixels = windows.empty() ? 0 : windows[0].classes.size();
        benchmark::DoNotOptimize(windows.data());
    }
    state.counters["pixels"] = avg(static_cast<double>(pixels));
    state.counters["tiles"] = avg(loader.cover_tiles);
}
BENCHMARK(BM_cover_windows_cut)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_cover_windows_from_cache(benchmark::State& state) {
    make_cover_archive();
    kvo::WorldLoader loader(home().catalog, home().sources);
    const kvo::world_data::GeoBox box = kvo::world_data::TileKey{12, 2145, 1433}.bounds();
    std::string error;
    for (auto _ : state) {
        // Declared inside the loop so that no head or tile carries over, and every iteration reads
        // them from the cache again.
        kvo::WorldLoader::CoverFiles files;
        loader.land_cover(files, 0, box.south, box.north, box.west, box.east, error);
        const auto windows = loader.cover_windows(files, box.south, box.north, box.west, box.east);
        benchmark::DoNotOptimize(windows.data());
    }
    // The count covers all iterations. A single download would mean that the times include
    // fetching, so the result is reported as an error instead.
    if (loader.cover_downloads != 0) state.SkipWithError("the cache did not hold every tile");
}
BENCHMARK(BM_cover_windows_from_cache)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// ---- building packs ----

constexpr int kPx = 268, kPy = 179;

using zwtest::gzip;

// Feature lines as footprint downloads give them: a few properties and a
// ring of six positions (five corners and the closing one).
std::string feature_lines(std::size_t count, bool one_cell) {
    std::string text;
    // A line takes roughly 250 bytes (40,000 of them make about 10 MB), so 640 leaves room;
    // snprintf would cut a longer one short.
    char buf[640];
    // The pack is a zoom-9 tile, one of 512 across: column 268 starts at 8.4375 east and spans
    // about 0.703 degrees.
    const double west = kPx / 512.0 * 360 - 180, span = 360.0 / 512;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t h = mix(i);
        // For one cell, longitudes run from 8.4380 to just under 8.4480, inside the zoom-14 column
        // that starts at 8.4375 and is about 0.022 degrees wide. Otherwise they spread over the
        // whole pack.
        const double lon = one_cell ? 8.4380 + (h % 1000) * 1e-5 : west + (h % 1000000) * 1e-6 * span;
        const double lat = one_cell ? 47.2830 + (h >> 40 & 1023) * 1e-5 : 47.05 + ((h >> 20) % 1000000) * 4.2e-7;
        const double d = 0.0001 + (h % 7) * 1e-5;
        // The ring goes round a square of side d with a fifth corner raised to 1.4 d above the
        // middle of its top edge, then repeats the first position. A third of the features carry
        // -1.0 as height. The confidence digits are zero-padded, so 7 becomes 0.07.
        std::snprintf(buf, sizeof buf,
                      R"({"type":"Feature","properties":{"height":%.1f,"confidence":0.%02d},"geometry":{"type":)"
                      R"("Polygon","coordinates":[[[%.7f,%.7f],[%.7f,%.7f],[%.7f,%.7f],[%.7f,%.7f],[%.7f,%.7f],)"
                      R"([%.7f,%.7f]]]}})"
                      "\n",
                      (h % 3 == 0) ? -1.0 : 3.0 + (h % 250) * 0.1, static_cast<int>(h % 100), lon, lat, lon + d,
                      lat, lon + d, lat + d, lon + d / 2, lat + 1.4 * d, lon, lat + d, lon, lat);
        text += buf;
    }
    return text;
}

struct PackInput {
    std::string text;
    std::string gz;
};

// The plain text is kept beside the compressed one because the throughput is counted from its
// size.
const PackInput& pack_input() {
    static const PackInput in = [] {
        PackInput p;
        p.text = feature_lines(40000, false);
        p.gz = gzip(p.text);
        return p;
    }();
    return in;
}

void BM_write_building_pack(benchmark::State& state) {
    const PackInput& in = pack_input();
    // Each thread writes a file of its own; with a shared name, eight writers would overwrite one
    // another.
    const fs::path path = home().dir / ("write" + std::to_string(state.thread_index()) + ".pack");
    std::string error;
    for (auto _ : state)
        if (!kvo::write_building_pack(in.gz, kPx, kPy, path, nullptr, error)) state.SkipWithError(error.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.text.size()));
}
BENCHMARK(BM_write_building_pack)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_read_building_pack_cell(benchmark::State& state) {
    // Static, so one thread writes the pack and all threads then read the same file.
    static const fs::path path = [] {
        const fs::path p = home().dir / "cell.pack";
        std::string error;
        kvo::write_building_pack(gzip(feature_lines(1000, true)), kPx, kPy, p, nullptr, error);
        return p;
    }();
    double fx = 0, fy = 0;
    // Gives fractional tile coordinates; cutting off the fraction leaves the zoom-14 cell, which
    // is then passed as both ends of the range to read just that one.
    kvo::tile_xy(47.2830, 8.4380, 14, fx, fy);
    const auto x = static_cast<std::int32_t>(fx), y = static_cast<std::int32_t>(fy);
    std::vector<kvo::RawBuilding> outlines;
    for (auto _ : state) {
        outlines.clear();
        kvo::read_building_pack(path, kPx, kPy, x, y, x, y, outlines);
        benchmark::DoNotOptimize(outlines.data());
    }
    state.counters["outlines"] = avg(static_cast<double>(outlines.size()));
}
BENCHMARK(BM_read_building_pack_cell)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

// ---- vector pieces ----

using kvo::mvt::GeomWriter;
using kvo::mvt::Pb;

// A layer of the given keys, values and features, as the tile servers write it.
Pb layer(const std::string& name, const std::vector<std::string>& keys, const std::vector<Pb>& values,
         const std::vector<Pb>& features) {
    kvo::mvt::LayerWriter l(name, 4096);
    l.keys = keys;
    for (const Pb& v : values) l.values.push_back(v.b);
    l.features = features;
    return l.build();
}

// Field numbers of a vector tile feature: 1 id, 2 tags, 3 geometry type (2 for lines, 3 for
// polygons), 4 geometry. Tags come in pairs of a key index and a value index into the layer's
// lists.
Pb feature(std::uint64_t id, const std::vector<std::uint64_t>& tags, int type, const std::vector<std::uint64_t>& geom) {
    Pb f;
    f.u(1, id).packed(2, tags).u(3, static_cast<std::uint64_t>(type)).packed(4, geom);
    return f;
}

// A city tile: 1,500 buildings, 400 roads, 30 land-cover and 10 water areas.
std::string city_tile(std::uint64_t seed) {
    std::vector<Pb> buildings, roads, cover, water;
    for (int i = 0; i < 1500; ++i) {
        const std::uint64_t h = mix(seed * 100000 + static_cast<std::uint64_t>(i));
        // Starting at no more than 4039 and growing by at most 49, no corner goes beyond 4088 in
        // the tile's 4096 units.
        const int x = static_cast<int>(h % 4000) + 40, y = static_cast<int>((h >> 16) % 4000) + 40;
        const int w = 20 + static_cast<int>(h >> 32) % 30, d = 20 + static_cast<int>(h >> 40) % 30;
        const auto g = GeomWriter().part({{x, y}, {x + w, y}, {x + w, y + d}, {x, y + d}}, true).v;
        // Key 0 is render_height and the second number picks one of the eight values made below: 3
        // stands for 13.0. The modulus must match the length of that list; the same holds for the
        // class lists of the other layers.
        buildings.push_back(feature(static_cast<std::uint64_t>(i), {0, h % 8}, 3, g));
    }
    for (int i = 0; i < 400; ++i) {
        const std::uint64_t h = mix(seed * 200000 + static_cast<std::uint64_t>(i));
        std::vector<std::pair<int, int>> pts;
        int x = static_cast<int>(h % 4096), y = static_cast<int>((h >> 16) % 4096);
        for (int k = 0; k < 12; ++k) {
            pts.emplace_back(x, y);
            // Each step moves by -100 to 99 units per axis. The 77 keeps the keys for y apart from
            // those for x, as k stays below 12. A road may wander across the tile's edge.
            x += static_cast<int>(mix(h + static_cast<std::uint64_t>(k)) % 200) - 100;
            y += static_cast<int>(mix(h + 77 + static_cast<std::uint64_t>(k)) % 200) - 100;
        }
        roads.push_back(feature(static_cast<std::uint64_t>(i), {0, h % 5}, 2, GeomWriter().part(pts, false).v));
    }
    auto blob = [&](std::vector<Pb>& out, int count, std::uint64_t salt, int classes) {
        for (int i = 0; i < count; ++i) {
            const std::uint64_t h = mix(seed * 300000 + salt + static_cast<std::uint64_t>(i));
            const double cx0 = static_cast<double>(h % 3600) + 250, cy0 = static_cast<double>((h >> 16) % 3600) + 250;
            std::vector<std::pair<int, int>> pts;
            for (int k = 0; k < 40; ++k) {
                // Radii from 120 to 199 around centres from 250 to 3849 keep every corner between
                // 51 and 4048, inside the tile.
                const double a = k * 2 * kvo::kPi / 40, r = 120 + static_cast<double>(mix(h + k) % 80);
                pts.emplace_back(static_cast<int>(cx0 + r * std::cos(a)), static_cast<int>(cy0 - r * std::sin(a)));
            }
            out.push_back(feature(static_cast<std::uint64_t>(i), {0, h % static_cast<std::uint64_t>(classes)}, 3,
                                  GeomWriter().part(pts, true).v));
        }
    };
    blob(cover, 30, 1, 3);
    blob(water, 10, 2, 2);
    using kvo::mvt::vstr;
    std::vector<Pb> heights;
    for (int i = 0; i < 8; ++i) heights.push_back(kvo::mvt::vdouble(4.0 + 3.0 * i));
    const std::vector<std::uint8_t> tile = kvo::mvt::tile_of(
        {layer("building", {"render_height"}, heights, buildings),
         layer("transportation", {"class"}, {vstr("primary"), vstr("secondary"), vstr("minor"), vstr("service"), vstr("path")},
               roads),
         layer("landcover", {"class"}, {vstr("wood"), vstr("grass"), vstr("farmland")}, cover),
         layer("water", {"class"}, {vstr("lake"), vstr("river")}, water)});
    return std::string(tile.begin(), tile.end());
}

constexpr int kMapX0 = 8576, kMapY0 = 5735;

// One read-only set of pieces for all threads: each loader holds a shared pointer to it, so the
// tiles are made once and not copied per thread.
std::shared_ptr<const kvo::WorldLoader::TileData> map_pieces() {
    static const std::shared_ptr<const kvo::WorldLoader::TileData> t = [] {
        auto d = std::make_shared<kvo::WorldLoader::TileData>();
        d->vector.zoom = 14;
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 7; ++x)
                d->vector.pieces.push_back({kMapX0 + x, kMapY0 + y, city_tile(static_cast<std::uint64_t>(y * 7 + x))});
        return std::shared_ptr<const kvo::WorldLoader::TileData>(d);
    }();
    return t;
}

void BM_map_tiles_region(benchmark::State& state) {
    kvo::WorldLoader loader(home().catalog, home().sources);
    loader.loaded_tiles = {map_pieces()};
    const double n = std::ldexp(1.0, 14);
    auto lat = [n](double y) { return std::atan(std::sinh(kvo::kPi * (1 - 2 * y / n))) * 180 / kvo::kPi; };
    // From 0.01 to 6.99 tiles past the first column, so the box touches exactly the 7 by 7 pieces
    // held in memory and no neighbour.
    const double west = (kMapX0 + 0.01) / n * 360 - 180, east = (kMapX0 + 6.99) / n * 360 - 180;
    const double north = lat(kMapY0 + 0.01), south = lat(kMapY0 + 6.99);
    loader.origin = {(north + south) / 2, (west + east) / 2, 400.0};
    std::string error;
    std::size_t lines = 0, buildings = 0;
    for (auto _ : state) {
        // A fresh map per iteration, so the line and building counts below are those of a single
        // call.
        kvo::VectorMap map;
        if (!loader.map_tiles(south, north, west, east, map, error)) state.SkipWithError(error.c_str());
        lines = map.lines.size();
        buildings = map.buildings.size();
    }
    std::size_t bytes = 0;
    for (const auto& p : map_pieces()->vector.pieces) bytes += p.bytes.size();
    state.counters["pieces"] = avg(static_cast<double>(loader.map_tile_store.size()));
    state.counters["piece_kB"] = avg(static_cast<double>(bytes) / 49 / 1000);
    state.counters["lines"] = avg(static_cast<double>(lines));
    state.counters["buildings"] = avg(static_cast<double>(buildings));
}
BENCHMARK(BM_map_tiles_region)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
