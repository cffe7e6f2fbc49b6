/*
 * Checks how buildings that stand on roads are moved, removed or left alone, and the overlap
 * measure behind that choice. Footprints are plain boxes and the roads straight lines, so shares,
 * depths and pushes can be worked out by hand. Coordinates are in metres, north first and east
 * second; a footprint's x is therefore north and its y east. clear_roads edits the list in place
 * and returns the counts of moved and removed buildings, in that order.
 */
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "map/clear_roads.hpp"
#include "testing/road_lines.hpp"

namespace {

using kvo::Building;
using kvo::RoadLine;

// Points are a flat list of north, east pairs, and width is the full width, half of it on each
// side of the line.
RoadLine road(std::uint8_t cls, float width, std::vector<float> pts, std::uint8_t bridge = 0) {
    return zwtest::road_line(cls, width, std::move(pts), {.bridge_layer = bridge});
}

// A road of width 10 m along north 0 from east -200 to 200: body |north| <= 5.
std::vector<RoadLine> main_road() { return {road(8, 10.0f, {0, -200, 0, 200})}; }

std::shared_ptr<const kvo::Footprint> box(double n0, double n1, double e0, double e1) {
    auto f = std::make_shared<kvo::Footprint>();
    f->rings.push_back({static_cast<float>(n0), static_cast<float>(e0), static_cast<float>(n1), static_cast<float>(e0),
                        static_cast<float>(n1), static_cast<float>(e1), static_cast<float>(n0), static_cast<float>(e1)});
    // The bounds do not follow from adding a ring; the tests read min_x and max_x, so they are set
    // before the footprint becomes const.
    f->update_bounds();
    return f;
}

Building building(std::shared_ptr<const kvo::Footprint> fp, bool imported = false, float min_height = 0.0f) {
    Building b;
    b.outline = std::move(fp);
    b.imported = imported ? 1 : 0;
    b.min_height = min_height;
    b.height = 8.0f;
    return b;
}

enum class Outcome { kept, moved, removed };

struct Case {
    const char* name;
    double n0, n1, e0, e1;  // footprint box
    bool imported;
    float min_height;
    Outcome outcome;
};

TEST(ClearRoads, LimitsForImportedAndOtherBuildings) {
    // The road covers north -5 to 5. An imported building may be pushed up to 3 m, another up to
    // 1.5 m. If that is not enough, the share on the road decides: a map building half on the road
    // stays and one with 6 of its 10 m there goes, while an imported one already goes at half. At
    // 0.2 m nothing counts, since a point must be 0.25 m inside. A building whose min_height is 4
    // m is left alone, but one at 3 m is not.
    const std::vector<Case> cases = {
        {"99 m2 map building inside the road", -4.5, 4.5, -5.5, 5.5, false, 0, Outcome::removed},
        {"150 m2 map building half on the road", 0, 10, -7.5, 7.5, false, 0, Outcome::kept},
        {"150 m2 imported, half on the road, 3 m too little", 0, 10, -7.5, 7.5, true, 0, Outcome::removed},
        {"150 m2 imported, 2 m on the road", 3, 13, -7.5, 7.5, true, 0, Outcome::moved},
        {"100 m2 map building, 1 m on the road", 4, 14, -5, 5, false, 0, Outcome::moved},
        {"100 m2 map building, 2 m on the road", 3, 13, -5, 5, false, 0, Outcome::kept},
        {"100 m2 map building, 6 m on the road", -1, 9, -5, 5, false, 0, Outcome::removed},
        {"0.2 m on the road everywhere", 4.8, 14.8, -5, 5, false, 0, Outcome::kept},
        {"roof over the road", -5, 5, -5, 5, false, 4.0f, Outcome::kept},
        {"roof at 3 m still counts", -5, 5, -5, 5, false, 3.0f, Outcome::removed},
        {"far from the road", 50, 60, -5, 5, true, 0, Outcome::kept},
    };
    for (const Case& c : cases) {
        // Kept outside the list so that the pointer can be compared afterwards: a kept building
        // still holds this footprint, a moved one holds another.
        const auto fp = box(c.n0, c.n1, c.e0, c.e1);
        std::vector<Building> list{building(fp, c.imported, c.min_height)};
        const auto [moved, removed] = kvo::clear_roads(list, main_road(), 2);
        switch (c.outcome) {
            case Outcome::kept:
                EXPECT_EQ(moved, 0) << c.name;
                EXPECT_EQ(removed, 0) << c.name;
                ASSERT_EQ(list.size(), 1u) << c.name;
                EXPECT_EQ(list[0].outline, fp) << c.name;
                break;
            case Outcome::moved: {
                EXPECT_EQ(moved, 1) << c.name;
                EXPECT_EQ(removed, 0) << c.name;
                ASSERT_EQ(list.size(), 1u) << c.name;
                ASSERT_NE(list[0].outline, fp) << c.name;  // a new footprint; the old one is unchanged
                EXPECT_EQ(fp->min_x, c.n0) << c.name;
                const kvo::Footprint& f = *list[0].outline;
                // 0.25 m of road may remain under the edge, as points that shallow do not count.
                // From north 3 the box must therefore move by more than 1.75 m.
                EXPECT_GT(f.min_x, 5.0 - 0.25) << c.name;  // pushed north, off the road body
                EXPECT_NEAR(f.min_y, c.e0, 1e-4) << c.name;
                // Size and east position stay the same, so the move is a pure shift to the north.
                EXPECT_NEAR(f.max_x - f.min_x, c.n1 - c.n0, 1e-4) << c.name;
                EXPECT_LE(f.min_x - c.n0, c.imported ? 3.0 : 1.5) << c.name;
                EXPECT_EQ(kvo::road_overlap(f, kvo::RoadSegmentIndex::build(main_road()), 0, 0).share, 0.0)
                    << c.name;
                break;
            }
            case Outcome::removed:
                EXPECT_EQ(moved, 0) << c.name;
                EXPECT_EQ(removed, 1) << c.name;
                EXPECT_TRUE(list.empty()) << c.name;
                break;
        }
    }
}

TEST(ClearRoads, OverlapShareDepthAndPush) {
    const auto idx = kvo::RoadSegmentIndex::build(main_road());
    const auto inside = kvo::road_overlap(*box(-4.5, 4.5, -5.5, 5.5), idx, 0, 0);
    EXPECT_EQ(inside.share, 1.0);
    EXPECT_NEAR(inside.depth, 5.0, 1e-9);  // the sample row on the centre line
    // Outline points on the road's edge do not count (0.25 m inside is needed).
    const auto edge = kvo::road_overlap(*box(-5, 5, -5, 5), idx, 0, 0);
    // Of 104 points 100 count, which fits the four corners lying exactly on the road's edge.
    EXPECT_NEAR(edge.share, 100.0 / 104.0, 1e-12);

    const auto half = kvo::road_overlap(*box(3, 13, -5, 5), idx, 0, 0);
    EXPECT_GT(half.share, 0.0);
    EXPECT_LT(half.share, 0.5);
    // The south side at north 3 is 2 m inside the edge at 5.
    EXPECT_NEAR(half.depth, 2.0, 1e-9);
    EXPECT_GT(half.push_north, 0.0);
    EXPECT_NEAR(half.push_east, 0.0, 1e-9);

    // The last two arguments shift the footprint for the measurement only. With 2.5 m north the
    // box starts at 5.5, beyond the road's edge, so a move can be tried without building a new
    // footprint.
    const auto shifted = kvo::road_overlap(*box(3, 13, -5, 5), idx, 2.5, 0);
    EXPECT_EQ(shifted.share, 0.0);
}

TEST(ClearRoads, OnlyGroundRoadsOfClassesOneTwoEightCount) {
    // This box is removed when the road is of class 8, so a count of zero here comes from the
    // class alone.
    for (std::uint8_t cls : {3, 4, 5, 9, 0}) {
        std::vector<Building> list{building(box(-5, 5, -5, 5))};
        EXPECT_EQ(kvo::clear_roads(list, {road(cls, 10.0f, {0, -200, 0, 200})}, 1), std::make_pair(0, 0)) << int(cls);
        EXPECT_EQ(list.size(), 1u);
    }
    std::vector<Building> list{building(box(-5, 5, -5, 5))};
    // The class counts, but the bridge layer of 2 takes the road out.
    EXPECT_EQ(kvo::clear_roads(list, {road(8, 10.0f, {0, -200, 0, 200}, 2)}, 1), std::make_pair(0, 0));
    EXPECT_EQ(list.size(), 1u);
    for (std::uint8_t cls : {1, 2}) {
        std::vector<Building> one{building(box(-5, 5, -5, 5))};
        EXPECT_EQ(kvo::clear_roads(one, {road(cls, 10.0f, {0, -200, 0, 200})}, 1), std::make_pair(0, 1));
    }
}

TEST(ClearRoads, CancellingPushesLeaveTheShareToDecide) {
    // Roads at north -5 and 5, 4 m wide: the box's north and south rows lie
    // 0.5 m inside one each, symmetrically, so the pushes cancel.
    const std::vector<RoadLine> roads{road(1, 4.0f, {5, -100, 5, 100}), road(1, 4.0f, {-5, -100, -5, 100})};
    const auto o = kvo::road_overlap(*box(-4, 4, -4, 4), kvo::RoadSegmentIndex::build(roads), 0, 0);
    EXPECT_NEAR(o.push_north, 0.0, 1e-9);
    EXPECT_GT(o.share, 0.15);
    EXPECT_LT(o.share, 0.5);
    // The same box twice: with no direction to push, the map building stays at this share and the
    // imported one goes.
    std::vector<Building> list{building(box(-4, 4, -4, 4)), building(box(-4, 4, -4, 4), true)};
    EXPECT_EQ(kvo::clear_roads(list, roads, 1), std::make_pair(0, 1));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].imported, 0);
}

