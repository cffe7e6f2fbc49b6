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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "loader/cache_files.hpp"
#include "loader/elevation_tiles.hpp"
#include "loader/error_list.hpp"
#include "loader/world_loader.hpp"
#include "map/vector_map.hpp"
#include "util/parallel.hpp"
#include "util/json_depth.hpp"
#include "util/number_text.hpp"

namespace kvo {

namespace {

constexpr auto kTileLifetime = std::chrono::hours(24 * 90);
// A tile whose read failed, or a tile list that failed, is asked for again
// after a minute; the other tiles are read meanwhile.
constexpr std::int64_t kRetryAfter = 60'000'000'000;  // ns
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
// Messages the console was told, kept so that each is told once.
constexpr std::size_t kToldKept = 256;

// "Z/X/Y" of a tile.
std::string tile_text(const WorldLoader::TileZXY& t) {
    return std::to_string(t[0]) + "/" + std::to_string(t[1]) + "/" + std::to_string(t[2]);
}

// Whether a region's map names any layer the map stages read, and what the
// first tile with layers names instead; and whether the features of those
// layers hold any key the stages read (a schema that shares the layer names
// and not the keys gives a map without roads or buildings just as well).
class SchemaCheck {
public:
    void look(const WorldLoader::TileZXY& tile, const std::vector<TileLayer>& layers) {
        bool featured = false;
        for (const TileLayer& layer : layers) {
            if (!read_layer(layer.name)) continue;
            known_ = true;
            for (const TileFeature& f : layer.features) {
                featured = true;
                if (has_read_key(f)) keyed_ = true;
            }
        }
        if (featured && !featured_) {
            featured_ = true;
            featured_tile_ = tile;
            for (const TileLayer& layer : layers)
                if (read_layer(layer.name) && !layer.features.empty()) add_name(featured_layers_, layer.name);
        }
        if (known_ || seen_ || layers.empty()) return;
        seen_ = true;
        first_ = tile;
        for (const TileLayer& layer : layers) add_name(names_, layer.name);
    }
    bool foreign() const { return seen_ && !known_; }
    bool keyless() const { return featured_ && !keyed_; }
    std::string report() const {
        std::string text = "map: tile " + tile_text(first_) + " has none of the layers";
        for (std::size_t k = 0; k < std::size(kRead); ++k) text += std::string(k ? ", " : " ") + kRead[k];
        return text + " (it has: " + listed(names_) + ")";
    }
    std::string keys_report() const {
        std::string text = "map: tile " + tile_text(featured_tile_) + " has none of the keys";
        for (std::size_t k = 0; k < std::size(kKeys); ++k) text += std::string(k ? ", " : " ") + kKeys[k];
        return text + " in the features of its layers " + listed(featured_layers_);
    }

private:
    static constexpr const char* kRead[] = {"transportation", "building", "water", "waterway", "landcover", "landuse"};
    // The feature keys those layers are read by ("name" is read for points of interest only).
    static constexpr const char* kKeys[] = {"class", "subclass", "surface", "brunnel", "service", "oneway",
                                            "layer", "ramp", "render_height", "render_min_height", "hide_3d"};
    static constexpr std::size_t kListed = 16;
    static bool read_layer(const std::string& name) {
        return std::any_of(std::begin(kRead), std::end(kRead), [&](const char* r) { return name == r; });
    }
    // The decoder keeps the values of the keys it knows; a key absent leaves its default.
    static bool has_read_key(const TileFeature& f) {
        return !f.class_name.empty() || !f.subclass.empty() || !f.surface.empty() || !f.brunnel.empty() ||
               !f.service.empty() || f.oneway != 0 || f.layer != 0 || f.ramp || f.render_height != 0.0 ||
               f.render_min_height != 0.0 || f.hide_3d;
    }
    static void add_name(std::vector<std::string>& names, const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // A line for people: a tile of thousands of layers gives its first few.
    static std::string listed(const std::vector<std::string>& names) {
        std::string text;
        for (std::size_t k = 0; k < names.size() && k < kListed; ++k) text += (k ? ", " : "") + names[k];
        if (names.size() > kListed) text += ", ...";
        return text;
    }
    bool known_ = false, seen_ = false, featured_ = false, keyed_ = false;
    WorldLoader::TileZXY first_{}, featured_tile_{};
    std::vector<std::string> names_, featured_layers_;
};

// The things a map holds; a read that adds none gave a map without features.
std::size_t map_items(const VectorMap& map) {
    return map.lines.size() + map.buildings.size() + map.bridges.size() + map.worship_points.size() +
           map.stations.size() + map.platforms.size() + map.areas.size();
}

// True when the file location names a file that is not there (a dangling
// link counts as absent); false for anything else, or when that cannot be told.
bool tile_file_absent(const std::string& location) {
    const std::filesystem::path path = file_location_path(location);
    if (path.empty()) return false;
    std::error_code ec;
    const bool there = std::filesystem::exists(path, ec);
    return !there && !ec;
}

// A region's centre as the status writes it: whole metres, never "-0".
std::string metres(double v) { return fixed_text(v == 0.0 ? 0.0 : v, 0); }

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
    const std::int64_t now = env.now_ns();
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
            if (fetch(vector_source.extra, "", body, error, kTimeout)) {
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
        const std::string location = fill_tile_template(tile_url_template, z, x, y);
        if (fetch(location, "", body, missing, error, kTimeout, tile_url_folder)) {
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
        } else if (missing && tile_file_absent(location)) {
            // Tile writers leave out the tiles without features: in a folder
            // of tiles an absent file is an empty tile, not a failure. Nothing
            // is cached, so a tile written later is read.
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
    add_error(io_error, "map: tile " + tile_text(key) + ": " + error);
    return stale && read_cache_file(path, out_bytes);
}

void WorldLoader::rest_tile(const TileZXY& key, std::int64_t until, std::int64_t now) {
    // Tiles whose time has come read as never failed: drop them before the
    // list grows large.
    if (map_tile_retry.size() >= kRestingTiles)
        std::erase_if(map_tile_retry, [&](const auto& entry) { return entry.second <= now; });
    map_tile_retry[key] = until;
}

bool WorldLoader::refresh_due() const {
    const std::int64_t now = env.now_ns();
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
    bool any_bytes = false;  // a piece of the box holds bytes: some tile file existed
    const std::size_t items_before = map_items(map);
    if (y1 < y0 || x1 < x0) return answer;
    const double total = static_cast<double>(y1 - y0 + 1) * static_cast<double>(x1 - x0 + 1);
    // The pieces of the box are decoded side by side first (decoding reads
    // nothing of the loader's); the walk below takes them in its order.
    struct Decoded {
        std::vector<TileLayer> layers;
        std::string error;
        bool ok = true;
    };
    std::map<TileXY, Decoded> decoded;
    std::vector<std::pair<const std::string*, Decoded*>> to_decode;
    for (std::int64_t y = y0; y <= y1; ++y)
        for (std::int64_t x = x0; x <= x1; ++x) {
            const TileXY at{static_cast<std::int32_t>(((x % n) + n) % n), static_cast<std::int32_t>(y)};
            const auto it = pieces.find(at);
            if (it == pieces.end() || it->second->empty() || decoded.count(at)) continue;
            to_decode.emplace_back(it->second, &decoded[at]);
        }
    parallel_tasks(static_cast<int>(to_decode.size()), env.worker_threads(), [&](int t) {
        const auto& [bytes, out] = to_decode[static_cast<std::size_t>(t)];
        out->ok = decode_vector_tile(as_bytes(*bytes), out->layers, out->error);
    });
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
                any_bytes = true;
                std::string error;
                const auto early = decoded.find(it->first);
                bool ok = false;
                if (early != decoded.end()) {
                    // A column met again (a box wider than the grid) decodes anew.
                    ok = early->second.ok;
                    layers = std::move(early->second.layers);
                    error = std::move(early->second.error);
                    decoded.erase(early);
                } else {
                    ok = decode_vector_tile(as_bytes(*it->second), layers, error);
                }
                if (!ok) {
                    add_error(io_error, "map: tile " + tile_text(tile) + ": " + error);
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
    const bool other_schema = schema.foreign() || schema.keyless();
    if (!map_schema_reported && other_schema) {
        // Once per source: a tile set of another schema would otherwise pass
        // for an empty world.
        map_schema_reported = true;
        const std::string report = schema.foreign() ? schema.report() : schema.keys_report();
        add_error(io_error, report);
        tell(report);
    }
    // Lacking or damaged pieces are named by their own errors.
    if (map_items(map) == items_before && !other_schema && map_missing == 0)
        explain_empty_map(box, z, x0, x1, y0, y1, any_bytes, io_error);
    return answer;
}

std::string WorldLoader::known_tile_template() {
    if (!tile_url_template.empty()) return tile_url_template;
    if (!vector_source.extra.empty()) {
        std::string body, error;
        if (fetch(vector_source.extra, "", body, error, kTimeout)) {
            std::string from_list = tilejson_template(body);
            if (!from_list.empty()) return from_list;
        }
    }
    return vector_source.url;
}

void WorldLoader::explain_empty_map(const MapBox& box, std::int32_t z, std::int64_t x0, std::int64_t x1,
                                    std::int64_t y0, std::int64_t y1, bool any_bytes, std::string& io_error) {
    if (std::find(map_empty_told.begin(), map_empty_told.end(), box) != map_empty_told.end()) return;
    const std::string tile_template = known_tile_template();
    const std::string region = " tiles of the region at n " + metres(centre_north) + " e " + metres(centre_east);
    const std::string folder = file_location_folder(tile_template.substr(0, tile_template.find('{'))).string();
    const std::string tiles = std::to_string((y1 - y0 + 1) * (x1 - x0 + 1));
    std::string text;
    if (!any_bytes) {
        // Only a folder of tiles none of which is there is worth a line:
        // elsewhere the empty pieces are the tile set's own.
        const std::int64_t n = std::int64_t{1} << z;
        bool absent = !folder.empty();
        for (std::int64_t y = y0; y <= y1 && absent; ++y)
            for (std::int64_t x = x0; x <= x1 && absent; ++x) {
                const auto xw = static_cast<std::int32_t>(((x % n) + n) % n);
                absent = tile_file_absent(fill_tile_template(tile_template, z, xw, static_cast<std::int32_t>(y)));
            }
        if (absent) text = "map: none of the " + tiles + region + " exist in " + folder;
    }
    // Data tiles made again for the catalog whose map is still empty: say so
    // rather than leave the user to guess.
    if (text.empty() && std::any_of(loaded_tiles.begin(), loaded_tiles.end(), [&](const auto& tile) {
            return tile && catalog_remade.count(tile->key);
        }))
        text = "map: the " + tiles + region + (folder.empty() ? "" : " in " + folder) + " hold no map features";
    if (text.empty()) return;
    // Once per region: a rebuild reads the same tiles.
    if (map_empty_told.size() >= kMissRegions) map_empty_told.erase(map_empty_told.begin());
    map_empty_told.push_back(box);
    add_error(io_error, text);
    tell(text);
}

void WorldLoader::tell(const std::string& message) {
    if (message.empty() || told_errors.count(message)) return;
    // The console hears each message once; a long session forgets the oldest ones.
    if (told_errors.size() >= kToldKept) told_errors.clear();
    told_errors.insert(message);
    std::fprintf(stderr, "%s\n", message.c_str());
}

void WorldLoader::tell_errors(const std::string& error_text) {
    for (const std::string& message : error_messages(error_text)) tell(message);
}

}  // namespace kvo
