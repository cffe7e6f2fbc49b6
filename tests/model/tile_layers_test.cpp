/*
 * Tests the binary layers of a tile: heights, land cover, vector pieces, buildings and query
 * replies. For each layer, records are encoded and decoded again, sizes are added up field by
 * field, and damaged bytes must give an exact error text. Helpers build a bare heights header and
 * a valid cover window, which the tests then spoil in one place at a time. The last test decodes
 * bytes packed by Python and encodes two of the layers again, so that both directions are held to
 * a layout written outside this code.
 */
#include "model/tile_layers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "testing/test_support.hpp"

namespace wd = kvo::world_data;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Turns a refusal into its text so that a table can compare it. Another type of exception is not
// caught here and fails the test, and a call that succeeds gives a fixed text that no refusal
// uses.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const wd::DataError& e) {
        return e.what();
    }
    return "(no error)";
}

// The 12 header bytes are put together by hand, so that values out of range can be given to the
// decoder without passing through the encoder.
Bytes heights_header(std::uint8_t zoom, std::uint8_t kind, std::uint16_t k, std::uint32_t x = 0,
                     std::uint32_t y = 0) {
    Bytes b;
    wd::put_u8(b, zoom);
    wd::put_u8(b, kind);
    wd::put_u16(b, k);
    wd::put_u32(b, x);
    wd::put_u32(b, y);
    return b;
}

// The class count matches w * h, as the encoder demands; a width or height of 0 gives a window
// without pixels. Classes run 0, 10, up to 90 and start again.
kvo::CoverWindow window(const std::string& name, std::int32_t w, std::int32_t h) {
    kvo::CoverWindow c;
    c.name = name;
    c.image_width = 3600;
    c.image_height = 3600;
    c.west = 6.0;
    c.north = 48.0;
    c.pixel_width = 1.0 / 1200;
    c.pixel_height = 1.0 / 1200;
    c.col = 10;
    c.row = 20;
    c.width = w;
    c.height = h;
    for (int i = 0; i < w * h; ++i) c.classes.push_back(static_cast<std::uint8_t>(10 * (i % 10)));
    return c;
}

}  // namespace

TEST(TileLayerHeights, SizesAndRoundTrip) {
    wd::HeightsLayer l;
    l.subtiles.resize(1);
    // By default k is 1, so one empty subtile costs 12 header bytes and one presence byte.
    EXPECT_EQ(wd::encode_heights(l).size(), 13u);
    l.zoom = 14;
    l.kind = 1;
    l.x = 8580;
    l.y = 5737;
    l.k = 2;
    l.subtiles.assign(4, {});
    l.subtiles[1].resize(wd::kSubtileCodes);
    // The largest code made here is 65535 * 255 + 7 = 16711432, which still fits in 24 bits.
    for (std::size_t i = 0; i < wd::kSubtileCodes; ++i) l.subtiles[1][i] = static_cast<std::uint32_t>(i * 255 + 7);
    l.subtiles[1][0] = 0x123456;
    l.subtiles[1][1] = 16777215;
    const Bytes b = wd::encode_heights(l);
    // Header, four presence bytes, and 65536 codes of 3 bytes for the one subtile that is filled.
    ASSERT_EQ(b.size(), 12u + 4u + 196608u);
    // Header: zoom, kind, k (u16), x, y; then the presence bytes; codes high byte first.
    EXPECT_EQ((Bytes(b.begin(), b.begin() + 4)), (Bytes{14, 1, 2, 0}));
    // Each presence byte stands directly before its own subtile: byte 12 says that the first is
    // absent, byte 13 that the second follows, and its codes start at byte 14.
    EXPECT_EQ(b[12], 0);
    EXPECT_EQ(b[13], 1);
    EXPECT_EQ((Bytes(b.begin() + 14, b.begin() + 20)), (Bytes{0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF}));
    const wd::HeightsLayer back = wd::decode_heights(b);
    EXPECT_EQ(back.zoom, 14);
    EXPECT_EQ(back.kind, 1);
    EXPECT_EQ(back.x, 8580u);
    EXPECT_EQ(back.y, 5737u);
    EXPECT_EQ(back.k, 2);
    // Absent subtiles come back as empty vectors at their own index, so the positions of the
    // others hold.
    EXPECT_EQ(back.subtiles, l.subtiles);
}

