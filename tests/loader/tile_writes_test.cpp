// Writing made data tiles: one at a time or as the batch of a "world data"
// stage, on one thread or several, the files hold the same bytes; a stage
// that is cancelled writes what it made, one left by a fault writes nothing.
// A cold start at the synthetic city gives the same tile files and the same
// region on one thread and on eight.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "loader/data_tiles.hpp"
#include "loader/data_tiles_fixture.hpp"
#include "loader/region_build.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "model/data_tile.hpp"
#include "model/elevation.hpp"
#include "testing/data_tiles_city.hpp"
#include "testing/region_bytes.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = kvo::world_data;
using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, Bytes>;  // path below the data folder -> bytes

class TileWrites : public loadertest::CacheHomeTest {
protected:
    std::unique_ptr<kvo::WorldLoader> loader(const std::string& name, const std::string& text, int threads) {
        auto l = std::make_unique<kvo::WorldLoader>(catalog(text, name + ".json"), (dir() / ("sources-" + name)).string());
        l->data_dir = (dir() / ("data-" + name)).string();
        l->origin = kvo::GeoPoint{tilestest::kLat, tilestest::kLon, 0.0};
        l->env.threads = threads;
        return l;
    }
    static Files files_of(const kvo::WorldLoader& l) {
        Files out;
        if (!fs::exists(l.data_dir)) return out;
        for (const auto& e : fs::recursive_directory_iterator(l.data_dir))
            if (e.is_regular_file())
                out[fs::relative(e.path(), l.data_dir).string()] = zwtest::read_file(e.path());
        return out;
    }
    // A catalog whose only source is a building index that is not there:
    // every tile it makes is partial, with an empty "BLDG".
    std::string no_buildings() const {
        return R"({"buildings":[{"id":"bd","url":"file://)" + (dir() / "none" / "index.csv").string() + R"("}]})";
    }
};

std::vector<wd::TileKey> nine_keys() {
    std::vector<wd::TileKey> keys;
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) keys.push_back({12, tilestest::kX12 + x, tilestest::kY12 + y});
    return keys;
}

TEST_F(TileWrites, SameBytesOneByOneOrAsABatchOnAnyThreadCount) {
    const std::string text = tilestest::catalog_text(tilestest::data_root());
    // One thread, each tile written as it is made: the plain writer's files.
    auto single = loader("single", text, 1);
    for (const wd::TileKey& key : nine_keys()) {
        bool complete = false;
        std::string error;
        ASSERT_TRUE(single->get_tile(key, false, false, complete, error).has_value()) << error;
    }
    const Files want = files_of(*single);
    ASSERT_EQ(want.size(), 9u);
    for (const auto& [path, bytes] : want) {
        SCOPED_TRACE(path);
        EXPECT_EQ(wd::write_tile(wd::read_tile(bytes), true), bytes);
        EXPECT_GT(wd::read_tile(bytes).sections.size(), 3u);
    }
    for (int threads : {1, 3, 8})
        for (bool behind : {false, true}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + (behind ? ", written behind" : ""));
        auto l = loader("batch-" + std::to_string(threads) + (behind ? "-behind" : ""), text, threads);
        std::string error;
        if (behind) {
            // As placing does: the tiles are written while the caller goes on.
            kvo::TileBatch outer(*l);
            l->load_heights(0.0, 0.0, error);
            EXPECT_EQ(l->unwritten_tiles.size(), 9u);
            outer.write_behind(error);
            EXPECT_FALSE(l->tile_batch_open);
            EXPECT_TRUE(l->unwritten_tiles.empty());
            outer.write(error);
        } else {
            l->load_heights(0.0, 0.0, error);
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(l->tiles_made, 9);
        EXPECT_FALSE(l->tile_batch_open);
        EXPECT_TRUE(l->unwritten_tiles.empty());
        EXPECT_EQ(files_of(*l), want);
        // The loaded tiles are the made ones, as read back from the files.
        ASSERT_EQ(l->loaded_tiles.size(), 9u);
        for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(l->loaded_tiles[i]->key, nine_keys()[i]);
    }
}

