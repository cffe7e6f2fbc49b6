#pragma once
// The far ground: the coarse ground around the session out to the horizon,
// 12 by 12 far chunks of 3840 m on one grid of 769 by 769 nodes 60 m apart
// (46080 m a side), with land cover, climate-zone codes, the level data's
// far-building bytes and far buildings as boxes. The world loader builds it
// from level data or from zoom-9 data tiles (loader/far_ground.hpp); it is
// then shared read-only and cut into far chunks.
#include <array>
#include <cstdint>
#include <vector>

#include "model/geo.hpp"

namespace kvo {

// Far chunks per side of the far ground, their side in metres, the node step.
inline constexpr std::int32_t far_chunks_per_side = 12;
inline constexpr double far_chunk_size = 3840.0;
inline constexpr double far_step = 60.0;
// Node intervals per far chunk side and nodes per far ground side.
inline constexpr std::int32_t far_chunk_intervals = 64;
inline constexpr std::int32_t far_nodes = far_chunks_per_side * far_chunk_intervals + 1;  // 769
// One climate code every 16 nodes (960 m): 49 codes per side.
inline constexpr std::int32_t far_climate_every = 16;
inline constexpr std::int32_t far_climate_side = (far_nodes - 1) / far_climate_every + 1;

struct FarGround {
    // One far building, 20 bytes on the wire. The extents, heading and kind
    // come unchanged from the level data's far records.
    struct Box {
        float north = 0.0f;  // metres from the session origin
        float east = 0.0f;
        float ground = 0.0f;  // the far-ground height of the nearest node, metres down
        std::uint16_t size_a = 0;  // extents in units of 0.25 m; the third is the height
        std::uint16_t size_b = 0;
        std::uint16_t size_c = 0;
        std::uint8_t angle = 0;  // heading in units of pi/256 rad
        std::uint8_t style = 0;  // kind

        friend bool operator==(const Box&, const Box&) = default;
    };

    std::int32_t i0 = 0;  // far-chunk index north of the south-west far chunk
    std::int32_t j0 = 0;  // far-chunk index east of it
    std::int32_t size = far_nodes;
    // Row r (north index from the south edge), column c (east); node (r, c)
    // lies at north 3840 i0 + 60 r and east 3840 j0 + 60 c. Metres down from
    // the loader's reference height, 0 where no height is known.
    std::vector<float> heights;
    std::vector<std::uint8_t> cover;  // land-cover class per node, 0 none
    // far_climate_side squared zone codes (Koppen class in bits 0-4, rock
    // class + 1 above), node (r, c) at north 3840 i0 + 960 r; or empty.
    std::vector<std::uint8_t> climate;
    // The three bytes of the far-building layer per node, or three empty
    // grids; a node where the layer has data has a non-zero second byte.
    std::array<std::vector<std::uint8_t>, 3> built;
    std::vector<Box> boxes;
    // Every far ground handed out is valid; an unusable one is not returned.
    bool valid = false;
};

}  // namespace kvo
