/*
 * Checks the vector tile decoder from whole files down to single varints. Some tests let GDAL
 * write real tiles and compare the decoded features with the source; the others assemble bytes
 * with the writer helpers, so that they can also build broken tiles. Two outcomes recur: a tile
 * that decodes leaves the error text alone, and one that fails empties the layer list and gives an
 * error starting with "vector tile: ". The last group measures time and memory on tiles that ask
 * for far more than their size, with a child process for the peak memory figure.
 */
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "map/vector_tile.hpp"
#include "testing/vector_tile_writer.hpp"
#include "testing/gzip_text.hpp"
#include "testing/test_support.hpp"

namespace {

using kvo::TileFeature;
using kvo::TileLayer;
using kvo::TilePoint;
using zwtest::cmd;
using zwtest::LayerWriter;
using zwtest::Pb;
using zwtest::zz;

// Decodes bytes that must be good and hands back the layers. The error text is filled beforehand
// to show that success does not write to it. A failure is only recorded, so the caller goes on
// with whatever list came back and must check its size before indexing.
std::vector<TileLayer> decode_ok(const std::vector<std::uint8_t>& bytes) {
    std::vector<TileLayer> out;
    std::string err = "untouched";
    EXPECT_TRUE(kvo::decode_vector_tile(bytes, out, err)) << err;
    EXPECT_EQ(err, "untouched");
    return out;
}

// Returns the first layer of that name, or null. The pointer looks into the list passed in, so
// that list must be a named one that outlives it, not a temporary.
const TileLayer* find_layer(const std::vector<TileLayer>& ls, const std::string& name) {
    for (auto& l : ls)
        if (l.name == name) return &l;
    return nullptr;
}

// A feature's geometry as plain lists, for comparing and checked access.
std::vector<TilePoint> points(std::span<const TilePoint> ring) { return {ring.begin(), ring.end()}; }
std::vector<std::vector<TilePoint>> parts(const TileFeature& f) {
    std::vector<std::vector<TilePoint>> out;
    for (const auto& ring : f.rings) out.push_back(points(ring));
    return out;
}

// Shoelace sum without the final halving, so it is twice the area; the tests need just its sign,
// which with y pointing down is positive for an outer ring. An empty ring gives 0.
double ring_area(std::span<const TilePoint> r) {
    double a = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        auto& p = r[i];
        // The last point pairs with the first, as decoded rings do not repeat their first point.
        auto& q = r[(i + 1) % r.size()];
        a += double(p.x) * q.y - double(p.y) * q.x;
    }
    return a;
}

// ---------------------------------------------------------------------------
// Tiles written by GDAL's MVT driver.

constexpr int kZ = 14, kX = 8647, kY = 5556;

// Whole-world tile position minus the tile number, times the extent. Longitude 10.002 gives tx =
// 190.002 / 360 * 16384, about 8647.20213, so px is 0.20213 * 4096, about 827.9, rounded to 828.
TilePoint expected_px(double lon, double lat, int extent = 4096) {
    const double n = std::ldexp(1.0, kZ);
    const double tx = (lon + 180.0) / 360.0 * n;
    const double ty = (1.0 - std::asinh(std::tan(lat * M_PI / 180.0)) / M_PI) * 0.5 * n;
    return {static_cast<std::int32_t>(std::lround((tx - kX) * extent)),
            static_cast<std::int32_t>(std::lround((ty - kY) * extent))};
}

void expect_near_px(const TilePoint& got, const TilePoint& want) {
    EXPECT_NEAR(got.x, want.x, 1) << "x";
    EXPECT_NEAR(got.y, want.y, 1) << "y";
}

// Tile 14/8647/5556 spans about lon 9.9976 .. 10.0195, lat 49.9936 .. 50.0077.
TEST(VectorTileGdal, DecodesWhatGdalWrote) {
    if (!zwtest::have_program("ogr2ogr")) GTEST_SKIP() << "ogr2ogr not installed";
    const auto dir = zwtest::temp_dir("vector_tile_gdal");
    // The attributes mix strings, a negative number, a plain number and a boolean, so that several
    // of a tile's value types take part. The name with a non-ASCII letter checks that UTF-8 passes
    // through unchanged.
    zwtest::write_file(dir / "tr.geojson", std::string(R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"class":"primary","oneway":-1,"layer":2,"brunnel":"bridge","ramp":true,"name":"Straße","surface":"paved"},
 "geometry":{"type":"LineString","coordinates":[[10.002,49.998],[10.010,50.004],[10.015,49.997]]}}
]})"));
    zwtest::write_file(dir / "poi.geojson", std::string(R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"class":"railway","subclass":"station","name":"Hbf"},"geometry":{"type":"Point","coordinates":[10.005,50.000]}},
{"type":"Feature","properties":{"class":"restaurant","name":"Zur Post"},"geometry":{"type":"Point","coordinates":[10.006,50.000]}},
{"type":"Feature","properties":{"class":"railway","subclass":"platform"},"geometry":{"type":"Point","coordinates":[10.007,50.000]}},
{"type":"Feature","properties":{"class":"place_of_worship","subclass":"christian","name":"St. Church"},"geometry":{"type":"Point","coordinates":[10.008,50.005]}}
]})"));
    zwtest::write_file(dir / "bld.geojson", std::string(R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"render_height":12.5,"render_min_height":2,"hide_3d":false},
 "geometry":{"type":"Polygon","coordinates":[
   [[10.004,49.998],[10.012,49.998],[10.012,50.004],[10.004,50.004],[10.004,49.998]],
   [[10.006,50.000],[10.006,50.002],[10.009,50.002],[10.009,50.000],[10.006,50.000]]]}}
]})"));
    zwtest::write_file(dir / "water.geojson", std::string(R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"class":"lake"},
 "geometry":{"type":"Polygon","coordinates":[[[10.014,50.003],[10.018,50.003],[10.018,50.006],[10.014,50.003]]]}}
]})"));
    zwtest::write_file(dir / "place.geojson", std::string(R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"class":"town"},"geometry":{"type":"Point","coordinates":[10.01,50.0]}}
]})"));
    std::string vrt = "<OGRVRTDataSource>\n";
    for (auto [layer, file] : {std::pair{"transportation", "tr"}, {"poi", "poi"}, {"building", "bld"},
                               {"water", "water"}, {"place", "place"}}) {
        vrt += std::string("<OGRVRTLayer name=\"") + layer + "\"><SrcDataSource>" + (dir / file).string() +
               ".geojson</SrcDataSource><SrcLayer>" + file + "</SrcLayer></OGRVRTLayer>\n";
    }
    vrt += "</OGRVRTDataSource>\n";
    zwtest::write_file(dir / "src.vrt", vrt);
    auto res = zwtest::run({"ogr2ogr", "-f", "MVT", (dir / "out").string(), (dir / "src.vrt").string(),
                            "-dsco", "MINZOOM=14", "-dsco", "MAXZOOM=14", "-dsco", "COMPRESS=NO"});
    ASSERT_EQ(res.status, 0) << res.err;
    const auto tile_path = dir / "out" / "14" / std::to_string(kX) / (std::to_string(kY) + ".pbf");
    ASSERT_TRUE(std::filesystem::exists(tile_path)) << res.err;
    const auto bytes = zwtest::read_file(tile_path);
    const auto layers = decode_ok(bytes);

    const TileLayer* tr = find_layer(layers, "transportation");
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->extent, 4096);
    ASSERT_EQ(tr->features.size(), 1u);
    const TileFeature& road = tr->features[0];
    EXPECT_EQ(road.type, 2u);
    EXPECT_EQ(road.class_name, "primary");
    EXPECT_EQ(road.oneway, -1);
    EXPECT_EQ(road.layer, 2);
    EXPECT_EQ(road.brunnel, "bridge");
    EXPECT_TRUE(road.ramp);
    EXPECT_EQ(road.name, "Straße");
    EXPECT_EQ(road.surface, "paved");
    ASSERT_EQ(road.rings.size(), 1u);
    ASSERT_EQ(road.rings[0].size(), 3u);
    expect_near_px(road.rings[0][0], expected_px(10.002, 49.998));
    expect_near_px(road.rings[0][1], expected_px(10.010, 50.004));
    expect_near_px(road.rings[0][2], expected_px(10.015, 49.997));

    const TileLayer* poi = find_layer(layers, "poi");
    ASSERT_NE(poi, nullptr);
    ASSERT_EQ(poi->features.size(), 2u);  // the restaurant and the platform are dropped
    EXPECT_EQ(poi->features[0].subclass, "station");
    EXPECT_EQ(poi->features[0].name, "Hbf");
    EXPECT_EQ(poi->features[0].type, 1u);
    ASSERT_EQ(poi->features[0].rings.size(), 1u);
    ASSERT_EQ(poi->features[0].rings[0].size(), 1u);
    expect_near_px(poi->features[0].rings[0][0], expected_px(10.005, 50.000));
    EXPECT_EQ(poi->features[1].class_name, "place_of_worship");
    expect_near_px(parts(poi->features[1]).at(0).at(0), expected_px(10.008, 50.005));

    const TileLayer* bld = find_layer(layers, "building");
    ASSERT_NE(bld, nullptr);
    ASSERT_EQ(bld->features.size(), 1u);
    const TileFeature& b = bld->features[0];
    EXPECT_EQ(b.type, 3u);
    EXPECT_DOUBLE_EQ(b.render_height, 12.5);
    EXPECT_DOUBLE_EQ(b.render_min_height, 2.0);
    EXPECT_FALSE(b.hide_3d);
    ASSERT_EQ(b.rings.size(), 2u);
    ASSERT_EQ(b.rings[0].size(), 4u);  // closed by ClosePath, first point not repeated
    ASSERT_EQ(b.rings[1].size(), 4u);
    EXPECT_GT(ring_area(b.rings[0]), 0.0);  // outer ring
    EXPECT_LT(ring_area(b.rings[1]), 0.0);  // hole
    // The writer may start a ring at any corner, so each expected corner is searched for in the
    // whole ring instead of being compared by index.
    for (auto [lon, lat] : {std::pair{10.004, 49.998}, {10.012, 49.998}, {10.012, 50.004}, {10.004, 50.004}}) {
        const TilePoint want = expected_px(lon, lat);
        bool found = false;
        for (auto& p : b.rings[0]) found |= std::abs(p.x - want.x) <= 1 && std::abs(p.y - want.y) <= 1;
        EXPECT_TRUE(found) << lon << " " << lat;
    }
    for (auto& p : b.rings[1]) {  // the hole lies inside the outer square
        EXPECT_GT(p.x, expected_px(10.004, 50.0).x);
        EXPECT_LT(p.x, expected_px(10.012, 50.0).x);
    }

    const TileLayer* water = find_layer(layers, "water");
    ASSERT_NE(water, nullptr);
    ASSERT_EQ(water->features.size(), 1u);
    EXPECT_EQ(water->features[0].class_name, "lake");
    EXPECT_EQ(parts(water->features[0]).at(0).size(), 3u);

    const TileLayer* place = find_layer(layers, "place");
    ASSERT_NE(place, nullptr);  // not a layer the map uses: present, without features
    EXPECT_TRUE(place->features.empty());
}

