#pragma once
// What the map service adds to a region's map besides the vector tiles:
// landmark items (tall structures and places of worship) and the lane counts
// of main roads. A plain value: the map stages take it by value.
#include <cstdint>
#include <vector>

namespace kvo {

// Landmark kinds as stored in `Landmark::kind`.
enum class LandmarkKind : std::int32_t {
    chimney = 0,
    cooling_tower = 1,
    water_tower = 2,
    storage_tank = 3,
    silo = 4,
    mast = 5,     // mast or tower
    worship = 6,  // place of worship
};

// One landmark item in the local frame of the session origin.
struct Landmark {
    std::int32_t kind = 0;          // a LandmarkKind value
    double x = 0;                   // metres north of the origin
    double y = 0;                   // metres east of the origin
    double height = 0;              // metres above ground; 0 = not given
    double radius = 0;              // metres; 0 = not given
    std::int32_t denomination = 0;  // 1 for the mainstream church group, else 0
    std::int32_t roof_colour = -1;  // structure material code 4, 5 or 8; -1 for none
};

// The lane count of one main-road way.
struct LaneCount {
    std::int32_t lanes = 0;     // 1 to 7
    std::vector<float> points;  // (north, east) pairs in local metres, at least two points
};

struct MapExtras {
    std::vector<Landmark> landmarks;    // in reply order
    std::vector<LaneCount> lane_counts; // in reply order
};

}  // namespace kvo
