// Vector map tiles written by ogr2ogr's MVT driver: single tiles through the
// catalog's template or a TileJSON file with their cache rules, and the map
// of a box from the pieces of loaded data tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "map/vector_map.hpp"

namespace {

namespace fs = std::filesystem;
using loadertest::CacheHomeTest;
using kvo::WorldLoader;

// A primary road and a building in Zurich (tile 14/8579/5737) and a minor
// road on each side of the antimeridian (tiles 14/16383/8953 and 14/0/8953).
const char* const kRoads = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"class":"primary"},"geometry":{"type":"LineString",
 "coordinates":[[8.505,47.370],[8.510,47.372],[8.515,47.371]]}},
{"type":"Feature","properties":{"class":"minor"},"geometry":{"type":"LineString",
 "coordinates":[[179.9960,-16.5],[179.9990,-16.5005]]}},
{"type":"Feature","properties":{"class":"minor"},"geometry":{"type":"LineString",
 "coordinates":[[-179.9990,-16.5],[-179.9960,-16.5005]]}}]})";
const char* const kBuildings = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"render_height":12.5},"geometry":{"type":"Polygon",
 "coordinates":[[[8.5100,47.3700],[8.5104,47.3700],[8.5104,47.3703],[8.5100,47.3703],[8.5100,47.3700]]]}}]})";

void tool(const std::vector<std::string>& argv) {
    const auto r = zwtest::run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

// The tile folder ogr2ogr wrote: root/14/x/y.pbf.
fs::path tile_root() {
    static const fs::path root = [] {
        const fs::path dir = zwtest::temp_dir("vector-tiles-ogr");
        zwtest::write_file(dir / "roads.geojson", std::string(kRoads));
        zwtest::write_file(dir / "buildings.geojson", std::string(kBuildings));
        const std::string gpkg = (dir / "map.gpkg").string();
        tool({"ogr2ogr", "-f", "GPKG", gpkg, (dir / "roads.geojson").string(), "-nln", "transportation"});
        tool({"ogr2ogr", "-update", "-f", "GPKG", gpkg, (dir / "buildings.geojson").string(), "-nln", "building"});
        tool({"ogr2ogr", "-f", "MVT", (dir / "tiles").string(), gpkg, "-dsco", "MINZOOM=14", "-dsco", "MAXZOOM=14",
              "-dsco", "COMPRESS=NO", "-dsco", "FORMAT=DIRECTORY"});
        return dir / "tiles";
    }();
    return root;
}

// The same roads and buildings in the layers of another schema.
fs::path foreign_root() {
    static const fs::path root = [] {
        const fs::path dir = zwtest::temp_dir("vector-tiles-foreign");
        zwtest::write_file(dir / "roads.geojson", std::string(kRoads));
        zwtest::write_file(dir / "buildings.geojson", std::string(kBuildings));
        const std::string gpkg = (dir / "map.gpkg").string();
        tool({"ogr2ogr", "-f", "GPKG", gpkg, (dir / "roads.geojson").string(), "-nln", "streets"});
        tool({"ogr2ogr", "-update", "-f", "GPKG", gpkg, (dir / "buildings.geojson").string(), "-nln", "buildings"});
        tool({"ogr2ogr", "-f", "MVT", (dir / "tiles").string(), gpkg, "-dsco", "MINZOOM=14", "-dsco", "MAXZOOM=14",
              "-dsco", "FORMAT=DIRECTORY"});
        return dir / "tiles";
    }();
    return root;
}

// Layers named as the map stages read them, with the keys of another schema.
fs::path shared_names_root() {
    static const fs::path root = [] {
        const fs::path dir = zwtest::temp_dir("vector-tiles-shared-names");
        zwtest::write_file(dir / "buildings.geojson", std::string(R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"height":12.5,"type":"house"},"geometry":{"type":"Polygon",
 "coordinates":[[[8.5100,47.3700],[8.5104,47.3700],[8.5104,47.3703],[8.5100,47.3703],[8.5100,47.3700]]]}}]})"));
        zwtest::write_file(dir / "water.geojson", std::string(R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"natural":"water"},"geometry":{"type":"Polygon",
 "coordinates":[[[8.5110,47.3700],[8.5114,47.3700],[8.5114,47.3703],[8.5110,47.3703],[8.5110,47.3700]]]}}]})"));
        const std::string gpkg = (dir / "map.gpkg").string();
        tool({"ogr2ogr", "-f", "GPKG", gpkg, (dir / "buildings.geojson").string(), "-nln", "building"});
        tool({"ogr2ogr", "-update", "-f", "GPKG", gpkg, (dir / "water.geojson").string(), "-nln", "water"});
        tool({"ogr2ogr", "-f", "MVT", (dir / "tiles").string(), gpkg, "-dsco", "MINZOOM=14", "-dsco", "MAXZOOM=14",
              "-dsco", "FORMAT=DIRECTORY"});
        return dir / "tiles";
    }();
    return root;
}

