#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/geo.hpp"
#include "model/world_patch.hpp"

namespace {

TEST(WorldPatchRecord, NewRecordDefaults) {
    const kvo::WorldPatch p{};
    EXPECT_EQ(p.n0, 0);
    EXPECT_EQ(p.e0, 0);
    EXPECT_EQ(p.step, 1);
    EXPECT_EQ(p.size, 0);
    EXPECT_EQ(p.k, 1);
    EXPECT_TRUE(p.down.empty() && p.cover.empty() && p.zones.empty());
    EXPECT_FALSE(p.roads || p.buildings || p.power || p.water || p.ground || p.structures || p.props);
    EXPECT_EQ(p.cover_nearest(0, 0), 0);
    // The first five fields are the region's terrain grid.
    const kvo::TerrainGrid& g = p;
    EXPECT_EQ(&g.down, &p.down);
}

TEST(WorldPatchRecord, GeoPointAndLocalFrame) {
    const kvo::GeoPoint o;
    EXPECT_EQ(o.lat, 47.3977);
    EXPECT_EQ(o.lon, 8.5456);
    EXPECT_EQ(o.height, 488);
    EXPECT_DOUBLE_EQ(kvo::local_lat(o, 111319.49), 48.3977);
    EXPECT_DOUBLE_EQ(kvo::local_lon(o, 111319.49 * std::cos(47.3977 * 3.141592653589793 / 180)), 9.5456);
    double n, e;
    const auto g = kvo::local_to_geo(o, 1234.5, -678.25);
    kvo::geo_to_local(o, g.lat, g.lon, n, e);
    EXPECT_NEAR(n, 1234.5, 1e-6);
    EXPECT_NEAR(e, -678.25, 1e-6);
}

kvo::WorldPatch region_k(std::int32_t k) {
    kvo::WorldPatch p;
    p.n0 = 30;
    p.e0 = -45;
    p.step = 15;
    p.size = 5;  // half extent 30: south edge 0, west edge -75
    p.k = k;
    const std::size_t side = static_cast<std::size_t>(k) * 4 + 1;
    p.cover.resize(side * side);
    for (std::size_t i = 0; i < p.cover.size(); ++i) p.cover[i] = static_cast<std::uint8_t>(i);
    return p;
}

TEST(WorldPatchCoverNearest, NearestCellTable) {
    const auto p = region_k(1);
    struct Case {
        double north, east;
        int cls;
    } cases[] = {
        {0, -75, 0},          // south-west corner, on the edge
        {60, -15, 24},        // north-east corner
        {7.4, -75, 0},        // fraction below 0.5
        {7.5, -75, 5},        // exactly 0.5 rounds up
        {0, -67.5, 1},        //
        {-0.001, -75, 0},     // 1 mm outside answers 0 (no class)
        {60.001, -15, 0},     //
        {30, -15.001, 14},    // just inside the eastern edge
        {30, -14.999, 0},     // just outside it
        {std::nan(""), 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(p.cover_nearest(c.north, c.east), c.cls) << c.north << "," << c.east;

    const auto q = region_k(3);  // cells of 5 m, 13 per side
    EXPECT_EQ(q.cover_nearest(5, -70), 13 + 1);
    EXPECT_EQ(q.cover_nearest(2.5, -75), 13);
    EXPECT_EQ(q.cover_nearest(2.4, -75), 0);
    auto stale = region_k(1);
    stale.k = 3;  // cover still per node
    EXPECT_EQ(stale.cover_nearest(30, -45), 0);
    stale.k = 0;
    EXPECT_EQ(stale.cover_nearest(30, -45), 0);
}

}  // namespace
