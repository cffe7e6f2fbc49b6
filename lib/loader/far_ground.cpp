#include "loader/far_ground.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "loader/world_loader.hpp"
#include "model/climate_map.hpp"
#include "model/level_data.hpp"
#include "model/level_ground.hpp"
#include "util/parallel.hpp"

namespace kvo {

namespace {

constexpr std::size_t kNodes = static_cast<std::size_t>(far_nodes) * far_nodes;

// The three far-building bytes of every node the level data's layer covers;
// a covered node always has a non-zero second byte.
void far_buildings(FarGround& far, const LevelData& levels, const GeoPoint& origin, double n0, double e0,
                   int threads) {
    for (auto& grid : far.built) grid.assign(kNodes, 0);
    parallel_rows(far_nodes, threads, [&](int r) {
        const double lat = local_lat(origin, n0 + r * far_step);
        const std::size_t row = static_cast<std::size_t>(r) * far_nodes;
        for (int c = 0; c < far_nodes; ++c) {
            std::uint8_t a = 0, b = 0, d = 0;
            if (!levels.class_grid_at(lat, local_lon(origin, e0 + c * far_step), a, b, d)) continue;
            far.built[0][row + c] = a;
            far.built[1][row + c] = b == 0 ? 1 : b;
            far.built[2][row + c] = d;
        }
    });
}

// The far records of the grid's box as boxes standing on the nearest node.
void far_boxes(FarGround& far, const LevelData& levels, const GeoPoint& origin, double n0, double e0) {
    const double span = (far_nodes - 1) * far_step;
    const double south = local_lat(origin, n0), north = local_lat(origin, n0 + span);
    const double west = local_lon(origin, e0), east = local_lon(origin, e0 + span);
    for (const LevelData::FarBox& rec : levels.far_records(south, north, west, east)) {
        // The grid's south and west edges are compared in degrees, as the
        // records were chosen: a record on an edge must not be lost to the
        // rounding of the conversion to metres.
        if (!(rec.lat >= south) || !(rec.lon >= west)) continue;
        double n = 0, e = 0;
        geo_to_local(origin, rec.lat, rec.lon, n, e);
        const double rf = std::round((n - n0) / far_step), cf = std::round((e - e0) / far_step);
        if (!(rf >= 0 && rf < far_nodes && cf >= 0 && cf < far_nodes)) continue;  // also drops NaN
        const std::size_t at = static_cast<std::size_t>(rf) * far_nodes + static_cast<std::size_t>(cf);
        far.boxes.push_back(FarGround::Box{static_cast<float>(n), static_cast<float>(e), far.heights[at], rec.size_a,
                                           rec.size_b, rec.size_c, rec.angle, rec.style});
    }
    std::stable_sort(far.boxes.begin(), far.boxes.end(), [](const FarGround::Box& a, const FarGround::Box& b) {
        if (a.north != b.north) return a.north < b.north;
        if (a.east != b.east) return a.east < b.east;
        return a.size_c < b.size_c;
    });
}

}  // namespace

FarGround far_from_level_data(const LevelData& levels, const ClimateMap* climate, const GeoPoint& origin,
                              std::int32_t i0, std::int32_t j0, int threads) {
    FarGround far;
    far.i0 = i0;
    far.j0 = j0;
    const double n0 = far_chunk_size * i0, e0 = far_chunk_size * j0;
    const bool have_climate = climate != nullptr && !climate->cells.empty();
    GroundGrid g = level_ground(levels, have_climate ? climate : nullptr, origin, n0, e0, far_step, far_nodes,
                                far_climate_every, threads);
    // An origin the grid builder refuses (not finite) leaves no far ground.
    if (g.size != far_nodes || g.down.size() != kNodes || g.cover.size() != kNodes) return far;
    far.heights = std::move(g.down);
    far.cover = std::move(g.cover);
    far.climate = std::move(g.climate);
    if (!levels.farb_blocks.files.empty()) {
        far_buildings(far, levels, origin, n0, e0, threads);
        far_boxes(far, levels, origin, n0, e0);
    }
    far.valid = true;
    return far;
}

FarGround WorldLoader::far_from_levels(std::int32_t i0, std::int32_t j0, std::string& io_error) const {
    (void)io_error;  // level data set no error text; their faults propagate
    if (!level_data) return FarGround{};
    return far_from_level_data(*level_data, climate.get(), origin, i0, j0, env.worker_threads());
}

}  // namespace kvo
