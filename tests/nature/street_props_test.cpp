/*
 * Checks how StreetPropSet::build places lights, parked cars and fence panels along roads, and how
 * the finished set is sorted, indexed and queried. The helpers make a patch of sloping ground with
 * road lines and box houses. The placement tests build a set from it and compare the props with
 * positions and draws worked out again from hash01, so a changed cell size, spacing or limit shows
 * up as a wrong number. Placement must not depend on the thread count, so whole sets are compared
 * byte for byte. The last test hands raw records to Python to pin their layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "map/road_map.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "nature/cell_hash.hpp"
#include "nature/street_props.hpp"
#include "testing/test_support.hpp"
#include "testing/road_lines.hpp"

namespace {

constexpr int kNodes = 65;  // 15 m apart: the region spans -480..480 m on both axes

// A tilted plane, so mixing up row and column changes the height: node (2, 0) gives -2.9, node (0,
// 2) gives -3.04.
double ground_at(int r, int c) { return -3.0 + 0.05 * r - 0.02 * c; }

// Both grids are row-major with r outermost. With k = 1 the cover grid must hold exactly 65 * 65 =
// 4225 values; one fewer makes build return an empty set.
kvo::WorldPatch region(std::uint8_t cover, std::vector<kvo::RoadLine> lines) {
    kvo::WorldPatch p;
    p.n0 = 0;
    p.e0 = 0;
    p.step = 15;
    p.size = kNodes;
    for (int r = 0; r < kNodes; ++r)
        for (int c = 0; c < kNodes; ++c) p.down.push_back(ground_at(r, c));
    p.k = 1;
    p.cover.assign(static_cast<std::size_t>(kNodes * kNodes), cover);
    auto roads = std::make_shared<kvo::RoadMap>();
    roads->lines = std::move(lines);
    p.roads = roads;
    return p;
}

// pts is a flat list of north, east pairs: {0, 0, 100, 0} runs 100 m north along east 0. The order
// of the points is the direction of travel, which settles the right side of a one-way road.
kvo::RoadLine line(std::uint8_t cls, float width, std::vector<float> pts, std::uint8_t oneway = 0) {
    return zwtest::road_line(cls, width, std::move(pts), {.oneway = oneway});
}

// The ring lists the corners as north, east pairs going round the box. update_bounds must come
// after the ring is added, or the bounds would miss its points.
kvo::Building house(float n0, float e0, float n1, float e1, float height) {
    auto f = std::make_shared<kvo::Footprint>();
    f->rings.push_back({n0, e0, n0, e1, n1, e1, n1, e0});
    f->update_bounds();
    kvo::Building b;
    b.outline = f;
    b.height = height;
    return b;
}

// Keeps the order of the set, which is sorted by north, so callers can compare the result element
// by element with a sorted list.
std::vector<kvo::StreetProp> of_type(const kvo::StreetPropSet& set, int type) {
    std::vector<kvo::StreetProp> out;
    for (const auto& p : set.props)
        if (p.type == type) out.push_back(p);
    return out;
}

// Samples the terrain at the given place and narrows the height to float like the stored field, so
// callers can demand exact equality.
float terrain_down(const kvo::WorldPatch& p, double north, double east) {
    const kvo::Terrain t(p.n0, p.e0, p.step, p.size, p.down);
    return static_cast<float>(t.sample(north, east).height);
}

// Unusable input has two outcomes: no road map, a cover grid of the wrong length or k = 0 give an
// empty set, while a height grid too small to sample throws.
TEST(StreetPropSet, NoRoadMapOrBadCoverGivesEmptySet) {
    auto p = region(50, {line(1, 5.0f, {0, 0, 100, 0})});
    p.roads.reset();
    auto s = kvo::StreetPropSet::build(p, 4);
    EXPECT_TRUE(s.props.empty());
    EXPECT_TRUE(s.buckets.empty());
    EXPECT_TRUE(s.near(0, 0, 1000).empty());
    auto q = region(50, {line(1, 5.0f, {0, 0, 100, 0})});
    q.cover.pop_back();
    EXPECT_TRUE(kvo::StreetPropSet::build(q, 1).props.empty());
    q = region(50, {line(1, 5.0f, {0, 0, 100, 0})});
    q.k = 0;
    EXPECT_TRUE(kvo::StreetPropSet::build(q, 1).props.empty());
    // A height grid of one node is refused by the terrain.
    auto t = region(50, {});
    t.size = 1;
    t.down = {0};
    t.cover = {50};
    EXPECT_THROW(kvo::StreetPropSet::build(t, 1), std::invalid_argument);
}

TEST(StreetPropSet, LightsEvery34MetresOnTheSideOfTheir400mCell) {
    // 100 m of a 5 m wide class 1 road running north: lights at 11, 45 and 79 m.
    const auto p = region(50, {line(1, 5.0f, {0, 0, 100, 0})});
    const auto set = kvo::StreetPropSet::build(p, 1);
    const auto lights = of_type(set, 1);
    // One draw per 400 m cell picks the side, so a row of lights does not jump across the road
    // from place to place. The cell is that of the place on the centre line: east 0 is cell 0,
    // even if the light itself ends up at east -3.3.
    const double s = kvo::hash01(0, 0, 130) < 0.5 ? 1.0 : -1.0;
    ASSERT_EQ(lights.size(), 3u);
    // The walk starts at 11 m and steps by 34 m; the next place, 113 m, is past the end of the
    // line.
    const double along[3] = {11, 45, 79};
    for (int k = 0; k < 3; ++k) {
        const auto& l = lights[static_cast<std::size_t>(k)];
        EXPECT_EQ(l.north, static_cast<float>(along[k]));
        EXPECT_EQ(l.east, static_cast<float>(3.3 * s));  // 0.8 m beyond the 2.5 m half width
        EXPECT_EQ(l.variant, 0);
        EXPECT_EQ(l.size, 7.5f);
        EXPECT_EQ(l.variation, 0.5f);
        EXPECT_EQ(l.yaw, static_cast<float>(std::atan2(-s, 0.0)));  // pointing back over the road
        EXPECT_EQ(l.down, terrain_down(p, l.north, l.east));
        EXPECT_EQ(l.reserved, 0);
    }
}

// The distance left at a joint is carried on: after 45 m the next light is due at 79 m, which is
// 19 m into the second segment. Starting afresh there would put it at 11 m.
TEST(StreetPropSet, WalkingDistanceCarriesOverJoints) {
    // 60 m north, then 100 m east: lights at 11 and 45 m, then 19, 53 and 87 m
    // into the second segment. All places lie in the 400 m cell (0, 0); the
    // normal of the first segment points east, that of the second north.
    const auto p = region(50, {line(8, 8.0f, {0, 0, 60, 0, 60, 100})});
    const auto lights = of_type(kvo::StreetPropSet::build(p, 1), 1);
    const double s = kvo::hash01(0, 0, 130) < 0.5 ? 1.0 : -1.0;
    std::vector<std::pair<float, float>> want = {{11.0f, float(4.8 * s)}, {45.0f, float(4.8 * s)}};
    // For s = 1 a light stands to the right of travel: 4.8 m east while heading north, but 4.8 m
    // south while heading east, hence the minus sign.
    for (double e : {19.0, 53.0, 87.0}) want.push_back({float(60 - 4.8 * s), float(e)});
    // The lights of the second segment share one north value, so their order falls back on east,
    // as it does in the set.
    std::sort(want.begin(), want.end());
    ASSERT_EQ(lights.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_FLOAT_EQ(lights[k].north, want[k].first);
        EXPECT_FLOAT_EQ(lights[k].east, want[k].second);
    }
    // Crowding: with a 30 m first segment the first place of the second
    // segment (15 m in) falls into a neighbouring 9 m cell of the light at 11 m.
    const auto short_turn = of_type(kvo::StreetPropSet::build(region(50, {line(8, 8.0f, {0, 0, 30, 0, 30, 70})}), 1), 1);
    // For s = 1 the light due at 45 m would stand at (25.2, 15), cell (2, 1), next to cell (1, 0)
    // of the light at (11, 4.8), and is dropped. For s = -1 the two are at (34.8, 15), cell (3,
    // 1), and (11, -4.8), cell (1, -1), which are not neighbours, so all three lights stay.
    EXPECT_EQ(short_turn.size(), s > 0 ? 2u : 3u);
}

// The parked-car draw of the place at distance t on side s of a northward line.
bool car_drawn(double t, double lateral) {
    // h1 is shared by a 45 m block and h2 by a 3 m cell, so whole blocks are busy or quiet while
    // single places vary. Both arguments are used as world north and east, which fits a line along
    // east 0.
    const double h1 = kvo::hash01(static_cast<int>(std::floor(t / 45)), static_cast<int>(std::floor(lateral / 45)), 131);
    const double h2 = kvo::hash01(static_cast<int>(std::floor(t / 3)), static_cast<int>(std::floor(lateral / 3)), 132);
    // The chance is 0.1 while h1 is at most 0.35 and then rises: h1 = 0.75 gives 0.4 * 0.85 + 0.1
    // = 0.44, and h1 near 1 gives about 0.65.
    return h2 <= std::max(h1 - 0.35, 0.0) * 0.85 + 0.1;
}

TEST(StreetPropSet, ParkedCarsBothSidesAndOneWayRightSideOnly) {
    for (std::uint8_t oneway : {0, 1}) {
        const auto p = region(50, {line(1, 5.0f, {-400, 0, 400, 0}, oneway)});
        const auto cars = of_type(kvo::StreetPropSet::build(p, 2), 0);
        // The expected list repeats the walk: first place at 4 m, then every 6.4 m, each tried
        // 2.65 m from the centre line, which is 0.15 m beyond the edge of the 5 m road.
        std::vector<std::pair<double, double>> expect;
        for (double t = 4.0; t <= 800; t += 6.4)
            for (double s : {1.0, -1.0}) {
                if (s < 0 && oneway) continue;
                if (car_drawn(-400 + t, 2.65 * s)) expect.push_back({-400 + t, 2.65 * s});
            }
        std::sort(expect.begin(), expect.end());
        // Guards against two nearly empty lists, which would agree without proving much.
        ASSERT_GT(expect.size(), 10u);
        ASSERT_EQ(cars.size(), expect.size()) << "oneway " << int(oneway);
        for (std::size_t k = 0; k < cars.size(); ++k) {
            const auto& c = cars[k];
            EXPECT_EQ(c.north, static_cast<float>(expect[k].first));
            EXPECT_EQ(c.east, static_cast<float>(expect[k].second));
            if (oneway) {
                EXPECT_GT(c.east, 0.0f);  // right of the direction of travel
            }
            // A car's looks are drawn from its own 3 m cell, with a different third argument for
            // each property so that they vary separately. The cell is taken from the double
            // position, as rounding to float could push a place over a cell border.
            const int i = static_cast<int>(std::floor(expect[k].first / 3.0));
            const int j = static_cast<int>(std::floor(expect[k].second / 3.0));
            const double v = kvo::hash01(i, j, 133);
            // The limits are cumulative: v = 0.6 is past 0.27 and 0.55 but below 0.85, so it gives
            // variant 1.
            EXPECT_EQ(c.variant, v < 0.27 ? 3 : v < 0.55 ? 0 : v < 0.85 ? 1 : 2);
            // Cars on the west side are turned by pi against those on the east side; the draw then
            // adds at most 0.04 rad either way.
            const double base = c.east < 0 ? 3.14159265358979 : 0.0;
            EXPECT_EQ(c.yaw, static_cast<float>(base + 0.0 + (kvo::hash01(i, j, 134) - 0.5) * 0.08));
            EXPECT_EQ(c.variation, static_cast<float>(kvo::hash01(i, j, 135)));
            EXPECT_EQ(c.size, static_cast<float>(0.97 + 0.06 * kvo::hash01(i, j, 136)));
            EXPECT_GE(c.size, 0.97f);
            EXPECT_LE(c.size, 1.03f);
        }
    }
}

TEST(StreetPropSet, WidthThresholds) {
    // Counts the props of one type along an 800 m road. The optional houses are 8 x 8 m and 6 m
    // tall, and their near wall stays 5.4 m from the road edge whatever w is, so a change in the
    // fence count comes from the width and not from the yard.
    const auto count = [](std::uint8_t cover, std::uint8_t cls, float w, int type, bool houses) {
        auto p = region(cover, {line(cls, w, {-400, 0, 400, 0})});
        if (houses) {
            std::vector<kvo::Building> list;
            for (int k = -40; k < 40; ++k)
                for (float side : {1.0f, -1.0f}) {
                    // On the west side, side = -1 makes b the smaller value, so the call below
                    // sorts the two with min and max to pass the lower east first.
                    const float a = side * (w / 2 + 5.4f), b = side * (w / 2 + 13.4f);
                    list.push_back(house(k * 10.0f, std::min(a, b), k * 10.0f + 8, std::max(a, b), 6));
                }
            p.set_buildings(std::move(list));
        }
        return of_type(kvo::StreetPropSet::build(p, 1), type).size();
    };
    // Cars up to 6.9 m (as f32), not at 7.0 m; none on class 8 or below 3.4 m.
    EXPECT_GT(count(50, 1, 6.9f, 0, false), 0u);
    EXPECT_EQ(count(50, 1, 7.0f, 0, false), 0u);
    EXPECT_GT(count(50, 1, 3.4f, 0, false), 0u);
    EXPECT_EQ(count(50, 1, 3.3f, 0, false), 0u);
    EXPECT_EQ(count(50, 8, 6.0f, 0, false), 0u);
    // Lights from 4.5 m on classes 1 and 8; none on class 2.
    EXPECT_GT(count(50, 1, 4.5f, 1, false), 0u);
    EXPECT_EQ(count(50, 1, 4.4f, 1, false), 0u);
    EXPECT_EQ(count(50, 2, 6.0f, 1, false), 0u);
    // No props off built-up land.
    EXPECT_EQ(count(30, 1, 5.0f, 1, false) + count(30, 1, 5.0f, 0, false), 0u);
    // Fence panels up to 7.5 m in yards along small houses.
    EXPECT_GT(count(51, 1, 7.5f, 2, true), 0u);
    EXPECT_EQ(count(51, 1, 7.6f, 2, true), 0u);
    EXPECT_GT(count(51, 2, 3.0f, 2, true), 0u);
    EXPECT_EQ(count(51, 1, 2.7f, 2, true), 0u);   // below 2.8 m no line takes part
    EXPECT_EQ(count(51, 1, 7.5f, 2, false), 0u);  // no building set
    EXPECT_EQ(count(50, 1, 7.5f, 2, true), 0u);   // fences need yards (51)
}

TEST(StreetPropSet, LightSizeFollowsWidth) {
    // Width 9.0 still gives the 7.5 size and 9.5 gives 10.0, so the switch lies above 9.0 m and no
    // higher than 9.5 m.
    for (auto [w, size] : {std::pair{10.0f, 10.0f}, std::pair{9.0f, 7.5f}, std::pair{9.5f, 10.0f}}) {
        const auto lights = of_type(kvo::StreetPropSet::build(region(50, {line(8, w, {0, 0, 300, 0})}), 1), 1);
        ASSERT_FALSE(lights.empty());
        for (const auto& l : lights) EXPECT_EQ(l.size, size) << w;
    }
}

TEST(StreetPropSet, FencePanelsNeedSmallHousesBehind) {
    // Varies one property of the row houses at a time. The first call shows that this layout does
    // produce panels, so an empty result later can be put down to the changed value.
    const auto build = [](float height, std::uint8_t landmark, float depth) {
        auto p = region(51, {line(1, 5.0f, {-300, 0, 300, 0})});
        std::vector<kvo::Building> list;
        for (int k = -30; k < 30; ++k)
            for (float side : {1.0f, -1.0f}) {
                // The panel stands 4.9 m out; the houses start 3 m behind it.
                const float a = side * 7.9f, b = side * (7.9f + depth);
                auto h = house(k * 10.0f, std::min(a, b), k * 10.0f + 8, std::max(a, b), height);
                h.landmark = landmark;
                list.push_back(h);
            }
        p.set_buildings(std::move(list));
        return of_type(kvo::StreetPropSet::build(p, 1), 2);
    };
    const auto fences = build(6, 0, 8);
    ASSERT_GT(fences.size(), 20u);
    for (const auto& f : fences) {
        // 4.9 m is the 2.5 m half width plus 2.4 m, on either side of the road.
        EXPECT_FLOAT_EQ(std::fabs(f.east), 4.9f);
        EXPECT_EQ(f.yaw, 0.0f);
        // Whether a fence stands, and of which kind, is drawn per 22 m cell, so panels within one
        // cell match. East 4.9 is in cell 0 and -4.9 in cell -1, so the two sides draw separately.
        // A panel implies a draw of at most 0.78; the test does not ask for the reverse.
        const int i = static_cast<int>(std::floor(f.north / 22.0)), j = static_cast<int>(std::floor(f.east / 22.0));
        EXPECT_LE(kvo::hash01(i, j, 137), 0.78);
        const double v = kvo::hash01(i, j, 139);
        EXPECT_EQ(f.variant, v < 0.5 ? 0 : v < 0.8 ? 1 : 2);
        EXPECT_EQ(f.size, v < 0.5 ? 1.9f : v < 0.8 ? 1.35f : 1.7f);
        EXPECT_EQ(f.variation, static_cast<float>(kvo::hash01(i, j, 140)));
    }
    EXPECT_TRUE(build(10.5f, 0, 8).empty());  // taller than 10 m
    EXPECT_TRUE(build(6, 1, 8).empty());      // a landmark
    EXPECT_TRUE(build(6, 0, 41).empty());     // 8 x 41 m is above 320 m2
    EXPECT_FALSE(build(10.0f, 0, 39.5f).empty());  // 10 m tall and 316 m2 are still small
}

TEST(StreetPropSet, FirstLineWinsSpacingCells) {
    const auto one = kvo::StreetPropSet::build(region(50, {line(1, 5.0f, {-400, 0, 400, 0})}), 1);
    // The same line twice: every candidate of the second falls into a taken cell.
    const auto two = kvo::StreetPropSet::build(
        region(50, {line(1, 5.0f, {-400, 0, 400, 0}), line(1, 5.0f, {-400, 0, 400, 0})}), 1);
    ASSERT_EQ(one.props.size(), two.props.size());
    // Comparing bytes is sound because the 28-byte record has no padding: two single bytes, one
    // 16-bit field and six floats.
    EXPECT_EQ(std::memcmp(one.props.data(), two.props.data(), one.props.size() * sizeof(kvo::StreetProp)), 0);
}

// A synthetic district: a street grid of several classes, yards, houses, a pond.
kvo::WorldPatch district() {
    std::vector<kvo::RoadLine> lines;
    // Eleven streets run roughly north and eleven roughly east, 80 m apart and slightly bent, so
    // lines cross and their props compete for spacing cells.
    for (int k = -5; k <= 5; ++k) {
        const float c = k * 80.0f + 3.0f;
        // k = 0 gives 10 m, k = -3 and 3 give 7.5 m and the rest 5.5 m. The class follows from the
        // width: the wide ones become class 8, which has lights but no cars.
        const float w = k == 0 ? 10.0f : (k % 3 == 0 ? 7.5f : 5.5f);
        const std::uint8_t cls = w >= 7.0f ? 8 : 1;
        lines.push_back(line(cls, w, {-450, c, -100, c + 4, 450, c}, k == 2 ? 1 : 0));
        // For odd negative k, k % 2 is -1, which still counts as true, so odd streets are class 1
        // and even ones class 2 on both sides of zero.
        lines.push_back(line(k % 2 ? 1 : 2, 5.0f, {c, -450, c - 3, 0, c, 450}));
    }
    lines.push_back(line(5, 6.0f, {-450, -450, 450, 450}));  // a river: indexed, no props
    auto p = region(50, std::move(lines));
    // Squares of 3 x 3 nodes, 45 m a side, alternate between cover 50 and 51, so that fences find
    // yards here too.
    for (int r = 0; r < kNodes; ++r)
        for (int c = 0; c < kNodes; ++c)
            if ((r / 3 + c / 3) % 2) p.cover[static_cast<std::size_t>(r * kNodes + c)] = 51;
    std::vector<kvo::Building> houses;
    for (int a = -5; a < 5; ++a)
        for (int b = -5; b < 5; ++b)
            for (int q = 0; q < 4; ++q) {
                // q / 2 picks the row and q % 2 the column of a 2 x 2 group 30 m apart. The fourth
                // house is 14 m tall, above the 10 m limit for houses that bring fences.
                const float n0 = a * 80.0f + 15 + (q / 2) * 30, e0 = b * 80.0f + 15 + (q % 2) * 30;
                houses.push_back(house(n0, e0, n0 + 12, e0 + 10, q == 3 ? 14.0f : 7.0f));
            }
    p.set_buildings(std::move(houses));
    auto water = std::make_shared<std::vector<kvo::Footprint>>();
    kvo::Footprint pond;
    pond.rings.push_back({100, 100, 100, 140, 130, 140, 130, 100});
    pond.update_bounds();
    water->push_back(pond);
    p.water = water;
    return p;
}

TEST(StreetPropSet, IdenticalOnOneAndEightThreads) {
    const auto p = district();
    const auto a = kvo::StreetPropSet::build(p, 1);
    const auto b = kvo::StreetPropSet::build(p, 8);
    const auto c = kvo::StreetPropSet::build(p, 0);
    // Each type must be present, or the byte comparison below would say nothing about it.
    ASSERT_GT(of_type(a, 0).size(), 10u);
    ASSERT_GT(of_type(a, 1).size(), 10u);
    ASSERT_GT(of_type(a, 2).size(), 10u);
    ASSERT_EQ(a.props.size(), b.props.size());
    ASSERT_EQ(a.props.size(), c.props.size());
    EXPECT_EQ(std::memcmp(a.props.data(), b.props.data(), a.props.size() * sizeof(kvo::StreetProp)), 0);
    EXPECT_EQ(std::memcmp(a.props.data(), c.props.data(), a.props.size() * sizeof(kvo::StreetProp)), 0);
    EXPECT_EQ(a.buckets, b.buckets);
    // Nothing stands in the pond or inside a house.
    for (const auto& q : a.props) {
        EXPECT_FALSE(q.north > 100 && q.north < 130 && q.east > 100 && q.east < 140);
        for (const auto& h : p.buildings->buildings) EXPECT_FALSE(h.outline->contains(q.north, q.east));
    }
}

// The reference for near: it tests every prop and orders the hits by north cell, east cell and
// index. The cells are signed here, so east cell -2 comes before 0. near must return this order
// although the bucket keys hold the east cell as an unsigned low half, where -2 sorts after 0.
std::vector<std::int32_t> brute_near(const kvo::StreetPropSet& s, double n, double e, double r) {
    std::vector<std::pair<std::pair<long long, long long>, std::int32_t>> hits;
    for (std::size_t i = 0; i < s.props.size(); ++i) {
        const auto& p = s.props[i];
        // The limit is inclusive, so radius 0 still finds a prop at the exact point.
        if (std::hypot(double(p.north) - n, double(p.east) - e) <= r)
            hits.push_back({{(long long)std::floor(p.north / 50.0), (long long)std::floor(p.east / 50.0)}, (std::int32_t)i});
    }
    std::sort(hits.begin(), hits.end());
    std::vector<std::int32_t> out;
    for (auto& h : hits) out.push_back(h.second);
    return out;
}

TEST(StreetPropSet, NearMatchesBruteForceAndFindsExactPoint) {
    const auto set = kvo::StreetPropSet::build(district(), 4);
    ASSERT_FALSE(set.props.empty());
    // Sorted props and buckets as the constructor promises.
    for (std::size_t i = 1; i < set.props.size(); ++i) EXPECT_FALSE(set.props[i].north < set.props[i - 1].north);
    EXPECT_TRUE(std::is_sorted(set.buckets.begin(), set.buckets.end()));
    for (std::size_t i = 0; i < set.props.size(); i += 7) {
        const auto& p = set.props[i];
        const auto hit = set.near(p.north, p.east, 0.0);
        EXPECT_NE(std::find(hit.begin(), hit.end(), static_cast<std::int32_t>(i)), hit.end());
    }
    // The radius of 1e7 m spans about 400,000 cells a side, far more than the district fills, so
    // near cannot afford to visit each cell of the square. The last row puts the centre close to a
    // cell border on both axes.
    const double q[][3] = {{0, 0, 60}, {-123.4, 77.7, 140}, {-401, -399, 35}, {250, -250, 0.5},
                           {0, 0, 1e7}, {3, 3, 2000}, {-49.9, -0.1, 75}};
    for (const auto& c : q) EXPECT_EQ(set.near(c[0], c[1], c[2]), brute_near(set, c[0], c[1], c[2])) << c[2];
    EXPECT_TRUE(set.near(NAN, 0, 10).empty());
    // An infinite radius counts as invalid input, not as a request for all props.
    EXPECT_TRUE(set.near(0, 0, INFINITY).empty());
    EXPECT_TRUE(set.near(0, 0, -1).empty());
}

// Entry 3 is dropped for its NaN, and the rest are sorted by north. The three props at (10, -60)
// are then settled by type and yaw: yaw 0.25, yaw 0.5, and last the one of type 1.
TEST(StreetPropSet, ConstructorSortsIndexesAndDropsNonFinite) {
    std::vector<kvo::StreetProp> list(5);
    list[0].north = 10, list[0].east = -60, list[0].type = 1;
    list[1].north = -70, list[1].east = 5;
    list[2].north = 10, list[2].east = -60, list[2].type = 0, list[2].yaw = 0.5f;
    list[3].north = NAN;
    list[4].north = 10, list[4].east = -60, list[4].type = 0, list[4].yaw = 0.25f;
    const kvo::StreetPropSet s(list);
    ASSERT_EQ(s.props.size(), 4u);
    EXPECT_EQ(s.props[0].north, -70);
    EXPECT_EQ(s.props[1].yaw, 0.25f);
    EXPECT_EQ(s.props[2].yaw, 0.5f);
    EXPECT_EQ(s.props[3].type, 1);
    // There is one (cell key, prop index) pair per prop, even where props share a cell.
    ASSERT_EQ(s.buckets.size(), 4u);
    // Key of (10, -60): north cell 0, east cell -2 in the low 32 bits.
    EXPECT_EQ(kvo::StreetPropSet::cell_key(10, -60), static_cast<std::int64_t>(0xFFFFFFFEll));
    // -70 / 50 = -1.4 is rounded down to cell -2, so the key is negative and sorts ahead of the
    // cells further north.
    EXPECT_EQ(kvo::StreetPropSet::cell_key(-70, 5), static_cast<std::int64_t>(-2ll * (1ll << 32)));
    EXPECT_EQ(s.buckets.front(), std::make_pair(kvo::StreetPropSet::cell_key(-70, 5), 0));
    EXPECT_EQ((s.near(10, -60, 0)), (std::vector<std::int32_t>{1, 2, 3}));
    const kvo::StreetPropSet empty;
    EXPECT_TRUE(empty.near(0, 0, 100).empty());
}

TEST(StreetPropRecord, LayoutReadByPythonStruct) {
    // 1 + 1 + 2 + 6 * 4 = 28 bytes, the same as '<BBHffffff' below, where '<' stands for
    // little-endian without alignment gaps.
    EXPECT_EQ(sizeof(kvo::StreetProp), 28u);
    kvo::StreetProp a;
    a.type = 2;
    a.variant = 1;
    a.north = -1234.5f;
    a.east = 77.25f;
    a.down = -3.125f;
    a.yaw = 1.5f;
    a.variation = 0.75f;
    a.size = 1.35f;
    kvo::StreetProp b;
    b.type = 0;
    b.variant = 3;
    b.north = 1e6f;
    b.east = -0.001f;
    b.down = 12.0f;
    b.yaw = -3.0f;
    b.variation = 0.0f;
    b.size = 1.03f;
    // reserved was not set above, so the 0 that Python has to report comes from the default.
    const kvo::StreetProp both[2] = {a, b};
    const auto dir = zwtest::temp_dir("street_prop_record");
    zwtest::write_file(dir / "props.bin", both, sizeof both);
    // Hexadecimal output loses no bits, so the values can be compared exactly, even -0.001f, which
    // binary cannot hold exactly.
    const auto r = zwtest::run_python(
        "import struct,sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "assert len(d)==56\n"
        "for t in struct.iter_unpack('<BBHffffff',d):\n"
        "    print(t[0],t[1],t[2],' '.join(float(v).hex() for v in t[3:]))\n",
        {(dir / "props.bin").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    for (const auto& p : both) {
        int type, variant, reserved;
        // The floats are read as words and converted with strtod, which accepts the hexadecimal
        // form; stream extraction into a float is not dependable for it.
        std::string f[6];
        ASSERT_TRUE(in >> type >> variant >> reserved >> f[0] >> f[1] >> f[2] >> f[3] >> f[4] >> f[5]);
        EXPECT_EQ(type, p.type);
        EXPECT_EQ(variant, p.variant);
        EXPECT_EQ(reserved, 0);
        const float want[6] = {p.north, p.east, p.down, p.yaw, p.variation, p.size};
        for (int k = 0; k < 6; ++k) EXPECT_EQ(static_cast<float>(std::strtod(f[k].c_str(), nullptr)), want[k]) << k;
    }
}

}  // namespace
