#pragma once
// Cutting a built region into its sealed near chunks of 960 m. A region of
// 641 x 641 nodes 15 m apart, centred on the 960 m lattice, spans a block of
// 10 x 10 chunks; only the middle 8 x 8 are cut. Chunk (i, j) covers north
// 960 i .. 960 (i + 1) and east 960 j .. 960 (j + 1) metres from the session
// origin and holds the region's 65 x 65 nodes over that square (edge rows and
// columns shared with the neighbours) and the objects the two rules below give
// it, in up to eleven sections, in this order:
//   "HGT " heights       "CLS " cover         "KOPP" climate zones
//   "LINE" road lines    "AREA" map areas     "GRND" ground areas
//   "BLDG" buildings     "PROP" street props  "POWR" pylons
//   "STRC" structures and bridges             "STAT" stations and platforms
//
// Point rule (buildings by footprint centroid, props, pylons, structures,
// bridges and platforms by their first point, stations): every point belongs
// to exactly one chunk of the block, a point on a boundary to the chunk north
// or east of it. Box rule (lines, areas, ground areas): an object goes into
// every chunk whose closed square its bounds touch.
#include <cstdint>
#include <optional>
#include <vector>

#include "model/world_patch.hpp"
#include "wire/chunk_frame.hpp"

namespace kvo {

// Side of a near chunk in metres, and its nodes per side.
inline constexpr double near_chunk_size = 960.0;
inline constexpr int near_chunk_nodes = 65;

struct ChunkBlock {
    double corner_north = 0;  // the region's south edge
    double corner_east = 0;   // the region's west edge
    std::int32_t first_i = 0; // the block's southernmost chunk row
    std::int32_t first_j = 0; // the block's westernmost chunk column

    // The block of a region: nothing unless it has 641 nodes 15 m apart
    // (within 1e-9) around a centre on the 960 m lattice (within 1e-9).
    static std::optional<ChunkBlock> of(const WorldPatch& region);
    // True for the 8 x 8 chunks a region yields (the block's outer ring is not cut).
    bool cuts(std::int32_t i, std::int32_t j) const;
    // The point rule.
    bool holds(std::int32_t i, std::int32_t j, double north, double east) const;
};

// The box rule for bounds (min north, max north, min east, max east).
bool box_touches_chunk(std::int32_t i, std::int32_t j, double min_north, double max_north, double min_east,
                       double max_east);

// Near chunk (i, j) of the region, sealed (its hash set); nothing when the
// region has no chunk block or (i, j) is not one of its 64 cut chunks. Only
// reads the region: safe on many threads at once over one region. Throws
// std::runtime_error "deflate failed" if zlib fails.
std::optional<wp::WorldChunk> write_near_chunk(const WorldPatch& region, std::int32_t i, std::int32_t j,
                                               std::uint64_t world_seed);

// All 64 cut chunks of the region, each exactly as write_near_chunk makes it,
// in cutting order (chunk k is row k / 8 of the cut from the south, column
// k % 8 from the west); empty when the region has no chunk block. The
// region's objects are sorted into the chunks in one pass, and the sections
// are deflated on `threads` threads (the calling one among them), the
// largest first. Only reads the region. Throws as write_near_chunk.
std::vector<wp::WorldChunk> write_near_chunks(const WorldPatch& region, std::uint64_t world_seed, int threads);

}  // namespace kvo
