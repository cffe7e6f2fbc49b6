/*
 * Exercises the tile container format from both ends: files built byte by byte go to the reader,
 * and tiles built in memory go through the writer and back. A file is a 16-byte header followed by
 * sections, each a 16-byte row with its stored bytes directly behind it, so the helpers build
 * files by appending in that order. Refusals are compared by exact message, which also pins the
 * order of the reader's checks. zlib's compress2 and a Python script serve as outside references
 * for the written bytes. The remaining tests cover tile keys, their bounds and order, and the
 * search for tiles under a box.
 */
#include "model/data_tile.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "model/zlib_stream.hpp"
#include "testing/test_support.hpp"

namespace wd = kvo::world_data;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Gives the 16 header bytes: magic 4, version 2, zoom 1, section count 1, x 4, y 4. The count is
// written as given, so a caller can announce sections that it never appends.
Bytes header(std::uint8_t zoom, std::uint8_t count, std::uint32_t x, std::uint32_t y, std::uint16_t version = 1) {
    Bytes b = {'Z', 'M', 'B', 'D'};
    wd::put_u16(b, version);
    wd::put_u8(b, zoom);
    wd::put_u8(b, count);
    wd::put_u32(b, x);
    wd::put_u32(b, y);
    return b;
}

// Appends a 16-byte row: tag 4, flags 2, section version 2 (fixed at 1), stored size 4, raw size
// 4. The sizes are not checked against any data, which lets the damage cases lie about them. The
// array of 5 is four tag characters and the terminating zero.
void row(Bytes& b, const char (&tag)[5], std::uint16_t flags, std::uint32_t stored, std::uint32_t raw) {
    wd::put_u32(b, wd::make_tag(tag));
    wd::put_u16(b, flags);
    wd::put_u16(b, 1);
    wd::put_u32(b, stored);
    wd::put_u32(b, raw);
}

void plain(Bytes& b, const char (&tag)[5], const Bytes& data) {
    row(b, tag, 0, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}

// zlib's own compress2, the reference the writer's streams are held to.
Bytes compress2_of(const Bytes& data) {
    // compress2 needs the buffer's capacity in len and overwrites it with the real length, hence
    // the resize afterwards.
    uLongf len = compressBound(data.size());
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, data.data(), data.size(), 6), Z_OK);
    out.resize(len);
    return out;
}

// Only DataError is turned into text; any other exception escapes and fails the calling test.
std::string error_of(const Bytes& file) {
    try {
        wd::read_tile(file);
    } catch (const wd::DataError& e) {
        return e.what();
    }
    return "(no error)";
}

Bytes random_bytes(std::size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so whether a section gets shorter by
    // deflating does not vary.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// Flags of the section rows, walking the file.
std::vector<std::uint16_t> flags_of(const Bytes& f) {
    std::vector<std::uint16_t> out;
    // Starts behind the header and steps by row plus stored bytes. The header's count is not
    // consulted, and fewer than 16 remaining bytes end the walk.
    std::size_t p = 16;
    while (p + 16 <= f.size()) {
        out.push_back(static_cast<std::uint16_t>(f[p + 4] | f[p + 5] << 8));
        std::uint32_t stored;
        // Copied rather than cast because a row can start at any offset after an odd-sized
        // section. The value is taken in host byte order, so this helper needs a little-endian
        // machine.
        std::memcpy(&stored, &f[p + 8], 4);
        p += 16 + stored;
    }
    return out;
}

}  // namespace

TEST(DataTile, EmptyTileIsTheHeaderAlone) {
    wd::DataTile t;
    t.key = {12, 2145, 1434};
    const Bytes f = wd::write_tile(t, true);
    EXPECT_EQ(f, header(12, 0, 2145, 1434));
    const wd::DataTile back = wd::read_tile(f);
    EXPECT_EQ(back.key, t.key);
    EXPECT_TRUE(back.sections.empty());
    EXPECT_EQ(back.section(wd::kTagHeights), nullptr);
}