TEST_F(TileWrites, CancelledStageWritesWhatItMadeAndAFaultWritesNothing) {
    auto l = loader("cancel", no_buildings(), 8);
    int asked = 0;
    l->progress = [&](const char* stage, double) { return std::string(stage) != "world data" || ++asked <= 3; };
    std::string error;
    l->load_heights(0.0, 0.0, error);
    ASSERT_EQ(l->loaded_tiles.size(), 3u);
    const Files three = files_of(*l);
    ASSERT_EQ(three.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(three.count(fs::relative(l->tile_path(nine_keys()[i], true), l->data_dir).string()), 1u) << i;

    // A fault out of the stage drops its unwritten tiles and leaves no batch open.
    auto f = loader("fault", no_buildings(), 8);
    int calls = 0;
    f->progress = [&](const char* stage, double) {
        if (std::string(stage) == "world data" && ++calls == 5) throw std::runtime_error("stop");
        return true;
    };
    EXPECT_THROW(f->load_heights(0.0, 0.0, error), std::runtime_error);
    EXPECT_EQ(f->tiles_made, 4);
    EXPECT_FALSE(f->tile_batch_open);
    EXPECT_TRUE(f->unwritten_tiles.empty());
    EXPECT_TRUE(files_of(*f).empty());
    // ...so the next tile made is written at once.
    f->progress = nullptr;
    bool complete = true;
    ASSERT_TRUE(f->get_tile(nine_keys()[8], false, false, complete, error).has_value());
    EXPECT_FALSE(complete);
    EXPECT_TRUE(fs::exists(f->tile_path(nine_keys()[8], true)));
}

// Batches nest: the inner one leaves its tiles to the outer one.
TEST_F(TileWrites, InnerBatchLeavesItsTilesToTheOuter) {
    auto l = loader("nest", no_buildings(), 2);
    std::string error;
    bool complete = false;
    {
        kvo::TileBatch outer(*l);
        {
            kvo::TileBatch inner(*l);
            ASSERT_TRUE(l->get_tile(nine_keys()[0], false, false, complete, error).has_value());
            inner.write(error);
        }
        EXPECT_TRUE(l->tile_batch_open);
        EXPECT_FALSE(fs::exists(l->tile_path(nine_keys()[0], true)));
        ASSERT_TRUE(l->get_tile(nine_keys()[1], false, false, complete, error).has_value());
        outer.write(error);
    }
    EXPECT_EQ(error, "");
    EXPECT_TRUE(fs::exists(l->tile_path(nine_keys()[0], true)));
    EXPECT_TRUE(fs::exists(l->tile_path(nine_keys()[1], true)));
    EXPECT_FALSE(l->tile_batch_open);
}

// As a session's placing does up to its first region, with no data tile on
// disk: the nine tiles made, then the region built while they are deflated
// and written behind it, all on the loader's thread budget.
TEST_F(TileWrites, CityColdStartSameTilesAndRegionOnOneAndEightThreads) {
    namespace city = zwtest::tile_city;
    (void)city::city_data();
    struct Start {
        Files files;
        std::unique_ptr<zwtest::RegionBytes> region;
        std::size_t buildings = 0, roads = 0, power = 0;
    };
    const auto start = [&](int threads) {
        auto l = city::city_loader();
        l->data_dir = (dir() / ("city-" + std::to_string(threads))).string();
        l->env.threads = threads;
        std::string error;
        l->height_zoom = kvo::zoom_for_resolution(l->origin.lat, kvo::region_build::kNodeStep, l->elevation_source.zoom);
        kvo::TileBatch batch(*l);
        l->load_heights(0.0, 0.0, error);
        batch.write_behind(error);
        const kvo::TileFetch fetch = [&l](int x, int y) { return l->height_tile(x, y); };
        l->origin.height = l->reference_height =
            kvo::tile_height(fetch, static_cast<unsigned>(l->height_zoom), l->origin.lat, l->origin.lon);
        const kvo::WorldPatch region = kvo::region_build::build(*l, 0.0, 0.0, error, l->env.worker_threads());
        batch.write(error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(l->tiles_made, 9);
        Start out;
        out.files = files_of(*l);
        out.region = std::make_unique<zwtest::RegionBytes>(region);
        if (region.buildings) out.buildings = region.buildings->buildings.size();
        if (region.roads) out.roads = region.roads->lines.size();
        if (region.power) out.power = region.power->items.size();
        return out;
    };
    const Start one = start(1);
    const Start eight = start(8);
    // Every tile as the fixture's loader wrote it, one after the other.
    ASSERT_EQ(one.files.size(), 9u);
    const auto made = city::city_loader();
    for (const wd::TileKey& key : city::keys()) {
        const fs::path path = made->tile_path(key, false);
        const std::string name = fs::relative(path, made->data_dir).string();
        SCOPED_TRACE(name);
        ASSERT_EQ(one.files.count(name), 1u);
        EXPECT_EQ(one.files.at(name), zwtest::read_file(path));
    }
    EXPECT_EQ(eight.files, one.files);
    // The city's map, buildings and power lines are all in the region.
    EXPECT_GT(one.buildings, 1000u);
    EXPECT_GT(one.roads, 100u);
    EXPECT_GT(one.power, 0u);
    zwtest::expect_same(*one.region, *eight.region);
}

}  // namespace
