// Publication of a city region for drawing: 641 x 641 nodes 12 m apart,
// 20,000 buildings, a street grid and a rail network. The whole publish (its
// builders run on up to five threads, the packs on eight each) and, for the
// times asked of it, the blobs, the packs and the traffic and trains alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "map/road_map.hpp"
#include "map/roads_blob.hpp"
#include "model/building.hpp"
#include "model/world_patch.hpp"
#include "native/ZmbWorld.hpp"
#include "native/building_draw.hpp"
#include "traffic/rail_traffic.hpp"
#include "traffic/road_traffic.hpp"
#include "testing/road_lines.hpp"

namespace {

// Nodes are grid points, so 641 of them span 640 steps; hence the - 1 in kHalf.
constexpr int kNodes = 641;
constexpr double kStep = 12.0;
constexpr double kHalf = (kNodes - 1) * kStep / 2;  // 3840 m

kvo::RoadLine line(std::uint8_t cls, float width, std::vector<float> pts) {
    return zwtest::road_line(cls, width, std::move(pts));
}

// Corners in ring order as coordinate pairs, with the first corner not repeated at the end.
// box(-2096, -2126, 14, 12) gives (-2096, -2126), (-2096, -2114), (-2082, -2114), (-2082, -2126).
std::vector<float> box(double n, double e, double dn, double de) {
    return {float(n), float(e), float(n), float(e + de), float(n + dn), float(e + de), float(n + dn), float(e)};
}

// The region is built on the first call and shared as const by both benchmarks, which fetch it
// before their loops, so its construction is not timed.
std::shared_ptr<const kvo::WorldPatch> city() {
    static const std::shared_ptr<const kvo::WorldPatch> region = [] {
        auto p = std::make_shared<kvo::WorldPatch>();
        p->size = kNodes;
        p->step = kStep;
        // Row by row, 641 * 641 = 410,881 values, each within 5 of zero.
        p->down.resize(static_cast<std::size_t>(kNodes) * kNodes);
        for (int r = 0; r < kNodes; ++r)
            for (int c = 0; c < kNodes; ++c)
                p->down[static_cast<std::size_t>(r) * kNodes + c] = 3 * std::sin(r / 40.0) + 2 * std::cos(c / 30.0);
        p->cover.assign(p->down.size(), 50);

        // 20,000 buildings on a 141 x 142 grid of 30 m plots around the centre.
        std::vector<kvo::Building> list;
        // Both loops test the count, so the list stops at exactly 20,000: 140 full rows hold
        // 19,880 buildings and the last row takes the other 120.
        for (int i = 0; list.size() < 20000; ++i)
            for (int j = 0; j < 142 && list.size() < 20000; ++j) {
                kvo::Building b;
                auto fp = std::make_shared<kvo::Footprint>();
                // Sides run from 14 to 22 m and from 12 to 19 m. With the 4 m offset the largest
                // box ends 26 m into its 30 m plot, so neighbours stay at least 8 m apart.
                fp->rings = {box(-2100 + 30.0 * i + 4, -2130 + 30.0 * j + 4, 14 + (i * 7 + j) % 9, 12 + (i + j * 3) % 8)};
                fp->update_bounds();
                b.outline = fp;
                b.height = static_cast<float>(6 + (i * 13 + j * 7) % 30);
                b.imported = (i + j) % 3 == 0;
                list.push_back(std::move(b));
            }
        // Has to come before RoadMap::build below, which is given a pointer to the buildings
        // stored here.
        p->set_buildings(std::move(list));

        // Streets every 150 m both ways, a ring of main roads, and railway
        // lines with crossings through the grid.
        std::vector<kvo::RoadLine> lines;
        // 29 streets each way, from -2100 to 2100. Every fourth k, from -12 to 12, gives the wider
        // class 8 line, so 7 of the 29 are wide.
        for (int k = -14; k <= 14; ++k) {
            const float at = float(150 * k);
            lines.push_back(line(k % 4 == 0 ? 8 : 11, k % 4 == 0 ? 8.0f : 6.0f, {at, -2200, at, 2200}));
            lines.push_back(line(k % 4 == 0 ? 8 : 11, k % 4 == 0 ? 8.0f : 6.0f, {-2200, at, 2200, at}));
        }
        // Two pairs of tracks 4 m apart. They run between the streets at 1200 and 1350 on either
        // side, so they cross the other set of streets at right angles and never lie along one.
        for (const float y : {-1275.0f, 1275.0f}) {
            lines.push_back(line(4, 1.5f, {-3600, y, 3600, y}));
            lines.push_back(line(4, 1.5f, {-3600, y + 4, 3600, y + 4}));
        }
        // The diagonal meets streets of both directions at a slant and also crosses both track
        // pairs.
        lines.push_back(line(4, 1.5f, {-3600, -3000, 3600, 3000}));
        p->stations = {{0.0f, -1290.0f}, {0.0f, 1290.0f}};
        p->platforms = {{-100, -1266, 100, -1266}, {-100, 1266, 100, 1266}};
        auto map = std::make_shared<kvo::RoadMap>(
            kvo::RoadMap::build(std::move(lines), 0, 0, kHalf, &p->buildings->buildings, nullptr, nullptr, 8));
        p->roads = map;
        return p;
    }();
    return region;
}

// One ZmbWorld serves all passes, so each publish after the first goes into an object that has
// already published. Wall time is reported because much of the work runs on other threads.
void BM_Publish(benchmark::State& state) {
    const auto region = city();
    kvo::ZmbWorld world;
    for (auto _ : state) world.publish(region, nullptr, false, 0.0, "bench");
    state.counters["buildings"] = static_cast<double>(region->buildings->buildings.size());
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stages of a publish one by one; range: threads of each pack build.
void BM_PublishStages(benchmark::State& state) {
    const auto region = city();
    const int threads = static_cast<int>(state.range(0));
    double blobs = 0, packs = 0, traffic = 0;
    using clock = std::chrono::steady_clock;
    const auto ms = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    for (auto _ : state) {
        const auto t0 = clock::now();
        auto terrain = region->encode_terrain(1);
        auto roads = kvo::roads_wire(region.get(), 1);
        const auto t1 = clock::now();
        // The parts are built one after another, and each pack is freed before the next, so
        // freeing counts towards packs_ms.
        for (int part = 1; part <= 3; ++part) {
            auto pack = kvo::building_packs(region.get(), 1, part, 2600, threads);
            benchmark::DoNotOptimize(pack.data());
        }
        const auto t2 = clock::now();
        kvo::RailTraffic trains;
        trains.build(*region->roads, {}, region->stations, region->platforms);
        kvo::RoadTraffic cars;
        cars.build(*region->roads, {});
        // The trains are built first because link_crossings needs their crossing points.
        cars.link_crossings(trains.crossing_points());
        const auto t3 = clock::now();
        // These come after t3, so they stay out of the three sums, as does freeing the results;
        // the benchmark's own total includes both.
        benchmark::DoNotOptimize(terrain.data());
        benchmark::DoNotOptimize(roads.data());
        blobs += ms(t0, t1);
        packs += ms(t1, t2);
        traffic += ms(t2, t3);
    }
    // The sums cover all passes, so dividing by the iterations gives the mean per publish.
    const double n = static_cast<double>(state.iterations());
    state.counters["blobs_ms"] = blobs / n;
    state.counters["packs_ms"] = packs / n;
    state.counters["traffic_ms"] = traffic / n;
}
// The argument reaches only building_packs; the blob and traffic stages run the same code in both
// rows.
BENCHMARK(BM_PublishStages)->ArgNames({"threads"})->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
