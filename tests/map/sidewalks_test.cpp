/*
 * Checks how drop_sidewalks prunes paths (class 3) that run beside a road, working in place on a
 * vector of lines. Points are flat north, east pairs, and the usual road lies along north 0, so a
 * path's north value is its distance from the centre line. Stretches that are both close and
 * nearly parallel to a road of class 1 or 8 go, and the rest of the path comes back resampled as
 * zero, one or more pieces. Lines of other classes must pass through unchanged. The second
 * argument is a thread count, which must not affect the result.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "map/sidewalks.hpp"
#include "testing/road_lines.hpp"

namespace {

using kvo::RoadLine;

RoadLine line(std::uint8_t cls, float width, std::vector<float> pts) {
    return zwtest::road_line(cls, width, std::move(pts), {.track_kind = 8});
}

// A road of width 8 m running east along north 0, from east 0 to east 300.
RoadLine road(std::uint8_t cls = 8) { return line(cls, 8.0f, {0, 0, 0, 300}); }

// The angle is taken from the road's own east direction, so the sine goes to north and the cosine
// to east. For 90 degrees and 80 m the ends are (-40, 150) and (40, 150). For 15 degrees and 200 m
// they are only about 26 m off the road, so a long middle part stays near it.
std::vector<float> rotated_path(double deg, double length) {
    // Through (0, 150), at `deg` to the road.
    const double a = deg * M_PI / 180.0, h = length / 2;
    return {static_cast<float>(-h * std::sin(a)), static_cast<float>(150 - h * std::cos(a)),
            static_cast<float>(h * std::sin(a)), static_cast<float>(150 + h * std::cos(a))};
}

// One row is a road of the given class plus a single path. The whole flag is looked at only when
// exactly one piece is left, so rows expecting none or two set it to false.
struct Case {
    const char* name;
    std::uint8_t road_class;
    std::vector<float> path;
    std::size_t paths_left;  // path pieces after pruning
    bool whole;              // the single piece spans the original ends
};

TEST(Sidewalks, KeptOrDroppedByDistanceAndAngle) {
    // The road's half width is 4 m, so the 6 m rows lie 2 m outside its edge and the 9 m row 5 m
    // outside; the distance limit is held between them. The angle limit is likewise held between
    // 15 and 30 degrees, where the shallower crossing loses its middle and leaves two pieces. The
    // rows for classes 2 to 5 reuse the 6 m path that class 8 removes, so only the class explains
    // why it stays.
    const std::vector<Case> cases = {
        {"parallel at 6 m", 8, {6, 100, 6, 200}, 0, false},
        {"parallel at 9 m", 8, {9, 100, 9, 200}, 1, true},
        {"parallel at -6 m", 8, {-6, 100, -6, 200}, 0, false},
        {"crossing at 90 degrees", 8, rotated_path(90, 80), 1, true},
        {"crossing at 30 degrees", 8, rotated_path(30, 80), 1, true},
        {"crossing at 15 degrees", 8, rotated_path(15, 200), 2, false},
        {"along a ramp (class 1)", 1, {6, 100, 6, 200}, 0, false},
        {"along an unpaved road", 2, {6, 100, 6, 200}, 1, true},
        {"along another path", 3, {6, 100, 6, 200}, 1, true},
        {"along a railway", 4, {6, 100, 6, 200}, 1, true},
        {"along a waterway", 5, {6, 100, 6, 200}, 1, true},
        {"middle along the road", 8, {40, 20, 6, 60, 6, 240, 40, 280}, 2, false},
        {"zero-length segment beside the road", 8, {6, 100, 6, 100}, 0, false},
        {"zero-length segment far away", 8, {60, 100, 60, 100}, 1, true},
    };
    for (const Case& c : cases) {
        std::vector<RoadLine> lines{road(c.road_class), line(3, 2.5f, c.path)};
        kvo::drop_sidewalks(lines, 2);
        std::vector<RoadLine> paths;
        // The road keeps index 0 in each row, so whatever follows it is a piece of the path.
        for (std::size_t i = 1; i < lines.size(); ++i) paths.push_back(lines[i]);
        ASSERT_EQ(lines[0].road_class, c.road_class) << c.name;
        if (c.road_class == 3) {
            // The "road" is a path itself: kept (resampled), and it cuts nothing.
            ASSERT_GE(lines.size(), 2u) << c.name;
            EXPECT_EQ(lines[0].points.front(), 0.0f) << c.name;
            EXPECT_EQ(lines[0].points.back(), 300.0f) << c.name;
        } else {
            EXPECT_EQ(lines[0].points, road(c.road_class).points) << c.name;
        }
        EXPECT_EQ(paths.size(), c.paths_left) << c.name;
        // A piece must carry over the attributes of the path it was cut from and hold at least two
        // points, which is four floats.
        for (const RoadLine& p : paths) {
            EXPECT_EQ(p.road_class, 3) << c.name;
            EXPECT_EQ(p.width, 2.5f) << c.name;
            EXPECT_EQ(p.track_kind, 8) << c.name;
            EXPECT_GE(p.points.size(), 4u) << c.name;
        }
        // Only the ends are compared, because resampling puts new points between them.
        if (c.whole && paths.size() == 1) {
            const auto& q = paths[0].points;
            EXPECT_NEAR(q[0], c.path[0], 1e-3) << c.name;
            EXPECT_NEAR(q[1], c.path[1], 1e-3) << c.name;
            EXPECT_NEAR(q[q.size() - 2], c.path[c.path.size() - 2], 1e-3) << c.name;
            EXPECT_NEAR(q[q.size() - 1], c.path[c.path.size() - 1], 1e-3) << c.name;
        }
    }
}

TEST(Sidewalks, MiddleStretchCutAtSubSegmentEnds) {
    std::vector<RoadLine> lines{road(), line(3, 1.6f, {40, 20, 6, 60, 6, 240, 40, 280})};
    kvo::drop_sidewalks(lines, 1);
    ASSERT_EQ(lines.size(), 3u);
    // The first piece starts at the path's start, the second ends at its end;
    // both lie off the road stretch (no point between east 60 and 240 at 6 m).
    EXPECT_FLOAT_EQ(lines[1].points[0], 40.0f);
    EXPECT_FLOAT_EQ(lines[1].points[1], 20.0f);
    EXPECT_FLOAT_EQ(lines[2].points[lines[2].points.size() - 2], 40.0f);
    EXPECT_FLOAT_EQ(lines[2].points.back(), 280.0f);
    // The window is 1 m narrower at each end than the parallel stretch, so a piece may still end
    // on the bends at east 60 and 240.
    for (int i : {1, 2})
        for (std::size_t p = 0; p + 1 < lines[i].points.size(); p += 2)
            EXPECT_FALSE(lines[i].points[p] < 6.5f && lines[i].points[p + 1] > 61 && lines[i].points[p + 1] < 239);
}

TEST(Sidewalks, KeptPathIsResampledEveryEightMetres) {
    std::vector<RoadLine> lines{road(), line(3, 2.5f, {500, 0, 500, 40})};
    kvo::drop_sidewalks(lines, 1);
    ASSERT_EQ(lines.size(), 2u);
    // 40 m in steps of 8 m make five sub-segments and six points. These values are exact in a
    // float, so no tolerance is needed.
    const std::vector<float> want{500, 0, 500, 8, 500, 16, 500, 24, 500, 32, 500, 40};
    EXPECT_EQ(lines[1].points, want);
}

TEST(Sidewalks, OtherLinesKeepPlaceAndShortPathsVanish) {
    RoadLine rail = line(4, 3.6f, {6, 100, 6, 200});
    rail.track_kind = 1;
    RoadLine water = line(5, 8.0f, {1, 1, 2, 2, 3, 3});
    // Three of the six lines remain. The one-point and the empty path have no segment to keep, and
    // the last path runs 6 m from the road. The rail runs just as close but is not class 3, so it
    // stays.
    std::vector<RoadLine> lines{line(3, 2.5f, {7, 7}), rail, road(), line(3, 2.5f, {}), water,
                                line(3, 2.5f, {6, 120, 6, 180})};
    kvo::drop_sidewalks(lines, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].road_class, 4);
    EXPECT_EQ(lines[0].track_kind, 1);
    EXPECT_EQ(lines[0].points, rail.points);
    EXPECT_EQ(lines[1].points, road().points);
    EXPECT_EQ(lines[2].points, water.points);

    std::vector<RoadLine> none;
    kvo::drop_sidewalks(none, 8);
    EXPECT_TRUE(none.empty());
}

TEST(Sidewalks, SameResultOnAnyThreadCount) {
    std::vector<RoadLine> base;
    // Steps of 37 modulo 500 give 40 different offsets and the same input on each run. The first
    // path starts 5 m from its road, drifts away and later crosses it; for i = 0 the second path
    // shrinks to one spot.
    for (int i = 0; i < 40; ++i) {
        const float o = static_cast<float>(i * 37 % 500);
        base.push_back(line(i % 2 ? 8 : 1, 6.0f + static_cast<float>(i % 5), {o, -400, o + 3, 0, o - 20, 400}));
        base.push_back(line(3, 2.0f, {o + 5, -380, o + 8, 10, o + 40, 200, o - 100, 390}));
        base.push_back(line(3, 2.0f, {-o, o, o, -o}));
    }
    std::vector<RoadLine> ref = base;
    kvo::drop_sidewalks(ref, 0);
    // Points are compared exactly and by index, so the pieces must come out in the same order
    // whichever thread finishes first.
    for (int t : {1, 2, 3, 8, 16}) {
        std::vector<RoadLine> got = base;
        kvo::drop_sidewalks(got, t);
        ASSERT_EQ(got.size(), ref.size()) << t;
        for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_EQ(got[i].points, ref[i].points) << t << " " << i;
    }
}

TEST(Sidewalks, WildCoordinatesDoNotCrash) {
    const float inf = INFINITY, nan = NAN;
    // Besides NaN and infinity, the last path is 2e9 m long, which at one point every 8 m would
    // come to 250 million points.
    std::vector<RoadLine> lines{line(8, 8.0f, {0, 0, nan, 5, 1e30f, -1e30f, 0, 100}), line(8, inf, {0, 0, 0, 50}),
                                line(3, 2.0f, {0, 0, nan, nan, 6, 100, inf, 0}), line(3, 2.0f, {-1e9f, 0, 1e9f, 0})};
    kvo::drop_sidewalks(lines, 4);
    // Only the two class 8 lines are sure to remain; how many path pieces come out of such input
    // is left open.
    EXPECT_GE(lines.size(), 2u);
}

}  // namespace
