#pragma once
// The road raster of one region: how far the nearest road, water, bridge or
// building edge lies at a point and what lies there, on a fine 1 m grid around
// the centre and a coarse 4 m grid over the whole region.
#include <cstdint>
#include <vector>

#include "model/building.hpp"
#include "model/footprint.hpp"
#include "model/road_line.hpp"

namespace kvo {

// One square byte grid. Node (r, c) lies at north = north0 + r*cell,
// east = east0 + c*cell; a plane holds size*size bytes, node (r, c) at r*size + c.
struct RoadGrid {
    double north0 = 0.0;
    double east0 = 0.0;
    double cell = 0.0;
    std::int32_t size = 0;
    std::vector<std::uint8_t> dist;  // edge distance: clamp(lround((d + 3.5) * 20), 0, 255)
    std::vector<std::uint8_t> cls;   // class (bits 0-3), lanes or aux (4-6), oneway (7)
    std::vector<std::uint8_t> side;  // fine grid only: clamp(lround((s + 12.8) * 10), 0, 255)
    std::vector<std::uint8_t> dir;   // fine grid only: clamp(lround(theta / pi * 255), 0, 255)
};

struct RoadMap {
    std::vector<RoadLine> lines;  // as given to the build, in their order
    RoadGrid fine;                // 1 m, 2501 x 2501 nodes around the centre
    RoadGrid coarse;              // 4 m over the whole region, dist and cls only

    // Paints both grids. `half` is half the region's side in metres. A null
    // pointer skips that pass. A non-finite centre or a half that is negative,
    // non-finite or beyond kMaxHalf gives a map with the lines and empty grids.
    static RoadMap build(std::vector<RoadLine> lines, double centre_north, double centre_east,
                         double half, const std::vector<Building>* buildings,
                         const std::vector<Footprint>* areas,
                         const std::vector<GroundArea>* ground, int threads);

    // dist byte of the nearest node: fine grid, else coarse grid, else 255.
    std::uint8_t distance_at(double north, double east) const;
    // Low four bits of the cls byte of the same node, else 0.
    int class_at(double north, double east) const;

    static constexpr int kFineSize = 2501;
    static constexpr double kFineHalf = 1250.0;
    // Largest half side accepted: keeps the coarse grid within 8193 nodes a side.
    static constexpr double kMaxHalf = 16384.0;
};

// Road class priority in painting order; -1 for classes 0, 7 and above 9.
int road_priority(int road_class);

}  // namespace kvo
