/*
 * Covers building the two road rasters and asking them for the distance and class at a point.
 * RoadMap::build takes over the road lines, lays a 1 m fine grid and a 4 m coarse grid round the
 * centre, and paints water, ground areas, roads and buildings into both. distance_at and class_at
 * read the fine grid where it reaches and the coarse one beyond it. A node nothing has painted and
 * a point off both grids give the same answers, 255 and 0. The query test fills its grids by hand
 * so that rounding can be checked node by node.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "map/road_map.hpp"
#include "road_map_fixture.hpp"

using kvo::RoadMap;
using roadfix::at;

namespace {

// Runs the build on a copy of the synthetic map's content.
RoadMap build_synthetic(double cn, double ce, double half, int threads) {
    // The content is made anew on every call, so no run can see anything an earlier build changed
    // through the pointers.
    roadfix::SyntheticMap m(cn, ce);
    std::vector<kvo::GroundArea> ground = m.ground;
    return RoadMap::build(m.lines, cn, ce, half, &m.buildings, &m.water, &ground, threads);
}

void expect_same_grid(const kvo::RoadGrid& a, const kvo::RoadGrid& b, const char* what, int threads) {
    EXPECT_EQ(a.size, b.size) << what << " threads " << threads;
    EXPECT_EQ(a.north0, b.north0);
    EXPECT_EQ(a.east0, b.east0);
    EXPECT_TRUE(a.dist == b.dist) << what << " dist differs on " << threads << " threads";
    EXPECT_TRUE(a.cls == b.cls) << what << " cls differs on " << threads << " threads";
    // For the coarse grid this and the next check compare empty vectors, since only the fine grid
    // carries side and dir.
    EXPECT_TRUE(a.side == b.side) << what << " side differs on " << threads << " threads";
    EXPECT_TRUE(a.dir == b.dir) << what << " dir differs on " << threads << " threads";
}

}  // namespace

TEST(RoadMapBuild, SameBytesOnEveryThreadCount) {
    const double cn = 137.0, ce = -52.0;
    const RoadMap one = build_synthetic(cn, ce, 1500.0, 1);

    // The map really paints every kind of content on both grids.
    auto has_class = [](const kvo::RoadGrid& g, int c) {
        // The class sits in the low four bits; the bits above hold other data and have to be
        // masked off before comparing.
        for (auto v : g.cls)
            if ((v & 15) == c) return true;
        return false;
    };
    // Without this check the thread comparison could pass on grids that are equal because they are
    // blank. Class 7 has to come from the water and class 6 from the buildings, as road lines of
    // those classes are not what puts them there.
    for (int c : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}) {
        EXPECT_TRUE(has_class(one.fine, c)) << "fine class " << c;
        EXPECT_TRUE(has_class(one.coarse, c)) << "coarse class " << c;
    }

    // None of these counts divides the 2501 fine rows evenly, so equal shares of rows are
    // impossible.
    for (int threads : {2, 3, 8}) {
        const RoadMap m = build_synthetic(cn, ce, 1500.0, threads);
        expect_same_grid(one.fine, m.fine, "fine", threads);
        expect_same_grid(one.coarse, m.coarse, "coarse", threads);
    }
}

TEST(RoadMapBuild, GridSetUp) {
    struct Case {
        double half;
        int coarse_size;
    };
    // The size is 2 * half / 4 steps plus one node: 4800 gives 2400 + 1. For 4801 the 2400.5 steps
    // go up to 2401, giving 2402 nodes, so the far edge is still covered. A half of 0 leaves a
    // single node.
    for (const Case& k : {Case{4800.0, 2401}, Case{4801.0, 2402}, Case{0.0, 1}, Case{10.0, 6}}) {
        const RoadMap m = RoadMap::build({}, 100.0, -200.0, k.half, nullptr, nullptr, nullptr, 1);
        EXPECT_EQ(m.coarse.size, k.coarse_size) << "half " << k.half;
        EXPECT_EQ(m.coarse.north0, 100.0 - k.half);
        EXPECT_EQ(m.coarse.east0, -200.0 - k.half);
        EXPECT_EQ(m.coarse.cell, 4.0);
        const std::size_t cn = static_cast<std::size_t>(k.coarse_size) * k.coarse_size;
        EXPECT_EQ(m.coarse.dist.size(), cn);
        EXPECT_EQ(m.coarse.cls.size(), cn);
        EXPECT_TRUE(m.coarse.side.empty());
        EXPECT_TRUE(m.coarse.dir.empty());

        // The fine grid ignores half: it always spans 1250 m each way, 2 * 1250 + 1 = 2501 nodes a
        // side, even when the coarse grid is a single node.
        EXPECT_EQ(m.fine.size, 2501);
        EXPECT_EQ(m.fine.north0, 100.0 - 1250.0);
        EXPECT_EQ(m.fine.east0, -200.0 - 1250.0);
        EXPECT_EQ(m.fine.cell, 1.0);
        const std::size_t fn = 2501u * 2501u;
        ASSERT_EQ(m.fine.dist.size(), fn);
        ASSERT_EQ(m.fine.side.size(), fn);
        ASSERT_EQ(m.fine.dir.size(), fn);
        // Nothing to paint: every plane keeps its start value.
        for (std::size_t i = 0; i < fn; i += 997) {
            ASSERT_EQ(m.fine.dist[i], 255);
            ASSERT_EQ(m.fine.cls[i], 0);
            ASSERT_EQ(m.fine.side[i], 128);
            ASSERT_EQ(m.fine.dir[i], 0);
        }
    }
}

TEST(RoadMapBuild, UnusableCentreOrHalfGivesEmptyGrids) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double cn, ce, half;
    };
    // Half must be finite, not negative and not huge: 1e9 would ask for about 500 million nodes a
    // side. A bad value empties the fine grid too, although its size does not depend on half.
    for (const Case& k : {Case{0, 0, nan}, Case{0, 0, -1.0}, Case{0, 0, inf}, Case{0, 0, 1e9},
                          Case{nan, 0, 100}, Case{0, inf, 100}}) {
        std::vector<kvo::RoadLine> lines{roadfix::line(8, 8.0f, {0, 0, 10, 10})};
        const RoadMap m = RoadMap::build(std::move(lines), k.cn, k.ce, k.half, nullptr, nullptr, nullptr, 4);
        // The lines are still handed over when the grids are refused.
        EXPECT_EQ(m.lines.size(), 1u);
        EXPECT_EQ(m.fine.size, 0);
        EXPECT_EQ(m.coarse.size, 0);
        EXPECT_TRUE(m.fine.dist.empty());
        EXPECT_TRUE(m.coarse.dist.empty());
        EXPECT_EQ(m.distance_at(0, 0), 255);
        EXPECT_EQ(m.class_at(0, 0), 0);
    }
}

TEST(RoadMapBuild, LinesAreMovedInGivenOrder) {
    std::vector<kvo::RoadLine> lines{roadfix::line(8, 8, {0, 0, 0, 50}), roadfix::line(3, 2, {5, 0, 5, 50}),
                                     roadfix::line(9, 6, {10, 0, 10, 50}), roadfix::line(1, 4, {20, 0, 20, 50})};
    const RoadMap m = RoadMap::build(std::move(lines), 0, 0, 100, nullptr, nullptr, nullptr, 1);
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(m.lines.size(), 4u);
    EXPECT_EQ(m.lines[0].road_class, 8);
    EXPECT_EQ(m.lines[1].road_class, 3);
    EXPECT_EQ(m.lines[2].road_class, 9);
    EXPECT_EQ(m.lines[3].road_class, 1);
    // Painting follows priority, not list order: the path (painted first)
    // keeps its body 1 m beyond the main road's edge, the main road its own.
    EXPECT_EQ(m.class_at(0, 25), 8);
    // The main road is 8 m wide and ends at north 4, so the path's centre at north 5 lies 1 m
    // outside it. road_priority ranks class 3 at 2 and class 8 at 5, which is why the path goes
    // first despite its place in the list.
    EXPECT_EQ(m.class_at(5, 25), 3);
}

TEST(RoadMapBuild, PassesWithoutRoadsAndNullInputs) {
    roadfix::SyntheticMap s(0, 0);
    // No roads: water, ground areas and buildings still painted on both grids.
    const RoadMap m = RoadMap::build({}, 0, 0, 1500, &s.buildings, &s.water, &s.ground, 2);
    EXPECT_EQ(m.class_at(-900, 550), 7);                         // lake interior, fine grid
    EXPECT_EQ(m.distance_at(-900, 550), 0);
    EXPECT_EQ(m.class_at(1100, -800), 7);                        // second lake
    // At east -920 the triangular island reaches from north 1000 to 1080, so north 1050 is inside
    // the hole.
    EXPECT_EQ(m.class_at(1050, -920), 0);                        // its island (a hole) is land
    EXPECT_EQ(m.class_at(230, 240), 10);                         // parking
    // The whole byte is read here: aux 3 goes above the class, giving 48 + 10 = 58.
    EXPECT_EQ(m.fine.cls[roadfix::node(m.fine, 230, 240)], (3 << 4) | 10);
    // An aux of 13 is limited to 7 rather than masked, since 13 & 7 would be 5.
    EXPECT_EQ(m.fine.cls[roadfix::node(m.fine, -350, -670)], (7 << 4) | 11);  // aux 13 -> 7
    // Buildings are painted over water, so the class is 6 and not 7.
    EXPECT_EQ(m.class_at(-945, 507), 6);                         // building in the lake
    EXPECT_EQ(m.class_at(106, 24), 6);
    // class_at would answer from the fine grid here, so the coarse plane is read directly. North
    // 108 and east 24 fall exactly on a 4 m node: (108 + 1500) / 4 = 402 and (24 + 1500) / 4 =
    // 381.
    EXPECT_EQ(m.coarse.cls[roadfix::node(m.coarse, 108, 24)], 6);
    EXPECT_EQ(m.coarse.cls[roadfix::node(m.coarse, -900, 548)] & 15, 7);

    // Null pointers skip the passes: nothing is painted at all.
    const RoadMap none = RoadMap::build({}, 0, 0, 1500, nullptr, nullptr, nullptr, 3);
    for (std::size_t i = 0; i < none.fine.dist.size(); i += 101) ASSERT_EQ(none.fine.dist[i], 255);
    for (std::size_t i = 0; i < none.coarse.dist.size(); ++i) {
        ASSERT_EQ(none.coarse.dist[i], 255);
        ASSERT_EQ(none.coarse.cls[i], 0);
    }
}

TEST(RoadMapQuery, NearestNodeFineThenCoarse) {
    RoadMap m;
    // Only 4 by 4 nodes at the usual fine corner, so a small step outside already falls through to
    // the coarse grid.
    m.fine = roadfix::grid(-1250.0, -1250.0, 1.0, 4);
    m.coarse = roadfix::grid(-4800.0, -4800.0, 4.0, 2401, false);
    m.fine.dist[at(m.fine, 0, 0)] = 10;
    m.fine.cls[at(m.fine, 0, 0)] = 0x83;
    m.fine.dist[at(m.fine, 1, 0)] = 11;
    // The coarse node at -1252 (row 887) would be nearer to an edge.
    m.coarse.dist[at(m.coarse, 887, 887)] = 1;
    m.coarse.cls[at(m.coarse, 887, 887)] = 0x45;

    // The row is floor(north + 1250 + 0.5), so each node owns a half-open metre. North -1250.5
    // still gives 0, but -1250.51 gives floor(-0.01) = -1 and leaves the grid; cutting towards
    // zero would wrongly keep it in row 0.
    EXPECT_EQ(m.distance_at(-1250.49, -1250.0), 10);
    EXPECT_EQ(m.distance_at(-1250.5, -1250.0), 10);  // floor(0.0) = 0
    EXPECT_EQ(m.distance_at(-1249.5, -1250.0), 11);  // rounds to row 1
    EXPECT_EQ(m.class_at(-1250.49, -1250.2), 3);     // low four bits only
    // Off the fine grid: the coarse grid answers.
    EXPECT_EQ(m.distance_at(-1250.51, -1250.0), 255);
    // This point hits the coarse node set above, (-1252 + 4800) / 4 = 887 both ways. The previous
    // query shared row 887, but its east of -1250 rounds to column 888, which was never set.
    EXPECT_EQ(m.distance_at(-1252.0, -1252.0), 1);
    EXPECT_EQ(m.class_at(-1252.0, -1252.0), 5);
    // Outside both grids, or not a number.
    EXPECT_EQ(m.distance_at(-4803.0, 0.0), 255);
    EXPECT_EQ(m.class_at(-4803.0, 0.0), 0);
    EXPECT_EQ(m.distance_at(0.0, 5000.0), 255);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN and infinity have to be turned away before the index is formed, because converting them
    // to an integer is undefined in C++.
    EXPECT_EQ(m.distance_at(nan, 0.0), 255);
    EXPECT_EQ(m.class_at(0.0, nan), 0);
    EXPECT_EQ(m.distance_at(std::numeric_limits<double>::infinity(), 0.0), 255);

    // A record without grids answers 255 and 0.
    const RoadMap empty;
    EXPECT_EQ(empty.distance_at(0, 0), 255);
    EXPECT_EQ(empty.class_at(0, 0), 0);
}

TEST(RoadMapQuery, PriorityTable) {
    // The index is the road class. Lower ranks are painted earlier, so class 9 at 0 comes first,
    // while classes 1 and 8 share rank 5. -1 means the class has no rank.
    const int expect[] = {-1, 5, 3, 2, 4, 1, 6, -1, 5, 0, -1, -1};
    for (int c = 0; c < 12; ++c) EXPECT_EQ(kvo::road_priority(c), expect[c]) << c;
    // Values below and above the table must give -1 too, not read outside it.
    EXPECT_EQ(kvo::road_priority(-3), -1);
    EXPECT_EQ(kvo::road_priority(255), -1);
}
