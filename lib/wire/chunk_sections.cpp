/*
 * Packs payloads into deflated sections, unpacks them under a size cap, and encodes the values
 * that payloads are built from. For writing, the put_ functions append to a byte vector that
 * chunk_section then compresses; for reading, section_bytes unpacks a section and a SectionReader
 * walks over the result. Each read_ function for a composite value must take its fields in the
 * order its put_ partner wrote them, as the payload carries no field names. The one thing kept
 * between calls is a deflate stream per thread.
 */
#include "wire/chunk_sections.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "util/bytes.hpp"
#include "model/zlib_stream.hpp"

namespace kvo {

namespace {

constexpr std::size_t kInflateStep = 65536;
// Shared by both compression paths below. The deflated bytes are part of the hashed frame, so
// another level can give the same content a different chunk hash.
constexpr int kLevel = 6;

[[noreturn]] void ends_early() { throw std::runtime_error("chunk section ends early"); }
}  // namespace

wp::ChunkSection chunk_section(std::uint32_t id, std::span<const std::uint8_t> payload) {
    wp::ChunkSection s;
    s.id = id;
    s.flags = 1;
    s.format = section_format;
    // Keeps the casts to uLong lossless and leaves headroom for compressBound, whose result is
    // larger than its input.
    if (payload.size() > ULONG_MAX / 2) throw std::runtime_error("deflate failed");
    // z_stream counts bytes in 32 bits, so the reused stream takes at most 2147483647 bytes;
    // longer payloads go to compress2 below.
    if (payload.size() <= UINT_MAX / 2) {
        // One deflate stream per thread, reset between sections: the bytes of
        // compress2 at the same level, without setting up and freeing its
        // state for every section.
        thread_local ZStream deflater(ZStream::Kind::deflate, 15, kLevel);
        if (!deflater.deflate_all(payload, s.bytes)) throw std::runtime_error("deflate failed");
        return s;
    }
    // `length` goes into compress2 as the buffer's capacity and comes back as the size used, so
    // the final resize cuts off the unused tail.
    uLongf length = compressBound(static_cast<uLong>(payload.size()));
    s.bytes.resize(length);
    if (compress2(s.bytes.data(), &length, payload.data(), static_cast<uLong>(payload.size()), kLevel) != Z_OK)
        throw std::runtime_error("deflate failed");
    s.bytes.resize(length);
    return s;
}

SectionBytes inflate_section(std::span<const std::uint8_t> stream) {
    ZStream st(ZStream::Kind::inflate);
    z_stream* z = st.get();
    if (!z) throw std::runtime_error("inflate init failed");
    SectionBytes out;
    std::uint8_t buffer[kInflateStep];
    const std::uint8_t* next = stream.data();
    std::size_t rest = stream.size();
    for (;;) {
        // zlib counts input in 32 bits: feed longer streams piece by piece.
        if (z->avail_in == 0 && rest > 0) {
            const std::size_t piece = std::min<std::size_t>(rest, UINT_MAX);
            z->next_in = const_cast<Bytef*>(next);
            z->avail_in = static_cast<uInt>(piece);
            next += piece;
            rest -= piece;
        }
        z->next_out = buffer;
        z->avail_out = static_cast<uInt>(kInflateStep);
        const int rc = inflate(z, Z_NO_FLUSH);
        // Also what ends the loop on a truncated stream: with no input left and no progress
        // possible, inflate returns Z_BUF_ERROR, which is refused here like damaged data.
        if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("chunk section: bad deflate data");
        // What this step wrote: with 65000 of the 65536 bytes still free, 536 were produced.
        const std::size_t produced = kInflateStep - z->avail_out;
        // Checked before the bytes are appended, so the output never grows
        // past the cap, not even for the step that crosses it.
        if (out.size() + produced > section_inflate_cap) throw std::runtime_error("chunk section too big");
        out.insert(out.end(), buffer, buffer + produced);
        if (rc == Z_STREAM_END) return out;
    }
}

std::optional<SectionBytes> section_bytes(const wp::WorldChunk& chunk, std::uint32_t id) {
    const wp::ChunkSection* s = chunk.find(id);
    // An absent section is an empty optional, while a section with an empty payload gives an empty
    // vector; callers can tell them apart.
    if (!s) return std::nullopt;
    if (s->format != section_format) throw std::runtime_error("chunk section of another format");
    if (s->flags & 1) return inflate_section(s->bytes);
    return s->bytes;
}

const std::uint8_t* SectionReader::take(std::size_t n) {
    // Written as a subtraction because pos + n could overflow. It relies on pos never passing
    // size: with size 10 and pos 8, a request for 4 finds 2 left and throws, leaving the cursor in
    // place.
    if (size - pos < n) ends_early();
    const std::uint8_t* p = data + pos;
    pos += n;
    return p;
}

std::uint8_t SectionReader::read_byte() { return *take(1); }
std::uint16_t SectionReader::read_u16() { return le::get_u16(take(2)); }
std::uint32_t SectionReader::read_u32() { return le::get_u32(take(4)); }
std::int32_t SectionReader::read_i32() { return static_cast<std::int32_t>(le::get_u32(take(4))); }
std::uint64_t SectionReader::read_u64() { return le::get_u64(take(8)); }
float SectionReader::read_f32() { return le::get_f32(take(4)); }
double SectionReader::read_f64() { return le::get_f64(take(8)); }

std::uint32_t SectionReader::read_count(std::size_t item_size) {
    const std::uint32_t n = read_u32();
    // Multiplied in 64 bits: 1073741825 items of 4 bytes need 4294967300, which in 32 bits would
    // wrap to 4 and pass.
    const std::uint64_t need = static_cast<std::uint64_t>(n) * std::max<std::uint64_t>(item_size, 1);
    if (need > left()) throw std::runtime_error("chunk section: bad count");
    return n;
}

std::vector<float> read_floats(SectionReader& in) {
    const std::uint32_t n = in.read_count(4);
    // One bounds check for the whole list, so the loop can decode straight from the pointer.
    const std::uint8_t* p = in.take(4 * static_cast<std::size_t>(n));
    std::vector<float> v(n);
    for (std::uint32_t k = 0; k < n; ++k) v[k] = le::get_f32(p + 4 * static_cast<std::size_t>(k));
    return v;
}

Rings read_rings(SectionReader& in) {
    // An empty ring still takes the 4 bytes of its own count, so 4 is the smallest item size and
    // limits how many rings are allocated.
    const std::uint32_t r = in.read_count(4);
    Rings rings(r);
    for (auto& ring : rings) ring = read_floats(in);
    return rings;
}

RoadLine read_line(SectionReader& in) {
    RoadLine line;
    line.road_class = in.read_byte();
    line.lanes = in.read_byte();
    line.oneway = in.read_byte() != 0 ? 1 : 0;
    line.bridge_layer = in.read_byte();
    line.track_kind = in.read_byte();
    // Skipped without a check, but they must be consumed: five attribute bytes plus these three
    // put the width at offset 8 and the point count at 12.
    in.take(3);  // a zero byte and a zero u16
    line.width = in.read_f32();
    line.points = read_floats(in);
    return line;
}

void put_floats(SectionBytes& out, std::span<const float> values) {
    le::put_u32(out, static_cast<std::uint32_t>(values.size()));
    // Kept as an offset because the resize may move the buffer. Three floats add 4 + 12 = 16
    // bytes.
    const std::size_t at = out.size();
    out.resize(at + 4 * values.size());
    for (std::size_t k = 0; k < values.size(); ++k) le::set_f32(out.data() + at + 4 * k, values[k]);
}

void put_rings(SectionBytes& out, const Rings& rings) {
    le::put_u32(out, static_cast<std::uint32_t>(rings.size()));
    for (const auto& ring : rings) put_floats(out, ring);
}

void put_point(SectionBytes& out, double a, double b, double c) {
    le::put_f64(out, a);
    le::put_f64(out, b);
    le::put_f64(out, c);
}

void put_counted(SectionBytes& out, std::uint32_t count, std::span<const std::uint8_t> records) {
    // `count` is the number of records, not of bytes, and is not compared with `records`; the
    // caller has to keep the two in step.
    le::put_u32(out, count);
    out.insert(out.end(), records.begin(), records.end());
}

void put_line(SectionBytes& out, const RoadLine& line) {
    out.push_back(line.road_class);
    out.push_back(line.lanes);
    out.push_back(line.oneway);
    out.push_back(line.bridge_layer);
    out.push_back(line.track_kind);
    // This zero and the u16 after it fill the three bytes that read_line skips.
    out.push_back(0);
    le::put_u16(out, 0);
    le::put_f32(out, line.width);
    put_floats(out, line.points);
}

}  // namespace kvo
