#pragma once
// The region build of the world loader (WorldLoader::build, and place and
// load, which end in it): 641 by 641 height nodes 15 m apart around a centre,
// a climate code every 16 nodes, a land-cover class per node, then the map
// burned in and the power lines on top. The steps are free functions here so
// that the level-data road and the data-tile road share the ground steps, and
// so that a benchmark can run the whole build on another thread count than
// the loader's own.
//
// Throws what the builders throw (std::invalid_argument for an unusable grid,
// std::bad_alloc); std::invalid_argument "region build: centre must be
// finite" before anything is built for a centre that is not finite.
#include <cstdint>
#include <functional>
#include <string>

#include "model/climate_map.hpp"
#include "model/geo.hpp"
#include "util/stage_timer.hpp"
#include "model/world_patch.hpp"

namespace kvo {

class WorldLoader;

namespace region_build {

inline constexpr double kNodeStep = 15.0;  // metres
inline constexpr std::int32_t kNodes = 641;
inline constexpr std::int32_t kClimateEvery = 16;  // nodes per climate cell
// Half the side of the box whose map, outlines, landmarks and power lines a
// region built from data tiles takes, and the reach of its power lines.
inline constexpr double kMapReach = 4850.0;  // metres
inline constexpr double kPowerRadius = 4800.0;

// Heights (metres above sea, NaN or infinite where unknown) at a latitude and longitude.
using HeightAt = std::function<double(double lat, double lon)>;

// A fresh region around (centre_north, centre_east): the heights of
// `height` as metres below `reference` (0 where not finite), and the climate
// codes when `climate` holds its raster (else no codes).
WorldPatch ground(const GeoPoint& origin, double reference, const ClimateMap* climate, double centre_north,
                  double centre_east, const HeightAt& height, int threads, StageTimer& timer);

// The climate code of every 16th node, row by row from the south-west node:
// ((n - 1) / 16 + 1)^2 codes. Nothing without a raster.
void climate_cells(WorldPatch& region, const GeoPoint& origin, const ClimateMap* climate);

// WorldLoader::build on `threads` row threads. With level data in use the
// region gets its heights, climate cells, land cover at the nodes, made-up
// cover where none is given (with a climate raster), and the map and power
// lines of the level data. Without level data it gets the heights of the
// loader's height tiles, the climate cells, the land cover of the loaded
// data tiles' windows and the map of their pieces, with the outlines of
// their buildings layer merged in, burned in by the map stages, then the
// power lines of their stored replies.
WorldPatch build(WorldLoader& loader, double centre_north, double centre_east, std::string& io_error, int threads);

}  // namespace region_build
}  // namespace kvo
