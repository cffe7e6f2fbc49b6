// Vector tile decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "map/vector_tile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<kvo::TileLayer> layers;
    std::string error;
    (void)kvo::decode_vector_tile(std::span<const std::uint8_t>(data, size), layers, error);
    return 0;
}
