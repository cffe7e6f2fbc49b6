// Merging outlines into the map's buildings: the size and height rules, the
// touch tests against map buildings, and collecting the outlines of a box
// from the loaded data tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "loader/merge_buildings.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"

namespace {

using kvo::Building;
using kvo::RawBuilding;
using kvo::WorldLoader;

const kvo::GeoPoint kOrigin{47.37, 8.55, 0.0};

// A rectangle of `dn` by `de` metres with its south-west corner at (n, e),
// as an outline in degrees (no closing point).
RawBuilding outline(double n, double e, double dn, double de, double height = -1.0) {
    const double c = std::cos(kOrigin.lat * kvo::kPi / 180.0);
    const auto at = [&](double pn, double pe) {
        return kvo::GeoPoint{kOrigin.lat + pn / 111319.49, kOrigin.lon + pe / (c * 111319.49), 0.0};
    };
    RawBuilding b;
    b.height = height;
    b.ring = {at(n, e), at(n, e + de), at(n + dn, e + de), at(n + dn, e)};
    return b;
}

// An outline through the given local points (north, east).
RawBuilding ring_of(const std::vector<std::pair<double, double>>& pts) {
    const double c = std::cos(kOrigin.lat * kvo::kPi / 180.0);
    RawBuilding b;
    for (const auto& [n, e] : pts)
        b.ring.push_back({kOrigin.lat + n / 111319.49, kOrigin.lon + e / (c * 111319.49), 0.0});
    return b;
}

// A map building over the rectangle, in local metres.
Building map_building(double n, double e, double dn, double de) {
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings.push_back({static_cast<float>(n), static_cast<float>(e), static_cast<float>(n),
                         static_cast<float>(e + de), static_cast<float>(n + dn), static_cast<float>(e + de),
                         static_cast<float>(n + dn), static_cast<float>(e)});
    fp->update_bounds();
    Building b;
    b.outline = fp;
    b.height = 11.0f;
    b.kind = 4;
    return b;
}

TEST(MergeBuildings, SizeAndHeightRules) {
    struct Case {
        const char* name;
        double side_n, side_e, height;
        float want;  // 0: dropped
    } const cases[] = {
        {"10 x 10, no height", 10, 10, -1, 5.0f},
        {"7 x 7", 7, 7, -1, 3.2f},
        {"20 x 20", 20, 20, -1, 7.0f},
        {"height 2 takes the size rule", 10, 10, 2.0, 5.0f},
        {"height 400 takes the size rule", 10, 10, 400.0, 5.0f},
        {"height 2.5", 10, 10, 2.5, 2.5f},
        {"height 399", 10, 10, 399.0, 399.0f},
        {"2 x 3 is too small", 2, 3, -1, 0.0f},
        {"500 x 500 is too large", 500, 500, -1, 0.0f},
        {"3 x 3 (9 m2) joins", 3, 3, -1, 3.2f},
        {"8 x 32 takes 7", 8, 32, -1, 7.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Building> buildings{map_building(-1000, -1000, 30, 30)};
        kvo::merge_buildings(buildings, {outline(100, 100, c.side_n, c.side_e, c.height)}, kOrigin);
        if (c.want == 0.0f) {
            EXPECT_EQ(buildings.size(), 1u);
            continue;
        }
        ASSERT_EQ(buildings.size(), 2u);
        const Building& b = buildings[1];
        EXPECT_FLOAT_EQ(b.height, c.want);
        EXPECT_EQ(b.imported, 1);
        EXPECT_EQ(b.landmark, 0);
        EXPECT_EQ(b.kind, 1);
        EXPECT_EQ(b.min_height, 0.0f);
        ASSERT_TRUE(b.outline);
        ASSERT_EQ(b.outline->rings.size(), 1u);
        ASSERT_EQ(b.outline->rings[0].size(), 8u);
        EXPECT_NEAR(b.outline->rings[0][0], 100.0, 1e-3);
        EXPECT_NEAR(b.outline->rings[0][1], 100.0, 1e-3);
        EXPECT_NEAR(b.outline->area(), c.side_n * c.side_e, 1e-2);
        EXPECT_EQ(buildings[0].kind, 4);  // the map building is left as it was
        EXPECT_EQ(buildings[0].imported, 0);
    }
}

TEST(MergeBuildings, OutlinesTouchingMapBuildingsAreDropped) {
    struct Case {
        const char* name;
        RawBuilding raw;
        bool joins;
    } const cases[] = {
        {"inside a map building (its centre lies in it)", outline(10, 10, 10, 10), false},
        {"around a small map building (its centroid lies in the outline)", outline(190, 190, 40, 40), false},
        {"overlapping a corner (a point of the outline in the building)", outline(-5, 45, 10, 10), false},
        // A diamond over the corner (400, 400) of the third building, with
        // none of its own points in it.
        {"a map building's corner in the outline", ring_of({{379, 410}, {395, 426}, {411, 410}, {395, 394}}), false},
        {"beside a map building", outline(-20, -20, 15, 15), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Building> buildings{map_building(0, 0, 50, 50), map_building(200, 200, 5, 5),
                                        map_building(400, 300, 100, 100)};
        kvo::merge_buildings(buildings, {c.raw}, kOrigin);
        EXPECT_EQ(buildings.size(), c.joins ? 4u : 3u);
    }
}

TEST(MergeBuildings, OutlinesAreNotTestedAgainstEachOther) {
    std::vector<Building> buildings{map_building(0, 0, 50, 50)};
    RawBuilding broken = outline(300, 300, 10, 10);
    broken.ring[1].lat = std::numeric_limits<double>::quiet_NaN();
    kvo::merge_buildings(buildings,
                         {outline(100, 100, 20, 20), outline(110, 110, 20, 20), broken, RawBuilding{5.0, {}}}, kOrigin);
    ASSERT_EQ(buildings.size(), 3u);  // both overlapping outlines join; the broken and the empty ones do not
    EXPECT_NEAR(buildings[1].outline->rings[0][0], 100.0, 1e-3);
    EXPECT_NEAR(buildings[2].outline->rings[0][0], 110.0, 1e-3);
    // Nothing to merge leaves the list as it is.
    kvo::merge_buildings(buildings, {}, kOrigin);
    EXPECT_EQ(buildings.size(), 3u);
}

// Blocks of outlines tested side by side join the same buildings, in order.
TEST(MergeBuildings, SameBuildingsOnAnyThreadCount) {
    std::vector<Building> held;
    for (int i = 0; i < 40; ++i) held.push_back(map_building(i * 60.0, (i % 7) * 80.0, 30, 30));
    std::vector<RawBuilding> outlines;
    for (int i = 0; i < 1500; ++i)
        outlines.push_back(outline((i * 13) % 2500, (i * 29) % 600, 4 + i % 9, 5 + i % 11, i % 3 ? -1.0 : 12.0));
    std::vector<Building> one = held;
    kvo::merge_buildings(one, outlines, kOrigin, 1);
    ASSERT_GT(one.size(), held.size() + 500);
    ASSERT_LT(one.size(), held.size() + outlines.size());  // some touch the held ones
    for (int threads : {3, 8}) {
        std::vector<Building> many = held;
        kvo::merge_buildings(many, outlines, kOrigin, threads);
        ASSERT_EQ(many.size(), one.size()) << threads;
        for (std::size_t i = 0; i < one.size(); ++i) {
            EXPECT_EQ(many[i].outline->rings, one[i].outline->rings) << threads << " " << i;
            EXPECT_EQ(many[i].height, one[i].height);
        }
    }
}

class RegionBuildings : public loadertest::CacheHomeTest {};

TEST_F(RegionBuildings, CellsOfTheBoxOnceInPackOrder) {
    using kvo::world_data::BuildingCell;
    const auto cell = [](std::uint32_t x, std::uint32_t y, double mark) {
        BuildingCell c{x, y, {}};
        c.buildings.push_back(RawBuilding{mark, {}});
        return c;
    };
    // Zoom-14 cells near Zurich: columns 8575..8610 cross a pack edge at 8576.
    auto a = std::make_shared<WorldLoader::TileData>();
    a->buildings = {cell(8600, 5737, 1), cell(8575, 5737, 2), cell(8576, 5736, 3), cell(8590, 5800, 99)};
    auto b = std::make_shared<WorldLoader::TileData>();
    b->buildings = {cell(8576, 5736, 4), cell(8577, 5736, 5)};  // the first is carried by `a` as well
    const auto box = [](double x, double y) {
        // The latitude and longitude of zoom-14 tile coordinates.
        const double n = 16384.0;
        return std::pair{std::atan(std::sinh(kvo::kPi * (1 - 2 * y / n))) * 180 / kvo::kPi, x / n * 360 - 180};
    };
    const auto [north, west] = box(8575.5, 5735.5);
    const auto [south, east] = box(8600.5, 5737.5);
    const std::string with = R"({"buildings":[{"id":"bd","url":"file:///nowhere/index.csv"}]})";
    for (const bool entry : {true, false}) {
        WorldLoader l(catalog(entry ? with : "{}", entry ? "with.json" : "without.json"), (dir() / "s").string());
        l.loaded_tiles = {a, nullptr, b};
        const std::vector<RawBuilding> got = l.region_buildings(south, north, west, east);
        std::vector<double> marks;
        for (const RawBuilding& r : got) marks.push_back(r.height);
        // Pack column 267 before 268; within a pack row by row.
        EXPECT_EQ(marks, entry ? (std::vector<double>{2, 3, 5, 1}) : std::vector<double>{});
    }
}

}  // namespace
