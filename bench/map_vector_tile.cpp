// Vector tile decoding and conversion into a region's map, on a synthetic
// tile of realistic size (about 70 000 points in four layers); the decoding
// beside GDAL's MVT driver in the same run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "map/vector_map.hpp"
#include "map/vector_tile.hpp"
#include "testing/vector_tile_writer.hpp"

namespace {

using zwtest::LayerWriter;
using zwtest::vstr;

// The encoded tile with the counts of what went into it; the benchmarks derive their rates from
// these counts and not from the decoder's output.
struct Fixture {
    std::vector<std::uint8_t> bytes;
    std::size_t features = 0;
    std::size_t points = 0;
};

// Built on first use and then only read. Initialisation of a function-local static is thread-safe,
// so the eight-thread runs can share it. The fixed seed gives the same tile in every run.
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture fx;
        std::uint32_t seed = 7;
        // A linear congruential generator that relies on unsigned wrap-around. The low eight bits
        // are dropped because they repeat after short periods. The result lies in 0 to range - 1,
        // so range must be positive.
        auto rnd = [&seed](int range) {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(range));
        };
        const char* classes[] = {"primary", "secondary", "minor", "service", "path", "rail", "track", "tertiary"};
        LayerWriter tr("transportation");
        for (int i = 0; i < 2000; ++i) {
            std::vector<std::pair<int, int>> pts;
            // Starts lie between -150 and 4249 and each step moves up to 40 units per axis, so
            // some lines begin or run outside the 0 to 4095 square that the other layers draw
            // their positions from.
            int x = rnd(4400) - 150, y = rnd(4400) - 150;
            for (int k = 0; k < 20; ++k) {
                pts.push_back({x, y});
                x += rnd(81) - 40;
                y += rnd(81) - 40;
            }
            fx.points += pts.size();
            // Type 2 is a line string. The remainders mix the tags: every fifth road has oneway
            // -1, every 23rd is a bridge, and 97 street names repeat over the 2000 roads.
            tr.feature(2,
                       {{"class", vstr(classes[i % 8])},
                        {"oneway", zwtest::vint(i % 5 == 0 ? -1 : 0)},
                        {"brunnel", vstr(i % 23 == 0 ? "bridge" : "")},
                        {"layer", zwtest::vint(i % 3)},
                        {"name", vstr("Street " + std::to_string(i % 97))}},
                       zwtest::GeomWriter().part(pts, false).v);
        }
        LayerWriter bld("building");
        for (int i = 0; i < 4000; ++i) {
            const int x = rnd(4000), y = rnd(4000), w = 10 + rnd(30), h = 10 + rnd(30);
            fx.points += 4;
            // Type 3 is a polygon. The four corners are given once and the ring is marked closed,
            // so the first corner is not repeated and counts once in points.
            bld.feature(3, {{"render_height", zwtest::vdouble(3.0 + (i % 20))}, {"render_min_height", zwtest::vint(0)}},
                        zwtest::GeomWriter().part({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, true).v);
        }
        LayerWriter lc("landcover");
        const char* covers[] = {"wood", "grass", "farmland", "wetland"};
        for (int i = 0; i < 300; ++i) {
            std::vector<std::pair<int, int>> ring;
            const int cx = rnd(4096), cy = rnd(4096);
            for (int k = 0; k < 40; ++k) {
                // 40 points at 9 degree steps on a circle of radius 200, cut to whole tile units.
                const double a = -k * 6.283185307179586 / 40;
                ring.push_back({cx + static_cast<int>(200 * std::cos(a)), cy + static_cast<int>(200 * std::sin(a))});
            }
            fx.points += ring.size();
            lc.feature(3, {{"class", vstr(covers[i % 4])}, {"subclass", vstr("")}},
                       zwtest::GeomWriter().part(ring, true).v);
        }
        LayerWriter poi("poi");
        for (int i = 0; i < 500; ++i) {
            fx.points += 1;
            poi.feature(1,
                        {{"class", vstr(i % 3 == 0 ? "railway" : i % 3 == 1 ? "place_of_worship" : "shop")},
                         {"subclass", vstr(i % 3 == 0 ? "station" : "christian")},
                         {"name", vstr("Church " + std::to_string(i))}},
                        zwtest::GeomWriter().part({{rnd(4096), rnd(4096)}}, false).v);
        }
        // 2000 + 4000 + 300 + 500 = 6800 features. The points add up to 40000 + 16000 + 12000 +
        // 500 = 68500.
        fx.features = tr.features.size() + bld.features.size() + lc.features.size() + poi.features.size();
        fx.bytes = zwtest::tile_of({tr.build(), bld.build(), lc.build(), poi.build()});
        return fx;
    }();
    return f;
}

