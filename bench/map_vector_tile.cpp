// Vector tile decoding and conversion into a region's map, on a synthetic
// tile of realistic size (about 70 000 points in four layers).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "map/vector_map.hpp"
#include "map/vector_tile.hpp"
#include "testing/vector_tile_writer.hpp"

namespace {

using zwtest::LayerWriter;
using zwtest::vstr;

struct Fixture {
    std::vector<std::uint8_t> bytes;
    std::size_t features = 0;
    std::size_t points = 0;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture fx;
        std::uint32_t seed = 7;
        auto rnd = [&seed](int range) {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(range));
        };
        const char* classes[] = {"primary", "secondary", "minor", "service", "path", "rail", "track", "tertiary"};
        LayerWriter tr("transportation");
        for (int i = 0; i < 2000; ++i) {
            std::vector<std::pair<int, int>> pts;
            int x = rnd(4400) - 150, y = rnd(4400) - 150;
            for (int k = 0; k < 20; ++k) {
                pts.push_back({x, y});
                x += rnd(81) - 40;
                y += rnd(81) - 40;
            }
            fx.points += pts.size();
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
            bld.feature(3, {{"render_height", zwtest::vdouble(3.0 + (i % 20))}, {"render_min_height", zwtest::vint(0)}},
                        zwtest::GeomWriter().part({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, true).v);
        }
        LayerWriter lc("landcover");
        const char* covers[] = {"wood", "grass", "farmland", "wetland"};
        for (int i = 0; i < 300; ++i) {
            std::vector<std::pair<int, int>> ring;
            const int cx = rnd(4096), cy = rnd(4096);
            for (int k = 0; k < 40; ++k) {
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
        fx.features = tr.features.size() + bld.features.size() + lc.features.size() + poi.features.size();
        fx.bytes = zwtest::tile_of({tr.build(), bld.build(), lc.build(), poi.build()});
        return fx;
    }();
    return f;
}

void BM_decode_vector_tile(benchmark::State& st) {
    const Fixture& fx = fixture();
    std::vector<kvo::TileLayer> layers;
    std::string err;
    for (auto _ : st) {
        if (!kvo::decode_vector_tile(fx.bytes, layers, err)) st.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(layers.data());
    }
    st.counters["tiles/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["features/s"] =
        benchmark::Counter(double(st.iterations() * fx.features), benchmark::Counter::kIsRate);
    st.counters["points"] = benchmark::Counter(double(fx.points), benchmark::Counter::kAvgThreads);
    st.counters["bytes"] = benchmark::Counter(double(fx.bytes.size()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_decode_vector_tile)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_add_tile_features(benchmark::State& st) {
    const Fixture& fx = fixture();
    std::vector<kvo::TileLayer> layers;
    std::string err;
    kvo::decode_vector_tile(fx.bytes, layers, err);
    const kvo::GeoPoint origin{50.0, 10.0, 0.0};
    for (auto _ : st) {
        kvo::VectorMap map{};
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
    g.reserve(3 + 3 * commands);
    for (std::size_t i = 0; i < commands; ++i) {
        g.push_back(zwtest::cmd(2, 1));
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
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * (commands + 1)));
    st.counters["bytes"] = benchmark::Counter(double(bytes.size()), benchmark::Counter::kAvgThreads);
    st.counters["ms/Mpoints"] = benchmark::Counter(double(commands + 1) * 1e-9,
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_decode_long_part)->Arg(25000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
