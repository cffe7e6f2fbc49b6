// The map stages over a synthetic city: the same region for every thread
// count and for every order of the features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "loader/map_raster.hpp"
#include "loader/map_stages.hpp"
#include "testing/region_bytes.hpp"
#include "testing/synthetic_city.hpp"
#include "map/road_map.hpp"
#include "nature/street_props.hpp"
#include "structures/structure_set.hpp"

namespace {

using zwtest::expect_same;
using zwtest::RegionBytes;

// A smaller city than the benchmark's, with every kind of content.
zwtest::CityOptions test_city() {
    zwtest::CityOptions o;
    o.nodes = 193;
    o.centre_north = 1920;
    o.centre_east = -960;
    o.buildings = 3000;
    o.road_lines = 500;
    return o;
}

kvo::WorldPatch build(zwtest::CityInputs in, int threads) {
    kvo::apply_vector_map(in.region, std::move(in.map), std::move(in.extras), false, 0.0, {}, threads);
    return std::move(in.region);
}

TEST(MapStagesCity, OneThreadGivesTheRegionOfEight) {
    const zwtest::CityInputs in = zwtest::synthetic_city(test_city());
    ASSERT_GE(in.map.buildings.size(), 3000u);
    ASSERT_GE(in.map.lines.size() + in.map.bridges.size(), 500u);
    const kvo::WorldPatch one = build(in, 1);
    const kvo::WorldPatch eight = build(in, 8);
    // The city has something in every part.
    ASSERT_TRUE(one.roads && one.buildings && one.structures && one.props && one.water && one.ground);
    EXPECT_GT(one.buildings->buildings.size(), 2500u);
    EXPECT_LT(one.buildings->buildings.size(), in.map.buildings.size());  // some stood on roads or water
    EXPECT_FALSE(one.structures->structures.empty());
    EXPECT_FALSE(one.structures->deck_lines.empty());
    EXPECT_FALSE(one.props->props.empty());
    EXPECT_FALSE(one.water->empty());
    EXPECT_EQ(one.stations.size(), 3u);
    for (std::uint8_t cls : {10, 30, 40, 50, 51, 80}) EXPECT_NE(std::count(one.cover.begin(), one.cover.end(), cls), 0);
    expect_same(RegionBytes(one), RegionBytes(eight));
}

// The features in another order (areas of one burn rank keep theirs) give
// the same region.
TEST(MapStagesCity, FeatureOrderDoesNotChangeTheRegion) {
    const zwtest::CityInputs in = zwtest::synthetic_city(test_city());
    zwtest::CityInputs shuffled = in;
    kvo::VectorMap& m = shuffled.map;
    const auto mix = [](auto& v) {
        // A fixed interleaving: the back half reversed before the front half.
        std::reverse(v.begin(), v.end());
        std::rotate(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 3), v.end());
    };
    mix(m.lines);
    mix(m.buildings);
    mix(m.bridges);
    mix(m.stations);
    mix(m.platforms);
    mix(m.ground_areas);
    mix(shuffled.extras.landmarks);
    mix(shuffled.extras.lane_counts);
    // Areas: the ranks in reverse order, each rank's areas in their own order.
    std::stable_sort(m.areas.begin(), m.areas.end(), [](const kvo::MapArea& a, const kvo::MapArea& b) {
        return kvo::burn_rank(a.cover_class) > kvo::burn_rank(b.cover_class);
    });
    expect_same(RegionBytes(build(in, 8)), RegionBytes(build(std::move(shuffled), 8)));
}

}  // namespace
