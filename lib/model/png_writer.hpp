#pragma once
// Writer of 8-bit RGB PNG images, the counterpart of the loader's elevation
// tile reader: the sample catalog's terrarium tiles.
#include <cstdint>
#include <vector>

namespace kvo {

// `rgb` holds width * height pixels of three bytes, row 0 at the top. Every
// row is stored with the Paeth filter, the image data as one deflate stream
// at level 3. Throws std::invalid_argument when `rgb` is not of that size,
// std::runtime_error when zlib fails.
std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgb, int width, int height);

}  // namespace kvo