TEST(TileLayerHeights, PresenceByteAndHeaderChecks) {
    Bytes b = heights_header(13, 0, 1);
    b.push_back(2);  // any non-zero presence byte is present
    b.resize(b.size() + wd::kSubtileBytes, 0x80);
    EXPECT_EQ(wd::decode_heights(b).subtiles[0][0], 0x808080u);
    b.pop_back();
    EXPECT_EQ(error_of([&] { wd::decode_heights(b); }), "heights layer is cut short");
    struct Case {
        std::uint8_t zoom, kind;
        std::uint16_t k;
        bool ok;
    } cases[] = {{13, 2, 1, false}, {25, 0, 1, false}, {13, 0, 0, false}, {13, 0, 65, false},
                 {24, 1, 64, true}, {0, 0, 1, true}};
    for (const Case& c : cases) {
        Bytes h = heights_header(c.zoom, c.kind, c.k);
        // One zero presence byte for each of the k * k subtiles completes the body, so the header
        // alone decides the result.
        h.resize(h.size() + std::size_t{c.k} * c.k, 0);
        EXPECT_EQ(error_of([&] { wd::decode_heights(h); }), c.ok ? "(no error)" : "heights layer: bad header")
            << int(c.zoom) << " " << int(c.kind) << " " << c.k;
    }
    Bytes h = heights_header(13, 0, 64);
    h.resize(h.size() + 4096, 0);
    EXPECT_EQ(wd::decode_heights(h).subtiles.size(), 4096u);
    for (std::size_t n : {0, 3}) {
        EXPECT_EQ(error_of([&] { wd::decode_heights(Bytes(n, 0)); }), "heights layer is cut short");
    }
    // Five bytes end inside x, after a zoom, kind and k that are complete.
    EXPECT_EQ(error_of([&] { wd::decode_heights(Bytes{13, 0, 1, 0, 0}); }), "heights layer is cut short");
    Bytes extra = heights_header(13, 0, 1);
    // The first zero is the presence byte of the one subtile, the second is the byte too many.
    extra.push_back(0);
    extra.push_back(0);
    EXPECT_EQ(error_of([&] { wd::decode_heights(extra); }), "extra bytes after heights layer");
}

TEST(TileLayerHeights, EncoderChecks) {
    wd::HeightsLayer l;
    EXPECT_EQ(error_of([&] { wd::encode_heights(l); }), "heights: k\u00b2 subtiles expected");
    // A subtile is either empty or has all its 65536 codes; 100 is neither.
    l.subtiles.assign(1, std::vector<std::uint32_t>(100));
    EXPECT_EQ(error_of([&] { wd::encode_heights(l); }), "heights: a subtile is 256\u00d7256");
    l.subtiles[0].assign(wd::kSubtileCodes, 16777215);
    EXPECT_EQ(error_of([&] { wd::encode_heights(l); }), "(no error)");
    // The fault is one above the largest code and in the last place, so a check that stops early
    // misses it.
    l.subtiles[0][65535] = 16777216;
    EXPECT_EQ(error_of([&] { wd::encode_heights(l); }), "heights: a code is 24 bits");
}

