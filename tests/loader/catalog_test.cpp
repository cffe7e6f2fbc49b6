/*
 * Turns small catalog texts into kvo::Catalog values and compares what was chosen with an expected
 * line. describe() writes a catalog as one line, so a wrong source, zoom, power list, mirror or
 * date shows in the same comparison; kNothing is that line for a catalog that gives nothing. The
 * error text is not part of the line and has a test of its own. Further tests read single
 * sections, list locations that cannot be read, and check that a WorldLoader holds what the
 * catalog chose.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader/catalog.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"

namespace {

using loadertest::CacheHomeTest;

std::string describe(const kvo::WorldLoader::Provider& p) {
    if (p == kvo::WorldLoader::Provider{}) return "-";
    return p.id + "|" + p.url + "|" + p.extra + "|" + std::to_string(p.zoom);
}

// One line per part of what a loader keeps, so a case states all of it.
std::string describe(const kvo::Catalog& c) {
    std::string s = "E " + describe(c.elevation) + " enc" + std::to_string(c.elevation_encoding);
    s += "; L " + describe(c.landcover);
    s += "; V " + describe(c.vector);
    s += "; B " + describe(c.buildings);
    s += "; P " + describe(c.power) + " [";
    // Each id is followed by a comma, so two sources print as [a,c,] and none as [].
    for (const auto& p : c.power_sources) s += p.id + ",";
    s += "]; M " + c.mirror + "; D";
    for (const auto& [id, date] : c.dates) s += " " + id + "=" + date;
    return s;
}

const std::string kNothing = "E - enc0; L -; V -; B -; P - []; M ; D";

std::string nested(int levels) {
    // object, array, object, then arrays up to `levels`.
    std::string deep;
    // The outer object, the section array and the entry make three levels, so nested(64) adds 61
    // arrays. levels has to be at least 4: without an array the value of deep would be missing and
    // the text would not be JSON.
    for (int i = 3; i < levels; ++i) deep += "[";
    for (int i = 3; i < levels; ++i) deep += "]";
    return R"({"mirror":{"url":"file:///m"},"elevation":[{"id":"a","date":"2024-01-01","deep":)" + deep + "}]}";
}

// In elevation and vector the first entry that comes into question settles the section: an unknown
// encoding or a zoom out of range switches it off, and later entries are not tried. An elevation
// entry that needs a key or has an unusable id is passed over before that.
TEST(Catalog, ChoiceOfEntries) {
    // want is a whole line of describe(), so each case also states that the other sections stay
    // empty.
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    // A field of the wrong type ends its section, but power keeps the sources listed before it. A
    // vector zoom of 15.9 is cut to 15, and a max_zoom of 30000000000 is clamped to 2147483647.
    // The list is not const because the cases with bad ids are added below.
    std::vector<Case> cases = {
        {"needs key skipped",
         R"({"elevation":[{"id":"a","url":"file:///a","needs_key":true},{"id":"b","url":"file:///b"}]})",
         "E b|file:///b|terrarium|15 enc0; L -; V -; B -; P - []; M ; D"},
        {"id alone is an elevation source", R"({"elevation":[{"id":"srtm"}]})",
         "E srtm||terrarium|15 enc0; L -; V -; B -; P - []; M ; D"},
        {"encoding case matters, later entries not tried",
         R"({"elevation":[{"id":"a","encoding":"Mapbox"},{"id":"b","url":"u"}]})", kNothing},
        {"mapbox", R"({"elevation":[{"id":"a","url":"u","encoding":"mapbox","max_zoom":12}]})",
         "E a|u|mapbox|12 enc1; L -; V -; B -; P - []; M ; D"},
        {"empty encoding text switches the source off", R"({"elevation":[{"id":"a","encoding":""}]})", kNothing},
        {"no id: entry kept, encoding not looked at",
         R"({"elevation":[{"url":"file:///e","encoding":"mapbox"}]})",
         "E |file:///e|mapbox|15 enc0; L -; V -; B -; P - []; M ; D"},
        {"vector zoom 17", R"({"vector":[{"id":"v","url":"u","zoom":17}]})", kNothing},
        {"vector zoom 9", R"({"vector":[{"id":"v","url":"u","zoom":9}]})", kNothing},
        {"vector zoom default", R"({"vector":[{"id":"v","url":"u"}]})",
         "E - enc0; L -; V v|u||14; B -; P - []; M ; D"},
        {"vector zoom cut toward zero", R"({"vector":[{"id":"v","tilejson":"file:///t.json","zoom":15.9}]})",
         "E - enc0; L -; V v||file:///t.json|15; B -; P - []; M ; D"},
        {"vector zoom true is 1", R"({"vector":[{"id":"v","url":"u","zoom":true}]})", kNothing},
        {"first vector out of range, second not tried",
         R"({"vector":[{"id":"a","url":"u","zoom":8},{"id":"b","url":"u","zoom":14}]})", kNothing},
        {"max_zoom clamped high", R"({"elevation":[{"id":"a","max_zoom":1e300}]})",
         "E a||terrarium|2147483647 enc0; L -; V -; B -; P - []; M ; D"},
        {"max_zoom clamped low", R"({"elevation":[{"id":"a","max_zoom":-1e300}]})",
         "E a||terrarium|-2147483648 enc0; L -; V -; B -; P - []; M ; D"},
        {"max_zoom integer beyond 32 bits", R"({"elevation":[{"id":"a","max_zoom":30000000000}]})",
         "E a||terrarium|2147483647 enc0; L -; V -; B -; P - []; M ; D"},
        {"power: needs key dropped from the sources",
         R"({"power":[{"id":"a","url":"ua"},{"id":"b","url":"ub","needs_key":true},{"id":"c","url":"uc"}]})",
         "E - enc0; L -; V -; B -; P a|ua||0 [a,c,]; M ; D"},
        {"power: a number id ends the section", R"({"power":[{"id":7,"url":"u"},{"id":"b","url":"u"}]})",
         kNothing},
        {"power: entries before a bad field stay",
         R"({"power":[{"id":"a","url":"u"},{"id":"b","url":1},{"id":"c","url":"u"}]})",
         "E - enc0; L -; V -; B -; P a|u||0 [a,]; M ; D"},
        {"power: no url is no source", R"({"power":[{"id":"a"}]})", kNothing},
        {"land cover and buildings: the url decides",
         R"({"landcover":[{"id":"l"},{"id":"l2","url":"file:///c/{cell}.tif"}],"buildings":[{"id":"b","url":"file:///b/index.csv"}]})",
         "E - enc0; L l2|file:///c/{cell}.tif||0; V -; B b|file:///b/index.csv||0; P - []; M ; D"},
        {"an element that is not an object ends the section",
         R"({"landcover":["x",{"id":"l","url":"u"}]})", kNothing},
        {"needs_key must be a boolean", R"({"buildings":[{"id":"b","url":"u","needs_key":1}]})", kNothing},
        {"a section object is read in key order",
         R"({"vector":{"b":{"id":"vb","url":"u"},"a":{"id":"va","url":"u"}}})",
         "E - enc0; L -; V va|u||14; B -; P - []; M ; D"},
        {"null and scalar sections are empty", R"({"vector":null,"power":"file:///p"})", kNothing},
        {"mirror trailing slashes", R"({"mirror":{"url":"file:///srv/mirror///"}})",
         "E - enc0; L -; V -; B -; P - []; M file:///srv/mirror; D"},
        {"mirror url not a text", R"({"mirror":{"url":5}})", kNothing},
        {"mirror not an object", R"({"mirror":"file:///srv/mirror"})", kNothing},
        {"later date of one id wins (vector after elevation)",
         R"({"elevation":[{"id":"x","date":"2024-05-01"}],"vector":[{"id":"x","url":"u","date":"2023-01-01"}]})",
         "E x||terrarium|15 enc0; L -; V x|u||14; B -; P - []; M ; D x=2023-01-01"},
        {"dates from any top-level array, not from objects",
         R"({"other":[{"id":"q","date":"2020-02-02"},{"id":"r","date":3}],"vector":{"k":{"id":"z","date":"2021-01-01"}}})",
         "E - enc0; L -; V -; B -; P - []; M ; D q=2020-02-02"},
        {"only an empty array", "[]", kNothing},
        {"not JSON", R"({"elevation":[{"id":"a"}],)", kNothing},
        {"comments are not JSON", "{/* c */ \"elevation\":[{\"id\":\"a\"}]}", kNothing},
        {"64 levels deep", nested(64), "E a||terrarium|15 enc0; L -; V -; B -; P - []; M file:///m; D a=2024-01-01"},
        {"65 levels deep", nested(65), kNothing},
        {"id with the allowed characters", R"({"elevation":[{"id":"srtm-1_v2.0","url":"u"}]})",
         "E srtm-1_v2.0|u|terrarium|15 enc0; L -; V -; B -; P - []; M ; D"},
    };
    // An id that could leave the cache folder is never used; the next entry is.
    for (const char* bad : {"../x", "/abs", "a/b", ".", "..", "x..y", "a\\\\b", "\\u00e9"}) {
        // The text goes into the JSON as it stands, escapes included: four backslashes in the
        // source are two in the JSON and one in the id, and the last entry becomes a letter
        // outside ASCII.
        const std::string b = bad;
        // The name may keep the pointer, since the list holds string literals. Elevation has a
        // second entry to go on to; power and buildings have only the bad one and must stay empty.
        cases.push_back({bad,
                         R"({"elevation":[{"id":")" + b + R"(","url":"u"},{"id":"next","url":"n"}],)" +
                             R"("power":[{"id":")" + b + R"(","url":"p"}],"buildings":[{"id":")" + b +
                             R"(","url":"b"}]})",
                         "E next|n|terrarium|15 enc0; L -; V -; B -; P - []; M ; D"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(kvo::read_catalog_text(c.text)), c.want);
    }
}

