// Placing the session and building regions from data tiles made from file
// sources (Pillow, GDAL, ogr2ogr, gzip and hand-written map-service
// replies): heights, land cover, the map with merged outlines, landmarks and
// power lines; what a region lacks without a source; placing failures; the
// timing lines; and the climate cells, whose raster is read once per process
// and so is checked in a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "loader/climate_raster_fixture.hpp"
#include "loader/data_tiles.hpp"
#include "loader/data_tiles_fixture.hpp"
#include "loader/error_list.hpp"
#include "loader/region_build.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "map/road_map.hpp"
#include "model/climate_map.hpp"
#include "model/cover_class.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = kvo::world_data;
using kvo::WorldLoader;
using loadertest::CacheHomeTest;

constexpr char kRootVariable[] = "ZW_REGION_TILES_ROOT";

std::vector<wd::TileKey> nine_keys() {
    std::vector<wd::TileKey> keys;
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) keys.push_back({12, tilestest::kX12 + x, tilestest::kY12 + y});
    return keys;
}

// The stage names of the timing lines of this road, in order.
std::vector<std::string> road_lines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    const std::string head = "timing: stage ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) != 0) continue;
        const std::size_t ms = line.rfind(" ms, cores ");
        const std::size_t num = line.rfind(' ', ms - 1);
        const std::string name = line.substr(head.size(), num - head.size());
        if (name == "heights" || name.rfind("tiles: ", 0) == 0) out.push_back(name);
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

const std::vector<std::string> kFirstThree = {"heights", "tiles: cover files", "tiles: land cover at the nodes"};

// The fine cover cell of node (r, c).
std::uint8_t node_cover(const kvo::WorldPatch& region, int r, int c) {
    const auto side = static_cast<std::size_t>(region.k * (region.size - 1) + 1);
    return region.cover.at(static_cast<std::size_t>(region.k * r) * side + static_cast<std::size_t>(region.k * c));
}

void node_place(const WorldLoader& l, const kvo::WorldPatch& region, int r, int c, double& lat, double& lon) {
    const double half = (region.size - 1) * region.step / 2.0;
    lat = kvo::local_lat(l.origin, region.n0 - half + region.step * r);
    lon = kvo::local_lon(l.origin, region.e0 - half + region.step * c);
}

class RegionBuildTiles : public CacheHomeTest {
protected:
    std::unique_ptr<WorldLoader> loader(const fs::path& root, const std::vector<std::string>& leave_out = {},
                                        const std::string& name = "l") {
        auto l = std::make_unique<WorldLoader>(catalog(tilestest::catalog_text(root, leave_out), name + ".json"),
                                               (dir() / ("sources-" + name)).string());
        l->data_dir = (dir() / ("data-" + name)).string();
        return l;
    }
};

