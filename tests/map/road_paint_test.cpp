#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "map/road_paint.hpp"
#include "road_map_fixture.hpp"

using kvo::RoadGrid;
using roadfix::at;
using roadfix::grid;
using roadfix::line;
using roadfix::node;
using roadfix::paint_all;
using roadfix::rect;

namespace {

// The edge-distance byte, written out for the test tables.
int expect_dist(double e) {
    const long v = std::lround((e + 3.5) * 20.0);
    return static_cast<int>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

TEST(RoadPaintBytes, Encodings) {
    using namespace kvo::road_paint;
    EXPECT_EQ(dist_byte(-4.0), 0);  // rounded -10
    EXPECT_EQ(dist_byte(0.0), 70);
    EXPECT_EQ(dist_byte(9.25), 255);
    EXPECT_EQ(dist_byte(1e9), 255);
    EXPECT_EQ(dist_byte(0.025), 71);  // halves away from zero
    EXPECT_EQ(side_byte(0.0), 128);
    EXPECT_EQ(side_byte(-12.8), 0);
    EXPECT_EQ(side_byte(12.7), 255);
    EXPECT_EQ(side_byte(-20.0), 0);
    EXPECT_EQ(dir_byte(0.0), 0);
    EXPECT_EQ(dir_byte(3.141592653589793 / 2), 128);
}

// An 8 m main road running east along north 50 of a 101-node grid.
TEST(RoadPaintRoad, BytesAcrossAnEightMetreRoad) {
    for (bool reversed : {false, true}) {
        RoadGrid g = grid(0, 0, 1, 101);
        std::vector<kvo::RoadLine> lines{reversed ? line(8, 8.0f, {50, 90, 50, 10}, 2, 1)
                                                  : line(8, 8.0f, {50, 10, 50, 90}, 2, 1)};
        paint_all(g, lines);
        for (int off = -15; off <= 15; ++off) {
            const std::size_t i = node(g, 50 + off, 50);
            const double e = std::abs(off) - 4.0;
            if (e >= 9.25) {
                EXPECT_EQ(g.dist[i], 255) << off;
                EXPECT_EQ(g.cls[i], 0) << off;
                EXPECT_EQ(g.side[i], 128) << off;
                continue;
            }
            EXPECT_EQ(g.dist[i], expect_dist(e)) << off;
            EXPECT_EQ(g.cls[i], 8 | (2 << 4) | 0x80) << off;
            // Positive north of an east-west road, whichever way it runs.
            EXPECT_EQ(g.side[i], std::clamp(128 + 10 * off, 0, 255)) << off;
            EXPECT_EQ(g.dir[i], 0) << off;
        }
        EXPECT_EQ(g.dist[node(g, 50, 50)], 0);
        EXPECT_EQ(g.dist[node(g, 54, 50)], 70);
        EXPECT_EQ(g.dist[node(g, 63, 50)], 250);
        EXPECT_EQ(g.dist[node(g, 64, 50)], 255);  // 13.25 m from the centre line and beyond
        // Beyond the end the distance is to the end point.
        EXPECT_EQ(g.dist[node(g, 50, 95)], expect_dist(5.0 - 4.0));
    }
}

TEST(RoadPaintRoad, NorthSouthDirectionAndSideSign) {
    RoadGrid g = grid(0, 0, 1, 61);
    paint_all(g, {line(1, 4.0f, {10, 30, 50, 30})});
    EXPECT_EQ(g.dir[node(g, 30, 30)], 128);
    // Folded direction points north; its left is west.
    EXPECT_EQ(g.side[node(g, 30, 27)], 128 + 30);
    EXPECT_EQ(g.side[node(g, 30, 33)], 128 - 30);
    EXPECT_EQ(g.side[node(g, 30, 30)], 128);
}

TEST(RoadPaintRoad, OwnershipBetweenLines) {
    // Two class-8 roads crossing: each node keeps the class byte of the nearer one.
    RoadGrid g = grid(0, 0, 1, 101);
    paint_all(g, {line(8, 8.0f, {50, 0, 50, 100}, 1), line(8, 8.0f, {0, 50, 100, 50}, 2)});
    EXPECT_EQ(g.cls[node(g, 52, 30)] >> 4, 1);  // nearer the east-west road
    EXPECT_EQ(g.cls[node(g, 30, 52)] >> 4, 2);  // nearer the north-south road
    EXPECT_EQ(g.dir[node(g, 30, 52)], 128);
    // The east-west road owns (56, 40) at e = 2; the other one, 10 m away,
    // leaves the class but no lower byte could be written there.
    EXPECT_EQ(g.cls[node(g, 56, 40)] >> 4, 1);
    EXPECT_EQ(g.dist[node(g, 56, 40)], expect_dist(2.0));

    // A path painted first, then a main road that crosses it: the main road
    // takes every node where it is inside or nearer.
    RoadGrid h = grid(0, 0, 1, 101);
    paint_all(h, {line(8, 8.0f, {50, 0, 50, 100}), line(3, 2.0f, {0, 48, 100, 48})});
    EXPECT_EQ(h.cls[node(h, 50, 48)] & 15, 8);   // inside both: the main road
    EXPECT_EQ(h.cls[node(h, 56, 48)] & 15, 3);   // path inside, road 2 m out
    EXPECT_EQ(h.dist[node(h, 56, 48)], expect_dist(-1.0));
    EXPECT_EQ(h.cls[node(h, 53, 47)] & 15, 8);   // road inside (e=-1), path e=0
}

// Right-angle and T junctions: the inner corners get the 6 m fillet.
TEST(RoadPaintFillet, Junctions) {
    auto fillet = [](double e1, double e2) {
        const float f = 6.0f - std::hypot(6.0f - static_cast<float>(e1), 6.0f - static_cast<float>(e2));
        return expect_dist(f);
    };
    {
        // An L: one road east from (50, 50), one north from it.
        RoadGrid g = grid(0, 0, 1, 101);
        paint_all(g, {line(8, 8.0f, {50, 50, 50, 100}), line(8, 8.0f, {50, 50, 100, 50})});
        for (int dn = 4; dn <= 12; ++dn)
            for (int de = 4; de <= 12; ++de) {
                const double e1 = dn - 4.0, e2 = de - 4.0;
                const int plain = expect_dist(std::min(e1, e2));
                const int want = (e1 < 6 && e2 < 6) ? std::min(plain, fillet(e1, e2)) : plain;
                EXPECT_EQ(g.dist[node(g, 50 + dn, 50 + de)], want) << dn << "," << de;
            }
        EXPECT_EQ(g.dist[node(g, 54, 54)], expect_dist(6.0 - std::sqrt(72.0f)));  // edges meet: -2.49 m
        EXPECT_EQ(g.dist[node(g, 56, 56)], fillet(2, 2));
        EXPECT_LT(g.dist[node(g, 56, 56)], expect_dist(2));
        // The outer corner measures to the end points: no fillet.
        EXPECT_EQ(g.dist[node(g, 44, 44)], expect_dist(std::hypot(6.0, 6.0) - 4.0));
    }
    {
        // A T: a through road east-west and a branch north from its middle.
        RoadGrid g = grid(0, 0, 1, 101);
        paint_all(g, {line(1, 6.0f, {50, 0, 50, 100}), line(1, 6.0f, {50, 50, 100, 50})});
        EXPECT_EQ(g.dist[node(g, 55, 55)], fillet(2, 2));
        EXPECT_EQ(g.dist[node(g, 55, 45)], fillet(2, 2));
        EXPECT_EQ(g.dist[node(g, 45, 55)], expect_dist(2));  // far side of the through road
        EXPECT_EQ(g.dist[node(g, 45, 45)], expect_dist(2));
    }
    {
        // A bend of 45 degrees gets a fillet inside, a bend of 20 degrees none;
        // a path (not priority 5) never does.
        for (int cls : {8, 3}) {
            for (double deg : {45.0, 20.0}) {
                RoadGrid g = grid(0, 0, 1, 121);
                const double a = deg * 3.141592653589793 / 180.0;
                const float n2 = static_cast<float>(60 + 50 * std::sin(a));
                const float e2 = static_cast<float>(60 + 50 * std::cos(a));
                RoadGrid plain = g;
                paint_all(g, {line(static_cast<std::uint8_t>(cls), 8.0f, {60, 10, 60, 60, n2, e2})});
                // Without fillets: the two segments painted one by one.
                kvo::road_paint::Work w;
                w.init(plain.size);
                std::vector<kvo::RoadLine> l{line(static_cast<std::uint8_t>(cls), 8.0f, {60, 10, 60, 60, n2, e2})};
                kvo::road_paint::paint_roads(plain, w, l, {0}, 0, plain.size - 1);
                int changed = 0;
                for (std::size_t i = 0; i < g.dist.size(); ++i) changed += g.dist[i] != plain.dist[i];
                if (cls == 8 && deg == 45.0)
                    EXPECT_GT(changed, 0);
                else
                    EXPECT_EQ(changed, 0) << cls << " " << deg;
            }
        }
    }
}

TEST(RoadPaintWater, BridgeAndRoadOverWater) {
    const std::vector<kvo::Footprint> water{rect(30, 30, 70, 70)};
    RoadGrid before = grid(0, 0, 1, 101);
    paint_all(before, {}, &water);
    EXPECT_EQ(before.cls[node(before, 50, 50)], 7);
    EXPECT_EQ(before.dist[node(before, 50, 50)], 0);

    // A bridge across the water keeps every class-7 node as the water painted it.
    RoadGrid g = before;
    paint_all(g, {line(9, 8.0f, {50, 0, 50, 100})});
    int bridge_nodes = 0;
    for (std::size_t i = 0; i < g.dist.size(); ++i) {
        if (before.cls[i] == 7) {
            ASSERT_EQ(g.cls[i], 7);
            ASSERT_EQ(g.dist[i], before.dist[i]);
        } else if (g.cls[i] == 9) {
            ++bridge_nodes;
        }
    }
    EXPECT_GT(bridge_nodes, 0);
    EXPECT_EQ(g.cls[node(g, 50, 10)], 9);
    EXPECT_EQ(g.cls[node(g, 50, 25)], 7);  // water band, 5 m off the water
    EXPECT_EQ(g.dist[node(g, 50, 25)], 170);  // trunc(20 * 5) + 70

    // A road across it: inside its body it takes the water with its own byte,
    // even where that byte is larger; outside it, only nodes outside the water.
    RoadGrid r = before;
    paint_all(r, {line(8, 8.0f, {50, 0, 50, 100})});
    EXPECT_EQ(r.cls[node(r, 50, 50)], 8);
    EXPECT_EQ(r.dist[node(r, 50, 50)], 0);
    EXPECT_EQ(r.cls[node(r, 52, 50)], 8);
    EXPECT_EQ(r.dist[node(r, 52, 50)], expect_dist(-2.0));  // 30, above the water's 0
    EXPECT_EQ(r.cls[node(r, 56, 50)], 7);                   // outside the body, inside the water
    EXPECT_EQ(r.dist[node(r, 56, 50)], 0);
    EXPECT_EQ(r.cls[node(r, 56, 25)], 8);                   // outside the water, road nearer
    EXPECT_EQ(r.dist[node(r, 56, 25)], expect_dist(2.0));
}

TEST(RoadPaintBuilding, WallsInteriorAndWater) {
    // On land: walls and interior.
    RoadGrid g = grid(0, 0, 1, 61);
    const std::vector<kvo::Building> house{roadfix::building(rect(20, 20, 40, 30))};
    paint_all(g, {}, nullptr, &house);
    EXPECT_EQ(g.cls[node(g, 30, 25)], 6);
    EXPECT_EQ(g.dist[node(g, 30, 25)], 60);                 // never deeper than 0.5 m
    EXPECT_EQ(g.cls[node(g, 20, 25)], 6);
    EXPECT_EQ(g.dist[node(g, 20, 25)], 60);                 // on the wall: 70, then the interior's 60
    EXPECT_EQ(g.dist[node(g, 17, 25)], expect_dist(3.0));   // 3 m outside
    EXPECT_EQ(g.cls[node(g, 17, 25)], 6);
    EXPECT_EQ(g.side[node(g, 17, 25)], 128 - 30);           // wall runs east (folded), node south of it
    EXPECT_EQ(g.dir[node(g, 17, 25)], 0);
    EXPECT_EQ(g.dist[node(g, 30, 45)], 255);                // 15 m off

    // In water: walls leave water nodes (dist <= 70) alone, the interior is class 6.
    const std::vector<kvo::Footprint> water{rect(5, 5, 55, 55)};
    RoadGrid w = grid(0, 0, 1, 61);
    paint_all(w, {}, &water);
    RoadGrid before = w;
    kvo::road_paint::paint_buildings(w, house, 0, w.size - 1);
    for (int r = 0; r < w.size; ++r)
        for (int c = 0; c < w.size; ++c) {
            const std::size_t i = at(w, r, c);
            const bool interior = house[0].outline->contains(r, c);
            if (interior) {
                ASSERT_EQ(w.cls[i], 6) << r << "," << c;
                ASSERT_LE(w.dist[i], 60);
            } else if (before.cls[i] == 7 && before.dist[i] <= 70) {
                ASSERT_EQ(w.cls[i], 7) << r << "," << c;
                ASSERT_EQ(w.dist[i], before.dist[i]);
            }
        }
}

TEST(RoadPaintArea, BandInteriorAndOddShapes) {
    {
        // Square 20..40: band bytes truncated, interior 70 - band byte, 0 deep inside.
        RoadGrid g = grid(0.0, 0.33, 1, 61);  // columns at east k + 0.33
        const std::vector<kvo::Footprint> a{rect(20, 20, 40, 40)};
        paint_all(g, {}, &a);
        EXPECT_EQ(g.dist[at(g, 30, 20)], 70 - 6);   // node 0.33 m inside: trunc(6.6) = 6
        EXPECT_EQ(g.dist[at(g, 30, 19)], 70 + 13);  // 0.67 m outside: trunc(13.4) = 13
        EXPECT_EQ(g.dist[at(g, 30, 30)], 0);
        EXPECT_EQ(g.dist[at(g, 30, 26)], 0);        // 6.33 m inside: 70 - 126 clamps to 0
        EXPECT_EQ(g.dist[at(g, 30, 23)], 70 - 66);  // 3.33 m inside: trunc(66.6)
        EXPECT_EQ(g.cls[at(g, 30, 30)], 7);
        EXPECT_EQ(g.side[at(g, 30, 30)], 128);      // areas never write side or dir
    }
    {
        // A ground area with a hole and its class byte.
        RoadGrid g = grid(0, 0, 1, 81);
        kvo::Footprint f = rect(10, 10, 70, 70);
        f.rings.push_back({30, 30, 30, 50, 50, 50, 50, 30});
        f.update_bounds();
        kvo::road_paint::Work w;
        w.init(g.size);
        kvo::road_paint::paint_areas(g, w, {f}, {static_cast<std::uint8_t>((2 << 4) | 11)});
        EXPECT_EQ(g.cls[node(g, 20, 20)], (2 << 4) | 11);
        EXPECT_EQ(g.dist[node(g, 20, 20)], 0);
        EXPECT_EQ(g.cls[node(g, 40, 40)], 0);           // inside the hole, 10 m from its edges
        EXPECT_EQ(g.dist[node(g, 40, 40)], 255);
        EXPECT_EQ(g.dist[node(g, 40, 35)], 70 + 100);   // 5 m into the hole
        for (auto v : w.area) ASSERT_EQ(v, 255);        // work plane restored
    }
    {
        // Thinner than a cell: band only, no interior node.
        RoadGrid g = grid(0, 0, 1, 41);
        const std::vector<kvo::Footprint> a{rect(20.2f, 5, 20.6f, 35)};
        paint_all(g, {}, &a);
        int painted = 0;
        for (std::size_t i = 0; i < g.dist.size(); ++i) {
            ASSERT_GE(g.dist[i], 70);
            painted += g.dist[i] < 255;
        }
        EXPECT_GT(painted, 0);
        EXPECT_EQ(g.dist[node(g, 20, 20)], 70 + 4);  // 0.2 m off the south edge
    }
    {
        // A single-point ring paints a disc of outside distance.
        RoadGrid g = grid(0, 0, 1, 41);
        const std::vector<kvo::Footprint> a{roadfix::ring({20, 20})};
        paint_all(g, {}, &a);
        EXPECT_EQ(g.dist[node(g, 20, 20)], 70);
        EXPECT_EQ(g.dist[node(g, 20, 25)], 170);
        EXPECT_EQ(g.dist[node(g, 23, 24)], 170);
        EXPECT_EQ(g.dist[node(g, 20, 29)], 250);
        EXPECT_EQ(g.dist[node(g, 20, 30)], 255);
        EXPECT_EQ(g.cls[node(g, 20, 25)], 7);
    }
    {
        // Non-finite or far-off geometry is passed over without harm.
        RoadGrid g = grid(0, 0, 1, 21);
        kvo::Footprint bad = rect(5, 5, 10, 10);
        bad.rings[0][2] = std::nanf("");
        const std::vector<kvo::Footprint> a{bad, rect(1000, 1000, 1010, 1010), kvo::Footprint{}};
        const std::vector<kvo::Building> b{roadfix::building(bad)};
        paint_all(g, {line(8, 4, {5, 5, std::nanf(""), 9}), line(8, std::nanf(""), {5, 5, 6, 9})}, &a, &b);
        for (auto v : g.dist) ASSERT_EQ(v, 255);
    }
}

TEST(RoadPaintRoad, RowBlocksMatchWholeGrid) {
    const std::vector<kvo::RoadLine> lines{line(8, 9, {3, 4, 70, 77, 10, 90}), line(1, 5, {80, 2, 20, 60}),
                                           line(9, 6, {50, 0, 52, 99})};
    const std::vector<kvo::Building> houses{roadfix::building(rect(40, 40, 47, 52))};
    RoadGrid whole = grid(0, 0, 1, 97);
    paint_all(whole, lines, nullptr, &houses);
    RoadGrid split = grid(0, 0, 1, 97);
    kvo::road_paint::Work w;
    w.init(split.size);
    for (int r0 : {0, 13, 40, 41, 90}) {
        const int r1 = r0 == 0 ? 12 : r0 == 13 ? 39 : r0 == 40 ? 40 : r0 == 41 ? 89 : 96;
        kvo::road_paint::paint_roads(split, w, lines, {2, 0, 1}, r0, r1);
    }
    kvo::road_paint::paint_fillets(split, w);
    for (int r0 : {0, 50}) kvo::road_paint::paint_buildings(split, houses, r0, r0 == 0 ? 49 : 96);
    EXPECT_TRUE(whole.dist == split.dist);
    EXPECT_TRUE(whole.cls == split.cls);
    EXPECT_TRUE(whole.side == split.side);
    EXPECT_TRUE(whole.dir == split.dir);
}
