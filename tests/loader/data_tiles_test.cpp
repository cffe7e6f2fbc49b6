// Where the loader gets a data tile: young and old complete files, partial
// files, damaged files and tiles made anew; the cache of decoded tiles with
// its rechecks and its limit; the "world data" stage; and the height store
// filled from the loaded tiles.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loader/data_tiles.hpp"
#include "loader/data_tiles_fixture.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "model/elevation.hpp"
#include "model/tile_layers.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = kvo::world_data;
using kvo::WorldLoader;
using loadertest::CacheHomeTest;

constexpr auto kDay = std::chrono::hours(24);
const wd::TileKey kKey{12, 2145, 1434};

using tilestest::mark_of;
using tilestest::write_marked;

void age(const fs::path& p, std::chrono::hours by) { fs::last_write_time(p, fs::file_time_type::clock::now() - by); }

// Moves a cached record's load time back, as the clock would have moved.
void age_record(WorldLoader& l, const wd::TileKey& key, std::chrono::seconds by) {
    auto record = std::make_shared<WorldLoader::TileData>(*l.tile_cache.at(key));
    record->loaded -= std::chrono::nanoseconds(by).count();
    l.tile_cache[key] = record;
}

class DataTiles : public CacheHomeTest {
protected:
    // A loader whose only source is a building index that is not there, so
    // that every tile it makes comes out partial, with an empty "BLDG".
    std::unique_ptr<WorldLoader> loader(const std::string& name = "l", const std::string& text = "") {
        const std::string cat = text.empty() ? R"({"buildings":[{"id":"bd","url":"file://)" +
                                                   (dir() / "none" / "index.csv").string() + R"("}]})"
                                             : text;
        auto l = std::make_unique<WorldLoader>(catalog(cat, name + ".json"), (dir() / ("sources-" + name)).string());
        l->data_dir = (dir() / "data").string();
        return l;
    }
};

