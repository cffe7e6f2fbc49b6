#pragma once
// The world chunk frame "ZMWC": one self-contained binary message that carries
// a 960 m near chunk (level 0) or a 3840 m far chunk (level 1) of the world as
// tagged sections. A frame is sealed by the content hash of itself with the
// hash field zeroed; the 32-digit hash text is the chunk's name everywhere
// outside the frame (chunk index, "want", the viewer's cache files).
//
// Frame layout, little endian, no padding: "ZMWC", u16 version 1, u8 level,
// u8 section count, i32 i, i32 j, u64 world seed, 16 hash bytes (40 bytes),
// then per section u32 id, u16 flags, u16 format, u32 length L, L bytes.
//
// Everything here is pure and may run on any number of threads at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/content_hash.hpp"
#include "wire/protocol.hpp"

namespace kvo::wp {

// A four-character section tag as stored: the first character is the lowest
// byte, so the tag reads in order in the frame.
constexpr std::uint32_t chunk_tag(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

// Size of the frame header in front of the first section.
inline constexpr std::size_t chunk_header_bytes = 40;
// Size of a section head in front of its payload.
inline constexpr std::size_t chunk_section_head_bytes = 12;

struct ChunkSection {
    std::uint32_t id = 0;      // chunk_tag of the section's kind; unique within a chunk
    std::uint16_t flags = 0;   // bit 0: `bytes` are zlib-deflated; no other bit is valid
    std::uint16_t format = 0;  // payload format; readers take format 2 only
    std::vector<std::uint8_t> bytes;  // the payload as stored
};

struct WorldChunk {
    std::uint8_t level = 0;  // 0 near chunk (960 m), 1 far chunk (3840 m)
    std::int32_t i = 0;      // covers north i*size .. (i+1)*size from the session origin
    std::int32_t j = 0;      // likewise east
    Hash128 hash{};          // content hash of the frame with this field zeroed
    std::uint64_t world_seed = 0;
    std::vector<ChunkSection> sections;  // in stored order

    // The first section with that id, or null; valid while the record lives.
    const ChunkSection* find(std::uint32_t id) const;
};

// The frame of the record: level, flags, formats and ids are written as held.
// Throws ProtocolError "limit" for more than 255 sections ("more than 255
// sections in a chunk") or a payload over 4294967295 bytes ("chunk section
// over 4 GB").
std::vector<std::uint8_t> write_chunk(const WorldChunk& chunk);

// Parses and checks a frame; only limits.max_message_bytes is used. Throws
// ProtocolError ("limit", "bad_message" or "unsupported_version") on any fault
// and builds nothing then. A frame it accepts re-encodes byte for byte.
WorldChunk read_chunk(std::span<const std::uint8_t> bytes, const Limits& limits);

// 32 lowercase hexadecimal digits, byte 0 first, high nibble first.
std::string hash_hex(const Hash128& hash);
// The reverse, either case accepted; anything but 32 hex digits throws
// ProtocolError "bad_message" "chunk hash is 32 hex digits".
Hash128 parse_hash_hex(std::string_view text);

}  // namespace kvo::wp

namespace kvo {

// read_chunk with the default limits (4194304 bytes). On success moves the
// record into `out` and answers true; any fault answers false and leaves
// `out` as it was. Never throws for bad input.
bool try_read_chunk(std::span<const std::uint8_t> bytes, wp::WorldChunk& out);

// The hash text when the bytes are a well-formed frame whose stored hash is
// the content hash of the frame with its hash field zeroed; else nothing.
std::optional<std::string> verify_chunk(std::span<const std::uint8_t> bytes);

// Seals a chunk: zeroes its hash, encodes it and stores the content hash of
// that encoding. Throws what write_chunk throws.
void seal_chunk(wp::WorldChunk& chunk);

// The hash text of a chunk's hash (the same text as wp::hash_hex).
std::string chunk_key(const Hash128& hash);

}  // namespace kvo
