#pragma once
// The linear and areal map records of a region: one road, railway, path,
// waterway or runway line, and one paved or sports ground polygon.
#include <cstdint>
#include <vector>

#include "model/footprint.hpp"

namespace kvo {

struct RoadLine {
    std::uint8_t road_class = 0;    // 1 paved < 7 m, 2 unpaved, 3 path, 4 rail, 5 waterway, 8 main, 9 bridge
    float width = 0.0f;             // metres
    std::vector<float> points;      // north, east, north, east, ...
    std::uint8_t lanes = 0;         // 0..7, 0 when not given
    std::uint8_t oneway = 0;        // 1: only in the order of the points
    std::uint8_t bridge_layer = 0;  // 0 on the ground, 1..5 on a bridge
    std::uint8_t track_kind = 0;    // railway: 0 main, 1 siding, 2 yard, 3 spur, 4 crossover, 8 other
};

struct GroundArea {
    Footprint footprint;
    std::uint8_t ground_class = 0;  // 10 parking, 11 pitch, 12 pool
    std::uint8_t aux = 0;           // extra code 0..7
};

}  // namespace kvo
