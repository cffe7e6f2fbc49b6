#pragma once
// Finds roundabouts among a region's road lines (one circle of 8 to 70 m
// radius, as a closed ring or as several arcs) and makes their traffic
// direction explicit: one-way, counter-clockwise seen from above.
#include <vector>

#include "model/road_line.hpp"

namespace kvo {

// Sets `oneway` on every line of an accepted ring and reverses the points of
// those that run clockwise; nothing else changes.
void shape_roundabouts(std::vector<RoadLine>& lines);

}  // namespace kvo
