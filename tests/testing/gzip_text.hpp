#pragma once
// One gzip member of a text at level 6, as footprint downloads arrive: what
// the building-pack tests and benchmarks feed the pack writer.
#include <string>

#include "model/zlib_stream.hpp"

namespace zwtest {

inline std::string gzip(const std::string& text) {
    const auto z = kvo::gzip_compress(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 6);
    return std::string(z.begin(), z.end());
}

}  // namespace zwtest
