#pragma once
// Building packs "ZMBPACK1": the building outlines of one level-9 Web
// Mercator tile, sorted into the 32 by 32 level-14 cells inside it so that
// one cell is read without the rest. A pack is built from gzip-compressed
// GeoJSON pieces (one feature per line) listed in the buildings source's
// index; WorldLoader::download_buildings makes the missing packs of a box.
//
// Layout, little endian: the magic (8 bytes); 1025 u64 offsets (entry k is
// the file position of cell k, k = row * 32 + column within the pack, north
// to south and west to east; entry 1024 is the file size); then the cells
// back to back. A record is f32 height (-1 unknown), u16 point count n, and n
// pairs of i32 latitude and longitude in 1e-7 degree. A pack of zero bytes
// marks a tile for which the index has no entry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/tile_layers.hpp"

namespace kvo {

inline constexpr char kPackMagic[] = "ZMBPACK1";
inline constexpr std::size_t kPackHeaderBytes = 8 + 8 * 1025;
// Longest feature line a pack takes, in bytes without its line feed.
inline constexpr std::size_t kPackLineLimit = 1000000;

// One feature line: true when it is a JSON object whose "geometry" is a
// "Polygon" with a usable outer ring (3 to 1999 points once a closing point
// that repeats the first is dropped; every position at least two numbers,
// longitude first, with |latitude| < 85 and |longitude| <= 180). The height
// is "properties"."height" when that is a finite number, else -1. Anything
// else is no footprint; nothing throws for malformed or hostile text (values
// of the wrong JSON type, nesting deeper than 64 levels).
bool parse_footprint_feature(std::string_view line, RawBuilding& outline);

// Builds the pack of level-9 tile (px, py) from `data`, gzip members one
// after another, and writes it whole to `path` (whose folder must exist)
// under a temporary name. A feature whose first point lies in another pack
// is dropped. `cancel`, when set, is asked before each inflate step. False
// with one of "inflate init failed", "cancelled", "broken gzip", "a line is
// too long" or "cannot write " followed by the path and the reason; no pack
// file is left behind by a failure.
bool write_building_pack(std::string_view data, std::int32_t px, std::int32_t py, const std::filesystem::path& path,
                         const std::function<bool()>& cancel, std::string& error);

// Appends the outlines of the level-14 cells x0..x1, y0..y1 that lie in the
// pack (px, py), in cell order. False for a missing, empty or foreign file and
// for damaged offsets or records (outlines read before the fault stay). A
// cell is read only after its offsets have been checked against the file's
// size, so a damaged table allocates nothing.
bool read_building_pack(const std::filesystem::path& path, std::int32_t px, std::int32_t py, std::int32_t x0,
                        std::int32_t y0, std::int32_t x1, std::int32_t y1, std::vector<RawBuilding>& outlines);

}  // namespace kvo
