/*
 * Finds the bytes of elevation tiles in the source cache or fetches them, decodes them to packed
 * pixels and stores the heights in the loader. A box is split into tile numbers and loaded tile by
 * tile, and a single tile goes through the same group routine as many, as a group of one. File
 * access, fetching, counters and error text stay on the calling thread, while worker threads just
 * decode images. A cached file that does not decode is deleted, so a later request can fetch it
 * again. The text and file location helpers at the top work without the loader.
 */
#include "loader/elevation_tiles.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include <curl/curl.h>

#include "loader/cache_files.hpp"
#include "loader/error_list.hpp"
#include "loader/world_loader.hpp"
#include "util/parallel.hpp"

namespace kvo {

namespace {

std::string tile_name(std::int32_t z, std::int32_t x, std::int32_t y) {
    return std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y);
}

// Folds ASCII letters by hand, so "FILE" and "File" match whatever the locale.
bool is_file_scheme(const char* scheme) {
    std::string s(scheme);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s == "file";
}

}  // namespace

std::string replace_first(std::string text, std::string_view key, std::string_view value) {
    const std::size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), value);
    return text;
}

std::string fill_tile_template(const std::string& url_template, std::int32_t z, std::int32_t x, std::int32_t y) {
    // The filled-in values are decimal numbers and so cannot bring in a new placeholder:
    // "{z}/{x}/{y}" with 12, 5, 7 becomes "12/5/7".
    std::string url = replace_first(url_template, "{z}", std::to_string(z));
    url = replace_first(std::move(url), "{x}", std::to_string(x));
    return replace_first(std::move(url), "{y}", std::to_string(y));
}

std::filesystem::path file_location_folder(const std::string& location) {
    return file_location_path(location).parent_path();
}

std::filesystem::path file_location_path(const std::string& location) {
    std::filesystem::path file;
    // c_str() below would end at an embedded NUL, and the shorter text before it would be parsed
    // as the location.
    if (location.find('\0') != std::string::npos) return file;
    CURLU* url = curl_url();
    if (!url) return file;
    char* scheme = nullptr;
    char* path = nullptr;
    // CURLU_NON_SUPPORT_SCHEME lets schemes unknown to libcurl parse, so is_file_scheme makes the
    // decision. Each step runs only if the one before succeeded; otherwise `file` stays empty.
    if (curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
        is_file_scheme(scheme) && curl_url_get(url, CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK && path &&
        *path)
        file = std::filesystem::path(path);
    // Both pointers start null and curl_free accepts null, so this cleanup fits whichever step
    // failed.
    curl_free(scheme);
    curl_free(path);
    curl_url_cleanup(url);
    return file;
}

bool read_cache_file(const std::filesystem::path& path, std::string& out) {
    out.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // The size is just a hint for the allocation; if it cannot be had, the loop still reads to the
    // end.
    if (!ec && size <= out.max_size()) out.reserve(static_cast<std::size_t>(size));
    // The last, short read sets the fail state but still leaves bytes in gcount(). A file of 70000
    // bytes gives 65536, then 4464, then 0, which ends the loop.
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
    // Reaching the end sets eof and fail but not bad, so bad() singles out a real read error, and
    // the partial bytes are dropped.
    if (in.bad()) {
        out.clear();
        return false;
    }
    return true;
}

void decode_height_pixels(int encoding, const std::vector<std::uint32_t>& packed, ElevationTile& out_heights) {
    out_heights.resize(packed.size());
    for (std::size_t i = 0; i < packed.size(); ++i) {
        const std::uint32_t v = packed[i];
        // The casts keep the low eight bits: 0x8040C0 splits into red 0x80, green 0x40 and blue
        // 0xC0.
        out_heights[i] = static_cast<float>(decode_elevation_pixel(
            encoding, static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v)));
    }
}

namespace {

// The bytes of one elevation tile from the source cache, else fetched and
// cached. False with the fetch's message in `fault` (not yet in the error
// text) when there are none.
bool elevation_bytes(WorldLoader& loader, const ElevationRequest& r, std::string& out_bytes, bool& out_missing,
                     std::string& fault) {
    const std::filesystem::path path = loader.elevation_tile_path(r.z, r.x, r.y);
    // Success here means just that the file was read; elevation_tiles finds out later whether it
    // is an image.
    if (read_cache_file(path, out_bytes)) {
        ++loader.heights_cached;
        return true;
    }
    const std::string url = fill_tile_template(loader.elevation_source.url, r.z, r.x, r.y);
    std::string error;
    if (!loader.fetch(url, "", out_bytes, out_missing, error, 30)) {
        ++loader.heights_failed;
        fault = "tile " + tile_name(r.z, r.x, r.y) + ": " + error;
        return false;
    }
    // Cached before it is decoded; elevation_tiles removes the file if the image is refused.
    write_cache_file(path, out_bytes);
    ++loader.heights_downloaded;
    return true;
}

// Requests read and decoded together: a bound on the images' bytes held at once.
constexpr std::size_t kElevationGroup = 64;

}  // namespace

