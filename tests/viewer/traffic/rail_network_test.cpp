/*
 * Checks how drawn rail lines and bridge chains become a network of tracks, and how trains are
 * made up. Most tests feed a few short lines to the builder and read the result: which lines are
 * kept, where they are cut and joined, and which speed limits, directions, stops and level
 * crossings they get. In the coordinates used here x runs north and y runs east. The remaining
 * tests look up points along a track and compare generated trains with a separate Python
 * implementation that starts from the same generator state.
 */
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"
#include "testing/traffic_fixture.hpp"

namespace {

using kvo::RailTraffic;
using tfx::built_rail;
using tfx::rail;
using tfx::straight;

TEST(RailBuild, WhichLinesCarryTrains) {
    struct Case {
        const char* name;
        std::vector<kvo::RoadLine> lines;
        std::vector<kvo::DeckLine> bridges;
        std::size_t tracks;
        // Read only when a track is expected, so -1 merely fills the place in the other cases.
        int kind;
    };
    const float nan = std::nanf("");
    // A single NaN point discards the whole line, while an odd float count only loses the last
    // float. The ring is refused because its first and last points coincide, and a bridge chain
    // counts as a running line unless it is flagged as a ramp.
    const std::vector<Case> cases = {
        {"running line", {rail(straight(0, 0, 100, 0))}, {}, 1, 0},
        {"siding", {rail(straight(0, 0, 100, 0), 1)}, {}, 1, 1},
        {"service kind 8", {rail(straight(0, 0, 100, 0), 8)}, {}, 0, -1},
        {"a main road", {tfx::road(straight(0, 0, 100, 0))}, {}, 0, -1},
        {"a ring", {rail({0, 0, 100, 0, 100, 100, 0, 0})}, {}, 0, -1},
        {"a NaN point", {rail({0, 0, nan, 0, 100, 0})}, {}, 0, -1},
        {"an odd float count", {rail({0, 0, 100, 0, 7})}, {}, 1, 0},
        {"a bridge chain", {}, {tfx::deck(rail(straight(0, 0, 100, 0)), {5, 5})}, 1, 0},
        {"a ramp", {}, {tfx::deck(rail(straight(0, 0, 100, 0)), {5, 0}, 1)}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RailTraffic t = built_rail(c.lines, c.bridges);
        ASSERT_EQ(t.tracks.size(), c.tracks);
        if (c.tracks) {
            EXPECT_EQ(t.tracks[0].kind, c.kind);
            // A track without a parallel partner has direction 0 and may be used both ways.
            EXPECT_EQ(t.tracks[0].direction, 0);
        }
        // Occupancy is indexed by track, so it must have one entry for each, also when there are
        // none.
        EXPECT_EQ(t.occupancy.size(), t.tracks.size());
    }
}

TEST(RailBuild, PointsAtMostEightMetresApart) {
    struct Case {
        double length;
        std::vector<double> inner;  // inserted points
    };
    // A line is divided into the fewest equal pieces of at most 8 m: 20 m needs three of 6.67 m,
    // 8.0 m stays whole, and 8.1 m needs two of 4.05 m.
    for (const Case& c : {Case{20.0, {20.0 / 3, 40.0 / 3}}, Case{8.0, {}}, Case{8.1, {4.05}}}) {
        SCOPED_TRACE(c.length);
        // The bridge chain runs 50 m to the east, so the two lines can't join and each must be
        // divided in the same way.
        const RailTraffic t = built_rail({rail(straight(0, 0, c.length, 0))}, {tfx::deck(rail(straight(0, 50, c.length, 50)), {2, 4})});
        ASSERT_EQ(t.tracks.size(), 2u);
        for (const RailTraffic::Track& tr : t.tracks) {
            ASSERT_EQ(tr.xs.size(), c.inner.size() + 2);
            for (std::size_t k = 0; k < c.inner.size(); ++k) EXPECT_NEAR(tr.xs[k + 1], c.inner[k], 1e-5);
            EXPECT_NEAR(tr.length, c.length, 1e-5);
            // Inserted points lie on the straight, so they add no curve and every point keeps the
            // top limit of 40.
            EXPECT_EQ(tr.speed_limits, std::vector<double>(tr.xs.size(), 40.0));
        }
        // Heights along a bridge chain are interpolated; on the ground they are NaN.
        EXPECT_TRUE(std::isnan(t.tracks[0].heights[0]));
        // The 8 m line has no inserted point to check. For 20 m, the first one is a third of the
        // way from height 2 to 4, so 2.67.
        if (!c.inner.empty()) {
            EXPECT_NEAR(t.tracks[1].heights[1], 2.0 + 2.0 * c.inner[0] / c.length, 1e-5);
        }
    }
}

TEST(RailBuild, CutsAtSharedVerticesOnly) {
    {
        SCOPED_TRACE("shared interior vertex");
        // Two pieces per line put a vertex of each at the origin. Both lines are cut there, which
        // makes four tracks that meet in one node.
        const RailTraffic t = built_rail({rail(straight(-40, 0, 40, 0, 2)), rail(straight(0, -40, 0, 40, 2))});
        EXPECT_EQ(t.tracks.size(), 4u);
        const int centre = tfx::node_near(t, 0, 0);
        ASSERT_GE(centre, 0);
        EXPECT_EQ(t.nodes[centre].tracks, (std::vector<std::int32_t>{0, 1, 2, 3}));
    }
    {
        SCOPED_TRACE("crossing between vertices");
        // The same lines without the middle vertex only cross geometrically, so they stay whole
        // and no node appears, as for tracks that pass over each other.
        const RailTraffic t = built_rail({rail(straight(-40, 0, 40, 0)), rail(straight(0, -40, 0, 40))});
        EXPECT_EQ(t.tracks.size(), 2u);
        EXPECT_EQ(tfx::node_near(t, 0, 0), -1);
    }
    {
        SCOPED_TRACE("a bridge chain joins at its ends only");
        // The first chain has a vertex at the origin just like the ground line, but at height 6 it
        // passes over it, so neither is cut. At (80, 0) a chain's end meets a line's end, and
        // there the two tracks are joined.
        const RailTraffic t = built_rail({rail(straight(-40, 0, 40, 0, 2)), rail(straight(40, 0, 80, 0))},
                                         {tfx::deck(rail(straight(0, -40, 0, 40, 2)), {3, 6, 3}),
                                          tfx::deck(rail(straight(80, 0, 120, 0)), {0, 4})});
        EXPECT_EQ(t.tracks.size(), 4u);
        EXPECT_EQ(tfx::node_near(t, 0, 0), -1);
        const int joint = tfx::node_near(t, 80, 0);
        ASSERT_GE(joint, 0);
        EXPECT_EQ(t.nodes[joint].tracks.size(), 2u);
    }
}

TEST(RailBuild, CurveSpeedLimits) {
    const double a = 0.1;
    // Edges of 10 m with a turn of 0.1 rad give a radius of 10 / 0.1 = 100 m, and the limit is
    // sqrt(0.5 * 100) = 7.07. The end points have no turn and keep 40.
    const std::vector<double> lim = kvo::curve_speed_limits({0, 10, 10 + 10 * std::cos(a)}, {0, 0, 10 * std::sin(a)});
    ASSERT_EQ(lim.size(), 3u);
    EXPECT_EQ(lim[0], 40.0);
    EXPECT_NEAR(lim[1], std::sqrt(50.0), 1e-6);
    EXPECT_EQ(lim[2], 40.0);
    // Built from a line: 7.9 m edges (kept whole) turning by 0.079 rad give the same limit.
    const double b = 0.079;
    // 7.9 / 0.079 is again a radius of 100 m. Edges under 8 m get no extra points, so index 1 is
    // still the bend. The tolerance is wider because the coordinates pass through float.
    const RailTraffic t =
        built_rail({rail({0, 0, 7.9f, 0, static_cast<float>(7.9 + 7.9 * std::cos(b)), static_cast<float>(7.9 * std::sin(b))})});
    ASSERT_EQ(t.tracks.size(), 1u);
    EXPECT_NEAR(t.tracks[0].speed_limits[1], std::sqrt(50.0), 1e-3);
}

// Direction is relative to how a track was drawn, so the same running direction has either sign:
// the eastern track runs north as 1 when drawn northward and as -1 when drawn southward. The
// western one is drawn northward and runs south, hence -1.
TEST(RailBuild, RightHandRunningOnDoubleTrack) {
    struct Case {
        const char* name;
        bool east_runs_north;
        int west, east, far;
    };
    for (const Case& c : {Case{"eastern track drawn northward", true, -1, 1, 0},
                          Case{"eastern track drawn southward", false, -1, -1, 0}}) {
        SCOPED_TRACE(c.name);
        // The first two tracks are 4 m apart and form a pair. The third is 10 m from its
        // neighbour, too far to be paired, and stays open both ways.
        const RailTraffic t = built_rail({
            rail(straight(0, 0, 400, 0, 4)),
            c.east_runs_north ? rail(straight(0, 4, 400, 4, 4)) : rail(straight(400, 4, 0, 4, 4)),
            rail(straight(0, 14, 400, 14, 4)),  // 10 m further east
        });
        ASSERT_EQ(t.tracks.size(), 3u);
        EXPECT_EQ(t.tracks[0].direction, c.west);
        EXPECT_EQ(t.tracks[1].direction, c.east);
        EXPECT_EQ(t.tracks[2].direction, c.far);
    }
}

TEST(RailBuild, StopsAtPlatformsAndStations) {
    // Double track along north at east 0 and 4; a siding at east -20.
    const std::vector<kvo::RoadLine> lines = {rail(straight(0, 0, 1000, 0)), rail(straight(0, 4, 1000, 4)),
                                              rail(straight(0, -20, 1000, -20), 1)};
    struct Case {
        const char* name;
        std::vector<std::array<float, 2>> stations;
        std::vector<std::vector<float>> platforms;
        std::vector<double> west, east;
    };
    // A platform stops trains at its middle and here only on the track 7 m away, not on the one at
    // 11 m. The station 100 m from the platform adds nothing, even on the western track that has
    // no stop of its own, so a nearby platform replaces the station altogether. The station at 760
    // is refused because 700 is only 60 m away.
    const std::vector<Case> cases = {
        {"a 29 m platform", {}, {{486, 11, 515, 11}}, {}, {}},
        {"a 40 m platform 7 m from the eastern track", {}, {{480, 11, 500, 11, 520, 11}}, {}, {500}},
        {"a station 100 m from that platform", {{600, 11}}, {{480, 11, 500, 11, 520, 11}}, {}, {500}},
        {"a station 200 m away stops both tracks", {{700, 11}}, {{480, 11, 500, 11, 520, 11}}, {700}, {500, 700}},
        {"a stop within 100 m along the track keeps it out", {{700, 11}, {760, 11}}, {{480, 11, 500, 11, 520, 11}}, {700}, {500, 700}},
        {"a station farther than 40 m", {{700, 50}}, {}, {}, {}},
        {"0.5 m from the start", {{0.5, 2}}, {}, {}, {}},
        {"1 m from the start", {{1, 2}}, {}, {1}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RailTraffic t = built_rail(lines, {}, c.stations, c.platforms);
        ASSERT_EQ(t.tracks.size(), 3u);
        EXPECT_EQ(t.tracks[0].stops, c.west);
        EXPECT_EQ(t.tracks[1].stops, c.east);
        // The siding is 31 m from the station at (700, 11), within the 40 m that serve the other
        // tracks, but sidings get no stops.
        EXPECT_TRUE(t.tracks[2].stops.empty());
    }
}

TEST(RailBuild, LevelCrossingsWithMainRoadsAtGrade) {
    const std::vector<kvo::RoadLine> double_track = {rail(straight(0, 0, 1000, 0)), rail(straight(0, 4, 1000, 4))};
    {
        SCOPED_TRACE("a main road across double track");
        std::vector<kvo::RoadLine> lines = double_track;
        lines.push_back(tfx::road(straight(500, -50, 500, 50)));
        const RailTraffic t = built_rail(lines);
        // The road meets the rails at east 0 and east 4. These two points are merged into one
        // crossing whose place is their mean, so y is 2.
        ASSERT_EQ(t.crossings.size(), 1u);
        EXPECT_EQ(t.crossings[0].points.size(), 2u);
        EXPECT_NEAR(t.crossings[0].x, 500.0, 1e-9);
        EXPECT_NEAR(t.crossings[0].y, 2.0, 1e-9);
        // Each track keeps its own distance to the shared crossing, measured along that track, and
        // refers to it by index.
        for (const RailTraffic::Track& tr : t.tracks) {
            ASSERT_EQ(tr.crossings.size(), 1u);
            EXPECT_NEAR(tr.crossings[0].distance, 500.0, 1e-9);
            EXPECT_EQ(tr.crossings[0].crossing, 0);
        }
        // There is one flag per crossing and it starts open, before any step has run.
        EXPECT_EQ(t.crossing_closed, std::vector<std::uint8_t>{0});
        EXPECT_EQ(t.crossing_points().size(), 1u);
    }
    {
        SCOPED_TRACE("a road on a bridge, or a track on one");
        std::vector<kvo::RoadLine> lines = double_track;
        // The last argument puts the road on a bridge, so it passes over the rails without a
        // crossing. The next check does the reverse, with the track on the bridge.
        lines.push_back(tfx::line(8, 8, straight(500, -50, 500, 50), 0, 0, 1));
        EXPECT_TRUE(built_rail(lines).crossings.empty());
        EXPECT_TRUE(built_rail({tfx::road(straight(500, -50, 500, 50))}, {tfx::deck(rail(straight(0, 0, 1000, 0)), {6, 6})})
                        .crossings.empty());
    }
    {
        SCOPED_TRACE("two carriageways 12 m apart");
        const RailTraffic t = built_rail({rail(straight(0, 0, 1000, 0)), tfx::road(straight(494, -50, 494, 50)),
                                          tfx::road(straight(506, -50, 506, 50))});
        // The carriageways at 494 and 506 share one crossing with its place between them, yet the
        // track lists both points, so it is closed for a train near either.
        ASSERT_EQ(t.crossings.size(), 1u);
        EXPECT_NEAR(t.crossings[0].x, 500.0, 1e-9);
        EXPECT_EQ(t.tracks[0].crossings.size(), 2u);
    }
}

TEST(TrackPointAt, ClampsAndTakesTheKnownHeight) {
    RailTraffic::Track tr;
    tr.xs = {0, 10, 10, 20};
    tr.ys = {0, 0, 0, 0};
    // The unknown first height tests the fallback: between NaN and 4.0 the known value is used,
    // not a NaN from interpolation. The doubled point at 10 m adds a step of zero length inside
    // the track.
    tr.heights = {NAN, 4.0, 4.0, 6.0};
    tr.dists = {0, 10, 10, 20};
    tr.length = 20;
    struct Case {
        double d, x, height;
    };
    // Distances beyond the ends are clamped, so -5 reads the start and 25 the end at 20 m. At 15 m
    // the height is halfway between 4 and 6.
    for (const Case& c : {Case{-5, 0, 4.0}, Case{5, 5, 4.0}, Case{15, 15, 5.0}, Case{25, 20, 6.0}, Case{10, 10, 4.0}}) {
        SCOPED_TRACE(c.d);
        const kvo::TrackPoint p = kvo::track_point_at(tr, c.d);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.height, c.height);
    }
    // A zero-length step gives f = 0.
    tr.xs = {0, 0};
    // Both points coincide, so dividing by the step's length would be 0 / 0. The height of the
    // first point is expected instead.
    tr.ys = {0, 0};
    tr.heights = {1, 3};
    tr.dists = {0, 0};
    tr.length = 0;
    EXPECT_EQ(kvo::track_point_at(tr, 0).height, 1.0);
}

// make_consist written out independently, with numpy's float32 for the shades.
const char* kReferenceConsists = R"(
import sys
import numpy as np
M = (1 << 64) - 1
def rotl(x, k): return ((x << k) | (x >> (64 - k))) & M
s = [int(w, 16) for w in sys.argv[1:5]]
def unit():
    r = (rotl((s[1] * 5) & M, 7) * 9) & M
    t = (s[1] << 17) & M
    s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t; s[3] = rotl(s[3], 45)
    return (r >> 11) * 2.0 ** -53
f32 = np.float32
LENGTH = {2: 14.7, 3: 12.0, 4: 14.7, 5: 13.6}
def consist(kind, n):
    u0 = f32(unit())
    cars = [(0, f32(19.0), u0)]
    if kind != 1 and n > 18 and unit() < 0.4:
        cars.append((0, f32(19.0), u0))
    r = f32(unit())
    if n <= 0:
        return cars
    if kind != 0:
        return cars + [(1, f32(24.5), r)] * n
    fresh = True
    for i in range(n):
        if fresh:
            t = unit()
            typ = 2 if t < 0.32 else 3 if t < 0.58 else 4 if t < 0.84 else 5
            v = f32(unit())
            fresh = False
        j = unit()
        shade = min(max(v + f32((j - 0.5) * 0.04), f32(0)), f32(0.999))
        cars.append((typ, f32(LENGTH[typ]), shade))
        if i + 1 < n and unit() < 0.18:
            fresh = True
    return cars
for kind, n in [(1, 6), (0, 12), (0, 25), (1, 0), (0, 30), (2, 19), (0, 1), (0, -3), (0, 40), (1, 9)]:
    cars = consist(kind, n)
    print(len(cars))
    for c in cars:
        print(c[0], float(c[1]).hex(), float(c[2]).hex())
)";

TEST(MakeConsist, MatchesAnIndependentReference) {
    kvo::TrafficRng rng = RailTraffic().rng;
    // The state is handed over before any draw is made here, so both sides start from the same
    // four words.
    const auto py = zwtest::run_python(kReferenceConsists, tfx::rng_words(rng));
    ASSERT_EQ(py.status, 0) << py.err;
    std::istringstream in(py.out);
    // This must list the same trains in the same order as the script. The generator runs on from
    // one train to the next, so one draw too many or too few shifts everything after it. Counts of
    // 0 and -3 give only locomotives but still take their draws.
    const std::vector<std::pair<int, int>> table = {{1, 6}, {0, 12}, {0, 25}, {1, 0}, {0, 30}, {2, 19}, {0, 1}, {0, -3}, {0, 40}, {1, 9}};
    for (const auto& [kind, n] : table) {
        SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(n));
        const std::vector<RailTraffic::Car> cars = kvo::make_consist(rng, static_cast<std::uint8_t>(kind), n);
        std::size_t count = 0;
        ASSERT_TRUE(in >> count);
        // A different count ends the test, because the lines read after it would belong to the
        // wrong cars.
        ASSERT_EQ(cars.size(), count);
        for (const RailTraffic::Car& c : cars) {
            int k = 0;
            std::string length, shade;
            ASSERT_TRUE(in >> k >> length >> shade);
            EXPECT_EQ(c.kind, k);
            // The script prints hexadecimal floats, which lose no digits. Every float is exact as
            // a double, so the value survives the way through text and can be compared for
            // equality.
            EXPECT_EQ(c.length, static_cast<float>(std::strtod(length.c_str(), nullptr)));
            EXPECT_EQ(c.shade, static_cast<float>(std::strtod(shade.c_str(), nullptr)));
        }
    }
}