// Every field the decoder keeps, equal in both lists.
void expect_same_layers(const std::vector<TileLayer>& a, const std::vector<TileLayer>& b) {
    // The sizes are asserted before the loops index both lists with one counter. As an ASSERT
    // leaves just this helper, a caller's test records the failure but continues.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t l = 0; l < a.size(); ++l) {
        EXPECT_EQ(a[l].name, b[l].name);
        EXPECT_EQ(a[l].extent, b[l].extent);
        ASSERT_EQ(a[l].features.size(), b[l].features.size()) << a[l].name;
        for (std::size_t k = 0; k < a[l].features.size(); ++k) {
            const TileFeature &f = a[l].features[k], &g = b[l].features[k];
            EXPECT_EQ(f.type, g.type);
            EXPECT_EQ(std::tie(f.class_name, f.subclass, f.surface, f.brunnel, f.name, f.service),
                      std::tie(g.class_name, g.subclass, g.surface, g.brunnel, g.name, g.service));
            EXPECT_EQ(std::tie(f.oneway, f.layer, f.ramp, f.hide_3d), std::tie(g.oneway, g.layer, g.ramp, g.hide_3d));
            EXPECT_EQ(f.render_height, g.render_height);
            EXPECT_EQ(f.render_min_height, g.render_min_height);
            EXPECT_EQ(parts(f), parts(g));
        }
    }
}

// GDAL's MVT writer compresses its tile files with gzip unless told not to:
// each such tile decodes exactly like the plain one GDAL writes beside it.
TEST(VectorTileGdal, GzipTilesDecodeLikeTheirPlainTwins) {
    if (!zwtest::have_program("ogr2ogr")) GTEST_SKIP() << "ogr2ogr not installed";
    const auto dir = zwtest::temp_dir("vector_tile_gzip");
    zwtest::write_file(dir / "map.geojson", std::string(R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"class":"primary","name":"Hauptstrasse","oneway":1},
 "geometry":{"type":"LineString","coordinates":[[10.002,49.998],[10.010,50.004],[10.030,49.990]]}},
{"type":"Feature","properties":{"class":"lake"},
 "geometry":{"type":"Polygon","coordinates":[[[10.014,50.003],[10.028,50.003],[10.028,50.012],[10.014,50.003]]]}}
]})"));
    // Runs ogr2ogr on the same input with extra options appended. The ASSERT ends only the lambda,
    // so after a failed run the test still goes on to compare the directories.
    const auto write = [&](const char* out, std::vector<std::string> more) {
        std::vector<std::string> argv{"ogr2ogr", "-f", "MVT", (dir / out).string(), (dir / "map.geojson").string(),
                                      "-nln", "transportation", "-dsco", "MINZOOM=14", "-dsco", "MAXZOOM=14"};
        argv.insert(argv.end(), more.begin(), more.end());
        const auto r = zwtest::run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    write("plain", {"-dsco", "COMPRESS=NO"});
    write("gzip", {});
    int tiles = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "plain")) {
        if (e.path().extension() != ".pbf") continue;
        SCOPED_TRACE(e.path().string());
        const auto plain = zwtest::read_file(e.path());
        const auto packed = zwtest::read_file(dir / "gzip" / std::filesystem::relative(e.path(), dir / "plain"));
        ASSERT_GE(packed.size(), 2u);
        // The two gzip magic bytes prove that the driver did compress, so that this does not
        // compare plain with plain.
        EXPECT_EQ(packed[0], 0x1f);
        EXPECT_EQ(packed[1], 0x8b);
        const auto want = decode_ok(plain);
        // Two empty lists would be equal as well, so there must be something to compare.
        ASSERT_FALSE(want.empty());
        expect_same_layers(decode_ok(packed), want);
        ++tiles;
    }
    // The line runs to longitude 10.030, past the tile's east edge near 10.0195, so at least two
    // tiles must have been written.
    EXPECT_GE(tiles, 2);
}

// ---------------------------------------------------------------------------
// Hand-written tiles.

