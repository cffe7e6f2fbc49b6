#pragma once
// Level road beds where roads cross slopes: for every stretch of road whose
// ground slopes across it by more than 6 %, a bed ("deck") that is level
// across the road and follows its centre line lengthwise, and the side walls
// that join the bed's edges to the terrain, where the road cuts into the slope
// and where it stands above the ground.
//
// Frame: the output is the engine's, metres: x = east, y = up, z = south
// (minus north); a point north n, east e, height up u is written (e, u, -n).
// The region and terrain are only read: any number of calls may run at once.
#include <vector>

#include "model/terrain.hpp"
#include "model/world_patch.hpp"

namespace kvo {

// Both lists hold whole triangles, three vertices each, as f32: `deck` three
// values per vertex (x, y, z), `walls` six (x, y, z, then the horizontal
// normal nx, 0, nz: the mean of the two samples' unit directions across the
// road, facing the road in a cut and away from it on a fill).
struct RoadDecks {
    std::vector<float> deck;
    std::vector<float> walls;
};

// The beds and walls of the region's ground roads (paved, unpaved and main
// roads, not on a bridge, 2 m wide or more) at the samples within `r` of the
// point (x, z) where the ground slopes across the road by more than 6 %.
// Every qualifying line of the region is resampled on each call (samples at
// most 3 m apart); a line is read as whole (north, east) pairs, and one with
// a point that is not finite or lies farther than 1e8 m from the origin is
// left out.
//
// Empty lists when the region has no road map, the terrain has fewer than 2
// nodes a side, or x, z or r is not finite or (x, z) lies farther than 1e8 m
// from the origin.
RoadDecks road_deck_triangles(const WorldPatch& region, const Terrain& terrain, double x, double z, double r);

}  // namespace kvo
