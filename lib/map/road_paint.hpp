#pragma once
// The painting passes of the road raster: areas, road lines with their corner
// records, corner fillets and buildings. Each pass writes the grid's dist and
// cls bytes and, on a grid that has them (the fine one), side and dir.
#include <cstdint>
#include <vector>

#include "map/road_map.hpp"

namespace kvo::road_paint {

// Distance (and direction) of the nearest road segment and of the nearest one
// whose direction differs clearly from it.
struct Corner {
    float d1 = 1e9f;
    float d2 = 1e9f;
    float dir1 = 0.0f;
    float dir2 = 0.0f;
};

// Work planes of one grid, dropped when the build returns.
struct Work {
    std::vector<float> owner;     // edge distance of the line that last took the node
    std::vector<Corner> corners;  // per node
    std::vector<std::uint8_t> area;    // area band bytes, 255 = untouched
    std::vector<std::int32_t> touched;  // nodes whose area byte is not 255

    // Sizes the owner and corner planes for a grid of n*n nodes.
    void init(std::int32_t n);
};

// Distance at which the edge byte saturates at 255, in metres.
constexpr double kReach = 9.25;

// Paints the footprints in list order; `classes` holds one class byte per
// footprint, or is empty for class 7 everywhere.
void paint_areas(RoadGrid& g, Work& w, const std::vector<Footprint>& areas,
                 const std::vector<std::uint8_t>& classes);

// Paints the lines in the given order over rows r0..r1 (inclusive).
void paint_roads(RoadGrid& g, Work& w, const std::vector<RoadLine>& lines,
                 const std::vector<int>& order, int r0, int r1);

// Rounds the inner corners recorded by the road pass, whole grid.
void paint_fillets(RoadGrid& g, const Work& w);

// Paints building walls and interiors over rows r0..r1 (inclusive).
void paint_buildings(RoadGrid& g, const std::vector<Building>& buildings, int r0, int r1);

// Byte encodings.
std::uint8_t dist_byte(double d);
std::uint8_t side_byte(double s);
std::uint8_t dir_byte(double theta);

}  // namespace kvo::road_paint