TEST(TileLayerCover, RoundTripAndLayout) {
    std::vector<kvo::CoverWindow> ws = {window("N45E006", 3, 2), window("N45E003", 0, 5)};
    const Bytes b = wd::encode_cover(ws);
    // Two bytes of window count, then for each window 4 of name length, 7 of name and 56 of
    // fields: two image sizes, four doubles and four integers. The second window has no width, so
    // no pixels follow, yet its height of 5 is kept.
    EXPECT_EQ(b.size(), 2u + (4 + 7 + 56 + 6) + (4 + 7 + 56 + 0));
    const auto back = wd::decode_cover(b);
    ASSERT_EQ(back.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back[i].name, ws[i].name);
        EXPECT_EQ(back[i].image_width, ws[i].image_width);
        EXPECT_EQ(back[i].image_height, ws[i].image_height);
        EXPECT_EQ(back[i].west, ws[i].west);
        EXPECT_EQ(back[i].north, ws[i].north);
        EXPECT_EQ(back[i].pixel_width, ws[i].pixel_width);
        EXPECT_EQ(back[i].pixel_height, ws[i].pixel_height);
        EXPECT_EQ(back[i].col, ws[i].col);
        EXPECT_EQ(back[i].row, ws[i].row);
        EXPECT_EQ(back[i].width, ws[i].width);
        EXPECT_EQ(back[i].height, ws[i].height);
        EXPECT_EQ(back[i].classes, ws[i].classes);
    }
    // A count of zero is a valid layer; fewer than the two count bytes is not.
    EXPECT_TRUE(wd::decode_cover(Bytes{0, 0}).empty());
    EXPECT_EQ(error_of([&] { wd::decode_cover(Bytes{}); }), "cover layer is cut short");
    EXPECT_EQ(error_of([&] { wd::decode_cover(Bytes{0}); }), "cover layer is cut short");
    Bytes extra = b;
    extra.push_back(1);
    EXPECT_EQ(error_of([&] { wd::decode_cover(extra); }), "extra bytes after cover layer");
    Bytes cut = b;
    cut.pop_back();
    EXPECT_EQ(error_of([&] { wd::decode_cover(cut); }), "cover layer is cut short");
    // Five classes are left for 3 * 2 pixels, and the encoder refuses before the layer is written.
    ws[0].classes.pop_back();
    EXPECT_EQ(error_of([&] { wd::encode_cover(ws); }), "cover: w\u00b7h pixels expected");
}

TEST(TileLayerCover, BadWindows) {
    const std::function<void(kvo::CoverWindow&)> faults[] = {
        [](kvo::CoverWindow& w) { w.pixel_width = 0; },
        [](kvo::CoverWindow& w) { w.pixel_height = -1; },
        [](kvo::CoverWindow& w) { w.pixel_width = std::nan(""); },
        [](kvo::CoverWindow& w) { w.pixel_height = INFINITY; },
        [](kvo::CoverWindow& w) { w.west = std::nan(""); },
        [](kvo::CoverWindow& w) { w.north = -INFINITY; },
        [](kvo::CoverWindow& w) { w.col = -1; },
        [](kvo::CoverWindow& w) { w.row = -1; },
    };
    for (std::size_t i = 0; i < std::size(faults); ++i) {
        kvo::CoverWindow w = window("N45E006", 2, 2);
        faults[i](w);
        // The encoder writes these values without complaint; it is the decoder that must refuse
        // them.
        const Bytes b = wd::encode_cover({w});
        EXPECT_EQ(error_of([&] { wd::decode_cover(b); }), "cover layer: bad window") << i;
    }
    // Negative sizes cannot be encoded; patch them into a valid section.
    for (std::size_t field : {0, 1}) {
        kvo::CoverWindow w = window("N45E006", 0, 0);
        Bytes b = wd::encode_cover({w});
        const std::int32_t neg = -1;
        // A window without pixels ends in its width and height, so the last 8 bytes are these two
        // fields. With the other one at 0 the product stays 0, so the sign must be checked by
        // itself.
        std::memcpy(&b[b.size() - 8 + 4 * field], &neg, 4);
        EXPECT_EQ(error_of([&] { wd::decode_cover(b); }), "cover layer: bad window") << field;
    }
    // A huge window claims more class bytes than there are: cut short, nothing allocated.
    kvo::CoverWindow w = window("N45E006", 0, 0);
    Bytes b = wd::encode_cover({w});
    // The product of the two sides is about 4.6e18: it overflows 32 bits but fits in 64, where it
    // can be compared with the bytes left.
    const std::int32_t big = 2147483647;
    std::memcpy(&b[b.size() - 8], &big, 4);
    std::memcpy(&b[b.size() - 4], &big, 4);
    EXPECT_EQ(error_of([&] { wd::decode_cover(b); }), "cover layer is cut short");
}

