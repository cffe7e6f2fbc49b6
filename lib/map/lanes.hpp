#pragma once
// Puts the map service's lane counts onto the road lines: a lane-count line
// that runs along a main road gives the stretch it covers its lane number and
// the width and class that follow from it.
#include <vector>

#include "map/map_extras.hpp"
#include "model/road_line.hpp"

namespace kvo {

// Replaces the lines by the same lines in the same order, where each paved
// road line (class 1 or 8) may be cut into consecutive pieces at the points
// where its matched lane count changes. Does nothing without lane counts.
void apply_lanes(std::vector<RoadLine>& lines, const std::vector<LaneCount>& lane_counts);

}  // namespace kvo
