#include "loader/region_build.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "loader/data_tiles.hpp"
#include "loader/level_map.hpp"
#include "loader/map_stages.hpp"
#include "loader/merge_buildings.hpp"
#include "loader/world_loader.hpp"
#include "map/road_map.hpp"
#include "map/vector_map.hpp"
#include "model/cover.hpp"
#include "model/elevation.hpp"
#include "model/level_data.hpp"
#include "util/noise.hpp"
#include "structures/power_set.hpp"

namespace kvo {

namespace region_build {

namespace {

bool has_raster(const ClimateMap* climate) { return climate && !climate->cells.empty(); }

// The heights of the level data, or of the height tiles at the loader's zoom.
HeightAt height_source(const WorldLoader& loader, bool levels) {
    if (levels) {
        const LevelData* ld = loader.level_data.get();
        return [ld](double lat, double lon) { return ld->height(lat, lon); };
    }
    const auto tiles = std::make_shared<const TileFetch>([&loader](int x, int y) { return loader.height_tile(x, y); });
    // A negative zoom becomes one beyond every tile grid: no height.
    const auto zoom = static_cast<unsigned>(loader.height_zoom);
    return [tiles, zoom](double lat, double lon) { return tile_height(*tiles, zoom, lat, lon); };
}

// Land cover at the nodes, made-up cover and the level data's map.
void level_road(const WorldLoader& loader, WorldPatch& region, double centre_north, double centre_east, int threads,
                StageTimer& timer) {
    // The build goes on whatever the owner answers.
    if (loader.progress) (void)loader.progress("water", 0.5);
    const LevelData& ld = *loader.level_data;
    if (level_map::has_class_layers(ld))
        fill_cover(
            region, loader.origin, [&ld](double lat, double lon) { return ld.cover_class(lat, lon); }, threads);
    timer.lap("land cover at the nodes");
    if (has_raster(loader.climate.get()))
        synth_cover(region, loader.origin, loader.origin.height, *loader.climate, threads);
    timer.lap("made-up cover");
    level_map::add(loader, region, centre_north, centre_east, threads);
    timer.lap("map (all of it)");
}

// Land cover from the windows of the loaded data tiles, the map from their
// pieces with the outlines of their buildings layer merged in, the landmarks
// and lane counts, the map stages and the power lines.
void tile_road(WorldLoader& loader, WorldPatch& region, double centre_north, double centre_east, std::string& io_error,
               int threads, StageTimer& timer) {
    const GeoPoint sw = geo_offset(loader.origin, centre_north - kMapReach, centre_east - kMapReach);
    const GeoPoint ne = geo_offset(loader.origin, centre_north + kMapReach, centre_east + kMapReach);
    const double south = sw.lat, north = ne.lat, west = sw.lon, east = ne.lon;

    if (loader.progress) (void)loader.progress("land cover", 0.25);
    std::size_t windows = 0;
    for (const auto& tile : loader.loaded_tiles)
        if (tile) windows += tile->cover.size();
    loader.cover_tiles = static_cast<std::int32_t>(std::min<std::size_t>(windows, INT32_MAX));
    timer.lap("tiles: cover files");
    if (windows > 0)
        fill_cover(
            region, loader.origin, [&loader](double lat, double lon) { return loader.cover_class_at(lat, lon); },
            threads);
    timer.lap("tiles: land cover at the nodes");

    loader.map_roads = 0;
    loader.map_buildings = 0;
    loader.imagery_buildings = 0;
    VectorMap map;
    if (!loader.map_tiles(south, north, west, east, map, io_error)) return;
    timer.lap("tiles: the map's tiles read");

    if (loader.progress) (void)loader.progress("roads and buildings", 0.75);
    const std::size_t from_map = map.buildings.size();
    merge_buildings(map.buildings, loader.region_buildings(south, north, west, east), loader.origin, threads);
    timer.lap("tiles: imagery buildings merged");
    loader.imagery_buildings =
        static_cast<std::int32_t>(std::min<std::size_t>(map.buildings.size() - from_map, INT32_MAX));

    MapExtras extras = loader.extras(south, north, west, east, false);
    timer.lap("tiles: lanes and landmarks read");
    apply_vector_map(region, std::move(map), std::move(extras), false, 0.0, CoverRefinement(), threads);
    timer.lap("tiles: apply (sum of the map: lines)");
    loader.map_roads =
        region.roads ? static_cast<std::int32_t>(std::min<std::size_t>(region.roads->lines.size(), INT32_MAX)) : 0;

    const std::vector<PowerWay> lines = loader.power_ways(south, north, west, east, false);
    if (!lines.empty()) {
        // The lines stand on the heights as the map stages left them.
        const Terrain terrain(region.n0, region.e0, region.step, region.size, region.down);
        region.power = std::make_shared<const PowerSet>(
            PowerSet::build(lines, loader.origin, terrain, centre_north, centre_east, kPowerRadius));
    }
    loader.map_buildings =
        region.buildings
            ? static_cast<std::int32_t>(std::min<std::size_t>(region.buildings->buildings.size(), INT32_MAX))
            : 0;
}

}  // namespace

void climate_cells(WorldPatch& region, const GeoPoint& origin, const ClimateMap* climate) {
    if (!has_raster(climate) || region.size < 1) return;
    const std::int32_t n = region.size;
    const double s = region.step;
    const std::int32_t c = (n - 1) / kClimateEvery;
    const double half = (n - 1) * s / 2.0;
    const double lon_metres = kMetresPerDegree * std::cos(origin.lat * kPi / 180.0);
    const auto side = static_cast<std::size_t>(c) + 1;
    region.zones.assign(side * side, 0);
    for (std::int32_t i = 0; i <= c; ++i) {
        const double lat = origin.lat + (region.n0 - half + i * kClimateEvery * s) / kMetresPerDegree;
        for (std::int32_t j = 0; j <= c; ++j) {
            const double lon = origin.lon + (region.e0 - half + j * kClimateEvery * s) / lon_metres;
            region.zones[static_cast<std::size_t>(i) * side + static_cast<std::size_t>(j)] =
                static_cast<std::uint8_t>(climate->zone_at(lat, lon));
        }
    }
}

WorldPatch ground(const GeoPoint& origin, double reference, const ClimateMap* climate, double centre_north,
                  double centre_east, const HeightAt& height, int threads, StageTimer& timer) {
    WorldPatch region;
    static_cast<TerrainGrid&>(region) =
        elevation_patch(origin, reference, centre_north, centre_east, kNodeStep, kNodes, height, threads);
    timer.lap("heights");
    climate_cells(region, origin, climate);
    return region;
}

WorldPatch build(WorldLoader& loader, double centre_north, double centre_east, std::string& io_error, int threads) {
    if (!std::isfinite(centre_north) || !std::isfinite(centre_east))
        throw std::invalid_argument("region build: centre must be finite");
    StageTimer timer;
    const bool levels = loader.use_level_data && loader.level_data;
    WorldPatch region = ground(loader.origin, loader.reference_height, loader.climate.get(), centre_north, centre_east,
                               height_source(loader, levels), threads, timer);
    if (levels)
        level_road(loader, region, centre_north, centre_east, threads, timer);
    else
        tile_road(loader, region, centre_north, centre_east, io_error, threads, timer);
    return region;
}

}  // namespace region_build

namespace {

// WorldLoader::build while the batch's tiles may still be being written: the
// build waits for them, so that its error text holds their faults.
WorldPatch build_after_tiles(WorldLoader& loader, TileBatch& batch, double centre_north, double centre_east,
                             std::string& io_error) {
    WorldPatch region = region_build::build(loader, centre_north, centre_east, io_error, loader.env.worker_threads());
    batch.write(io_error);
    loader.tell_errors(io_error);
    return region;
}

}  // namespace

std::optional<WorldPatch> WorldLoader::place(double lat, double lon, std::string& io_error, double spawn_north,
                                             double spawn_east) {
    height_tiles.clear();
    cover_files.clear();
    map_tile_store.clear();
    heights_downloaded = 0;
    heights_cached = 0;
    heights_failed = 0;
    cover_downloads = 0;
    map_downloaded = 0;
    height_zoom =
        zoom_for_resolution(lat, region_build::kNodeStep, elevation_source.id.empty() ? 15 : elevation_source.zoom);
    origin = GeoPoint{lat, lon, 0.0};
    if (use_level_data && level_data) {
        // Never fails: a place without level data gets the no-data height.
        const double h = level_data->height(lat, lon);
        origin.height = h;
        reference_height = h;
        centre_north = snap_to_chunk(spawn_north);
        centre_east = snap_to_chunk(spawn_east);
        return build(centre_north, centre_east, io_error);
    }
    // The tiles made for the heights are written while the region is built
    // from them in memory.
    TileBatch batch(*this);
    load_heights(0.0, 0.0, io_error);
    batch.write_behind(io_error);
    const TileFetch tiles = [this](int x, int y) { return height_tile(x, y); };
    const double h = tile_height(tiles, static_cast<unsigned>(height_zoom), lat, lon);
    if (!std::isfinite(h)) {
        batch.write(io_error);
        if (io_error.empty()) io_error = "no data at the start point";
        return std::nullopt;
    }
    origin.height = h;
    reference_height = h;
    centre_north = snap_to_chunk(spawn_north);
    centre_east = snap_to_chunk(spawn_east);
    // The heights around the origin serve a region centred there; the files
    // of the first tiles are there before the next ones are looked for.
    if (centre_north != 0.0 || centre_east != 0.0) {
        batch.write(io_error);
        load_heights(centre_north, centre_east, io_error);
    }
    return build_after_tiles(*this, batch, centre_north, centre_east, io_error);
}

WorldPatch WorldLoader::load(double north, double east, std::string& io_error) {
    centre_north = snap_to_chunk(north);
    centre_east = snap_to_chunk(east);
    TileBatch batch(*this);
    if (!(use_level_data && level_data)) load_heights(centre_north, centre_east, io_error);
    batch.write_behind(io_error);
    return build_after_tiles(*this, batch, centre_north, centre_east, io_error);
}

WorldPatch WorldLoader::build(double centre_north, double centre_east, std::string& io_error) {
    WorldPatch region = region_build::build(*this, centre_north, centre_east, io_error, env.worker_threads());
    // The status shows the messages of the last build only; the console keeps each.
    tell_errors(io_error);
    return region;
}

}  // namespace kvo