// A gzip stream as a tile file holds it, and the ways it can be damaged: cut,
// changed, followed by other bytes, or inflating beyond 64 times its size.
TEST(VectorTile, GzipStreams) {
    LayerWriter roads("transportation", 4096);
    roads.feature(2, {{"class", zwtest::vstr("minor")}}, zwtest::GeomWriter().part({{0, 0}, {50, 60}}, false).v);
    const std::vector<std::uint8_t> tile = zwtest::tile_of({roads.build()});
    const auto gz = [](const std::vector<std::uint8_t>& b) {
        const std::string s = zwtest::gzip(std::string(b.begin(), b.end()));
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    const std::vector<std::uint8_t> packed = gz(tile);
    expect_same_layers(decode_ok(packed), decode_ok(tile));
    // Two members are one stream, as gzip reads them.
    const std::size_t half = tile.size() / 2;
    // The cut falls inside the layer message, so neither half is a whole tile and the decoder has
    // to join the output of both members before parsing.
    std::vector<std::uint8_t> two = gz({tile.begin(), tile.begin() + static_cast<std::ptrdiff_t>(half)});
    const std::vector<std::uint8_t> second = gz({tile.begin() + static_cast<std::ptrdiff_t>(half), tile.end()});
    two.insert(two.end(), second.begin(), second.end());
    expect_same_layers(decode_ok(two), decode_ok(tile));
    // 2 MiB of zeros shrink about a thousandfold; 63 times the stream's size
    // of layer bytes is still taken.
    const std::vector<std::uint8_t> bomb = gz(std::vector<std::uint8_t>(2 << 20, 0));
    // A tile is a protobuf message, so copies laid end to end form one tile with as many layers.
    // The loop adds copies for as long as the longer text stays within 63 times the gzip size of
    // the present one, just under the cap of 64.
    std::vector<std::uint8_t> within = tile;
    while (within.size() + tile.size() <= 63 * gz(within).size()) within.insert(within.end(), tile.begin(), tile.end());
    EXPECT_EQ(decode_ok(gz(within)).size(), within.size() / tile.size());

    std::vector<std::uint8_t> changed = packed;
    // A gzip member ends with a four-byte CRC and a four-byte length, so the sixth byte from the
    // end is the third of the CRC. The compressed data stay whole and only the checksum can reveal
    // the change.
    changed[changed.size() - 6] ^= 0x40;  // the stored CRC
    std::vector<std::uint8_t> followed = packed;
    followed.insert(followed.end(), {0, 0, 0, 0});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } const cases[] = {
        {"magic only", {0x1f, 0x8b}},
        {"cut", {packed.begin(), packed.end() - 5}},
        {"changed", changed},
        {"followed by zeros", followed},
        {"beyond 64 times", bomb},
    };
    for (const Case& c : cases) {
        // One layer is in the list beforehand, so an empty list afterwards shows that the decoder
        // cleared it.
        std::vector<TileLayer> out(1);
        std::string err;
        EXPECT_FALSE(kvo::decode_vector_tile(c.bytes, out, err)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        EXPECT_EQ(err, "vector tile: bad gzip stream") << c.what;
    }
}

TEST(VectorTile, EmptyAndUnknownFieldsGiveNoLayers) {
    EXPECT_TRUE(decode_ok({}).empty());
    // Layers are field 3 of a tile. The four fields here have other numbers and cover the varint,
    // 64-bit, 32-bit and length-delimited wire types, each of which has to be skipped by its own
    // length.
    Pb t;
    t.u(1, 7).f64(2, 1.5).f32(4, 2.0f).str(9, "x");
    EXPECT_TRUE(decode_ok(t.b).empty());
}

TEST(VectorTile, LayerNameAndExtent) {
    // Without an extent field the format's default of 4096 applies. 5000000 is lowered to the cap
    // of 1048576, or 2^20, while 1 and 512 are taken as they stand.
    LayerWriter none("water"), big("waterway", 5000000), small("aeroway", 1), other("housenumber", 512);
    none.feature(2, {}, zwtest::GeomWriter().part({{0, 0}, {10, 10}}, false).v);
    other.feature(2, {}, zwtest::GeomWriter().part({{0, 0}, {10, 10}}, false).v);
    Pb unnamed;
    unnamed.u(5, 100);
    const auto ls = decode_ok(zwtest::tile_of({none.build(), big.build(), small.build(), other.build(), unnamed}));
    ASSERT_EQ(ls.size(), 5u);
    EXPECT_EQ(ls[0].extent, 4096);
    EXPECT_EQ(ls[0].features.size(), 1u);
    EXPECT_EQ(ls[1].extent, 1048576);
    EXPECT_EQ(ls[2].extent, 1);
    EXPECT_EQ(ls[3].name, "housenumber");
    EXPECT_EQ(ls[3].extent, 512);
    // The writer put a feature in, but the map does not use this layer, so its name and extent are
    // read and its features are not.
    EXPECT_TRUE(ls[3].features.empty());
    EXPECT_EQ(ls[4].name, "");
    EXPECT_EQ(ls[4].extent, 100);
}

// Value texts reach the text fields as they are; the number fields parse them.
TEST(VectorTile, ValueTextsAndAttributeConversions) {
    struct Case {
        Pb value;
        std::string text;
    };
    // Real numbers come out with six decimals, as %f prints them: 1/3 becomes 0.333333 and
    // 2.0000005 is rounded up to 2.000001. Booleans become 1 and 0, and a value message with no
    // field gives an empty text.
    const std::vector<Case> cases = {
        {zwtest::vuint(5), "5"},
        {zwtest::vsint(-1), "-1"},
        {zwtest::vsint(123456789012345), "123456789012345"},
        {zwtest::vint(-7), "-7"},
        {zwtest::vint(42), "42"},
        {zwtest::vfloat(2.5f), "2.500000"},
        {zwtest::vfloat(-0.1f), "-0.100000"},
        {zwtest::vdouble(1.0 / 3.0), "0.333333"},
        {zwtest::vdouble(2.0000005), "2.000001"},
        {zwtest::vbool(true), "1"},
        {zwtest::vbool(false), "0"},
        {zwtest::vstr("Kyiv Київ"), "Kyiv Київ"},
        {Pb(), ""},
        {Pb().u(4, 3).str(1, "last"), "last"},         // the last field wins
        {Pb().str(1, "first").u(5, 9), "9"},
        {Pb().u(9, 1).f32(10, 1.0f).str(1, "ok"), "ok"},  // unknown fields skipped
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LayerWriter l("water");
        l.feature(3, {{"name", cases[i].value}}, {});
        const auto ls = decode_ok(zwtest::tile_of({l.build()}));
        ASSERT_EQ(ls.at(0).features.size(), 1u);
        EXPECT_EQ(ls[0].features[0].name, cases[i].text) << "case " << i;
    }

    LayerWriter l("transportation");
    using zwtest::vstr;
    // Number fields read as far as the text makes sense: leading spaces are passed over and what
    // follows the number is ignored, so "  -3abc" is -3, " 1.5e1x" is 15 and "abc" is 0. The float
    // 2.5 arrives as the text 2.500000, of which a whole-number field takes 2.
    l.feature(2,
              {{"class", vstr("minor")},
               {"oneway", vstr("  -3abc")},
               {"layer", zwtest::vfloat(2.5f)},
               {"ramp", vstr("0")},
               {"render_height", vstr(" 1.5e1x")},
               {"render_min_height", vstr("abc")},
               {"hide_3d", vstr("true")},
               {"subclass", vstr("a")},
               {"subclass", vstr("b")},  // a later pair overwrites
               {"colour", vstr("red")}},
              {});
    // The two flags follow different rules: ramp is set by the text no and cleared by 0, while
    // hide_3d is set by true and by a boolean but not by yes.
    l.feature(2, {{"ramp", vstr("no")}, {"hide_3d", vstr("yes")}, {"oneway", vstr("x1")}}, {});
    l.feature(2, {{"ramp", zwtest::vbool(true)}, {"hide_3d", zwtest::vbool(true)}, {"layer", vstr("+4")}}, {});
    const auto ls = decode_ok(zwtest::tile_of({l.build()}));
    const auto& f = ls.at(0).features;
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].class_name, "minor");
    EXPECT_EQ(f[0].oneway, -3);
    EXPECT_EQ(f[0].layer, 2);
    EXPECT_FALSE(f[0].ramp);
    EXPECT_DOUBLE_EQ(f[0].render_height, 15.0);
    EXPECT_EQ(f[0].render_min_height, 0.0);
    EXPECT_TRUE(f[0].hide_3d);
    EXPECT_EQ(f[0].subclass, "b");
    EXPECT_TRUE(f[1].ramp);
    EXPECT_FALSE(f[1].hide_3d);
    EXPECT_EQ(f[1].oneway, 0);
    EXPECT_TRUE(f[2].ramp);
    EXPECT_TRUE(f[2].hide_3d);
    EXPECT_EQ(f[2].layer, 4);

    // One value of the layer's table named by several features and keys,
    // read as a whole number by some and as a real number by others.
    LayerWriter shared("building");
    // The text 7.5m is 7 to a whole-number field and 7.5 to a real one, so a decoder that keeps
    // the parsed number of a table entry has to keep the two readings apart.
    shared.feature(3, {{"layer", vstr("7.5m")}}, {});
    shared.feature(3, {{"render_height", vstr("7.5m")}, {"oneway", vstr("7.5m")}}, {});
    shared.feature(3, {{"render_min_height", vstr("7.5m")}, {"layer", vstr("-2")}, {"render_height", vstr("-2")}}, {});
    // The writer stores equal values once, so the three features share two entries, 7.5m and -2;
    // without this the test would not reach the shared case.
    ASSERT_EQ(shared.values.size(), 2u);
    const auto sl = decode_ok(zwtest::tile_of({shared.build()}));
    const auto& g = sl.at(0).features;
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].layer, 7);
    EXPECT_EQ(g[0].render_height, 0.0);
    EXPECT_EQ(g[1].render_height, 7.5);
    EXPECT_EQ(g[1].oneway, 7);
    EXPECT_EQ(g[1].layer, 0);
    EXPECT_EQ(g[2].render_min_height, 7.5);
    EXPECT_EQ(g[2].layer, -2);
    EXPECT_EQ(g[2].render_height, -2.0);
}

