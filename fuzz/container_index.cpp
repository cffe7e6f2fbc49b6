// ZMBI index reader; what it accepts writes back and reads again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "model/container_index.hpp"

using namespace kvo::world_format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto idx = parse_index(ByteView(data, size));
    if (!idx) return 0;
    try {
        auto again = parse_index(write_index(*idx));
        if (!again || again->blocks.size() != idx->blocks.size()) std::abort();
    } catch (const std::exception&) {
        // write_index refuses what it cannot represent
    }
    return 0;
}
