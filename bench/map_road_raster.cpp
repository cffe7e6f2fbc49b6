// Road raster of a full region (641 nodes 15 m apart: half side 4800 m) with
// a street grid, main roads, paths, rail, a river, bridges, lakes, buildings
// and ground areas; and the roads blob of the result.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <vector>

#include "map/road_map.hpp"
#include "map/roads_blob.hpp"
#include "model/world_patch.hpp"

namespace {

// 641 nodes have 640 gaps of 15 m, 9600 m in all, half of it on each side of the centre.
constexpr double kHalf = 4800.0;

// The ring is a flat list of north, east pairs with four corners and no repeated closing point.
// Bounds are updated after the ring is added, since they depend on it.
kvo::Footprint rect(float n0, float e0, float n1, float e1) {
    kvo::Footprint f;
    f.rings.push_back({n0, e0, n0, e1, n1, e1, n1, e0});
    f.update_bounds();
    return f;
}

struct Region {
    std::vector<kvo::RoadLine> lines;
    std::vector<kvo::Building> buildings;
    std::vector<kvo::Footprint> water;
    std::vector<kvo::GroundArea> ground;

    Region() {
        const float h = static_cast<float>(kHalf);
        // Streets every 120 m both ways, polylines with a slight wiggle every 60 m.
        int k = 0;
        // 81 positions from -4800 to 4800, each giving one street per direction. Multiples of 120
        // are exact in a float, so the last position is not lost to rounding.
        for (float a = -h; a <= h; a += 120.0f, ++k) {
            for (int dir = 0; dir < 2; ++dir) {
                kvo::RoadLine l;
                // The test for 8 comes first, so positions divisible by both 8 and 5, such as 0
                // and 40, become main roads; 5 gives class 2 and 1 gives class 1.
                l.road_class = (k % 8 == 0) ? 8 : (k % 5 == 0 ? 2 : 1);
                l.width = l.road_class == 8 ? 12.0f : 6.0f;
                l.lanes = l.road_class == 8 ? 4 : 2;
                for (float b = -h; b <= h; b += 60.0f) {
                    // Points are north, east pairs. In direction 0 the wiggle goes into north and
                    // the street runs east; in direction 1 the two are swapped.
                    const float w = a + 2.0f * std::sin(b * 0.01f);
                    if (dir == 0) {
                        l.points.push_back(w);
                        l.points.push_back(b);
                    } else {
                        l.points.push_back(b);
                        l.points.push_back(w);
                    }
                }
                lines.push_back(std::move(l));
            }
        }
        // Diagonal paths, a railway and a river.
        for (float o = -h; o < h; o += 900.0f) {
            kvo::RoadLine p;
            p.road_class = 3;
            p.width = 2.0f;
            // The last path starts at 4200 m north and ends at 6200, so the raster also gets lines
            // that leave the region.
            for (float t = 0; t <= 2000.0f; t += 25.0f) {
                p.points.push_back(o + t);
                p.points.push_back(-h + t * 0.8f);
            }
            lines.push_back(std::move(p));
        }
        kvo::RoadLine rail;
        rail.road_class = 4;
        rail.width = 3.0f;
        // A single segment from corner to corner, about 13.6 km long.
        rail.points = {-h, -h, h, h};
        lines.push_back(rail);
        kvo::RoadLine river;
        river.road_class = 5;
        river.width = 15.0f;
        for (float b = -h; b <= h; b += 40.0f) {
            river.points.push_back(300.0f + 150.0f * std::sin(b * 0.002f));
            river.points.push_back(b);
        }
        lines.push_back(river);
        // Lakes with bridges across them.
        for (int i = 0; i < 6; ++i) {
            const float n = -3000.0f + 1100.0f * i, e = -2500.0f + 900.0f * i;
            water.push_back(rect(n, e, n + 300.0f, e + 400.0f));
            kvo::RoadLine br;
            br.road_class = 9;
            br.width = 8.0f;
            // The bridge crosses the middle of the lake and reaches 50 m past both shores: the
            // first lake spans -2500 to -2100 east, its bridge -2550 to -2050.
            br.points = {n + 150.0f, e - 50.0f, n + 150.0f, e + 450.0f};
            lines.push_back(br);
        }
        // Four buildings per block, ground areas in every seventh block.
        int blk = 0;
        // Blocks begin 20 m past a street. There are 79 per axis, so 6,241 blocks and 24,964
        // buildings.
        for (float n = -h + 20.0f; n < h - 100.0f; n += 120.0f)
            for (float e = -h + 20.0f; e < h - 100.0f; e += 120.0f, ++blk) {
                for (int q = 0; q < 4; ++q) {
                    // q counts through a 2 by 2 grid: 0 and 1 share the southern row, and 3 lands
                    // 55 m north and east of the block's corner.
                    const float bn = n + 10.0f + 45.0f * (q / 2), be = e + 10.0f + 45.0f * (q % 2);
                    kvo::Building b;
                    b.outline = std::make_shared<const kvo::Footprint>(rect(bn, be, bn + 18.0f, be + 14.0f));
                    b.height = 9.0f;
                    buildings.push_back(std::move(b));
                }
                if (blk % 7 == 0) {
                    kvo::GroundArea g;
                    g.footprint = rect(n + 60.0f, e + 60.0f, n + 85.0f, e + 90.0f);
                    g.ground_class = static_cast<std::uint8_t>(10 + blk % 3);
                    g.aux = 2;
                    ground.push_back(std::move(g));
                }
            }
    }
};

const Region& region() {
    static const Region r;
    return r;
}

// The peak belongs to the whole process and never falls, so a later benchmark's figure includes
// whatever earlier ones needed.
double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_RoadRasterBuild(benchmark::State& state) {
    const Region& r = region();
    // This is the number of threads the build itself uses; the benchmark runs on a single thread.
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        kvo::RoadMap m = kvo::RoadMap::build(r.lines, 0.0, 0.0, kHalf, &r.buildings, &r.water, &r.ground, threads);
        benchmark::DoNotOptimize(m.fine.dist.data());
    }
    state.counters["lines"] = static_cast<double>(r.lines.size());
    state.counters["buildings"] = static_cast<double>(r.buildings.size());
    state.counters["peak_rss_MB"] = peak_mb();
}
BENCHMARK(BM_RoadRasterBuild)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RoadsBlob(benchmark::State& state) {
    const Region& r = region();
    kvo::WorldPatch p{};
    // The raster is built before the loop, so only turning it into the blob is timed.
    p.roads = std::make_shared<const kvo::RoadMap>(
        kvo::RoadMap::build(r.lines, 0.0, 0.0, kHalf, &r.buildings, &r.water, &r.ground, 8));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto blob = kvo::roads_wire(&p, 1);
        bytes = blob.size();
        benchmark::DoNotOptimize(blob.data());
    }
    state.counters["blob_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_MB"] = peak_mb();
}
BENCHMARK(BM_RoadsBlob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
