#pragma once
// One power line as the power-line set of a region is built from it.
#include <cstdint>
#include <vector>

#include "model/geo.hpp"

namespace kvo {

struct PowerWay {
    std::uint64_t id = 0;
    bool minor = false;          // a minor line
    double voltage = 0.0;
    std::int32_t cables = 0;
    std::vector<GeoPoint> points;  // latitude, longitude in degrees, height in metres
};

}  // namespace kvo
