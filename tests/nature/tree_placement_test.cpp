/*
 * Checks tree_at_cell against a second statement of its rules, cell by cell. The helpers build
 * small synthetic world patches, and draw() repeats the hashed numbers of a cell, from which each
 * test works out the kind and height it expects. Most comparisons use exact equality, so the
 * formulas here must round just as the tested code does. Tree counts at the end of the tests show
 * that the expected branches were really reached. The rules covered run from plain jitter through
 * climate and cover classes to orchard rows, forest edges and roads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "map/road_map.hpp"
#include "util/noise.hpp"
#include "model/world_patch.hpp"
#include "nature/cell_hash.hpp"
#include "nature/tree_placement.hpp"

namespace {

// The widest loop below, for_cells(100), reaches out to 500 m, so the tested cells stay clear of
// the patch border.
constexpr int kNodes = 81;  // 15 m apart: -600..600 m on both axes

// A region of one cover class and one zone code everywhere.
kvo::WorldPatch uniform(std::uint8_t cover, std::uint8_t zone) {
    kvo::WorldPatch p;
    p.step = 15;
    p.size = kNodes;
    p.down.assign(static_cast<std::size_t>(kNodes * kNodes), 0.0);
    p.k = 1;
    p.cover.assign(static_cast<std::size_t>(kNodes * kNodes), cover);
    // The zone grid is coarser: one code per 16 node steps with both ends included, so (81 - 1) /
    // 16 + 1 = 6 per axis and 36 in all.
    const int zn = (kNodes - 1) / 16 + 1;
    p.zones.assign(static_cast<std::size_t>(zn * zn), zone);
    return p;
}

// A road raster of one distance byte and class everywhere (coarse grid only).
std::shared_ptr<const kvo::RoadMap> raster(std::uint8_t dist, std::uint8_t cls) {
    auto m = std::make_shared<kvo::RoadMap>();
    // 351 cells of 4 m starting at -700 span more than the 1200 m of the patch, so the tested
    // cells all meet the same byte and class. Both arrays need size * size entries.
    m->coarse.north0 = -700;
    m->coarse.east0 = -700;
    m->coarse.cell = 4;
    m->coarse.size = 351;
    m->coarse.dist.assign(351u * 351u, dist);
    m->coarse.cls.assign(351u * 351u, cls);
    return m;
}

// The numbers that settle one cell: x and z are the jittered position, l is compared with a
// density to decide whether a tree stands, o picks its kind and g places its height within a
// range.
struct Draw {
    double x, z, l, o, g;
};

// The jitter uses the middle 80 percent of a 5 m cell: a hash of 0 gives 5 * (i + 0.1) and a hash
// of 1 gives 5 * (i + 0.9), so cell 0 spans 0.5 to 4.5. The third hash argument tells the five
// numbers of a cell apart.
Draw draw(int i, int j) {
    return {5 * ((kvo::hash01(i, j, 1) - 0.5) * 0.8 + (i + 0.5)), 5 * ((kvo::hash01(i, j, 2) - 0.5) * 0.8 + (j + 0.5)),
            kvo::hash01(i, j, 3), kvo::hash01(i, j, 4), kvo::hash01(i, j, 5)};
}

// Keep this exact form: an equal formula such as a * (1 - g) + b * g can round differently and
// fail the equality checks on height.
double H(double a, double b, double g) { return a + (b - a) * g; }

// Kind 0 stands for no tree, and its height must then be 0 as well.
struct Want {
    int kind;
    double height;
};
constexpr Want kNo{0, 0};

// Visits (2 * half)^2 cells, with half itself left out, on both sides of 0. A failed ASSERT inside
// the callback leaves that one call, so the loop goes on to the next cell.
template <class F>
void for_cells(int half, F&& f) {
    for (int i = -half; i < half; ++i)
        for (int j = -half; j < half; ++j) f(i, j);
}

TEST(TreePlacement, JitterYawVariantWithoutTrees) {
    const kvo::WorldPatch empty;
    const auto c0 = kvo::tree_at_cell(empty, 0, 0);
    EXPECT_GE(c0.x, 0.5);
    EXPECT_LE(c0.x, 4.5);
    EXPECT_GE(c0.z, 0.5);
    EXPECT_LE(c0.z, 4.5);
    // Negative cells must not be mirrored or rounded towards 0: cell -1 covers -5 to 0, and its
    // jitter keeps to -4.5 to -0.5.
    const auto cm = kvo::tree_at_cell(empty, -1, -1);
    EXPECT_GE(cm.x, -4.5);
    EXPECT_LE(cm.x, -0.5);
    EXPECT_GE(cm.z, -4.5);
    EXPECT_LE(cm.z, -0.5);
    // 80 * 80 = 6400 cells give about 2133 per variant if they are evenly spread, well above the
    // floor of 1000.
    int variants[3] = {0, 0, 0};
    for_cells(40, [&](int i, int j) {
        const auto t = kvo::tree_at_cell(empty, i, j);
        const Draw d = draw(i, j);
        ASSERT_EQ(t.kind, 0);  // no cover grid: no tree
        ASSERT_EQ(t.height, 0.0);
        ASSERT_EQ(t.x, d.x);
        ASSERT_EQ(t.z, d.z);
        ASSERT_GE(t.x, 5 * i + 0.5);
        ASSERT_LE(t.x, 5 * i + 4.5);
        ASSERT_GE(t.z, 5 * j + 0.5);
        ASSERT_LE(t.z, 5 * j + 4.5);
        ASSERT_EQ(t.yaw, 6.283185307179586 * kvo::hash01(i, j, 6));
        ASSERT_GE(t.yaw, 0.0);
        // The strict bound holds only while hash01 stays below 1.
        ASSERT_LT(t.yaw, 2 * M_PI);
        ASSERT_EQ(t.extra, kvo::hash01(i, j, 7));
        ASSERT_EQ(t.variant, static_cast<int>(3 * kvo::hash01(i, j, 8)) % 3);
        ASSERT_TRUE(t.variant >= 0 && t.variant <= 2);
        ++variants[t.variant];
    });
    EXPECT_GT(variants[0], 1000);
    EXPECT_GT(variants[1], 1000);
    EXPECT_GT(variants[2], 1000);
}

struct Case {
    const char* name;
    std::uint8_t cover;
    std::uint8_t zone;  // zone code: Koppen class, rock bits above
    std::function<Want(const Draw&)> want;
    int min_trees;  // at least this many trees among the 10000 cells
};

TEST(TreePlacement, ClimateRulesOnUniformCover) {
    const std::vector<Case> cases = {
        {"ET tree cover", 10, 29,
         [](const Draw& d) -> Want {
             // Example of the three draws at work: l = 0.3 passes the density, o = 0.6 falls
             // between 0.5 and 0.8 and gives kind 4, and g = 0.5 gives the height 3 + 4 * 0.5 = 5.
             if (!(d.l < 0.4)) return kNo;
             if (d.o < 0.5) return {1, H(4, 10, d.g)};
             if (d.o < 0.8) return {4, H(3, 7, d.g)};
             return {5, H(0.8, 2.0, d.g)};
         },
         100},
        {"ET with rock bits", 10, 29 | (3 << 5),
         [](const Draw& d) -> Want {
             // Same rule as the case before: 29 | (3 << 5) is 125, whose low five bits are still
             // 29, so the rock bits must leave the trees unchanged.
             if (!(d.l < 0.4)) return kNo;
             return {d.o < 0.5 ? 1 : d.o < 0.8 ? 4 : 5, d.o < 0.5 ? H(4, 10, d.g) : d.o < 0.8 ? H(3, 7, d.g) : H(0.8, 2.0, d.g)};
         },
         100},
        {"Af forest", 10, 1,
         [](const Draw& d) -> Want {
             if (!(d.l < 0.85)) return kNo;
             if (d.o < 0.14) return {10, H(30, 45, d.g)};
             if (d.o < 0.62) return {6, H(15, 28, d.g)};
             if (d.o < 0.78) return {7, H(8, 18, d.g)};
             if (d.o < 0.84) return {8, H(10, 18, d.g)};
             return {5, H(3, 7, d.g)};
         },
         100},
        {"BWk forest", 10, 5,
         [](const Draw& d) -> Want {
             if (!(d.l < 0.8)) return kNo;
             if (d.o >= 0.7 && d.o < 0.9) return {5, H(2, 5, d.g)};
             return {d.o < 0.7 ? 2 : 3, H(7, 18, d.g)};
         },
         100},
        {"BWh forest", 10, 4,
         [](const Draw& d) -> Want {
             if (!(d.l < 0.8)) return kNo;
             if (d.o < 0.7) return {7, H(9, 20, d.g)};
             return {d.o < 0.85 ? 6 : 9, H(7, 18, d.g)};
         },
         100},
        {"BSh shrubs", 20, 6,
         [](const Draw& d) -> Want {
             // Written out in full because this is not the same double as 0.18.
             if (!(d.l < 0.18000000000000002)) return kNo;
             if (d.o >= 0.7) return {9, H(3, 7, d.g)};
             return {5, H(1.2, 3.0, d.g)};
         },
         100},
        {"Aw shrubs", 20, 3,
         [](const Draw& d) -> Want {
             if (!(d.l < 0.45)) return kNo;
             if (d.o >= 0.7) return {9, H(3, 7, d.g)};
             return {5, H(1.2, 3.0, d.g)};
         },
         100},
        {"Cfb shrubs", 20, 15,
         [](const Draw& d) -> Want {
             if (!(d.l < 0.5)) return kNo;
             if (d.o >= 0.85) return {4, H(6, 12, d.g)};
             return {5, H(1.5, 3.5, d.g)};
         },
         100},
        {"Cfa shrubs", 20, 14,
         [](const Draw& d) -> Want {
             if (!(d.l < 0.5)) return kNo;
             if (d.o < 0.8) return {5, H(1.5, 3.5, d.g)};
             if (d.o < 0.92) return {8, H(4, 8, d.g)};
             return {6, H(5, 10, d.g)};
         },
         100},
        {"Csa shrubs", 20, 8,
         [](const Draw& d) -> Want {
             if (!(d.l < 0.55)) return kNo;
             if (d.o < 0.85) return {5, H(1, 3, d.g)};
             if (d.o < 0.95) return {6, H(3, 8, d.g)};
             return {11, H(3, 8, d.g)};
         },
         100},
        {"BSk cropland", 40, 7,
         [](const Draw& d) -> Want {
             // A density of 0.0008 over 10000 cells leaves about 8 trees, too few for a firm lower
             // limit, hence the minimum of 0 for this case.
             if (!(d.l < 0.0008)) return kNo;
             if (d.o >= 0.6) return {2, H(6, 12, d.g)};
             return {14, H(14, 24, d.g)};
         },
         0},
        {"BWh cropland", 40, 4, [](const Draw& d) -> Want { return d.l < 0.004 ? Want{7, H(8, 16, d.g)} : kNo; }, 10},
        {"BWk cropland", 40, 5, [](const Draw&) { return kNo; }, 0},
        {"Am cropland", 40, 2, [](const Draw&) { return kNo; }, 0},
        {"Cfb cropland", 40, 15, [](const Draw&) { return kNo; }, 0},
        {"EF bare", 60, 30, [](const Draw&) { return kNo; }, 0},
        {"Cfb water", 80, 15, [](const Draw&) { return kNo; }, 0},
        {"Dfb forest", 10, 26,
         [](const Draw& d) -> Want {
             if (!(d.l < 0.85)) return kNo;
             // The density is read at the jittered position, not at the cell centre. It chooses
             // between two mixes, so the same o can mean different kinds: 0.6 is kind 1 above the
             // threshold and kind 2 below it.
             if (kvo::forest_density(d.x, d.z) > 0.54) {
                 if (d.o < 0.55) return {3, H(16, 32, d.g)};
                 if (d.o < 0.87) return {1, H(16, 32, d.g)};
                 return {4, H(12, 22, d.g)};
             }
             if (d.o < 0.68) return {2, H(14, 28, d.g)};
             if (d.o < 0.97) return {4, H(12, 22, d.g)};
             return {1, H(16, 32, d.g)};
         },
         100},
        {"BSk forest", 95, 7,
         [](const Draw& d) -> Want {
             if (!(d.l < 0.75)) return kNo;
             if (kvo::forest_density(d.x, d.z) > 0.6) return d.o < 0.75 ? Want{3, H(8, 18, d.g)} : Want{5, H(2, 4.5, d.g)};
             if (d.o < 0.15) return {14, H(16, 28, d.g)};
             if (d.o < 0.8) return {2, H(8, 18, d.g)};
             return {5, H(2, 4.5, d.g)};
         },
         100},
    };
    for (const Case& c : cases) {
        const auto p = uniform(c.cover, c.zone);
        int trees = 0;
        for_cells(50, [&](int i, int j) {
            const auto t = kvo::tree_at_cell(p, i, j);
            const Draw d = draw(i, j);
            const Want w = c.want(d);
            ASSERT_EQ(t.kind, w.kind) << c.name << " cell " << i << ',' << j;
            ASSERT_EQ(t.height, w.height) << c.name << " cell " << i << ',' << j;
            ASSERT_EQ(t.x, d.x);
            trees += t.kind != 0;
        });
        // Without this count, a rule that rejected every cell on both sides would pass unnoticed.
        EXPECT_GE(trees, c.min_trees) << c.name;
    }
}

TEST(TreePlacement, OrchardRowsInCsaCropland) {
    const auto p = uniform(40, 8);
    int rows = 0, scattered = 0;
    for_cells(100, [&](int i, int j) {
        const auto t = kvo::tree_at_cell(p, i, j);
        const Draw d = draw(i, j);
        if (kvo::value_noise(d.x / 250, d.z / 250, 128) > 0.56) {
            // Trees stand where both indices are even, which spaces them 10 m apart. The bit test
            // also works for negative indices, where i % 2 would give -1.
            if ((i & 1) || (j & 1) || !(d.l < 0.93)) {
                ASSERT_EQ(t.kind, 0) << i << ',' << j;
                return;
            }
            ASSERT_EQ(t.kind, 12);
            ASSERT_EQ(t.height, H(4, 6.5, d.g));
            // The noise above is sampled at the jittered position, yet the orchard tree drops the
            // jitter: for i = 2 it stands at 12.5.
            ASSERT_EQ(t.x, 5 * (i + 0.5));  // exactly at the cell centre
            ASSERT_EQ(t.z, 5 * (j + 0.5));
            ++rows;
        } else {
            const Want w = d.l < 0.002 ? (d.o >= 0.6 ? Want{6, H(7, 13, d.g)} : Want{12, H(4, 7, d.g)}) : kNo;
            ASSERT_EQ(t.kind, w.kind);
            ASSERT_EQ(t.height, w.height);
            ASSERT_EQ(t.x, d.x);
            scattered += t.kind != 0;
        }
    });
    EXPECT_GT(rows, 500);
    EXPECT_GT(scattered, 0);
}

TEST(TreePlacement, ForestEdgesInZoneZero) {
    // Trees west of east 0, grass east of it: the edge runs along x = 0.
    auto p = uniform(30, 15);
    // Columns 0 to 39 become tree cover, while column 40, the node at 0 m, keeps the grass class.
    for (int r = 0; r < kNodes; ++r)
        for (int c = 0; c < kNodes / 2; ++c) p.cover[static_cast<std::size_t>(r * kNodes + c)] = 10;
    int edge_trees = 0, edge_grass = 0;
    for_cells(20, [&](int i, int j) {
        const Draw d = draw(i, j);
        std::uint8_t e = 0;
        // The cover and the edge flag come from the patch itself, so this test judges the tree
        // rule and not where the edge band lies. Cells without the flag are skipped.
        const int cover = p.cover_at(d.x, d.z, &e);
        if (!e) return;
        const auto t = kvo::tree_at_cell(p, i, j);
        Want w = kNo;
        if (cover == 10) {
            ++edge_trees;
            if (d.l < 0.92)
                w = d.o < 0.35 ? Want{5, H(2.5, 5.5, d.g)} : d.o < 0.78 ? Want{2, H(8, 16, d.g)}
                    : d.o < 0.93 ? Want{4, H(8, 17, d.g)} : Want{1, H(8, 17, d.g)};
        } else {
            ASSERT_EQ(cover, 30);
            ++edge_grass;
            if (d.l < 0.6)
                w = d.o < 0.72 ? Want{5, H(1.5, 4.5, d.g)} : d.o < 0.94 ? Want{4, H(4, 10, d.g)} : Want{1, H(4, 10, d.g)};
        }
        ASSERT_EQ(t.kind, w.kind) << i << ',' << j;
        ASSERT_EQ(t.height, w.height);
    });
    EXPECT_GT(edge_trees, 10);
    EXPECT_GT(edge_grass, 10);
}

TEST(TreePlacement, RoadDistanceBytes) {
    // Tree cover: byte 89 or less removes every tree, 90 keeps them.
    auto forest = uniform(10, 15);
    // Copied before a raster is attached, so it stays the roadless reference for the same cells.
    const auto bare = forest;
    for (std::uint8_t byte : {80, 89, 90, 255}) {
        forest.roads = raster(byte, 1);
        int trees = 0;
        for_cells(30, [&](int i, int j) {
            const auto t = kvo::tree_at_cell(forest, i, j);
            const auto u = kvo::tree_at_cell(bare, i, j);
            // Counts the trees of the roadless copy, so the floor below proves that there were
            // trees to remove, even for the bytes that remove them all.
            trees += u.kind != 0;
            if (byte <= 89) {
                ASSERT_EQ(t.kind, 0);
                ASSERT_EQ(t.height, 0.0);
                // A removed tree keeps its yaw: the road clears kind and height but leaves the
                // other hashed values alone.
                ASSERT_EQ(t.yaw, u.yaw);
            } else {
                ASSERT_EQ(t.kind, u.kind);
                ASSERT_EQ(t.height, u.height);
            }
        });
        EXPECT_GT(trees, 1000);
    }
    // Built-up land: roadside trees only with a byte in 100..164 and class 1 or 8.
    auto town = uniform(50, 15);
    const auto plain = town;
    struct R {
        std::uint8_t byte, cls;
        bool roadside;
    };
    // 99 and 165 lie just outside the byte range and 100 and 164 are its ends. Class 2 at byte 100
    // shows that distance alone is not enough.
    for (const R& r : {R{99, 1, false}, R{165, 1, false}, R{100, 2, false}, R{100, 1, true}, R{164, 8, true}}) {
        town.roads = raster(r.byte, r.cls);
        int roadside = 0;
        for_cells(30, [&](int i, int j) {
            const auto t = kvo::tree_at_cell(town, i, j);
            const auto u = kvo::tree_at_cell(plain, i, j);
            const Draw d = draw(i, j);
            // Noise splits the roadside into stretches with and without trees. Where it is too
            // low, the result must match the town without roads.
            if (r.roadside && kvo::value_noise(d.x / 60, d.z / 60, 121) > 0.42) {
                const Want w = d.l < 0.5 ? Want{d.o < 0.8 ? 2 : 4, H(6, 13, d.g)} : kNo;
                ASSERT_EQ(t.kind, w.kind);
                ASSERT_EQ(t.height, w.height);
                roadside += t.kind != 0;
            } else {
                ASSERT_EQ(t.kind, u.kind) << int(r.byte) << ' ' << i << ',' << j;
                ASSERT_EQ(t.height, u.height);
            }
        });
        if (r.roadside) {
            EXPECT_GT(roadside, 100);
        }
    }
}

}  // namespace