TEST(TileLayerVector, RoundTripAndLimits) {
    wd::VectorLayer l;
    // The length is given because the text has a zero byte, at which a plain literal would end.
    l.pieces.push_back({8580, 5737, std::string("\x1a\x02\x00\xff", 4)});
    l.pieces.push_back({-1, 3, ""});
    const Bytes b = wd::encode_vector(l);
    // One byte of zoom and 4 of count, then 12 for each piece's x, y and length, and its bytes.
    EXPECT_EQ(b.size(), 1u + 4 + (12 + 4) + 12);
    const wd::VectorLayer back = wd::decode_vector(b);
    EXPECT_EQ(back.zoom, 14);
    ASSERT_EQ(back.pieces.size(), 2u);
    EXPECT_EQ(back.pieces[0].x, 8580);
    EXPECT_EQ(back.pieces[0].bytes, l.pieces[0].bytes);
    EXPECT_EQ(back.pieces[1].x, -1);
    EXPECT_EQ(error_of([&] { wd::decode_vector(Bytes{}); }), "vector layer is cut short");
    EXPECT_EQ(error_of([&] { wd::decode_vector(Bytes{14}); }), "vector layer is cut short");
    // The zoom is not held to a range here, unlike in the heights layer.
    EXPECT_TRUE(wd::decode_vector(Bytes{200, 0, 0, 0, 0}).pieces.empty());
    EXPECT_EQ(error_of([&] { wd::decode_vector(Bytes{14, 0, 0, 0, 0, 9}); }), "extra bytes after vector layer");
    // The count reads low byte first as 65537, one above the limit. No piece follows, so the limit
    // must be tested before the pieces are read, or the error would be the one for a short layer.
    EXPECT_EQ(error_of([&] { wd::decode_vector(Bytes{14, 1, 0, 1, 0}); }), "vector layer: too many pieces");
    EXPECT_EQ(error_of([&] { wd::decode_vector(Bytes{14, 0xFF, 0xFF, 0xFF, 0xFF}); }),
              "vector layer: too many pieces");
    wd::VectorLayer many;
    many.pieces.resize(65536);
    EXPECT_EQ(wd::decode_vector(wd::encode_vector(many)).pieces.size(), 65536u);
    // A piece whose length runs past the end.
    Bytes cut = b;
    // This leaves the whole head of the first piece but two of its four bytes.
    cut.resize(1 + 4 + 12 + 2);
    EXPECT_EQ(error_of([&] { wd::decode_vector(cut); }), "vector layer is cut short");
}

TEST(TileLayerBuildings, RoundTripAndRounding) {
    wd::BuildingCell cell;
    cell.x = 8580;
    cell.y = 5737;
    kvo::RawBuilding a;
    a.height = 12.5;
    // Points are latitude, longitude and height. The second one is 2.5 units of 1e-7 degrees from
    // zero on both axes, to show how halves round.
    a.ring = {{47.3977001, 8.5456002, 0}, {0.00000025, -0.00000025, 0}, {-89.9999999, 179.9999999, 0}};
    kvo::RawBuilding none;  // no height, no points
    cell.buildings = {a, none};
    const Bytes b = wd::encode_buildings({cell, wd::BuildingCell{}});
    // Four bytes of cell count; a cell head of 12; 8 for each building's height and point count,
    // and 8 for each point; then the head of the empty cell.
    EXPECT_EQ(b.size(), 4u + (12 + (8 + 24) + 8) + 12);
    std::int32_t lat, lon;
    // Skips the count, the cell head, the building head and the first point to reach the second.
    std::memcpy(&lat, &b[4 + 12 + 8 + 8], 4);
    std::memcpy(&lon, &b[4 + 12 + 8 + 12], 4);
    // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    EXPECT_EQ(lat, 3);
    EXPECT_EQ(lon, -3);
    const auto back = wd::decode_buildings(b);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].x, 8580u);
    EXPECT_EQ(back[0].y, 5737u);
    ASSERT_EQ(back[0].buildings.size(), 2u);
    EXPECT_EQ(back[0].buildings[0].height, 12.5);
    EXPECT_EQ(back[0].buildings[1].height, -1.0);
    ASSERT_EQ(back[0].buildings[0].ring.size(), 3u);
    EXPECT_EQ(back[0].buildings[0].ring[1].lat, 3 * 1e-7);
    // The expected value is written as a product because the doubles are compared exactly, and 3 *
    // 1e-7 need not equal the literal 3e-7.
    EXPECT_EQ(back[0].buildings[0].ring[1].lon, -3 * 1e-7);
    EXPECT_EQ(back[0].buildings[0].ring[0].lat, 473977001 * 1e-7);
    EXPECT_EQ(back[0].buildings[0].ring[2].lon, 1799999999 * 1e-7);
    // Heights of single points are not stored, so they come back as the default of the type.
    EXPECT_EQ(back[0].buildings[0].ring[0].height, kvo::GeoPoint{}.height);
    EXPECT_TRUE(back[1].buildings.empty());

    kvo::RawBuilding far;
    // 215 degrees is 2150000000 units, more than the 2147483647 that a signed 32-bit integer
    // holds.
    far.ring = {{0, 215, 0}};
    EXPECT_EQ(error_of([&] { wd::encode_buildings({{0, 0, {far}}}); }), "buildings: a coordinate is out of range");
}

