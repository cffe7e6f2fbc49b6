#pragma once
// The sun shade map of a square area: per cell a shadow byte (terrain, trees,
// buildings, houses, structures and street props hiding the sun) and a cover
// byte (objects standing close over the ground), then a half-resolution grid
// of shadow-surface heights. The shadows come from a heightfield sweep along
// the sun's horizontal direction over an area extended by 200 m (at least one
// cell) each way, so that objects outside the area still cast into it.
//
// Frame: the engine's, metres: x = east, z = south (minus north), heights up
// from the region's reference. Everything is derived on demand from the
// region and its terrain, which are only read: any number of calls may run at
// once on any threads.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/terrain.hpp"
#include "model/world_patch.hpp"

namespace kvo {

// A square height grid the sweep works on: cell (i, k) lies at
// (x0 + k*step, z0 + i*step), stored at i*count + k (row = z index).
struct SunShadeGrid {
    double x0 = 0.0;
    double z0 = 0.0;
    double step = 1.0;
    std::int32_t count = 0;
    std::vector<float> heights;
};

// Turns the heights into the heights of the shadow surface for the sun
// direction `sun` (x, y, z, toward the sun, y up): lines across the sun's
// major horizontal axis are taken moving away from the sun, each cell raised
// to the previous line's value (shifted along the minor axis) less the drop
// of the ray over one cell. In f32. Changes nothing for a null grid, fewer
// than 2 cells a side, a height count other than count * count, a sun that is
// not finite or one standing overhead (horizontal length below 1e-6).
void shadow_sweep(SunShadeGrid* grid, const std::array<double, 3>& sun);

// The map: `bytes` holds 2 * size * size bytes, per cell (r, k) at
// 2 * (r * size + k) the shadow (0 lit .. 255 fully shaded) and the cover
// (0 .. 255); `floats` holds h * h shadow-surface heights, h = size / 2 (cell
// (r2, k2) at r2 * h + k2, the mean over cells 2 r2 .. 2 r2 + 1, 2 k2 ..
// 2 k2 + 1). Cell (r, k) is centred at x - (size - 1) / 2 * step + k * step,
// z - (size - 1) / 2 * step + r * step: row 0 is the northern edge.
struct SunShadeMap {
    std::vector<std::uint8_t> bytes;
    std::vector<float> floats;
};

// Largest side of the map, and of the area with its margins.
inline constexpr std::int32_t kSunShadeMaxSize = 4096;
inline constexpr std::int32_t kSunShadeMaxExtended = 8192;
// Largest half side of the extended area, metres: the object and tree loops
// visit cells in proportion to its square.
inline constexpr double kSunShadeMaxReach = 10000.0;

// The map of the area of size x size cells of `step` metres centred at
// (x, z) for the sun direction `sun` (x, y, z, y up). Trees (when `trees` is
// set and the region has a cover grid) add canopy shadows and cover; built
// objects (when `houses` is set: buildings, houses, structures and, for a
// step below 1 m, street props) add theirs.
//
// Empty (no bytes, no floats) for a null region, a size outside 2 .. 4096,
// a step that is not a finite number above 0, x or z not finite or farther
// than 1e8 m from the origin, a sun that is not finite or whose y is not above
// 0, an extended side size + 2 * ceil(200 / step) above 8192 cells, or an
// extended half side above 10 km.
SunShadeMap sun_shade_map(const std::shared_ptr<const WorldPatch>& region, const Terrain& terrain, double x,
                          double z, double step, std::int32_t size, const std::array<double, 3>& sun, bool trees,
                          bool houses);

// The map as the scripts receive it: the bytes, then the floats as
// little-endian f32.
std::vector<std::uint8_t> sun_shade_bytes(const SunShadeMap& map);

}  // namespace kvo