TEST_F(CacheHomeTest, CatalogSectionReadersAndFiles) {
    const std::string path = catalog(
        R"({"elevation":[{"id":"e","name":"E","attribution":"a","terms":"t","needs_key":true}],)"
        R"("landcover":[{"id":"l","encoding":"mapbox","max_zoom":3,"zoom":4}],"vector":[{"id":"v"}]})");
    // A section reader lists entries without choosing: the one that needs a key is returned with
    // its flag set, although read_catalog_text passes such entries over. The missing encoding and
    // max_zoom come back as terrarium and 15.
    const auto elevation = kvo::read_catalog_section(path, kvo::CatalogSection::elevation);
    ASSERT_EQ(elevation.size(), 1u);
    EXPECT_EQ(elevation[0].name, "E");
    EXPECT_EQ(elevation[0].attribution, "a");
    EXPECT_EQ(elevation[0].terms, "t");
    EXPECT_EQ(elevation[0].extra, "terrarium");
    EXPECT_EQ(elevation[0].zoom, 15);
    EXPECT_TRUE(elevation[0].needs_key);
    // Only the elevation and vector sections have a sixth text and a number.
    const auto landcover = kvo::read_catalog_section(path, kvo::CatalogSection::landcover);
    ASSERT_EQ(landcover.size(), 1u);
    EXPECT_EQ(landcover[0].extra, "");
    EXPECT_EQ(landcover[0].zoom, 0);
    const auto vector = kvo::read_catalog_section(path, kvo::CatalogSection::vector);
    // An entry with nothing but an id is listed too, with the default zoom of 14.
    ASSERT_EQ(vector.size(), 1u);
    EXPECT_EQ(vector[0].zoom, 14);
    // A section that the file does not name reads as an empty list.
    EXPECT_TRUE(kvo::read_catalog_section(path, kvo::CatalogSection::power).empty());

    // A file that cannot be read, or a folder, is a catalog with nothing in it.
    EXPECT_TRUE(kvo::read_catalog_section((dir() / "none.json").string(), kvo::CatalogSection::vector).empty());
    EXPECT_EQ(describe(kvo::read_catalog((dir() / "none.json").string())), kNothing);
    EXPECT_EQ(describe(kvo::read_catalog(dir().string())), kNothing);
}

