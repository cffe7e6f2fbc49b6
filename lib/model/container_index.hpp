#pragma once
// ZMBI indexes: for a set of 1-degree blocks, a key-sorted list of fixed-size
// entries per block, each with three opaque values and a content hash.
//
// File layout (little-endian, no padding):
//   0 "ZMBI"   4 u16 version (1)   6 u16 entry_size (32)   8 u32 block count
//   12 blocks: i16 lat, i16 lon, u16 entry count, then the entries.
// Entry: u32 key, u16 aux1, u16 aux2, u64 value, 16-byte hash.
#include <cstdint>
#include <optional>
#include <vector>

#include "model/container.hpp"

namespace kvo::world_format {

struct IndexEntry {
    std::uint32_t key = 0;
    std::uint16_t aux1 = 0;
    std::uint16_t aux2 = 0;
    std::uint64_t value = 0;
    Hash128 hash{};
    bool operator==(const IndexEntry&) const = default;
};

struct IndexBlock {
    std::int16_t lat = 0;
    std::int16_t lon = 0;
    std::vector<IndexEntry> entries;  // ascending unsigned key, keys unique

    const IndexEntry* find(std::uint32_t key) const;
    IndexEntry* find(std::uint32_t key);
};

struct BlockIndex {
    std::vector<IndexBlock> blocks;  // ascending (lat, lon), signed, latitude first

    // Inserts in order, creating the block when missing; replaces an entry
    // with the same key.
    void put(std::int16_t lat, std::int16_t lon, const IndexEntry& e);
    const IndexBlock* find(std::int16_t lat, std::int16_t lon) const;
    IndexBlock* find(std::int16_t lat, std::int16_t lon);
};

// Codes: 0 success, 1 not an index, 2 newer version, 4 broken. The order
// found in the file is kept as it is.
std::optional<BlockIndex> parse_index(ByteView bytes, ReadError* err = nullptr);

// FormatError "index block has too many entries" for a block of more than
// 65535 entries, which its u16 count cannot hold.
Bytes write_index(const BlockIndex& index);

}  // namespace kvo::world_format
