// The one translation unit that compiles the PNG decoder. Only its PNG reader
// is built: elevation tiles are PNG, and the other image readers would only
// widen what a damaged or hostile tile file can reach.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
// Found through the system include path, so the decoder's own code does not
// count against this project's warning flags.
#include <stb/stb_image.h>

#include <climits>

#include "loader/elevation_tiles.hpp"

namespace kvo {

namespace {
constexpr int kSide = 256;
}  // namespace

bool decode_elevation_png(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& out_packed) {
    out_packed.clear();
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, channels = 0;
    // The header first: a tile of any other size is refused before its
    // pixels are decoded.
    if (!stbi_info_from_memory(data, len, &w, &h, &channels) || w != kSide || h != kSide) return false;
    stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &channels, 3);
    if (!px) return false;
    if (w != kSide || h != kSide) {
        stbi_image_free(px);
        return false;
    }
    out_packed.resize(static_cast<std::size_t>(kSide) * kSide);
    const stbi_uc* p = px;
    for (std::uint32_t& v : out_packed) {
        v = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
        p += 3;
    }
    stbi_image_free(px);
    return true;
}

}  // namespace kvo