TEST(VectorTile, PoiLayerKeepsStationsHaltsAndWorship) {
    using zwtest::vstr;
    LayerWriter poi("poi");
    const auto pt = zwtest::GeomWriter().part({{5, 5}}, false).v;
    poi.feature(1, {{"class", vstr("railway")}, {"subclass", vstr("halt")}}, pt);
    poi.feature(1, {{"class", vstr("railway")}, {"subclass", vstr("platform")}}, pt);
    poi.feature(1, {{"class", vstr("place_of_worship")}}, pt);
    // The subclass alone does not save a feature: station under the class shop is dropped, as is
    // platform under railway, while place_of_worship needs no subclass.
    poi.feature(1, {{"class", vstr("shop")}, {"subclass", vstr("station")}}, pt);
    poi.feature(1, {{"class", vstr("railway")}, {"subclass", vstr("station")}}, pt);
    const auto ls = decode_ok(zwtest::tile_of({poi.build()}));
    ASSERT_EQ(ls.at(0).features.size(), 3u);
    EXPECT_EQ(ls[0].features[0].subclass, "halt");
    EXPECT_EQ(ls[0].features[1].class_name, "place_of_worship");
    EXPECT_EQ(ls[0].features[2].subclass, "station");
}

TEST(VectorTile, GeometryCommands) {
    LayerWriter l("building");
    // Closed square: one part of four points.
    l.feature(3, {}, zwtest::GeomWriter().part({{10, 10}, {20, 10}, {20, 20}, {10, 20}}, true).v);
    // MoveTo with count 3 gives three one-point parts; the cursor runs on.
    l.feature(1, {}, {cmd(1, 3), zz(1), zz(2), zz(3), zz(4), zz(-10), zz(-10)});
    // Count-0 commands add nothing, ClosePath adds no point, the cursor spans parts.
    l.feature(2, {}, {cmd(1, 0), cmd(2, 0), cmd(1, 1), zz(5), zz(5), cmd(2, 1), zz(1), zz(0), cmd(7, 1),
                      cmd(1, 1), zz(-1), zz(-1), cmd(2, 1), zz(0), zz(3)});
    // No geometry, and an unusual type value kept as given.
    l.feature(9, {}, {});
    // Negative coordinates and the cursor limit itself are fine.
    l.feature(1, {}, {cmd(1, 1), zz(-1000000), zz(1000000)});
    // A second geometry field replaces the first.
    {
        Pb f;
        f.u(3, 2).packed(4, {cmd(1, 1), zz(1), zz(1)}).packed(4, {cmd(1, 1), zz(7), zz(8)});
        l.features.push_back(f);
    }
    const auto ls = decode_ok(zwtest::tile_of({l.build()}));
    const auto& f = ls.at(0).features;
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0].type, 3u);
    ASSERT_EQ(f[0].rings.size(), 1u);
    EXPECT_EQ(points(f[0].rings[0]), (std::vector<TilePoint>{{10, 10}, {20, 10}, {20, 20}, {10, 20}}));
    ASSERT_EQ(f[1].rings.size(), 3u);
    EXPECT_EQ(points(f[1].rings[0]), (std::vector<TilePoint>{{1, 2}}));
    // The cursor carries on from point to point: (1, 2) plus (3, 4) is (4, 6), and plus (-10, -10)
    // is (-6, -4).
    EXPECT_EQ(points(f[1].rings[1]), (std::vector<TilePoint>{{4, 6}}));
    EXPECT_EQ(points(f[1].rings[2]), (std::vector<TilePoint>{{-6, -4}}));
    ASSERT_EQ(f[2].rings.size(), 2u);
    EXPECT_EQ(points(f[2].rings[0]), (std::vector<TilePoint>{{5, 5}, {6, 5}}));
    // ClosePath leaves the cursor at the last point, (6, 5), not at the start of the part, so the
    // next MoveTo by (-1, -1) lands on (5, 4) and the LineTo by (0, 3) on (5, 7).
    EXPECT_EQ(points(f[2].rings[1]), (std::vector<TilePoint>{{5, 4}, {5, 7}}));
    EXPECT_EQ(f[3].type, 9u);
    EXPECT_TRUE(f[3].rings.empty());
    EXPECT_EQ(parts(f[4]).at(0).at(0), (TilePoint{-1000000, 1000000}));
    EXPECT_EQ(parts(f[5]).at(0).at(0), (TilePoint{7, 8}));
}

TEST(VectorTile, TenByteVarintUsesOnlyBit63) {
    // Extent varint of 10 bytes: 9 groups of zero bits, the 10th byte 0x7f
    // contributes only bit 63, which the cap turns into 1048576.
    Pb layer;
    // Field 5 is the extent and wire type 0 a varint. Nine bytes give 63 bits, so the tenth has
    // room for one more; the other bits of 0x7f lie beyond a 64-bit number.
    layer.str(1, "water").key(5, 0).raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f});
    auto ls = decode_ok(zwtest::tile_of({layer}));
    EXPECT_EQ(ls.at(0).extent, 1048576);
    // 10 bytes ending in 0x02: only the lowest bit counts, so the value is 0.
    Pb zero;
    zero.str(1, "water").key(5, 0).raw({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02});
    ls = decode_ok(zwtest::tile_of({zero}));
    // The first byte, 0x81, carries 1 in its low seven bits and 0x02 has its lowest bit clear, so
    // the extent reads as 1.
    EXPECT_EQ(ls.at(0).extent, 1);

    kvo::ProtoReader r;
    // Nine bytes of 0xff give 63 set bits and the 0x01 sets the last, which makes the largest
    // 64-bit number. The 0x05 behind it shows that the reader stopped after exactly ten bytes.
    const std::vector<std::uint8_t> b = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x05};
    r = kvo::ProtoReader(b);
    EXPECT_EQ(r.read_varint(), ~std::uint64_t(0));
    EXPECT_EQ(r.position, 10u);
    EXPECT_EQ(r.read_varint(), 5u);
    EXPECT_TRUE(r.at_end());
}