TEST(MakeConsist, LocomotivesAndCoaches) {
    kvo::TrafficRng rng = RailTraffic().rng;
    const std::vector<RailTraffic::Car> passenger = kvo::make_consist(rng, 1, 6);
    ASSERT_EQ(passenger.size(), 7u);
    EXPECT_EQ(passenger[0].kind, 0);
    EXPECT_EQ(passenger[0].length, 19.0f);
    for (std::size_t i = 1; i < 7; ++i) {
        EXPECT_EQ(passenger[i].kind, 1);
        EXPECT_EQ(passenger[i].length, 24.5f);
        // All coaches of a train share one drawn shade, unlike freight wagons, whose shades vary a
        // little within a group.
        EXPECT_EQ(passenger[i].shade, passenger[1].shade);
    }
    int second_at_12 = 0, second_at_25 = 0;
    for (int k = 0; k < 200; ++k) {
        // Car 1 is a second locomotive only if its kind is 0. That is possible above 18 wagons, so
        // never at 12.
        second_at_12 += kvo::make_consist(rng, 0, 12)[1].kind == 0;
        second_at_25 += kvo::make_consist(rng, 0, 25)[1].kind == 0;
    }
    EXPECT_EQ(second_at_12, 0);
    // With a chance of 0.4, 200 trains give about 80 with a standard deviation near 7, so the
    // bounds of 40 and 120 are more than five deviations away.
    EXPECT_GT(second_at_25, 40);
    EXPECT_LT(second_at_25, 120);
}

}  // namespace
