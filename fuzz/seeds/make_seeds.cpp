// Writes the fuzzers' seed corpora with the project's own writers:
//   zw_make_fuzz_seeds <fuzz/corpus folder>
// Run again after a format changes and check the files in.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/vector_tile_writer.hpp"
#include "testing/gzip_text.hpp"
#include "testing/png_image.hpp"
#include "model/container.hpp"
#include "model/container_index.hpp"
#include "util/bytes.hpp"
#include "model/data_tile.hpp"
#include "model/geotiff_writer.hpp"
#include "model/grid_cells.hpp"
#include "model/level_writer.hpp"
#include "model/tile_layers.hpp"
#include "model/zlib_stream.hpp"

namespace fs = std::filesystem;
using namespace kvo::world_format;

namespace {

// Builds small sample files in memory, most of them well formed and a few broken on purpose, and
// saves them in one subfolder per fuzz harness. main sets this root from its argument before it
// calls the builders; they share nothing else, so their order is free. The contents come from
// fixed formulas, so a new run overwrites files of the same name, while seeds whose names have
// been dropped stay behind.
fs::path root;

void put(const std::string& harness, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(root / harness);
    std::ofstream f(root / harness / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// The string's length decides what is written, so NUL bytes inside the text survive;
// refused_messages relies on that.
void put(const std::string& harness, const std::string& name, const std::string& text) {
    put(harness, name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

HeightGrid small_heights() {
    HeightGrid g;
    g.rows = 3;
    g.cols = 4;
    // The values both rise and fall between neighbours: 100, 87, 74, then 121.
    for (int i = 0; i < 12; ++i) g.heights.push_back(100 + i * 7 - (i % 3) * 20);
    return g;
}

void containers() {
    const Bytes heights = encode_heights(small_heights());
    ClassGrid cls;
    cls.rows = 2;
    cls.cols = 2;
    cls.classes = {10, 30, 50, 80};
    const Bytes classes = encode_classes(cls);
    // The same cells are written once per codec, so the three seeds differ only in how the
    // container stores them.
    for (std::uint8_t codec : {0, 1, 2}) {
        LevelFile f;
        f.schema = 0;
        f.kind = 1;
        f.cells_per_degree = 2;
        f.south = 47;
        f.west = 8;
        f.rows = 2;
        f.cols = 2;
        f.meta = height_meta(0.1f, 0);
        f.codec = codec;
        Bytes big(300, 0);
        // The pattern repeats every 17 bytes, which gives the compressing codecs something to
        // shorten.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 17);
        // Three of the four positions in the 2 by 2 block are filled, and not in row order;
        // position 1, 0 stays absent.
        const Bytes container = level_container(f, {{0, 0, heights}, {1, 1, classes}, {0, 1, big}});
        put("container", "codec" + std::to_string(codec), container);
    }
    put("grid_cells", "heights", heights);
    put("grid_cells", "classes", classes);
    Bytes stored = encode_cell(1, heights, 9);
    // Two bytes precede the stored cell: the unpacked size in whole units of 4096, rounded down (a
    // size of 5000 gives 1), and the same 1 that encode_cell was given.
    Bytes framed{static_cast<std::uint8_t>(heights.size() >> 12), 1};
    framed.insert(framed.end(), stored.begin(), stored.end());
    put("grid_cells", "zlib-cell", framed);

    BlockIndex idx;
    IndexEntry e{};
    e.key = 0x54474800;
    idx.put(47, 8, e);
    // The second entry uses the same position, 47, 8, with another key; the third keeps key 7 and
    // brings in negative coordinates.
    e.key = 7;
    idx.put(47, 8, e);
    idx.put(-34, -58, e);
    put("container_index", "index", write_index(idx));
}

void rasters() {
    for (const char* magic : {"ZMBK", "ZMBL"}) {
        const std::uint16_t w = 8, h = 4;
        std::vector<std::uint8_t> cells(w * h);
        for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<std::uint8_t>(i % 31);
        const std::vector<std::uint8_t> z = kvo::zlib_compress(cells, 9);
        // The header is 40 bytes and the zlib stream follows it directly. Bytes that are not set
        // below, such as 10 and 11, stay zero.
        std::vector<std::uint8_t> f(40, 0);
        auto u16 = [&](std::size_t at, std::uint16_t v) { f[at] = v & 0xff; f[at + 1] = v >> 8; };
        // Offsets 12, 20 and 28 are not multiples of 8, so the doubles are copied bytewise instead
        // of stored through a pointer.
        auto f64 = [&](std::size_t at, double v) { std::memcpy(&f[at], &v, 8); };
        std::memcpy(f.data(), magic, 4);
        u16(4, 1);
        u16(6, w);
        u16(8, h);
        // With a step of 45 degrees, 8 columns span 360 degrees from -180 and 4 rows span 180
        // degrees down from 90, so the raster covers the globe.
        f64(12, -180.0);
        f64(20, 90.0);
        f64(28, 45.0);
        const auto len = static_cast<std::uint32_t>(z.size());
        std::memcpy(&f[36], &len, 4);
        f.insert(f.end(), z.begin(), z.end());
        put("climate_raster", magic, f);
    }
}

void texts() {
    put("terrain_json", "grid", R"({"n0": 0, "e0": 0, "step": 15, "size": 2, "down": [0, 1.5, -2, 3]})");
    // Two faults at once: a step of zero, and one value where 3 by 3 points would need nine.
    put("terrain_json", "bad", R"({"n0": 0, "e0": 0, "step": 0, "size": 3, "down": [1]})");
    // The way names nodes 1 and 2 but only node 1 is an element of its own; the way's geometry
    // carries both positions.
    put("map_replies", "power",
        R"({"elements": [{"type": "node", "id": 1, "lat": 47.37, "lon": 8.54, "tags": {"power": "tower"}},
 {"type": "way", "id": 5, "nodes": [1, 2], "tags": {"power": "line", "voltage": "380000", "cables": "6"},
  "geometry": [{"lat": 47.37, "lon": 8.54}, {"lat": 47.38, "lon": 8.55}]}]})");
    // Way 10 has tags but no position, unlike the other two elements. The harness hands each reply
    // to both parsers, so this text also reaches the power line parser.
    put("map_replies", "landmarks",
        R"({"elements": [{"type": "way", "id": 9, "tags": {"man_made": "chimney", "height": "80"},
  "center": {"lat": 47.371, "lon": 8.541}, "geometry": [{"lat": 47.371, "lon": 8.541}, {"lat": 47.3711, "lon": 8.5411}]},
 {"type": "way", "id": 10, "tags": {"highway": "primary", "lanes": "4"}},
 {"type": "node", "id": 11, "lat": 47.372, "lon": 8.542, "tags": {"amenity": "place_of_worship", "religion": "christian", "name": "St. Peter"}}]})");
}

