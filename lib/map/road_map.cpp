#include "map/road_map.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>

#include "map/road_paint.hpp"
#include "util/parallel.hpp"

namespace kvo {
namespace {

// Painting priority of the road classes 1..9, in class order (-1: not painted).
constexpr int kPriority[9] = {5, 3, 2, 4, 1, 6, -1, 5, 0};

// Index of the node nearest to the point, or -1 when it is off the grid.
long long nearest_node(const RoadGrid& g, double north, double east) {
    if (g.size <= 0) return -1;
    const std::size_t count = static_cast<std::size_t>(g.size) * static_cast<std::size_t>(g.size);
    if (g.dist.size() != count || g.cls.size() != count) return -1;
    const double r = std::floor((north - g.north0) / g.cell + 0.5);
    const double c = std::floor((east - g.east0) / g.cell + 0.5);
    // NaN fails both comparisons, so a non-finite point is off the grid.
    if (!(r >= 0.0 && r < g.size && c >= 0.0 && c < g.size)) return -1;
    return static_cast<long long>(r) * g.size + static_cast<long long>(c);
}

// The planes of a grid at their start values.
void setup(RoadGrid& g, double north0, double east0, double cell, std::int32_t size) {
    g.north0 = north0;
    g.east0 = east0;
    g.cell = cell;
    g.size = size;
}

// Rows painted as one task: every pass of a node reads and writes only that
// node (and its own work entries), so a block of rows goes through all the
// passes on its own, and blocks run in any order on any thread. Small
// blocks keep their work planes in the cache.
constexpr int kBlockRows = 24;

struct Inputs {
    const std::vector<RoadLine>* lines;
    const std::vector<int>* order;
    const std::vector<Building>* buildings;
    const std::vector<Footprint>* areas;
    const std::vector<Footprint>* ground;
    const std::vector<std::uint8_t>* ground_classes;
};

// One grid's share of the build: its segments and buildings listed per block.
struct GridJob {
    RoadGrid* g = nullptr;
    std::unique_ptr<road_paint::RoadSegments> roads;
    std::vector<std::vector<std::int32_t>> buildings;
    int blocks = 0;
};

// All passes over one block of rows, in the painting order.
void paint_block(GridJob& job, const Inputs& in, int block, road_paint::Work& w) {
    RoadGrid& g = *job.g;
    const int r0 = block * kBlockRows, r1 = std::min(r0 + kBlockRows - 1, g.size - 1);
    w.init_rows(g.size, r0, r1);
    if (in.ground && !in.ground->empty()) road_paint::paint_areas(g, w, *in.ground, *in.ground_classes, r0, r1);
    if (in.areas) road_paint::paint_areas(g, w, *in.areas, {}, r0, r1);
    road_paint::paint_roads(g, w, *job.roads, block);
    road_paint::paint_fillets(g, w, r0, r1);
    if (in.buildings)
        road_paint::paint_buildings(g, *in.buildings, job.buildings[static_cast<std::size_t>(block)], r0, r1);
}

}  // namespace

int road_priority(int road_class) {
    if (road_class < road_class::paved || road_class > road_class::bridge) return -1;
    return kPriority[road_class - 1];
}

RoadMap RoadMap::build(std::vector<RoadLine> lines, double centre_north, double centre_east,
                       double half, const std::vector<Building>* buildings,
                       const std::vector<Footprint>* areas, const std::vector<GroundArea>* ground,
                       int threads) {
    RoadMap map;
    map.lines = std::move(lines);
    // A centre or half that cannot give a grid leaves both grids empty
    // rather than converting a non-finite number or allocating without bound.
    if (!std::isfinite(centre_north) || !std::isfinite(centre_east) || !std::isfinite(half) ||
        half < 0.0 || half > kMaxHalf)
        return map;

    setup(map.fine, centre_north - kFineHalf, centre_east - kFineHalf, 1.0, kFineSize);
    const auto coarse_size = static_cast<std::int32_t>(std::ceil((half + half) * 0.25)) + 1;
    setup(map.coarse, centre_north - half, centre_east - half, 4.0, coarse_size);

    std::vector<Footprint> ground_fps;
    std::vector<std::uint8_t> ground_classes;
    if (ground) {
        ground_fps.reserve(ground->size());
        ground_classes.reserve(ground->size());
        for (const GroundArea& a : *ground) {
            ground_fps.push_back(a.footprint);
            ground_classes.push_back(
                static_cast<std::uint8_t>((std::min<int>(a.aux, 7) << 4) | a.ground_class));
        }
    }

    std::vector<int> order(map.lines.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return road_priority(map.lines[static_cast<std::size_t>(a)].road_class) <
               road_priority(map.lines[static_cast<std::size_t>(b)].road_class);
    });

    // How the work is split does not change a byte of the result, so one
    // pool serves both grids, block by block as threads come free.
    threads = std::clamp(threads, 1, 1024);
    const Inputs in{&map.lines, &order, buildings, areas, ground ? &ground_fps : nullptr, &ground_classes};
    GridJob jobs[2];
    jobs[0].g = &map.fine;
    jobs[1].g = &map.coarse;
    // The start values of the six planes, and each grid's lists, side by side.
    const auto count = [](const RoadGrid& g) { return static_cast<std::size_t>(g.size) * static_cast<std::size_t>(g.size); };
    parallel_tasks(8, threads, [&](int t) {
        switch (t) {
            case 0: map.fine.dist.assign(count(map.fine), 255); break;
            case 1: map.fine.cls.assign(count(map.fine), 0); break;
            case 2: map.fine.side.assign(count(map.fine), 128); break;
            case 3: map.fine.dir.assign(count(map.fine), 0); break;
            case 4: map.coarse.dist.assign(count(map.coarse), 255); break;
            case 5: map.coarse.cls.assign(count(map.coarse), 0); break;
            default: {
                GridJob& job = jobs[t - 6];
                job.roads = std::make_unique<road_paint::RoadSegments>(*job.g, map.lines, order, kBlockRows);
                if (buildings) job.buildings = road_paint::building_blocks(*job.g, *buildings, kBlockRows);
                job.blocks = static_cast<int>(job.roads->blocks.size());
            }
        }
    });
    const int tasks = jobs[0].blocks + jobs[1].blocks;
    std::vector<road_paint::Work> work(static_cast<std::size_t>(task_workers(tasks, threads)));
    parallel_tasks(tasks, threads, [&](int t, int worker) {
        GridJob& job = t < jobs[0].blocks ? jobs[0] : jobs[1];
        paint_block(job, in, t < jobs[0].blocks ? t : t - jobs[0].blocks, work[static_cast<std::size_t>(worker)]);
    });
    return map;
}

std::uint8_t RoadMap::distance_at(double north, double east) const {
    long long i = nearest_node(fine, north, east);
    if (i >= 0) return fine.dist[static_cast<std::size_t>(i)];
    i = nearest_node(coarse, north, east);
    if (i >= 0) return coarse.dist[static_cast<std::size_t>(i)];
    return 255;
}

int RoadMap::class_at(double north, double east) const {
    long long i = nearest_node(fine, north, east);
    if (i >= 0) return fine.cls[static_cast<std::size_t>(i)] & 15;
    i = nearest_node(coarse, north, east);
    if (i >= 0) return coarse.cls[static_cast<std::size_t>(i)] & 15;
    return road_class::none;
}

}  // namespace kvo
