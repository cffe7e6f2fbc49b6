// Building feature lines: any text gives a footprint that keeps the outline
// rules or none, and never throws (wrong JSON types, deep nesting, numbers
// out of range).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "loader/building_packs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvo::RawBuilding b;
    if (!kvo::parse_footprint_feature(std::string_view(reinterpret_cast<const char*>(data), size), b)) return 0;
    if (b.ring.size() < 3 || b.ring.size() > 1999) std::abort();
    if (!std::isfinite(b.height)) std::abort();
    for (const kvo::GeoPoint& p : b.ring)
        if (!(std::fabs(p.lat) < 85.0) || !(std::fabs(p.lon) <= 180.0)) std::abort();
    return 0;
}
