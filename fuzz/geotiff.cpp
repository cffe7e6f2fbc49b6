// GeoTIFF land cover: open the main image and the first reduced copy, then
// decode every tile whose bytes are at hand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/geotiff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    for (int level : {0, 1}) {
        kvo::GeoTiff tif;
        std::uint64_t needed = 0;
        std::string error;
        if (!kvo::GeoTiff::open(in, tif, needed, error, level)) continue;
        std::int32_t col = 0, row = 0;
        (void)tif.pixel_at(tif.north - tif.pixel_height * 0.5, tif.west + tif.pixel_width * 0.5, col, row);
        std::vector<std::uint8_t> pixels;
        const std::size_t n = std::min(tif.tile_offsets.size(), tif.tile_sizes.size());
        for (std::size_t i = 0; i < n && i < 16; ++i) {
            const std::uint64_t off = tif.tile_offsets[i], len = tif.tile_sizes[i];
            if (off > size || len > size - off) continue;
            (void)tif.decode_tile(in.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len)), pixels, error);
        }
    }
    return 0;
}