void tiles() {
    using namespace zwtest;
    LayerWriter roads("transportation", 4096);
    roads.feature(2, {{"class", vstr("primary")}, {"oneway", vint(1)}},
                  GeomWriter().part({{0, 0}, {2000, 2000}, {4096, 1000}}, false).v);
    LayerWriter buildings("building", 4096);
    // The second ring runs the opposite way round to the first (signed areas 40000 and -2500),
    // which in a vector tile makes it a hole in the building.
    buildings.feature(3, {{"render_height", vdouble(12.5)}},
                      GeomWriter().part({{100, 100}, {300, 100}, {300, 300}, {100, 300}}, true)
                          .part({{150, 150}, {150, 200}, {200, 200}, {200, 150}}, true)
                          .v);
    LayerWriter poi("poi", 4096);
    poi.feature(1, {{"class", vstr("place_of_worship")}, {"name", vstr("Kirche")}, {"rank", vuint(3)}},
                GeomWriter().part({{500, 500}}, false).v);
    put("vector_tile", "tile", tile_of({roads.build(), buildings.build(), poi.build()}));

    // A long part of LineTo commands of count 1 (about 150 KB): with the
    // harness's one-second limit per input, a decoder whose cost grows with
    // the square of the commands shows up as a slow input.
    std::vector<std::uint64_t> g = {cmd(1, 1), zz(0), zz(0)};
    // Each step is a command and two zigzag deltas: x swings between 1 and 0 while y grows by 1,
    // so the line ends at y 50000, far outside the 4096 extent.
    for (int i = 0; i < 50000; ++i) g.insert(g.end(), {cmd(2, 1), zz(i % 2 ? -1 : 1), zz(1)});
    LayerWriter line("transportation", 4096);
    line.feature(2, {{"class", vstr("minor")}}, g);
    put("vector_tile", "long-line", tile_of({line.build()}));

    // One long value tagged on many features, and one pair repeated in one
    // feature: the texts the features keep are bounded by the tile's size.
    LayerWriter shared("transportation", 4096);
    const std::string text(4096, 'n');
    // A decoder that copied the name into each feature would hold 400 * 4096 = 1638400 bytes.
    for (int i = 0; i < 400; ++i)
        shared.feature(2, {{"name", vstr(text)}}, GeomWriter().part({{0, 0}, {i, 1}}, false).v);
    put("vector_tile", "shared-text", tile_of({shared.build()}));
    LayerWriter repeated("transportation", 4096);
    // Keys and values are filled in directly because the feature below is encoded by hand and
    // refers to them by index.
    repeated.keys = {"name"};
    repeated.values = {vstr(std::string(512, 'r')).b};
    Pb f;
    // Field 2 holds the tags: 20000 zeros are 10000 pairs of key 0 and value 0. Kept once per
    // pair, the 512-byte text would take 5120000 bytes. Fields 3 and 4 are the geometry type and
    // the geometry.
    f.packed(2, std::vector<std::uint64_t>(20000, 0)).u(3, 2).packed(4, GeomWriter().part({{0, 0}, {5, 5}}, false).v);
    repeated.features.push_back(f);
    put("vector_tile", "repeated-pair", tile_of({repeated.build()}));
}

