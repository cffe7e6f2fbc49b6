// The world service end to end with the world loader over a small level
// directory written at test time: the first region, the status line, a
// second region asked for by a wanted place, the far ground, and the
// refusals of a place without data and of a catalog without heights.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/level_fixture.hpp"
#include "service/world_service.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wsv = kvo::world_service;

// A scratch data root: the small level directory, an empty catalog and the
// cache and data homes of the loaders.
struct Root {
    fs::path dir;
    std::string catalog;
    std::string levels;

    explicit Root(const std::string& name) : dir(zwtest::temp_dir(name)) {
        levels = (dir / "levels").string();
        zwtest::level::build_small_level(levels);
        fs::create_directories(dir / "data" / "maps");
        catalog = (dir / "data" / "maps" / "providers.json").string();
        zwtest::write_file(catalog, std::string("{}"));
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    }

    wsv::WorldService::Options options(double lat, double lon) const {
        wsv::WorldService::Options o;
        o.providers = catalog;
        o.lat = lat;
        o.lon = lon;
        o.prefetch = false;
        o.seed = 3;
        o.levels_dir = levels;
        return o;
    }
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(WorldServiceLevels, BuildsFromLevelDataAndFollowsAPlace) {
    const Root root("world_service_levels");
    wsv::WorldService service(root.options(47.3977, 8.5456));
    ASSERT_TRUE(service.wait_ready(600)) << service.error();
    EXPECT_EQ(service.error(), "");
    // The block of the small level holds 200 m at the origin.
    EXPECT_NEAR(service.origin_ground.load(), 200.0, 1e-4);  // stored in tenths as 32-bit floats
    const auto first = service.query->chunks_at(0, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index.size(), 64u);

    const std::string line = service.status_line();
    EXPECT_EQ(line.rfind("world: 1 region(s) at (0, 0); 1 built; real terrain at 47.39770, 8.54560, start 200 m", 0),
              0u)
        << line;
    const auto info = service.data_info();
    EXPECT_TRUE(ends_with(line, "; data tiles: " + std::to_string(info.mirror_tiles) + " from the mirror, " +
                                    std::to_string(info.made_tiles) + " made, " +
                                    std::to_string(info.source_requests) + " source requests"))
        << line;

    service.query->touch(3000, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (service.query->regions().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        service.query->keep_warm(3000, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto regions = service.query->regions();
    ASSERT_EQ(regions.size(), 2u) << service.error();
    EXPECT_EQ(regions[1].patch->n0, 2880.0);
    EXPECT_EQ(regions[1].patch->e0, 0.0);
    const auto second = service.query->chunks_at(3000, 0);
    ASSERT_TRUE(second);
    EXPECT_GT(second->revision, first->revision);
    EXPECT_EQ(service.status_line().rfind("world: 2 region(s) at (0, 0) (2880, 0); 2 built; ", 0), 0u);
}

TEST(WorldServiceLevels, KeepsTheFarGroundOfTheLevelData) {
    const Root root("world_service_far");
    auto o = root.options(47.3977, 8.5456);
    o.prefetch = true;
    wsv::WorldService service(o);
    ASSERT_TRUE(service.wait_ready(600)) << service.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!service.query->far_ground() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto far = service.query->far_ground();
    ASSERT_TRUE(far) << service.status_line();
    EXPECT_EQ(far->i0, -6);
    EXPECT_EQ(far->j0, -6);
    const auto set = service.query->chunks_at(0, 0);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->far_count, 12);
    EXPECT_EQ(set->index.size(), 64u + 144u);
    const std::string line = service.status_line();
    const std::string head =
        "world: 1 region(s) at (0, 0); far ground 46.08\u00d746.08 km from chunk (-6, -6); 1 built; ";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
}

TEST(WorldServiceLevels, RefusesAPlaceOutsideTheLevelData) {
    const Root root("world_service_no_place");
    wsv::WorldService service(root.options(10.0, 10.0));
    EXPECT_FALSE(service.wait_ready(600));  // ends with the failure, long before the deadline
    EXPECT_TRUE(service.failed);
    EXPECT_EQ(service.error(), "no world at the session place: no data at the start point");
}

TEST(WorldServiceLevels, RefusesACatalogWithoutHeights) {
    const Root root("world_service_no_heights");
    auto o = root.options(47.3977, 8.5456);
    o.levels_dir.clear();
    o.prefetch = true;
    wsv::WorldService service(o);
    // Woken by the failure, not by the ten minutes' deadline.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.wait_ready(600));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::minutes(5));
    EXPECT_TRUE(service.failed);
    EXPECT_EQ(service.error(), "no height source in " + root.catalog);
}

}  // namespace
