#pragma once
// Removes the stretches of path lines that run close to and along a paved
// road: sidewalks drawn as separate paths beside the road they belong to.
#include <vector>

#include "model/road_line.hpp"

namespace kvo {

// Works in place: every path line (class 3) is replaced by its kept pieces,
// in its place; other lines stay unchanged. Runs on up to `threads` threads.
void drop_sidewalks(std::vector<RoadLine>& lines, int threads);

}  // namespace kvo
