#pragma once
// Burning a decoded map into a world region: fifteen stages in a fixed order
// that refine the land cover to three cells per node interval, burn the map's
// areas, prepare the lines (lanes, roundabouts, sidewalks), settle the
// buildings (landmarks' buildings, outside the region or on water, off the
// roads), mark yards, level the water, put every list into one canonical
// order and build the region's building set, road raster, structures and
// street props. Power lines are not built here.
#include <cstdint>
#include <functional>

#include "map/map_extras.hpp"
#include "map/vector_map.hpp"
#include "model/world_patch.hpp"

namespace kvo {

// Fine-cover refinement: the class at (north, east), or 0 to keep the class
// computed from the coarse grid. Called from several threads at once.
using CoverRefinement = std::function<std::uint8_t(double north, double east)>;

// Completes `region`, which on entry holds its centre, step, node count n,
// heights, climate zones and a coarse cover grid of n x n classes (or none:
// the fine cover then holds only the areas and yards). On return the cover
// grid is (3(n - 1) + 1)^2 classes at scale k = 3, and the region holds its
// levelled water, building set, road map, structure set, water footprints,
// ground areas, street props, stations and platforms.
//
// class_grids: the map comes with land-cover class grids of its own (water
//   levelling then also handles the sea and drops water standing too high).
// sea_level: sea level in the region's height frame, metres up.
// refine: may be empty; consulted only where the 4 x 4 coarse neighbourhood
//   of a fine cell holds more than one class (and the coarse grid is n x n
//   with n >= 4).
// threads: row threads for the stages that split work (1 or less: all on the
//   calling thread); above 1 the structures are built on a second thread
//   while the road raster is painted. Every thread count gives the same
//   region, byte for byte.
//
// With KVO_TIMING set, one timing line per stage goes to standard error,
// named "map: fine cover" ... "map: street props", also for a stage that had
// nothing to do.
//
// Throws std::invalid_argument "terrain patch: need size >= 2, step > 0 and
// size*size heights" before changing anything when the height grid is
// unusable, and "map stages: region centre and step must be finite" for a
// centre or step that is not finite. A fault raised by a stage's builder
// propagates once every thread of the call has been joined; the region is
// then only partly completed and must not be used.
void apply_vector_map(WorldPatch& region, VectorMap map, MapExtras extras, bool class_grids, double sea_level,
                      const CoverRefinement& refine, int threads);

}  // namespace kvo
