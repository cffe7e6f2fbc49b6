// Power lines of a region: reading the map service's reply, building the
// pylons and cables on a region-sized terrain, and the pylon solids.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "util/noise.hpp"
#include "structures/map_replies.hpp"
#include "structures/power_set.hpp"
#include "structures/power_solids.hpp"

namespace {

// Times three stages of power-line work on one made-up region: reading reply text into ways,
// building a PowerSet from the ways on a terrain, and updating the solids around a moving centre.
// Text, terrain and ways are function-local statics, made on first use and then shared, and each
// benchmark fetches its inputs before its timed loop. The same origin serves the writing of the
// coordinates and the building of the set, so the two must stay in step.
kvo::GeoPoint origin() {
    kvo::GeoPoint o;
    o.lat = 47.3977;
    o.lon = 8.5456;
    return o;
}

// A region of 641 x 641 nodes 15 m apart with rolling hills.
const kvo::Terrain& region_terrain() {
    // 640 steps of 15 m span 9600 m, twice the 4800 passed to PowerSet::build below.
    static const kvo::Terrain t = [] {
        const int n = 641;
        std::vector<double> down(static_cast<std::size_t>(n) * n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                down[static_cast<std::size_t>(r) * n + c] = -120 * kvo::value_noise(r / 40.0, c / 40.0, 3);
        return kvo::Terrain(0, 0, 15, n, std::move(down));
    }();
    return t;
}

// 120 ways of 60 nodes, about 150 m apart, wandering over the region: a reply text.
const std::string& reply_text() {
    static const std::string text = [] {
        const kvo::GeoPoint o = origin();
        // A degree of longitude shrinks with the cosine of the latitude. Here that is about 0.677,
        // so a 150 m step east becomes about 0.00199 degrees.
        const double coslat = std::cos(o.lat * 3.141592653589793 / 180.0);
        std::string s = R"({"elements":[)";
        // The longest way head takes just under 100 characters. snprintf would cut anything beyond
        // the buffer and leave malformed JSON.
        char buf[160];
        for (int w = 0; w < 120; ++w) {
            if (w) s += ',';
            std::snprintf(buf, sizeof buf, R"({"type":"way","id":%d,"tags":{"power":"%s","voltage":"%s","cables":"%d"},"geometry":[)",
                          1000 + w, w % 4 == 0 ? "minor_line" : "line", w % 3 == 0 ? "380000" : "110000", 3 + w % 6);
            s += buf;
            // The last way starts at 3854 m north, and each way runs from -4500 to 4350 m east.
            double n = -4000 + 66.0 * w, e = -4500;
            for (int k = 0; k < 60; ++k) {
                if (k) s += ',';
                // Nine decimals of a degree are about 0.1 mm, so rounding does not disturb the
                // spacing.
                std::snprintf(buf, sizeof buf, R"({"lat":%.9f,"lon":%.9f})", o.lat + n / 111319.49,
                              o.lon + e / (111319.49 * coslat));
                s += buf;
                e += 150;
                n += 60 * (kvo::value_noise(w, k / 5.0, 9) - 0.5);
            }
            s += "]}";
        }
        return s + "]}";
    }();
    return text;
}

const std::vector<kvo::PowerWay>& ways() {
    static const std::vector<kvo::PowerWay> w = [] {
        std::vector<kvo::PowerWay> out;
        std::string err;
        kvo::parse_power_lines(reply_text(), out, err);
        return out;
    }();
    return w;
}

void BM_ParsePowerReply(benchmark::State& state) {
    const std::string& text = reply_text();
    for (auto _ : state) {
        std::vector<kvo::PowerWay> out;
        std::string err;
        benchmark::DoNotOptimize(kvo::parse_power_lines(text, out, err));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePowerReply)->Unit(benchmark::kMillisecond);

void BM_PowerSetBuild(benchmark::State& state) {
    const auto& w = ways();
    const auto& t = region_terrain();
    std::size_t items = 0;
    for (auto _ : state) {
        kvo::PowerSet set = kvo::PowerSet::build(w, origin(), t, 0, 0, 4800);
        items = set.items.size();
        benchmark::DoNotOptimize(set.items.data());
    }
    state.counters["items"] = static_cast<double>(items);
    // The 60 must match the nodes per way in reply_text().
    state.counters["nodes/s"] =
        benchmark::Counter(static_cast<double>(w.size() * 60), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PowerSetBuild)->Unit(benchmark::kMillisecond);

void BM_PowerSolidsRebuild(benchmark::State& state) {
    auto set = std::make_shared<const kvo::PowerSet>(kvo::PowerSet::build(ways(), origin(), region_terrain(), 0, 0, 4800));
    kvo::PowerSolids src;
    src.set_data(set);
    double east = 0;
    for (auto _ : state) {
        // East runs up to 3003, the first value above 3000, then restarts at -3000.
        east = east > 3000 ? -3000 : east + 3;  // a moving body: a rebuild every update
        src.update(kvo::Vec3{0, east, 0}, region_terrain(), 40);
        benchmark::DoNotOptimize(src.solids().data());
    }
}
BENCHMARK(BM_PowerSolidsRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace
