#pragma once
// Compression codes of the level container's cell table (the u8 codec of each
// entry). The values are stored in every ZMB2 file: never renumber them.
#include <cstdint>

namespace kvo::world_format {

enum class Codec : std::uint8_t { none = 0, zlib = 1, zstd = 2 };

// The stored byte of a codec, for the u8 fields and arguments that carry it.
constexpr std::uint8_t codec_byte(Codec c) { return static_cast<std::uint8_t>(c); }

}  // namespace kvo::world_format
