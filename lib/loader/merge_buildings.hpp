#pragma once
// Building outlines from the data tiles' buildings layer merged with the
// buildings of the map. The map always wins: an outline joins only when it
// is neither too small nor too large and touches no map building; it never
// changes one. WorldLoader::region_buildings (world_loader.hpp) collects the
// outlines of a box from the loaded data tiles.
#include <vector>

#include "model/building.hpp"
#include "model/geo.hpp"
#include "model/tile_layers.hpp"

namespace kvo {

// Appends to `buildings` every outline (in order) whose area lies within 8
// and 200000 square metres and that touches none of the buildings held
// before the call; outlines are not tested against each other. A joined
// building is imported, of kind 1, with the outline's height when that lies
// strictly between 2 and 400 m, else 3.2, 5 or 7 m by its area (below 60,
// below 250, above). Rings are local metres around `origin` (x north, y east).
// An outline with a point that is not finite is dropped. On `threads`
// threads, the same buildings on any count.
void merge_buildings(std::vector<Building>& buildings, const std::vector<RawBuilding>& outlines,
                     const GeoPoint& origin, int threads = 1);

}  // namespace kvo
