/*
 * Turns hand-made outlines into building sets and checks the derived fields: roof form, height,
 * rise, eaves, base, climate group, seed and the cell index behind near(). The helpers make a
 * footprint with its bounds and wrap it in a building, and the set then asks a small terrain class
 * for depth and climate class. Outline x runs north and y runs east, in the order the terrain
 * takes them. Levels are depths, so a smaller number is higher up. Lookups are compared with a
 * brute-force search, threaded builds with a single-threaded one, and the last test goes through a
 * world patch with its own grid and zones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "model/building.hpp"
#include "model/world_patch.hpp"

namespace {

// Level ground at a fixed depth with one climate class everywhere.
class LevelGround final : public kvo::TerrainHeight {
public:
    LevelGround(double down, int koppen) : down_(down), koppen_(koppen) {}
    double height(double, double) const override { return down_; }
    int koppen(double, double) const override { return koppen_; }

private:
    // Positive downward: -100 means ground 100 m up, and a roof above it has a still smaller
    // value.
    double down_;
    int koppen_;
};

// A ring is a flat run of x, y pairs without a repeated closing point. The bounds are computed
// after the rings are in place, because the near() checks below measure distance to those bounds.
// The pointer is to const, so copies of a building can share one footprint.
std::shared_ptr<const kvo::Footprint> outline(std::vector<std::vector<float>> rings) {
    auto f = std::make_shared<kvo::Footprint>();
    f->rings = std::move(rings);
    f->update_bounds();
    return f;
}

std::shared_ptr<const kvo::Footprint> rect(float x0, float y0, float w, float l) {
    return outline({{x0, y0, x0 + w, y0, x0 + w, y0 + l, x0, y0 + l}});
}

kvo::Building make(std::shared_ptr<const kvo::Footprint> o, float height, std::uint8_t kind = 0,
                   float min_height = 0, std::uint8_t landmark = 0) {
    kvo::Building b;
    b.outline = std::move(o);
    b.height = height;
    b.kind = kind;
    b.min_height = min_height;
    b.landmark = landmark;
    return b;
}

// The shorter side comes back first, whatever the order of the outline's edges. The rejected
// shapes are a sliver 1.4 m wide, a skewed quadrilateral, a square with a hole and a five-point
// outline.
TEST(BuildingRectangle, ShapeTests) {
    double s, l;
    EXPECT_TRUE(kvo::is_rectangle(make(rect(0, 0, 10, 5), 5), s, l));
    EXPECT_DOUBLE_EQ(s, 5);
    EXPECT_DOUBLE_EQ(l, 10);
    EXPECT_FALSE(kvo::is_rectangle(make(rect(0, 0, 10, 1.4f), 5), s, l));
    // Parallelogram with a corner cosine of about 0.45.
    EXPECT_FALSE(kvo::is_rectangle(make(outline({{0, 0, 10, 0, 12, 4, 2, 4}}), 5), s, l));
    EXPECT_FALSE(kvo::is_rectangle(make(outline({{0, 0, 10, 0, 10, 10, 0, 10}, {4, 4, 6, 4, 6, 6}}), 5), s, l));
    EXPECT_FALSE(kvo::is_rectangle(make(outline({{0, 0, 10, 0, 10, 10, 5, 12, 0, 10}}), 5), s, l));
}

// The pairs sit on both sides of each change of group, such as 3 and 4 or 16 and 17, so a boundary
// moved by one code fails. Codes 0, 30, 31 and -1 give group 0.
TEST(BuildingClimate, GroupTable) {
    const std::pair<int, int> table[] = {{0, 0},  {1, 4},  {3, 4},  {4, 2},  {7, 2},  {8, 1},  {10, 1},
                                         {11, 5}, {14, 5}, {15, 1}, {16, 1}, {17, 3}, {29, 3}, {30, 0},
                                         {31, 0}, {-1, 0}};
    for (auto [k, g] : table) EXPECT_EQ(kvo::climate_group_of_koppen(k), g) << k;
}

// The height column is the stored height, which can differ from the one asked for: the 4 x 3 house
// asks for 5 m and keeps 2.4 m. Where a rise is written as a minimum, one term scales with height
// and the other is a width term or a fixed cap. The barn gets min(4, 2.2) = 2.2 from its width,
// while the 30 x 20 building gets min(4, 4.4) = 4 from its height.
TEST(BuildingRoof, CasesTable) {
    struct Case {
        const char* name;
        kvo::Building b;
        int koppen;
        int roof;
        float height;
        double rise;
    } cases[] = {
        {"10x5 h5: rule d, T, flat gable rise", make(rect(0, 0, 10, 5), 5), 15, 0, 5.0f, 1.75},
        {"4x3 h5: rule f, hip", make(rect(0, 0, 4, 3), 5), 15, 3, 2.4f, std::min(0.4 * 2.4f, 0.9)},
        {"4x3 h5 arid: no rise", make(rect(0, 0, 4, 3), 5), 5, 3, 2.4f, 0.0},
        {"barn", make(rect(0, 0, 20, 10), 8, 5), 15, 4, 8.0f, std::min(0.5 * 8, 0.22 * 10)},
        {"hangar irregular", make(outline({{0, 0, 30, 0, 30, 30, 15, 40, 0, 30}}), 12, 9), 15, 4, 12.0f, 0.0},
        {"raised part", make(rect(0, 0, 10, 5), 5, 5, 2), 15, 0, 5.0f, 0.0},
        {"landmark", make(rect(0, 0, 10, 5), 5, 1, 0, 1), 15, 0, 5.0f, 0.0},
        {"shed", make(rect(0, 0, 3, 2), 5, 4), 15, 3, 2.4f, std::min(0.4 * 2.4f, 0.3 * 2)},
        {"long garage", make(rect(0, 0, 3, 24), 5, 3), 15, 2, 2.7f, 0.0},
        {"short garage", make(rect(0, 0, 3, 6), 5, 3), 15, 1, 2.7f, 0.0},
        {"tall kind 0", make(rect(0, 0, 30, 20), 30), 15, 0, 30.0f, 0.0},
        {"mid kind 0 big rect: T hip", make(rect(0, 0, 30, 20), 8), 15, 4, 8.0f, std::min(0.5 * 8, 0.22 * 20)},
        {"mid kind 0 small", make(rect(0, 0, 4, 5), 4.2f), 15, 3, 4.2f, std::min(0.4 * 4.2f, 0.3 * 4)},
        {"low not rect small", make(outline({{0, 0, 4, 0, 2, 4}}), 3), 15, 3, 3.0f, 0.0},
        {"low not rect big", make(outline({{0, 0, 40, 0, 20, 40}}), 3), 15, 0, 3.0f, 0.0},
        {"d: long 6 m wide", make(rect(0, 0, 6, 20), 5), 15, 2, 2.7f, 0.0},
        {"e: narrow, rule Q", make(rect(0, 0, 2.5f, 10), 3), 15, 0, 3.0f, std::min(0.45 * 3, 0.35 * 2.5)},
        {"e: rule S gable", make(rect(0, 0, 4, 6), 3), 15, 1, 3.0f, 0.0},
        {"g: tiny square", make(rect(0, 0, 3, 3), 3), 15, 3, 3.0f, std::min(0.4 * 3, 0.3 * 3)},
        {"commercial", make(rect(0, 0, 10, 5), 5, 7), 15, 0, 5.0f, 0.0},
    };
    std::vector<kvo::Building> all;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One set per case, so no building can affect another. The set gets a copy, which leaves
        // c.b with its input values for the min_height check below.
        kvo::BuildingSet set({c.b}, LevelGround(-100, c.koppen));
        ASSERT_EQ(set.buildings.size(), 1u);
        const kvo::Building& b = set.buildings[0];
        EXPECT_EQ(b.roof, c.roof);
        EXPECT_EQ(b.height, c.height);
        EXPECT_NEAR(b.roof_rise, c.rise, 1e-6);
        // The eaves lie one rise below the top. For the 4 x 3 house that is -100 - 2.4 + 0.9 =
        // -101.5, or 101.5 m up.
        EXPECT_NEAR(b.eaves, -100.0 - static_cast<double>(c.height) + c.rise, 1e-9);
        EXPECT_EQ(b.climate_group, kvo::climate_group_of_koppen(c.koppen));
        // A raised part starts min_height above the ground, here at -102. Other buildings reach
        // 0.3 m into the ground.
        if (c.b.min_height > 0)
            EXPECT_DOUBLE_EQ(b.base, -100 - c.b.min_height);
        else
            EXPECT_DOUBLE_EQ(b.base, -100 + 0.3);
    }
}

TEST(BuildingSetBuild, GroundSeedAndSkippedOutlines) {
    // Ground sloping along north: down = -north / 10.
    class Slope final : public kvo::TerrainHeight {
    public:
        double height(double north, double) const override { return -north / 10; }
    } ground;
    std::vector<kvo::Building> list;
    list.push_back(make(rect(0, 0, 10, 5), 5));
    list.push_back(make(outline({{0, 0, 5, 5}}), 5));  // two points: not taken in
    list.push_back(make(nullptr, 5));                   // no outline
    list.push_back(make(rect(-20, 7, 4, 4), 3));
    const kvo::BuildingSet set(std::move(list), ground);
    // Skipped entries leave no gap, so the fourth input becomes building 1.
    ASSERT_EQ(set.buildings.size(), 2u);
    const kvo::Building& a = set.buildings[0];
    EXPECT_DOUBLE_EQ(a.base, 0 + 0.3);  // lowest ground point is the largest down value
    // The eaves start from the ground at the centroid, north 5 and so depth -0.5, whereas the base
    // uses the lowest ground at north 0.
    EXPECT_DOUBLE_EQ(a.eaves, -0.5 - 5 + a.roof_rise);
    EXPECT_EQ(a.climate_group, 0);  // default koppen answers 0
    // Seed of the centroid (5, 2.5): cell (1, 0).
    std::uint32_t v = (1u * 0x8da6b343u) ^ (0u * 0xd8163841u);
    // The arithmetic must stay in 32-bit unsigned, where the products wrap around. The cell
    // numbers fit 4 m cells rounded down: -18 / 4 = -4.5 gives -5, where truncation would give -4.
    // The cast of -5 below wraps in the same way.
    v ^= v >> 16;
    v *= 0x7feb352du;
    EXPECT_EQ(a.seed, v ^ (v >> 15));
    // Centroid (-18, 9): cell (-5, 2).
    v = (static_cast<std::uint32_t>(-5) * 0x8da6b343u) ^ (2u * 0xd8163841u);
    v ^= v >> 16;
    v *= 0x7feb352du;
    EXPECT_EQ(set.buildings[1].seed, v ^ (v >> 15));
}

TEST(BuildingSetNear, CellIndexFindsExactlyTheNearOnes) {
    std::vector<kvo::Building> list;
    list.push_back(make(rect(10, 10, 5, 5), 4));     // 0: cell (0, 0)
    list.push_back(make(rect(30, 40, 5, 5), 4));     // 1: cell (0, 0)
    list.push_back(make(rect(60, -70, 10, 10), 4));  // 2: cells (0..1, -2..-1)
    list.push_back(make(rect(-5, -5, 200, 3), 4));   // 3: spans cells i = -1..3, j = -1
    list.push_back(make(rect(1000, 1000, 5, 5), 4)); // 4: far away
    const kvo::BuildingSet set(std::move(list), LevelGround(0, 0));

    // Index sorted by key then building, one entry per touched cell.
    for (std::size_t i = 1; i < set.index.size(); ++i) {
        const auto &p = set.index[i - 1], &q = set.index[i];
        EXPECT_TRUE(p.key < q.key || (p.key == q.key && p.building < q.building));
    }
    // A cell side of 64 m fits these counts. Building 3 runs from x = -5 to 195 and so touches
    // five cells, while building 2 straddles an edge on both axes and touches four.
    EXPECT_EQ(set.index.size(), 1 + 1 + 4 + 5 + 1u);

    // Results come in ascending order, and building 3 appears once despite its five index entries.
    // Building 1 is 10 m and 20 m away along the axes, about 22.4 m, so it lies within 30.
    EXPECT_EQ(set.near(20, 20, 30), (std::vector<std::int32_t>{0, 1, 3}));
    EXPECT_EQ(set.near(12, 12, 5), (std::vector<std::int32_t>{0}));
    // Sharing a cell is not enough: building 0 is about 7.1 m away, outside the radius of 5.
    EXPECT_TRUE(set.near(20, 20, 5).empty());
    // The point lies inside the bounds of building 2, so its distance is 0 and a zero radius still
    // finds it.
    EXPECT_EQ(set.near(65, -65, 0), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(set.near(100, 0, 5), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(set.near(0, 0, 5000), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
    // A radius far beyond any integer cell range must still return the whole set.
    EXPECT_EQ(set.near(0, 0, 1e30), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(set.near(500, 500, 10).empty());
    // A centre this far out gives an empty result even though the radius would span the buildings.
    // Centres and radii that are not finite numbers, as below, give an empty result too.
    EXPECT_TRUE(set.near(2e8, 0, 1e9).empty());
    EXPECT_TRUE(set.near(std::nan(""), 0, 10).empty());
    EXPECT_TRUE(set.near(0, std::numeric_limits<double>::infinity(), 10).empty());
    EXPECT_TRUE(set.near(20, 20, std::nan("")).empty());

    // Brute force over a grid of points and radii agrees with the index.
    for (double x = -120; x <= 1100; x += 37)
        for (double y = -120; y <= 1100; y += 41)
            for (double r : {0.0, 3.0, 25.0, 90.0}) {
                std::vector<std::int32_t> want;
                for (std::size_t b = 0; b < set.buildings.size(); ++b) {
                    const auto& f = *set.buildings[b].outline;
                    // The gap along an axis is 0 between the two bounds, otherwise the distance to
                    // the nearer one. The reference thus measures to the bounding box, not the
                    // outline itself, and counts a distance equal to r as near.
                    const double dx = std::max({x - f.max_x, f.min_x - x, 0.0});
                    const double dy = std::max({y - f.max_y, f.min_y - y, 0.0});
                    if (dx * dx + dy * dy <= r * r) want.push_back(static_cast<std::int32_t>(b));
                }
                ASSERT_EQ(set.near(x, y, r), want) << x << "," << y << " r " << r;
            }
}

// Ground that slopes and whose climate changes along east, so that every
// building gets its own levels and roof.
class SlopedGround final : public kvo::TerrainHeight {
public:
    double height(double north, double east) const override { return -0.01 * north + 0.02 * east; }
    // The class steps up every 150 m away from east 0. The outlines below stay within about 561 m,
    // so classes 1 to 4 occur, and class 4 belongs to a different climate group from 1 and 3.
    int koppen(double, double east) const override { return 1 + static_cast<int>(std::fabs(east) / 150.0) % 29; }
};

TEST(BuildingSetBuild, SameSetOnAnyThreadCount) {
    // Over a thousand buildings (several blocks of work), some unusable.
    const auto list = [] {
        std::vector<kvo::Building> out;
        for (int i = 0; i < 1300; ++i) {
            // The multipliers scatter neighbouring entries over the area, so list order does not
            // follow position.
            const float x = static_cast<float>((i * 37) % 900) - 450, y = static_cast<float>((i * 53) % 1100) - 550;
            if (i % 97 == 0)
                out.push_back(make(outline({{x, y, x + 1, y}}), 5));  // too few points: skipped
            else
                out.push_back(make(rect(x, y, 4.0f + static_cast<float>(i % 13), 6.0f + static_cast<float>(i % 7)),
                                   static_cast<float>(3 + i % 40), static_cast<std::uint8_t>(i % 6)));
        }
        return out;
    };
    const std::vector<kvo::Building> buildings = list();
    const SlopedGround ground;
    const kvo::BuildingSet one(buildings, ground, 1);
    // Multiples of 97 from 0 to 1261 make 14 unusable outlines.
    ASSERT_EQ(one.buildings.size(), 1300u - 14u);
    for (int threads : {3, 8}) {
        SCOPED_TRACE(threads);
        const kvo::BuildingSet many(buildings, ground, threads);
        ASSERT_EQ(many.buildings.size(), one.buildings.size());
        for (std::size_t i = 0; i < one.buildings.size(); ++i) {
            const kvo::Building &a = one.buildings[i], &b = many.buildings[i];
            // This compares pointers, not shapes. All sets were built from the same list, so a
            // match shows that skipping and order agree. The fields below are compared exactly,
            // without tolerance, since the thread count must not change a single bit.
            ASSERT_EQ(a.outline, b.outline) << i;
            EXPECT_EQ(a.seed, b.seed);
            EXPECT_EQ(a.roof, b.roof);
            EXPECT_EQ(a.climate_group, b.climate_group);
            EXPECT_EQ(a.height, b.height);
            EXPECT_EQ(a.eaves, b.eaves);
            EXPECT_EQ(a.roof_rise, b.roof_rise);
            EXPECT_EQ(a.base, b.base);
        }
        ASSERT_EQ(many.index.size(), one.index.size());
        for (std::size_t i = 0; i < one.index.size(); ++i) {
            EXPECT_EQ(many.index[i].key, one.index[i].key);
            EXPECT_EQ(many.index[i].building, one.index[i].building);
        }
    }
}

TEST(BuildingSetRegion, SetBuildingsUsesTerrainAndClimate) {
    kvo::WorldPatch p;
    p.size = 161;
    p.step = 10;
    p.down.assign(161 * 161, -50.0);
    // Zone grid of 11 x 11 codes 160 m apart: class 15 in the north-west
    // quadrant, class 4 (arid) elsewhere. The zone query's jitter (up to
    // 450 m) cannot leave the quadrant from (north 700, east -700).
    p.zones.assign(121, 4);
    // With the grid centred on the origin, these rows lie 160 to 800 m north and these columns 800
    // to 160 m west. A jitter of 450 m from (700, -700) gets no closer to the axes than 250 m.
    for (int r = 6; r <= 10; ++r)
        for (int c = 0; c <= 4; ++c) p.zones[r * 11 + c] = 15;
    // Through the adapter koppen_at(x = east, z = -north) finds class 15;
    // swapping the axes would land in the north-east quadrant (class 4).
    std::vector<kvo::Building> list;
    list.push_back(make(rect(695, -705, 10, 5), 5));
    // Terrain and zones are filled in before this call, because the levels and climate group are
    // derived from them.
    p.set_buildings(std::move(list));
    ASSERT_TRUE(p.buildings);
    ASSERT_EQ(p.buildings->buildings.size(), 1u);
    EXPECT_EQ(p.koppen_at(-702.5, -700), 15);
    EXPECT_EQ(p.koppen_at(700, -702.5), 4);
    EXPECT_EQ(p.buildings->buildings[0].climate_group, 1);
    EXPECT_DOUBLE_EQ(p.buildings->buildings[0].base, -50 + 0.3);

    // An unusable grid throws and leaves the set as it was.
    const auto before = p.buildings;
    kvo::WorldPatch one;
    one.size = 1;
    // A single node spans no interval, so there is no ground to interpolate.
    one.down = {0};
    one.buildings = before;
    EXPECT_THROW(one.set_buildings({make(rect(0, 0, 4, 4), 3)}), std::invalid_argument);
    // Pointer equality: the patch must still hold the very same set, not an equal rebuilt one.
    EXPECT_EQ(one.buildings, before);
}

}  // namespace