// A line feature whose tags and geometry are given as raw numbers, so that a case can break either
// of them. Empty tags leave their field out, whereas the geometry field is written even when
// empty.
Pb feature_with(const std::vector<std::uint64_t>& tags, const std::vector<std::uint64_t>& geom) {
    Pb f;
    f.u(3, 2);
    if (!tags.empty()) f.packed(2, tags);
    f.packed(4, geom);
    return f;
}

// Wraps one feature in a layer with keys k0, k1 and so on, and values that are all v. By default
// there is one of each, so 0 is the only valid tag index. The feature comes before the tables, so
// its tags can be checked only once the whole layer has been seen.
std::vector<std::uint8_t> layer_tile(const std::string& name, const Pb& feature, int nkeys = 1, int nvalues = 1) {
    Pb l;
    l.str(1, name).bytes(2, feature);
    for (int i = 0; i < nkeys; ++i) l.str(3, "k" + std::to_string(i));
    for (int i = 0; i < nvalues; ++i) l.bytes(4, zwtest::vstr("v"));
    return zwtest::tile_of({l});
}

TEST(VectorTile, MalformedTilesGiveTheirErrors) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    std::vector<Case> cases;
    cases.push_back({"11-byte varint", Pb().raw({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}).b,
                     "bad varint"});
    // These ten bytes are also the whole input, yet the error must be the varint and not the end
    // of data, because the tenth byte already asks for an eleventh.
    cases.push_back({"10th byte continues", Pb().raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}).b,
                     "bad varint"});
    cases.push_back({"cut in a key", {0x9a}, "truncated"});
    cases.push_back({"cut in a length", {0x1a, 0x80}, "truncated"});
    cases.push_back({"cut in a layer", {0x1a, 0x05, 0x0a, 0x01}, "truncated"});
    // A length has to be compared with the bytes that remain. Adding it to the position instead
    // would, for the all-ones length in the next case, wrap round to a smaller number and look as
    // if it fitted.
    cases.push_back({"huge length", Pb().key(3, 2).varint(std::uint64_t(1) << 62).b, "truncated"});
    cases.push_back({"length past the end", Pb().key(3, 2).varint(~std::uint64_t(0)).b, "truncated"});
    cases.push_back({"cut fixed64", Pb().key(7, 1).raw({1, 2, 3}).b, "truncated"});
    cases.push_back({"cut fixed32", Pb().key(7, 5).raw({1, 2, 3}).b, "truncated"});
    // Types 3 and 4 are the old group markers and 6 and 7 are undefined, so none of them tells how
    // many bytes to skip.
    for (unsigned wt : {3u, 4u, 6u, 7u})
        cases.push_back({"wire type in tile", Pb().key(1, wt).b, "bad wire type"});
    cases.push_back({"wire type in layer", zwtest::tile_of({Pb().str(1, "water").key(6, 3)}), "bad wire type"});
    cases.push_back({"wire type in value",
                     zwtest::tile_of({Pb().str(1, "housenumber").bytes(4, Pb().key(1, 6))}), "bad wire type"});
    cases.push_back({"cut value string", zwtest::tile_of({Pb().bytes(4, Pb().raw({0x0a, 0x05, 'a'}))}), "truncated"});
    cases.push_back({"cut value float", zwtest::tile_of({Pb().bytes(4, Pb().raw({0x15, 0x00}))}), "truncated"});
    cases.push_back({"extent 0", zwtest::tile_of({Pb().str(1, "water").u(5, 0)}), "bad extent"});
    cases.push_back({"extent 0, unknown layer", zwtest::tile_of({Pb().str(1, "other").u(5, 0)}), "bad extent"});
    cases.push_back({"key index", layer_tile("water", feature_with({1, 0}, {})), "bad tag"});
    cases.push_back({"value index", layer_tile("water", feature_with({0, 1}, {})), "bad tag"});
    cases.push_back({"no keys at all", layer_tile("water", feature_with({0, 0}, {}), 0, 0), "bad tag"});
    cases.push_back({"odd tag count", layer_tile("water", feature_with({0, 0, 0}, {})), "truncated"});
    cases.push_back({"tag varint", layer_tile("water", feature_with({0x80}, {})), "truncated"});
    cases.push_back({"LineTo first", layer_tile("water", feature_with({}, {cmd(2, 1), zz(1), zz(1)})), "bad geometry"});
    // Only 1 for MoveTo, 2 for LineTo and 7 for ClosePath exist, so each other number of the
    // three-bit command field is tried.
    for (unsigned id : {0u, 3u, 4u, 5u, 6u})
        cases.push_back({"command id", layer_tile("water", feature_with({}, {cmd(id, 1), 0, 0})), "bad geometry"});
    cases.push_back({"x = 1000001", layer_tile("water", feature_with({}, {cmd(1, 1), zz(1000001), 0})), "bad geometry"});
    // Each step is within the bound and only the sum, -600000 - 400001 = -1000001, goes past it,
    // so the cursor has to be checked and not just the delta.
    cases.push_back({"y = -1000001 by steps",
                     layer_tile("water", feature_with({}, {cmd(1, 1), 0, zz(-600000), cmd(2, 1), 0, zz(-400001)})),
                     "bad geometry"});
    // Cut down to 32 bits these deltas would be -1 and 0 and pass, so the bound has to be checked
    // at full width.
    cases.push_back({"huge delta", layer_tile("water", feature_with({}, {cmd(1, 1), zz(INT64_MAX), zz(INT64_MIN)})),
                     "bad geometry"});
    cases.push_back({"cut parameters", layer_tile("water", feature_with({}, {cmd(1, 2), 0, 0, 0})), "truncated"});
    // The count promises 2^60 points with no number behind it. The answer has to come from the
    // missing data, not from an attempt to make room for the points.
    cases.push_back({"huge count, no data", layer_tile("water", feature_with({}, {cmd(1, (std::uint64_t(1) << 60))})),
                     "truncated"});
    {
        Pb g;
        // 0x09 is MoveTo with count 1. Each of the ten bytes after it has its continuation bit
        // set, so the first parameter runs past the ten bytes a varint may have.
        g.raw({0x09, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
        Pb f;
        f.bytes(4, g);
        cases.push_back({"geometry varint", layer_tile("water", f), "bad varint"});
    }
    {
        // 2000001 points of one MoveTo: too many points for one feature.
        std::vector<std::uint64_t> g = {cmd(1, 2000001)};
        // Each point takes two numbers, and zeros keep the cursor at (0, 0), so the count is the
        // only thing wrong. The data are complete, which rules out the truncated error.
        g.resize(1 + 2 * 2000001, 0);
        cases.push_back({"too many points", layer_tile("building", feature_with({}, g)), "bad geometry"});
    }
    cases.push_back({"feature wire type", layer_tile("water", Pb().key(1, 7)), "bad wire type"});
    // A bad feature in a layer the map does not use is never decoded.
    for (auto& c : cases) {
        std::vector<TileLayer> out(2);
        out[0].name = "stale";
        std::string err;
        EXPECT_FALSE(kvo::decode_vector_tile(c.bytes, out, err)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        EXPECT_EQ(err, std::string("vector tile: ") + c.error) << c.what;
    }
    // The same broken features inside a layer the map does not use are never read.
    auto ls = decode_ok(layer_tile("housenumber", feature_with({}, {cmd(2, 1), zz(1), zz(1)})));
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_TRUE(ls[0].features.empty());
}

// Runs of many points: one-byte and longer deltas mixed, a cursor walking
// up to the coordinate bound in one-byte steps, and runs cut short by the
// end of the geometry.
TEST(VectorTile, LongRunsAcrossDeltaLengthsTheBoundAndTheEnd) {
    struct Case {
        const char* what;
        TilePoint start;
        std::vector<std::pair<int, int>> deltas;  // of one LineTo
        std::size_t cut = 0;                       // values dropped from the end
        const char* error = nullptr;               // null: decodes
    };
    std::vector<std::pair<int, int>> one_byte, mixed, up, down, to_bound;
    // dx runs from -3 to 3 and dy from -63 to 63. Zigzag maps -64 to 63 onto 0 to 127, so each of
    // these numbers takes one byte.
    for (int i = 0; i < 300; ++i) one_byte.push_back({i % 7 - 3, (i * 13) % 127 - 63});
    // Each third delta is long: 5000 - i and -70 - i need two bytes, so a reader that handles
    // short numbers in bulk has to change over and back within one run.
    for (int i = 0; i < 300; ++i) mixed.push_back(i % 3 ? std::pair{i % 5 - 2, 1} : std::pair{5000 - i, -70 - i});
    // 63 and -64 are the ends of the one-byte range, so this run and the next approach the bound
    // as fast as one-byte deltas can.
    for (int i = 0; i < 20; ++i) up.push_back({63, 0});
    for (int i = 0; i < 20; ++i) down.push_back({1, -64});
    for (int i = 0; i < 20; ++i) to_bound.push_back({-1, 50});
    // The first bound run starts at 998740 and gains 20 * 63 = 1260, ending on 1000000 exactly,
    // which is allowed. The run from 999000 reaches 1000008 at its sixteenth step, so it goes past
    // the bound in the middle of the run.
    const Case cases[] = {
        {"300 one-byte deltas", {2000, 2000}, one_byte},
        {"one-byte and longer deltas", {0, 0}, mixed},
        {"one-byte steps to the bound itself", {999937 - 19 * 63, 5}, up},
        {"to the bound along y", {7, 1000000 - 20 * 50}, to_bound},
        {"one-byte steps past the bound", {999000, 0}, up, 0, "bad geometry"},
        {"one-byte steps past the negative bound", {0, -999000}, down, 0, "bad geometry"},
        {"a run cut inside a point", {10, 10}, one_byte, 1, "truncated"},
        {"a run cut between points", {10, 10}, one_byte, 2, "truncated"},
        {"a long run cut after its first half", {10, 10}, one_byte, 300, "truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint64_t> g = {cmd(1, 1), zz(c.start.x), zz(c.start.y), cmd(2, c.deltas.size())};
        std::vector<TilePoint> want = {c.start};
        for (auto [dx, dy] : c.deltas) {
            g.push_back(zz(dx));
            g.push_back(zz(dy));
            want.push_back({want.back().x + dx, want.back().y + dy});
        }
        // The LineTo count stays as it was while numbers are taken off the end: 1 leaves half a
        // point, 2 a whole point too few, and 300 half of the 600 numbers.
        g.resize(g.size() - c.cut);
        LayerWriter l("transportation");
        l.feature(2, {}, g);
        std::vector<TileLayer> out;
        std::string err;
        const bool ok = kvo::decode_vector_tile(zwtest::tile_of({l.build()}), out, err);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, std::string("vector tile: ") + c.error);
            continue;
        }
        ASSERT_TRUE(ok) << err;
        ASSERT_EQ(out.at(0).features.size(), 1u);
        EXPECT_EQ(parts(out[0].features[0]), std::vector<std::vector<TilePoint>>{want});
    }
    // A count far beyond the bytes given fails at their end, and takes no room for it.
    LayerWriter l("transportation");
    l.feature(2, {}, {cmd(1, 1), zz(1), zz(1), cmd(2, std::uint64_t{1} << 40), zz(1), zz(1)});
    std::vector<TileLayer> out;
    std::string err;
    EXPECT_FALSE(kvo::decode_vector_tile(zwtest::tile_of({l.build()}), out, err));
    EXPECT_EQ(err, "vector tile: truncated");
}

// A tile decoded into a list that holds the previous tile gives what a fresh
// list gets; the storage of a layer that nothing else holds is taken again,
// and a copy kept of the previous tile stays whole.
TEST(VectorTile, DecodingAgainReusesStorageAndSparesHeldCopies) {
    // Builds three layers in a fixed order: transportation at 0, an empty place at 1 and building
    // at 2, which the checks below index. Counts and the length of the name are free, so the
    // second tile can be much larger than the first.
    const auto tile = [](int roads, int houses, const char* name) {
        LayerWriter tr("transportation"), bld("building");
        for (int i = 0; i < roads; ++i)
            tr.feature(2, {{"class", zwtest::vstr(i % 2 ? "primary" : "minor")}, {"name", zwtest::vstr(name)}},
                       zwtest::GeomWriter().part({{i, 0}, {i + 5, 9}, {i + 300, 400}}, false).v);
        for (int i = 0; i < houses; ++i)
            bld.feature(3, {{"render_height", zwtest::vdouble(4.0 + i)}},
                        zwtest::GeomWriter()
                            .part({{10 * i, 0}, {10 * i + 8, 0}, {10 * i + 8, 8}}, true)
                            .part({{10 * i + 2, 2}, {10 * i + 2, 4}, {10 * i + 4, 4}}, true)
                            .v);
        return zwtest::tile_of({tr.build(), LayerWriter("place").build(), bld.build()});
    };
    const auto small = tile(3, 2, "Small Street"), large = tile(400, 900, "A street of a much longer name");
    std::vector<TileLayer> out;
    std::string err;
    ASSERT_TRUE(kvo::decode_vector_tile(small, out, err)) << err;
    // Just the address is kept, not a share of the storage, as a second owner would stop the
    // decoder from reusing it.
    const kvo::TileLayerStorage* const first = out[0].storage.get();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(kvo::decode_vector_tile(large, out, err)) << err;
    EXPECT_EQ(out[0].storage.get(), first);
    expect_same_layers(out, decode_ok(large));

    const std::vector<TileLayer> held = out;  // shares the storage
    for (const auto* bytes : {&small, &large, &small}) {
        ASSERT_TRUE(kvo::decode_vector_tile(*bytes, out, err)) << err;
        // held still shares the storage of the large tile, so the decoder must take other storage
        // for both layers; writing into the old one would change the copy.
        EXPECT_NE(out[0].storage.get(), held[0].storage.get());
        EXPECT_NE(out[2].storage.get(), held[2].storage.get());
        expect_same_layers(out, decode_ok(*bytes));
    }
    expect_same_layers(held, decode_ok(large));
}

TEST(VectorTile, ReaderOperations) {
    // 0x96 0x01 is 22 + 1 * 128 = 150, 3 is the length of abc, the four zeros are a fixed 32-bit
    // value and 0x7f is a one-byte varint.
    const std::vector<std::uint8_t> b = {0x96, 0x01, 0x03, 'a', 'b', 'c', 0, 0, 0, 0, 0x7f};
    kvo::ProtoReader r(b);
    EXPECT_EQ(r.read_varint(), 150u);
    auto s = r.read_bytes(r.read_varint());
    EXPECT_EQ(std::string(s.begin(), s.end()), "abc");
    // skip takes a wire type, not a byte count: 5 means a fixed 32-bit value, so the position goes
    // from 6 to 10.
    r.skip(5);
    EXPECT_EQ(r.position, 10u);
    // Wire type 1 needs eight bytes and one is left. The failed skip must leave the position at
    // 10, so that the varint skip that follows still finds its one byte.
    EXPECT_THROW(r.skip(1), std::runtime_error);
    r.skip(0);
    EXPECT_TRUE(r.at_end());
    try {
        r.read_bytes(1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "truncated");
    }
}

// Every prefix and many byte flips of a valid tile: never a crash, never an
// out-of-bounds read (the sanitizers watch), and a failure always clears.
TEST(VectorTile, DamagedCopiesNeverCrash) {
    using zwtest::vstr;
    LayerWriter tr("transportation"), bld("building");
    tr.feature(2, {{"class", vstr("primary")}, {"oneway", zwtest::vsint(-1)}, {"layer", zwtest::vfloat(1.0f)}},
               zwtest::GeomWriter().part({{0, 0}, {100, 50}, {4000, 4000}}, false).v);
    bld.feature(3, {{"render_height", zwtest::vdouble(10.0)}},
                zwtest::GeomWriter().part({{10, 10}, {20, 10}, {20, 20}}, true).part({{12, 12}, {12, 14}, {14, 14}}, true).v);
    const auto good = zwtest::tile_of({tr.build(), bld.build()});
    decode_ok(good);
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so a failing run can be repeated. The low
    // bits of such a generator repeat quickly and are shifted away.
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (std::size_t n = 0; n < good.size(); ++n) {
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        std::vector<TileLayer> out;
        std::string err;
        // Some prefixes are good tiles, the empty one and the one that ends after the first layer
        // for example, so success is allowed and only failures are checked.
        if (!kvo::decode_vector_tile(cut, out, err)) {
            EXPECT_TRUE(out.empty());
        }
    }
    for (int i = 0; i < 4000; ++i) {
        auto bad = good;
        // The limit is drawn again on each pass, which gives one to three changed bytes. A change
        // may hit the same byte twice or write the value already there.
        for (int k = 0; k < 1 + int(rnd() % 3); ++k) bad[rnd() % bad.size()] = static_cast<std::uint8_t>(rnd());
        std::vector<TileLayer> out;
        std::string err;
        if (!kvo::decode_vector_tile(bad, out, err)) {
            EXPECT_TRUE(out.empty());
            // rfind with start 0 looks only at the beginning of the text, so this tests for the
            // prefix.
            EXPECT_EQ(err.rfind("vector tile: ", 0), 0u);
        }
    }
}

// ---------------------------------------------------------------------------
// Hostile tiles: decoding time grows with the tile, and the texts the
// features keep stay within 64 times the tile's size plus 1 MiB.

// One feature of one line part: MoveTo, then `commands` LineTo of count 1.
std::vector<std::uint8_t> long_line_tile(std::size_t commands) {
    std::vector<std::uint64_t> g = {cmd(1, 1), zz(0), zz(0)};
    g.reserve(3 + 3 * commands);
    for (std::size_t i = 0; i < commands; ++i) {
        g.push_back(cmd(2, 1));
        g.push_back(zz(i % 2 ? -1 : 1));
        g.push_back(zz(1));
    }
    LayerWriter l("transportation");
    l.feature(2, {}, g);
    return zwtest::tile_of({l.build()});
}

// The same line as long_line_tile, its points in one LineTo command.
std::vector<std::uint8_t> one_command_line_tile(std::size_t points) {
    std::vector<std::uint64_t> g = {cmd(1, 1), zz(0), zz(0), cmd(2, points)};
    g.reserve(4 + 2 * points);
    for (std::size_t i = 0; i < points; ++i) {
        g.push_back(zz(i % 2 ? -1 : 1));
        g.push_back(zz(1));
    }
    LayerWriter l("transportation");
    l.feature(2, {}, g);
    return zwtest::tile_of({l.build()});
}

// `features` line features of `layer`, each tagged with one `bytes`-long name
// (and class `cls`); the value is stored once in the tile.
std::vector<std::uint8_t> shared_text_tile(const std::string& layer, const std::string& cls, std::size_t features,
                                           std::size_t bytes) {
    LayerWriter l(layer);
    const std::string text(bytes, 'n');
    const auto g = zwtest::GeomWriter().part({{0, 0}, {1, 1}}, false).v;
    for (std::size_t i = 0; i < features; ++i) l.feature(2, {{"class", zwtest::vstr(cls)}, {"name", zwtest::vstr(text)}}, g);
    return zwtest::tile_of({l.build()});
}

// One feature whose tags hold the pair (name, an 8 KB text) `repeats` times.
std::vector<std::uint8_t> repeated_pair_tile(std::size_t repeats) {
    LayerWriter l("transportation");
    // Keys and values are set directly, so index 0 is valid in both tables and each tag pair (0,
    // 0) names the same 8 KB text.
    l.keys = {"name"};
    l.values = {zwtest::vstr(std::string(8192, 'r')).b};
    Pb f;
    std::vector<std::uint64_t> tags;
    for (std::size_t i = 0; i < repeats; ++i) tags.insert(tags.end(), {0, 0});
    f.packed(2, tags).u(3, 2).packed(4, zwtest::GeomWriter().part({{0, 0}, {5, 5}}, false).v);
    l.features.push_back(f);
    return zwtest::tile_of({l.build()});
}

double seconds_to_decode(const std::vector<std::uint8_t>& bytes, std::vector<TileLayer>& out, std::string& err) {
    const auto t0 = std::chrono::steady_clock::now();
    kvo::decode_vector_tile(bytes, out, err);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(VectorTileBounds, LongPartOfShortLineToCommandsDecodesInLinearTime) {
    const auto bytes = long_line_tile(200000);
    const auto reference = one_command_line_tile(200000);
    std::vector<TileLayer> out, same;
    std::string err;
    // Measured against the same points in one command, in turns and the
    // quickest of five each, so that the load of the machine slows both
    // alike: a linear decoder stays within a few times the reference, one
    // whose cost grows with the square of the commands is thousands of times
    // slower.
    double s = 1e9, ref = 1e9;
    for (int turn = 0; turn < 5; ++turn) {
        s = std::min(s, seconds_to_decode(bytes, out, err));
        ref = std::min(ref, seconds_to_decode(reference, same, err));
    }
    ASSERT_EQ(out.size(), 1u) << err;
    ASSERT_EQ(out[0].features.size(), 1u);
    ASSERT_EQ(out[0].features[0].rings.size(), 1u);
    const auto& ring = out[0].features[0].rings[0];
    ASSERT_EQ(ring.size(), 200001u);
    // After 200,000 steps the alternating x is back at 0 and y has grown to 200000; with the
    // MoveTo point that makes 200,001.
    EXPECT_EQ(ring.back(), (TilePoint{0, 200000}));
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(points(same[0].features[0].rings[0]), points(ring));
    EXPECT_LT(s, 20 * ref + 0.05) << "200,000 LineTo commands took " << s << " s, one command of as many points "
                                   << ref << " s";
}

TEST(VectorTileBounds, TextBeyondTheBoundFailsAndEmptiesTheOutput) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool ok;
        std::size_t features;
    };
    // 900 names of 1024 bytes are 921,600 bytes and fit into the fixed 1 MiB even before the
    // tile's size counts. Copying the repeated pair each time would take 100,000 * 8192 bytes,
    // over 800 MB.
    const Case cases[] = {
        // 10,000 features share one 8 KB name: a 138 KB tile asking for 80 MB.
        {"8 KB name on 10,000 features", shared_text_tile("transportation", "minor", 10000, 8192), false, 0},
        // Within the bound: 1 MiB plus 64 times the tile.
        {"1 KB name on 900 features", shared_text_tile("transportation", "minor", 900, 1024), true, 900},
        // Dropped points of interest keep no text, so they use none of the bound.
        {"8 KB name on 10,000 dropped poi", shared_text_tile("poi", "cafe", 10000, 8192), true, 0},
        // The last pair wins and is copied once.
        {"one pair repeated 100,000 times", repeated_pair_tile(100000), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TileLayer> out;
        std::string err = "untouched";
        const double s = seconds_to_decode(c.bytes, out, err);
        EXPECT_LT(s, 1.0);
        if (!c.ok) {
            EXPECT_EQ(err, "vector tile: too much text");
            EXPECT_TRUE(out.empty());
            continue;
        }
        EXPECT_EQ(err, "untouched");
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].features.size(), c.features);
        if (c.features == 1) {
            EXPECT_EQ(out[0].features[0].name, std::string(8192, 'r'));
        }
    }
}

