// Prefetching: the zoom-12 data tiles of a square around a point are got
// ready nearest first, so that the next region builds from files. A tile
// with a complete file younger than 90 days costs one file-status check;
// any other comes from the mirror when it lists it, else is made anew.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "loader/data_tiles.hpp"
#include "loader/world_loader.hpp"
#include "model/elevation.hpp"

namespace kvo {

int WorldLoader::prefetch(const GeoPoint& at, double north, double east, double radius) {
    origin = at;
    if (use_level_data) return 0;
    height_zoom = zoom_for_resolution(at.lat, 15.0, elevation_source.zoom);
    const double lat = at.lat, lon = at.lon;
    const double lon_scale = kMetresPerDegree * std::cos(lat * kPi / 180.0);
    return prefetch_mirror(lat + (north - radius) / kMetresPerDegree, lat + (north + radius) / kMetresPerDegree,
                           lon + (east - radius) / lon_scale, lon + (east + radius) / lon_scale);
}

int WorldLoader::prefetch_mirror(double south, double north, double west, double east) {
    failures = 0;
    const std::vector<world_data::TileKey> keys =
        world_data::tiles_covering(world_data::GeoBox{south, north, west, east}, kRegionTileZoom);
    if (keys.empty()) return 0;

    // Nearest the box's centre first; the scale is the centre latitude's for every key.
    const double clat = (south + north) / 2, clon = (west + east) / 2;
    const double scale = std::cos(clat * 0.0174533);
    std::vector<std::pair<double, world_data::TileKey>> order;
    order.reserve(keys.size());
    for (const world_data::TileKey& key : keys) {
        const world_data::GeoBox b = key.bounds();
        const double tlat = (b.south + b.north) / 2, tlon = (b.west + b.east) / 2;
        order.emplace_back(std::hypot(tlat - clat, (tlon - clon) * scale), key);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    int count = 0;
    const double n = static_cast<double>(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (progress && !progress("prefetch", static_cast<double>(i) / n)) return count;
        const world_data::TileKey& key = order[i].second;
        if (tile_file_is_fresh(tile_path(key, false))) continue;
        const std::int32_t before = mirror_tiles + tiles_made;
        bool complete = false;
        std::string scratch;  // single tiles' failures are not reported
        (void)get_tile(key, true, false, complete, scratch);
        count += (mirror_tiles + tiles_made) - before;
        if (complete) new_data = true;
    }
    return count;
}

}  // namespace kvo