TEST(DataTile, RoundTripKeepsSectionsAndDeflatesOnlyWhenShorter) {
    wd::DataTile t;
    t.key = {9, 268, 179};
    t.sections.push_back({wd::kTagHeights, 1, Bytes(64, 7)});          // 64 bytes: never deflated
    t.sections.push_back({wd::kTagCover, 1, Bytes(65, 7)});            // 65 compressible bytes: deflated
    // Random bytes do not shrink, and the zlib header and checksum add to them. Version 3 shows
    // that a section's version is carried through and not reset to 1.
    t.sections.push_back({wd::kTagVector, 3, random_bytes(65, 1)});    // zlib form is longer: plain
    t.sections.push_back({wd::kTagBuildings, 1, Bytes(100000, 42)});
    t.sections.push_back({wd::kTagPower, 1, {}});
    for (bool compress : {true, false}) {
        const Bytes f = wd::write_tile(t, compress);
        const wd::DataTile back = wd::read_tile(f);
        EXPECT_EQ(back.key, t.key);
        ASSERT_EQ(back.sections.size(), t.sections.size());
        for (std::size_t i = 0; i < t.sections.size(); ++i) {
            EXPECT_EQ(back.sections[i].tag, t.sections[i].tag);
            EXPECT_EQ(back.sections[i].version, t.sections[i].version);
            EXPECT_EQ(back.sections[i].bytes, t.sections[i].bytes);
        }
        // One flag per section in the order pushed: with compression only the 65 equal bytes and
        // the 100000-byte section carry flag 1.
        const std::vector<std::uint16_t> want =
            compress ? std::vector<std::uint16_t>{0, 1, 0, 1, 0} : std::vector<std::uint16_t>{0, 0, 0, 0, 0};
        EXPECT_EQ(flags_of(f), want) << "compress " << compress;
        ASSERT_NE(back.section(wd::kTagVector), nullptr);
        EXPECT_EQ(back.section(wd::kTagVector)->version, 3);
    }
}

// At zoom z, x and y each run from 0 to 2^z - 1, so zoom 12 ends at 4095 and zoom 24 at 16777215.
// Zoom 25 is refused even for x = y = 0. The files hold no sections, so a good key reads without
// error.
TEST(DataTile, KeyRange) {
    struct Case {
        std::uint8_t zoom;
        std::uint32_t x, y;
        bool ok;
    } cases[] = {{0, 0, 0, true},          {0, 1, 0, false},         {0, 0, 1, false},
                 {24, 16777215, 16777215, true}, {24, 16777216, 0, false}, {25, 0, 0, false},
                 {12, 4095, 4095, true},   {12, 4096, 0, false}};
    for (const Case& c : cases) {
        const std::string e = error_of(header(c.zoom, 0, c.x, c.y));
        EXPECT_EQ(e, c.ok ? "(no error)" : "data tile key out of range")
            << int(c.zoom) << " " << c.x << " " << c.y;
    }
}