// A gzip tile of `features` empty feature messages (two bytes each) in the
// building layer, with a field of noise that the decoder skips so that the
// stream inflates by about 50 times, within the inflate cap: some tens of
// kilobytes that ask for hundreds of megabytes of records.
std::vector<std::uint8_t> empty_features_tile(std::size_t features) {
    Pb layer;
    layer.str(1, "building");
    // 0x12 is field 2 with a length, and the 0x00 says that length is zero: a feature that costs
    // two bytes in the tile and a full record once decoded.
    for (std::size_t i = 0; i < features; ++i) layer.raw({0x12, 0x00});
    // One byte of noise for every 50 bytes of features: 2,000,000 features are 4,000,000 bytes and
    // get 80,000 of noise. Noise hardly compresses, so it sets the size of the gzip stream.
    std::vector<std::uint8_t> noise(features * 2 / 50);
    std::uint32_t seed = 777;
    for (auto& b : noise) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    auto tile = zwtest::tile_of({layer});
    Pb skipped;
    skipped.bytes(5, noise);
    tile.insert(tile.end(), skipped.b.begin(), skipped.b.end());
    const std::string packed = zwtest::gzip(std::string(tile.begin(), tile.end()));
    return {packed.begin(), packed.end()};
}

// `features` building squares of a city tile, scattered and of varied sizes
// and heights, as gzip.
std::vector<std::uint8_t> city_buildings_tile(std::size_t features) {
    LayerWriter l("building");
    std::uint32_t seed = 12345;
    // The comma operator first advances the seed and then returns a number from 0 to 3999, taken
    // from above its lowest eight bits.
    const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 4000; };
    for (std::size_t i = 0; i < features; ++i) {
        // x and y are below 4000 and the sides are 4 to 43 units, so each square ends at 4042 at
        // most and stays inside the 4096 units of the tile.
        const std::int64_t x = next(), y = next(), w = 4 + next() % 40, h = 4 + next() % 40;
        const auto g = zwtest::GeomWriter().part({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, true).v;
        l.feature(3, {{"render_height", zwtest::vint(static_cast<std::int64_t>(3 + next() % 30))}}, g);
    }
    const auto tile = zwtest::tile_of({l.build()});
    const std::string packed = zwtest::gzip(std::string(tile.begin(), tile.end()));
    return {packed.begin(), packed.end()};
}

