// Map-service replies: power ways and landmarks with lane counts. A bad reply
// is refused with an error text; nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "map/map_extras.hpp"
#include "structures/map_replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<kvo::PowerWay> ways;
    std::string error;
    (void)kvo::parse_power_lines(text, ways, error);
    kvo::MapExtras extras;
    (void)kvo::parse_extras(text, kvo::GeoPoint{47.37, 8.54, 0}, extras, error);
    return 0;
}
