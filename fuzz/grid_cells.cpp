// Height and class cell decoders on raw bytes; a decoded grid re-encodes to
// the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "model/container.hpp"
#include "model/grid_cells.hpp"

using namespace kvo::world_format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);
    try {
        HeightGrid g = decode_heights(in);
        HeightGrid back = decode_heights(encode_heights(g));
        if (back.heights != g.heights || back.rows != g.rows || back.cols != g.cols) std::abort();
    } catch (const FormatError&) {
    }
    try {
        (void)decode_classes(in);
    } catch (const FormatError&) {
    }
    if (size > 1) {
        // The stored-cell decoder with a raw size taken from the input.
        const std::uint32_t raw = static_cast<std::uint32_t>(data[0]) << 12;
        try {
            (void)decode_cell(data[1] % 4, in.subspan(2), raw);
        } catch (const FormatError&) {
        }
    }
    return 0;
}
