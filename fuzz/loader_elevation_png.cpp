// Elevation tile images: any bytes give 65536 packed pixels or nothing, and
// never let the PNG decoder allocate by a length the bytes do not back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "loader/elevation_tiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint32_t> packed(1, 0);
    const bool ok = kvo::decode_elevation_png(std::span<const std::uint8_t>(data, size), packed);
    if (packed.size() != (ok ? 65536u : 0u)) std::abort();
    return 0;
}
