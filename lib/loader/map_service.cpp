/*
 * Gets power lines and landmarks from map-service replies, one text per cell of 0.1 degree.
 * power_ways and extras each hand query_replies their query and an accept function that
 * test-parses a reply. With prefetch set, the call goes on to query_cells, which downloads cells
 * that are absent or too old into cache files, and no replies come back. Without it, the replies
 * are picked out of loaded_tiles, which must have been filled before. The failures counter
 * outlives a call and holds back later downloads.
 */
#include "loader/map_service.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include <curl/curl.h>

#include "loader/cache_files.hpp"
#include "loader/elevation_tiles.hpp"
#include "loader/world_loader.hpp"
#include "util/number_text.hpp"
#include "structures/map_replies.hpp"

namespace kvo {

const char* const kPowerLineQuery = "[out:json][timeout:40];way[\"power\"~\"^(line|minor_line)$\"]{box};out body geom;";
const char* const kLandmarkQuery =
    "[out:json][timeout:60];(nwr[\"man_made\"~\"^(chimney|cooling_tower|water_tower|storage_tank|silo|mast|"
    "communications_tower|tower)$\"]{box};nwr[\"tower:type\"=\"cooling\"]{box};nwr[\"building\"~\"^(church|"
    "cathedral|chapel|temple)$\"]{box};way[\"highway\"~\"^(motorway|trunk|primary|secondary|tertiary|"
    "unclassified|residential)(_link)?$\"][\"lanes\"]{box};);out tags geom;";

namespace {

// Compared with the file's last write time when prefetching. Past 90 days a reply is asked for
// again, but the old file stays in place if no endpoint delivers.
constexpr auto kReplyLifetime = std::chrono::hours(24 * 90);
constexpr int kPowerTimeout = 20;
constexpr int kLandmarkTimeout = 60;

// The search resumes behind the inserted value, so a value that contains the key is not replaced
// again. The key must not be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

void put_tenths(std::string& out, std::int64_t tenths) {
    append_fixed(out, static_cast<double>(tenths) / 10.0, 1);
}

// The cells of a box, both ends included; false for a box that is not finite.
bool cell_range(double south, double north, double west, double east, std::int64_t& la0, std::int64_t& la1,
                std::int64_t& lo0, std::int64_t& lo1) {
    if (!std::isfinite(south) || !std::isfinite(north) || !std::isfinite(west) || !std::isfinite(east)) return false;
    // Cells are named by i32; a box beyond that range is no box on the globe.
    constexpr double kLimit = 1e8;
    // At the limit a cell number is 1e9, below the i32 maximum of 2147483647, so the casts in
    // query_cells lose nothing.
    if (std::fabs(south) > kLimit || std::fabs(north) > kLimit || std::fabs(west) > kLimit || std::fabs(east) > kLimit)
        return false;
    la0 = safe_floor_i64(south * 10);
    la1 = safe_floor_i64(north * 10);
    lo0 = safe_floor_i64(west * 10);
    lo1 = safe_floor_i64(east * 10);
    return true;
}

std::uint64_t text_hash(const std::string& text) { return std::hash<std::string>{}(text); }

}  // namespace

// The id names the cache folder, and query_replies compares its layer with it to choose between a
// tile's landmark and power replies.
std::string landmark_layer_id(const std::string& power_layer) {
    if (power_layer.empty() || power_layer == "power_lines") return "landmarks";
    return power_layer + "-landmarks";
}

std::string query_box_text(std::int32_t la, std::int32_t lo) {
    std::string s = "(";
    put_tenths(s, la);
    s += ',';
    put_tenths(s, lo);
    s += ',';
    // Widened before adding 1, so the largest i32 does not overflow.
    put_tenths(s, std::int64_t{la} + 1);
    s += ',';
    put_tenths(s, std::int64_t{lo} + 1);
    s += ')';
    return s;
}

std::string query_cell_file(std::int32_t la, std::int32_t lo) {
    return std::to_string(la) + "_" + std::to_string(lo) + ".json";
}

std::string query_url(const std::string& url_template, const std::string& query, bool power_layer,
                      std::int32_t la, std::int32_t lo) {
    // The query goes in first. Its own braces are escaped by then, so the later replacements
    // cannot hit text inside it.
    std::string url = url_template;
    if (url.find("{query}") != std::string::npos) {
        // libcurl's escaping keeps exactly the unreserved characters; the
        // handle argument is not used by it.
        char* escaped = curl_easy_escape(nullptr, query.data(), static_cast<int>(query.size()));
        if (escaped) {
            url = replace_first(std::move(url), "{query}", escaped);
            curl_free(escaped);
        }
    }
    url = replace_all(std::move(url), "{layer}", power_layer ? "power" : "landmarks");
    url = replace_all(std::move(url), "{la}", std::to_string(la));
    return replace_all(std::move(url), "{lo}", std::to_string(lo));
}

// Prefetching fills the cache and returns an empty list; otherwise the cached files are returned
// row by row and nothing is fetched. Both need at least one power source.
std::vector<world_data::QueryCell> WorldLoader::query_cells(const std::string& layer, const std::string& query,
                                                            int timeout_seconds, const ReplyAccept& accept,
                                                            double south, double north, double west, double east,
                                                            bool prefetch) {
    std::vector<world_data::QueryCell> out;
    if (power_sources.empty()) return out;
    std::int64_t la0 = 0, la1 = 0, lo0 = 0, lo1 = 0;
    if (!cell_range(south, north, west, east, la0, la1, lo0, lo1)) return out;
    const std::filesystem::path folder = std::filesystem::path(source_cache_dir) / layer;
    const bool power_layer = layer == power_source.id;
    auto go_on = [this] { return !progress || progress("prefetch", 0.0); };

    for (std::int64_t la = la0; la <= la1; ++la) {
        for (std::int64_t lo = lo0; lo <= lo1; ++lo) {
            const auto cla = static_cast<std::int32_t>(la), clo = static_cast<std::int32_t>(lo);
            const std::filesystem::path path = folder / query_cell_file(cla, clo);
            std::error_code ec;
            const bool exists = std::filesystem::exists(path, ec);
            // Reading takes a file whatever its age and without asking accept; a cell with no
            // readable file is absent from the result.
            if (!prefetch) {
                std::string text;
                if (exists && read_cache_file(path, text)) out.push_back({cla, clo, std::move(text)});
                continue;
            }
            bool older_copy = false;
            if (exists) {
                const auto written = std::filesystem::last_write_time(path, ec);
                if (!ec && std::filesystem::file_time_type::clock::now() - written <= kReplyLifetime) continue;
                older_copy = true;
            }
            // One failed cell ends the downloads: while failures is above zero, later calls also
            // stop at the first cell that needs one. Fresh cells before it are still passed over.
            if (failures > 0) return out;
            if (!go_on()) return out;
            const std::string q = replace_all(query, "{box}", query_box_text(cla, clo));
            bool delivered = false;
            for (const Provider& endpoint : power_sources) {
                std::string body, error;
                // accept runs before the write, so a body that arrives but does not parse never
                // replaces a cached reply; the next endpoint is tried instead.
                if (fetch(query_url(endpoint.url, q, power_layer, cla, clo), "", body, error, timeout_seconds) &&
                    (!accept || accept(body))) {
                    write_cache_file(path, body);
                    new_data = true;
                    delivered = true;
                    break;
                }
                if (!go_on()) break;
            }
            // An old file covers for a failed download, so only a cell with no file at all counts
            // as a failure.
            if (delivered || older_copy) continue;
            ++failures;
            return out;
        }
    }
    return out;
}

std::vector<std::string> WorldLoader::query_replies(const std::string& layer, const std::string& query,
                                                    int timeout_seconds, const ReplyAccept& accept, double south,
                                                    double north, double west, double east, bool prefetch) {
    std::vector<std::string> out;
    if (prefetch) {
        for (world_data::QueryCell& c :
             query_cells(layer, query, timeout_seconds, accept, south, north, west, east, true))
            out.push_back(std::move(c.reply));
        return out;
    }
    if (power_sources.empty()) return out;
    std::int64_t la0 = 0, la1 = 0, lo0 = 0, lo1 = 0;
    if (!cell_range(south, north, west, east, la0, la1, lo0, lo1)) return out;
    const bool landmarks = layer == landmark_layer_id(power_source.id);
    // Cell order, and the first tile that holds a cell wins.
    std::map<std::pair<std::int32_t, std::int32_t>, const std::string*> cells;
    // The map holds pointers into loaded_tiles, and the texts are copied only once accepted, so
    // the tiles must not change in between.
    for (const auto& tile : loaded_tiles) {
        if (!tile) continue;
        for (const world_data::QueryCell& c : landmarks ? tile->landmarks : tile->power)
            if (c.la >= la0 && c.la <= la1 && c.lo >= lo0 && c.lo <= lo1) cells.emplace(std::pair{c.la, c.lo}, &c.reply);
    }
    for (const auto& [cell, text] : cells)
        if (!accept || accept(*text)) out.push_back(*text);
    return out;
}

std::vector<PowerWay> WorldLoader::power_ways(double south, double north, double west, double east, bool prefetch) {
    std::vector<PowerWay> scratch;
    // This parse is only a trial: the accepted text is parsed again below, where the return value
    // can therefore be ignored.
    const ReplyAccept accept = [&scratch](const std::string& text) {
        scratch.clear();
        std::string error;
        return parse_power_lines(text, scratch, error);
    };
    const std::vector<std::string> replies =
        query_replies(power_source.id, kPowerLineQuery, kPowerTimeout, accept, south, north, west, east, prefetch);
    std::vector<PowerWay> out;
    // A line that crosses a cell border is in the replies of both cells, so a way found in cells
    // 473_85 and 473_86 is kept once, from the earlier cell.
    std::set<std::uint64_t> seen;
    for (const std::string& text : replies) {
        scratch.clear();
        std::string error;
        parse_power_lines(text, scratch, error);
        for (PowerWay& way : scratch)
            if (seen.insert(way.id).second) out.push_back(std::move(way));
    }
    return out;
}

MapExtras WorldLoader::extras(double south, double north, double west, double east, bool prefetch) {
    // An accepted text is test-parsed once: its hash is remembered, and later calls with the same
    // text skip the trial.
    const ReplyAccept accept = [this](const std::string& text) {
        const std::uint64_t h = text_hash(text);
        if (accepted_landmarks.count(h)) return true;
        MapExtras scratch;
        std::string error;
        if (!parse_extras(text, origin, scratch, error)) return false;
        accepted_landmarks.insert(h);
        return true;
    };
    const std::vector<std::string> replies = query_replies(landmark_layer_id(power_source.id), kLandmarkQuery,
                                                           kLandmarkTimeout, accept, south, north, west, east,
                                                           prefetch);
    // Key 0 goes with an empty memo. A prefetch call ends up here too, as it gets no replies, and
    // so clears the memo.
    if (replies.empty()) {
        landmark_key = 0;
        landmark_memo = MapExtras{};
        return MapExtras{};
    }
    // Count, texts and their order all enter the key; query_replies keeps cell order, so the same
    // cells with the same texts give the same key and skip the parse. Unsigned overflow just
    // wraps.
    std::uint64_t key = replies.size();
    for (const std::string& text : replies) key = key * 1000003u ^ text_hash(text);
    if (key == landmark_key) return landmark_memo;
    MapExtras out;
    for (const std::string& text : replies) {
        std::string error;
        parse_extras(text, origin, out, error);
    }
    landmark_key = key;
    landmark_memo = out;
    return out;
}

}  // namespace kvo