TEST(ClearRoads, NothingToDoAndOrderKept) {
    std::vector<Building> none;
    EXPECT_EQ(kvo::clear_roads(none, main_road(), 4), std::make_pair(0, 0));
    std::vector<Building> list{building(box(-5, 5, -5, 5))};
    EXPECT_EQ(kvo::clear_roads(list, {}, 4), std::make_pair(0, 0));
    EXPECT_EQ(list.size(), 1u);

    // Many buildings on several threads: removals keep the others' order.
    std::vector<Building> many;
    // Every third building stands on the road, 20 of 60. The boxes are 4 m wide at 6 m steps, from
    // east -180 to 178, within the road's length. The height serves as a tag to recognise each
    // building by.
    for (int i = 0; i < 60; ++i) {
        const double e = -180.0 + i * 6.0;
        const bool on_road = i % 3 == 0;
        auto b = building(on_road ? box(-2, 2, e, e + 4) : box(20, 24, e, e + 4));
        b.height = static_cast<float>(i);
        many.push_back(b);
    }
    // Copied first because clear_roads changes its list; one thread gives the reference for eight.
    auto ref = many;
    const auto counts1 = kvo::clear_roads(ref, main_road(), 1);
    const auto counts8 = kvo::clear_roads(many, main_road(), 8);
    EXPECT_EQ(counts1, std::make_pair(0, 20));
    EXPECT_EQ(counts8, counts1);
    ASSERT_EQ(many.size(), 40u);
    for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(many[i].height, ref[i].height);
    // Heights were given in rising order, so any swap among the survivors would show here.
    for (std::size_t i = 1; i < many.size(); ++i) EXPECT_LT(many[i - 1].height, many[i].height);
}