TEST(DataTile, DamagedTilesGiveTheirMessages) {
    const Bytes small = {1, 2, 3};
    // A valid stream of 200 bytes, used below with raw sizes of 199 and 201 to miss by one on each
    // side.
    const Bytes z = kvo::zlib_compress(Bytes(200, 9), 6);
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, "data tile is cut short"});
    {
        Bytes b = header(12, 0, 0, 0);
        // Leaves 15 bytes, one short of a header.
        b.pop_back();
        cases.push_back({"header cut", b, "data tile is cut short"});
    }
    {
        Bytes b = header(12, 0, 0, 0);
        b[0] = 'X';
        cases.push_back({"magic", b, "not a data tile (magic)"});
    }
    cases.push_back({"version", header(12, 0, 0, 0, 2), "data tile version 2"});
    cases.push_back({"key", header(25, 0, 0, 0), "data tile key out of range"});
    cases.push_back({"missing section", header(12, 1, 0, 0), "data tile is cut short"});
    {
        Bytes b = header(12, 1, 0, 0);
        // Promises three stored bytes, but only one follows.
        row(b, "HGT ", 0, 3, 3);
        b.push_back(1);
        cases.push_back({"stored cut", b, "data tile is cut short"});
    }
    {
        Bytes b = header(12, 1, 0, 0);
        row(b, "MVT ", 2, 0, 0);
        // The trailing space belongs to the four-character tag. In the next case it meets the
        // message's own space, giving two in a row.
        cases.push_back({"flags", b, "unknown flags in section MVT "});
    }
    {
        Bytes b = header(12, 2, 0, 0);
        plain(b, "HGT ", small);
        plain(b, "HGT ", small);
        cases.push_back({"twice", b, "section HGT  twice in a tile"});
    }
    {
        // The cap passes exactly at 256 MB: the next check (stored bytes) fails. No buffer is made.
        Bytes b = header(12, 1, 0, 0);
        row(b, "CLS ", 1, 1000, 268435456u);
        cases.push_back({"raw at cap", b, "data tile is cut short"});
    }
    {
        Bytes b = header(12, 1, 0, 0);
        // One byte above 256 * 1024 * 1024. The 1000 stored bytes are absent here too, so this
        // message shows that the cap is tested before the stored size.
        row(b, "CLS ", 1, 1000, 268435457u);
        cases.push_back({"raw over cap", b, "tile section over 256 MB"});
    }
    {
        Bytes b = header(12, 1, 0, 0);
        // The row is otherwise correct: stored size and stream match, and only the raw size is
        // wrong.
        row(b, "CLS ", 1, static_cast<std::uint32_t>(z.size()), 199);
        b.insert(b.end(), z.begin(), z.end());
        cases.push_back({"inflates longer", b, "tile section does not inflate to its size"});
    }
    {
        Bytes b = header(12, 1, 0, 0);
        row(b, "CLS ", 1, static_cast<std::uint32_t>(z.size()), 201);
        b.insert(b.end(), z.begin(), z.end());
        cases.push_back({"inflates shorter", b, "tile section does not inflate to its size"});
    }
    {
        Bytes b = header(12, 1, 0, 0);
        row(b, "CLS ", 1, 3, 3);
        b.insert(b.end(), small.begin(), small.end());
        cases.push_back({"not zlib", b, "tile section does not inflate to its size"});
    }
    {
        // A ratio that deflate cannot reach is refused before its buffer is made.
        Bytes b = header(12, 1, 0, 0);
        // 200000000 is under the cap of 268435456, so the cap cannot be what refuses it. Three
        // stored bytes would have to grow more than 66 million times, while deflate reaches only
        // about a thousand.
        row(b, "CLS ", 1, 3, 200000000u);
        b.insert(b.end(), small.begin(), small.end());
        cases.push_back({"impossible ratio", b, "tile section does not inflate to its size"});
    }
    {
        Bytes b = header(12, 1, 0, 0);
        // Without the deflate flag the stored and raw sizes must be equal; here they are 3 and 4.
        row(b, "BLDG", 0, 3, 4);
        b.insert(b.end(), small.begin(), small.end());
        cases.push_back({"two sizes", b, "plain section BLDG with two sizes"});
    }
    {
        Bytes b = header(12, 1, 0, 0);
        plain(b, "LMRK", small);
        // The header announces one section and that section is complete, so this byte belongs to
        // nothing.
        b.push_back(0);
        cases.push_back({"extra", b, "extra bytes after data tile"});
    }
    for (const Case& c : cases) EXPECT_EQ(error_of(c.file), c.message) << c.name;
}

// The rule of deflating only when it saves space binds the writer alone. The reader goes by the
// flag, even where the stored form is larger than the raw one.
TEST(DataTile, ReaderTakesZlibSectionOfAnySize) {
    Bytes b = header(12, 1, 0, 0);
    const Bytes data = {5, 6, 7};
    const Bytes z = kvo::zlib_compress(data, 6);  // longer than the data, still read
    row(b, "POWR", 1, static_cast<std::uint32_t>(z.size()), 3);
    b.insert(b.end(), z.begin(), z.end());
    const wd::DataTile t = wd::read_tile(b);
    ASSERT_EQ(t.sections.size(), 1u);
    EXPECT_EQ(t.sections[0].bytes, data);
}

