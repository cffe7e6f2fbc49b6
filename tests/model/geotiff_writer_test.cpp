/*
 * Builds small TIFF files in memory and checks the writer in two ways: a two-level tiled image is
 * read back through GeoTiff and the GDAL tools, and a tiny file is compared byte by byte.
 * Directories hold absolute tile offsets although the tiles come after them, so the image is laid
 * out twice, once to measure the directories and once with the real offsets. Pixels follow a
 * formula, so the expected value at a position can be computed instead of stored.
 */
#include "model/geotiff_writer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "model/geotiff.hpp"
#include "model/zlib_stream.hpp"
#include "testing/test_support.hpp"

using Bytes = std::vector<std::uint8_t>;

namespace {

// A tiled, deflated 8-bit image of `side` pixels a side in tiles of 16, class
// (row * 7 + col) % 251, the first level with its georeference.
std::vector<kvo::TiffEntry> level(std::uint32_t side, std::uint32_t first_tile_at, std::vector<Bytes>& tiles,
                                  bool georeference) {
    constexpr std::uint32_t kTile = 16;
    // Rounds up so that a partly covered tile counts: side 40 gives 3 across and 9 tiles, side 20
    // gives 2 across and 4 tiles.
    const std::uint32_t across = (side + kTile - 1) / kTile;
    std::vector<std::uint32_t> offsets, sizes;
    for (std::uint32_t tr = 0; tr < across; ++tr)
        for (std::uint32_t tc = 0; tc < across; ++tc) {
            // Edge tiles are stored at full size too; the formula simply runs on past the image
            // border.
            Bytes px(kTile * kTile, 0);
            for (std::uint32_t r = 0; r < kTile; ++r)
                for (std::uint32_t c = 0; c < kTile; ++c)
                    px[r * kTile + c] = static_cast<std::uint8_t>(((tr * kTile + r) * 7 + tc * kTile + c) % 251);
            tiles.push_back(kvo::zlib_compress(px, 6));
            // The by-value parameter serves as a running file offset, so tiles must be written
            // later in this same row-by-row order with no gaps.
            offsets.push_back(first_tile_at);
            sizes.push_back(static_cast<std::uint32_t>(tiles.back().size()));
            first_tile_at += sizes.back();
        }
    // TIFF wants the tags of a directory in ascending order, so a new entry has to go in at its
    // sorted place.
    std::vector<kvo::TiffEntry> e = {kvo::tiff_longs(256, {side}),    kvo::tiff_longs(257, {side}),
                                     kvo::tiff_shorts(258, {8}),      kvo::tiff_shorts(259, {8}),
                                     kvo::tiff_shorts(262, {1}),      kvo::tiff_shorts(277, {1}),
                                     kvo::tiff_shorts(322, {kTile}),  kvo::tiff_shorts(323, {kTile}),
                                     kvo::tiff_longs(324, offsets),   kvo::tiff_longs(325, sizes)};
    if (!georeference) {
        // Tag 254 with value 1 marks a reduced-resolution copy; as the lowest tag here it goes in
        // front.
        e.insert(e.begin(), kvo::tiff_longs(254, {1}));
    } else {
        // Pixel scale 0.01 and a tie point from pixel (0, 0) to 8.0, 48.0, which the reader test
        // expects back as west and north.
        e.push_back(kvo::tiff_doubles(33550, {0.01, 0.01, 0.0}));
        e.push_back(kvo::tiff_doubles(33922, {0.0, 0.0, 0.0, 8.0, 48.0, 0.0}));
        e.push_back(kvo::tiff_shorts(34735, {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326}));
    }
    return e;
}

// A main image of 40 pixels and a reduced copy of 20, tiles after both
// directories.
Bytes two_level_file() {
    std::vector<Bytes> tiles;
    auto dirs = std::vector<std::vector<kvo::TiffEntry>>{level(40, 0, tiles, true), level(20, 0, tiles, false)};
    // The size depends on how many values the entries hold, not on what they are, so offsets
    // starting at 0 do for measuring.
    const auto head = static_cast<std::uint32_t>(kvo::write_tiff(dirs).size());
    std::vector<Bytes> first, second;
    dirs[0] = level(40, head, first, true);
    std::uint32_t at = head;
    for (const Bytes& t : first) at += static_cast<std::uint32_t>(t.size());
    dirs[1] = level(20, at, second, false);
    Bytes f = kvo::write_tiff(dirs);
    // If the real offsets changed the directory size, the stored tile positions would be wrong.
    EXPECT_EQ(f.size(), head);
    for (const auto* list : {&first, &second})
        for (const Bytes& t : *list) f.insert(f.end(), t.begin(), t.end());
    return f;
}

}  // namespace

