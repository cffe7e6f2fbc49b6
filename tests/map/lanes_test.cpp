/*
 * Checks how apply_lanes rewrites a list of road lines in place from lane counts, which are
 * polylines of north, east pairs carrying a lane number. The helpers build roads and the counts
 * beside them, and each test then reads the list back for lanes, width, class, points and order.
 * Between them the tests pin four outcomes: a line is left alone, retagged whole, cut into pieces
 * that share a vertex, or removed because it has no segment.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "map/lanes.hpp"
#include "testing/road_lines.hpp"

namespace {

using kvo::LaneCount;
using kvo::RoadLine;

// oneway 1 and track_kind 8 are fixed marker values, so a test can tell whether they survive the
// rewrite.
RoadLine road(std::uint8_t cls, float width, std::uint8_t lanes, std::vector<float> pts) {
    return zwtest::road_line(cls, width, std::move(pts), {.lanes = lanes, .oneway = 1, .track_kind = 8});
}

LaneCount count(std::int32_t lanes, std::vector<float> pts) { return LaneCount{lanes, std::move(pts)}; }

// Along the road north 0, east 0..200, 1 m to the side.
LaneCount along(std::int32_t lanes, float e0 = -10, float e1 = 210, float n = 1) {
    // With the defaults the count reaches 10 m past both ends of a 0..200 road, so the end
    // segments are covered too.
    return count(lanes, {n, e0, n, e1});
}

struct Case {
    const char* name;
    RoadLine line;
    std::int32_t lanes;  // of the matching lane count
    std::uint8_t want_lanes;
    float want_width;
    std::uint8_t want_class;
};

TEST(Lanes, WidthsAndClassesFromTheMatchedCount) {
    const std::vector<float> pts{0, 0, 0, 100, 0, 200};
    // Widths are computed in f32 (16.0, 4.6, 11.2 as the values read).
    EXPECT_EQ(4 * 3.75f + 1.0f, 16.0f);
    // In these rows the lane width is 3.75 for roads that start at 10.5 m or more and 3.4 for the
    // narrower ones; the margin is 1.2 for one lane and 1.0 otherwise. One lane gives class 1, and
    // three or more give class 8. The minor road with 2 lanes keeps its own values, even lanes 0.
    const std::vector<Case> cases = {
        {"main road, 4 lanes", road(8, 10.5f, 2, pts), 4, 4, 4 * 3.75f + 1.0f, 8},
        {"ramp, 1 lane", road(1, 6.75f, 1, pts), 1, 1, 1 * 3.4f + 1.2f, 1},
        {"minor road, 2 lanes", road(1, 5.5f, 0, pts), 2, 0, 5.5f, 1},
        {"minor road, 3 lanes", road(1, 5.5f, 0, pts), 3, 3, 3 * 3.4f + 1.0f, 8},
        {"main road, 2 lanes at 8.5 m", road(8, 8.5f, 2, pts), 2, 2, 2 * 3.4f + 1.0f, 8},
        {"main road, 1 lane at 10.5 m", road(8, 10.5f, 2, pts), 1, 1, 1 * 3.75f + 1.2f, 1},
        {"4.4 m road without lanes", road(1, 4.4f, 0, pts), 7, 7, 7 * 3.4f + 1.0f, 8},
        {"25 m road", road(8, 25.0f, 2, pts), 5, 5, 5 * 3.75f + 1.0f, 8},
    };
    for (const Case& c : cases) {
        std::vector<RoadLine> lines{c.line};
        kvo::apply_lanes(lines, {along(c.lanes)});
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // Both segments match the same count, so the line is not cut and keeps its middle vertex.
        EXPECT_EQ(lines[0].points, pts) << c.name;
        EXPECT_EQ(lines[0].lanes, c.want_lanes) << c.name;
        EXPECT_EQ(lines[0].width, c.want_width) << c.name;
        EXPECT_EQ(lines[0].road_class, c.want_class) << c.name;
        EXPECT_EQ(lines[0].oneway, 1) << c.name;
        EXPECT_EQ(lines[0].track_kind, 8) << c.name;
    }
}

TEST(Lanes, LinesNeverTaken) {
    const std::vector<float> pts{0, 0, 0, 100, 0, 200};
    // Width bounds matter as well as class: class 8 is left alone at 25.5 m though taken at 25.0,
    // and class 1 without lanes is left alone at 4.0 m though taken at 4.4.
    const std::vector<RoadLine> untouched = {road(8, 30.0f, 2, pts), road(8, 25.5f, 2, pts), road(3, 5.0f, 2, pts),
                                             road(4, 5.0f, 2, pts),  road(5, 8.0f, 2, pts),  road(1, 4.0f, 0, pts),
                                             road(2, 8.0f, 2, pts),  road(9, 8.0f, 2, pts),  road(8, 10.0f, 2, {})};
    std::vector<RoadLine> lines = untouched;
    // The last line has a class and width that are taken but no points, so it would be removed and
    // break the comparison by index.
    lines.erase(lines.end() - 1);
    const std::vector<RoadLine> ref = lines;
    kvo::apply_lanes(lines, {along(4)});
    ASSERT_EQ(lines.size(), ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) {
        EXPECT_EQ(lines[i].points, ref[i].points) << i;
        EXPECT_EQ(lines[i].lanes, ref[i].lanes) << i;
        EXPECT_EQ(lines[i].width, ref[i].width) << i;
        EXPECT_EQ(lines[i].road_class, ref[i].road_class) << i;
    }

    // No lane counts: nothing is touched, not even a line without points.
    std::vector<RoadLine> all = untouched;
    kvo::apply_lanes(all, {});
    EXPECT_EQ(all.size(), untouched.size());
}

TEST(Lanes, CutWhereTheMatchChanges) {
    std::vector<RoadLine> lines{road(8, 10.5f, 2, {0, 0, 0, 50, 0, 100, 0, 150, 0, 200})};
    // The counts meet at east 100, where the road has a vertex. That vertex ends the first piece
    // and starts the second, so no gap opens between them.
    kvo::apply_lanes(lines, {along(2, -10, 100), along(3, 100, 210)});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].points, (std::vector<float>{0, 0, 0, 50, 0, 100}));
    EXPECT_EQ(lines[0].lanes, 2);
    EXPECT_EQ(lines[0].width, 2 * 3.75f + 1.0f);
    EXPECT_EQ(lines[1].points, (std::vector<float>{0, 100, 0, 150, 0, 200}));
    EXPECT_EQ(lines[1].lanes, 3);
    EXPECT_EQ(lines[1].width, 3 * 3.75f + 1.0f);
}

TEST(Lanes, ShortUnmatchedGapJoinsTheRunLongOneCuts) {
    // The jog segment runs at a steep angle to the lane count: it never matches.
    std::vector<RoadLine> short_gap{road(8, 10.5f, 2, {0, 0, 0, 50, 2, 51, 2, 100})};
    // The jog from (0, 50) to (2, 51) is about 2.2 m long. It takes the lanes of its neighbours,
    // and all four points (8 floats) stay in one line.
    kvo::apply_lanes(short_gap, {along(3, -10, 110)});
    ASSERT_EQ(short_gap.size(), 1u);
    EXPECT_EQ(short_gap[0].points.size(), 8u);
    EXPECT_EQ(short_gap[0].lanes, 3);

    std::vector<RoadLine> long_gap{road(8, 10.5f, 2, {0, 0, 0, 50, 4, 53, 4, 100})};
    // Here the jog from (0, 50) to (4, 53) is 5 m long, enough to become a piece of its own. The
    // second count sits at north 3 to stay 1 m from the shifted road.
    kvo::apply_lanes(long_gap, {along(3, -10, 45, 1), along(3, 55, 110, 3)});
    ASSERT_EQ(long_gap.size(), 3u);
    EXPECT_EQ(long_gap[0].lanes, 3);
    EXPECT_EQ(long_gap[1].points, (std::vector<float>{0, 50, 4, 53}));
    EXPECT_EQ(long_gap[1].lanes, 2);  // the line's own values
    EXPECT_EQ(long_gap[1].width, 10.5f);
    EXPECT_EQ(long_gap[2].lanes, 3);
    EXPECT_EQ(long_gap[2].points, (std::vector<float>{4, 53, 4, 100}));
}

TEST(Lanes, CrossingOrDistantCountsDoNotMatch) {
    const std::vector<float> pts{0, 0, 0, 100};
    // Each count fails for its own reason: it crosses at a right angle, lies 3 m off on either
    // side, has zero length, carries 0 lanes, or has a single point. With the 2.9 m case below,
    // this shows that a distance of exactly 3 m is already too far.
    for (const LaneCount& lc : {count(4, {-50, 50, 50, 50}), along(4, -10, 110, 3.0f), along(4, -10, 110, -3.0f),
                                count(4, {2, 50, 2, 50}), count(0, {1, -10, 1, 110}), count(4, {1, -10})}) {
        std::vector<RoadLine> lines{road(8, 10.5f, 2, pts)};
        kvo::apply_lanes(lines, {lc});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].lanes, 2);
        EXPECT_EQ(lines[0].width, 10.5f);
        EXPECT_EQ(lines[0].points, pts);
    }
    // 2.9 m away and parallel enough still matches.
    std::vector<RoadLine> lines{road(8, 10.5f, 2, pts)};
    kvo::apply_lanes(lines, {along(4, -10, 110, 2.9f)});
    EXPECT_EQ(lines[0].lanes, 4);
}

TEST(Lanes, TakenLinesWithoutSegmentDisappearOthersKeepOrder) {
    const float nan = NAN;
    std::vector<RoadLine> lines{road(4, 3.6f, 0, {5, 5, 6, 6}), road(8, 10.5f, 2, {7, 7}), road(8, 10.5f, 2, {}),
                                road(8, 10.5f, 2, {0, 0, 0, 100}), road(1, 6.0f, 1, {nan, 0, 0, nan, 1, 1}),
                                road(3, 2.0f, 0, {9, 9, 8, 8})};
    // Only the one-point and the empty class 8 lines vanish, leaving four of six. The NaN line has
    // segments, so it stays with its class. The 99-lane count runs just as close to the road as
    // along(4), yet the result must be 4.
    kvo::apply_lanes(lines, {along(4), count(3, {nan, 0, 1, 1}), count(3, {1e30f, 0, -1e30f, 1e30f}),
                             count(99, {1, 0, 1, 100}), count(3, {})});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].road_class, 4);
    EXPECT_EQ(lines[1].lanes, 4);
    EXPECT_EQ(lines[2].road_class, 1);
    EXPECT_EQ(lines[3].road_class, 3);
}

}  // namespace
