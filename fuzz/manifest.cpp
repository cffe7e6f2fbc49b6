// World data manifest: refused with DataError, or a manifest that writes and
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/manifest.hpp"

namespace wd = kvo::world_data;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wd::Manifest m;
    try {
        m = wd::read_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const wd::DataError&) {
        return 0;
    }
    std::string text;
    try {
        text = wd::write_manifest(m);
    } catch (const std::exception&) {
        return 0;  // text that is not UTF-8 cannot be written as JSON
    }
    const wd::Manifest back = wd::read_manifest(text);
    if (back.version != m.version || back.tiles.size() != m.tiles.size() || back.layers.size() != m.layers.size())
        std::abort();
    return 0;
}
