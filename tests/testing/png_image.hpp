#pragma once
// 8-bit RGB PNG images by stb_image_write, an encoder apart from the
// project's own (model/png_writer.hpp): the elevation tiles of tests, fuzz
// seeds and benchmarks, so that the reader meets bytes it did not shape.
#include <cstdint>
#include <string>
#include <vector>

namespace zwtest {

// `rgb` holds width * height pixels of three bytes, row 0 at the top; the
// file's bytes, empty when stb refuses.
std::string stb_png(const std::vector<std::uint8_t>& rgb, int width, int height);

}  // namespace zwtest
