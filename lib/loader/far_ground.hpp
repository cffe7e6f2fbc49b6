#pragma once
// Builds the far ground (model/far_ground.hpp) from level data.
#include <cstdint>

#include "model/far_ground.hpp"
#include "model/geo.hpp"

namespace kvo {

class LevelData;
struct ClimateMap;

// The far ground of 12 by 12 far chunks from far chunk (i0, j0) taken from
// level data alone, heights in metres below the origin's height; climate
// codes only with a climate map that has cells, the far-building grids and
// boxes only when the level data hold far-building blocks. Rows run on
// `threads` threads (the world loader uses 8); the result does not depend on
// the count. Not valid only for an origin that is not finite. Faults of the
// level-data readers propagate.
FarGround far_from_level_data(const LevelData& levels, const ClimateMap* climate, const GeoPoint& origin,
                              std::int32_t i0, std::int32_t j0, int threads);

}  // namespace kvo
