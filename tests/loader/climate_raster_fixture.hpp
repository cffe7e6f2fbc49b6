#pragma once
// The climate raster of region-build tests: 100 x 100 cells of 0.01 degree
// from 8 E, 48 N, cell (r, c) holding 1 + (7 r + c) mod 30.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/bytes.hpp"
#include "model/zlib_stream.hpp"
#include "testing/test_support.hpp"

namespace loadertest {

inline void write_climate_raster(const std::filesystem::path& path) {
    constexpr int w = 100, h = 100;
    std::vector<std::uint8_t> cells;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) cells.push_back(static_cast<std::uint8_t>(1 + (r * 7 + c) % 30));
    const std::vector<std::uint8_t> payload = kvo::zlib_compress(cells, 6);
    std::vector<std::uint8_t> file = {'Z', 'M', 'B', 'K'};
    for (const int v : {1, w, h, 0}) kvo::le::put_u16(file, static_cast<std::uint16_t>(v));
    for (const double v : {8.0, 48.0, 0.01}) kvo::le::put_f64(file, v);
    kvo::le::put_u32(file, static_cast<std::uint32_t>(payload.size()));
    file.insert(file.end(), payload.begin(), payload.end());
    zwtest::write_file(path, file);
}

}  // namespace loadertest
