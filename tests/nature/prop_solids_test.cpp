#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "model/terrain.hpp"
#include "nature/prop_solids.hpp"
#include "nature/street_props.hpp"

namespace {

kvo::StreetProp prop(std::uint8_t type, float north, float east, float down = 0, float yaw = 0, float size = 1,
                     std::uint8_t variant = 0) {
    kvo::StreetProp p;
    p.type = type;
    p.variant = variant;
    p.north = north;
    p.east = east;
    p.down = down;
    p.yaw = yaw;
    p.size = size;
    return p;
}

const kvo::Terrain& flat() {
    static const kvo::Terrain t(0, 0, 10, 3, std::vector<double>(9, 0.0));
    return t;
}

// The plane of a hull with the given outward normal; fails when absent.
const kvo::HullPlane* plane(const std::vector<kvo::HullPlane>& hull, double nx, double ny, double nz) {
    for (const auto& p : hull)
        if (std::fabs(p.nx - nx) < 1e-6 && std::fabs(p.ny - ny) < 1e-6 && std::fabs(p.nz - nz) < 1e-6) return &p;
    return nullptr;
}

TEST(PropSolid, StreetLightPoleAndArm) {
    const auto s = kvo::prop_solid(prop(1, 0, 0, 0, 0, 7.5f));
    ASSERT_EQ(s.convexes.size(), 2u);
    const auto& pole = s.convexes[0];
    const auto& arm = s.convexes[1];
    ASSERT_TRUE(plane(pole, 0, 0, 1) && plane(pole, 0, 0, -1));
    EXPECT_NEAR(plane(pole, 0, 0, 1)->d, 0.1, 1e-12);   // 0.1 m into the ground
    EXPECT_NEAR(plane(pole, 0, 0, -1)->d, 7.5, 1e-12);  // 7.5 m above it
    ASSERT_TRUE(plane(arm, 1, 0, 0) && plane(arm, -1, 0, 0) && plane(arm, 0, 0, 1));
    EXPECT_NEAR(plane(arm, 1, 0, 0)->d, 1.6, 1e-9);     // reaching 1.6 m along the yaw
    EXPECT_NEAR(plane(arm, -1, 0, 0)->d, 0.0, 1e-9);
    EXPECT_NEAR(plane(arm, 0, 0, 1)->d, -7.4, 1e-9);    // 0.1 m deep at the top
    EXPECT_NEAR(s.z, 0.1, 1e-12);
    EXPECT_NEAR(s.height, 7.6, 1e-12);
    EXPECT_NEAR(s.x, (1.6 - 0.07) / 2, 1e-9);
    EXPECT_TRUE(s.capsules.empty() && s.branches.empty() && !s.shape);
    // Turned by a quarter: the arm reaches east.
    const auto t = kvo::prop_solid(prop(1, 5, 5, -2, static_cast<float>(M_PI / 2), 10));
    ASSERT_EQ(t.convexes.size(), 2u);
    const auto* east = plane(t.convexes[1], std::cos(float(M_PI / 2)), std::sin(float(M_PI / 2)), 0);
    ASSERT_TRUE(east);
    EXPECT_NEAR(east->d, 5 * std::cos(float(M_PI / 2)) + 6.6 * std::sin(float(M_PI / 2)), 1e-6);
    EXPECT_NEAR(t.z, -1.9, 1e-6);
}

TEST(PropSolid, CarsAndFencePanels) {
    const auto car = kvo::prop_solid(prop(0, 0, 0, 0, 0, 1.0f, 0));
    ASSERT_EQ(car.convexes.size(), 2u);
    EXPECT_NEAR(plane(car.convexes[0], 1, 0, 0)->d, 2.35, 1e-9);
    EXPECT_NEAR(plane(car.convexes[0], 0, 0, 1)->d, -0.2, 1e-9);
    EXPECT_NEAR(plane(car.convexes[0], 0, 0, -1)->d, 0.95, 1e-9);
    EXPECT_NEAR(plane(car.convexes[1], 1, 0, 0)->d, -0.25 + 1.3, 1e-9);
    EXPECT_NEAR(plane(car.convexes[1], 0, 0, -1)->d, 1.45, 1e-9);
    // Length factor scales the lengths and the cabin offset only.
    const auto longer = kvo::prop_solid(prop(0, 0, 0, 0, 0, 1.03f, 2));
    EXPECT_NEAR(plane(longer.convexes[0], 1, 0, 0)->d, 1.03f * 2.475, 1e-6);
    EXPECT_NEAR(plane(longer.convexes[1], 1, 0, 0)->d, 1.03f * (-0.26 + 2.21), 1e-6);
    EXPECT_NEAR(plane(longer.convexes[1], 0, 1, 0)->d, 0.9, 1e-9);
    // Variants beyond 3 use the last row.
    const auto v7 = kvo::prop_solid(prop(0, 3, 4, 1, 0.3f, 1.0f, 7));
    const auto v3 = kvo::prop_solid(prop(0, 3, 4, 1, 0.3f, 1.0f, 3));
    ASSERT_EQ(v7.convexes.size(), v3.convexes.size());
    for (std::size_t h = 0; h < v7.convexes.size(); ++h)
        for (std::size_t k = 0; k < v7.convexes[h].size(); ++k) EXPECT_EQ(v7.convexes[h][k].d, v3.convexes[h][k].d);
    const auto fence = kvo::prop_solid(prop(2, 0, 0, 1, 0, 1.35f, 1));
    ASSERT_EQ(fence.convexes.size(), 1u);
    EXPECT_NEAR(plane(fence.convexes[0], 1, 0, 0)->d, 1.25, 1e-9);
    EXPECT_NEAR(plane(fence.convexes[0], 0, 1, 0)->d, 0.03, 1e-9);
    EXPECT_NEAR(plane(fence.convexes[0], 0, 0, 1)->d, 1.2, 1e-9);
    EXPECT_NEAR(plane(fence.convexes[0], 0, 0, -1)->d, -(1 - 1.35f), 1e-6);
    // An unknown type has no boxes.
    EXPECT_TRUE(kvo::prop_solid(prop(9, 0, 0)).convexes.empty());
}

TEST(PropSolid, Identifier) {
    const auto p = prop(1, 12.34f, -5.67f);
    const std::uint64_t want = (0x48ull << 56) + (1ull << 40) + (123ull << 20) + ((-57ll) & 0xFFFFF);
    EXPECT_EQ(kvo::prop_solid_id(p), want);
    EXPECT_EQ(kvo::prop_solid(p).id, want);
    EXPECT_EQ(kvo::solid_id_top8(kvo::prop_solid_id(prop(2, -1e6f, 1e6f))), 0x48u);
    // Halves round away from zero.
    EXPECT_EQ(kvo::prop_solid_id(prop(0, 0.25f, -0.25f)), (0x48ull << 56) + (3ull << 20) + ((-3ll) & 0xFFFFF));
}

std::shared_ptr<const kvo::StreetPropSet> set_of(std::vector<kvo::StreetProp> list) {
    return std::make_shared<const kvo::StreetPropSet>(std::move(list));
}

TEST(PropSolidSource, GenerationRuleAndReach) {
    kvo::PropSolids src;
    src.set_data(set_of({prop(1, 15, 0, 0, 0, 7.5f), prop(0, 15.01f, 40), prop(7, 0, 1)}));
    // Far from every prop: valid, nothing built, generation untouched.
    src.update({500, 500, 0}, flat(), 10);
    EXPECT_EQ(src.valid(), 1);
    EXPECT_EQ(src.generation(), 0u);
    EXPECT_TRUE(src.solids().empty());
    // A prop exactly at radius + 5 is in reach; the unknown type gives no solid.
    src.update({0, 0, 0}, flat(), 10);
    EXPECT_EQ(src.generation(), 1u);
    ASSERT_EQ(src.solids().size(), 1u);
    EXPECT_EQ(src.solids()[0].id, kvo::prop_solid_id(prop(1, 15, 0)));
    // Within 2 m with the same reach: kept.
    src.update({1.9, 0, 0}, flat(), 10);
    EXPECT_EQ(src.generation(), 1u);
    // A larger reach at the same point rebuilds and finds the car.
    src.update({0, 0, 0}, flat(), 40);
    EXPECT_EQ(src.generation(), 2u);
    EXPECT_EQ(src.solids().size(), 2u);
    // Away from the props: one more generation, empty; then nothing to nothing.
    src.update({300, 0, 0}, flat(), 10);
    EXPECT_EQ(src.generation(), 3u);
    EXPECT_TRUE(src.solids().empty());
    src.update({400, 0, 0}, flat(), 10);
    EXPECT_EQ(src.generation(), 3u);
    // Only unknown types in reach: still nothing to nothing.
    src.update({0, 1, 0}, flat(), 0.5);
    EXPECT_EQ(src.generation(), 3u);
    EXPECT_TRUE(src.solids().empty());
}

TEST(PropSolidSource, DisabledOrWithoutData) {
    kvo::PropSolids src;
    src.update({0, 0, 0}, flat(), 50);
    EXPECT_EQ(src.valid(), 1);
    EXPECT_EQ(src.generation(), 0u);
    src.set_data(set_of({prop(2, 1, 1)}));
    src.set_enabled(false);
    src.update({0, 0, 0}, flat(), 50);
    EXPECT_TRUE(src.solids().empty());
    EXPECT_EQ(src.generation(), 0u);
    src.set_enabled(true);
    src.update({0, 0, 0}, flat(), 50);
    EXPECT_EQ(src.solids().size(), 1u);
    EXPECT_EQ(src.generation(), 1u);
    EXPECT_TRUE(src.available());
    EXPECT_TRUE(src.parts_at(0, {}).empty());
    EXPECT_EQ(src.foliage_at(0, {}), std::make_pair(0.0, 0.0));
}

}  // namespace
