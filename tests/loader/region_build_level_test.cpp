// Placing and loading regions from level data. The climate map is read once
// per process, so each test runs its checks in a child process of its own:
// the parent writes the data root and starts this program again with the
// root in ZW_REGION_BUILD_ROOT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "loader/climate_raster_fixture.hpp"
#include "loader/level_map_fixture.hpp"
#include "loader/region_build.hpp"
#include "loader/world_loader.hpp"
#include "map/road_map.hpp"
#include "model/cover_class.hpp"
#include "model/level_data.hpp"
#include "nature/street_props.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using leveltest::kOrigin;

constexpr char kRootVariable[] = "ZW_REGION_BUILD_ROOT";

// The class the raster gives a point, by the raster's own georeference.
int raster_class(double lat, double lon) {
    const int r = static_cast<int>(std::floor((48.0 - lat) / 0.01));
    const int c = static_cast<int>(std::floor(std::fmod(lon - 8.0 + 720.0, 360.0) / 0.01));
    return 1 + (7 * r + c) % 30;
}

// The data root: three level directories, a catalog and, when asked, the
// climate raster beside it.
fs::path write_root(const std::string& name, bool climate) {
    const fs::path root = zwtest::temp_dir(name);
    leveltest::write_fixture(root / "levels");
    leveltest::write_fixture(root / "no-classes", {false, true});
    leveltest::write_fixture(root / "no-map", {true, false});
    fs::create_directories(root / "data" / "maps");
    zwtest::write_file(root / "data" / "maps" / "providers.json", std::string("{}"));
    if (climate) {
        fs::create_directories(root / "data" / "climate");
        loadertest::write_climate_raster(root / "data" / "climate" / "koppen.zmbk");
    }
    return root;
}

// Runs the test named `test` of this program as a child with the root set.
zwtest::RunResult run_child(const std::string& test, const fs::path& root, bool timing) {
    return zwtest::run({zwtest::self_path().string(), "--gtest_filter=" + test}, {},
                       {std::string(kRootVariable) + "=" + root.string(),
                        "XDG_CACHE_HOME=" + (root / "cache-home").string(), timing ? "KVO_TIMING=1" : "-KVO_TIMING"});
}

struct Loader {
    std::unique_ptr<kvo::WorldLoader> loader;
    explicit Loader(const fs::path& root, const std::string& levels) {
        loader = std::make_unique<kvo::WorldLoader>((root / "data" / "maps" / "providers.json").string(),
                                                    (root / "sources").string());
        loader->level_data = std::make_shared<const kvo::LevelData>((root / levels).string());
        loader->use_level_data = true;
    }
    kvo::WorldLoader* operator->() { return loader.get(); }
};

// The fine cover cell holding (north, east).
std::uint8_t cover_cell(const kvo::WorldPatch& region, double north, double east) {
    const double half = (region.size - 1) * region.step / 2.0, f = region.step / region.k;
    const auto side = static_cast<std::size_t>(region.k * (region.size - 1) + 1);
    const auto r = static_cast<std::size_t>(std::lround((north - (region.n0 - half)) / f));
    const auto c = static_cast<std::size_t>(std::lround((east - (region.e0 - half)) / f));
    return region.cover.at(r * side + c);
}

std::size_t zero_cells(const kvo::WorldPatch& region) {
    std::size_t n = 0;
    for (const std::uint8_t c : region.cover) n += c == 0;
    return n;
}

// Every height node against the level data at the node's place, except
// the water and its banks, which the map stages level.
void expect_level_heights(const kvo::WorldPatch& region, const kvo::WorldLoader& loader) {
    ASSERT_EQ(region.size, 641);
    ASSERT_EQ(region.down.size(), 641u * 641u);
    ASSERT_EQ(region.k, 3);
    const std::size_t side = 1921;
    ASSERT_EQ(region.cover.size(), side * side);
    std::vector<char> near_water(641 * 641, 0);
    const auto node = [](std::size_t cell, int d) {
        return std::clamp<long>((static_cast<long>(cell) + d) / 3, 0, 640);
    };
    for (std::size_t i = 0; i < side; ++i)
        for (std::size_t j = 0; j < side; ++j) {
            if (region.cover[i * side + j] != kvo::cover_class::water) continue;
            for (long r = node(i, -9); r <= node(i, 9); ++r)
                for (long c = node(j, -9); c <= node(j, 9); ++c) near_water[r * 641 + c] = 1;
        }
    const double half = 4800.0;
    std::size_t bad = 0, checked = 0;
    for (int r = 0; r < 641; ++r) {
        const double lat = kvo::local_lat(loader.origin, region.n0 - half + 15.0 * r);
        for (int c = 0; c < 641; ++c) {
            if (near_water[r * 641 + c]) continue;
            const double lon = kvo::local_lon(loader.origin, region.e0 - half + 15.0 * c);
            const double want = loader.reference_height - loader.level_data->height(lat, lon);
            bad += std::fabs(region.down[static_cast<std::size_t>(r) * 641 + c] - want) > 1e-9;
            ++checked;
        }
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(checked, 641u * 641u * 8 / 10);
}

void expect_centre(const kvo::WorldPatch& region, const kvo::WorldLoader& loader, double n, double e) {
    EXPECT_EQ(region.n0, n);
    EXPECT_EQ(region.e0, e);
    EXPECT_EQ(loader.centre_north, n);
    EXPECT_EQ(loader.centre_east, e);
}

// No source was asked and nothing was written to the source caches.
void expect_no_fetch(const fs::path& root, const kvo::WorldLoader& loader) {
    EXPECT_EQ(loader.source_requests, 0);
    std::size_t files = 0;
    std::error_code ec;
    if (fs::exists(root / "sources"))
        for (const auto& e : fs::recursive_directory_iterator(root / "sources", ec)) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);
}

