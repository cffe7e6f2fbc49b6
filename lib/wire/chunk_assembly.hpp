#pragma once
// The participant side of the near chunks: the 8 x 8 near chunks of one region
// put together again into a region of 513 x 513 nodes (7680 m a side), the
// objects that several chunks carry merged back into one, every list put into
// one fixed order, and the derived sets (buildings, road raster, street props,
// power, structures) rebuilt locally.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/building.hpp"
#include "model/footprint.hpp"
#include "model/road_line.hpp"
#include "model/world_patch.hpp"
#include "structures/power_set.hpp"
#include "structures/solid_parts.hpp"
#include "wire/chunk_frame.hpp"

namespace kvo {

// A chunk's place: ordered by level (unsigned), then i, then j.
struct ChunkKey {
    std::uint8_t level = 0;
    std::int32_t i = 0;
    std::int32_t j = 0;

    friend auto operator<=>(const ChunkKey&, const ChunkKey&) = default;
};

using ChunkMap = std::map<ChunkKey, wp::WorldChunk>;

// The orders of the assembled lists; strict, floats compared with <.
// Class, width, the four attributes, then the points lexicographically.
bool line_less(const RoadLine& a, const RoadLine& b);
// The rings lexicographically, ring by ring, a prefix first.
bool footprint_less(const Footprint& a, const Footprint& b);
// Rings, then ground_class, then aux.
bool ground_area_less(const GroundArea& a, const GroundArea& b);
// Outline rings, height, min_height, imported, landmark, kind.
bool building_less(const Building& a, const Building& b);
// Identifier (unsigned), then north, east and the vertical value.
bool item_less(const PowerItem& a, const PowerItem& b);
bool item_less(const Structure& a, const Structure& b);

// The per-chunk lists of box-rule objects merged into one ascending list: a
// record found in several chunks comes out once, a record a chunk holds n
// times comes out as often as the chunk that holds it most often has it.
std::vector<RoadLine> merge_lines(std::vector<std::vector<RoadLine>> per_chunk);
std::vector<Footprint> merge_areas(std::vector<std::vector<Footprint>> per_chunk);
std::vector<GroundArea> merge_ground_areas(std::vector<std::vector<GroundArea>> per_chunk);

// The region of the near chunks (i0 .. i0 + 7, j0 .. j0 + 7) of `chunks`,
// centred at (960 (i0 + 4), 960 (j0 + 4)). Other chunks in the map (far chunks,
// other regions) are not looked at, and the map is only read. On any fault
// (a missing chunk, another world seed, a section that does not read, a size
// that does not fit, no memory) the result is nothing and `error` says why;
// no partly built region is returned and nothing is thrown. With KVO_TIMING
// set it prints four stage lines. Runs the road raster on 8 threads.
std::optional<WorldPatch> assemble_chunks(const ChunkMap& chunks, std::int32_t i0, std::int32_t j0,
                                          std::string& error);

}  // namespace kvo
