#include "structures/landmark_buildings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using kvo::Building;
using kvo::Landmark;
using kvo::MapExtras;

// A rectangle x0..x0+w north, y0..y0+l east.
Building box(float x0, float y0, float w, float l, float height = 10) {
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings.push_back({x0, y0, x0 + w, y0, x0 + w, y0 + l, x0, y0 + l});
    fp->update_bounds();
    Building b;
    b.outline = fp;
    b.height = height;
    return b;
}

Landmark item(int kind, double x, double y, double radius = 0) {
    Landmark l;
    l.kind = kind;
    l.x = x;
    l.y = y;
    l.radius = radius;
    return l;
}

constexpr int kChurch = 6;

TEST(LandmarkBuildingWorship, PointsCloserThan40mMakeOneChurch) {
    for (const float gap : {39.0f, 40.0f}) {
        std::vector<Building> bs = {box(-5, -5, 10, 10), box(gap - 5, -5, 10, 10)};
        MapExtras ex;
        kvo::landmark_buildings(bs, ex, {{0.0f, 0.0f}, {gap, 0.0f}});
        ASSERT_EQ(ex.landmarks.size(), gap < 40 ? 1u : 2u) << gap;
        for (const Landmark& l : ex.landmarks) {
            EXPECT_EQ(l.kind, kChurch);
            EXPECT_EQ(l.denomination, 0);
            EXPECT_EQ(l.roof_colour, -1);
            EXPECT_EQ(l.height, 0.0);
        }
        EXPECT_EQ(bs[0].landmark, 1);
        EXPECT_EQ(bs[1].landmark, gap < 40 ? 0 : 1);
    }
}

TEST(LandmarkBuildingWorship, ExistingChurchBlocksAPoint) {
    std::vector<Building> bs = {box(-5, -5, 10, 10)};
    MapExtras ex;
    ex.landmarks.push_back(item(kChurch, 30, 0));  // no building: dropped at the end, but it still blocks
    kvo::landmark_buildings(bs, ex, {{0.0f, 0.0f}});
    EXPECT_TRUE(ex.landmarks.empty());
    EXPECT_EQ(bs[0].landmark, 0);
}

TEST(LandmarkBuildingChurch, ChoiceOfBuilding) {
    struct Case {
        const char* what;
        std::vector<Building> buildings;
        double x, y;
        int chosen;  // -1: none, the landmark is dropped
    };
    const std::vector<Case> cases = {
        {"25 m2 chapel is too small", {box(0, 0, 5, 5)}, 2.5, 2.5, -1},
        {"30 m2 is enough", {box(0, 0, 5, 6)}, 2.5, 3, 0},
        {"4000 m2 is the limit", {box(0, 0, 40, 100)}, 20, 50, 0},
        {"4001 m2 is too big", {box(0, 0, 40.01f, 100)}, 20, 50, -1},
        // 30 m x 20 m, centroid (15, 10); the point lies 1.5 m beyond the east side.
        {"centroid 11.5 m away", {box(0, 0, 30, 20)}, 15, 21.5, 0},
        {"centroid 12.5 m away", {box(0, 0, 30, 20)}, 15, 22.5, -1},
        {"50 m tall", {box(0, 0, 10, 10, 50)}, 5, 5, -1},
        {"45 m tall", {box(0, 0, 10, 10, 45)}, 5, 5, 0},
        {"equal areas: the later", {box(0, 0, 10, 10), box(1, 1, 10, 10)}, 5, 5, 1},
        {"the larger wins", {box(1, 1, 12, 12), box(0, 0, 10, 10)}, 5, 5, 0},
    };
    for (const Case& c : cases) {
        std::vector<Building> bs = c.buildings;
        MapExtras ex;
        ex.landmarks.push_back(item(kChurch, c.x, c.y));  // as from a map-service reply
        kvo::landmark_buildings(bs, ex, {});
        ASSERT_EQ(bs.size(), c.buildings.size()) << c.what;  // churches never remove buildings
        if (c.chosen < 0) {
            EXPECT_TRUE(ex.landmarks.empty()) << c.what;
            for (const Building& b : bs) EXPECT_EQ(b.landmark, 0) << c.what;
            continue;
        }
        ASSERT_EQ(ex.landmarks.size(), 1u) << c.what;
        for (std::size_t i = 0; i < bs.size(); ++i)
            EXPECT_EQ(bs[i].landmark, static_cast<int>(i) == c.chosen ? 1 : 0) << c.what;
        double cx, cy;
        bs[static_cast<std::size_t>(c.chosen)].outline->centroid(cx, cy);
        EXPECT_DOUBLE_EQ(ex.landmarks[0].x, cx) << c.what;
        EXPECT_DOUBLE_EQ(ex.landmarks[0].y, cy) << c.what;
    }
}