// The features of a tile and their geometry room cost at most 128 times its
// stored bytes plus 32 MiB: a tile of the size of a dense city one decodes,
// plain or gzip, a small gzip tile of millions of empty features is refused.
TEST(VectorTileBounds, FeaturesBeyondTheBoundFailAndEmptyTheOutput) {
    const auto plain_empty = [](std::size_t n) {
        Pb layer;
        layer.str(1, "building");
        // At two bytes a feature the plain tile earns 2 * 128 = 256 bytes of room for each record.
        for (std::size_t i = 0; i < n; ++i) layer.raw({0x12, 0x00});
        return zwtest::tile_of({layer});
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t features;  // 0: refused
    };
    // The last two rows differ in what counts as size: a plain tile pays with its full length, the
    // gzip one with its compressed bytes, about 50 times fewer than it inflates to.
    const Case cases[] = {
        {"60,000 city buildings, gzip", city_buildings_tile(60000), 60000},
        {"150,000 empty features, gzip (within the fixed part)", empty_features_tile(150000), 150000},
        // A plain tile pays for its records with its own bytes.
        {"1,000,000 empty features, plain", plain_empty(1000000), 1000000},
        {"2,000,000 empty features, gzip", empty_features_tile(2000000), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TileLayer> out(1);
        std::string err = "untouched";
        const bool ok = kvo::decode_vector_tile(c.bytes, out, err);
        if (c.features == 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, "vector tile: too many features");
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_TRUE(ok) << err;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].features.size(), c.features);
    }
    const auto city = decode_ok(city_buildings_tile(10));
    ASSERT_EQ(city.size(), 1u);
    ASSERT_EQ(city[0].features.size(), 10u);
    EXPECT_EQ(city[0].features[0].rings.size(), 1u);
    EXPECT_EQ(city[0].features[0].rings[0].size(), 4u);
    EXPECT_GE(city[0].features[0].render_height, 3.0);
}