fs::path tile_file(int x, int y) { return tile_root() / "14" / std::to_string(x) / (std::to_string(y) + ".pbf"); }

std::string bytes_of(const fs::path& p) {
    const auto b = zwtest::read_file(p);
    return std::string(b.begin(), b.end());
}

void age(const fs::path& p, std::chrono::hours by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

constexpr auto kDay = std::chrono::hours(24);

class VectorTiles : public CacheHomeTest {
protected:
    std::string sources() const { return (dir() / "sources").string(); }
    std::string template_catalog(const fs::path& root) {
        return catalog(R"({"vector":[{"id":"vt","url":"file://)" + root.string() + R"(/{z}/{x}/{y}.pbf"}]})");
    }
    // A copy of ogr2ogr's tiles that a test may change.
    fs::path own_tiles() {
        const fs::path root = dir() / "tiles";
        if (!fs::exists(root)) fs::copy(tile_root(), root, fs::copy_options::recursive);
        return root;
    }
};

TEST_F(VectorTiles, TemplateAndTileJsonFetchAndCacheByteForByte) {
    const fs::path root = own_tiles();
    zwtest::write_file(root / "tiles.json", R"({"tilejson":"3.0.0","tiles":["file://)" + root.string() +
                                                  R"(/{z}/{x}/{y}.pbf"]})");
    const std::string catalogs[] = {
        template_catalog(root),
        catalog(R"({"vector":[{"id":"vt","tilejson":"file://)" + (root / "tiles.json").string() + R"("}]})",
                "tilejson.json"),
    };
    for (const std::string& cat : catalogs) {
        SCOPED_TRACE(cat);
        WorldLoader loader(cat, sources() + "/" + fs::path(cat).stem().string());
        std::string bytes, error;
        ASSERT_TRUE(loader.map_tile(14, 8579, 5737, bytes, error)) << error;
        EXPECT_EQ(bytes, bytes_of(root / "14" / "8579" / "5737.pbf"));
        EXPECT_EQ(bytes_of(loader.vector_tile_path(14, 8579, 5737)), bytes);
        EXPECT_EQ(loader.map_downloaded, 1);
        EXPECT_EQ(error, "");
    }
}

