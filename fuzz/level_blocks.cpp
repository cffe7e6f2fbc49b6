// Level block tables: every block decoder on the same bytes (each checks the
// file identifier and verifies the buffer before reading a field).
#include <cstddef>
#include <cstdint>

#include "model/level_blocks.hpp"

namespace lb = kvo::level_blocks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvo::world_format::ByteView cell(data, size);
    lb::CellFrame frame{4, 47, 8, 1, 2};
    (void)lb::decode_ground(cell, frame);
    (void)lb::decode_structures(cell, frame);
    (void)lb::decode_power(cell, frame);
    (void)lb::decode_buildings(cell, frame, 1);
    (void)lb::decode_roads(cell, frame, 1);
    return 0;
}
