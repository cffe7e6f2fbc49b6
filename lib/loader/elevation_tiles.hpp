#pragma once
// Elevation tiles: 256 by 256 PNG images on the Web Mercator grid whose pixel
// colours encode heights ("terrarium" or "mapbox"). The loader reads them
// from its source cache or through the catalog's file template, keeps the
// decoded heights in its tile store and samples them bilinearly
// (kvo::tile_height over WorldLoader::height_tile). The loader's operations
// are declared in world_loader.hpp; this header holds the free helpers, and
// the two small text and file helpers that every source reader of the loader
// shares.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/elevation.hpp"

namespace kvo {

// Decodes an elevation tile image into 65536 packed pixels R * 65536 + G * 256
// + B, row by row from the north-west corner. Grey, palette and 16-bit images
// come as the PNG decoder expands them to three 8-bit channels (16-bit values
// keep their high byte). False, with `out_packed` emptied, for anything that
// is not a PNG of exactly 256 by 256 pixels; the size is checked from the
// header before any pixel is decoded, so a huge image allocates nothing. The
// chunks are checked against the bytes first (each within the file, IHDR
// first, IDAT bytes enough for the image's rows, IEND last; empty IDAT chunks
// are dropped), and a stream that inflates far past the image is refused.
bool decode_elevation_png(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& out_packed);

// Resizes `out_heights` to the number of packed values and converts each with
// decode_elevation_pixel (encoding 0 terrarium, any other mapbox).
void decode_height_pixels(int encoding, const std::vector<std::uint32_t>& packed, ElevationTile& out_heights);

class WorldLoader;

// One elevation tile asked of elevation_tiles, and its answer: the packed
// pixels when `ok`; else `missing` tells a tile the source does not have.
struct ElevationRequest {
    std::int32_t z = 0, x = 0, y = 0;
    std::vector<std::uint32_t> packed;
    bool missing = false;
    bool ok = false;
};

// WorldLoader::elevation_tile for each request, the images decoded side by
// side on `threads` threads (the reading and fetching stay on the calling
// thread): the same pixels, counters, removed files and error text as
// asking for them one after the other.
void elevation_tiles(WorldLoader& loader, std::span<ElevationRequest> requests, int threads, std::string& io_error);

// ---- Shared by the source readers of the loader ----

// `text` with the first occurrence of `key` replaced by `value` (no
// occurrence: unchanged). Only the first, so a value or a later part of a
// template that holds the key again stays as written.
std::string replace_first(std::string text, std::string_view key, std::string_view value);
// A tile template with its first "{z}", "{x}" and "{y}" filled in decimal.
std::string fill_tile_template(const std::string& url_template, std::int32_t z, std::int32_t x, std::int32_t y);

// The folder of the file a file location names (its percent-decoded path
// without the last part): locations that a data file names must stay in the
// folder of that file. Empty when the location is not a file location.
std::filesystem::path file_location_folder(const std::string& location);
// The file a file location names: its percent-decoded path. Empty when the
// location is not a file location.
std::filesystem::path file_location_path(const std::string& location);

// Reads a whole cache file into `out`. False when the file does not open or
// cannot be read to its end; `out` is then empty.
bool read_cache_file(const std::filesystem::path& path, std::string& out);

}  // namespace kvo
