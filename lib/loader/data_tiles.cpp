// Where the loader gets the data tile of a key: a young complete file, the
// mirror, an older complete or a partial file, or a tile made on the spot;
// the cache of decoded tiles with its rechecks of partial tiles; the "world
// data" stage over a box; and the height store filled from the loaded tiles.
#include "loader/data_tiles.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

#include "loader/cache_files.hpp"
#include "loader/error_list.hpp"
#include "loader/mirror.hpp"
#include "loader/elevation_tiles.hpp"
#include "model/tile_layers.hpp"
#include "util/parallel.hpp"
#include "util/stage_timer.hpp"

namespace kvo {

namespace fs = std::filesystem;

namespace {

// Half the side of the box whose heights a region needs, metres.
constexpr double kHeightReach = 4900.0;

}  // namespace

std::vector<std::uint8_t> read_whole_file(const fs::path& path) {
    std::string text;
    if (!read_cache_file(path, text)) return {};
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

bool tile_file_is_fresh(const fs::path& path) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return false;
    return fs::file_time_type::clock::now() - written < kTileFileLifetime;
}

void decode_tile_parts(const world_data::DataTile& tile, WorldLoader::TileData& out, int threads) {
    using namespace world_data;
    // The sections decode side by side, each into its own part; a fault is
    // that of the first failing section in this order, as one by one.
    constexpr int kParts = 6;
    std::exception_ptr faults[kParts];
    parallel_tasks(kParts, threads, [&](int part) {
        try {
            switch (part) {
                case 0:
                    if (const Section* s = tile.section(kTagHeights)) out.heights = decode_heights(s->bytes);
                    break;
                case 1:
                    if (const Section* s = tile.section(kTagCover)) out.cover = decode_cover(s->bytes);
                    break;
                case 2:
                    if (const Section* s = tile.section(kTagVector)) out.vector = decode_vector(s->bytes);
                    break;
                case 3:
                    if (const Section* s = tile.section(kTagBuildings)) out.buildings = decode_buildings(s->bytes);
                    break;
                case 4:
                    if (const Section* s = tile.section(kTagPower)) out.power = decode_query(s->bytes);
                    break;
                default:
                    if (const Section* s = tile.section(kTagLandmarks)) out.landmarks = decode_query(s->bytes);
                    break;
            }
        } catch (...) {
            faults[part] = std::current_exception();
        }
    });
    for (const std::exception_ptr& fault : faults)
        if (fault) std::rethrow_exception(fault);
}

fs::path WorldLoader::tile_path(const world_data::TileKey& key, bool partial) const {
    return fs::path(data_dir) / ("zmbd" + std::to_string(kTileLayout)) / std::to_string(key.zoom) /
           std::to_string(key.x) / (std::to_string(key.y) + (partial ? ".partial.zmbd" : ".zmbd"));
}

std::optional<world_data::DataTile> WorldLoader::read_tile_file(const fs::path& path, const world_data::TileKey& key,
                                                                std::string& io_error) {
    std::error_code ec;
    // A file that is not there is no tile, not a damaged one.
    if (!fs::exists(path, ec)) return std::nullopt;
    const std::vector<std::uint8_t> bytes = read_whole_file(path);
    try {
        return world_data::read_tile(bytes);
    } catch (const world_data::DataError& e) {
        add_error(io_error, "tile " + world_data::tile_name(key) + ": " + e.what());
        // Removed so that the next request fetches or makes the tile again.
        fs::remove(path, ec);
        return std::nullopt;
    }
}

std::optional<world_data::DataTile> WorldLoader::get_tile(const world_data::TileKey& key, bool prefetching,
                                                          bool recheck, bool& out_complete, std::string& io_error) {
    out_complete = false;
    const fs::path complete_path = tile_path(key, false);
    const fs::path partial_path = tile_path(key, true);

    // A tile on disk made before the catalog named its map pieces (a vector
    // source added, or its zoom changed) is made again as if absent, once:
    // its map would otherwise stay empty for as long as the file lives.
    bool outdated = false;
    const bool remade = catalog_remade.count(key) > 0;
    const auto current = [&](const std::optional<world_data::DataTile>& tile) {
        if (!tile) return false;
        if (holds_catalog_map(*tile)) return true;
        outdated = true;
        return false;
    };
    std::optional<world_data::DataTile> complete_file;
    bool complete_read = false;
    const auto read_complete = [&]() -> std::optional<world_data::DataTile>& {
        if (!complete_read) complete_file = read_tile_file(complete_path, key, io_error);
        complete_read = true;
        return complete_file;
    };

    if (tile_file_is_fresh(complete_path) && current(read_complete())) {
        out_complete = true;
        ++local_tiles;
        return complete_file;
    }
    // The complete file of any age before the partial one: a remake left
    // partial beside an old complete tile must not hide the complete tile's
    // layers. A file without the catalog's map pieces only when `any`.
    const auto from_files = [&](bool any) -> std::optional<world_data::DataTile> {
        std::optional<world_data::DataTile>& complete = read_complete();
        std::optional<world_data::DataTile> partial;
        if (!current(complete)) {
            partial = read_tile_file(partial_path, key, io_error);
            if (!current(partial) && !(any && (complete || partial))) return std::nullopt;
            if (current(partial) || !complete) {
                ++local_tiles;
                return partial;
            }
        }
        out_complete = true;
        ++local_tiles;
        return std::move(complete);
    };

    // Without the mirror's manifest the tile is made here, as without a mirror:
    // its reason is not the tile's fault.
    std::string manifest_error;
    if (mirror_manifest(manifest_error)) {
        const auto listed = manifest->tiles.find(world_data::tile_name(key));
        if (listed != manifest->tiles.end()) {
            // A tile the mirror lists is never made here.
            if (auto tile = take_mirror_tile(*this, key, listed->second, io_error)) {
                out_complete = true;
                return tile;
            }
            return from_files(true);
        }
    }
    if (!prefetching && !recheck) {
        if (auto tile = from_files(remade)) return tile;
    }

    if (outdated) catalog_remade.insert(key);
    bool complete = false;
    world_data::DataTile tile = make_tile(key, prefetching, complete, io_error);
    // The made tile is answered even when it cannot be written. A complete
    // file without the catalog's map would hide a partial one made now.
    write_made_tile(tile, complete, outdated, io_error);
    ++tiles_made;
    if (!complete) ++tiles_partial;
    out_complete = complete;
    return tile;
}

bool WorldLoader::holds_catalog_map(const world_data::DataTile& tile) const {
    if (vector_source.id.empty() || tile.key.zoom != kRegionTileZoom) return true;
    const world_data::Section* s = tile.section(world_data::kTagVector);
    // The map pieces' layer begins with their zoom.
    return s && !s->bytes.empty() && s->bytes[0] == static_cast<std::uint8_t>(std::max(vector_source.zoom, 0));
}

std::shared_ptr<const WorldLoader::TileData> WorldLoader::load_tile(const world_data::TileKey& key, bool prefetching,
                                                                    std::string& io_error) {
    const std::int64_t now = env.now_ns();
    bool recheck = false;
    if (const auto cached = tile_cache.find(key); cached != tile_cache.end()) {
        const std::shared_ptr<const TileData> record = cached->second;
        if (record->complete) return record;
        std::error_code ec;
        const bool complete_file = fs::exists(tile_path(key, false), ec);
        const std::int64_t age = now - record->loaded;
        if (age > std::chrono::nanoseconds(kPartialRecheck).count()) {
            tile_cache.erase(cached);
            recheck = !complete_file;
        } else if (complete_file) {
            // Another loader wrote the complete tile meanwhile.
            tile_cache.erase(cached);
        } else {
            return record;
        }
    }

    bool complete = false;
    const std::optional<world_data::DataTile> tile = get_tile(key, prefetching, recheck, complete, io_error);
    auto record = std::make_shared<TileData>();
    record->key = key;
    record->complete = complete;
    record->loaded = now;
    if (tile) {
        try {
            decode_tile_parts(*tile, *record, env.worker_threads());
        } catch (const world_data::DataError& e) {
            add_error(io_error, "tile " + world_data::tile_name(key) + ": " + e.what());
            // An empty partial record, tried again once it is old enough.
            *record = TileData{};
            record->key = key;
            record->loaded = now;
        }
    }

    if (tile_cache.size() >= kTileCacheSize) {
        auto oldest = tile_cache.begin();
        for (auto it = tile_cache.begin(); it != tile_cache.end(); ++it)
            if (it->second->loaded < oldest->second->loaded) oldest = it;
        tile_cache.erase(oldest);
    }
    tile_cache[key] = record;
    return record;
}

void WorldLoader::load_tiles(double south, double north, double west, double east, std::string& io_error) {
    loaded_tiles.clear();
    const std::vector<world_data::TileKey> keys =
        world_data::tiles_covering(world_data::GeoBox{south, north, west, east}, kRegionTileZoom);
    const double n = static_cast<double>(keys.size());
    // Deflating is most of the cost of making tiles: the tiles made here are
    // deflated together once all are made.
    StageTimer timer;
    TileBatch batch(*this);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (progress && !progress("world data", 0.25 * static_cast<double>(i) / n)) break;
        loaded_tiles.push_back(load_tile(keys[i], false, io_error));
    }
    timer.lap("world data: tiles read or made");
    batch.write(io_error);
    timer.lap("world data: made tiles written");
}