void check_with_climate(const fs::path& root) {
    Loader loader(root, "levels");
    ASSERT_TRUE(loader->climate && !loader->climate->cells.empty());
    std::vector<std::string> stages;
    loader->progress = [&](const char* stage, double fraction) {
        stages.push_back(std::string(stage) + " " + std::to_string(fraction));
        return false;  // asking to stop changes nothing in a region build
    };
    std::string error;
    const std::optional<kvo::WorldPatch> placed = loader->place(kOrigin.lat, kOrigin.lon, error, 500.0, 400.0);
    ASSERT_TRUE(placed);
    const kvo::WorldPatch& region = *placed;
    EXPECT_EQ(error, "");
    EXPECT_EQ(stages, std::vector<std::string>{"water 0.500000"});
    expect_centre(region, *loader.loader, 960.0, 0.0);
    EXPECT_EQ(loader->origin.lat, kOrigin.lat);
    EXPECT_EQ(loader->origin.height, loader->level_data->height(kOrigin.lat, kOrigin.lon));
    EXPECT_EQ(loader->reference_height, loader->origin.height);
    EXPECT_EQ(region.step, 15.0);
    expect_level_heights(region, *loader.loader);

    // Climate code (i, j) is the zone at node (16 i, 16 j).
    ASSERT_EQ(region.zones.size(), 41u * 41u);
    std::size_t wrong = 0;
    for (int i = 0; i <= 40; ++i)
        for (int j = 0; j <= 40; ++j) {
            const double lat = kvo::local_lat(loader->origin, 960.0 - 4800.0 + 240.0 * i);
            const double lon = kvo::local_lon(loader->origin, -4800.0 + 240.0 * j);
            wrong += region.zones[static_cast<std::size_t>(i) * 41 + j] != raster_class(lat, lon);
        }
    EXPECT_EQ(wrong, 0u);

    // The map is burned in; the class-less east got made-up cover.
    EXPECT_EQ(region.k, 3);
    EXPECT_EQ(region.cover.size(), 1921u * 1921u);
    EXPECT_NE(cover_cell(region, 960.0, 4000.0), 0);
    EXPECT_EQ(cover_cell(region, -2000.0, -3000.0), kvo::cover_class::water);
    ASSERT_TRUE(region.buildings && region.roads && region.structures && region.props && region.water);
    EXPECT_FALSE(region.buildings->buildings.empty());
    EXPECT_FALSE(region.roads->lines.empty());
    EXPECT_FALSE(region.structures->structures.empty());
    ASSERT_TRUE(region.power);
    EXPECT_FALSE(region.power->items.empty());

    // One thread builds the same region.
    const kvo::WorldPatch single = kvo::region_build::build(*loader.loader, 960.0, 0.0, error, 1);
    EXPECT_EQ(single.encode_terrain(1), region.encode_terrain(1));
    EXPECT_EQ(single.buildings->buildings.size(), region.buildings->buildings.size());
    EXPECT_EQ(single.roads->lines.size(), region.roads->lines.size());
    EXPECT_EQ(single.structures->structures.size(), region.structures->structures.size());
    EXPECT_EQ(single.props->props.size(), region.props->props.size());
    EXPECT_EQ(single.power->items.size(), region.power->items.size());

    // Loading snaps to the 960 m lattice, halves away from zero.
    const kvo::WorldPatch loaded = loader->load(1000.0, -1500.0, error);
    expect_centre(loaded, *loader.loader, 960.0, -1920.0);
    expect_level_heights(loaded, *loader.loader);
    const kvo::WorldPatch halves = loader->load(480.0, -480.0, error);
    expect_centre(halves, *loader.loader, 960.0, -960.0);
    EXPECT_EQ(error, "");
    expect_no_fetch(root, *loader.loader);

    // A place without level data still gives a region, at the no-data height.
    const auto outside = loader->place(10.0, 10.0, error, 0.0, 0.0);
    ASSERT_TRUE(outside);
    EXPECT_EQ(loader->reference_height, -10.0);
    EXPECT_EQ(outside->down.size(), 641u * 641u);
    EXPECT_EQ(error, "");

    // Without class layers every node's class is made up.
    Loader bare(root, "no-classes");
    const auto made_up = bare->place(kOrigin.lat, kOrigin.lon, error, 0.0, 0.0);
    ASSERT_TRUE(made_up);
    EXPECT_EQ(zero_cells(*made_up), 0u);
}