TEST(TileLayerBuildings, CountsAreCheckedAgainstTheBytes) {
    // One cell at 0, 0 that claims a number of buildings, followed by tail zero bytes, so that
    // claim and content can disagree.
    auto cell_with = [](std::uint32_t buildings, std::size_t tail) {
        Bytes b;
        wd::put_u32(b, 1);
        wd::put_u32(b, 0);
        wd::put_u32(b, 0);
        wd::put_u32(b, buildings);
        b.resize(b.size() + tail, 0);
        return b;
    };
    // A building takes at least 8 bytes, so two need 16 and 15 are too few. Sixteen zero bytes
    // read as two buildings without points.
    EXPECT_EQ(error_of([&] { wd::decode_buildings(cell_with(2, 15)); }), "buildings layer: cut short");
    EXPECT_EQ(error_of([&] { wd::decode_buildings(cell_with(0xFFFFFFFF, 64)); }), "buildings layer: cut short");
    EXPECT_EQ(wd::decode_buildings(cell_with(2, 16)).at(0).buildings.size(), 2u);
    // The point count of a building: 3 points need 24 bytes.
    Bytes p = cell_with(1, 0);
    wd::put_f32(p, 5.0f);
    wd::put_u32(p, 3);
    p.resize(p.size() + 23, 0);
    EXPECT_EQ(error_of([&] { wd::decode_buildings(p); }), "buildings layer: cut short");
    p.push_back(0);
    EXPECT_EQ(wd::decode_buildings(p).at(0).buildings.at(0).ring.size(), 3u);
    p.push_back(0);
    EXPECT_EQ(error_of([&] { wd::decode_buildings(p); }), "extra bytes after buildings layer");
    // A non-finite height is no known height.
    Bytes nan = cell_with(1, 0);
    // NaN is decoded as -1, the same value as for a building stored without a height.
    wd::put_f32(nan, std::nanf(""));
    wd::put_u32(nan, 0);
    EXPECT_EQ(wd::decode_buildings(nan).at(0).buildings.at(0).height, -1.0);

    Bytes cells;
    wd::put_u32(cells, 65537);
    // The limit is tested before any cell is read, as no cell follows the count.
    EXPECT_EQ(error_of([&] { wd::decode_buildings(cells); }), "buildings layer: too many cells");
    // The wording tells two failures apart: this one is a field that runs past the end, while the
    // one with a colon is a count that asks for more than the bytes left.
    EXPECT_EQ(error_of([&] { wd::decode_buildings(Bytes{1, 0}); }), "buildings layer is cut short");
    Bytes two;
    wd::put_u32(two, 2);
    wd::put_u32(two, 0);
    EXPECT_EQ(error_of([&] { wd::decode_buildings(two); }), "buildings layer is cut short");
}

