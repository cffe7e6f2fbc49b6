#pragma once
// The far ground cut into its 144 sealed far chunks (level 1, 3840 m) and put
// together again. Far chunk (i, j) holds the far ground's 65 x 65 nodes from
// row 64 (i - i0) and column 64 (j - j0), edge rows and columns shared with
// its neighbours, in up to five deflated sections, in this order:
//   "HGT "  u16 65, u16 0, 65 x 65 f32 heights, rows from the south
//   "CLS "  u16 65, u16 1, 65 x 65 cover bytes
//   "KOPP"  u16 5, u16 16, 5 x 5 climate codes (when the far ground has them)
//   "FARB"  u16 65, u16 3, three far-building bytes per node (when any first
//           byte of the chunk is set)
//   "FBOX"  counted 20-byte far boxes lying in the chunk: f32 north, east,
//           ground, u16 three extents, u8 heading, u8 kind
// A box lies in chunk (i, j) when 3840 i <= north < 3840 (i + 1) and likewise
// east, on absolute chunk indices; a box with a non-finite coordinate lies in
// none. Both functions only read their arguments: safe on many threads at once.
#include <cstdint>
#include <optional>
#include <string>

#include "model/far_ground.hpp"
#include "wire/chunk_assembly.hpp"
#include "wire/chunk_frame.hpp"

namespace kvo {

// The sealed far chunk (i, j); nothing when the far ground is not valid, is
// not 769 nodes a side, its heights or cover do not hold 769 x 769 values, or
// (i, j) is not one of its 12 x 12 chunks. Throws std::runtime_error
// "deflate failed" if zlib fails.
std::optional<wp::WorldChunk> write_far_chunk(const FarGround& far, std::int32_t i, std::int32_t j,
                                              std::uint64_t world_seed);

// The far ground rebuilt from the 144 far chunks (level 1) of `chunks` whose
// south-west chunk is (i0, j0). On any fault (a missing chunk, a section that
// does not read or has the wrong size) nothing, with `error` saying why;
// never throws for bad chunks.
std::optional<FarGround> read_far_chunk(const ChunkMap& chunks, std::int32_t i0, std::int32_t j0,
                                        std::string& error);

}  // namespace kvo
