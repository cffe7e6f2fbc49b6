// Vector map tiles: single tiles from the cache or the catalog's template
// (directly, or through a TileJSON document), and the map of a box assembled
// from the map pieces of the loaded data tiles.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "loader/cache_files.hpp"
#include "loader/elevation_tiles.hpp"
#include "loader/world_loader.hpp"
#include "map/vector_map.hpp"
#include "model/json_depth.hpp"

namespace kvo {

namespace {

constexpr auto kTileLifetime = std::chrono::hours(24 * 90);
// A tile whose read failed, or a tile list that failed, is asked for again
// after a minute; the other tiles are read meanwhile.
constexpr auto kRetryAfter = std::chrono::seconds(60);
constexpr int kTimeout = 15;
// Resting tiles kept before those whose time has come are dropped.
constexpr std::size_t kRestingTiles = 4096;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads of one region that lack a tile and still ask for a rebuild.
constexpr std::int32_t kMissesInARow = 3;
// Regions whose misses are remembered; a service holds far fewer at once.
constexpr std::size_t kMissRegions = 16;

// "Z/X/Y" of a tile.
std::string tile_text(const WorldLoader::TileZXY& t) {
    return std::to_string(t[0]) + "/" + std::to_string(t[1]) + "/" + std::to_string(t[2]);
}

// Whether a region's map names any layer the map stages read, and what the
// first tile with layers names instead.
class SchemaCheck {
public:
    void look(const WorldLoader::TileZXY& tile, const std::vector<TileLayer>& layers) {
        for (const TileLayer& layer : layers)
            for (const char* name : kRead)
                if (layer.name == name) known_ = true;
        if (known_ || seen_ || layers.empty()) return;
        seen_ = true;
        first_ = tile;
        for (const TileLayer& layer : layers)
            if (std::find(names_.begin(), names_.end(), layer.name) == names_.end()) names_.push_back(layer.name);
    }
    bool foreign() const { return seen_ && !known_; }
    std::string report() const {
        std::string text = "map: tile " + tile_text(first_) + " has none of the layers";
        for (std::size_t k = 0; k < std::size(kRead); ++k) text += std::string(k ? ", " : " ") + kRead[k];
        text += " (it has: ";
        // A line for people: a tile of thousands of layers gives its first few.
        for (std::size_t k = 0; k < names_.size() && k < kListed; ++k) text += (k ? ", " : "") + names_[k];
        if (names_.size() > kListed) text += ", ...";
        return text + ")";
    }

private:
    static constexpr const char* kRead[] = {"transportation", "building", "water", "waterway", "landcover", "landuse"};
    static constexpr std::size_t kListed = 16;
    bool known_ = false, seen_ = false;
    WorldLoader::TileZXY first_{};
    std::vector<std::string> names_;
};

// The first "tiles" template of a TileJSON document, or empty.
std::string tilejson_template(const std::string& body) {
    if (!json_depth_within(body)) return {};
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return {};
    const auto tiles = doc.find("tiles");
    if (tiles == doc.end() || !tiles->is_array() || tiles->empty() || !(*tiles)[0].is_string()) return {};
    return (*tiles)[0].get<std::string>();
}

}  // namespace

bool WorldLoader::map_tile(std::int32_t z, std::int32_t x, std::int32_t y, std::string& out_bytes,
                           std::string& io_error) {
    const auto now = std::chrono::steady_clock::now();
    out_bytes.clear();
    // Without an id there is no vector source, and no cache folder to use.
    if (vector_source.id.empty()) return false;
    const TileZXY key{z, x, y};
    const auto rest = map_tile_retry.find(key);
    const bool resting = rest != map_tile_retry.end() && now < rest->second;
    const std::filesystem::path path = vector_tile_path(z, x, y);
    std::error_code ec;
    const bool cached = std::filesystem::exists(path, ec);
    bool stale = false;
    if (cached) {
        const auto written = std::filesystem::last_write_time(path, ec);
        stale = !ec && std::filesystem::file_time_type::clock::now() - written > kTileLifetime;
        if (!stale || resting) return read_cache_file(path, out_bytes);
    } else if (resting) {
        return false;
    }

    std::string error;
    if (tile_url_template.empty()) {
        if (now < map_retry) {
            // The tile list failed a moment ago: this tile waits with it.
            rest_tile(key, map_retry, now);
            return stale && read_cache_file(path, out_bytes);
        }
        tile_url_template = vector_source.url;
        tile_url_folder.clear();
        if (!vector_source.extra.empty()) {
            std::string body;
            if (fetch(vector_source.extra, "", body, error, nullptr, kTimeout)) {
                std::string from_list = tilejson_template(body);
                if (!from_list.empty()) {
                    tile_url_template = std::move(from_list);
                    tile_url_folder = file_location_folder(vector_source.extra);
                }
            }
        }
    }
    if (tile_url_template.empty()) {
        if (error.empty()) error = "tile list has no url";
        map_retry = now + kRetryAfter;
    } else {
        std::string body;
        bool missing = false;
        if (fetch(fill_tile_template(tile_url_template, z, x, y), "", body, error, &missing, kTimeout,
                  tile_url_folder)) {
            std::vector<TileLayer> layers;
            if (body.empty() || decode_vector_tile(as_bytes(body), layers, error)) {
                write_cache_file(path, body);
                ++map_downloaded;
                map_tile_retry.erase(key);
                out_bytes = std::move(body);
                return true;
            }
        } else if (error.starts_with("HTTP 204")) {
            // An empty answer is an empty tile.
            write_cache_file(path, std::string());
            ++map_downloaded;
            map_tile_retry.erase(key);
            return true;
        } else if (missing) {
            // The list may have moved: read it again at the next transfer.
            tile_url_template.clear();
            tile_url_folder.clear();
        }
    }

    // This tile rests; the others of the source are still read.
    rest_tile(key, now + kRetryAfter, now);
    io_error = "map: tile " + tile_text(key) + ": " + error;
    return stale && read_cache_file(path, out_bytes);
}

void WorldLoader::rest_tile(const TileZXY& key, std::chrono::steady_clock::time_point until,
                            std::chrono::steady_clock::time_point now) {
    // Tiles whose time has come read as never failed: drop them before the
    // list grows large.
    if (map_tile_retry.size() >= kRestingTiles)
        std::erase_if(map_tile_retry, [&](const auto& entry) { return entry.second <= now; });
    map_tile_retry[key] = until;
}

bool WorldLoader::refresh_due() const {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [tile, misses] : map_missing_tiles) {
        if (misses > kMissesInARow) continue;
        const auto rest = map_tile_retry.find(tile);
        if (rest == map_tile_retry.end() || now >= rest->second) return true;
    }
    return false;
}