TEST_F(RegionBuildTiles, PrefetchedTilesGiveTheWholeRegion) {
    const fs::path& root = tilestest::data_root();
    auto l = loader(root);
    // As the prefetch does: the tiles with the map-service and building layers.
    for (const wd::TileKey& key : nine_keys()) {
        bool complete = false;
        std::string error;
        ASSERT_TRUE(l->get_tile(key, true, false, complete, error));
        EXPECT_TRUE(complete) << wd::tile_name(key) << ": " << error;
    }
    std::string error;
    env_.set("KVO_TIMING", "1");
    testing::internal::CaptureStderr();
    const std::optional<kvo::WorldPatch> placed = l->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(placed) << error;
    const kvo::WorldPatch& region = *placed;
    EXPECT_EQ(error, "");
    EXPECT_EQ(road_lines(err),
              (std::vector<std::string>{"heights", "tiles: cover files", "tiles: land cover at the nodes",
                                        "tiles: the map's tiles read", "tiles: imagery buildings merged",
                                        "tiles: lanes and landmarks read", "tiles: apply (sum of the map: lines)"}));
    EXPECT_EQ(l->local_tiles, 9);
    EXPECT_EQ(l->tiles_made, 9);
    EXPECT_NEAR(l->reference_height, tilestest::field_at(tilestest::kLat, tilestest::kLon), 0.01);
    EXPECT_EQ(l->origin.height, l->reference_height);

    // Heights: the field at every node but the lake and its banks, which the
    // map stages level.
    ASSERT_EQ(region.size, 641);
    ASSERT_EQ(region.k, 3);
    std::vector<char> near_water(641 * 641, 0);
    const std::size_t side = 1921;
    for (std::size_t i = 0; i < side; ++i)
        for (std::size_t j = 0; j < side; ++j) {
            if (region.cover[i * side + j] != kvo::cover_class::water) continue;
            const auto node = [](std::size_t cell, int d) {
                return std::clamp<long>((static_cast<long>(cell) + d) / 3, 0, 640);
            };
            for (long r = node(i, -9); r <= node(i, 9); ++r)
                for (long c = node(j, -9); c <= node(j, 9); ++c) near_water[r * 641 + c] = 1;
        }
    std::size_t bad = 0, checked = 0, water = 0;
    for (int r = 0; r < 641; ++r)
        for (int c = 0; c < 641; ++c) {
            if (near_water[r * 641 + c]) {
                ++water;
                continue;
            }
            double lat = 0, lon = 0;
            node_place(*l, region, r, c, lat, lon);
            const double want = l->reference_height - tilestest::field_at(lat, lon);
            bad += std::fabs(region.down[static_cast<std::size_t>(r) * 641 + c] - want) > 0.01;
            ++checked;
        }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(water, 0u);
    EXPECT_GT(checked, 641u * 641u * 9 / 10);

    // Land cover at nodes of the southern half clear of the class blocks'
    // edges, against gdallocationinfo.
    std::vector<std::pair<int, int>> nodes;
    std::vector<std::pair<double, double>> points;
    for (int r = 12; r < 300; r += 23)
        for (int c = 12; c < 641; c += 29) {
            double lat = 0, lon = 0;
            node_place(*l, region, r, c, lat, lon);
            const double px = std::fmod((lon - 8.40) / 0.0005, 50.0), py = std::fmod((47.50 - lat) / 0.0005, 40.0);
            if (px < 4 || px > 46 || py < 4 || py > 36) continue;
            nodes.emplace_back(r, c);
            points.emplace_back(lat, lon);
        }
    ASSERT_GT(nodes.size(), 40u);
    const std::vector<int> want = tilestest::gdal_classes(root / "landcover" / "N45E006.tif", points);
    ASSERT_EQ(want.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        EXPECT_EQ(node_cover(region, nodes[i].first, nodes[i].second), want[i])
            << nodes[i].first << "," << nodes[i].second;
    EXPECT_EQ(l->cover_tiles, 9);  // one window a tile

    // The map with the ten outlines that touch no map building, the
    // landmarks and the power line.
    ASSERT_TRUE(region.roads && region.buildings && region.structures);
    EXPECT_EQ(l->imagery_buildings, 10);
    EXPECT_EQ(l->map_buildings, static_cast<std::int32_t>(region.buildings->buildings.size()));
    EXPECT_EQ(l->map_buildings, 30);
    std::size_t imported = 0;
    for (const kvo::Building& b : region.buildings->buildings) imported += b.imported;
    EXPECT_EQ(imported, 10u);
    EXPECT_GT(l->map_roads, 3);
    EXPECT_EQ(l->map_roads, static_cast<std::int32_t>(region.roads->lines.size()));
    EXPECT_FALSE(region.structures->structures.empty());
    ASSERT_TRUE(region.power);
    EXPECT_FALSE(region.power->items.empty());
    const std::string summary = l->summary();
    EXPECT_NE(summary.find(std::to_string(l->map_roads) + " roads, 30 buildings (10 from imagery)"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("land cover tiles 9 ("), std::string::npos) << summary;
    EXPECT_FALSE(l->refresh_due());
}

TEST_F(RegionBuildTiles, PlacingWithoutPrefetchAndAMissingMapPiece) {
    const fs::path root = tilestest::copy_root(dir() / "root");
    // Two damaged pieces that the map box needs: only those tiles rest, the
    // others are read, and the build names both, on the status and once on
    // the console.
    zwtest::write_file(root / "tiles/14/8584/5740.pbf", std::string("\x1f\x8b\x08\x00 cut", 8));
    zwtest::write_file(root / "tiles/14/8579/5736.pbf", std::string("\x0a\x7f", 2));
    auto l = loader(root);
    std::string error;
    testing::internal::CaptureStderr();
    const std::optional<kvo::WorldPatch> placed = l->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0);
    const std::string console = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(placed) << error;
    const std::string gzip = "map: tile 14/8584/5740: vector tile: bad gzip stream";
    const std::string cut = "map: tile 14/8579/5736: vector tile: ";
    const std::vector<std::string> messages = kvo::error_messages(error);
    ASSERT_EQ(messages.size(), 2u) << error;
    EXPECT_NE(std::find(messages.begin(), messages.end(), gzip), messages.end()) << error;
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(cut, 0) == 0; }),
              1) << error;
    for (const std::string& m : messages) EXPECT_EQ(count_of(console, m + "\n"), 1u) << console;
    EXPECT_EQ(l->map_tile_retry.size(), 2u);
    EXPECT_EQ(l->tiles_made, 9);
    EXPECT_EQ(l->tiles_partial, 9);
    // Without a prefetch the map-service and building caches are empty.
    for (const auto& tile : l->loaded_tiles) {
        EXPECT_TRUE(tile->buildings.empty());
        EXPECT_TRUE(tile->power.empty());
        EXPECT_TRUE(tile->landmarks.empty());
    }
    EXPECT_FALSE(placed->power);  // no power line: no power set
    EXPECT_EQ(l->imagery_buildings, 0);
    EXPECT_EQ(l->map_buildings, 20);
    EXPECT_GT(l->map_roads, 3);

    // A missing piece makes a rebuild due once its own retry time has come.
    EXPECT_EQ(l->map_missing, 2);
    EXPECT_FALSE(l->refresh_due());
    l->map_tile_retry.at({14, 8584, 5740}) = l->env.now_ns() - 1'000'000'000;
    EXPECT_TRUE(l->refresh_due());
    // The console is not told the same message again.
    l->map_tile_retry.clear();
    for (auto& [key, record] : l->tile_cache) {
        auto older = std::make_shared<WorldLoader::TileData>(*record);
        older->loaded -= std::chrono::nanoseconds(std::chrono::seconds(61)).count();
        record = std::move(older);
    }
    std::string again;
    testing::internal::CaptureStderr();
    (void)l->load(0.0, 0.0, again);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(kvo::error_messages(again).size(), 2u) << again;

    // Placing elsewhere forgets the stores of the old place and keeps counting.
    ASSERT_FALSE(l->height_tiles.empty());
    ASSERT_TRUE(l->cover_files.count("N45E006"));
    ASSERT_FALSE(l->map_tile_store.empty());
    EXPECT_FALSE(l->place(10.0, 10.0, error, 0.0, 0.0));
    EXPECT_TRUE(l->height_tiles.empty());
    EXPECT_FALSE(l->cover_files.count("N45E006"));
    EXPECT_TRUE(l->map_tile_store.empty());
    EXPECT_EQ(l->map_downloaded, 0);
    EXPECT_EQ(l->heights_downloaded, 0);
    EXPECT_EQ(l->tiles_made, 18 + static_cast<int>(l->loaded_tiles.size()));
    EXPECT_EQ(l->mirror_tiles, 0);
    EXPECT_EQ(l->source_requests, 0);
}

