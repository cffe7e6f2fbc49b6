#pragma once
// The answer of the region store's world questions that does not need the
// store itself: the ground grid of one region as its JSON object (the ray of
// a world without a region, `flat_raycast`, is in service/world_query.hpp).
// The store's `height`, `raycast` and `ground` (service/patch_query.hpp)
// find the region and call these.
//
// Frame: metres north, east and down of the session origin.
#include <optional>

#include <nlohmann/json.hpp>

#include "geometry/vec.hpp"
#include "model/world_patch.hpp"
#include "service/world_query.hpp"

namespace kvo::world_service {

// Nodes per side of a ground grid at most (2 * 128 + 1).
inline constexpr int kGroundGridMaxHalf = 128;

// The square grid of the region's own heights nearest to (north, east) with
// ceil(radius / step) nodes on each side of its centre node, at most 128 and
// never more than the region holds: {"n0", "e0", "step", "size", "down"},
// rows north-ascending, each east-ascending, values rounded to 0.01 m
// (halves away from zero). Near the region's edge the grid is shifted inward
// and its centre is not the asked point. None for a region of fewer than 2
// nodes per side, a spacing that is not a finite positive number, a height
// grid that does not hold size x size values, or a radius that is negative
// or not a number (an infinite radius asks for the largest grid).
std::optional<nlohmann::json> ground_grid(const WorldPatch& patch, double north, double east, double radius);

// round(v * 100) / 100 with halves away from zero: the centimetre of a
// ground value as it is sent.
double round_centimetre(double v);

}  // namespace kvo::world_service