void elevation_tiles(WorldLoader& loader, std::span<ElevationRequest> requests, int threads, std::string& io_error) {
    // Clears old answers, so a request object can be used again.
    for (ElevationRequest& r : requests) {
        r.packed.clear();
        r.missing = false;
        r.ok = false;
    }
    // Without an id there is no elevation source, and no cache folder to use.
    if (loader.elevation_source.id.empty()) {
        for (ElevationRequest& r : requests) r.missing = true;
        return;
    }
    // 150 requests run as groups of 64, 64 and 22.
    for (std::size_t g = 0; g < requests.size(); g += kElevationGroup) {
        const std::span<ElevationRequest> group = requests.subspan(g, std::min(kElevationGroup, requests.size() - g));
        std::vector<std::string> bytes(group.size()), faults(group.size());
        std::vector<char> read(group.size(), 0);
        for (std::size_t i = 0; i < group.size(); ++i)
            read[i] = elevation_bytes(loader, group[i], bytes[i], group[i].missing, faults[i]) ? 1 : 0;
        // Decoding is the costly part, and touches nothing of the loader's.
        parallel_tasks(static_cast<int>(group.size()), threads, [&](int t) {
            const auto i = static_cast<std::size_t>(t);
            if (!read[i]) return;
            const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes[i].data()),
                                                     bytes[i].size());
            // Each task writes to its own request and byte string, so the workers need no lock.
            group[i].ok = decode_elevation_png(data, group[i].packed);
            // Swapping frees the memory at once, where clear() could keep the capacity.
            std::string().swap(bytes[i]);
        });
        // The faults in the order of the requests, as when asked one by one.
        for (std::size_t i = 0; i < group.size(); ++i) {
            ElevationRequest& r = group[i];
            // elevation_bytes has already counted this failure, so just its message is added.
            if (!read[i]) {
                add_error(io_error, faults[i]);
                continue;
            }
            if (r.ok) continue;
            // Removed so that the next read fetches the tile again.
            std::error_code ec;
            std::filesystem::remove(loader.elevation_tile_path(r.z, r.x, r.y), ec);
            // Such a tile was also counted as cached or downloaded when its bytes arrived.
            ++loader.heights_failed;
            add_error(io_error, "tile " + tile_name(r.z, r.x, r.y) + ": not a 256x256 PNG");
        }
    }
}

bool WorldLoader::elevation_tile(std::int32_t z, std::int32_t x, std::int32_t y,
                                 std::vector<std::uint32_t>& out_packed, bool& out_missing, std::string& io_error) {
    ElevationRequest one{z, x, y, {}, false, false};
    elevation_tiles(*this, std::span<ElevationRequest>(&one, 1), 1, io_error);
    out_packed = std::move(one.packed);
    out_missing = one.missing;
    return one.ok;
}

bool WorldLoader::load_height_tile(std::int32_t z, std::int32_t x, std::int32_t y, std::string& io_error) {
    std::vector<std::uint32_t> packed;
    bool missing = false;
    if (!elevation_tile(z, x, y, packed, missing, io_error)) return false;
    // The store entry is made after the pixels decoded, so a failed tile leaves none behind. The
    // key has no zoom: a tile of another zoom with the same column and row takes the same entry.
    decode_height_pixels(elevation_encoding, packed, height_tiles[TileXY{x, y}]);
    return true;
}

bool WorldLoader::load_height_tiles(std::int32_t z, double south, double north, double west, double east,
                                    std::string& io_error) {
    // Beyond zoom 30 the tile numbers do not fit the store's keys.
    if (z < 0 || z > 30) return false;
    if (!std::isfinite(south) || !std::isfinite(north) || !std::isfinite(west) || !std::isfinite(east)) return false;
    double fx0 = 0, fy0 = 0, fx1 = 0, fy1 = 0;
    // Rows grow southwards, so the north-west corner gives the first row and column and the
    // south-east corner the last.
    tile_xy(north, west, static_cast<unsigned>(z), fx0, fy0);
    tile_xy(south, east, static_cast<unsigned>(z), fx1, fy1);
    const std::int64_t n = std::int64_t{1} << z;
    const std::int64_t row0 = safe_floor_i64(fy0), row1 = safe_floor_i64(fy1);
    const std::int64_t col0 = safe_floor_i64(fx0);
    // Columns wrap, so a box wider than the grid repeats tiles it already has.
    const std::int64_t col1 = std::min(safe_floor_i64(fx1), col0 + n - 1);
    bool ok = true;
    for (std::int64_t row = row0; row <= row1; ++row) {
        for (std::int64_t col = col0; col <= col1; ++col) {
            // Asked before each tile. With four rows the fraction goes 0, 0.0625, 0.125, 0.1875. A
            // false answer stops the loading and returns the result so far, which can be true with
            // tiles still unloaded.
            if (progress && !progress("ground heights", 0.25 * static_cast<double>(row - row0) /
                                                            static_cast<double>(row1 - row0 + 1)))
                return ok;
            // Rows do not wrap; those beyond the grid are skipped without counting as failures.
            if (row < 0 || row >= n) continue;
            // % keeps the sign of a negative column, hence the second step: with n = 4096, column
            // -1 becomes 4095 and 4097 becomes 1.
            const auto x = static_cast<std::int32_t>(((col % n) + n) % n);
            const auto y = static_cast<std::int32_t>(row);
            if (height_tiles.count(TileXY{x, y})) continue;
            // The call stands left of && so that an earlier failure does not keep later tiles from
            // loading.
            ok = load_height_tile(z, x, y, io_error) && ok;
        }
    }
    return ok;
}

}  // namespace kvo
