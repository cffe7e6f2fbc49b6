#pragma once
// The first thing a straight segment meets in one built region: the terrain,
// the region's buildings and, for segments whose north-east length is below
// 600 m, the street props, structures, rocks, pylons and cables, synthetic
// houses and tree trunks that the region's solid sources derive around it.
//
// Frame: metres north (x), east (y) and down (z) of the session origin.
//
// Threads: a pure function of its arguments. Every source and solid it uses
// is made on the call's own stack, so calls may run on many threads at once
// over the same (immutable) region.
#include <cstdint>
#include <optional>

#include "geometry/vec.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "service/world_query.hpp"

namespace kvo {

// Segments longer than this are searched over their first 2000 m only; the
// answer's fraction still refers to the whole segment.
inline constexpr double kRayReach = 2000.0;
// From this north-east length on only the terrain and the buildings count.
inline constexpr double kRayShortLimit = 600.0;

// The nearest hit of the segment `from` -> `to`, or none. A segment of length
// 0 or with a coordinate that is not finite meets nothing. The fraction is 0
// at `from` and 1 at `to`; the normal is a unit vector pointing out of the
// thing hit. Kinds, in the order that breaks ties of equal fractions:
// "ground", "building", "prop", "structure", "rock", "pylon", "house", "tree".
// `terrain` is the region's height grid (made from the patch's heights).
// Throws only on memory exhaustion.
std::optional<RayHit> world_raycast(const WorldPatch& patch, const Terrain& terrain, const Vec3& from,
                                    const Vec3& to);

// Radius in metres of the trunk cylinder of a tree of `kind` and `height`
// metres: bushes (5) half their clamped width, kinds 8 and 12 their own
// rules, every other kind 0.08 + 0.012 * height.
double tree_trunk_radius(std::int32_t kind, double height);

}  // namespace kvo