// The map content of two regions is the same: road lines, buildings, water
// areas and the cover the areas were burned into.
void expect_same_map(const kvo::WorldPatch& got, const kvo::WorldPatch& want) {
    ASSERT_TRUE(got.roads && want.roads && got.buildings && want.buildings && got.water && want.water);
    const auto line = [](const kvo::RoadLine& l) {
        return std::tie(l.road_class, l.width, l.points, l.lanes, l.oneway, l.bridge_layer, l.track_kind);
    };
    ASSERT_EQ(got.roads->lines.size(), want.roads->lines.size());
    for (std::size_t k = 0; k < got.roads->lines.size(); ++k)
        EXPECT_EQ(line(got.roads->lines[k]), line(want.roads->lines[k])) << k;
    ASSERT_EQ(got.buildings->buildings.size(), want.buildings->buildings.size());
    for (std::size_t k = 0; k < got.buildings->buildings.size(); ++k) {
        const kvo::Building &a = got.buildings->buildings[k], &b = want.buildings->buildings[k];
        EXPECT_EQ(a.outline->rings, b.outline->rings) << k;
        EXPECT_EQ(std::tie(a.height, a.min_height), std::tie(b.height, b.min_height)) << k;
    }
    ASSERT_EQ(got.water->size(), want.water->size());
    for (std::size_t k = 0; k < got.water->size(); ++k) EXPECT_EQ((*got.water)[k].rings, (*want.water)[k].rings) << k;
    EXPECT_TRUE(got.cover == want.cover);
}