bool WorldLoader::map_tiles(double south, double north, double west, double east, VectorMap& map,
                            std::string& io_error) {
    map_missing = 0;
    map_missing_tiles.clear();
    if (vector_source.id.empty()) return false;
    const std::int32_t z = vector_source.zoom;
    if (z < 0 || z > 30) return false;
    if (!std::isfinite(south) || !std::isfinite(north) || !std::isfinite(west) || !std::isfinite(east)) return false;
    const std::int64_t n = std::int64_t{1} << z;
    double fx0 = 0, fy0 = 0, fx1 = 0, fy1 = 0;
    tile_xy(north, west, static_cast<unsigned>(z), fx0, fy0);
    tile_xy(south, east, static_cast<unsigned>(z), fx1, fy1);
    const std::int64_t x0 = safe_floor_i64(fx0), x1 = safe_floor_i64(fx1);
    const std::int64_t y0 = std::max<std::int64_t>(0, safe_floor_i64(fy0));
    const std::int64_t y1 = std::min<std::int64_t>(n - 1, safe_floor_i64(fy1));
    // Unwrapped columns are handed on as int.
    constexpr std::int64_t kColumnLimit = std::int64_t{1} << 31;
    if (x0 <= -kColumnLimit || x1 >= kColumnLimit) return false;

    map_tile_store.clear();
    std::map<TileXY, const std::string*> pieces;
    for (const auto& tile : loaded_tiles) {
        if (!tile || tile->vector.zoom != z) continue;
        for (const world_data::VectorPiece& p : tile->vector.pieces) pieces.emplace(TileXY{p.x, p.y}, &p.bytes);
    }

    // What the earlier reads of this region lacked, so that each miss counts
    // in a row; a tile found ends its row.
    const MapBox box{south, north, west, east};
    std::map<TileZXY, std::int32_t> before, lacking;
    const auto known = std::find_if(map_misses.begin(), map_misses.end(),
                                    [&](const MapMisses& m) { return m.box == box; });
    if (known != map_misses.end()) {
        before = std::move(known->tiles);
        map_misses.erase(known);
    }
    const auto lacks = [&](const TileZXY& tile) {
        ++map_missing;
        if (lacking.count(tile)) return;
        const auto was = before.find(tile);
        lacking[tile] = was == before.end() ? 1 : was->second + 1;
    };
    // Kept however the read ends.
    const auto keep = [&] {
        for (const auto& entry : lacking) map_missing_tiles.push_back(entry);
        if (lacking.empty()) return;
        map_misses.insert(map_misses.begin(), MapMisses{box, std::move(lacking)});
        if (map_misses.size() > kMissRegions) map_misses.pop_back();
    };

    SchemaCheck schema;
    bool answer = false;
    if (y1 < y0 || x1 < x0) return answer;
    const double total = static_cast<double>(y1 - y0 + 1) * static_cast<double>(x1 - x0 + 1);
    for (std::int64_t y = y0; y <= y1; ++y) {
        for (std::int64_t x = x0; x <= x1; ++x) {
            if (progress) {
                const double done = static_cast<double>(y - y0) * static_cast<double>(x1 - x0 + 1) +
                                    static_cast<double>(x - x0);
                if (!progress("map", 0.35 + 0.4 * done / total)) {
                    keep();
                    return answer;
                }
            }
            const auto xw = static_cast<std::int32_t>(((x % n) + n) % n);
            const TileZXY tile{z, xw, static_cast<std::int32_t>(y)};
            const auto it = pieces.find(TileXY{xw, static_cast<std::int32_t>(y)});
            if (it == pieces.end()) {
                lacks(tile);
                continue;
            }
            std::vector<TileLayer> layers;
            if (!it->second->empty()) {
                std::string error;
                if (!decode_vector_tile(as_bytes(*it->second), layers, error)) {
                    io_error = "map: tile " + tile_text(tile) + ": " + error;
                    lacks(tile);
                    continue;
                }
            }
            schema.look(tile, layers);
            const TileXY key{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
            const std::vector<TileLayer>& stored = map_tile_store[key] = std::move(layers);
            add_tile_features(map, origin, z, key.first, key.second, stored);
            answer = true;
        }
    }
    keep();
    if (!map_schema_reported && schema.foreign()) {
        // Once per source: a tile set of another schema would otherwise pass
        // for an empty world.
        map_schema_reported = true;
        io_error = schema.report();
        std::fprintf(stderr, "%s\n", io_error.c_str());
    }
    return answer;
}

}  // namespace kvo
