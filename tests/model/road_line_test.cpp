/*
 * Checks that the road and ground records start at zero, copy their points instead of sharing
 * them, and move without throwing, as a vector needs to move its elements when it grows.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "model/road_line.hpp"

namespace {

TEST(RoadLineRecord, PlainValues) {
    static_assert(std::is_copy_constructible_v<kvo::RoadLine> && std::is_nothrow_move_constructible_v<kvo::RoadLine>);
    static_assert(std::is_copy_constructible_v<kvo::GroundArea>);
    const kvo::RoadLine fresh;
    EXPECT_EQ(fresh.road_class, 0);
    EXPECT_EQ(fresh.width, 0.0f);
    EXPECT_EQ(fresh.lanes + fresh.oneway + fresh.bridge_layer + fresh.track_kind, 0);

    kvo::RoadLine a{8, 10.5f, {0, 0, 100, 0}, 2, 1, 3, 8};
    kvo::RoadLine b = a;
    b.points.push_back(5);
    EXPECT_EQ(a.points.size(), 4u);  // the copy owns its points
    const kvo::RoadLine c = std::move(b);
    EXPECT_EQ(c.points.size(), 5u);
    EXPECT_EQ(c.road_class, 8);
    EXPECT_EQ(c.bridge_layer, 3);

    kvo::GroundArea g;
    g.footprint.rings = {{0, 0, 4, 0, 4, 4}};
    // The bounds are filled by this call, so it comes before max_x is read from the copy.
    g.footprint.update_bounds();
    g.ground_class = 10;
    g.aux = 13 & 7;
    const kvo::GroundArea h = g;
    EXPECT_EQ(h.aux, 5);
    EXPECT_EQ(h.footprint.max_x, 4);
    // The ring is x, y pairs of a right triangle with legs of 4, so the area is 4 * 4 / 2 = 8.
    EXPECT_NEAR(h.footprint.area(), 8, 1e-12);
}

}  // namespace
