// Vector tile decoding: the input as one tile, then its second half decoded
// into the same list, which lends the first tile's storage to the second.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "map/vector_tile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<kvo::TileLayer> layers;
    std::string error;
    (void)kvo::decode_vector_tile(std::span<const std::uint8_t>(data, size), layers, error);
    (void)kvo::decode_vector_tile(std::span<const std::uint8_t>(data + size / 2, size - size / 2), layers, error);
    return 0;
}