// A tile file as tile writers compress it by default: the decoder inflates it first.
void gzip_tiles() {
    using namespace zwtest;
    LayerWriter roads("transportation", 4096);
    roads.feature(2, {{"class", vstr("secondary")}, {"name", vstr("Ringstrasse")}},
                  GeomWriter().part({{0, 4096}, {1800, 2100}, {4096, 0}}, false).v);
    LayerWriter water("water", 4096);
    water.feature(3, {{"class", vstr("lake")}}, GeomWriter().part({{600, 600}, {900, 600}, {900, 900}}, true).v);
    const std::vector<std::uint8_t> tile = tile_of({roads.build(), water.build()});
    put("vector_tile", "gzip-tile", gzip(std::string(tile.begin(), tile.end())));
}

void data_tiles() {
    namespace wd = kvo::world_data;
    wd::HeightsLayer h;
    h.k = 1;
    // The number of subtiles is k * k: one here, four in the empty layer further down.
    h.subtiles.assign(1, std::vector<std::uint32_t>(wd::kSubtileCodes));
    for (std::size_t i = 0; i < wd::kSubtileCodes; ++i) h.subtiles[0][i] = 0x800000u + static_cast<std::uint32_t>(i % 700);
    kvo::CoverWindow w;
    w.name = "N45E006";
    w.image_width = 36000;
    w.image_height = 36000;
    w.west = 6.0;
    w.north = 48.0;
    // 36000 pixels of 1/12000 degree make 3 degrees, so the image reaches from 48 down to 45
    // north, and its name gives the south-west corner.
    w.pixel_width = w.pixel_height = 1.0 / 12000;
    w.col = 100;
    w.row = 200;
    w.width = 4;
    w.height = 3;
    // One class for each pixel of the window, 4 * 3 = 12.
    w.classes = {10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 100, 0};
    wd::VectorLayer v;
    {
        using namespace zwtest;
        LayerWriter roads("transportation", 4096);
        roads.feature(2, {{"class", vstr("service")}}, GeomWriter().part({{0, 0}, {4096, 4096}}, false).v);
        auto bytes = tile_of({roads.build()});
        v.pieces.push_back({0, 0, std::string(bytes.begin(), bytes.end())});
    }
    wd::BuildingCell b;
    b.x = 3;
    b.y = 4;
    b.buildings.push_back({12.0, {{47.0, 8.0, 0}, {47.0001, 8.0, 0}, {47.0001, 8.0001, 0}}});
    // A negative height, so that both signs pass through the building codec.
    b.buildings.push_back({-1.0, {{47.0002, 8.0, 0}, {47.0003, 8.0, 0}, {47.0003, 8.0002, 0}}});
    wd::QueryCell q{473, 85, R"({"elements": []})"};

    wd::DataTile t;
    t.key = {12, 2143, 1434};
    t.sections.push_back({wd::kTagHeights, 1, wd::encode_heights(h)});
    t.sections.push_back({wd::kTagCover, 1, wd::encode_cover({w})});
    t.sections.push_back({wd::kTagVector, 1, wd::encode_vector(v)});
    t.sections.push_back({wd::kTagBuildings, 1, wd::encode_buildings({b})});
    t.sections.push_back({wd::kTagPower, 1, wd::encode_query({q})});
    put("data_tile", "near-compressed", wd::write_tile(t, true));
    // The full tile has to be written before this cut. What remains is an empty heights section in
    // front of an intact cover section.
    t.sections.resize(2);
    t.sections[0].bytes.resize(0);
    put("data_tile", "small-plain", wd::write_tile(t, false));

    // Puts the selector byte in front that the tile_layers harness takes modulo 5; the numbers
    // used here must stay in step with its switch. The bytes are taken by value, so the caller's
    // data is unchanged.
    auto tagged = [](std::uint8_t which, std::vector<std::uint8_t> bytes) {
        bytes.insert(bytes.begin(), which);
        return bytes;
    };
    put("tile_layers", "cover", tagged(1, wd::encode_cover({w})));
    put("tile_layers", "vector", tagged(2, wd::encode_vector(v)));
    put("tile_layers", "buildings", tagged(3, wd::encode_buildings({b})));
    put("tile_layers", "query", tagged(4, wd::encode_query({q})));
    wd::HeightsLayer empty;
    empty.k = 2;
    empty.subtiles.assign(4, {});
    put("tile_layers", "heights-empty", tagged(0, wd::encode_heights(empty)));
}


