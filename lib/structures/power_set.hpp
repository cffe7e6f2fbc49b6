#pragma once
// The power lines of a region: one pylon at every node of every power way and
// one sagging cable bundle between consecutive nodes, all derived from the
// ways' tags, the node positions and the terrain, so every builder of the
// same region derives the same set.
//
// Frame: region-local metres, x north, y east, z down.
#include <cstdint>
#include <vector>

#include "model/geo.hpp"
#include "model/power_way.hpp"
#include "model/terrain.hpp"

namespace kvo {

// One straight member with rounded ends.
struct PowerSegment {
    std::uint8_t kind = 0;  // 0 cable piece, 1 steel tower member, 2 pole member
    Vec3 a{};
    Vec3 b{};
    double radius = 0;
};

// A pylon or a cable span.
struct PowerItem {
    std::uint64_t id = 0;  // pylon: top four bits 6; cable span: top four bits 4
    double x = 0;          // centre of the horizontal bounds of the segments' ends
    double y = 0;
    double z = 0;          // down coordinate of the lowest point
    double radius = 0;     // horizontal radius, with a 0.3 m margin
    double height = 0;     // vertical extent
    std::vector<PowerSegment> segments;

    // Sets x, y, z, radius and height from the segments.
    void fit_bounds();
    // The set order: id, then x, y, z (a comparison with NaN is not less).
    static bool less(const PowerItem& a, const PowerItem& b);
};

struct PowerSet {
    std::vector<PowerItem> items;  // in set order (PowerItem::less)

    PowerSet() = default;
    // A set made from an item list that is already in set order (as stored).
    explicit PowerSet(std::vector<PowerItem> list) : items(std::move(list)) {}

    // Pylons and cables of the ways' nodes with |x - cx| < half and |y - cy| < half,
    // positions in metres from `origin`, standing on `terrain`.
    static PowerSet build(const std::vector<PowerWay>& ways, const GeoPoint& origin, const Terrain& terrain,
                          double cx, double cy, double half);
};

}  // namespace kvo
