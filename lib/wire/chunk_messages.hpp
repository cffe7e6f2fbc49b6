#pragma once
// The JSON of chunk traffic: the chunk index a host sends in its "chunks"
// message, the "want" requests a participant answers it with (at most 256
// hash texts each), and the viewer-side helpers that read a whole "chunks"
// message and write "want" and "interest" texts. Faults are ProtocolErrors
// of the field rules' kind; the viewer's reader never throws. Plain
// conversions of caller-owned values, safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/content_hash.hpp"
#include "wire/protocol_error.hpp"

namespace kvo::wp {

// One entry of the chunk index.
struct ChunkIndexItem {
    std::uint8_t level = 0;  // 0 near chunk, 1 far chunk
    std::int32_t i = 0;
    std::int32_t j = 0;
    Hash128 hash{};
    std::uint32_t bytes = 0;  // size of the chunk frame

    bool operator==(const ChunkIndexItem&) const = default;
};

// Most hashes one "want" may name.
inline constexpr std::size_t max_want_hashes = 256;
// Largest |i| and |j| an index entry may hold.
inline constexpr std::int64_t max_chunk_index = 1048576;

// {"type": "chunks", "chunks": [{"key": [level, i, j], "hash", "bytes"}...]};
// the host adds "region" and "far" before sending.
nlohmann::json write_chunk_index(const std::vector<ChunkIndexItem>& items);
// The index of a message in message order, duplicates kept; an absent or null
// "chunks" is an empty index. Throws ProtocolError "bad_message".
std::vector<ChunkIndexItem> read_chunk_index(const nlohmann::json& message);

// {"type": "want", "hashes": [hash texts]}.
nlohmann::json write_want(const std::vector<Hash128>& hashes);
// The hashes asked for, in message order, duplicates kept. More than 256
// entries fail with "limit" before any entry is looked at; other faults are
// "bad_message".
std::vector<Hash128> read_want(const nlohmann::json& message);

}  // namespace kvo::wp

namespace kvo {

// What the viewer takes from a "chunks" message.
struct RegionReply {
    struct Chunk {
        std::uint8_t level = 0;
        std::int32_t i = 0;
        std::int32_t j = 0;
        std::string hash;  // 32 lowercase hex digits

        bool operator==(const Chunk&) const = default;
    };
    std::uint64_t rev = 0;
    std::int32_t i0 = 0;     // south-west near chunk
    std::int32_t j0 = 0;
    std::int32_t count = 0;  // near chunks per side
    std::int32_t far_i0 = 0;
    std::int32_t far_j0 = 0;
    std::int32_t far_count = 0;  // 0 without far ground
    std::vector<Chunk> chunks;   // index order
};

// Reads a "chunks" message text; nothing for bad or too deeply nested JSON,
// no "region", a missing, non-numeric or out-of-range number, or any fault
// of the index. Never throws.
std::optional<RegionReply> read_region_reply(std::string_view text);

// Compact text of a "want" for the given hash texts, taken as they are (the
// caller keeps it to 256 of them).
std::string make_want(const std::vector<std::string>& hashes);

// Compact text of an "interest" at (north, east, 0) with that radius and far
// radius 0.
std::string make_interest(double north, double east, double radius);

}  // namespace kvo
