#include "map/road_map.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <thread>

#include "map/road_paint.hpp"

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

void setup(RoadGrid& g, double north0, double east0, double cell, std::int32_t size, bool side_planes) {
    g.north0 = north0;
    g.east0 = east0;
    g.cell = cell;
    g.size = size;
    const std::size_t count = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    g.dist.assign(count, 255);
    g.cls.assign(count, 0);
    if (side_planes) {
        g.side.assign(count, 128);
        g.dir.assign(count, 0);
    }
}

// Runs fn(r0, r1) over k contiguous row blocks, each on its own thread; joins
// all of them, then rethrows the first exception a block raised.
template <class Fn>
void row_blocks(int size, int k, Fn&& fn) {
    if (k < 2) {
        fn(0, size - 1);
        return;
    }
    std::exception_ptr first;
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(k));
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(k));
    try {
        for (int t = 0; t < k; ++t) {
            const int r0 = static_cast<int>(static_cast<long long>(size) * t / k);
            const int r1 = static_cast<int>(static_cast<long long>(size) * (t + 1) / k) - 1;
            pool.emplace_back([&fn, &errors, t, r0, r1] {
                try {
                    fn(r0, r1);
                } catch (...) {
                    errors[static_cast<std::size_t>(t)] = std::current_exception();
                }
            });
        }
    } catch (...) {
        first = std::current_exception();
    }
    for (auto& th : pool) th.join();
    if (first) std::rethrow_exception(first);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

struct Inputs {
    const std::vector<RoadLine>* lines;
    const std::vector<int>* order;
    const std::vector<Building>* buildings;
    const std::vector<Footprint>* areas;
    const std::vector<Footprint>* ground;
    const std::vector<std::uint8_t>* ground_classes;
};

// All passes on one grid, with k threads for the row-block passes.
void paint_grid(RoadGrid& g, const Inputs& in, int k) {
    road_paint::Work w;
    w.init(g.size);
    k = std::max(1, std::min(k, g.size));
    if (in.ground && !in.ground->empty()) road_paint::paint_areas(g, w, *in.ground, *in.ground_classes);
    if (in.areas) road_paint::paint_areas(g, w, *in.areas, {});
    row_blocks(g.size, k, [&](int r0, int r1) { road_paint::paint_roads(g, w, *in.lines, *in.order, r0, r1); });
    road_paint::paint_fillets(g, w);
    if (in.buildings)
        row_blocks(g.size, k, [&](int r0, int r1) { road_paint::paint_buildings(g, *in.buildings, r0, r1); });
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

    setup(map.fine, centre_north - kFineHalf, centre_east - kFineHalf, 1.0, kFineSize, true);
    const auto coarse_size = static_cast<std::int32_t>(std::ceil((half + half) * 0.25)) + 1;
    setup(map.coarse, centre_north - half, centre_east - half, 4.0, coarse_size, false);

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

    const Inputs in{&map.lines, &order, buildings, areas, ground ? &ground_fps : nullptr, &ground_classes};
    if (threads < 2) {
        paint_grid(map.fine, in, 1);
        paint_grid(map.coarse, in, 1);
        return map;
    }
    threads = std::min(threads, 1024);  // more changes nothing but the thread count; keeps 5*T in range
    const int fine_threads = 5 * threads < 16 ? 1 : (5 * threads) >> 3;
    const int coarse_threads = std::max(1, threads - fine_threads);
    std::exception_ptr fine_error;
    std::thread fine_thread([&] {
        try {
            paint_grid(map.fine, in, fine_threads);
        } catch (...) {
            fine_error = std::current_exception();
        }
    });
    std::exception_ptr coarse_error;
    try {
        paint_grid(map.coarse, in, coarse_threads);
    } catch (...) {
        coarse_error = std::current_exception();
    }
    fine_thread.join();
    if (fine_error) std::rethrow_exception(fine_error);
    if (coarse_error) std::rethrow_exception(coarse_error);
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
