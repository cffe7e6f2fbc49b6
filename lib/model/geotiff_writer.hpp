#pragma once
// Writer of little-endian TIFF files, the counterpart of geotiff.hpp: the
// sample catalog's land cover, and the crafted files of tests, fuzz seeds
// and benchmarks (an entry states its count as given, so a file may claim
// more values than it holds, or point anywhere).
#include <cstdint>
#include <vector>

namespace kvo {

// One directory entry. `value` holds the little-endian values: up to four
// bytes sit in the entry itself (padded with zeros), longer ones follow the
// directory and the entry points at them.
struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;  // 3 SHORT, 4 LONG, 12 DOUBLE
    std::uint32_t count = 0;
    std::vector<std::uint8_t> value;
};

TiffEntry tiff_shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values);
TiffEntry tiff_longs(std::uint16_t tag, const std::vector<std::uint32_t>& values);
TiffEntry tiff_doubles(std::uint16_t tag, const std::vector<double>& values);

// The header, then each directory followed by its longer values, chained in
// order (the first at byte 8); the last directory's next offset is
// `last_next`. Data the entries point at (the tiles) goes after these bytes:
// the result's size is the offset of the first tile, and it does not depend
// on the values of entries of a fixed size, so a caller may write once with
// zeros to learn it. Offsets are 32-bit: the whole must stay below 4 GiB.
std::vector<std::uint8_t> write_tiff(const std::vector<std::vector<TiffEntry>>& directories,
                                     std::uint32_t last_next = 0);

}  // namespace kvo