TEST(LandmarkBuildingClearing, ChimneyAndMastRemoveSmallBuildings) {
    struct Case {
        const char* what;
        double radius;
        Building building;
        bool removed;
    };
    // The landmark stands at (0, 0).
    const std::vector<Case> cases = {
        // Radius 1: o = 2, b = 2.7, area limit 92.
        {"80 m2, centroid 2 m away", 1, box(-2, -5, 8, 10), true},
        {"100 m2, centroid 2 m away", 1, box(-3, -5, 10, 10), false},
        {"80 m2, centroid 2.75 m away", 1, box(-1.25f, -5, 8, 10), false},
        // Radius 10: o = 10, b = 7.5, area limit 860.
        {"850 m2, centroid 7.375 m away", 10, box(-2.625f, -21.25f, 20, 42.5f), true},
        {"850 m2, centroid 7.625 m away", 10, box(-2.375f, -21.25f, 20, 42.5f), false},
        {"860 m2, centroid at the mast", 10, box(-10, -21.5f, 20, 43), false},
        // Radius 0: o = 2 all the same.
        {"80 m2, no radius", 0, box(-2, -5, 8, 10), true},
    };
    for (const Case& c : cases) {
        std::vector<Building> bs = {box(100, 100, 10, 10), c.building, box(200, 200, 10, 10)};
        MapExtras ex;
        ex.landmarks.push_back(item(0, 0, 0, c.radius));
        ex.landmarks.back().kind = c.radius == 10 ? 5 : 0;  // mast or chimney
        kvo::landmark_buildings(bs, ex, {});
        ASSERT_EQ(bs.size(), c.removed ? 2u : 3u) << c.what;
        EXPECT_EQ(bs.front().outline->min_x, 100) << c.what;  // the others keep their order
        EXPECT_EQ(bs.back().outline->min_x, 200) << c.what;
        ASSERT_EQ(ex.landmarks.size(), 1u) << c.what;  // the landmark stays where it is
        EXPECT_EQ(ex.landmarks[0].x, 0);
        EXPECT_EQ(ex.landmarks[0].y, 0);
    }
}

TEST(LandmarkBuildingClearing, OrderAndKindsTogether) {
    // A tank clears its shed, a church without a building is dropped, worship
    // points become churches at the end; the other landmarks keep their order.
    std::vector<Building> bs = {box(-5, -5, 10, 10), box(50, 50, 3, 3), box(200, 0, 20, 20)};
    MapExtras ex;
    ex.landmarks.push_back(item(3, 51.5, 51.5, 2));  // a tank over the 9 m2 shed
    ex.landmarks.push_back(item(kChurch, 500, 500));  // nothing there: dropped
    ex.landmarks.push_back(item(2, 300, 300));        // a water tower over nothing
    kvo::landmark_buildings(bs, ex, {{0.0f, 0.0f}, {210.0f, 10.0f}});
    ASSERT_EQ(bs.size(), 2u);
    EXPECT_EQ(bs[0].landmark, 1);
    EXPECT_EQ(bs[1].landmark, 1);
    ASSERT_EQ(ex.landmarks.size(), 4u);
    EXPECT_EQ(ex.landmarks[0].kind, 3);
    EXPECT_EQ(ex.landmarks[1].kind, 2);
    EXPECT_EQ(ex.landmarks[2].kind, kChurch);
    EXPECT_DOUBLE_EQ(ex.landmarks[2].x, 0);
    EXPECT_EQ(ex.landmarks[3].kind, kChurch);
    EXPECT_DOUBLE_EQ(ex.landmarks[3].x, 210);
    EXPECT_DOUBLE_EQ(ex.landmarks[3].y, 10);
}

TEST(LandmarkBuildingClearing, DamagedInputIsLeftAlone) {
    std::vector<Building> bs = {box(-2, -2, 4, 4), Building{}};  // the second has no outline
    MapExtras ex;
    ex.landmarks.push_back(item(0, std::nan(""), 0, 1));
    ex.landmarks.push_back(item(kChurch, std::nan(""), 0));
    ex.landmarks.push_back(item(0, 0, 0, std::nan("")));  // radius NaN counts as o = 2
    kvo::landmark_buildings(bs, ex, {});
    ASSERT_EQ(bs.size(), 1u);
    EXPECT_EQ(bs[0].outline, nullptr);
    EXPECT_EQ(ex.landmarks.size(), 2u);  // the church without a building is gone
}

}  // namespace
