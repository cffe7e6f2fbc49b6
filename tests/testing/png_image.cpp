/*
 * Encodes RGB pixels to a PNG in memory: stb passes the encoded bytes to a callback that appends
 * them to a string.
 */
#include "testing/png_image.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace zwtest {

namespace {

void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::string stb_png(const std::vector<std::uint8_t>& rgb, int width, int height) {
    std::string png;
    // The signs are tested first, as a negative size would turn huge when cast.
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3) return png;
    stbi_write_png_to_func(append, &png, width, height, 3, rgb.data(), width * 3);
    return png;
}

}  // namespace zwtest
