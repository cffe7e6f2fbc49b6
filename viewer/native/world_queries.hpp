#pragma once
// The scripts' spatial questions over a published region: a window of ground
// heights as text, the trees, lone trees, rocks, street props and synthetic
// houses around a point as float records, the facade details near a point and
// the clear share of a line of sight.
//
// Every function reads only what it is handed (immutable published data) and
// builds in locals, so any number of calls may run at once. A null region,
// terrain or solid list is "nothing published": each function then gives its
// empty result. Numbers come straight from scripts, so a non-finite argument,
// a point farther than kMaxQueryDistance from the origin, or an area wider
// than kMaxQueryReach (where the loops grow with the area) gives the empty
// result as well; nothing here throws for its arguments.
//
// Frame: the engine's, x east, y up, z south (z = -north), metres from the
// session origin; clear_share takes (north, east, down) points.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "structures/solid_source.hpp"

namespace kvo::world_queries {

inline constexpr double kMaxQueryDistance = 1e8;
// More than a region's whole side: the cell loops stay bounded.
inline constexpr double kMaxQueryReach = 10000.0;

// Float counts of one record.
inline constexpr std::size_t kTreeValues = 8;
inline constexpr std::size_t kLoneTreeValues = 16;
inline constexpr std::size_t kRockValues = 17;
inline constexpr std::size_t kPropValues = 16;
inline constexpr std::size_t kHouseValues = 16;

// The square window of the region's heights around (north, east), at most
// `size` nodes a side, as the member list of a JSON object without its braces:
// "n0":..,"e0":..,"step":..,"size":c,"down":[...]. Empty for size <= 1.
std::string ground(const WorldPatch* patch, double north, double east, std::int64_t size);

// The trees of the 5 m cells whose centre lies in the ring lo - 5 ... hi + 5
// around (x, z): kind, height, x, z, y, yaw, shade, variant per tree.
std::vector<float> trees_near(const WorldPatch* patch, const Terrain* terrain, double x, double z, double lo,
                              double hi);

// The trees outside woods in the square from (x, z) extending `side` metres
// toward +x and +z: an identity 3 x 4 transform, then x, z, kind, height.
std::vector<float> lone_trees(const WorldPatch* patch, double x, double z, double side);

// The rocks at a distance lo <= d < hi from (x, z) at least min_size wide:
// model index, a 3 x 4 transform, shade, twice the size, 0, 0.
std::vector<float> rocks_near(const WorldPatch* patch, const Terrain* terrain, double x, double z, double lo,
                              double hi, double min_size);

// The street props of one type byte within r of (x, z): a 3 x 4 transform,
// then further value, variant, size, 0. A type outside 0 ... 255 matches none.
std::vector<float> props_near(const WorldPatch* patch, std::int64_t type, double x, double z, double r);

// The synthetic houses around (x, z) within r: a 3 x 4 transform (origin at
// the base), width, depth, wall height, roof style + min(shade, 0.999).
std::vector<float> houses_near(const std::shared_ptr<const WorldPatch>& patch, const Terrain* terrain, double x,
                               double z, double r);

// The facade-detail pack of the buildings within r of (x, z), stamped with
// `revision`; empty without a region or for unusable arguments.
std::vector<std::uint8_t> building_details(const WorldPatch* patch, std::uint32_t revision, double x, double z,
                                           double r);

// The fraction of the way from a to b (north, east, down) at which the first
// blocked sample lies: under the terrain, inside a solid's footprint prism or
// inside one of its convex parts. n = trunc(|b - a| / 0.1) samples, 1 ... 200,
// at t = i / n for i = 1 ... n (b is one, a is not). 1 when nothing blocks,
// nothing is published or a point is unusable.
double clear_share(const std::vector<SolidObject>* solids, const Terrain* terrain, double an, double ae, double ad,
                   double bn, double be, double bd);

}  // namespace kvo::world_queries