void WorldLoader::load_heights(double north, double east, std::string& io_error) {
    const double lat0 = origin.lat, lon0 = origin.lon;
    const double lon_metres = kMetresPerDegree * std::cos(lat0 * kPi / 180.0);
    const double south = lat0 + (north - kHeightReach) / kMetresPerDegree;
    const double north_edge = lat0 + (north + kHeightReach) / kMetresPerDegree;
    const double west = lon0 + (east - kHeightReach) / lon_metres;
    const double east_edge = lon0 + (east + kHeightReach) / lon_metres;
    load_tiles(south, north_edge, west, east_edge, io_error);

    StageTimer timer;
    height_tiles.clear();
    // The sub-tiles at the height zoom wait to be decoded side by side; they
    // are decoded before the elevation source is asked for a tile (which may
    // store a tile of the same number), so the later one stays, as in order.
    std::map<TileXY, std::pair<std::uint8_t, const std::vector<std::uint32_t>*>> waiting;
    const auto decode_waiting = [&] {
        std::vector<std::pair<ElevationTile*, std::pair<std::uint8_t, const std::vector<std::uint32_t>*>>> jobs;
        jobs.reserve(waiting.size());
        for (const auto& [xy, job] : waiting) jobs.emplace_back(&height_tiles[xy], job);
        waiting.clear();
        parallel_tasks(static_cast<int>(jobs.size()), env.worker_threads(), [&](int t) {
            const auto& [out, job] = jobs[static_cast<std::size_t>(t)];
            decode_height_pixels(job.first, *job.second, *out);
        });
    };
    for (const auto& tile : loaded_tiles) {
        if (!tile) continue;
        const std::optional<world_data::HeightsLayer>& h = tile->heights;
        if (h && h->zoom == height_zoom) {
            const std::size_t k = h->k;
            const std::int64_t n = std::int64_t{1} << h->zoom;
            for (std::size_t j = 0; j < k; ++j)
                for (std::size_t i = 0; i < k; ++i) {
                    const std::size_t at = k * j + i;
                    if (at >= h->subtiles.size() || h->subtiles[at].empty()) continue;
                    const std::int64_t x = (std::int64_t{h->x} + static_cast<std::int64_t>(i)) % n;
                    const std::int64_t y = std::int64_t{h->y} + static_cast<std::int64_t>(j);
                    if (y >= n) continue;
                    waiting[TileXY{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}] = {h->kind,
                                                                                                &h->subtiles[at]};
                }
            continue;
        }
        // Heights at another zoom, or none: the elevation source fills the
        // part of the box that this tile covers.
        decode_waiting();
        const world_data::GeoBox b = tile->key.bounds();
        load_height_tiles(height_zoom, std::max(south, b.south), std::min(north_edge, b.north), std::max(west, b.west),
                          std::min(east_edge, b.east), io_error);
    }
    decode_waiting();
    timer.lap("world data: heights decoded");
}

}  // namespace kvo
