// Level water cells (FlatBuffers, then outline reshaping) and far records.
#include <cstddef>
#include <cstdint>

#include "model/far_records.hpp"
#include "model/level_water.hpp"

// One input goes to both decoders in turn and the results are dropped, so only a crash or an
// escaping exception counts. The indices 1 and 2 stay below the layer's 4 rows and columns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvo::world_format::ByteView cell(data, size);
    kvo::LevelData::Layer file;
    file.level = 2;
    file.cells_per_degree = 4;
    file.south = 47;
    file.west = 8;
    file.rows = 4;
    file.cols = 4;
    (void)kvo::decode_water_cell(cell, file, 1, 2);
    (void)kvo::parse_far_cell(cell);
    return 0;
}
