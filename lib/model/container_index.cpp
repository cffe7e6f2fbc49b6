/*
 * Turns ZMBI index bytes into blocks of keyed entries, finds and inserts entries, and writes the
 * whole back as bytes. parse_index checks the remaining size before it reads and keeps the order
 * of the file, while put places blocks and entries by binary search and so depends on ascending
 * order. Lookups scan linearly and work in any order. write_index emits the blocks as they stand
 * in memory, without sorting them.
 */
#include "model/container_index.hpp"

#include <algorithm>
#include <cstring>

#include "util/bytes.hpp"

namespace kvo::world_format {

namespace {

constexpr std::size_t kIndexEntrySize = 32;
constexpr std::size_t kBlockHead = 6;

template <class Block>
Block* find_block(std::vector<Block>& blocks, std::int16_t lat, std::int16_t lon) {
    for (auto& b : blocks)
        if (b.lat == lat && b.lon == lon) return &b;
    return nullptr;
}

}  // namespace

const IndexEntry* IndexBlock::find(std::uint32_t key) const {
    for (const auto& e : entries)
        if (e.key == key) return &e;
    return nullptr;
}

IndexEntry* IndexBlock::find(std::uint32_t key) {
    // Casting const away is allowed because this overload runs on a non-const object, so its
    // entries may be modified.
    return const_cast<IndexEntry*>(static_cast<const IndexBlock*>(this)->find(key));
}

const IndexBlock* BlockIndex::find(std::int16_t lat, std::int16_t lon) const {
    for (const auto& b : blocks)
        if (b.lat == lat && b.lon == lon) return &b;
    return nullptr;
}

IndexBlock* BlockIndex::find(std::int16_t lat, std::int16_t lon) {
    return find_block(blocks, lat, lon);
}

void BlockIndex::put(std::int16_t lat, std::int16_t lon, const IndexEntry& e) {
    IndexBlock* block = find(lat, lon);
    if (!block) {
        // Pairs compare as signed values, latitude before longitude: (-1, 5) sorts before (0, -3).
        auto at = std::lower_bound(blocks.begin(), blocks.end(), std::pair{lat, lon},
                                   [](const IndexBlock& b, const std::pair<std::int16_t, std::int16_t>& k) {
                                       return std::pair{b.lat, b.lon} < k;
                                   });
        IndexBlock fresh;
        fresh.lat = lat;
        fresh.lon = lon;
        // The insert may move other blocks in memory, so block pointers from an earlier find must
        // not be used after a put.
        block = &*blocks.insert(at, std::move(fresh));
    }
    auto& v = block->entries;
    auto it = std::lower_bound(v.begin(), v.end(), e.key,
                               [](const IndexEntry& a, std::uint32_t k) { return a.key < k; });
    if (it != v.end() && it->key == e.key)
        *it = e;
    else
        v.insert(it, e);
}

std::optional<BlockIndex> parse_index(ByteView b, ReadError* err) {
    auto fail = [&](ReadError code) -> std::optional<BlockIndex> {
        if (err) *err = code;
        return std::nullopt;
    };
    if (b.size() < 4 || std::memcmp(b.data(), "ZMBI", 4) != 0) return fail(ReadError::not_container);
    if (b.size() < 6) return fail(ReadError::broken);
    // Tested before the entry size, so that a later layout is reported as newer and not as broken.
    if (le::get_u16(b.data() + 4) >= 2) return fail(ReadError::newer);
    if (b.size() < 8) return fail(ReadError::broken);
    const std::size_t entry_size = le::get_u16(b.data() + 6);
    // Entries longer than 32 bytes are accepted: the known fields are read from the front and the
    // stride of entry_size skips the rest.
    if (entry_size < kIndexEntrySize || b.size() < 12) return fail(ReadError::broken);
    const std::uint32_t count = le::get_u32(b.data() + 8);
    if (count == 0 && b.size() != 12) return fail(ReadError::broken);

    BlockIndex index;
    // Every block takes at least its 6-byte head: never reserve beyond that.
    index.blocks.reserve(std::min<std::size_t>(count, (b.size() - 12) / kBlockHead));
    std::size_t pos = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (b.size() - pos < kBlockHead) return fail(ReadError::broken);
        const std::uint8_t* p = b.data() + pos;
        IndexBlock block;
        block.lat = static_cast<std::int16_t>(le::get_u16(p));
        block.lon = static_cast<std::int16_t>(le::get_u16(p + 2));
        const std::size_t n = le::get_u16(p + 4);
        pos += kBlockHead;
        // Checked before the resize, so the entry count cannot ask for more than the file holds.
        // With 100 bytes left and entry_size 40, two entries fit and n = 3 fails.
        if ((b.size() - pos) / entry_size < n) return fail(ReadError::broken);
        block.entries.resize(n);
        for (auto& e : block.entries) {
            const std::uint8_t* q = b.data() + pos;
            e.key = le::get_u32(q);
            e.aux1 = le::get_u16(q + 4);
            e.aux2 = le::get_u16(q + 6);
            e.value = le::get_u64(q + 8);
            std::memcpy(e.hash.data(), q + 16, 16);
            pos += entry_size;
        }
        index.blocks.push_back(std::move(block));
    }
    // The blocks must use up the input exactly; trailing bytes count as damage.
    if (pos != b.size()) return fail(ReadError::broken);
    if (err) *err = ReadError::none;
    return index;
}

Bytes write_index(const BlockIndex& index) {
    Bytes b{'Z', 'M', 'B', 'I'};
    le::put_u16(b, 1);
    // The size written is fixed at 32, so extra bytes of longer parsed entries do not survive a
    // rewrite.
    le::put_u16(b, kIndexEntrySize);
    le::put_u32(b, static_cast<std::uint32_t>(index.blocks.size()));
    for (const auto& block : index.blocks) {
        if (block.entries.size() > 0xffff) throw FormatError("index block has too many entries");
        // The cast keeps the two's complement bits: -1 is stored as 0xffff, and the cast in
        // parse_index restores it.
        le::put_u16(b, static_cast<std::uint16_t>(block.lat));
        le::put_u16(b, static_cast<std::uint16_t>(block.lon));
        le::put_u16(b, static_cast<std::uint16_t>(block.entries.size()));
        for (const auto& e : block.entries) {
            le::put_u32(b, e.key);
            le::put_u16(b, e.aux1);
            le::put_u16(b, e.aux2);
            le::put_u64(b, e.value);
            b.insert(b.end(), e.hash.begin(), e.hash.end());
        }
    }
    return b;
}

}  // namespace kvo::world_format
