#pragma once
// The layer between a chunk frame and its content: how a payload becomes a
// section (always zlib-deflated at level 6, format 2) and comes back (inflated
// in 64 KiB steps, at most 256 MiB), the bounds-checked cursor over a payload,
// and the composite encodings several sections share.
//
// Format 2 payload: little-endian values one after the other, no padding.
//   list              u32 n, n four-byte items
//   rings             u32 r, then r lists of f32 (outer ring first, then holes)
//   point             three f64
//   counted records   u32 count, the records back to back
//   road-line record  u8 class, u8 lanes, u8 oneway, u8 bridge_layer,
//                     u8 track_kind, u8 0, u16 0, f32 width, list of f32
//                     points: 16 + 4 * n bytes
//
// Faults are plain std::runtime_error texts: "deflate failed", "chunk section
// of another format", "inflate init failed", "chunk section: bad deflate
// data", "chunk section too big", "chunk section ends early", "chunk section:
// bad count". Everything here works on caller-owned values, on any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/road_line.hpp"
#include "wire/chunk_frame.hpp"

namespace kvo {

using SectionBytes = std::vector<std::uint8_t>;
using Rings = std::vector<std::vector<float>>;

// Largest payload inflate_section hands back (256 MiB).
inline constexpr std::size_t section_inflate_cap = 268435456;
// The only payload format any reader takes.
inline constexpr std::uint16_t section_format = 2;

// The section `id` with flags 1, format 2 and the payload deflated at level
// 6, byte for byte as one compress2 call makes it (each thread keeps one
// deflate stream for this). Throws "deflate failed" (never an empty section).
wp::ChunkSection chunk_section(std::uint32_t id, std::span<const std::uint8_t> payload);

// The unpacked payload of the chunk's section `id`; nothing when the chunk has
// no such section. Throws for a format other than 2 and for bad deflate data.
std::optional<SectionBytes> section_bytes(const wp::WorldChunk& chunk, std::uint32_t id);

// Unpacks a zlib stream; bytes after the end of the stream are ignored.
SectionBytes inflate_section(std::span<const std::uint8_t> stream);

// Cursor over one unpacked payload it does not own. Every read first checks
// that the value lies within the payload and throws "chunk section ends
// early" otherwise; a fault ends the whole section.
struct SectionReader {
    std::size_t size = 0;
    const std::uint8_t* data = nullptr;
    std::size_t pos = 0;

    SectionReader() = default;
    explicit SectionReader(std::span<const std::uint8_t> bytes) : size(bytes.size()), data(bytes.data()) {}

    std::size_t left() const { return size - pos; }
    // The next n bytes, bounds-checked; the cursor moves past them.
    const std::uint8_t* take(std::size_t n);

    std::uint8_t read_byte();
    std::uint16_t read_u16();
    std::uint32_t read_u32();
    std::int32_t read_i32();
    std::uint64_t read_u64();
    float read_f32();
    double read_f64();
    // A u32 count whose items of `item_size` bytes (0 counts as 1) fit into
    // the bytes after it; "chunk section: bad count" otherwise. So a damaged
    // count never drives a large allocation.
    std::uint32_t read_count(std::size_t item_size);
};

// A list of f32: read_count(4), then the values as stored.
std::vector<float> read_floats(SectionReader& in);
// Rings: read_count(4) rings, each a list of f32.
Rings read_rings(SectionReader& in);
// One road-line record; a non-zero one-way byte reads as 1.
RoadLine read_line(SectionReader& in);

// Writers append to a payload.
void put_floats(SectionBytes& out, std::span<const float> values);
void put_rings(SectionBytes& out, const Rings& rings);
void put_point(SectionBytes& out, double a, double b, double c);
// u32 count, then the records as already encoded.
void put_counted(SectionBytes& out, std::uint32_t count, std::span<const std::uint8_t> records);
void put_line(SectionBytes& out, const RoadLine& line);

}  // namespace kvo