TEST(TileLayerQuery, RoundTripAndLimits) {
    std::vector<wd::QueryCell> cells = {{473, 85, "{\"elements\":[]}"}, {-1, -1800, ""}};
    const auto back = wd::decode_query(wd::encode_query(cells));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].la, 473);
    EXPECT_EQ(back[0].lo, 85);
    EXPECT_EQ(back[0].reply, cells[0].reply);
    EXPECT_EQ(back[1].lo, -1800);
    // 4096 cells are the most that pass; the one added below must be refused.
    std::vector<wd::QueryCell> many(4096);
    EXPECT_EQ(wd::decode_query(wd::encode_query(many)).size(), 4096u);
    many.emplace_back();
    EXPECT_EQ(error_of([&] { wd::decode_query(wd::encode_query(many)); }), "query layer: too many cells");
    EXPECT_EQ(error_of([&] { wd::decode_query(Bytes{}); }), "query layer is cut short");
    Bytes b = wd::encode_query(cells);
    b.push_back(0);
    EXPECT_EQ(error_of([&] { wd::decode_query(b); }), "extra bytes after query layer");
    // Takes off the extra byte and one more. The last reply is empty, so this cuts into its length
    // field.
    b.resize(b.size() - 2);
    EXPECT_EQ(error_of([&] { wd::decode_query(b); }), "query layer is cut short");
}

// Layers packed by Python's struct decode to the same records.
TEST(TileLayerCover, DecodesPythonStructLayouts) {
    // Each format starts with <, so Python packs low byte first and without padding. The three
    // layers are printed as hex with a space between them.
    const char* prog = R"(
import struct, sys
name = b'N45E006'
cover = struct.pack('<H', 1) + struct.pack('<I', len(name)) + name
cover += struct.pack('<IIddddiiii', 3600, 3600, 6.0, 48.0, 1/1200, 1/1200, 7, 8, 2, 2) + bytes([10, 20, 30, 80])
def e7(v): return int(round(v * 1e7))
bld = struct.pack('<I', 1) + struct.pack('<III', 3, 4, 1) + struct.pack('<fI', 9.5, 2)
bld += struct.pack('<iiii', e7(47.1), e7(8.2), e7(-47.1), e7(-8.2))
q = struct.pack('<I', 1) + struct.pack('<iiI', -5, 6, 2) + b'ok'
sys.stdout.write(' '.join(x.hex() for x in (cover, bld, q)))
)";
    const auto r = zwtest::run_python(prog);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Bytes> parts(1);
    // A space starts the next layer and moves on by one, a pair of hex digits makes one byte and
    // moves on by two. The script prints no newline, which would not parse as a number.
    for (std::size_t i = 0; i < r.out.size();) {
        if (r.out[i] == ' ') {
            parts.emplace_back();
            ++i;
            continue;
        }
        parts.back().push_back(static_cast<std::uint8_t>(std::stoi(r.out.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    ASSERT_EQ(parts.size(), 3u);
    const Bytes& cover = parts[0];
    const Bytes& bld = parts[1];
    const Bytes& q = parts[2];
    EXPECT_EQ(cover.size(), 2u + 4 + 7 + 56 + 4);
    const auto ws = wd::decode_cover(cover);
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].name, "N45E006");
    EXPECT_EQ(ws[0].pixel_width, 1.0 / 1200);
    EXPECT_EQ(ws[0].col, 7);
    EXPECT_EQ(ws[0].classes, (Bytes{10, 20, 30, 80}));
    // Encoding the decoded windows must give Python's bytes again, which checks the encoder
    // against the same layout.
    EXPECT_EQ(wd::encode_cover(ws), cover);
    const auto cells = wd::decode_buildings(bld);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].buildings.at(0).height, 9.5);
    // The stored integer times 1e-7 may differ from -8.2 in the last bits, so this comparison has
    // a tolerance.
    EXPECT_NEAR(cells[0].buildings[0].ring.at(1).lon, -8.2, 1e-9);
    // The decoded degrees must round back to the same integers, so decoding and encoding again
    // does not move a point.
    EXPECT_EQ(wd::encode_buildings(cells), bld);
    const auto qs = wd::decode_query(q);
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].la, -5);
    EXPECT_EQ(qs[0].reply, "ok");
}