// GDAL and our reader see the same pixels in both levels of a written file.
TEST(GeoTiffWriter, TiledFileAsGdalReadsIt) {
    const Bytes f = two_level_file();
    for (int l : {0, 1}) {
        kvo::GeoTiff g;
        std::uint64_t needed = 0;
        std::string err;
        ASSERT_TRUE(kvo::GeoTiff::open(f, g, needed, err, l)) << l << ": " << err;
        EXPECT_EQ(g.width, l == 0 ? 40 : 20);
        // Level 1 is written without georeference tags, yet must report the same corner as the
        // main image.
        EXPECT_EQ(g.west, 8.0);
        EXPECT_EQ(g.north, 48.0);
        EXPECT_EQ(g.tile_offsets.size(), l == 0 ? 9u : 4u);
    }
    // Placed after the reader checks, so those still run where GDAL is absent.
    if (!zwtest::have_program("gdallocationinfo")) GTEST_SKIP() << "GDAL tools not installed";
    const auto path = zwtest::temp_dir("geotiff_writer") / "two.tif";
    zwtest::write_file(path, f);
    const auto info = zwtest::run({"gdalinfo", path.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Size is 40, 40"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Overviews: 20x20"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("COMPRESSION=DEFLATE"), std::string::npos) << info.out;
    // Chosen around the tile borders: (17, 3) is in the second tile column, (15, 16) in the second
    // tile row, and (39, 39) is the last pixel, (273 + 39) % 251 = 61.
    for (const auto& [col, row] : {std::pair{0, 0}, std::pair{17, 3}, std::pair{15, 16}, std::pair{39, 39}}) {
        const auto r = zwtest::run({"gdallocationinfo", "-valonly", path.string(), std::to_string(col), std::to_string(row)});
        ASSERT_EQ(r.status, 0) << r.err;
        // Empty output leaves -1, which cannot pass for the expected 0 of the first pixel.
        int v = -1;
        std::istringstream(r.out) >> v;
        EXPECT_EQ(v, (row * 7 + col) % 251) << col << "," << row;
    }
}

// Short values sit in the entry padded with zeros, long ones follow their
// directory; directories chain in order and the last points where asked.
TEST(GeoTiffWriter, Layout) {
    EXPECT_EQ(kvo::write_tiff({}), (Bytes{'I', 'I', 42, 0, 0, 0, 0, 0}));
    const kvo::TiffEntry wide = kvo::tiff_doubles(33550, {1.5});
    // A directory takes 2 + 12 * entries + 4 bytes: the first runs from 8 to 26, the second from
    // 26 to 56, where the 8-byte double follows because it exceeds the 4-byte value field. Tag
    // 33550 stays ahead of 256, so the writer keeps the order it is given.
    const Bytes f = kvo::write_tiff({{kvo::tiff_shorts(258, {8})}, {wide, kvo::tiff_longs(256, {7})}}, 99);
    const Bytes want = {
        'I', 'I', 42, 0, 8, 0, 0, 0,                        // header, first directory at 8
        1, 0, 2, 1, 3, 0, 1, 0, 0, 0, 8, 0, 0, 0, 26, 0, 0, 0,  // one SHORT, next at 26
        2, 0, 0x0E, 0x83, 12, 0, 1, 0, 0, 0, 56, 0, 0, 0,     // DOUBLE at 56
        0, 1, 4, 0, 1, 0, 0, 0, 7, 0, 0, 0, 99, 0, 0, 0,       // LONG 7, next 99
        0, 0, 0, 0, 0, 0, 0xF8, 0x3F};                         // 1.5
    EXPECT_EQ(f, want);
}
