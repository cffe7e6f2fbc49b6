/*
 * Checks how decoded vector tile features become map objects in metres north and east of a session
 * origin. Most tests build a small layer by hand, pass it through convert and compare the
 * resulting lists with values from local_of, which works the projection out a second time instead
 * of calling the code under test. The tables fix the class rules, and the geometry tests fix which
 * tile keeps a shape on a border, so that neighbours neither lose nor double it. The last test
 * runs the full path from GeoJSON through ogr2ogr and the tile decoder to the finished map.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "map/vector_map.hpp"
#include "map/vector_tile.hpp"
#include "testing/test_support.hpp"

namespace {

using kvo::TileFeature;
using kvo::TileLayer;
using kvo::TilePoint;
using kvo::VectorMap;

// The session origin lies inside tile 14/8647/5556.
const kvo::GeoPoint kOrigin{50.0, 10.0, 0.0};
// At zoom 14 column 8647 starts at longitude 8647 / 16384 * 360 - 180, about 9.99756, so the
// origin at longitude 10 is about 455 of the 4096 units east of the tile's left edge.
constexpr int kZ = 14, kX = 8647, kY = 5556, kE = 4096;

// Local metres of a tile point, written out from the Web Mercator formulas.
std::pair<double, double> local_of(double px, double py, int extent = kE, int x = kX, int y = kY) {
    const double n = std::pow(2.0, kZ);
    // Inverse Mercator: row position 0 is the north end and n the south end, which is why the
    // fraction is turned over with 1 - 2 * t before sinh and atan. Latitude is not linear in py,
    // so it cannot be interpolated between the tile edges.
    const double lat = std::atan(std::sinh(M_PI * (1.0 - 2.0 * (y + py / extent) / n))) * 180.0 / M_PI;
    const double lon = 360.0 * (x + px / extent) / n - 180.0;
    // The pair is north first, then east. Degrees of longitude are scaled with the cosine of the
    // origin's latitude, 50, and not of the point's own, so a given px has the same east value in
    // every row of the tile.
    return {(lat - 50.0) * 111319.49, (lon - 10.0) * 111319.49 * std::cos(50.0 * M_PI / 180.0)};
}

// Points lie flat in the list as north, east, north, east, so point i uses entries 2 * i and 2 * i
// + 1. The tolerance of 1 cm is far below one tile unit of about 38 cm, so a result one unit off
// would be noticed.
void expect_point(const std::vector<float>& pts, std::size_t i, double px, double py, int extent = kE) {
    // A failed ASSERT leaves only this helper, not the calling test; it is here to keep the two
    // reads below inside the list.
    ASSERT_LT(2 * i + 1, pts.size());
    auto [n, e] = local_of(px, py, extent);
    EXPECT_NEAR(pts[2 * i], n, 0.01) << "point " << i << " north";
    EXPECT_NEAR(pts[2 * i + 1], e, 0.01) << "point " << i << " east";
}

TileFeature feature(std::uint32_t type, std::vector<std::vector<TilePoint>> rings) {
    TileFeature f;
    f.type = type;
    // The feature outlives the rings argument, so callers count on it still holding its points
    // after this function returns.
    f.set_rings(rings);
    return f;
}

// The feature looks at `cls`: a literal or a text that outlives it.
TileFeature road(std::string_view cls, std::vector<std::vector<TilePoint>> rings = {{{100, 100}, {200, 300}}}) {
    TileFeature f = feature(2, std::move(rings));
    f.class_name = cls;
    return f;
}

// Runs one hand-made layer through add_tile_features as if it were the whole tile kX, kY. The
// layer list ends with this call while the map is returned, so what the tests read from the map
// must not depend on the list.
VectorMap convert(const std::string& layer_name, std::vector<TileFeature> features, int extent = kE) {
    std::vector<TileLayer> layers(1);
    layers[0].name = layer_name;
    layers[0].extent = extent;
    layers[0].features = std::move(features);
    VectorMap map{};
    kvo::add_tile_features(map, kOrigin, kZ, kX, kY, layers);
    return map;
}

TEST(VectorMap, RingToLocalProjectsTilePoints) {
    const kvo::TileFrame tile{kOrigin, kZ, kX, kY, kE};
    const auto pts = kvo::ring_to_local(std::vector<TilePoint>{{0, 0}, {4096, 0}, {4096, 4096}, {1234, 567}}, tile);
    ASSERT_EQ(pts.size(), 8u);
    expect_point(pts, 0, 0, 0);
    expect_point(pts, 1, 4096, 0);
    expect_point(pts, 2, 4096, 4096);
    expect_point(pts, 3, 1234, 567);
    // North decreases downwards in the tile, east grows to the right; a tile
    // at zoom 14 and latitude 50 is about 1570 m wide.
    EXPECT_LT(pts[4], pts[0]);
    // A tile spans 360 / 16384 degrees of longitude, about 0.02197; times 111319.49 and the cosine
    // of 50 degrees that is roughly 1572 m. Longitude is linear in px, so the tolerance can stay
    // at 1 cm.
    EXPECT_NEAR(pts[3] - pts[1], 360.0 / 16384 * 111319.49 * std::cos(50.0 * M_PI / 180.0), 0.01);
    EXPECT_NEAR(pts[0] - pts[4], 1573.0, 5.0);
    // A point at the origin's own coordinates is at (0, 0).
    const double tx = 190.0 / 360.0 * 16384, ty = (1 - std::asinh(std::tan(50.0 * M_PI / 180)) / M_PI) / 2 * 16384;
    // This checks local_of itself, on which expect_point rests: tx is about 8647.111, so px is
    // about 455.1, and the result must fall back on the origin.
    auto [n, e] = local_of((tx - kX) * kE, (ty - kY) * kE);
    EXPECT_NEAR(n, 0.0, 1e-6);
    EXPECT_NEAR(e, 0.0, 1e-6);
}

// ---------------------------------------------------------------------------
// Lines.

struct LineCase {
    const char* layer;
    const char* cls;
    const char* subclass;
    const char* service;
    const char* surface;
    bool ramp;
    int oneway;
    int layer_attr;
    const char* brunnel;
    // expected; road_class 0 means dropped
    int road_class;
    float width;
    int lanes;
    // Expected direction flag, 0 or 1. An input of -1 comes out as 1 because the points are turned
    // round instead, and a ramp with input 0 and no surface given comes out as 1 as well.
    int oneway_out;
    // For rail lines this follows the service: siding 1, yard 2, spur 3, crossover 4, and without
    // a service 0 for subclass rail but 8 for tram. Roads and paths expect 8, waterways and
    // runways 0.
    int track_kind;
    // The level is held between 1 and 5: a bridge with layer 0 or -2 expects 1, one with layer 3
    // expects 3 and one with layer 7 expects 5.
    int bridge_layer;  // > 0: in bridges
};

TEST(VectorMap, LineClassAndWidthTable) {
    // Rows that differ in one input show which rule decides. A plain primary is class 8 and 8.5
    // wide; as a ramp it is class 1, 5.0 wide with one lane, and with an unpaved surface it is
    // class 2 and 8.0 wide. The tunnel rows expect nothing at all, whatever their layer.
    const std::vector<LineCase> cases = {
        {"waterway", "river", "", "", "", false, 0, 0, "", 5, 8.0f, 0, 0, 0, 0},
        {"waterway", "canal", "", "", "", false, 1, 0, "", 5, 5.0f, 0, 0, 0, 0},
        {"waterway", "stream", "", "", "", false, 0, 0, "", 5, 2.5f, 0, 0, 0, 0},
        {"waterway", "ditch", "", "", "", false, 0, 0, "", 5, 1.5f, 0, 0, 0, 0},
        {"waterway", "river", "", "", "", false, 0, 3, "bridge", 5, 8.0f, 0, 0, 0, 0},  // not a bridge
        {"waterway", "river", "", "", "", false, 0, 0, "tunnel", 0, 0, 0, 0, 0, 0},
        {"aeroway", "runway", "", "", "", false, 0, 0, "", 1, 30.0f, 0, 0, 0, 0},
        {"aeroway", "taxiway", "", "", "", false, 0, 0, "", 1, 12.0f, 0, 0, 0, 0},
        {"aeroway", "apron", "", "", "", false, 0, 0, "", 0, 0, 0, 0, 0, 0},
        {"transportation", "rail", "rail", "", "", false, 0, 0, "", 4, 3.6f, 0, 0, 0, 0},
        {"transportation", "rail", "rail", "siding", "", false, 0, 0, "", 4, 3.6f, 0, 0, 1, 0},
        {"transportation", "rail", "rail", "yard", "", false, 0, 0, "", 4, 3.6f, 0, 0, 2, 0},
        {"transportation", "rail", "rail", "spur", "", false, 0, 0, "", 4, 3.6f, 0, 0, 3, 0},
        {"transportation", "rail", "tram", "crossover", "", false, 0, 0, "", 4, 3.6f, 0, 0, 4, 0},
        {"transportation", "rail", "tram", "", "", false, 0, 0, "", 4, 3.6f, 0, 0, 8, 0},
        {"transportation", "transit", "subway", "", "", false, 0, 0, "", 4, 3.6f, 0, 0, 8, 0},
        {"transportation", "transit", "light_rail", "", "", false, 0, 2, "", 4, 3.0f, 0, 0, 8, 0},
        {"transportation", "transit", "subway", "", "", false, 0, -1, "", 0, 0, 0, 0, 0, 0},
        {"transportation", "path", "cycleway", "", "", false, 0, 0, "", 3, 2.5f, 0, 0, 8, 0},
        {"transportation", "path", "pedestrian", "", "", false, 0, 0, "", 3, 2.5f, 0, 0, 8, 0},
        {"transportation", "path", "footway", "", "", false, 0, 0, "", 3, 1.6f, 0, 0, 8, 0},
        {"transportation", "path", "platform", "", "", false, 0, 0, "tunnel", 0, 0, 0, 0, 0, 0},
        {"transportation", "motorway", "", "", "", false, 0, 0, "", 8, 10.5f, 2, 0, 8, 0},
        {"transportation", "trunk", "", "", "paved", false, 1, 0, "", 8, 10.5f, 2, 1, 8, 0},
        {"transportation", "motorway", "", "", "", true, 0, 0, "", 1, 6.75f, 1, 1, 8, 0},
        {"transportation", "primary", "", "", "", false, 0, 0, "", 8, 8.5f, 2, 0, 8, 0},
        {"transportation", "primary", "", "", "", true, 0, 0, "", 1, 5.0f, 1, 1, 8, 0},
        {"transportation", "secondary", "", "", "", false, 0, 0, "", 8, 8.0f, 2, 0, 8, 0},
        {"transportation", "raceway", "", "", "", true, 0, 0, "", 1, 4.5f, 1, 1, 8, 0},
        {"transportation", "tertiary", "", "", "", false, 1, 0, "", 8, 7.0f, 2, 1, 8, 0},
        {"transportation", "tertiary", "", "", "", true, 0, 0, "", 1, 3.75f, 1, 1, 8, 0},
        {"transportation", "minor", "", "", "", false, 0, 0, "", 1, 5.5f, 0, 0, 8, 0},
        {"transportation", "busway", "", "", "", false, 1, 0, "", 1, 4.5f, 0, 1, 8, 0},
        {"transportation", "service", "", "", "", false, 0, 0, "", 1, 4.0f, 0, 0, 8, 0},
        {"transportation", "service", "", "", "", false, 1, 0, "", 1, 3.5f, 0, 1, 8, 0},
        {"transportation", "track", "", "", "paved", false, 0, 0, "", 1, 3.0f, 0, 0, 8, 0},
        {"transportation", "track", "", "", "", false, 0, 0, "", 2, 3.0f, 0, 0, 8, 0},
        {"transportation", "track", "", "", "gravel", false, 1, 0, "", 2, 3.0f, 0, 1, 8, 0},
        {"transportation", "motorway", "", "", "unpaved", true, 0, 0, "", 2, 8.0f, 0, 0, 8, 0},
        {"transportation", "primary", "", "", "unpaved", false, 1, 0, "", 2, 8.0f, 0, 1, 8, 0},
        {"transportation", "raceway", "", "", "unpaved", false, 0, 0, "", 2, 8.0f, 0, 0, 8, 0},
        {"transportation", "tertiary", "", "", "unpaved", false, 0, 0, "", 2, 7.0f, 0, 0, 8, 0},
        {"transportation", "minor", "", "", "unpaved", false, 1, 0, "", 2, 4.5f, 0, 1, 8, 0},
        {"transportation", "service", "", "", "unpaved", false, 0, 0, "", 2, 4.0f, 0, 0, 8, 0},
        {"transportation", "ferry", "", "", "", false, 0, 0, "", 0, 0, 0, 0, 0, 0},
        {"transportation", "primary", "", "", "", false, 0, 0, "tunnel", 0, 0, 0, 0, 0, 0},
        {"transportation", "primary", "", "", "", false, 0, 0, "bridge", 8, 8.5f, 2, 0, 8, 1},
        {"transportation", "primary", "", "", "", false, 0, -2, "bridge", 8, 8.5f, 2, 0, 8, 1},
        {"transportation", "rail", "rail", "", "", false, 0, 3, "bridge", 4, 3.6f, 0, 0, 0, 3},
        {"transportation", "path", "footway", "", "", false, 0, 7, "bridge", 3, 1.6f, 0, 0, 8, 5},
        {"transportation", "minor", "", "", "", true, -1, 0, "ford", 1, 4.5f, 0, 1, 8, 0},
        {"landcover", "wood", "", "", "", false, 0, 0, "", 0, 0, 0, 0, 0, 0},  // lines of area layers
        {"water", "river", "", "", "", false, 0, 0, "", 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        TileFeature f = road(c.cls);
        f.subclass = c.subclass;
        f.service = c.service;
        f.surface = c.surface;
        f.ramp = c.ramp;
        f.oneway = c.oneway;
        f.layer = c.layer_attr;
        f.brunnel = c.brunnel;
        const VectorMap map = convert(c.layer, {f});
        const std::string what = std::string(c.layer) + " " + c.cls + " " + c.subclass + " " + c.service + " " +
                                 c.surface + " ramp " + std::to_string(c.ramp) + " brunnel " + c.brunnel;
        EXPECT_TRUE(map.platforms.empty()) << what;
        if (c.road_class == 0) {
            EXPECT_TRUE(map.lines.empty() && map.bridges.empty()) << what;
            continue;
        }
        const auto& list = c.bridge_layer > 0 ? map.bridges : map.lines;
        ASSERT_EQ(list.size(), 1u) << what;
        // Each kept line goes into exactly one of the two lists; this catches a bridge that is
        // also left among the ordinary lines.
        EXPECT_EQ((c.bridge_layer > 0 ? map.lines : map.bridges).size(), 0u) << what;
        const kvo::RoadLine& l = list[0];
        EXPECT_EQ(l.road_class, c.road_class) << what;
        EXPECT_EQ(l.width, c.width) << what;
        EXPECT_EQ(l.lanes, c.lanes) << what;
        EXPECT_EQ(l.oneway, c.oneway_out) << what;
        EXPECT_EQ(l.track_kind, c.track_kind) << what;
        EXPECT_EQ(l.bridge_layer, c.bridge_layer) << what;
        ASSERT_EQ(l.points.size(), 4u) << what;
    }
}

// Two features with two parts each give four lines, in the order of features and then parts. Only
// the points within a part are turned round; the parts themselves keep their places, so the
// three-point part is still lines[0].
TEST(VectorMap, OnewayMinusOneReversesPoints) {
    TileFeature f = road("primary", {{{100, 100}, {200, 300}, {400, 350}}, {{10, 10}, {20, 20}}});
    f.oneway = -1;
    TileFeature g = f;
    g.oneway = 1;
    const VectorMap map = convert("transportation", {f, g});
    ASSERT_EQ(map.lines.size(), 4u);
    EXPECT_EQ(map.lines[0].oneway, 1);
    expect_point(map.lines[0].points, 0, 400, 350);
    expect_point(map.lines[0].points, 1, 200, 300);
    expect_point(map.lines[0].points, 2, 100, 100);
    expect_point(map.lines[1].points, 0, 20, 20);
    expect_point(map.lines[1].points, 1, 10, 10);
    EXPECT_EQ(map.lines[2].oneway, 1);
    expect_point(map.lines[2].points, 0, 100, 100);
    expect_point(map.lines[2].points, 2, 400, 350);
}

TEST(VectorMap, LinesAreClippedToTheTileSquare) {
    // Leaves through the east edge and comes back: two pieces, cut at px = E.
    {
        // The line leaves at (4096, 1000), runs outside down to y = 2000 and enters again at
        // (4096, 2000). The outside stretch must not become a straight join along the edge, so the
        // result is two lines of two and three points.
        const VectorMap map = convert("transportation", {road("minor", {{{3000, 1000}, {5000, 1000}, {5000, 2000},
                                                                          {3000, 2000}, {2000, 2000}}})});
        ASSERT_EQ(map.lines.size(), 2u);
        ASSERT_EQ(map.lines[0].points.size(), 4u);
        expect_point(map.lines[0].points, 0, 3000, 1000);
        expect_point(map.lines[0].points, 1, 4096, 1000);
        ASSERT_EQ(map.lines[1].points.size(), 6u);
        expect_point(map.lines[1].points, 0, 4096, 2000);
        expect_point(map.lines[1].points, 1, 3000, 2000);
        expect_point(map.lines[1].points, 2, 2000, 2000);
    }
    // Crossing the whole tile diagonally, from outside to outside.
    {
        // Neither end is inside, so looking at the end points alone would drop this segment. Both
        // coordinates grow alike, which puts the cuts exactly on the corners (0, 0) and (4096,
        // 4096).
        const VectorMap map = convert("transportation", {road("minor", {{{-1000, -1000}, {5096, 5096}}})});
        ASSERT_EQ(map.lines.size(), 1u);
        ASSERT_EQ(map.lines[0].points.size(), 4u);
        expect_point(map.lines[0].points, 0, 0, 0);
        expect_point(map.lines[0].points, 1, 4096, 4096);
    }
    struct Case {
        const char* what;
        std::vector<TilePoint> part;
        std::size_t lines;
    };
    // The square is half open: a segment along px = 0 or py = 0 belongs to this tile, one along px
    // = E or py = E to the next. A line needs a segment, so one point gives nothing, while two
    // equal points inside still count as one.
    const std::vector<Case> cases = {
        {"touches the corner only", {{4096, -100}, {4196, 0}}, 0},
        {"ends on the edge from outside", {{-100, 50}, {0, 50}}, 0},
        {"outside", {{5000, 100}, {6000, 200}}, 0},
        {"along px = 0", {{0, 100}, {0, 900}}, 1},
        {"along py = 0", {{100, 0}, {900, 0}}, 1},
        {"along px = E", {{4096, 100}, {4096, 900}}, 0},
        {"along py = E", {{100, 4096}, {900, 4096}}, 0},
        {"along px = E beyond the square", {{4096, -100}, {4096, 5000}}, 0},
        {"zero length inside", {{500, 500}, {500, 500}}, 1},
        {"single point", {{500, 500}}, 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        const VectorMap map = convert("transportation", {road("minor", {c.part})});
        EXPECT_EQ(map.lines.size(), c.lines) << c.what;
        if (c.lines == 1) {
            ASSERT_EQ(map.lines[0].points.size(), 4u) << c.what;
            expect_point(map.lines[0].points, 0, c.part[0].x, c.part[0].y);
            expect_point(map.lines[0].points, 1, c.part[1].x, c.part[1].y);
        }
    }
    // Two neighbouring tiles share the edge between them: a segment along it
    // is kept by exactly one of them.
    {
        // px = 4096 of column kX and px = 0 of column kX + 1 are the same meridian, so both tiles
        // hold the same segment in their own units.
        std::vector<TileLayer> west(1), east(1);
        west[0].name = east[0].name = "transportation";
        west[0].features = {road("minor", {{{4096, 100}, {4096, 900}}})};
        east[0].features = {road("minor", {{{0, 100}, {0, 900}}})};
        VectorMap map{};
        kvo::add_tile_features(map, kOrigin, kZ, kX, kY, west);
        kvo::add_tile_features(map, kOrigin, kZ, kX + 1, kY, east);
        EXPECT_EQ(map.lines.size(), 1u);
    }
    // A segment inside the square after one that left it starts a new piece;
    // consecutive inside segments extend the same piece.
    {
        // Exit and entry both cut at px = 0: the step from 300 to -50 ends the first piece at (0,
        // 100), and the step from -50 to 100 starts the second at (0, 200). The two segments
        // wholly outside add nothing.
        const VectorMap map = convert("transportation",
                                      {road("minor", {{{100, 100}, {200, 100}, {300, 100}, {-50, 100}, {-60, 100},
                                                       {-50, 200}, {100, 200}, {150, 200}}})});
        ASSERT_EQ(map.lines.size(), 2u);
        EXPECT_EQ(map.lines[0].points.size(), 8u);  // 100, 200, 300, clip at 0
        expect_point(map.lines[0].points, 3, 0, 100);
        EXPECT_EQ(map.lines[1].points.size(), 6u);  // clip at 0, 100, 150
        expect_point(map.lines[1].points, 0, 0, 200);
    }
}

TEST(VectorMap, PlatformsAreNotClipped) {
    TileFeature p = road("path", {{{-100, 10}, {5000, 20}}, {{7, 7}}});
    p.subclass = "platform";
    TileFeature poly = feature(3, {{{10, 10}, {20, 10}, {20, 20}}});
    poly.class_name = "path";
    poly.subclass = "platform";
    TileFeature pt = feature(1, {{{10, 10}}});
    pt.class_name = "path";
    pt.subclass = "platform";
    const VectorMap map = convert("transportation", {p, poly, pt});
    // One comes from the line and one from the polygon; the point feature makes none, nor does the
    // one-point part of the line.
    ASSERT_EQ(map.platforms.size(), 2u);
    ASSERT_EQ(map.platforms[0].size(), 4u);
    expect_point(map.platforms[0], 0, -100, 10);
    expect_point(map.platforms[0], 1, 5000, 20);
    EXPECT_EQ(map.platforms[1].size(), 6u);
    EXPECT_TRUE(map.lines.empty());
}

// ---------------------------------------------------------------------------
// Buildings.

TileFeature building(std::vector<std::vector<TilePoint>> rings, double h = 10.0, double min_h = 0.0) {
    TileFeature f = feature(3, std::move(rings));
    f.render_height = h;
    f.render_min_height = min_h;
    return f;
}

// An outer ring in the tile's orientation (positive area with y downwards).
std::vector<TilePoint> square(int x, int y, int s) { return {{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}}; }
// The same square walked the other way round, so its signed area is negative. For side 10 at (0,
// 0) the cross products sum to -200, against +200 for square, and this sign is what marks a hole.
std::vector<TilePoint> hole(int x, int y, int s) { return {{x, y}, {x, y + s}, {x + s, y + s}, {x + s, y}}; }

TEST(VectorMap, BuildingHeightRules) {
    struct Case {
        double h, min_h;
        bool hide;
        bool kept;
    };
    // The height must be above 1 and at most 1000, and the lower height must be below it: 1.0
    // fails and 1.01 passes, 10 over 10 fails and 10 over 9.5 passes. NaN in either value drops
    // the building, while a negative lower height is kept and raised to 0.
    const std::vector<Case> cases = {
        {1.0, 0, false, false},    {1.01, 0, false, true},  {1000.0, 0, false, true}, {1000.5, 0, false, false},
        {10.0, 10.0, false, false}, {10.0, 9.5, false, true}, {10.0, 0, true, false},  {0.0, 0, false, false},
        {NAN, 0, false, false},     {10.0, NAN, false, false}, {10.0, -3.0, false, true},
    };
    for (const auto& c : cases) {
        // The 40 unit square is about 15 m wide and well inside the tile, so neither the area rule
        // nor the centroid rule can interfere.
        TileFeature f = building({square(1000, 1000, 40)}, c.h, c.min_h);
        f.hide_3d = c.hide;
        const VectorMap map = convert("building", {f});
        ASSERT_EQ(map.buildings.size(), c.kept ? 1u : 0u) << c.h << " " << c.min_h << " " << c.hide;
        if (!c.kept) continue;
        const kvo::Building& b = map.buildings[0];
        EXPECT_EQ(b.height, static_cast<float>(c.h));
        EXPECT_EQ(b.min_height, static_cast<float>(std::max(c.min_h, 0.0)));
        EXPECT_EQ(b.kind, 0);
        EXPECT_EQ(b.imported, 0);
        ASSERT_NE(b.outline, nullptr);
        ASSERT_EQ(b.outline->rings.size(), 1u);
        ASSERT_EQ(b.outline->rings[0].size(), 8u);
        expect_point(b.outline->rings[0], 0, 1000, 1000);
        expect_point(b.outline->rings[0], 2, 1040, 1040);
        // In the outline x is north and y is east. North falls as py grows, so min_x comes from
        // the edge at py = 1040 and max_x from the one at py = 1000; east grows with px, so min_y
        // belongs to px = 1000.
        auto [n0, e0] = local_of(1000, 1040);
        auto [n1, e1] = local_of(1040, 1000);
        EXPECT_NEAR(b.outline->min_x, n0, 0.01);  // bounds are up to date
        EXPECT_NEAR(b.outline->max_x, n1, 0.01);
        EXPECT_NEAR(b.outline->min_y, e0, 0.01);
        EXPECT_NEAR(b.outline->max_y, e1, 0.01);
    }
    // Only polygons of the building layer make buildings.
    EXPECT_TRUE(convert("building", {feature(2, {square(10, 10, 40)})}).buildings.empty());
}

TEST(VectorMap, BuildingRingsGroupedBySign) {
    // outer, hole, zero-area ring, short ring, outer, hole first of a feature.
    const VectorMap map = convert(
        "building", {building({square(100, 100, 100), hole(120, 120, 20), {{300, 300}, {310, 310}, {320, 320}},
                               {{0, 0}, {5, 5}}, square(400, 100, 50)}),
                     building({hole(600, 600, 30), square(700, 700, 40)})});
    // The first feature gives two: the square with its hole, then the square at 400. Its collinear
    // ring of area zero and its two-point ring are skipped. The second feature gives two more,
    // because its hole has no outer ring before it and the square after it opens the next polygon.
    ASSERT_EQ(map.buildings.size(), 4u);
    EXPECT_EQ(map.buildings[0].outline->rings.size(), 2u);
    expect_point(map.buildings[0].outline->rings[1], 0, 120, 120);
    EXPECT_EQ(map.buildings[1].outline->rings.size(), 1u);
    expect_point(map.buildings[1].outline->rings[0], 0, 400, 100);
    // A hole before any outer ring starts a polygon of its own.
    EXPECT_EQ(map.buildings[2].outline->rings.size(), 1u);
    expect_point(map.buildings[2].outline->rings[0], 0, 600, 600);
    EXPECT_EQ(map.buildings[3].outline->rings.size(), 1u);
}

TEST(VectorMap, BuildingsDroppedByAreaOrCentroidTile) {
    // One tile unit is about 0.38 m here: 5 units square is below 4 m^2, 6 above.
    {
        // With 0.384 m to the unit, 5 units square is 1.92 m by 1.92 m, about 3.7 m^2, and 6 units
        // square about 5.3 m^2, so the pair brackets the limit.
        const VectorMap small = convert("building", {building({square(1000, 1000, 5)})});
        EXPECT_TRUE(small.buildings.empty());
        const VectorMap ok = convert("building", {building({square(1000, 1000, 6)})});
        ASSERT_EQ(ok.buildings.size(), 1u);
        EXPECT_GT(ok.buildings[0].outline->area(), 4.0);
        kvo::Footprint fp;
        fp.rings = {kvo::ring_to_local(square(1000, 1000, 5), {kOrigin, kZ, kX, kY, kE})};
        EXPECT_LT(fp.area(), 4.0);
    }
    // A 1.9 m by 2 m building with a fine extent: 3.8 m^2 is dropped, 2.1 m by 2 m kept.
    {
        // At 2^20 units to the tile one unit is about 1.5 mm, so rounding to whole units no longer
        // hides differences of 10 cm.
        const int fine = 1048576;
        const double unit_n = std::abs(local_of(0, 1, fine).first - local_of(0, 0, fine).first);
        const double unit_e = std::abs(local_of(1, 0, fine).second - local_of(0, 0, fine).second);
        auto rect = [&](double north_m, double east_m) {
            const int w = static_cast<int>(std::lround(east_m / unit_e));
            const int h = static_cast<int>(std::lround(north_m / unit_n));
            const int x = 300000, y = 300000;
            return std::vector<TilePoint>{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
        };
        EXPECT_TRUE(convert("building", {building({rect(1.9, 2.0)})}, fine).buildings.empty());
        EXPECT_EQ(convert("building", {building({rect(2.1, 2.0)})}, fine).buildings.size(), 1u);
    }
    // Cut by the east edge: the tile that holds the centroid keeps the piece.
    EXPECT_TRUE(convert("building", {building({{{4000, 1000}, {4500, 1000}, {4500, 1100}, {4000, 1100}}})})
                    .buildings.empty());
    // Its middle is at px = (3900 + 4200) / 2 = 4050, still below 4096, while the building in the
    // check before has its middle at 4250 and is dropped.
    EXPECT_EQ(convert("building", {building({{{3900, 1000}, {4200, 1000}, {4200, 1100}, {3900, 1100}}})})
                  .buildings.size(),
              1u);
    EXPECT_TRUE(convert("building", {building({{{1000, -500}, {1100, -500}, {1100, -100}, {1000, -100}}})})
                    .buildings.empty());
}

// ---------------------------------------------------------------------------
// Stations and places of worship.

TEST(VectorMap, StationsAndChurchNames) {
    // Two point parts on purpose: one station is expected, at the first point, and (1, 1) is
    // ignored.
    TileFeature station = feature(1, {{{500, 600}}, {{1, 1}}});
    station.class_name = "railway";
    station.subclass = "halt";
    TileFeature no_geometry = feature(1, {});
    no_geometry.class_name = "railway";
    TileFeature line = feature(2, {{{500, 600}, {600, 600}}});
    line.class_name = "railway";
    VectorMap map = convert("poi", {station, no_geometry, line});
    ASSERT_EQ(map.stations.size(), 1u);
    auto [n, e] = local_of(500, 600);
    EXPECT_NEAR(map.stations[0][0], n, 0.01);
    EXPECT_NEAR(map.stations[0][1], e, 0.01);
    EXPECT_TRUE(map.lines.empty());

    struct Case {
        const char* name;
        const char* subclass;
        bool kept;
    };
    // The subclass must be christian and the name must hold an accepted word. The rows with
    // Baptist and Дім молитви hold the word Church and are still refused, so exclusion wins over
    // acceptance. Letter case matters: church and CHURCH both fail where Church passes.
    const std::vector<Case> cases = {
        {"Церковь Покрова", "christian", true},
        {"St. Mary's Church", "christian", true},
        {"Свято-Троїцький собор", "christian", true},
        {"Костёл св. Анны", "christian", true},
        {"First Baptist Church", "christian", false},
        {"Церква Вефіль", "christian", false},
        {"Дім молитви Church", "christian", false},
        {"church of st. john", "christian", false},  // only the letter case given
        {"CHURCH", "christian", false},
        {"Old Mosque", "christian", false},
        {"", "christian", false},
        {"Church", "muslim", false},
        {"Church", "", false},
    };
    for (const auto& c : cases) {
        TileFeature f = feature(1, {{{100, 200}}});
        f.class_name = "place_of_worship";
        f.subclass = c.subclass;
        f.name = c.name;
        const VectorMap m = convert("poi", {f});
        EXPECT_EQ(m.worship_points.size(), c.kept ? 1u : 0u) << c.name << " / " << c.subclass;
        EXPECT_TRUE(m.stations.empty());
        if (c.kept) {
            auto [wn, we] = local_of(100, 200);
            EXPECT_NEAR(m.worship_points[0][0], wn, 0.01);
            EXPECT_NEAR(m.worship_points[0][1], we, 0.01);
        }
    }
    TileFeature no_point = feature(1, {});
    no_point.class_name = "place_of_worship";
    no_point.subclass = "christian";
    no_point.name = "Church";
    EXPECT_TRUE(convert("poi", {no_point}).worship_points.empty());
}

// ---------------------------------------------------------------------------
// Areas.

TEST(VectorMap, AreaClasses) {
    struct Case {
        const char* layer;
        const char* cls;
        const char* subclass;
        const char* brunnel;
        int cover;  // 0: dropped
    };
    // For grass the subclass decides: scrub and heath give 20, park, allotments, garden and
    // recreation_ground are dropped, and meadow or an empty subclass gives 30. Water is kept on a
    // bridge but not in a tunnel, and beach gives no area.
    const std::vector<Case> cases = {
        {"water", "lake", "", "", 80},         {"water", "river", "", "bridge", 80},
        {"water", "swimming_pool", "", "", 0}, {"water", "lake", "", "tunnel", 0},
        {"landcover", "wood", "", "", 10},     {"landcover", "wetland", "", "", 90},
        {"landcover", "sand", "", "", 60},     {"landcover", "rock", "", "", 60},
        {"landcover", "ice", "", "", 70},      {"landcover", "farmland", "", "", 40},
        {"landcover", "grass", "scrub", "", 20}, {"landcover", "grass", "heath", "", 20},
        {"landcover", "grass", "park", "", 0}, {"landcover", "grass", "allotments", "", 0},
        {"landcover", "grass", "garden", "", 0}, {"landcover", "grass", "recreation_ground", "", 0},
        {"landcover", "grass", "meadow", "", 30}, {"landcover", "grass", "", "", 30},
        {"landcover", "beach", "", "", 0},     {"aeroway", "aerodrome", "", "", 0},
    };
    for (const auto& c : cases) {
        // The outer ring runs from -200 to 4800 on both axes and so crosses all four edges, the
        // second lies inside it and the third has too few points to enclose anything.
        TileFeature f = feature(3, {square(-200, -200, 5000), hole(100, 100, 50), {{1, 1}, {2, 2}}});
        f.class_name = c.cls;
        f.subclass = c.subclass;
        f.brunnel = c.brunnel;
        const VectorMap map = convert(c.layer, {f});
        const std::string what = std::string(c.layer) + " " + c.cls + " " + c.subclass;
        if (c.cover == 0) {
            EXPECT_TRUE(map.areas.empty()) << what;
            continue;
        }
        ASSERT_EQ(map.areas.size(), 1u) << what;
        EXPECT_EQ(map.areas[0].cover_class, c.cover) << what;
        ASSERT_EQ(map.areas[0].rings.size(), 2u) << what;  // the two-point ring is left out
        expect_point(map.areas[0].rings[0], 0, -200, -200);  // not clipped
        expect_point(map.areas[0].rings[0], 2, 4800, 4800);
        expect_point(map.areas[0].rings[1], 0, 100, 100);
    }
    // When no ring has three points, the whole area is dropped rather than kept without rings.
    TileFeature thin = feature(3, {{{1, 1}, {2, 2}}, {{5, 5}}});
    thin.class_name = "lake";
    EXPECT_TRUE(convert("water", {thin}).areas.empty());
    TileFeature point = feature(1, {{{5, 5}}});
    point.class_name = "wood";
    EXPECT_TRUE(convert("landcover", {point}).areas.empty());
}

// ---------------------------------------------------------------------------
// From a GDAL-written tile to local metres.

TEST(VectorMapGdal, TileFromGdalLandsAtItsCoordinates) {
    if (!zwtest::have_program("ogr2ogr")) GTEST_SKIP() << "ogr2ogr not installed";
    const auto dir = zwtest::temp_dir("vector_map_gdal");
    // The road runs east out of tile 14/8647/5556 (east edge near lon 10.01953).
    zwtest::write_file(dir / "tr.geojson", std::string(R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"class":"secondary","oneway":-1},
 "geometry":{"type":"LineString","coordinates":[[10.000,50.000],[10.010,50.001],[10.025,50.001]]}}]})"));
    zwtest::write_file(dir / "bld.geojson", std::string(R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"render_height":9.5},
 "geometry":{"type":"Polygon","coordinates":[[[10.003,50.002],[10.004,50.002],[10.004,50.0025],[10.003,50.0025],[10.003,50.002]]]}}]})"));
    std::string vrt = "<OGRVRTDataSource>\n";
    // A VRT source joins the two files under the layer names that the converter looks for, since
    // each GeoJSON file brings just one layer.
    for (auto [layer, file] : {std::pair{"transportation", "tr"}, {"building", "bld"}})
        vrt += std::string("<OGRVRTLayer name=\"") + layer + "\"><SrcDataSource>" + (dir / file).string() +
               ".geojson</SrcDataSource><SrcLayer>" + file + "</SrcLayer></OGRVRTLayer>\n";
    vrt += "</OGRVRTDataSource>\n";
    zwtest::write_file(dir / "src.vrt", vrt);
    auto res = zwtest::run({"ogr2ogr", "-f", "MVT", (dir / "out").string(), (dir / "src.vrt").string(), "-dsco",
                            "MINZOOM=14", "-dsco", "MAXZOOM=14", "-dsco", "COMPRESS=NO"});
    ASSERT_EQ(res.status, 0) << res.err;
    const auto bytes = zwtest::read_file(dir / "out" / "14" / std::to_string(kX) / (std::to_string(kY) + ".pbf"));
    std::vector<TileLayer> layers;
    std::string err;
    ASSERT_TRUE(kvo::decode_vector_tile(bytes, layers, err)) << err;
    VectorMap map{};
    kvo::add_tile_features(map, kOrigin, kZ, kX, kY, layers);

    // Goes from degrees to metres directly, without tile numbers, so it also catches an error that
    // the converter and local_of might share in their tile maths.
    auto local = [](double lon, double lat) {
        return std::pair{(lat - 50.0) * 111319.49, (lon - 10.0) * 111319.49 * std::cos(50.0 * M_PI / 180.0)};
    };
    ASSERT_EQ(map.lines.size(), 1u);
    const auto& l = map.lines[0];
    EXPECT_EQ(l.road_class, 8);
    EXPECT_EQ(l.oneway, 1);
    ASSERT_EQ(l.points.size(), 6u);
    // Reversed: the clipped end at the tile's east edge comes first.
    const double edge_e = local_of(4096, 0).second;
    EXPECT_NEAR(l.points[1], edge_e, 0.01);
    // Half a metre allows for the tile's own rounding, since one unit is about 0.38 m. The edge
    // value above needs no such room, as the cut falls exactly on px = 4096.
    EXPECT_NEAR(l.points[0], local(10.0, 50.001).first, 0.5);
    auto [n1, e1] = local(10.010, 50.001);
    EXPECT_NEAR(l.points[2], n1, 0.5);
    EXPECT_NEAR(l.points[3], e1, 0.5);
    auto [n2, e2] = local(10.000, 50.000);
    EXPECT_NEAR(l.points[4], n2, 0.5);
    EXPECT_NEAR(l.points[5], e2, 0.5);

    ASSERT_EQ(map.buildings.size(), 1u);
    const auto& fp = *map.buildings[0].outline;
    // x is north here, so latitude 50.002 gives min_x and 50.0025 gives max_x, while the
    // longitudes set the y bounds.
    EXPECT_NEAR(fp.min_x, local(10.003, 50.002).first, 0.5);
    EXPECT_NEAR(fp.max_x, local(10.003, 50.0025).first, 0.5);
    EXPECT_NEAR(fp.min_y, local(10.003, 50.002).second, 0.5);
    EXPECT_NEAR(fp.max_y, local(10.004, 50.002).second, 0.5);
    // 0.0005 degrees north are 55.66 m and 0.001 degrees east are 71.55 m, together about 3983
    // m^2; the tolerance covers corners moved by rounding to tile units.
    EXPECT_NEAR(fp.area(), 55.66 * 71.55, 60.0);
    EXPECT_EQ(map.buildings[0].height, 9.5f);
}

}  // namespace