TEST(DataTile, WriterRefusals) {
    wd::DataTile t;
    t.sections.push_back({wd::kTagHeights, 1, {1}});
    t.sections.push_back({wd::kTagHeights, 1, {2}});
    try {
        wd::write_tile(t, true);
        // Reached only if the writer did not throw; without it a missing refusal would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const wd::DataError& e) {
        EXPECT_STREQ(e.what(), "section HGT  twice in a tile");
    }
    t.sections.clear();
    // The tags 0 to 255 all differ, so the duplicate check stays quiet and the count is what gets
    // refused. The header keeps the count in one byte, which ends at 255.
    for (std::uint32_t i = 0; i < 256; ++i) t.sections.push_back({i, 1, {}});
    try {
        wd::write_tile(t, true);
        ADD_FAILURE();
    } catch (const wd::DataError& e) {
        EXPECT_STREQ(e.what(), "more than 255 sections in a tile");
    }
    t.sections.pop_back();
    EXPECT_EQ(wd::read_tile(wd::write_tile(t, false)).sections.size(), 255u);
}

// Several tiles written together, on any thread count: each file is
// write_tile's, every deflated section compress2's stream at level 6, and a
// tile that cannot be written gives its message without stopping the others.
TEST(DataTile, WriteTilesGiveWriteTileBytesOnAnyThreadCount) {
    std::vector<wd::DataTile> tiles(5);
    tiles[0].key = {12, 2145, 1434};  // no sections
    tiles[1].key = {12, 2146, 1434};
    tiles[1].sections.push_back({wd::kTagHeights, 1, random_bytes(300000, 2)});  // plain: zlib is longer
    tiles[1].sections.push_back({wd::kTagCover, 1, Bytes(64, 9)});
    tiles[1].sections.push_back({wd::kTagVector, 2, Bytes(65, 9)});
    tiles[1].sections.push_back({wd::kTagBuildings, 1, {}});
    tiles[2].key = {9, 268, 179};
    Bytes ramp(700000);
    // Values hold for runs of up to 7 bytes while the second term shifts the pattern every 2048
    // bytes, so the data is compressible without being constant. At i = 2048 it is 292 ^ 1 = 293,
    // stored as 37.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>((i / 7) ^ (i >> 11));
    tiles[2].sections.push_back({wd::kTagHeightsFar, 1, ramp});
    tiles[2].sections.push_back({wd::kTagCoverFar, 1, Bytes(5000, 3)});
    tiles[3].key = {12, 1, 1};
    tiles[3].sections.push_back({wd::kTagPower, 1, {1}});
    tiles[3].sections.push_back({wd::kTagPower, 1, Bytes(1000, 1)});  // twice: not writable
    tiles[4].key = {12, 2, 2};
    // Forty sections from 100 to 38203 bytes, each filled with a single value, so every one of
    // them deflates and there is work of uneven size to share out.
    for (std::uint32_t i = 0; i < 40; ++i) tiles[4].sections.push_back({i, 1, Bytes(100 + 977 * i, static_cast<std::uint8_t>(i))});

    // Results of writing each tile alone. A tile that throws leaves its bytes empty and sets its
    // message, and write_tiles must report it in the same way.
    std::vector<Bytes> want(tiles.size());
    std::vector<std::string> want_error(tiles.size());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        try {
            want[t] = wd::write_tile(tiles[t], true);
        } catch (const wd::DataError& e) {
            want_error[t] = e.what();
        }
    }
    EXPECT_EQ(want_error[3], "section POWR twice in a tile");
    // Every deflated section is compress2's stream of its bytes.
    for (std::size_t t : {1u, 2u, 4u}) {
        const wd::DataTile back = wd::read_tile(want[t]);
        std::size_t p = 16, deflated = 0;
        for (const wd::Section& s : back.sections) {
            std::uint32_t stored = 0;
            std::memcpy(&stored, &want[t][p + 8], 4);
            // Looks at the low byte of the flags, which is enough because the writer's flags here
            // are 0 or 1.
            if (want[t][p + 4] == 1) {
                EXPECT_EQ(Bytes(want[t].begin() + p + 16, want[t].begin() + p + 16 + stored), compress2_of(s.bytes));
                ++deflated;
            }
            p += 16 + stored;
        }
        // Guards against a loop that compared nothing. In tile 1 only the 65-byte section
        // deflates, since the others are random, 64 bytes long or empty; tile 2 deflates both and
        // tile 4 all 40.
        EXPECT_EQ(deflated, t == 1 ? 1u : t == 2 ? 2u : 40u) << "tile " << t;
    }

    // The list holds pointers into tiles, so that vector must not grow while the list is in use.
    std::vector<const wd::DataTile*> all;
    for (const wd::DataTile& t : tiles) all.push_back(&t);
    // From a single thread up to far more threads than the five tiles. Results must come back in
    // input order whichever thread finishes first.
    for (int threads : {1, 2, 8, 64}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::vector<wd::WrittenTile> got = wd::write_tiles(all, true, threads);
        ASSERT_EQ(got.size(), tiles.size());
        for (std::size_t t = 0; t < tiles.size(); ++t) {
            EXPECT_EQ(got[t].bytes, want[t]) << "tile " << t;
            EXPECT_EQ(got[t].error, want_error[t]) << "tile " << t;
        }
    }
    const std::vector<wd::WrittenTile> plain = wd::write_tiles(all, false, 8);
    EXPECT_EQ(plain[2].bytes, wd::write_tile(tiles[2], false));
    EXPECT_TRUE(wd::write_tiles({}, true, 8).empty());
}

