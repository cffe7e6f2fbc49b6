#pragma once
// The map stage that ties landmarks to the map's buildings: every place of
// worship becomes a church landmark on the building that holds it (flagged as
// a landmark building), and the small buildings the map drew under a tower,
// chimney, mast or tank are removed, so the structure stands alone.
#include <array>
#include <vector>

#include "map/map_extras.hpp"
#include "model/building.hpp"

namespace kvo {

// Changes only the lists handed to it: appends church landmarks for the
// worship points (north, east), moves church landmarks onto their buildings
// and drops those without one, flags church buildings and removes the
// buildings that a landmark structure replaces.
void landmark_buildings(std::vector<Building>& buildings, MapExtras& extras,
                        const std::vector<std::array<float, 2>>& worship_points);

}  // namespace kvo
