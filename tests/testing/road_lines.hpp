#pragma once
// The map line of tests and benchmarks: class, width and points, and the
// attributes a test sets past them, named at the call
// (`road_line(8, 10, pts, {.bridge_layer = 1})`).
#include <cstdint>
#include <utility>
#include <vector>

#include "model/road_line.hpp"

namespace zwtest {

struct LineExtras {
    std::uint8_t lanes = 0;
    std::uint8_t oneway = 0;
    std::uint8_t bridge_layer = 0;
    std::uint8_t track_kind = 0;
};

inline kvo::RoadLine road_line(std::uint8_t road_class, float width, std::vector<float> points,
                               LineExtras extras = {}) {
    return kvo::RoadLine{road_class, width, std::move(points), extras.lanes, extras.oneway, extras.bridge_layer,
                         extras.track_kind};
}

}  // namespace zwtest
