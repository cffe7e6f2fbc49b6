#pragma once
// Global class rasters: the Koppen-Geiger climate classes ("ZMBK") with the
// rock classes ("ZMBL") nested in them. One copy is loaded per process.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvo {

struct ClimateMap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double lon0 = -180.0;  // western edge of column 0, degrees
    double lat0 = 90.0;    // northern edge of row 0, degrees
    double step = 0.05;    // cell size, degrees
    std::vector<std::uint8_t> cells;       // row-major, row 0 north
    std::shared_ptr<ClimateMap> lithology;  // the nested rock raster, or null

    // The process-wide maps, read on the first call from
    // dir/climate/koppen.zmbk and dir/geology/lithology.zmbl; every later call
    // returns the same map. Never fails: bad files give maps without cells.
    static std::shared_ptr<const ClimateMap> load(const std::string& dir);

    // Class byte at the point; 0 without cells or for a non-finite point.
    int class_at(double lat, double lon) const;
    // Climate class in bits 0..4, rock class + 1 in bits 5..7.
    int zone_at(double lat, double lon) const;
};

// Reads one raster file; on failure returns false with `error` set and the map
// unchanged.
bool read_class_raster(ClimateMap& map, const std::string& path, std::string_view magic, std::string& error);

const char* koppen_name(int koppen);
int tree_zone_of_koppen(int koppen);

}  // namespace kvo