// Python's struct and zlib read what we write and write what we read.
TEST(DataTile, MatchesPythonStructAndZlib) {
    wd::DataTile t;
    t.key = {12, 2145, 1434};
    t.sections.push_back({wd::kTagHeights, 1, Bytes(5000, 3)});
    t.sections.push_back({wd::kTagLandmarks, 1, {'a', 'b'}});
    const auto dir = zwtest::temp_dir("DataTilePython");
    zwtest::write_file(dir / "ours.zmbd", wd::write_tile(t, true));
    // The script lists the fields of ours.zmbd and then writes theirs.zmbd into the same
    // directory. The '<' in the struct formats means little-endian without padding, which makes
    // both header and row 16 bytes. Its own stream uses level 9, so the reader is also tried on a
    // level other than the writer's 6.
    const char* prog = R"(
import struct, sys, zlib
d = open(sys.argv[1] + '/ours.zmbd', 'rb').read()
magic, ver, zoom, n, x, y = struct.unpack_from('<4sHBBII', d, 0)
out = ['%s %d %d %d %d %d' % (magic.decode(), ver, zoom, n, x, y)]
p = 16
for i in range(n):
    tag, flags, sv, stored, raw = struct.unpack_from('<4sHHII', d, p)
    data = d[p + 16:p + 16 + stored]
    if flags == 1: data = zlib.decompress(data)
    out.append('%s %d %d %d %d' % (tag.decode(), flags, sv, len(data), sum(data)))
    p += 16 + stored
out.append('end %d' % (len(d) - p))
body = zlib.compress(bytes(range(256)) * 4, 9)
t = b'ZMBD' + struct.pack('<HBBII', 1, 9, 2, 1, 2)
t += b'HGTF' + struct.pack('<HHII', 1, 1, len(body), 1024) + body
t += b'CLSF' + struct.pack('<HHII', 0, 1, 3, 3) + b'xyz'
open(sys.argv[1] + '/theirs.zmbd', 'wb').write(t)
print('\n'.join(out))
)";
    const auto r = zwtest::run_python(prog, {dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The last number of a section line is the sum of its inflated bytes: 5000 * 3 = 15000, and 97
    // + 98 = 195 for "ab". "end 0" means that the rows and sizes account for the whole file.
    EXPECT_EQ(r.out, "ZMBD 1 12 2 2145 1434\nHGT  1 1 5000 15000\nLMRK 0 1 2 195\nend 0\n");
    const wd::DataTile theirs = wd::read_tile(zwtest::read_file(dir / "theirs.zmbd"));
    EXPECT_EQ(theirs.key, (wd::TileKey{9, 1, 2}));
    ASSERT_EQ(theirs.sections.size(), 2u);
    ASSERT_NE(theirs.section(wd::kTagHeightsFar), nullptr);
    const Bytes& h = theirs.section(wd::kTagHeightsFar)->bytes;
    ASSERT_EQ(h.size(), 1024u);
    for (std::size_t i = 0; i < h.size(); ++i) ASSERT_EQ(h[i], i % 256);
    EXPECT_EQ(theirs.section(wd::kTagCoverFar)->bytes, (Bytes{'x', 'y', 'z'}));
}

TEST(DataTile, KeysNamesAndOrder) {
    EXPECT_EQ(wd::tile_name({12, 2145, 1434}), "12/2145/1434");
    const wd::GeoBox b = wd::TileKey{0, 0, 0}.bounds();
    // The latitude at which the Web Mercator square ends. It comes out of floating-point math and
    // gets a small tolerance, while the longitudes must be exact.
    EXPECT_DOUBLE_EQ(b.south, -85.05112877980659);
    EXPECT_DOUBLE_EQ(b.north, 85.05112877980659);
    EXPECT_EQ(b.west, -180.0);
    EXPECT_EQ(b.east, 180.0);
    // Keys sort by zoom, then x, then y: a lower zoom comes first even with larger x and y.
    EXPECT_LT((wd::TileKey{9, 500, 500}), (wd::TileKey{12, 0, 0}));
    EXPECT_LT((wd::TileKey{12, 1, 9}), (wd::TileKey{12, 2, 0}));
    EXPECT_LT((wd::TileKey{12, 2, 0}), (wd::TileKey{12, 2, 1}));
    EXPECT_EQ(wd::tag_text(wd::kTagHeights), "HGT ");
    // A tag's lowest byte is its first character, so 0x43 gives the leading C. The explicit length
    // of 4 keeps the zero byte in the expected string.
    EXPECT_EQ(wd::tag_text(0x00414243u), std::string("CBA\0", 4));
}

TEST(DataTile, TilesCovering) {
    // A box inside one tile gives that tile.
    const wd::TileKey k{12, 2145, 1434};
    const wd::GeoBox in = k.bounds();
    // A quarter tile is the margin that keeps box edges clear of tile borders, where rounding
    // could add a neighbour.
    const double dlat = (in.north - in.south) / 4, dlon = (in.east - in.west) / 4;
    auto one = wd::tiles_covering({in.south + dlat, in.north - dlat, in.west + dlon, in.east - dlon}, 12);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], k);
    // Rows north to south, columns west to east.
    auto four = wd::tiles_covering({in.south - dlat, in.north - dlat, in.west + dlon, in.east + dlon}, 12);
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(four[0], (wd::TileKey{12, 2145, 1434}));
    EXPECT_EQ(four[1], (wd::TileKey{12, 2146, 1434}));
    EXPECT_EQ(four[2], (wd::TileKey{12, 2145, 1435}));
    EXPECT_EQ(four[3], (wd::TileKey{12, 2146, 1435}));
    // Beyond the grid: clamped to its edge.
    auto edge = wd::tiles_covering({89.0, 89.5, 179.99, 200.0}, 3);
    ASSERT_EQ(edge.size(), 1u);
    EXPECT_EQ(edge[0], (wd::TileKey{3, 7, 0}));
    // Longitudes far too large for an integer index still give just the 2 x 2 tiles of zoom 1.
    EXPECT_EQ(wd::tiles_covering({-90, 90, -1e30, 1e30}, 1).size(), 4u);
    // Across the 180th meridian: nothing.
    EXPECT_TRUE(wd::tiles_covering({10, 11, 179, -179}, 9).empty());
    // A west edge that is not a number gives an empty list too, not an error.
    EXPECT_TRUE(wd::tiles_covering({10, 11, std::nan(""), 5}, 9).empty());
}

TEST(DataTile, HashHex) {
    kvo::Hash128 h{};
    EXPECT_EQ(wd::hash_hex(h), std::string(32, '0'));
    h[0] = 0x01;
    h[1] = 0xAB;
    // Each byte becomes two lowercase digits, first byte first, and 0x01 keeps its leading zero.
    EXPECT_EQ(wd::hash_hex(h).substr(0, 4), "01ab");
    EXPECT_EQ(wd::hash_hex(wd::content_hash(std::span<const std::uint8_t>())), "f52a15e9a9b5e89b7232fcf3caa898c4");
}
