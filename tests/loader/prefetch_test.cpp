// Prefetching the data tiles around a place: level data, young files, old
// files replaced from the mirror or made anew, the nearest-first walk and
// stopping through the progress callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "model/content_hash.hpp"
#include "model/manifest.hpp"
#include "model/tile_layers.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = kvo::world_data;
using kvo::WorldLoader;

constexpr auto kDay = std::chrono::hours(24);
constexpr int kX = 2145, kY = 1434;

double tile_lon(double x) { return x / 4096.0 * 360.0 - 180.0; }

// A tile whose "POWR" section holds one reply with the text `mark`.
std::vector<std::uint8_t> marked_tile(const wd::TileKey& key, const std::string& mark) {
    wd::DataTile t;
    t.key = key;
    t.sections.push_back(wd::Section{wd::kTagPower, 1, wd::encode_query({{473, 85, mark}})});
    return wd::write_tile(t, true);
}

std::string mark_of(const std::optional<wd::DataTile>& t) {
    if (!t) return "(none)";
    const wd::Section* s = t->section(wd::kTagPower);
    if (!s) return "(no mark)";
    const auto cells = wd::decode_query(s->bytes);
    return cells.empty() ? "(no mark)" : cells[0].reply;
}

class Prefetch : public loadertest::CacheHomeTest {
protected:
    // A loader over `catalog_text`, its tiles in dir()/tiles.
    std::unique_ptr<WorldLoader> loader(const std::string& catalog_text) {
        auto l = std::make_unique<WorldLoader>(catalog(catalog_text), (dir() / "sources").string());
        l->data_dir = (dir() / "tiles").string();
        return l;
    }
    void put(const WorldLoader& l, const wd::TileKey& key, const std::string& mark, std::chrono::hours age) {
        const fs::path p = l.tile_path(key, false);
        fs::create_directories(p.parent_path());
        zwtest::write_file(p, marked_tile(key, mark));
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    }
    // A box inside zoom-12 tiles x0 .. x1 (fractions of a tile) of row kY.
    static wd::GeoBox row_box(double x0, double x1) {
        const wd::GeoBox b = wd::TileKey{12, kX, kY}.bounds();
        const double inset = (b.north - b.south) / 4;
        return {b.south + inset, b.north - inset, tile_lon(x0), tile_lon(x1)};
    }
    // Catalogs: nothing (tiles are made complete, and empty), a building
    // index that is not there (tiles are made partial), a mirror.
    std::string partial_catalog() const {
        return R"({"buildings":[{"id":"bd","url":"file://)" + (dir() / "none" / "index.csv").string() + R"("}]})";
    }
};

TEST_F(Prefetch, LevelDataTouchesNothing) {
    auto l = loader("{}");
    l->use_level_data = true;
    const kvo::GeoPoint at{46.5, 7.25, 612.0};
    EXPECT_EQ(l->prefetch(at, 1000, -2000, 5000), 0);
    EXPECT_EQ(l->origin.lat, at.lat);
    EXPECT_EQ(l->origin.lon, at.lon);
    EXPECT_EQ(l->origin.height, at.height);
    EXPECT_EQ(l->height_zoom, 13);  // left as it was
    EXPECT_FALSE(fs::exists(dir() / "tiles"));
}

TEST_F(Prefetch, AroundAPointTakesTheOriginAndZoom) {
    auto l = loader("{}");
    const kvo::GeoPoint at{47.0, 8.0, 400.0};
    // A radius of 10 m around a point 2 km north of the origin: its one tile.
    EXPECT_EQ(l->prefetch(at, 2000, 0, 10), 1);
    EXPECT_EQ(l->origin.height, 400.0);
    EXPECT_EQ(l->height_zoom, kvo::zoom_for_resolution(47.0, 15.0, 15));
    const auto keys = wd::tiles_covering(wd::GeoBox{47.0 + 2000 / 111319.49, 47.0 + 2000 / 111319.49, 8.0, 8.0}, 12);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(fs::exists(l->tile_path(keys[0], false)));
    EXPECT_TRUE(l->new_data);
}