// Reports how far the process's peak memory grew while decoding one hostile
// tile; run as a child so that nothing else has touched the heap.
TEST(VectorTileBoundsChild, PeakMemory) {
    const char* which = std::getenv("ZW_VT_CHILD");
    // In an ordinary run the variable is missing and the test passes at once; the test below sets
    // it for the child.
    if (!which) return;  // does its work only as a child process
    const std::string w = which;
    const auto bytes = w == "shared"  ? shared_text_tile("transportation", "minor", 10000, 8192)
                       : w == "empty" ? empty_features_tile(2000000)
                                      : repeated_pair_tile(100000);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::vector<TileLayer> out;
    std::string err;
    const bool ok = kvo::decode_vector_tile(bytes, out, err);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a high-water mark, in KiB on Linux, so the difference is the growth of the peak
    // and not the memory in use. The parent reads this line back with the same format.
    std::printf("growth %ld ok %d\n", after.ru_maxrss - before.ru_maxrss, ok ? 1 : 0);
    std::fflush(stdout);
}

// (The empty features' tile asks for over 380 MB without the features' bound.)
TEST(VectorTileBounds, HostileTextTilesStayUnder64MiB) {
    for (const char* which : {"shared", "repeated", "empty"}) {
        SCOPED_TRACE(which);
        // Runs this same test program again with a filter for the one child test. A new process
        // matters because the peak never falls, so an earlier test could already have raised it
        // past what the decode needs.
        const zwtest::RunResult r =
            zwtest::run({zwtest::self_path().string(), "--gtest_filter=VectorTileBoundsChild.PeakMemory"}, {},
                        {std::string("ZW_VT_CHILD=") + which});
        ASSERT_EQ(r.status, 0) << r.err;
        long kib = -1;
        int ok = -1;
        // The child's output also holds the test framework's own lines, so the report is searched
        // for and not expected at the start.
        const auto at = r.out.find("growth ");
        ASSERT_NE(at, std::string::npos) << r.out;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "growth %ld ok %d", &kib, &ok), 2) << r.out;
        // Of the three only the repeated pair decodes; the shared name runs into the text bound
        // and the empty features into the feature bound.
        EXPECT_EQ(ok, std::string(which) == "repeated" ? 1 : 0);
        EXPECT_LT(kib, 64 * 1024) << "peak memory grew by " << kib << " KiB";
    }
}

}  // namespace