// What a catalog that gives nothing says about its file, for the start-up line.
TEST_F(CacheHomeTest, CatalogSaysWhyItGaveNothing) {
    const struct {
        const char* name;
        std::string path;
        std::string error;
    } cases[] = {
        {"absent", (dir() / "none.json").string(), "cannot be read: No such file or directory"},
        {"a folder", dir().string(), "is a folder, not a file"},
        {"cut short", catalog("{\"elevation\": [{\"id\": \"e\",\n\n", "short.json"),
         "is not JSON: parse error at line 3, column 1: syntax error while parsing object key - unexpected end of "
         "input; expected string literal"},
        {"a comma too many", catalog("{\"vector\": [],\n}", "comma.json"),
         "is not JSON: parse error at line 2, column 1: syntax error while parsing object key - unexpected '}'; "
         "expected string literal"},
        {"too deep", catalog(std::string(65, '[') + std::string(65, ']'), "deep.json"),
         "nests deeper than 64 levels"},
        {"an array", catalog("[]", "array.json"), "is not a JSON object"},
        {"an empty object", catalog("{}", "empty.json"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kvo::Catalog cat = kvo::read_catalog(c.path);
        EXPECT_EQ(cat.error, c.error);
        EXPECT_EQ(describe(cat), kNothing);
    }
}

// The chosen sources whose locations cannot be read as written, one line each.
TEST_F(CacheHomeTest, CatalogLocationProblems) {
    const std::string here = dir().string();
    // The building source lies directly in a folder that exists and must raise no problem; the
    // other five entries raise one each. In the first power source %20 has to be decoded before
    // the folder is looked up: the message keeps the URL as written but names the folder with a
    // space.
    const std::string text =
        R"({"elevation":[{"id":"e","url":")" + here + R"(/dem/{z}/{x}/{y}.png"}],)"
        R"("landcover":[{"id":"l","url":"file://)" + here + R"(/cover/{cell}.tif"}],)"
        R"("vector":[{"id":"v","url":"https://tiles.example.org/{z}/{x}/{y}.pbf"}],)"
        R"("buildings":[{"id":"b","url":"file://)" + here + R"(/{cell}.pack"}],)"
        R"("power":[{"id":"p","url":"file://localhost)" + here + R"(/no%20such/{la}_{lo}.json"},)"
        R"({"id":"q","url":"tiles/{la}.json"}]})";
    const auto problems = kvo::catalog_location_problems(kvo::read_catalog_text(text));
    const std::vector<std::string> want = {
        "the elevation source \"e\" has the location " + here +
            "/dem/{z}/{x}/{y}.png, which is no URL: locations are file:// URLs (file://" + here +
            "/dem/{z}/{x}/{y}.png)",
        "the land cover source \"l\" reads file://" + here + "/cover/{cell}.tif, but the folder " + here +
            "/cover does not exist",
        "the vector source \"v\" cannot be read: tiles.example.org: this build takes world data from its own "
        "files only",
        "the power source \"p\" reads file://localhost" + here + "/no%20such/{la}_{lo}.json, but the folder " +
            here + "/no such does not exist",
        "the power source \"q\" has the location tiles/{la}.json, which is no URL: locations are file:// URLs",
    };
    EXPECT_EQ(problems, want);
    // Sources in folders that exist, and no sources at all, say nothing.
    EXPECT_TRUE(kvo::catalog_location_problems(kvo::read_catalog_text(
                    R"({"elevation":[{"id":"e","url":"file://)" + here + R"(/{z}/{x}/{y}.png"}]})"))
                    .empty());
    EXPECT_TRUE(kvo::catalog_location_problems(kvo::Catalog{}).empty());
}

TEST_F(CacheHomeTest, LoaderKeepsWhatTheCatalogChose) {
    const std::string path = catalog(
        R"({"elevation":[{"id":"dem","name":"Heights","url":"file:///dem/{z}/{x}/{y}.png","encoding":"mapbox"}],)"
        R"("power":[{"id":"osm","url":"file:///q/{layer}/{la}_{lo}.json","date":"2022-02-02"},{"id":"two","url":"u"}],)"
        R"("mirror":{"url":"file:///srv/m/"}})");
    const kvo::WorldLoader loader(path, (dir() / "sources").string());
    EXPECT_EQ(loader.elevation_source.id, "dem");
    EXPECT_EQ(loader.elevation_encoding, 1);
    EXPECT_EQ(loader.power_source.id, "osm");
    ASSERT_EQ(loader.power_sources.size(), 2u);
    EXPECT_EQ(loader.power_sources[1].id, "two");
    EXPECT_EQ(loader.mirror_url, "file:///srv/m");
    // Dates are kept by source id. The loader is const, so at() is used; a missing id throws and
    // fails the test.
    EXPECT_EQ(loader.dataset_dates.at("osm"), "2022-02-02");
    // The catalog has no vector section, so the loader keeps a default source, the value that
    // describe() prints as a dash.
    EXPECT_EQ(loader.vector_source, kvo::WorldLoader::Provider{});
    EXPECT_EQ(loader.source_cache_dir, (dir() / "sources").string());
}

// The catalog in the repository names sections but no source: none can be
// reached by this build.
TEST_F(CacheHomeTest, RepositoryCatalogHasNoSources) {
    const std::string path = (zwtest::source_dir() / "data" / "maps" / "providers.json").string();
    const auto bytes = zwtest::read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    // The keys are looked for in the raw text, quotes included, because the parsed result is the
    // same for a section that is empty and one that is missing.
    for (const char* key : {"\"elevation\"", "\"landcover\"", "\"vector\"", "\"power\"", "\"buildings\"", "\"mirror\""})
        EXPECT_NE(text.find(key), std::string::npos) << key;
    EXPECT_EQ(describe(kvo::read_catalog(path)), kNothing);
    const kvo::WorldLoader loader(path, (dir() / "sources").string());
    EXPECT_TRUE(loader.elevation_source.id.empty());
    EXPECT_TRUE(loader.landcover_source.id.empty());
    EXPECT_TRUE(loader.vector_source.id.empty());
    EXPECT_TRUE(loader.buildings_source.id.empty());
    EXPECT_TRUE(loader.power_sources.empty());
    EXPECT_TRUE(loader.mirror_url.empty());
}

}  // namespace