// Sections decoded side by side fail as one by one: with the first damaged
// section's fault in the order heights, cover, map, buildings, replies.
TEST(TileParts, FirstDamagedSectionNamesTheFaultOnAnyThreadCount) {
    const auto fault_of = [](auto decode, const std::vector<std::uint8_t>& bytes) {
        try {
            (void)decode(bytes);
        } catch (const wd::DataError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const std::vector<std::uint8_t> cover_bad{0x05, 0x00, 0x00}, vector_bad{0x0e, 0xff, 0xff, 0xff, 0xff};
    const std::string want = fault_of([](const auto& b) { return wd::decode_cover(b); }, cover_bad);
    ASSERT_NE(want, "");
    ASSERT_NE(fault_of([](const auto& b) { return wd::decode_vector(b); }, vector_bad), "");
    wd::DataTile tile;
    tile.key = {12, 1, 2};
    // The map's section comes first in the file; the cover's fault is still the one told.
    for (const auto& [tag, bytes] : {std::pair{wd::kTagVector, vector_bad}, std::pair{wd::kTagCover, cover_bad}}) {
        wd::Section section;
        section.tag = tag;
        section.bytes = bytes;
        tile.sections.push_back(section);
    }
    for (int threads : {1, 6}) {
        kvo::WorldLoader::TileData parts;
        try {
            kvo::decode_tile_parts(tile, parts, threads);
            ADD_FAILURE() << "no fault on " << threads;
        } catch (const wd::DataError& e) {
            EXPECT_EQ(std::string(e.what()), want) << threads;
        }
    }
}

TEST_F(DataTiles, FileRulesByAgeAndKind) {
    struct Case {
        const char* name;
        int complete_age_days;  // -1: no complete file
        bool partial;           // a partial file (written after the complete one)
        bool prefetching;
        const char* answer;
        bool complete;
        int local, made;
    } const cases[] = {
        {"complete, 89 days", 89, false, false, "complete", true, 1, 0},
        {"complete, 89 days, prefetching", 89, false, true, "complete", true, 1, 0},
        {"complete, 91 days", 91, false, false, "complete", true, 1, 0},
        {"complete, 91 days, prefetching: made anew", 91, false, true, "(made)", false, 0, 1},
        {"partial alone", -1, true, false, "partial", false, 1, 0},
        {"complete, 91 days, and a newer partial", 91, true, false, "complete", true, 1, 0},
        {"complete, 89 days, and a partial", 89, true, false, "complete", true, 1, 0},
        {"nothing: made", -1, false, false, "(made)", false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir() / "data");
        auto l = loader();
        if (c.complete_age_days >= 0) {
            write_marked(l->tile_path(kKey, false), kKey, "complete");
            age(l->tile_path(kKey, false), c.complete_age_days * kDay);
        }
        if (c.partial) write_marked(l->tile_path(kKey, true), kKey, "partial");
        bool complete = !c.complete;
        std::string error;
        const auto tile = l->get_tile(kKey, c.prefetching, false, complete, error);
        EXPECT_EQ(mark_of(tile), c.answer);
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(l->local_tiles, c.local);
        EXPECT_EQ(l->tiles_made, c.made);
        EXPECT_EQ(l->tiles_partial, c.made);
        if (c.made) {
            // Written as the partial file; an old complete file stays.
            EXPECT_TRUE(fs::exists(l->tile_path(kKey, true)));
            EXPECT_EQ(fs::exists(l->tile_path(kKey, false)), c.complete_age_days >= 0);
        }
    }
}

TEST_F(DataTiles, MadeCompleteTileReplacesThePartialFile) {
    auto l = loader("empty", "{}");  // no source: every made tile is complete, without sections
    write_marked(l->tile_path(kKey, true), kKey, "partial");
    bool complete = false;
    std::string error;
    const auto tile = l->get_tile(kKey, true, false, complete, error);
    ASSERT_TRUE(tile);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(tile->sections.empty());
    EXPECT_EQ(zwtest::read_file(l->tile_path(kKey, false)), wd::write_tile(*tile, true));
    EXPECT_FALSE(fs::exists(l->tile_path(kKey, true)));
    EXPECT_EQ(l->tiles_made, 1);
    EXPECT_EQ(l->tiles_partial, 0);
}

TEST_F(DataTiles, DamagedFileIsRemovedAndTheTileMadeAgain) {
    auto l = loader();
    const fs::path path = l->tile_path(kKey, false);
    write_marked(path, kKey, "complete");
    std::vector<std::uint8_t> bytes = zwtest::read_file(path);
    bytes.resize(bytes.size() - 3);
    zwtest::write_file(path, bytes);
    bool complete = true;
    std::string error;
    const auto tile = l->get_tile(kKey, false, false, complete, error);
    EXPECT_EQ(error, "tile 12/2145/1434: data tile is cut short");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(mark_of(tile), "(made)");
    EXPECT_EQ(l->tiles_made, 1);
}

TEST_F(DataTiles, CachedPartialTilesAreCheckedAgain) {
    auto l = loader();
    write_marked(l->tile_path(kKey, true), kKey, "partial");
    std::string error;
    auto first = l->load_tile(kKey, false, error);
    ASSERT_FALSE(first->complete);
    ASSERT_EQ(first->power.size(), 1u);
    EXPECT_EQ(first->power[0].reply, "partial");
    // Younger than 60 s and no complete file: the cached record.
    EXPECT_EQ(l->load_tile(kKey, false, error), first);
    EXPECT_EQ(l->local_tiles, 1);

    // After 60 s with no complete file the tile is made anew; the partial
    // file is not read again (a damaged one would say so in the error text).
    std::vector<std::uint8_t> bytes = zwtest::read_file(l->tile_path(kKey, true));
    bytes.resize(10);
    zwtest::write_file(l->tile_path(kKey, true), bytes);
    age_record(*l, kKey, std::chrono::seconds(61));
    auto remade = l->load_tile(kKey, false, error);
    EXPECT_NE(remade, first);
    EXPECT_EQ(error, "");
    EXPECT_EQ(l->tiles_made, 1);
    EXPECT_EQ(l->local_tiles, 1);
    EXPECT_TRUE(remade->power.empty());
    EXPECT_TRUE(remade->buildings.empty());
    EXPECT_FALSE(remade->complete);

    // A complete file that another loader wrote replaces the cached partial
    // tile at the next request, however young that one is.
    write_marked(l->tile_path(kKey, false), kKey, "complete");
    auto replaced = l->load_tile(kKey, false, error);
    EXPECT_TRUE(replaced->complete);
    ASSERT_EQ(replaced->power.size(), 1u);
    EXPECT_EQ(replaced->power[0].reply, "complete");
    EXPECT_EQ(l->load_tile(kKey, false, error), replaced);
    age_record(*l, kKey, std::chrono::seconds(3600));
    EXPECT_EQ(l->load_tile(kKey, false, error), l->tile_cache.at(kKey));  // complete records stay
    EXPECT_EQ(l->tiles_made, 1);
}

TEST_F(DataTiles, SectionThatDoesNotDecodeGivesAnEmptyPartialRecord) {
    auto l = loader();
    wd::DataTile t;
    t.key = kKey;
    wd::Section s;
    s.tag = wd::kTagHeights;
    s.bytes = {1, 2, 3};
    t.sections.push_back(s);
    fs::create_directories(l->tile_path(kKey, false).parent_path());
    zwtest::write_file(l->tile_path(kKey, false), wd::write_tile(t, true));
    std::string error;
    const auto record = l->load_tile(kKey, false, error);
    EXPECT_EQ(error, "tile 12/2145/1434: heights layer is cut short");
    EXPECT_FALSE(record->complete);
    EXPECT_FALSE(record->heights);
    EXPECT_EQ(record->key, kKey);
}

TEST_F(DataTiles, The49thTileEvictsTheEarliest) {
    auto l = loader("empty", "{}");
    std::string error;
    for (std::uint32_t i = 0; i < 49; ++i) {
        l->load_tile(wd::TileKey{12, 100 + i, 200}, false, error);
        EXPECT_LE(l->tile_cache.size(), 48u);
    }
    EXPECT_EQ(l->tile_cache.size(), 48u);
    EXPECT_FALSE(l->tile_cache.count(wd::TileKey{12, 100, 200}));
    EXPECT_TRUE(l->tile_cache.count(wd::TileKey{12, 101, 200}));
    EXPECT_TRUE(l->tile_cache.count(wd::TileKey{12, 148, 200}));
    EXPECT_EQ(error, "");
}

TEST_F(DataTiles, WorldDataStageStopsWhenAsked) {
    auto l = loader("empty", "{}");
    l->origin = kvo::GeoPoint{tilestest::kLat, tilestest::kLon, 0.0};
    std::vector<double> fractions;
    l->progress = [&](const char* stage, double f) {
        if (std::string(stage) != "world data") return true;
        fractions.push_back(f);
        return fractions.size() < 4;  // false at i = 3
    };
    std::string error;
    l->load_heights(0.0, 0.0, error);
    EXPECT_EQ(l->loaded_tiles.size(), 3u);
    EXPECT_EQ(fractions, (std::vector<double>{0.0, 0.25 / 9, 0.5 / 9, 0.75 / 9}));
    l->progress = nullptr;
    l->load_heights(0.0, 0.0, error);
    ASSERT_EQ(l->loaded_tiles.size(), 9u);
    // The keys covering the box, row by row from the north, west to east.
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(l->loaded_tiles[i]->key, (wd::TileKey{12, static_cast<std::uint32_t>(tilestest::kX12 + i % 3),
                                                        static_cast<std::uint32_t>(tilestest::kY12 + i / 3)}));
}

TEST_F(DataTiles, HeightsFromTheLoadedTiles) {
    const fs::path& root = tilestest::data_root();
    const std::string elevation = tilestest::catalog_text(root, {"landcover", "vector", "buildings", "power"});
    // One loader makes the nine tiles from the elevation tiles...
    {
        auto maker = loader("maker", elevation);
        maker->origin = kvo::GeoPoint{tilestest::kLat, tilestest::kLon, 0.0};
        std::string error;
        maker->load_heights(0.0, 0.0, error);
        EXPECT_EQ(maker->tiles_made, 9);
        EXPECT_EQ(maker->heights_downloaded, 36);
    }
    // ...and another, with its own caches, reads no elevation tile at all.
    auto l = loader("reader", elevation);
    l->origin = kvo::GeoPoint{tilestest::kLat, tilestest::kLon, 0.0};
    ASSERT_EQ(l->height_zoom, 13);
    std::string error;
    l->load_heights(0.0, 0.0, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(l->local_tiles, 9);
    EXPECT_EQ(l->heights_downloaded + l->heights_cached + l->heights_failed, 0);
    EXPECT_EQ(l->height_tiles.size(), 36u);
    EXPECT_FALSE(fs::exists(dir() / "sources-reader" / "dem"));
    const kvo::TileFetch lookup = [&](int x, int y) { return l->height_tile(x, y); };
    for (const auto& [dn, de] : {std::pair{0.0, 0.0}, {4000.0, -4500.0}, {-3900.0, 4100.0}, {123.0, -77.0}}) {
        const double lat = kvo::local_lat(l->origin, dn), lon = kvo::local_lon(l->origin, de);
        EXPECT_NEAR(kvo::tile_height(lookup, 13, lat, lon), tilestest::field_at(lat, lon), 0.01);
    }

    // A tile holding its heights at another zoom: the elevation source gives
    // the part of the box within it.
    const wd::TileKey corner{12, tilestest::kX12, tilestest::kY12};
    wd::DataTile coarse;
    coarse.key = corner;
    wd::HeightsLayer h;
    h.zoom = 12;
    h.x = corner.x;
    h.y = corner.y;
    h.k = 1;
    h.subtiles.resize(1);
    wd::Section s;
    s.tag = wd::kTagHeights;
    s.bytes = wd::encode_heights(h);
    coarse.sections.push_back(s);
    zwtest::write_file(l->tile_path(corner, false), wd::write_tile(coarse, true));
    auto other = loader("other", elevation);
    other->origin = l->origin;
    other->load_heights(0.0, 0.0, error);
    EXPECT_EQ(error, "");
    // The tiles of the corner's part of the box; a tile on its edges may be
    // read as well and is then replaced by its own data tile's.
    std::size_t inside = 0;
    for (const auto& [xy, tile] : other->height_tiles)
        inside += xy.first / 2 == tilestest::kX12 && xy.second / 2 == tilestest::kY12;
    EXPECT_GE(inside, 1u);
    EXPECT_GE(static_cast<std::size_t>(other->heights_downloaded), inside);
    EXPECT_EQ(other->height_tiles.size(), 32u + inside);
    const kvo::TileFetch other_lookup = [&](int x, int y) { return other->height_tile(x, y); };
    const wd::GeoBox b = corner.bounds();
    const double lat = b.south + 0.001, lon = b.east - 0.001;
    EXPECT_NEAR(kvo::tile_height(other_lookup, 13, lat, lon), tilestest::field_at(lat, lon), 0.01);
}

}  // namespace
