#pragma once
// Reader of tiled GeoTIFF land-cover files: one 8-bit band of class codes on a
// regular latitude/longitude grid, tiles plain or deflated. It works on the
// bytes at hand from the start of a file and reports how many it still needs,
// so a caller can fetch a file's head and then exactly the tiles it wants.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/tile_layers.hpp"

namespace kvo {

struct GeoTiff {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t tile_width = 0;
    std::int32_t tile_height = 0;
    std::int32_t compression = 1;  // 1 none, 8 or 32946 deflate
    std::int32_t predictor = 1;    // 2 horizontal differencing
    std::vector<std::uint64_t> tile_offsets;  // tiles row by row
    std::vector<std::uint64_t> tile_sizes;
    double west = 0.0;   // longitude of the left edge
    double north = 0.0;  // latitude of the top edge
    double pixel_width = 0.0;
    double pixel_height = 0.0;

    // Level 0 (or less) opens the main image, level n the n-th reduced copy.
    // On failure either `needed` is above 0 (more bytes from the start of the
    // file are wanted, no error text) or `error` is set.
    static bool open(std::span<const std::uint8_t> bytes, GeoTiff& out, std::uint64_t& needed,
                     std::string& error, int level = 0);

    // One image file directory at `offset`; `next`, when given, receives the
    // offset of the following directory. A directory that is not the file's
    // first may lack a georeference when `next` is asked for.
    static bool read_directory(std::span<const std::uint8_t> bytes, std::uint64_t offset, GeoTiff& out,
                               std::uint64_t& needed, std::string& error, std::uint64_t* next = nullptr);

    // Pixel column and row of a point; true when it lies in the image. For a
    // finite point outside, the outputs hold its pixel (pinned to the i32 range).
    bool pixel_at(double lat, double lon, std::int32_t& col, std::int32_t& row) const;

    // Number of tiles per row of tiles.
    std::int64_t tiles_across() const {
        return tile_width > 0 ? (static_cast<std::int64_t>(width) + tile_width - 1) / tile_width : 0;
    }

    // Pixels of one tile (tile_width * tile_height bytes) from its stored bytes.
    // A failed decode leaves that many zeros, except for a tile above 64 KiB
    // that its stored bytes cannot hold (fewer bytes than pixels when plain,
    // fewer than one per 1032 pixels when deflated): it is refused before its
    // pixels are allocated, and `pixels` is left empty.
    bool decode_tile(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& pixels,
                     std::string& error) const;
};

// File name of the 3-degree square holding the point, such as "N45E006";
// empty for a point that is not finite.
std::string cover_tile_name(double lat, double lon);

// Name of a land-cover class code; "unknown" for any other code.
const char* cover_class_name(std::uint8_t code);

// Class of a point from windows already cut out of land-cover files: class 0
// when the first window of the point's file places it off the image, no
// result when no window of that file holds it.
std::optional<std::uint8_t> cover_at(const std::vector<CoverWindow>& windows, double lat, double lon);

}  // namespace kvo
