#pragma once
// The linear and areal map records of a region: one road, railway, path,
// waterway or runway line, and one paved or sports ground polygon.
#include <cstdint>
#include <utility>
#include <vector>

#include "model/footprint.hpp"
#include "model/road_class.hpp"

namespace kvo {

struct RoadLine {
    std::uint8_t road_class = 0;    // a kvo::road_class code
    float width = 0.0f;             // metres
    std::vector<float> points;      // north, east, north, east, ...
    std::uint8_t lanes = 0;         // 0..7, 0 when not given
    std::uint8_t oneway = 0;        // 1: only in the order of the points
    std::uint8_t bridge_layer = 0;  // 0 on the ground, 1..5 on a bridge
    std::uint8_t track_kind = 0;    // railway: 0 main, 1 siding, 2 yard, 3 spur, 4 crossover, 8 other
};

// A line with the attributes of `like` (class, width, lanes, one-way flag,
// bridge layer, track kind) and the given points: a piece cut from it.
inline RoadLine line_with_points(const RoadLine& like, std::vector<float> points) {
    RoadLine line;
    line.road_class = like.road_class;
    line.width = like.width;
    line.points = std::move(points);
    line.lanes = like.lanes;
    line.oneway = like.oneway;
    line.bridge_layer = like.bridge_layer;
    line.track_kind = like.track_kind;
    return line;
}

struct GroundArea {
    Footprint footprint;
    std::uint8_t ground_class = 0;  // a kvo::ground_class code
    std::uint8_t aux = 0;           // extra code 0..7
};

}  // namespace kvo
