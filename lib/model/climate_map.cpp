/*
 * Loads class rasters, one byte per cell on a regular longitude and latitude grid, and looks up
 * classes by position. read_class_raster checks the header and inflates the cells; load does this
 * once for climate and rock and shares the result across the process. class_at finds one cell, and
 * zone_at packs the climate and rock classes into one number. The two functions at the end
 * translate climate class numbers and need no raster.
 */
#include "model/climate_map.hpp"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/bytes.hpp"
#include "util/mutex.hpp"

namespace kvo {

namespace {

// Index of v/step clamped to 0..count-1, computed in floating point first so
// no out-of-range value reaches the conversion.
std::int32_t clamped_cell(double t, std::int32_t count) {
    const double f = std::floor(t);
    // The negated test also sends NaN to 0. The count must be at least 1, which class_at ensures.
    if (!(f > 0)) return 0;
    if (f >= count - 1) return count - 1;
    return static_cast<std::int32_t>(f);
}

}  // namespace

// The header is 40 bytes: magic, u16 version, width and height from byte 4, three doubles from
// byte 12 and the payload size at byte 36. A zlib stream follows.
bool read_class_raster(ClimateMap& map, const std::string& path, std::string_view magic, std::string& error) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) {
        error = "no grid file " + path;
        return false;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size test comes first, so the header reads below stay in bounds and the subtraction of
    // 40 cannot wrap. Bytes after the payload are tolerated.
    if (bytes.size() < 40 || magic.size() != 4 || std::memcmp(bytes.data(), magic.data(), 4) != 0) {
        error = "not a " + std::string(magic) + " file: " + path;
        return false;
    }
    const std::uint8_t* p = bytes.data();
    const std::uint16_t version = le::get_u16(p + 4), width = le::get_u16(p + 6), height = le::get_u16(p + 8);
    const std::uint32_t payload = le::get_u32(p + 36);
    if (version != 1 || width == 0 || height == 0 || bytes.size() - 40 < payload) {
        error = "climate file of another version or cut short";
        return false;
    }
    const double lon0 = le::get_f64(p + 12), lat0 = le::get_f64(p + 20), step = le::get_f64(p + 28);
    // A non-finite or non-positive georeference cannot place a cell.
    if (!std::isfinite(lon0) || !std::isfinite(lat0) || !std::isfinite(step) || !(step > 0)) {
        error = "climate file: bad georeference";
        return false;
    }
    // width*height is at most 65535^2 bytes, and a deflate stream expands at
    // most about 1032:1, so refuse before allocating what the payload cannot hold.
    const std::uint64_t want = static_cast<std::uint64_t>(width) * height;
    // A 7200 x 3600 raster needs 25,920,000 bytes, so a payload under 25,117 bytes is refused
    // here.
    if (want > static_cast<std::uint64_t>(payload) * 1032u + 64u) {
        error = "climate file: bad deflate data";
        return false;
    }
    // The spare byte lets a stream that is one byte too long inflate and then fail the got != want
    // test.
    std::vector<std::uint8_t> cells(static_cast<std::size_t>(want) + 1);
    uLongf got = static_cast<uLongf>(cells.size());
    const int rc = uncompress(cells.data(), &got, p + 40, payload);
    if (rc != Z_OK || got != want) {
        error = "climate file: bad deflate data";
        return false;
    }
    cells.resize(static_cast<std::size_t>(want));
    // Assigned only after the last check, so a failed read leaves the map as it was; lithology is
    // not touched.
    map.width = width;
    map.height = height;
    map.lon0 = lon0;
    map.lat0 = lat0;
    map.step = step;
    map.cells = std::move(cells);
    return true;
}

int ClimateMap::class_at(double lat, double lon) const {
    if (cells.empty() || width <= 0 || height <= 0) return 0;
    // The fields are public, so the grid size is compared with the cells before it is used to
    // index them.
    if (cells.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return 0;
    if (!std::isfinite(lat) || !std::isfinite(lon)) return 0;
    // Wraps the longitude: with lon0 = -180, both 190 and -170 give 10 degrees east of column 0.
    const double c = std::fmod(lon - lon0 + 720.0, 360.0);
    const std::int32_t col = clamped_cell(c / step, width);
    // Rows count southwards: latitude 47.51 under lat0 = 90 and step 0.05 gives 849.8, so row 849.
    // Points beyond the grid take its edge row.
    const std::int32_t row = clamped_cell((lat0 - lat) / step, height);
    return cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(col)];
}

int ClimateMap::zone_at(double lat, double lon) const {
    const int k = class_at(lat, lon) & 0x1f;
    if (!lithology) return k;
    const int r = lithology->class_at(lat, lon);
    // Climate 15 with rock 2 gives 15 | 3 << 5 = 111. Adding 1 keeps rock class 0 distinct from no
    // rock information, and the limit of 6 keeps the value within three bits.
    return r < 6 ? (k | (r + 1) << 5) : k;
}

std::shared_ptr<const ClimateMap> ClimateMap::load(const std::string& dir) {
    static Mutex mutex;
    static std::shared_ptr<const ClimateMap> shared;
    // Held through the file reads, so threads racing on the first call wait and receive the same
    // map. The first dir decides; a later call with another one still gets this map, and a failed
    // read is not retried.
    MutexLock lock(mutex);
    if (shared) return shared;
    auto map = std::make_shared<ClimateMap>();
    const std::filesystem::path base(dir);
    std::string error;
    (void)read_class_raster(*map, (base / "climate" / "koppen.zmbk").string(), "ZMBK", error);
    auto rock = std::make_shared<ClimateMap>();
    // Attached only on success, so a null lithology means zone_at returns the bare climate class.
    if (read_class_raster(*rock, (base / "geology" / "lithology.zmbl").string(), "ZMBL", error))
        map->lithology = std::move(rock);
    shared = std::move(map);
    return shared;
}

// The table's order defines the class numbers that climate_group_of_koppen and tree_zone_of_koppen
// switch on.
const char* koppen_name(int koppen) {
    static const char* const names[31] = {"sea", "Af",  "Am",  "Aw",  "BWh", "BWk", "BSh", "BSk",
                                          "Csa", "Csb", "Csc", "Cwa", "Cwb", "Cwc", "Cfa", "Cfb",
                                          "Cfc", "Dsa", "Dsb", "Dsc", "Dsd", "Dwa", "Dwb", "Dwc",
                                          "Dwd", "Dfa", "Dfb", "Dfc", "Dfd", "ET",  "EF"};
    return (koppen >= 0 && koppen <= 30) ? names[koppen] : "?";
}

// 0 is the result both for classes without a zone of their own and for numbers outside the table.
int tree_zone_of_koppen(int koppen) {
    switch (koppen) {
        case 11:
        case 14: return 1;
        case 3:
        case 6: return 2;
        case 1:
        case 2: return 3;
        case 4:
        case 5: return 4;
        case 8: return 5;
        case 7: return 6;
        case 29: return 7;
        default: return 0;
    }
}

}  // namespace kvo