TEST_F(VectorTiles, CacheAgeRefreshAndRetryTime) {
    const fs::path root = own_tiles();
    WorldLoader loader(template_catalog(root), sources());
    std::string bytes, error;
    const fs::path cached = loader.vector_tile_path(14, 8579, 5737);
    fs::create_directories(cached.parent_path());
    zwtest::write_file(cached, std::string("old tile"));  // not a vector tile: it is never decoded from the cache

    age(cached, 89 * kDay);
    ASSERT_TRUE(loader.map_tile(14, 8579, 5737, bytes, error));
    EXPECT_EQ(bytes, "old tile");
    EXPECT_EQ(loader.map_downloaded, 0);

    age(cached, 91 * kDay);
    ASSERT_TRUE(loader.map_tile(14, 8579, 5737, bytes, error)) << error;
    EXPECT_EQ(bytes, bytes_of(tile_file(8579, 5737)));
    EXPECT_EQ(bytes_of(cached), bytes);
    EXPECT_EQ(loader.map_downloaded, 1);

    // A stale file whose refresh fails is returned with the error text, which names the tile.
    zwtest::write_file(cached, std::string("stale tile"));
    age(cached, 91 * kDay);
    const std::string source_bytes = bytes_of(root / "14" / "8579" / "5737.pbf");
    zwtest::write_file(root / "14" / "8579" / "5737.pbf", std::string("\x0a\x7f", 2));  // a cut layer
    const std::int64_t before = loader.env.now_ns();
    ASSERT_TRUE(loader.map_tile(14, 8579, 5737, bytes, error));
    EXPECT_EQ(bytes, "stale tile");
    EXPECT_EQ(error.rfind("map: tile 14/8579/5737: vector tile: ", 0), 0u) << error;
    ASSERT_EQ(loader.map_tile_retry.size(), 1u);
    EXPECT_GE(loader.map_tile_retry.at({14, 8579, 5737}), before + 60'000'000'000);

    // Only that tile rests: another tile that is not cached is read at once.
    error = "kept";
    ASSERT_TRUE(loader.map_tile(14, 16383, 8953, bytes, error)) << error;
    EXPECT_EQ(bytes, bytes_of(tile_file(16383, 8953)));
    EXPECT_EQ(error, "kept");
    // For 60 s the resting tile is not asked for, though the source has it again.
    zwtest::write_file(root / "14" / "8579" / "5737.pbf", source_bytes);
    fs::remove(cached);
    EXPECT_FALSE(loader.map_tile(14, 8579, 5737, bytes, error));
    EXPECT_EQ(error, "kept");
    EXPECT_FALSE(fs::exists(cached));
    loader.map_tile_retry.at({14, 8579, 5737}) = loader.env.now_ns() - 1'000'000'000;
    ASSERT_TRUE(loader.map_tile(14, 8579, 5737, bytes, error)) << error;
    EXPECT_EQ(bytes, source_bytes);
    EXPECT_TRUE(loader.map_tile_retry.empty());

    // Tile writers leave out the tiles without features: a stale tile that
    // the folder no longer holds is empty now, with no error and no rest.
    age(cached, 91 * kDay);
    fs::remove(root / "14" / "8579" / "5737.pbf");
    error = "kept";
    ASSERT_TRUE(loader.map_tile(14, 8579, 5737, bytes, error));
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(error, "kept");
    EXPECT_TRUE(loader.map_tile_retry.empty());
    EXPECT_NE(loader.tile_url_template, "");
}

TEST_F(VectorTiles, AnswersThatAreNotTiles) {
    const fs::path root = own_tiles();
    fs::create_directories(root / "14" / "1");
    zwtest::write_file(root / "14" / "1" / "1.pbf", std::string());          // an empty tile
    zwtest::write_file(root / "14" / "1" / "2.pbf", std::string("\x0a\x7f", 2));  // a cut layer
    zwtest::write_file(root / "14" / "1" / "3.pbf", std::string("\x1f\x8b\x08\x00 cut", 8));  // a damaged gzip tile
    fs::create_directories(dir() / "lists");
    zwtest::write_file(dir() / "lists" / "empty.json", std::string(R"({"tiles":[]})"));
    zwtest::write_file(dir() / "lists" / "outside.json",
                       R"({"tiles":["file://)" + root.string() + R"(/{z}/{x}/{y}.pbf"]})");
    struct Case {
        const char* name;
        std::string entry;
        int y;
        bool ok;
        std::string error;  // a prefix of the error text
        bool cached = ok;
    } const cases[] = {
        {"empty tile", R"("url":"file://)" + root.string() + R"(/{z}/{x}/{y}.pbf")", 1, true, ""},
        // An absent file in a folder of tiles is an empty tile; nothing is cached.
        {"absent tile", R"("url":"file://)" + root.string() + R"(/{z}/{x}/{y}.pbf")", 4, true, "", false},
        {"broken tile", R"("url":"file://)" + root.string() + R"(/{z}/{x}/{y}.pbf")", 2, false,
         "map: tile 14/1/2: vector tile: "},
        {"damaged gzip tile", R"("url":"file://)" + root.string() + R"(/{z}/{x}/{y}.pbf")", 3, false,
         "map: tile 14/1/3: vector tile: bad gzip stream"},
        {"no url", R"("tilejson":"file://)" + (dir() / "lists" / "empty.json").string() + R"(")", 1, false,
         "map: tile 14/1/1: tile list has no url"},
        // An empty "tiles" list leaves the entry's own template in use.
        {"empty list", R"("url":"file://)" + root.string() + R"(/{z}/{x}/{y}.pbf","tilejson":"file://)" +
                           (dir() / "lists" / "empty.json").string() + R"(")",
         1, true, ""},
        // A TileJSON file may only name tiles in its own folder.
        {"list outside", R"("tilejson":"file://)" + (dir() / "lists" / "outside.json").string() + R"(")", 1, false,
         "map: tile 14/1/1: file://" + root.string() + "/14/1/1.pbf: this build takes world data from its own files only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorldLoader loader(catalog(R"({"vector":[{"id":"vt",)" + c.entry + "}]}", std::string(c.name) + ".json"),
                           sources() + "/" + c.name);
        std::string bytes = "x", error;
        EXPECT_EQ(loader.map_tile(14, 1, c.y, bytes, error), c.ok);
        EXPECT_EQ(bytes, "");
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(fs::exists(loader.vector_tile_path(14, 1, c.y)), c.cached);
        EXPECT_TRUE(loader.map_tile_retry.empty() == c.ok);
        if (c.cached) {
            EXPECT_EQ(fs::file_size(loader.vector_tile_path(14, 1, c.y)), 0u);
        }
    }
}

class MapTiles : public VectorTiles {
protected:
    // A loaded data tile holding the given map pieces of zoom 14.
    static std::shared_ptr<const WorldLoader::TileData> pieces(
        const std::vector<std::tuple<int, int, std::string>>& list) {
        auto t = std::make_shared<WorldLoader::TileData>();
        t->vector.zoom = 14;
        for (const auto& [x, y, bytes] : list) t->vector.pieces.push_back({x, y, bytes});
        return t;
    }
};

TEST_F(MapTiles, FeaturesLandWhereTheGeoJsonPutThem) {
    WorldLoader loader(template_catalog(tile_root()), sources());
    loader.origin = {47.371, 8.51, 400.0};
    loader.loaded_tiles = {pieces({{8579, 5737, bytes_of(tile_file(8579, 5737))}})};
    kvo::VectorMap map;
    std::string error;
    ASSERT_TRUE(loader.map_tiles(47.3705, 47.3715, 8.509, 8.511, map, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(loader.map_missing, 0);
    EXPECT_EQ(loader.map_tile_store.size(), 1u);
    ASSERT_EQ(map.lines.size(), 1u);
    const double road[][2] = {{47.370, 8.505}, {47.372, 8.510}, {47.371, 8.515}};
    ASSERT_EQ(map.lines[0].points.size(), 6u);
    // Tile units at zoom 14 and this latitude are about 0.4 m.
    for (int i = 0; i < 3; ++i) {
        double n = 0, e = 0;
        kvo::geo_to_local(loader.origin, road[i][0], road[i][1], n, e);
        EXPECT_NEAR(map.lines[0].points[2 * i], n, 0.5) << i;
        EXPECT_NEAR(map.lines[0].points[2 * i + 1], e, 0.5) << i;
    }
    ASSERT_EQ(map.buildings.size(), 1u);
    EXPECT_FLOAT_EQ(map.buildings[0].height, 12.5f);
    double cn = 0, ce = 0;
    map.buildings[0].outline->centroid(cn, ce);
    double n = 0, e = 0;
    kvo::geo_to_local(loader.origin, 47.37015, 8.5102, n, e);
    EXPECT_NEAR(cn, n, 0.5);
    EXPECT_NEAR(ce, e, 0.5);
}

TEST_F(MapTiles, AntimeridianPolesEmptyAndBrokenPieces) {
    WorldLoader loader(template_catalog(tile_root()), sources());
    loader.origin = {-16.5, 179.99, 0.0};
    // Column 16384 is taken from the piece of column 0 and placed east of 16383.
    loader.loaded_tiles = {pieces({{16383, 8953, bytes_of(tile_file(16383, 8953))},
                                   {0, 8953, bytes_of(tile_file(0, 8953))}})};
    kvo::VectorMap map;
    std::string error;
    ASSERT_TRUE(loader.map_tiles(-16.501, -16.499, 179.99, 180.01, map, error)) << error;
    std::vector<WorldLoader::TileXY> keys;
    for (const auto& [key, layers] : loader.map_tile_store) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<WorldLoader::TileXY>{{16383, 8953}, {16384, 8953}}));
    ASSERT_EQ(map.lines.size(), 2u);
    double n = 0, e_west = 0, e_east = 0;
    kvo::geo_to_local(loader.origin, -16.5, 179.996, n, e_west);
    kvo::geo_to_local(loader.origin, -16.5, 180.001, n, e_east);  // -179.999 seen from the west
    EXPECT_NEAR(map.lines[0].points[1], e_west, 0.5);
    EXPECT_NEAR(map.lines[1].points[1], e_east, 0.5);

    struct Case {
        const char* name;
        double south, north, west, east;
        std::string piece;  // at (0, 0); "none" for no piece
        bool answer;
        int missing;
        const char* error;
    } const cases[] = {
        // Rows north of 85.0511 are clamped to row 0: one row of two columns.
        {"north of the grid", 85.1, 89.0, 0.01, 0.03, "none", false, 2, ""},
        {"empty piece", 85.1, 89.0, -180.0, -179.99, "", true, 0, ""},
        {"broken piece", 85.1, 89.0, -180.0, -179.99, "\x1a\x02", false, 1, "map: tile 14/0/0: vector tile: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loader.loaded_tiles.clear();
        if (std::string(c.piece) != "none") loader.loaded_tiles = {pieces({{0, 0, c.piece}})};
        kvo::VectorMap empty;
        error.clear();
        EXPECT_EQ(loader.map_tiles(c.south, c.north, c.west, c.east, empty, error), c.answer);
        EXPECT_EQ(loader.map_missing, c.missing);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_TRUE(empty.lines.empty() && empty.buildings.empty() && empty.areas.empty());
    }
}

// A map that names none of the layers the map stages read is reported once
// per source, in the error text and on standard error; a map with such a
// layer, or with empty tiles only, is not.
TEST_F(MapTiles, AMapOfAnotherSchemaIsReportedOnce) {
    WorldLoader loader(template_catalog(foreign_root()), sources());
    loader.origin = {47.371, 8.51, 400.0};
    loader.loaded_tiles = {pieces({{8579, 5737, bytes_of(foreign_root() / "14" / "8579" / "5737.pbf")}})};
    const std::string report =
        "map: tile 14/8579/5737 has none of the layers transportation, building, water, waterway, landcover, "
        "landuse (it has: buildings, streets)";
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        kvo::VectorMap map;
        std::string error = "kept";
        testing::internal::CaptureStderr();
        EXPECT_TRUE(loader.map_tiles(47.3705, 47.3715, 8.509, 8.511, map, error));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(map.lines.empty() && map.buildings.empty());
        EXPECT_EQ(error, read == 0 ? "kept; " + report : "kept");
        EXPECT_EQ(err, read == 0 ? report + "\n" : "");
    }

    // The layer names of the stages with the keys of another schema: the
    // buildings have no height the stages read; reported once as well.
    WorldLoader shared(template_catalog(shared_names_root()), sources() + "/shared");
    shared.origin = loader.origin;
    shared.loaded_tiles = {pieces({{8579, 5737, bytes_of(shared_names_root() / "14" / "8579" / "5737.pbf")}})};
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        kvo::VectorMap map;
        std::string error;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(shared.map_tiles(47.3705, 47.3715, 8.509, 8.512, map, error));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(map.buildings.empty());
        const std::string keys =
            "map: tile 14/8579/5737 has none of the keys class, subclass, surface, brunnel, service, oneway, "
            "layer, ramp, render_height, render_min_height, hide_3d in the features of its layers ";
        if (read == 0) {
            EXPECT_EQ(error.rfind(keys, 0), 0u) << error;
            EXPECT_NE(error.find("building"), std::string::npos) << error;
            EXPECT_NE(error.find("water"), std::string::npos) << error;
            EXPECT_EQ(err, error + "\n");
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(err, "");
        }
    }

    for (const std::string& piece : {std::string(), bytes_of(tile_file(8579, 5737))}) {
        WorldLoader other(template_catalog(tile_root()), sources() + "/other");
        other.loaded_tiles = {pieces({{8579, 5737, piece}})};
        kvo::VectorMap map;
        std::string error;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(other.map_tiles(47.3705, 47.3715, 8.509, 8.511, map, error));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(error, "");
        EXPECT_FALSE(other.map_schema_reported);
    }
}

// Each read of a region counts the misses of its absent tiles in a row; a
// tile found ends its row, and reads of another region count on their own.
// A rebuild is due while a missed tile has been missed at most three times
// and its own retry time has come.
TEST_F(MapTiles, MissesCountInARowPerRegion) {
    WorldLoader loader(template_catalog(tile_root()), sources());
    loader.origin = {47.371, 8.51, 400.0};
    const auto here = [&] {
        kvo::VectorMap map;
        std::string error;
        loader.map_tiles(47.3705, 47.3715, 8.509, 8.511, map, error);
    };
    const auto elsewhere = [&] {
        kvo::VectorMap map;
        std::string error;
        loader.map_tiles(47.3705, 47.3715, 8.529, 8.531, map, error);  // tile 8580/5737
    };
    using Misses = std::vector<std::pair<WorldLoader::TileZXY, std::int32_t>>;
    const WorldLoader::TileZXY tile{14, 8579, 5737};
    for (int k = 1; k <= 5; ++k) {
        here();
        EXPECT_EQ(loader.map_missing_tiles, (Misses{{tile, k}}));
        EXPECT_EQ(loader.refresh_due(), k <= 3) << k;
        if (k == 2) {
            elsewhere();  // its own row: the region above keeps its count
            EXPECT_EQ(loader.map_missing_tiles, (Misses{{{14, 8580, 5737}, 1}}));
        }
    }
    // While the tile rests, no rebuild is due for it.
    elsewhere();
    EXPECT_TRUE(loader.refresh_due());
    loader.map_tile_retry[{14, 8580, 5737}] = loader.env.now_ns() + 60'000'000'000;
    EXPECT_FALSE(loader.refresh_due());
    loader.map_tile_retry.clear();

    // Found once, the next miss starts a new row.
    loader.loaded_tiles = {pieces({{8579, 5737, bytes_of(tile_file(8579, 5737))}})};
    here();
    EXPECT_TRUE(loader.map_missing_tiles.empty());
    EXPECT_FALSE(loader.refresh_due());
    loader.loaded_tiles.clear();
    here();
    EXPECT_EQ(loader.map_missing_tiles, (Misses{{tile, 1}}));
    EXPECT_TRUE(loader.refresh_due());
}

}  // namespace
