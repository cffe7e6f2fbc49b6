/*
 * Turns chunk records into framed bytes and back, and ties a frame to its content hash.
 * write_chunk and read_chunk mirror each other field by field, so a layout change in one must be
 * made in the other. seal_chunk and verify_chunk both hash what write_chunk produces while the
 * hash field is zero, which makes that encoding part of a chunk's identity. Sealing comes last:
 * changing the record afterwards leaves a stale hash that verify_chunk refuses.
 */
#include "wire/chunk_frame.hpp"

#include <cstring>
#include <exception>
#include <set>

#include "util/bytes.hpp"
#include "model/data_tile.hpp"
#include "wire/protocol_cursor.hpp"
#include "wire/protocol_error.hpp"

namespace kvo::wp {

namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'M', 'W', 'C'};
constexpr std::uint16_t kVersion = 1;

}  // namespace

const ChunkSection* WorldChunk::find(std::uint32_t id) const {
    for (const ChunkSection& s : sections)
        if (s.id == id) return &s;
    return nullptr;
}

std::vector<std::uint8_t> write_chunk(const WorldChunk& chunk) {
    if (chunk.sections.size() > 255) fail(ErrorCode::limit, "more than 255 sections in a chunk");
    // The exact frame size, so the reserve below covers the appends: payloads of 10 and 20 bytes
    // give 40 + (12 + 10) + (12 + 20) = 94.
    std::size_t total = chunk_header_bytes;
    for (const ChunkSection& s : chunk.sections) total += chunk_section_head_bytes + s.bytes.size();

    std::vector<std::uint8_t> out;
    out.reserve(total);
    out.resize(chunk_header_bytes);
    // Points into `out`, so the header is filled in completely before sections are appended.
    std::uint8_t* h = out.data();
    std::memcpy(h, kMagic, 4);
    le::set_u16(h + 4, kVersion);
    h[6] = chunk.level;
    // The count has one byte; without the check at the top, 256 sections would be stored as 0.
    h[7] = static_cast<std::uint8_t>(chunk.sections.size());
    // Negative indices travel as two's complement: -1 is stored as 0xFFFFFFFF and read_chunk casts
    // it back to -1.
    le::set_u32(h + 8, static_cast<std::uint32_t>(chunk.i));
    le::set_u32(h + 12, static_cast<std::uint32_t>(chunk.j));
    le::set_u64(h + 16, chunk.world_seed);
    std::memcpy(h + 24, chunk.hash.data(), 16);
    for (const ChunkSection& s : chunk.sections) {
        if (s.bytes.size() > 0xFFFFFFFFull) fail(ErrorCode::limit, "chunk section over 4 GB");
        le::put_u32(out, s.id);
        le::put_u16(out, s.flags);
        le::put_u16(out, s.format);
        le::put_u32(out, static_cast<std::uint32_t>(s.bytes.size()));
        out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    return out;
}

WorldChunk read_chunk(std::span<const std::uint8_t> bytes, const Limits& limits) {
    // The size comes first so an oversized frame costs no parsing at all.
    if (bytes.size() > limits.max_message_bytes)
        fail(ErrorCode::limit, "chunk of " + std::to_string(bytes.size()) + " bytes");
    ByteCursor in(bytes, "chunk");
    if (std::memcmp(in.take(4).data(), kMagic, 4) != 0) fail(ErrorCode::bad_message, "not a chunk (magic)");
    const std::uint16_t version = in.read_u16();
    if (version != kVersion) fail(ErrorCode::unsupported_version, "chunk version " + std::to_string(version));

    WorldChunk chunk;
    chunk.level = in.read_u8();
    if (chunk.level > 1) fail(ErrorCode::bad_message, "chunk level is 0 or 1");
    const std::uint8_t count = in.read_u8();
    chunk.i = static_cast<std::int32_t>(in.read_u32());
    chunk.j = static_cast<std::int32_t>(in.read_u32());
    chunk.world_seed = in.read_u64();
    std::memcpy(chunk.hash.data(), in.take(16).data(), 16);

    std::set<std::uint32_t> seen;
    chunk.sections.reserve(count);
    for (unsigned n = 0; n < count; ++n) {
        ChunkSection s;
        s.id = in.read_u32();
        s.flags = in.read_u16();
        s.format = in.read_u16();
        const std::uint32_t length = in.read_u32();
        if (s.flags > 1) fail(ErrorCode::bad_message, "unknown chunk section flags");
        // Refused before the payload is copied. Unique ids mean that find, which stops at the
        // first match, cannot hide a second section.
        if (!seen.insert(s.id).second) fail(ErrorCode::bad_message, "a chunk section appears twice");
        const auto payload = in.take(length);
        s.bytes.assign(payload.begin(), payload.end());
        chunk.sections.push_back(std::move(s));
    }
    // Trailing bytes would be lost in the record, and verify_chunk, which hashes a re-encoding,
    // would then accept input it had not fully covered.
    if (!in.at_end()) fail(ErrorCode::bad_message, "extra bytes after the chunk");
    return chunk;
}

std::string hash_hex(const Hash128& hash) { return world_data::hash_hex(hash); }

Hash128 parse_hash_hex(std::string_view text) {
    Hash128 out{};
    if (!hash_from_hex(text, out)) fail(ErrorCode::bad_message, "chunk hash is 32 hex digits");
    return out;
}

}  // namespace kvo::wp

namespace kvo {

bool try_read_chunk(std::span<const std::uint8_t> bytes, wp::WorldChunk& out) {
    try {
        // The assignment runs only after read_chunk has returned, which is why a fault leaves
        // `out` untouched.
        out = wp::read_chunk(bytes, wp::Limits{});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void seal_chunk(wp::WorldChunk& chunk) {
    // The hash field lies inside the hashed bytes, so it has to be zero before encoding. If
    // write_chunk throws, the hash stays zero.
    chunk.hash = Hash128{};
    chunk.hash = world_data::content_hash(wp::write_chunk(chunk));
}

std::optional<std::string> verify_chunk(std::span<const std::uint8_t> bytes) {
    try {
        wp::WorldChunk chunk;
        if (!try_read_chunk(bytes, chunk)) return std::nullopt;
        const Hash128 stored = chunk.hash;
        chunk.hash = Hash128{};
        // Hashes the re-encoded record, not the input; this works because an accepted frame
        // encodes back to the same bytes.
        if (world_data::content_hash(wp::write_chunk(chunk)) != stored) return std::nullopt;
        return wp::hash_hex(stored);
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory while re-encoding: not verified
    }
}

std::string chunk_key(const Hash128& hash) { return world_data::hash_hex(hash); }

}  // namespace kvo