// Tile writers make only the tiles that hold features, and compress them
// with gzip by default: an absent tile is an empty one, so the first build
// has every feature that a set with a tile everywhere gives, its data tiles
// are complete and nothing is asked for again. A folder without any of the
// region's tiles is named once.
TEST_F(RegionBuildTiles, SparseTileSetsGiveEveryFeatureInTheFirstBuild) {
    const fs::path& root = tilestest::data_root();
    auto full = loader(root, {"buildings", "power"}, "full");
    std::string error;
    const std::optional<kvo::WorldPatch> want = full->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0);
    ASSERT_TRUE(want) << error;
    ASSERT_EQ(full->map_missing, 0) << error;
    ASSERT_EQ(full->map_buildings, 20);
    const auto box_tiles = static_cast<std::int32_t>(full->map_tile_store.size());

    for (const std::string set : {"tiles-sparse", "tiles-sparse-gz", "tiles-none"}) {
        SCOPED_TRACE(set);
        std::string text = tilestest::catalog_text(root, {"buildings", "power"});
        const std::string from = "/tiles/{z}";
        text.replace(text.find(from), from.size(), "/" + set + "/{z}");
        auto l = std::make_unique<WorldLoader>(catalog(text, set + ".json"), (dir() / ("sources-" + set)).string());
        l->data_dir = (dir() / ("data-" + set)).string();
        error.clear();
        testing::internal::CaptureStderr();
        const std::optional<kvo::WorldPatch> got = l->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0);
        const std::string console = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(got) << error;
        EXPECT_EQ(l->map_missing, 0);
        EXPECT_EQ(static_cast<std::int32_t>(l->map_tile_store.size()), box_tiles);
        EXPECT_TRUE(l->map_tile_retry.empty());
        EXPECT_EQ(l->tiles_partial, 0);
        EXPECT_FALSE(l->refresh_due());
        if (set == "tiles-none") {
            const std::string none = "map: none of the " + std::to_string(box_tiles) +
                                     " tiles of the region at n 0 e 0 exist in " + (root / set).string();
            EXPECT_EQ(error, none);
            EXPECT_EQ(console, none + "\n");
            EXPECT_EQ(l->map_roads, 0);
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(console, "");
            EXPECT_EQ(l->map_buildings, 20);
            EXPECT_EQ(l->map_roads, full->map_roads);
            expect_same_map(*got, *want);
        }

        // Minutes later nothing is made again, and the folder is not named again.
        for (auto& [key, record] : l->tile_cache) {
            auto older = std::make_shared<WorldLoader::TileData>(*record);
            older->loaded -= std::chrono::nanoseconds(std::chrono::seconds(61)).count();
            record = std::move(older);
        }
        const std::int32_t made = l->tiles_made;
        error.clear();
        testing::internal::CaptureStderr();
        (void)l->load(0.0, 0.0, error);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(error, "");
        EXPECT_EQ(l->tiles_made, made);
        EXPECT_FALSE(l->refresh_due());
    }
}

