// The layer codecs on raw bytes: the first byte picks the layer.
#include <cstddef>
#include <cstdint>

#include "model/geotiff.hpp"
#include "model/tile_layers.hpp"

namespace wd = kvo::world_data;

// The first byte modulo 5 picks one decoder for the remaining bytes, so 1 and 6 both reach the
// cover codec. Decoded cover windows are also looked up just inside their north-west corner.
// DataError is an accepted refusal; other exceptions escape and end the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    try {
        switch (data[0] % 5) {
            case 0: (void)wd::decode_heights(in); break;
            case 1: {
                auto windows = wd::decode_cover(in);
                for (const auto& w : windows) (void)kvo::cover_at(windows, w.north - 0.001, w.west + 0.001);
                break;
            }
            case 2: (void)wd::decode_vector(in); break;
            case 3: (void)wd::decode_buildings(in); break;
            default: (void)wd::decode_query(in); break;
        }
    } catch (const wd::DataError&) {
    }
    return 0;
}
