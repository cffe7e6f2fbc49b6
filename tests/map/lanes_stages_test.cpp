// The road and water stages in their map-stage order over a map made from
// vector-tile features, with empty, one-point and degenerate lines mixed in.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "map/clear_roads.hpp"
#include "map/lanes.hpp"
#include "map/roundabouts.hpp"
#include "map/sidewalks.hpp"
#include "map/vector_map.hpp"
#include "map/water_level.hpp"

namespace {

using kvo::TileFeature;
using kvo::TileLayer;
using kvo::TilePoint;

const kvo::GeoPoint kOrigin{50.0, 10.0, 0.0};
// These are the Web Mercator tile indices for kOrigin, which puts the features near the origin:
// (10 + 180) / 360 * 2^14 is about 8647.1, and latitude 50 gives about 5556.5. If the origin
// moves, x and y have to be worked out again.
constexpr int kZ = 14, kX = 8647, kY = 5556;

// In the vector-tile format type 2 is a line string and type 3 a polygon; each inner vector is one
// part or ring.
TileFeature feature(std::uint32_t type, const char* cls, std::vector<std::vector<TilePoint>> rings) {
    TileFeature f;
    f.type = type;
    f.class_name = cls;
    f.set_rings(rings);
    return f;
}

std::vector<TilePoint> circle(int cx, int cy, double r, int n) {
    std::vector<TilePoint> p;
    // Running to n inclusive repeats the first point at the end, so the ring closes: r 40 and n 24
    // give 25 points from (1040, 1000) back to itself.
    for (int i = 0; i <= n; ++i) {
        const double a = 2 * M_PI * i / n;
        p.push_back({cx + static_cast<int>(std::lround(r * std::cos(a))), cy + static_cast<int>(std::lround(r * std::sin(a)))});
    }
    return p;
}

std::vector<TileLayer> tile() {
    TileLayer t{"transportation", 4096, {}, {}};
    t.features.push_back(feature(2, "primary", {{}, {{100, 100}}, {{200, 200}, {200, 200}}, {{10, 2000}, {4000, 2000}}}));
    t.features.push_back(feature(2, "primary", {circle(1000, 1000, 40, 24)}));
    t.features.push_back(feature(2, "service", {{{500, 1990}, {500, 1990}, {3000, 1990}}}));
    t.features.push_back(feature(2, "path", {{{7, 7}}, {{300, 300}, {300, 300}}, {{20, 2010}, {3900, 2010}}}));
    // This path overshoots the 0..4096 extent at both ends, and its second part is a zero-length
    // line outside the tile.
    t.features.push_back(feature(2, "path", {{{-500, 0}, {5000, 0}}, {{2000, -50}, {2000, -50}}}));
    TileFeature bridge = feature(2, "primary", {{{10, 3000}, {4000, 3000}}, {{5, 5}}});
    bridge.brunnel = "bridge";
    t.features.push_back(bridge);
    TileLayer b{"building", 4096, {}, {}};
    for (auto rings : std::vector<std::vector<std::vector<TilePoint>>>{
             {{{1500, 1990}, {1520, 1990}, {1520, 2010}, {1500, 2010}}},
             {{{600, 600}, {610, 600}}},
             {{{700, 700}, {700, 700}, {700, 700}}},
             {{{800, 1995}, {810, 1995}, {810, 2005}, {800, 2005}}, {{801, 1996}, {802, 1996}}}}) {
        TileFeature f = feature(3, "", rings);
        f.render_height = 8.0;
        b.features.push_back(f);
    }
    TileLayer w{"water", 4096, {feature(3, "lake", {{{100, 100}, {300, 100}, {300, 300}}, {{5, 5}}})}, {}};
    return {t, b, w};
}

// Changes the map in place. The later road stages see the widths and cuts that apply_lanes has
// already made, so swapping calls changes what is tested.
void run_stages(kvo::VectorMap& map, const std::vector<kvo::LaneCount>& counts, int threads) {
    kvo::apply_lanes(map.lines, counts);
    kvo::shape_roundabouts(map.lines);
    kvo::drop_sidewalks(map.lines, threads);
    kvo::apply_lanes(map.bridges, counts);
    kvo::clear_roads(map.buildings, map.lines, threads);
    kvo::WorldPatch p;
    p.size = 9;
    p.step = 15;
    p.k = 3;
    p.down.assign(81, -2.0);
    // The array sizes follow size and k: down has 9 * 9 = 81 values, and 25 equals (9 - 1) * 3 +
    // 1. Change them together.
    p.cover.assign(25 * 25, 80);
    p.level_water(4.0, 0.0, map);
    for (double d : p.down) EXPECT_TRUE(std::isfinite(d));
}

TEST(LanesStages, TileMapWithDegenerateLinesPassesEveryStage) {
    kvo::VectorMap map;
    kvo::add_tile_features(map, kOrigin, kZ, kX, kY, tile());
    ASSERT_FALSE(map.lines.empty());
    ASSERT_FALSE(map.bridges.empty());
    ASSERT_FALSE(map.buildings.empty());
    ASSERT_GE(map.lines[1].points.size(), 2u);
    // Copied because run_stages rewrites map.lines. Used as a lane count it lies exactly on the
    // first road; the other three counts are empty, a lone value and a zero-length line.
    const std::vector<float> first_road = map.lines[0].points;
    std::vector<kvo::LaneCount> counts{{3, {first_road.begin(), first_road.end()}}, {2, {}}, {2, {1.0f}}, {4, {5, 5, 5, 5}}};
    run_stages(map, counts, 4);
    EXPECT_GE(map.lines.size(), 3u);

    // Lines the tile conversion never makes: empty, one point, an odd number
    // of values, zero length, non-finite values.
    for (std::uint8_t cls : {1, 2, 3, 8, 9}) {
        // Seven shapes for each of five classes add 35 lines to both lists.
        for (std::vector<float> pts : std::vector<std::vector<float>>{
                 {}, {1, 2}, {1, 2, 3}, {4, 4, 4, 4}, {4, 4, 4, 4, 4, 4}, {NAN, 1, 2, NAN}, {INFINITY, 0, 0, -INFINITY, 1, 1}}) {
            kvo::RoadLine l;
            l.road_class = cls;
            l.width = 8.0f;
            l.points = pts;
            map.lines.push_back(l);
            map.bridges.push_back(l);
        }
    }
    kvo::Building odd;
    auto fp = std::make_shared<kvo::Footprint>();
    // Three values make one and a half points, so reading the ring in pairs must stop early.
    fp->rings.push_back({4, 4, 4});
    fp->update_bounds();
    odd.outline = fp;
    map.buildings.push_back(odd);
    map.water_test = [](double n, double e) { return n > e; };
    // Each round needs its own copy, since the stages modify the map and would hand the next
    // thread count already processed lines.
    for (int threads : {0, 1, 8}) {
        kvo::VectorMap copy = map;
        run_stages(copy, counts, threads);
    }
    kvo::VectorMap empty;
    run_stages(empty, {}, 2);
    EXPECT_TRUE(empty.lines.empty());
}

}  // namespace
