#pragma once
// One canonical order for the lists of a region's map, so that a region does
// not depend on the order in which its features arrived. Floats compare by
// the IEEE total order (-0 before +0, NaN after every number by sign and
// payload), so a damaged value never breaks a sort. Point lists and rings
// compare element by element, the first difference deciding and a list that
// is a prefix of the other coming first; lists of rings compare ring by ring
// the same way. Every sort is stable.
#include <array>
#include <vector>

#include "model/building.hpp"
#include "model/footprint.hpp"
#include "model/road_line.hpp"

namespace kvo {

// By (outline rings, height, minimum height, water-test mark, landmark flag,
// kind). Every building needs an outline.
void order_buildings(std::vector<Building>& buildings);
// By rings.
void order_footprints(std::vector<Footprint>& footprints);
// By (class, width, lanes, one-way mark, bridge layer, track kind, points).
void order_lines(std::vector<RoadLine>& lines);
// By (footprint rings, ground class, extra code).
void order_ground_areas(std::vector<GroundArea>& areas);
// By (north, east).
void order_points(std::vector<std::array<float, 2>>& points);
// By their floats.
void order_float_lists(std::vector<std::vector<float>>& lists);

}  // namespace kvo