void BM_decode_vector_tile(benchmark::State& st) {
    const Fixture& fx = fixture();
    // The list lives outside the loop, so each decode after the first is handed the list that the
    // previous one filled.
    std::vector<kvo::TileLayer> layers;
    std::string err;
    for (auto _ : st) {
        if (!kvo::decode_vector_tile(fx.bytes, layers, err)) st.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(layers.data());
    }
    // Rates of all threads are summed, so the eight-thread run shows total throughput and not that
    // of one thread.
    st.counters["tiles/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["features/s"] =
        benchmark::Counter(double(st.iterations() * fx.features), benchmark::Counter::kIsRate);
    // Every thread reports the same size; averaging keeps the eight-thread run from showing eight
    // times the value.
    st.counters["points"] = benchmark::Counter(double(fx.points), benchmark::Counter::kAvgThreads);
    st.counters["bytes"] = benchmark::Counter(double(fx.bytes.size()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_decode_vector_tile)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// As the world loader decodes: a new list for every tile, freed after it.
void BM_decode_vector_tile_fresh(benchmark::State& st) {
    const Fixture& fx = fixture();
    std::string err;
    for (auto _ : st) {
        // Declared inside the loop, so building and freeing the list both fall into the measured
        // time.
        std::vector<kvo::TileLayer> layers;
        if (!kvo::decode_vector_tile(fx.bytes, layers, err)) st.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(layers.data());
    }
    st.counters["tiles/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["features/s"] =
        benchmark::Counter(double(st.iterations() * fx.features), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_decode_vector_tile_fresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// GDAL's C API, loaded at run time: its package installs neither headers
// nor a link library. Null when libgdal cannot be loaded.
struct Gdal {
    using Handle = void*;
    // These signatures are written by hand and must match GDAL's C functions exactly: dlsym
    // returns an untyped pointer, so the compiler cannot notice a difference.
    void (*all_register)() = nullptr;
    Handle (*open_ex)(const char*, unsigned, const char* const*, const char* const*, const char* const*) = nullptr;
    void (*close)(Handle) = nullptr;
    int (*layer_count)(Handle) = nullptr;
    Handle (*layer)(Handle, int) = nullptr;
    Handle (*next_feature)(Handle) = nullptr;
    Handle (*geometry)(Handle) = nullptr;
    void (*destroy_feature)(Handle) = nullptr;
    Handle (*mem_file)(const char*, unsigned char*, std::uint64_t, int) = nullptr;
    int (*close_file)(Handle) = nullptr;
    int (*unlink)(const char*) = nullptr;

    // The library is tried once and the answer kept, including a null one. The table and the
    // library stay loaded for the whole process, as the pointers lead into the library.
    static const Gdal* get() {
        static const Gdal* const g = [] () -> const Gdal* {
            void* lib = dlopen("libgdal.so.32", RTLD_NOW | RTLD_LOCAL);
            if (!lib) return nullptr;
            auto* out = new Gdal;
            bool ok = true;
            // Casts each symbol to the type of the member it fills. One missing symbol clears ok
            // for good, and get() then returns null rather than a partly filled table.
            const auto bind = [&](auto& fn, const char* name) {
                fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
                ok = ok && fn != nullptr;
            };
            bind(out->all_register, "GDALAllRegister");
            bind(out->open_ex, "GDALOpenEx");
            bind(out->close, "GDALClose");
            bind(out->layer_count, "GDALDatasetGetLayerCount");
            bind(out->layer, "GDALDatasetGetLayer");
            bind(out->next_feature, "OGR_L_GetNextFeature");
            bind(out->geometry, "OGR_F_GetGeometryRef");
            bind(out->destroy_feature, "OGR_F_Destroy");
            bind(out->mem_file, "VSIFileFromMemBuffer");
            bind(out->close_file, "VSIFCloseL");
            bind(out->unlink, "VSIUnlink");
            if (!ok) return nullptr;
            // Drivers must be registered before open_ex, which otherwise knows no MVT driver to
            // try.
            out->all_register();
            return out;
        }();
        return g;
    }

    // Opens the tile with the MVT driver and reads every feature with its
    // geometry, as a reader of the tile does; the features read, or -1 when
    // the driver does not open it. With `clip` false (CLIP=NO) the driver
    // leaves the geometry as it is, as our decoder does; its default clips
    // every geometry to the tile.
    long decode(const std::vector<std::uint8_t>& bytes, bool clip) const {
        // GDAL reads both lists up to the null entry. Naming the one driver keeps others from
        // being tried on the file.
        static const char* const drivers[] = {"MVT", nullptr};
        static const char* const no_clip[] = {"CLIP=NO", nullptr};
        const char* const* options = clip ? nullptr : no_clip;
        const char* name = "/vsimem/bench_tile.pbf";
        // Makes an in-memory file over the caller's bytes without copying them. The final 0 leaves
        // ownership with the caller, so bytes must stay alive until the unlink below. The name is
        // fixed, so two calls must not overlap.
        Handle f = mem_file(name, const_cast<unsigned char*>(bytes.data()), bytes.size(), 0);
        if (!f) return -1;
        // Closes only the handle; the file stays available under its name for open_ex.
        close_file(f);
        Handle ds = open_ex(name, 0x04 /* vector */, drivers, options, nullptr);
        long features = -1;
        if (ds) {
            features = 0;
            for (int i = 0, n = layer_count(ds); i < n; ++i) {
                Handle l = layer(ds, i);
                // Each feature belongs to the caller and must be destroyed, while its geometry
                // belongs to the feature and so has to be read first. A null feature ends the
                // layer.
                while (Handle feat = next_feature(l)) {
                    benchmark::DoNotOptimize(geometry(feat));
                    destroy_feature(feat);
                    ++features;
                }
            }
            // The dataset reads from the in-memory file, so it is closed before the file is
            // removed.
            close(ds);
        }
        // Also reached when the driver did not open the tile, so that the next call can use the
        // name again.
        unlink(name);
        return features;
    }
};

// Our decoding and GDAL's, one after the other in every iteration, so that
// both see the same machine; the time is ours, vs_gdal is GDAL's time over
// ours (above 1: we are ahead). Argument 0: GDAL without clipping; 1: with
// its default clipping.
void BM_decode_vector_tile_vs_gdal(benchmark::State& st) {
    const Fixture& fx = fixture();
    const Gdal* gdal = Gdal::get();
    if (!gdal) {
        st.SkipWithError("libgdal.so.32 not found");
        return;
    }
    std::vector<kvo::TileLayer> layers;
    std::string err;
    double ours = 0, theirs = 0;
    long gdal_features = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : st) {
        // Three time stamps bound the two parts: t0 to t1 is our decoding, t1 to t2 is all of
        // GDAL's work, including making and removing its in-memory file.
        const auto t0 = Clock::now();
        if (!kvo::decode_vector_tile(fx.bytes, layers, err)) st.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(layers.data());
        const auto t1 = Clock::now();
        gdal_features = gdal->decode(fx.bytes, st.range(0) != 0);
        const auto t2 = Clock::now();
        const double a = std::chrono::duration<double>(t1 - t0).count(), b = std::chrono::duration<double>(t2 - t1).count();
        ours += a;
        theirs += b;
        // With manual time only this value counts for the result and the number of iterations, so
        // a run takes longer on the clock than it reports.
        st.SetIterationTime(a);
    }
    // Holds the last iteration's count, which is -1 when the tile did not open.
    if (gdal_features < 0) st.SkipWithError("GDAL did not open the tile");
    // Seconds summed over the run become milliseconds per iteration: 0.5 s over 100 iterations
    // gives 5.
    st.counters["ours_ms"] = 1e3 * ours / static_cast<double>(st.iterations());
    st.counters["gdal_ms"] = 1e3 * theirs / static_cast<double>(st.iterations());
    // With 2 s for GDAL and 0.5 s for ours this gives 4. The test avoids dividing by zero when
    // nothing was timed.
    st.counters["vs_gdal"] = ours > 0 ? theirs / ours : 0.0;
    // Shown beside our own count, so that a ratio resting on different amounts of work can be
    // noticed.
    st.counters["gdal_features"] = static_cast<double>(gdal_features);
    st.counters["features"] = static_cast<double>(fx.features);
}
BENCHMARK(BM_decode_vector_tile_vs_gdal)->Arg(0)->Arg(1)->ArgName("gdal_clips")->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_add_tile_features(benchmark::State& st) {
    const Fixture& fx = fixture();
    std::vector<kvo::TileLayer> layers;
    std::string err;
    // Decoded once before the loop, so that only the conversion is timed.
    kvo::decode_vector_tile(fx.bytes, layers, err);
    const kvo::GeoPoint origin{50.0, 10.0, 0.0};
    for (auto _ : st) {
        // Features are added to the map, so each iteration needs an empty one; otherwise it would
        // grow from one to the next.
        kvo::VectorMap map{};
        // This is the zoom 14 tile that holds the origin: (10 + 180) / 360 * 16384 = 8647.1 gives
        // x, and latitude 50 gives 5556.6 for y in Web Mercator.
        kvo::add_tile_features(map, origin, 14, 8647, 5556, layers);
        benchmark::DoNotOptimize(map.lines.data());
    }
    st.counters["tiles/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["features/s"] =
        benchmark::Counter(double(st.iterations() * fx.features), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_add_tile_features)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// One line part of MoveTo and then N LineTo commands of count 1: the cost
// grows with N (geometric growth of the part), about 3 bytes per point.
void BM_decode_long_part(benchmark::State& st) {
    const auto commands = static_cast<std::size_t>(st.range(0));
    std::vector<std::uint64_t> g = {zwtest::cmd(1, 1), zwtest::zz(0), zwtest::zz(0)};
    // Three integers for the MoveTo and three for each LineTo: the command and its two
    // zigzag-coded deltas.
    g.reserve(3 + 3 * commands);
    for (std::size_t i = 0; i < commands; ++i) {
        g.push_back(zwtest::cmd(2, 1));
        // The deltas repeat every four commands and lead back to the start: (1,1), (0,2), (1,1),
        // (0,0). Coordinates stay small and each delta fits one byte, however long the part is.
        g.push_back(zwtest::zz(i % 2 ? -1 : 1));
        g.push_back(zwtest::zz(i % 4 < 2 ? 1 : -1));
    }
    LayerWriter l("transportation");
    l.feature(2, {{"class", vstr("minor")}}, g);
    const std::vector<std::uint8_t> bytes = zwtest::tile_of({l.build()});
    std::vector<kvo::TileLayer> layers;
    std::string err;
    for (auto _ : st) {
        if (!kvo::decode_vector_tile(bytes, layers, err)) st.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(layers.data());
    }
    // The MoveTo contributes a point too, hence one more than the number of LineTo commands.
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * (commands + 1)));
    st.counters["bytes"] = benchmark::Counter(double(bytes.size()), benchmark::Counter::kAvgThreads);
    // The inverted rate is time per iteration divided by this value. For a million points the
    // value is 0.001, so 5 ms gives 0.005 / 0.001 = 5 ms per million points.
    st.counters["ms/Mpoints"] = benchmark::Counter(double(commands + 1) * 1e-9,
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
// A figure per point that stays level over the three sizes shows that the cost grows linearly.
BENCHMARK(BM_decode_long_part)->Arg(25000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