void check_without_climate(const fs::path& root) {
    std::string error;
    Loader loader(root, "levels");
    ASSERT_TRUE(loader->climate);
    ASSERT_TRUE(loader->climate->cells.empty());
    const auto region = loader->place(kOrigin.lat, kOrigin.lon, error, 500.0, 400.0);
    ASSERT_TRUE(region);
    EXPECT_TRUE(region->zones.empty());
    EXPECT_EQ(cover_cell(*region, 960.0, 4000.0), 0);  // no class there, none made up
    EXPECT_EQ(cover_cell(*region, -1000.0, 0.0), 40);

    // No class layers and no climate: only what the map burns in.
    Loader bare(root, "no-classes");
    const auto plain = bare->place(kOrigin.lat, kOrigin.lon, error, 0.0, 0.0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(cover_cell(*plain, -1000.0, 0.0), 0);
    EXPECT_GT(zero_cells(*plain), plain->cover.size() * 9 / 10);

    // Heights, classes and water alone still make a region.
    Loader minimal(root, "no-map");
    const auto water_only = minimal->place(kOrigin.lat, kOrigin.lon, error, 0.0, 0.0);
    ASSERT_TRUE(water_only);
    ASSERT_TRUE(water_only->buildings && water_only->roads && water_only->water);
    EXPECT_TRUE(water_only->buildings->buildings.empty());
    EXPECT_FALSE(water_only->water->empty());
    EXPECT_FALSE(water_only->power);
    EXPECT_EQ(cover_cell(*water_only, -2000.0, -3000.0), kvo::cover_class::water);
    EXPECT_EQ(error, "");
    expect_no_fetch(root, *minimal.loader);
}

// The stage lines of the first build in the child's standard error.
std::vector<std::string> first_build_stages(const std::string& err) {
    std::vector<std::string> stages;
    std::istringstream is(err);
    for (std::string l; std::getline(is, l);) {
        const std::string head = "timing: stage ";
        const std::size_t ms = l.rfind(" ms, cores ");
        if (l.rfind(head, 0) != 0 || ms == std::string::npos) continue;
        const std::size_t num = l.rfind(' ', ms - 1);
        stages.push_back(l.substr(head.size(), num - head.size()));
        if (stages.back() == "map (all of it)") break;
    }
    return stages;
}

TEST(RegionBuildLevel, PlaceAndLoadWithAClimateRaster) {
    if (const char* root = std::getenv(kRootVariable)) return check_with_climate(root);
    const fs::path root = write_root("region-build-climate", true);
    const auto r = run_child("RegionBuildLevel.PlaceAndLoadWithAClimateRaster", root, true);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The build's own lines and the level map's around the map stages' lines.
    std::vector<std::string> own, stages;
    for (const std::string& s : first_build_stages(r.err)) {
        // The map stages' builders lap their own lines too, the bridges' on the structures thread.
        if (s.rfind("map: ", 0) == 0 || s.rfind("sidewalks: ", 0) == 0 || s.rfind("bridges: ", 0) == 0) {
            stages.push_back(s);
            own.push_back("(map stages)");
        } else {
            own.push_back(s);
        }
    }
    own.erase(std::unique(own.begin(), own.end()), own.end());
    const std::vector<std::string> want = {
        "heights",      "land cover at the nodes",       "made-up cover",   "read: water",
        "read: roads",  "read: buildings' cells",        "read: buildings", "read: ground areas, landmarks",
        "(map stages)", "apply (sum of the map: lines)", "map (all of it)"};
    EXPECT_EQ(own, want) << r.err;
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "map: fine cover");
    EXPECT_EQ(stages.back(), "map: street props");
    EXPECT_EQ(
        std::count_if(stages.begin(), stages.end(), [](const std::string& s) { return s.rfind("map: ", 0) == 0; }), 15);
}

TEST(RegionBuildLevel, WithoutAClimateRaster) {
    if (const char* root = std::getenv(kRootVariable)) return check_without_climate(root);
    const fs::path root = write_root("region-build-no-climate", false);
    const auto r = run_child("RegionBuildLevel.WithoutAClimateRaster", root, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("timing:"), std::string::npos);
}

}  // namespace
