// Vector map tiles: single tiles from the cache or the catalog's template
// (directly, or through a TileJSON document), and the map of a box assembled
// from the map pieces of the loaded data tiles.
#include <cmath>
#include <map>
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
// A failing source is asked at most once a minute.
constexpr auto kRetryAfter = std::chrono::seconds(60);
constexpr int kTimeout = 15;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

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
    const std::filesystem::path path = vector_tile_path(z, x, y);
    std::error_code ec;
    const bool cached = std::filesystem::exists(path, ec);
    bool stale = false;
    if (cached) {
        const auto written = std::filesystem::last_write_time(path, ec);
        stale = !ec && std::filesystem::file_time_type::clock::now() - written > kTileLifetime;
        if (!stale || now < map_retry) return read_cache_file(path, out_bytes);
    } else if (now < map_retry) {
        return false;
    }

    std::string error;
    if (tile_url_template.empty()) {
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
    } else {
        std::string body;
        bool missing = false;
        if (fetch(fill_tile_template(tile_url_template, z, x, y), "", body, error, &missing, kTimeout,
                  tile_url_folder)) {
            std::vector<TileLayer> layers;
            if (body.empty() || decode_vector_tile(as_bytes(body), layers, error)) {
                write_cache_file(path, body);
                ++map_downloaded;
                out_bytes = std::move(body);
                return true;
            }
        } else if (error.starts_with("HTTP 204")) {
            // An empty answer is an empty tile.
            write_cache_file(path, std::string());
            ++map_downloaded;
            return true;
        } else if (missing) {
            // The list may have moved: read it again at the next transfer.
            tile_url_template.clear();
            tile_url_folder.clear();
        }
    }

    map_retry = now + kRetryAfter;
    io_error = "map: " + error;
    return stale && read_cache_file(path, out_bytes);
}

bool WorldLoader::map_tiles(double south, double north, double west, double east, VectorMap& map,
                            std::string& io_error) {
    map_missing = 0;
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

    bool answer = false;
    if (y1 < y0 || x1 < x0) return answer;
    const double total = static_cast<double>(y1 - y0 + 1) * static_cast<double>(x1 - x0 + 1);
    for (std::int64_t y = y0; y <= y1; ++y) {
        for (std::int64_t x = x0; x <= x1; ++x) {
            if (progress) {
                const double done = static_cast<double>(y - y0) * static_cast<double>(x1 - x0 + 1) +
                                    static_cast<double>(x - x0);
                if (!progress("map", 0.35 + 0.4 * done / total)) return answer;
            }
            const auto xw = static_cast<std::int32_t>(((x % n) + n) % n);
            const auto it = pieces.find(TileXY{xw, static_cast<std::int32_t>(y)});
            if (it == pieces.end()) {
                ++map_missing;
                continue;
            }
            std::vector<TileLayer> layers;
            if (!it->second->empty()) {
                std::string error;
                if (!decode_vector_tile(as_bytes(*it->second), layers, error)) {
                    io_error = error;
                    ++map_missing;
                    continue;
                }
            }
            const TileXY key{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
            const std::vector<TileLayer>& stored = map_tile_store[key] = std::move(layers);
            add_tile_features(map, origin, z, key.first, key.second, stored);
            answer = true;
        }
    }
    return answer;
}

}  // namespace kvo