TEST(ClearRoads, DegenerateInputDoesNotCrash) {
    auto empty_fp = std::make_shared<kvo::Footprint>();
    auto wild = std::make_shared<kvo::Footprint>();
    // 1e30 does not fit a 64-bit integer, so turning such a coordinate into a grid cell needs a
    // limit first.
    wild->rings.push_back({0, 0, 1e30f, 0, 1e30f, 1e30f});
    wild->update_bounds();
    auto nan_fp = std::make_shared<kvo::Footprint>();
    nan_fp->rings.push_back({NAN, 0, 1, NAN, 2, 2});
    nan_fp->update_bounds();
    std::vector<Building> list{building(nullptr), building(empty_fp), building(wild), building(nan_fp),
                               building(box(-1, 1, -1, 1))};
    // No points, half a point, a line of zero length, a width that is not a number, a huge width,
    // and points that are not finite.
    const std::vector<RoadLine> roads{road(8, 10.0f, {}), road(8, 10.0f, {1}), road(8, 10.0f, {0, 0, 0, 0}),
                                      road(8, NAN, {0, 0, 5, 5}), road(1, 1e30f, {0, 0, 1, 1}),
                                      road(1, 6.0f, {NAN, 0, 0, INFINITY, 0, 0, 0, 10})};
    kvo::clear_roads(list, roads, 3);
    // Only the last, ordinary box may be removed; the four odd buildings have to stay.
    EXPECT_GE(list.size(), 4u);
}

}  // namespace
