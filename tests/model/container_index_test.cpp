/*
 * Checks the block index format: parsing, ordered insertion, lookup and writing. Damaged and
 * unusual files are built byte by byte without the library's writer, so the parser is tested
 * against a separate layout, and a Python script reads what write_index produced. Entries made for
 * the put and write tests derive some fields from the key, which makes mixed-up fields visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/container_index.hpp"
#include "testing/test_support.hpp"

namespace wf = kvo::world_format;
using wf::Bytes;
using wf::ReadError;

namespace {

// Twelve bytes, low byte first: magic, version, entry size, block count. The arguments are not
// checked, so a test can announce blocks that do not follow.
Bytes head(std::uint16_t version, std::uint16_t entry_size, std::uint32_t blocks) {
    Bytes b{'Z', 'M', 'B', 'I'};
    for (std::uint64_t v : {std::uint64_t(version), std::uint64_t(entry_size)}) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(blocks >> (8 * i)));
    return b;
}

// One block (lat, lon) with `n` entries of `entry_size` bytes; key i + 1.
void add_block(Bytes& b, std::int16_t lat, std::int16_t lon, std::uint16_t n, std::size_t entry_size) {
    // Negative positions go out as two's complement: -3 becomes FD FF.
    auto p16 = [&](std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    p16(static_cast<std::uint16_t>(lat));
    p16(static_cast<std::uint16_t>(lon));
    p16(n);
    for (std::uint16_t i = 0; i < n; ++i) {
        // The filler shows in each field after the key. Only the key's low byte is set, so n must
        // stay below 256 for the keys to differ, and entry_size must be at least 4.
        Bytes e(entry_size, 0xAB);
        e[0] = static_cast<std::uint8_t>(i + 1);
        e[1] = e[2] = e[3] = 0;
        b.insert(b.end(), e.begin(), e.end());
    }
}

wf::IndexEntry entry(std::uint32_t key, std::uint64_t value) {
    wf::IndexEntry e;
    e.key = key;
    e.aux1 = static_cast<std::uint16_t>(key * 3);
    e.aux2 = 0xBEEF;
    e.value = value;
    e.hash = wf::content_hash(&key, sizeof key);
    return e;
}

std::optional<wf::BlockIndex> parse(const Bytes& b, ReadError& err) {
    // Starts as broken, so a successful parse has to set none itself.
    err = ReadError::broken;
    return wf::parse_index(b, &err);
}

TEST(ContainerIndex, ReadsHeadersAndRefusesDamage) {
    ReadError err;
    auto empty = parse(head(1, 32, 0), err);
    ASSERT_TRUE(empty);
    EXPECT_EQ(err, ReadError::none);
    EXPECT_TRUE(empty->blocks.empty());

    Bytes v0 = head(0, 32, 1);
    add_block(v0, 47, 8, 2, 32);
    EXPECT_TRUE(parse(v0, err));

    // Entries longer than 32 bytes are accepted and the rest skipped. A reader that stepped by 32
    // would take the second key from the filler.
    Bytes wide = head(1, 40, 2);
    add_block(wide, 47, 8, 3, 40);
    add_block(wide, -3, 100, 1, 40);
    auto w = parse(wide, err);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->blocks.size(), 2u);
    EXPECT_EQ(w->blocks[1].lat, -3);  // the file's order is kept
    ASSERT_EQ(w->blocks[0].entries.size(), 3u);
    EXPECT_EQ(w->blocks[0].entries[2].key, 3u);
    EXPECT_EQ(w->blocks[0].entries[2].value, 0xABABABABABABABABull);

    struct Case {
        const char* name;
        Bytes bytes;
        ReadError code;
    };
    Bytes extra = head(1, 32, 0);
    extra.push_back(0);
    Bytes tail = v0;
    tail.push_back(0);
    Bytes short_block = head(1, 32, 1);
    add_block(short_block, 47, 8, 3, 32);
    short_block.resize(short_block.size() - 1);
    // 4294967295 blocks are announced and one of six bytes follows, so the count cannot be used
    // unchecked to reserve memory.
    Bytes hostile = head(1, 32, 0xFFFFFFFFu);
    add_block(hostile, 1, 1, 0, 32);
    Bytes many = head(1, 32, 1);
    add_block(many, 1, 1, 0, 32);
    // The entry count sits after the 12-byte header and two 16-bit positions, at byte 16.
    many[16] = 0xFF;
    many[17] = 0xFF;  // 65535 entries announced, none present
    const std::vector<Case> cases = {
        {"three bytes", Bytes{'Z', 'M', 'B'}, ReadError::not_container},
        {"other magic", Bytes{'Z', 'M', 'B', '2', 1, 0, 32, 0, 0, 0, 0, 0}, ReadError::not_container},
        {"magic only", Bytes{'Z', 'M', 'B', 'I', 1}, ReadError::broken},
        {"version 2", head(2, 32, 0), ReadError::newer},
        {"no entry size", Bytes{'Z', 'M', 'B', 'I', 1, 0, 32}, ReadError::broken},
        {"entry size 31", head(1, 31, 0), ReadError::broken},
        {"no block count", Bytes{'Z', 'M', 'B', 'I', 1, 0, 32, 0, 0}, ReadError::broken},
        {"empty index with one more byte", extra, ReadError::broken},
        {"trailing byte", tail, ReadError::broken},
        {"block cut", short_block, ReadError::broken},
        {"hostile block count", hostile, ReadError::broken},
        {"more entries than bytes", many, ReadError::broken},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse(c.bytes, err)) << c.name;
        EXPECT_EQ(err, c.code) << c.name;
    }
}

TEST(ContainerIndex, PutKeepsOrderAndReplaces) {
    wf::BlockIndex idx;
    idx.put(47, 8, entry(7, 1));
    idx.put(47, 8, entry(3, 2));
    idx.put(47, 8, entry(7, 3));
    // 2^31 tells unsigned from signed order: taken as signed it would be negative and sort first.
    idx.put(47, 8, entry(2147483648u, 4));
    ASSERT_EQ(idx.blocks.size(), 1u);
    // Stays valid to the end of the test because idx gets no more blocks or entries; the last
    // check sees the write through find here.
    const auto& es = idx.blocks[0].entries;
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[0].key, 3u);
    EXPECT_EQ(es[1].key, 7u);
    EXPECT_EQ(es[1].value, 3u);
    EXPECT_EQ(es[2].key, 2147483648u);

    wf::BlockIndex order;
    order.put(47, 9, entry(1, 0));
    order.put(-3, 100, entry(1, 0));
    order.put(47, 8, entry(1, 0));
    order.put(-3, -100, entry(1, 0));
    std::vector<std::pair<int, int>> got;
    for (const auto& b : order.blocks) got.emplace_back(b.lat, b.lon);
    // Sorted by latitude, then longitude, both as signed numbers, whatever the order of the puts.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{-3, -100}, {-3, 100}, {47, 8}, {47, 9}}));

    ASSERT_TRUE(idx.find(47, 8));
    EXPECT_FALSE(idx.find(8, 47));
    const wf::BlockIndex& ro = idx;
    ASSERT_TRUE(ro.find(47, 8)->find(3));
    EXPECT_EQ(ro.find(47, 8)->find(3)->value, 2u);
    EXPECT_FALSE(ro.find(47, 8)->find(4));
    idx.find(47, 8)->find(3)->value = 9;
    EXPECT_EQ(es[0].value, 9u);
}

TEST(ContainerIndex, WriteRoundTripsAndMatchesPythonStruct) {
    wf::BlockIndex idx;
    idx.put(47, 8, entry(7, 0x1122334455667788ull));
    idx.put(47, 8, entry(3, 5));
    idx.put(-34, -58, entry(0xFFFFFFFFu, 6));
    const Bytes b = wf::write_index(idx);
    // 12 header bytes, 6 for each of two blocks and 32 for each of three entries: 120.
    EXPECT_EQ(b.size(), 12u + 2 * 6 + 3 * 32);
    ReadError err;
    auto back = parse(b, err);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->blocks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back->blocks[i].lat, idx.blocks[i].lat);
        EXPECT_EQ(back->blocks[i].lon, idx.blocks[i].lon);
        EXPECT_EQ(back->blocks[i].entries, idx.blocks[i].entries);
    }
    EXPECT_EQ(wf::write_index(wf::BlockIndex{}), head(1, 32, 0));

    const auto dir = zwtest::temp_dir("zmbi");
    zwtest::write_file(dir / "i.zmbi", b);
    // The script unpacks 16 bytes of each entry and steps by the entry size, so what lies after
    // the value is not compared here.
    auto py = zwtest::run_python(R"(
import struct, sys
b = open(sys.argv[1], 'rb').read()
assert b[:4] == b'ZMBI'
ver, es, n = struct.unpack_from('<HHI', b, 4)
pos, out = 12, []
for _ in range(n):
    lat, lon, k = struct.unpack_from('<hhH', b, pos); pos += 6
    for _ in range(k):
        key, a1, a2, v = struct.unpack_from('<IHHQ', b, pos); pos += es
        out.append('%d %d %d %d %d %x' % (lat, lon, key, a1, a2, v))
assert pos == len(b) and ver == 1 and es == 32
print(';'.join(out))
)", {(dir / "i.zmbi").string()});
    ASSERT_EQ(py.status, 0) << py.err;
    // Latitude -34 comes first although it was put last. aux1 is the key times 3 cut to 16 bits:
    // for 0xFFFFFFFF that leaves 0xFFFD, 65533.
    EXPECT_EQ(py.out, "-34 -58 4294967295 65533 48879 6;47 8 3 9 48879 5;47 8 7 21 48879 1122334455667788\n");

    wf::BlockIndex big;
    big.blocks.resize(1);
    // The count field has 16 bits, so 65536 entries would be written as 0; the writer has to
    // refuse them.
    big.blocks[0].entries.resize(65536);
    EXPECT_THROW(wf::write_index(big), wf::FormatError);
}

}  // namespace