// Data tiles made before the catalog named a vector source, or at another
// zoom of it, hold none of its map pieces: the next build makes them again
// and has the map.
TEST_F(RegionBuildTiles, ACatalogChangeGivesItsMapOnTheNextBuild) {
    const fs::path& root = tilestest::data_root();
    auto full = loader(root, {"buildings", "power"}, "full");
    std::string error;
    ASSERT_TRUE(full->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0)) << error;
    ASSERT_GT(full->map_roads, 3);

    struct Case {
        const char* name;
        std::string before;  // the catalog the data tiles were made with
        std::vector<std::string> after_without = {"buildings", "power"};
    } const cases[] = {
        {"vector source added", tilestest::catalog_text(root, {"vector", "buildings", "power"})},
        {"zoom changed", [&] {
             std::string text = tilestest::catalog_text(root, {"buildings", "power"});
             const std::string from = R"("zoom":14)";
             return text.replace(text.find(from), from.size(), R"("zoom":13)");
         }()},
        // Made again partial (no building packs without a prefetch): the old
        // complete files go, so that they do not hide the new ones.
        {"made again partial", tilestest::catalog_text(root, {"vector", "buildings", "power"}), {"power"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = dir() / ("data-" + std::string(c.name));
        {
            WorldLoader before(catalog(c.before, std::string(c.name) + "-before.json"),
                               (dir() / ("sources-before-" + std::string(c.name))).string());
            before.data_dir = data.string();
            error.clear();
            ASSERT_TRUE(before.place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0)) << error;
            ASSERT_EQ(before.tiles_partial, 0) << error;
        }
        auto l = loader(root, c.after_without, std::string("after-") + c.name);
        l->data_dir = data.string();
        error.clear();
        ASSERT_TRUE(l->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0)) << error;
        EXPECT_EQ(l->tiles_made, 9);
        EXPECT_EQ(l->map_missing, 0);
        EXPECT_EQ(l->map_roads, full->map_roads);
        EXPECT_EQ(l->map_buildings, 20);
        EXPECT_FALSE(l->refresh_due());
        for (const wd::TileKey& key : nine_keys())
            EXPECT_EQ(fs::exists(l->tile_path(key, false)), c.after_without.size() == 2) << wd::tile_name(key);
        // Made once: another loader on the same folder reads them as they are.
        auto next = loader(root, c.after_without, std::string("next-") + c.name);
        next->data_dir = data.string();
        ASSERT_TRUE(next->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0)) << error;
        EXPECT_EQ(next->tiles_made, 0);
        EXPECT_EQ(next->map_roads, full->map_roads);
    }

    // Made again, a map still without features says why, once.
    const fs::path empty = dir() / "tiles-empty";
    for (const auto& [xy, layers] : full->map_tile_store) {
        fs::create_directories(empty / "14" / std::to_string(xy.first));
        zwtest::write_file(empty / "14" / std::to_string(xy.first) / (std::to_string(xy.second) + ".pbf"), "");
    }
    const fs::path data = dir() / "data-empty";
    {
        WorldLoader before(catalog(cases[0].before, "empty-before.json"), (dir() / "sources-empty-before").string());
        before.data_dir = data.string();
        ASSERT_TRUE(before.place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0)) << error;
    }
    std::string text = tilestest::catalog_text(root, {"buildings", "power"});
    const std::string from = root.string() + "/tiles/";
    text.replace(text.find(from), from.size(), empty.string() + "/");
    WorldLoader l(catalog(text, "empty-after.json"), (dir() / "sources-empty-after").string());
    l.data_dir = data.string();
    error.clear();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(l.place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0)) << error;
    const std::string console = testing::internal::GetCapturedStderr();
    const std::string why = "map: the " + std::to_string(full->map_tile_store.size()) +
                            " tiles of the region at n 0 e 0 in " + empty.string() + " hold no map features";
    EXPECT_EQ(error, why);
    EXPECT_EQ(console, why + "\n");
    error.clear();
    (void)l.load(0.0, 0.0, error);
    EXPECT_EQ(error, "");
}

