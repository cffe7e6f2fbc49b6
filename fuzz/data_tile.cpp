// Data tiles and every layer they carry, decoded by the section's tag.
#include <cstddef>
#include <cstdint>

#include "model/data_tile.hpp"
#include "model/tile_layers.hpp"

namespace wd = kvo::world_data;

// Reads the input as a tile, sends each section to the decoder its tag selects, then writes the
// tile again. Input that read_tile refuses with DataError ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wd::DataTile tile;
    try {
        tile = wd::read_tile(std::span<const std::uint8_t>(data, size));
    } catch (const wd::DataError&) {
        return 0;
    }
    for (const auto& s : tile.sections) {
        // Caught per section, so one malformed layer doesn't keep the later ones from being
        // decoded.
        try {
            if (s.tag == wd::kTagHeights || s.tag == wd::kTagHeightsFar) (void)wd::decode_heights(s.bytes);
            else if (s.tag == wd::kTagCover || s.tag == wd::kTagCoverFar) (void)wd::decode_cover(s.bytes);
            else if (s.tag == wd::kTagVector) (void)wd::decode_vector(s.bytes);
            else if (s.tag == wd::kTagBuildings) (void)wd::decode_buildings(s.bytes);
            else (void)wd::decode_query(s.bytes);
        } catch (const wd::DataError&) {
        }
    }
    (void)wd::write_tile(tile, true);
    return 0;
}