// Elevation tile images: a terrarium tile written by stb_image_write, its
// twin with an empty first IDAT chunk (a sound PNG the decoder once copied
// through a null pointer), and 41 bytes whose IDAT states 1 GiB.

void elevation_pngs() {
    std::vector<std::uint8_t> rgb(256 * 256 * 3);
    for (std::size_t i = 0; i < 256 * 256; ++i) {
        // Terrarium height is v / 256 - 32768 metres, so the base is sea level. Row 1, column 2
        // adds 46, giving the bytes 128, 0, 46 or about 0.18 m.
        const std::uint32_t v = 32768 * 256 + static_cast<std::uint32_t>((i / 256) * 40 + (i % 256) * 3);
        rgb[3 * i] = static_cast<std::uint8_t>(v >> 16);
        rgb[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        rgb[3 * i + 2] = static_cast<std::uint8_t>(v);
    }
    const std::string text = zwtest::stb_png(rgb, 256, 256);
    const std::vector<std::uint8_t> png(text.begin(), text.end());
    put("loader_elevation_png", "terrarium", png);
    // Chunks start after the 8-byte signature; IHDR is 25 bytes with its frame.
    const std::vector<std::uint8_t> empty_idat = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
    // 33 is the signature plus IHDR, 8 + 25. The empty chunk goes in right before the real IDAT,
    // since PNG wants its IDAT chunks consecutive.
    std::vector<std::uint8_t> twin(png.begin(), png.begin() + 33);
    twin.insert(twin.end(), empty_idat.begin(), empty_idat.end());
    twin.insert(twin.end(), png.begin() + 33, png.end());
    put("loader_elevation_png", "empty-first-idat", twin);
    std::vector<std::uint8_t> claim(png.begin(), png.begin() + 33);
    // The length is big-endian, 0x40000000, and the file ends after the chunk type with neither
    // data nor checksum: 33 + 8 = 41 bytes.
    claim.insert(claim.end(), {0x40, 0, 0, 0, 'I', 'D', 'A', 'T'});
    put("loader_elevation_png", "idat-claims-1gib", claim);
}

// GeoTIFFs of deflated tiles whose stated sizes their bytes do not back: one
// tile of 8192 by 8192 pixels stored in 11 bytes (refused before its 64 MiB
// are allocated), and 64 tiles of 512 by 512 that all point at one stream.
std::vector<std::uint8_t> tiled_tiff(std::uint32_t side, std::uint32_t tile, const std::vector<std::uint8_t>& stream,
                                     std::uint32_t tiles) {
    // The tile tables' entries hold an offset in place of their values: the
    // stream itself, or for more than one tile the tables after the
    // georeference.
    const auto pointing = [tiles](std::uint16_t tag, std::uint32_t at) {
        // The entry is built for one inline value. A count of 64 longs no longer fits the
        // four-byte field, so a reader takes it as an offset; with one tile it remains the value
        // itself.
        kvo::TiffEntry e = kvo::tiff_longs(tag, {at});
        e.count = tiles;
        return e;
    };
    // Offsets are worked out before the file exists, so entries must match the list below. With 11
    // entries the scale is at 146, the tie point at 170 and the tables at 218; the stream starts
    // there, or at 730 for 64 tiles.
    constexpr std::uint32_t entries = 11, scale_at = 8 + 2 + 12 * entries + 4, tie_at = scale_at + 24;
    const std::uint32_t tables_at = tie_at + 48, data_at = tables_at + (tiles > 1 ? 8 * tiles : 0);
    const auto size = static_cast<std::uint32_t>(stream.size());
    // TIFF wants its tags in ascending order. The scale of 3 / side spreads the image over 3
    // degrees from 6 east, 48 north, whatever its side.
    std::vector<std::uint8_t> f = kvo::write_tiff({{
        kvo::tiff_longs(256, {side}),
        kvo::tiff_longs(257, {side}),
        kvo::tiff_shorts(258, {8}),
        kvo::tiff_shorts(259, {8}),
        kvo::tiff_shorts(277, {1}),
        kvo::tiff_shorts(322, {static_cast<std::uint16_t>(tile)}),
        kvo::tiff_shorts(323, {static_cast<std::uint16_t>(tile)}),
        pointing(324, tiles > 1 ? tables_at : data_at),
        pointing(325, tiles > 1 ? tables_at + 4 * tiles : size),
        kvo::tiff_doubles(33550, {3.0 / side, 3.0 / side, 0.0}),
        kvo::tiff_doubles(33922, {0.0, 0.0, 0.0, 6.0, 48.0, 0.0}),
    }});
    if (tiles > 1) {
        // All offsets come first, then all sizes, as the entries for 324 and 325 expect. Both
        // tables are appended, so they must come before the stream.
        for (std::uint32_t i = 0; i < tiles; ++i) kvo::le::put_u32(f, data_at);
        for (std::uint32_t i = 0; i < tiles; ++i) kvo::le::put_u32(f, size);
    }
    f.insert(f.end(), stream.begin(), stream.end());
    return f;
}

void geotiffs() {
    put("geotiff", "tile-larger-than-its-bytes.tif",
        tiled_tiff(8192, 8192, kvo::zlib_compress(std::vector<std::uint8_t>(100), 9), 1));
    // 4096 / 512 gives 8 by 8 tiles, and each unpacks the same stream to 262144 bytes, 16 MiB in
    // total.
    put("geotiff", "tiles-share-one-stream.tif",
        tiled_tiff(4096, 512, kvo::zlib_compress(std::vector<std::uint8_t>(512 * 512, 80), 9), 64));
}

// Envelopes the reader must refuse: a whole message with a NUL byte and more
// text after it, which a JSON reader that stops at the NUL would take.
void refused_messages() {
    const std::string ping = R"({"type":"ping","id":1})";
    put("wire_message", "refused-trailing-nul", ping + std::string(1, '\0') + "garbage");
    // JSON allows the space and newline after the message, so the NUL is the only thing wrong with
    // this one.
    put("wire_message", "refused-nul-after-space", ping + " \n" + std::string(1, '\0'));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    containers();
    rasters();
    texts();
    tiles();
    gzip_tiles();
    data_tiles();
    elevation_pngs();
    geotiffs();
    refused_messages();
    return 0;
}
