// Road decks: which lines and samples qualify, the sampling and smoothing of
// a line, and the bed and wall triangles of a steep pair with their normals.
#include "native/road_decks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "map/road_map.hpp"
#include "model/road_class.hpp"
#include "testing/road_lines.hpp"

namespace {

using kvo::RoadLine;

// A plane rising `slope` metres per metre east (down = -slope * east), 41
// nodes 1 m apart around the origin.
kvo::Terrain plane(double slope) {
    std::vector<double> down;
    for (int r = 0; r < 41; ++r)
        for (int c = 0; c < 41; ++c) down.push_back(-slope * (c - 20));
    return kvo::Terrain(0, 0, 1, 41, std::move(down));
}

RoadLine road(std::vector<float> points, float width = 4, std::uint8_t cls = kvo::road_class::paved,
              std::uint8_t bridge = 0) {
    return zwtest::road_line(cls, width, std::move(points), {.bridge_layer = bridge});
}

kvo::WorldPatch region(std::vector<RoadLine> lines) {
    kvo::WorldPatch p;
    auto roads = std::make_shared<kvo::RoadMap>();
    roads->lines = std::move(lines);
    p.roads = std::move(roads);
    return p;
}

// A northward road through the origin, 3 m long: one sample pair.
const std::vector<float> kShort{0, 0, 3, 0};

TEST(RoadDecks, NothingWithoutRoadsTerrainOrUsableArguments) {
    const kvo::Terrain t = plane(0.2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    kvo::WorldPatch no_roads;
    auto empty = [](const kvo::RoadDecks& d) { return d.deck.empty() && d.walls.empty(); };
    EXPECT_TRUE(empty(kvo::road_deck_triangles(no_roads, t, 0, 0, 100)));
    const kvo::WorldPatch p = region({road(kShort)});
    EXPECT_FALSE(empty(kvo::road_deck_triangles(p, t, 0, 0, 100)));
    kvo::Terrain tiny = t;
    tiny.size = 1;
    EXPECT_TRUE(empty(kvo::road_deck_triangles(p, tiny, 0, 0, 100)));
    EXPECT_TRUE(empty(kvo::road_deck_triangles(p, t, nan, 0, 100)));
    EXPECT_TRUE(empty(kvo::road_deck_triangles(p, t, 0, 0, nan)));
    EXPECT_TRUE(empty(kvo::road_deck_triangles(p, t, 0, 2e8, 100)));
}

TEST(RoadDecks, WhichLinesAndSlopesQualify) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        RoadLine line;
        double slope;
        bool drawn;
    };
    const Case cases[] = {
        {"paved road on a 20 % cross slope", road(kShort), 0.2, true},
        {"unpaved road", road(kShort, 4, kvo::road_class::unpaved), 0.2, true},
        {"main road", road(kShort, 12, kvo::road_class::main), 0.2, true},
        {"flat ground", road(kShort), 0.0, false},
        {"exactly 6 %", road(kShort), 0.06, false},
        {"just above 6 %", road(kShort), 0.0601, true},
        {"a slope along the road only", road({0, 0, 0, 3}), 0.2, false},
        {"bridge", road(kShort, 4, kvo::road_class::paved, 1), 0.2, false},
        {"path", road(kShort, 4, kvo::road_class::path), 0.2, false},
        {"railway", road(kShort, 4, kvo::road_class::rail), 0.2, false},
        {"narrower than 2 m", road(kShort, 1.9f), 0.2, false},
        {"exactly 2 m", road(kShort, 2), 0.2, true},
        {"one point", road({0, 0}), 0.2, false},
        {"a dangling coordinate is dropped", road({0, 0, 3, 0, 5}), 0.2, true},
        {"a point not finite", road({0, 0, 3, inf}), 0.2, false},
        {"a point beyond 1e8 m", road({0, 0, 3e8f, 0}), 0.2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = kvo::road_deck_triangles(region({c.line}), plane(c.slope), 0, 0, 100);
        EXPECT_EQ(!d.deck.empty(), c.drawn);
        EXPECT_EQ(!d.walls.empty(), c.drawn);
    }
}

// North of deck vertex i (the engine's z is minus north).
double deck_north(const kvo::RoadDecks& d, std::size_t vertex) { return -d.deck[3 * vertex + 2]; }

TEST(RoadDecks, SamplingAndSmoothing) {
    const kvo::Terrain t = plane(0.2);
    // 10 m: samples at 0, 2.5, 5 and 7.5 m and the end, so four pairs, each
    // beginning (its first deck vertex is edge A of the first sample) where
    // the last ended.
    {
        const auto d = kvo::road_deck_triangles(region({road({0, 0, 10, 0})}), t, 0, 0, 100);
        ASSERT_EQ(d.deck.size(), 4u * 18);
        ASSERT_EQ(d.walls.size(), 4u * 72);
        for (std::size_t pair = 0; pair < 4; ++pair) {
            EXPECT_DOUBLE_EQ(deck_north(d, 6 * pair), 2.5 * pair);
            EXPECT_DOUBLE_EQ(deck_north(d, 6 * pair + 1), 2.5 * (pair + 1));
        }
    }
    // A last segment shorter than 1e-6 m gives no end sample: one sample, no pair.
    {
        const auto d = kvo::road_deck_triangles(region({road({0, 0, 3, 0, 3, 0})}), t, 0, 0, 100);
        EXPECT_TRUE(d.deck.empty());
    }
    // A bend: the inner sample's direction is the normalised sum of its
    // neighbours' (north, then east), so its edge A lies at 45 degrees.
    {
        const auto d = kvo::road_deck_triangles(region({road({-3, 0, 0, 0, 0, 3})}), t, 0, 0, 100);
        ASSERT_EQ(d.deck.size(), 2u * 18);
        const double k = 2 * std::sqrt(0.5);  // half the width along each axis
        // Edge A of sample (0, 0): centre + 2 * (-de, dn).
        EXPECT_NEAR(d.deck[3 * 1 + 0], k, 1e-6);           // x = east
        EXPECT_NEAR(-d.deck[3 * 1 + 2], -k, 1e-6);         // north
        EXPECT_NEAR(d.deck[3 * 6 + 0], k, 1e-6);           // the same point opens the second pair
        EXPECT_NEAR(-d.deck[3 * 6 + 2], -k, 1e-6);
    }
}

TEST(RoadDecks, SteepPairBedAndWalls) {
    struct Case {
        const char* name;
        double slope;  // rising toward edge A (east) when positive
        float normal_x;
    };
    // The road runs north; edge A lies east of it, at x = +2, edge B at x = -2.
    // Rising east: A is in a cut (wall faces the road, -x), B on a fill (faces
    // away from the road, -x). Falling east: both face +x.
    const Case cases[] = {{"rising east", 0.25, -1.0f}, {"falling east", -0.25, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = kvo::road_deck_triangles(region({road(kShort)}), plane(c.slope), 0, 0, 100);
        ASSERT_EQ(d.deck.size(), 18u);
        ASSERT_EQ(d.walls.size(), 72u);
        // The bed is level across the road, 3 cm above the centre line's ground.
        const std::vector<float> deck{2, 0.03f, -0.0f, 2, 0.03f, -3, -2, 0.03f, -3,
                                      2, 0.03f, -0.0f, -2, 0.03f, -3, -2, 0.03f, -0.0f};
        for (std::size_t i = 0; i < 18; ++i) EXPECT_FLOAT_EQ(d.deck[i], deck[i]) << i;
        for (std::size_t v = 0; v < 12; ++v) {
            EXPECT_FLOAT_EQ(d.walls[6 * v + 3], c.normal_x) << v;
            EXPECT_FLOAT_EQ(d.walls[6 * v + 4], 0.0f) << v;
            EXPECT_FLOAT_EQ(d.walls[6 * v + 5], 0.0f) << v;
        }
        // Wall A: top at the bed, foot 0.6 m past the ground at the edge
        // (above it in a cut, below it on a fill); wall B likewise.
        const double ground_a = 2 * c.slope, ground_b = -2 * c.slope;
        const double foot_a = ground_a > 0.03 ? ground_a + 0.6 : ground_a - 0.6;
        const double foot_b = ground_b > 0.03 ? ground_b + 0.6 : ground_b - 0.6;
        EXPECT_FLOAT_EQ(d.walls[6 * 0 + 1], 0.03f);
        EXPECT_FLOAT_EQ(d.walls[6 * 2 + 0], 2.0f);
        EXPECT_FLOAT_EQ(d.walls[6 * 2 + 1], static_cast<float>(foot_a));
        EXPECT_FLOAT_EQ(d.walls[6 * 2 + 2], -3.0f);
        EXPECT_FLOAT_EQ(d.walls[6 * 8 + 0], -2.0f);
        EXPECT_FLOAT_EQ(d.walls[6 * 8 + 1], static_cast<float>(foot_b));
        EXPECT_FLOAT_EQ(d.walls[6 * 8 + 2], -0.0f);
    }
}

TEST(RoadDecks, OnlyPairsWithASteepEndNearThePoint) {
    const kvo::Terrain t = plane(0.2);
    const kvo::WorldPatch p = region({road({0, 0, 3, 0, 6, 0})});
    // Within 1 m of the line's start: its first pair only, drawn whole (to 3 m north).
    const auto near_start = kvo::road_deck_triangles(p, t, 0, 0, 1);
    ASSERT_EQ(near_start.deck.size(), 18u);
    EXPECT_DOUBLE_EQ(deck_north(near_start, 1), 3.0);
    // Around the middle sample: both pairs that touch it.
    EXPECT_EQ(kvo::road_deck_triangles(p, t, 0, -3, 1).deck.size(), 36u);
    // Far from every sample: nothing.
    EXPECT_TRUE(kvo::road_deck_triangles(p, t, 10, 0, 1).deck.empty());
    // The distance test is strict.
    EXPECT_TRUE(kvo::road_deck_triangles(p, t, 0, 1.5, 1.5).deck.empty());
}

}  // namespace