TEST_F(Prefetch, YoungFilesAreLeftAlone) {
    auto l = loader("{}");
    const wd::GeoBox b = row_box(kX + 0.5, kX + 2.5);
    for (int x : {kX, kX + 1, kX + 2}) put(*l, wd::TileKey{12, static_cast<std::uint32_t>(x), kY}, "young", 89 * kDay);
    l->failures = 3;
    EXPECT_EQ(l->prefetch_mirror(b.south, b.north, b.west, b.east), 0);
    EXPECT_EQ(l->failures, 0);
    EXPECT_EQ(l->tiles_made + l->mirror_tiles + l->local_tiles, 0);
    EXPECT_FALSE(l->new_data);
}

TEST_F(Prefetch, OldFileIsReplaced) {
    const wd::TileKey key{12, kX, kY};
    const wd::GeoBox b = row_box(kX + 0.4, kX + 0.6);
    // The mirror lists the tile.
    const std::vector<std::uint8_t> mirrored = marked_tile(key, "mirror");
    const fs::path mirror = dir() / "mirror";
    fs::create_directories(mirror / "zmbd1" / "12" / std::to_string(kX));
    zwtest::write_file(mirror / "zmbd1" / "12" / std::to_string(kX) / (std::to_string(kY) + ".zmbd"), mirrored);
    wd::Manifest m;
    m.version = "test-1";
    m.tiles[wd::tile_name(key)] = wd::ManifestTile{wd::hash_hex(wd::content_hash(mirrored)), mirrored.size()};
    zwtest::write_file(mirror / "zmbd1" / "manifest.json", wd::write_manifest(m));

    struct Case {
        const char* name;
        std::string catalog;
        std::string mark;  // of the complete file afterwards
        bool partial;      // a partial file was written
        int mirror_tiles, made;
    };
    const Case cases[] = {
        {"listed by the mirror", R"({"mirror":{"url":"file://)" + mirror.string() + R"("}})", "mirror", false, 1, 0},
        {"made complete", "{}", "(no mark)", false, 0, 1},
        {"made partial", partial_catalog(), "old", true, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(dir() / "tiles");
        auto l = loader(k.catalog);
        put(*l, key, "old", 91 * kDay);
        EXPECT_EQ(l->prefetch_mirror(b.south, b.north, b.west, b.east), 1);
        EXPECT_EQ(l->mirror_tiles, k.mirror_tiles);
        EXPECT_EQ(l->tiles_made, k.made);
        EXPECT_EQ(l->new_data, !k.partial);
        EXPECT_EQ(fs::exists(l->tile_path(key, true)), k.partial);
        std::string error;
        EXPECT_EQ(mark_of(l->read_tile_file(l->tile_path(key, false), key, error)), k.mark) << error;
        // The old complete tile beside a partial remake is still the answer.
        bool complete = false;
        const auto got = l->get_tile(key, false, false, complete, error);
        if (k.partial) {
            EXPECT_EQ(mark_of(got), "old");
            EXPECT_TRUE(complete);
        }
    }
}

TEST_F(Prefetch, NearestFirstAndStopping) {
    // The box's centre lies 0.6 tile into the middle of three tiles: they lie
    // at distances 1.1, 0.1 and 0.9 tiles from it, in the order the covering
    // gives them.
    const wd::GeoBox b = row_box(kX + 0.9, kX + 2.3);
    auto l = loader("{}");
    std::vector<std::uint32_t> visited;
    std::set<std::uint32_t> seen;
    std::vector<double> fractions;
    const auto look = [&] {
        for (std::uint32_t x = kX; x <= kX + 2; ++x)
            if (fs::exists(l->tile_path(wd::TileKey{12, x, kY}, false)) && seen.insert(x).second) visited.push_back(x);
    };
    l->progress = [&](const char* stage, double f) {
        EXPECT_STREQ(stage, "prefetch");
        fractions.push_back(f);
        look();
        return true;
    };
    EXPECT_EQ(l->prefetch_mirror(b.south, b.north, b.west, b.east), 3);
    look();
    EXPECT_EQ(visited, (std::vector<std::uint32_t>{kX + 1, kX + 2, kX}));
    EXPECT_EQ(fractions, (std::vector<double>{0.0, 1.0 / 3, 2.0 / 3}));

    // Stopped at the first key: nothing touched.
    fs::remove_all(dir() / "tiles");
    auto m = loader("{}");
    m->progress = [](const char*, double) { return false; };
    EXPECT_EQ(m->prefetch_mirror(b.south, b.north, b.west, b.east), 0);
    EXPECT_FALSE(fs::exists(dir() / "tiles"));
    EXPECT_EQ(m->tiles_made, 0);
}

}  // namespace