TEST_F(RegionBuildTiles, WithoutMapOrCoverAndPlacingFailures) {
    const fs::path& root = tilestest::data_root();
    // Without a vector source: heights, cover and no map; the spawn (0, 0)
    // loads the heights once.
    {
        auto l = loader(root, {"vector", "buildings", "power"}, "nomap");
        int loads = 0;
        l->progress = [&](const char* stage, double f) {
            loads += std::string(stage) == "world data" && f == 0.0;
            return true;
        };
        std::string error;
        env_.set("KVO_TIMING", "1");
        testing::internal::CaptureStderr();
        const auto placed = l->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0);
        const std::string err = testing::internal::GetCapturedStderr();
        env_.set("KVO_TIMING", nullptr);
        ASSERT_TRUE(placed) << error;
        EXPECT_EQ(loads, 1);
        EXPECT_EQ(road_lines(err), kFirstThree);
        EXPECT_EQ(placed->k, 1);
        EXPECT_EQ(placed->cover.size(), 641u * 641u);
        EXPECT_EQ(std::count(placed->cover.begin(), placed->cover.end(), 0), 0);
        EXPECT_FALSE(placed->roads || placed->buildings || placed->power);
        EXPECT_EQ(l->summary().substr(l->summary().rfind("), ") + 3), "0 roads, 0 buildings (0 from imagery)");
        // Another spawn loads them again around the new centre.
        const auto moved = l->place(tilestest::kLat, tilestest::kLon, error, 960.0, -1000.0);
        ASSERT_TRUE(moved);
        EXPECT_EQ(loads, 3);
        EXPECT_EQ(moved->n0, 960.0);
        EXPECT_EQ(moved->e0, -960.0);
        const kvo::WorldPatch loaded = l->load(-1500.0, 2000.0, error);
        EXPECT_EQ(loads, 4);
        EXPECT_EQ(loaded.n0, -1920.0);
        EXPECT_EQ(loaded.e0, 1920.0);
        EXPECT_EQ(error, "");
    }
    // Tiles without land-cover windows: no cover at all.
    {
        auto l = loader(root, {"landcover", "vector", "buildings", "power"}, "nocover");
        std::string error;
        env_.set("KVO_TIMING", "1");
        testing::internal::CaptureStderr();
        const auto placed = l->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(placed) << error;
        EXPECT_TRUE(placed->cover.empty());
        EXPECT_EQ(l->cover_tiles, 0);
        EXPECT_EQ(road_lines(err), kFirstThree);
    }
    env_.set("KVO_TIMING", nullptr);
    // No tile at the place: "no data at the start point"...
    {
        auto l = loader(root, {"elevation", "landcover", "vector", "buildings", "power"}, "none");
        std::string error;
        EXPECT_FALSE(l->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0));
        EXPECT_EQ(error, "no data at the start point");
    }
    // ...unless a fetch wrote its message first, which then stays the only one.
    {
        auto l = loader(dir() / "empty-root", {"landcover", "vector", "buildings", "power"}, "failed");
        std::string error;
        EXPECT_FALSE(l->place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("no data"), std::string::npos) << error;
    }
}

// The class the climate raster gives a point.
int raster_class(double lat, double lon) {
    const int r = static_cast<int>(std::floor((48.0 - lat) / 0.01));
    const int c = static_cast<int>(std::floor((lon - 8.0) / 0.01));
    return 1 + (7 * r + c) % 30;
}

void check_climate_cells(const fs::path& root) {
    WorldLoader l((root / "data" / "maps" / "providers.json").string(), (root / "sources").string());
    l.data_dir = (root / "tiles").string();
    ASSERT_TRUE(l.climate && !l.climate->cells.empty());
    std::string error;
    const auto placed = l.place(tilestest::kLat, tilestest::kLon, error, 0.0, 0.0);
    ASSERT_TRUE(placed) << error;
    ASSERT_EQ(placed->zones.size(), 41u * 41u);
    for (const auto& [i, node] : {std::pair{0, 0}, {40, 640}, {17, 272}}) {
        double lat = 0, lon = 0;
        node_place(l, *placed, node, node, lat, lon);
        EXPECT_EQ(placed->zones[static_cast<std::size_t>(i) * 41 + static_cast<std::size_t>(i)], raster_class(lat, lon))
            << i;
    }
}

TEST_F(RegionBuildTiles, ClimateCellsLieAtTheirNodes) {
    if (const char* root = std::getenv(kRootVariable)) return check_climate_cells(root);
    const fs::path root = dir() / "climate-root";
    fs::create_directories(root / "data" / "maps");
    fs::create_directories(root / "data" / "climate");
    zwtest::write_file(root / "data" / "maps" / "providers.json",
                       tilestest::catalog_text(tilestest::data_root(), {"landcover", "vector", "buildings", "power"}));
    loadertest::write_climate_raster(root / "data" / "climate" / "koppen.zmbk");
    const auto r = zwtest::run(
        {zwtest::self_path().string(), "--gtest_filter=RegionBuildTiles.ClimateCellsLieAtTheirNodes"}, {},
        {std::string(kRootVariable) + "=" + root.string(), "XDG_CACHE_HOME=" + (root / "cache-home").string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
