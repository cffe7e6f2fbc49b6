/*
 * Checks the stages that turn bridge road lines into decks, ramps and piers, first one stage at a
 * time and then as whole runs. The early tests join lines into chains, resample them and index
 * segments; the height tests run the full build and compare deck heights at stations along the
 * chain. Ramp and deck tests fill a BridgeContext by hand, index it, set a level deck and then
 * call a single stage, so that order matters in their scenes. Points are north, east pairs in
 * metres; ground grids and vertex z count downwards, while deck heights count upwards. The last
 * tests compare repeated runs and the timing output of a child process.
 */
#include "structures/bridges_detail.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "testing/test_support.hpp"
#include "testing/road_lines.hpp"

namespace {

using kvo::BridgeChain;
using kvo::BridgeContext;
using kvo::BridgeInput;
using kvo::BridgePoint;
using kvo::DeckLine;
using kvo::RoadLine;
using kvo::Structure;
using kvo::Terrain;

// Flat ground `up` metres above the reference, 1000 m square around (0, 0).
Terrain flat(double up = 0) { return Terrain(0, 0, 10, 101, std::vector<double>(101 * 101, -up)); }

// The points are a flat list of north, east pairs, so {0, 0, 0, 20} runs 20 m east. Layer 0 gives
// a plain road, and a higher layer gives a bridge piece.
RoadLine line(std::uint8_t cls, float width, std::uint8_t layer, std::vector<float> pts) {
    return zwtest::road_line(cls, width, std::move(pts), {.bridge_layer = layer});
}

// The ring lists four corners without repeating the first one. The bounds are computed after the
// ring is in place, since they are derived from it.
kvo::Footprint rect(float n0, float e0, float n1, float e1) {
    kvo::Footprint f;
    f.rings.push_back({n0, e0, n1, e0, n1, e1, n0, e1});
    f.update_bounds();
    return f;
}

// Owns the results of one build. Deck lines of chains and ramps share one vector, told apart by
// their ramp flag.
struct Outcome {
    std::vector<Structure> structures;
    std::vector<DeckLine> decks;
    // Counts past ramps, so k numbers the chains alone in output order, which can differ from
    // input order. The pointer leads into decks and lasts as long as this Outcome; it is null when
    // there are k or fewer chains.
    const DeckLine* chain(std::size_t k) const {
        std::size_t seen = 0;
        for (const DeckLine& d : decks)
            if (!d.ramp && seen++ == k) return &d;
        return nullptr;
    }
    std::size_t ramps() const {
        return std::size_t(std::count_if(decks.begin(), decks.end(), [](const DeckLine& d) { return d.ramp == 1; }));
    }
};

// The default terrain is a temporary that lives until the call ends, which is enough because the
// Outcome keeps its own vectors and no reference to the terrain. The 500 bounds the square around
// (0, 0) in which chains are kept.
Outcome build(const BridgeInput& in, const Terrain& t = flat()) {
    Outcome r;
    kvo::build_bridges(r.structures, in, t, 0, 0, 500, &r.decks);
    return r;
}

// Stations of a deck line's points.
std::vector<double> stations(const DeckLine& d) {
    // Station 0 belongs to the first point, and each later one adds the horizontal length of a
    // segment, so the result lines up index by index with the deck heights. Coordinates are
    // widened to double before subtracting, which keeps float rounding out of the sums.
    std::vector<double> s{0};
    for (std::size_t k = 2; k + 1 < d.line.points.size(); k += 2)
        s.push_back(s.back() + std::hypot(double(d.line.points[k]) - d.line.points[k - 2],
                                          double(d.line.points[k + 1]) - d.line.points[k - 1]));
    return s;
}

// The vector must not be empty, because the end iterator would be dereferenced.
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// ---- Joining ----------------------------------------------------------------

TEST(BridgeJoin, EndsJoinByDistanceAngleClassLayerAndWidth) {
    // The float nearest to 21.3 is about 21.2999992, which leaves a gap just under 1.3. The loop
    // moves up one float at a time until the gap really reaches the limit; here one step to about
    // 21.3000011 is enough.
    float gap13 = 21.3f;  // first float at least 1.3 m from 20
    while (double(gap13) - 20.0 < 1.3) gap13 = std::nextafter(gap13, 30.0f);
    struct Case {
        const char* name;
        std::vector<RoadLine> lines;
        std::size_t chains;
    };
    // Runs from east 0 to east 20, so the pieces in the cases below meet it, or narrowly miss it,
    // at (0, 20).
    const RoadLine a = line(1, 6, 1, {0, 0, 0, 20});
    // Several cases sit in pairs around a limit: a width difference of 2.5 m joins and 2.6 m does
    // not. In the second pass case the piece from 40 to 60 touches nothing until the last piece
    // has closed the gap from 20 to 40, so one sweep over the list is not enough.
    const std::vector<Case> cases = {
        {"gap 1.2", {a, line(1, 6, 1, {0, 21.2f, 0, 40})}, 1},
        {"gap 1.3", {a, line(1, 6, 1, {0, gap13, 0, 40})}, 2},
        {"right angle", {a, line(1, 6, 1, {0, 20, 20, 20})}, 2},
        {"reversed", {a, line(1, 6, 1, {0, 40, 0, 20})}, 1},
        {"at the start", {line(1, 6, 1, {0, 20, 0, 40}), a}, 1},
        {"class 1 and 8", {a, line(8, 7, 1, {0, 20, 0, 40})}, 1},
        {"class 2 and 1", {line(2, 6, 1, {0, 0, 0, 20}), line(1, 6, 1, {0, 20, 0, 40})}, 2},
        {"layers 1 and 2", {a, line(1, 6, 2, {0, 20, 0, 40})}, 2},
        {"widths 6 and 8.5", {a, line(1, 8.5f, 1, {0, 20, 0, 40})}, 1},
        {"widths 6 and 8.6", {a, line(1, 8.6f, 1, {0, 20, 0, 40})}, 2},
        {"second pass", {a, line(1, 6, 1, {0, 40, 0, 60}), line(1, 6, 1, {0, 20, 0, 40})}, 1},
        {"one point only", {a, line(1, 6, 1, {0, 20, 0, 20.04f})}, 1},
    };
    for (const Case& c : cases) {
        BridgeInput in;
        in.bridges = c.lines;
        const auto chains = kvo::join_bridge_chains(in);
        EXPECT_EQ(chains.size(), c.chains) << c.name;
    }
}

// The first piece runs from 20 to 40 and sets the direction. The second is listed from 20 to 0, so
// it has to be reversed and put in front; the third runs from 60 to 40 and is reversed and put
// behind. Six input points become four because the shared points at 20 and 40 are kept once.
TEST(BridgeJoin, JoinedChainKeepsTheFirstPieceDirection) {
    BridgeInput in;
    in.bridges = {line(1, 6, 1, {0, 20, 0, 40}), line(1, 6, 1, {0, 20, 0, 0}), line(1, 6, 1, {0, 60, 0, 40})};
    const auto chains = kvo::join_bridge_chains(in);
    ASSERT_EQ(chains.size(), 1u);
    const auto& p = chains[0].points;
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p.front().east, 0);
    EXPECT_EQ(p[1].east, 20);
    EXPECT_EQ(p.back().east, 60);
}

// The limit is 6 m of total length, not of a single segment: 3 + 3 m is kept and 5.99 m is
// dropped. The 500.5 m chain is long enough, but its last point lies outside the square, and that
// drops it although its other points are inside.
TEST(BridgeJoin, DropRuleLengthAndSquare) {
    BridgeChain c;
    c.points = {{0, 0}, {0, 5.99}};
    EXPECT_TRUE(kvo::bridge_chain_dropped(c, 0, 0, 500));
    c.points = {{0, 0}, {0, 3}, {0, 6}};
    EXPECT_FALSE(kvo::bridge_chain_dropped(c, 0, 0, 500));
    c.points = {{0, 0}, {0, 30}, {0, 500.5}};
    EXPECT_TRUE(kvo::bridge_chain_dropped(c, 0, 0, 500));
    c.points = {{0, 0}};
    EXPECT_TRUE(kvo::bridge_chain_dropped(c, 0, 0, 500));
}

// The vector starts with one structure, so the check also shows that the build leaves existing
// entries in place. The first call has no bridges at all; the second has one of 5 m, which falls
// to the length rule.
TEST(BridgeJoin, NothingLeftAppendsNothing) {
    std::vector<Structure> st(1);
    std::vector<DeckLine> dl;
    BridgeInput in;
    kvo::build_bridges(st, in, flat(), 0, 0, 500, &dl);
    in.bridges = {line(1, 6, 1, {0, 0, 0, 5})};
    kvo::build_bridges(st, in, flat(), 0, 0, 500, &dl);
    EXPECT_EQ(st.size(), 1u);
    EXPECT_TRUE(dl.empty());
}

TEST(BridgeJoin, NonFinitePointsAreLeftOut) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    BridgeInput in;
    // Without the NaN point the first line keeps (0, 0) and (0, 20). The second line then joins at
    // (0, 20), which gives points at 0, 20 and 40.
    in.bridges = {line(1, 6, 1, {0, 0, nan, 5, 0, 20}), line(1, 6, 1, {0, 20, 0, 40})};
    const auto chains = kvo::join_bridge_chains(in);
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0].points.size(), 3u);
}

// ---- Resampling, indexes and geometry helpers ---------------------------------

TEST(BridgeResample, SplitsLongSegmentsAndSamplesGround) {
    // Ground rises 0.1 m per metre east.
    std::vector<double> down(101 * 101);
    // The grid is stored row by row with the east position in the column, and its values count
    // downwards, hence the minus sign. Column 52 lies at east 20 and holds -2, which is ground 2 m
    // up.
    for (int r = 0; r < 101; ++r)
        for (int c = 0; c < 101; ++c) down[r * 101 + c] = -0.1 * (c * 10.0 - 500.0);
    const Terrain slope(0, 0, 10, 101, down);
    BridgeChain c;
    // The 20 m segment is too long and is cut into three equal parts of 6.67 m, while the 8 m
    // segment stays whole. That gives the five points below, with the original vertices still
    // among them.
    c.points = {{0, 0}, {0, 20}, {0, 28}};
    c.resample(slope);
    ASSERT_EQ(c.points.size(), 5u);
    const double want[5] = {0, 20.0 / 3, 40.0 / 3, 20, 28};
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(c.points[i].east, want[i], 1e-9);
        EXPECT_NEAR(c.stations[i], want[i], 1e-9);
        EXPECT_NEAR(c.ground[i], 0.1 * want[i], 1e-9);
    }
}

TEST(BridgeIndex, CellsAndSharedEmptyList) {
    kvo::SegmentIndex idx;
    // This segment ends 1.9 m before the cell border at 50 and is still listed in the next cell;
    // the one below ends 2.1 m before it and is not. Cells are therefore filled with a margin
    // around the segment.
    idx.add({10, 10}, {10, 48.1}, 7);
    idx.add({110, 10}, {110, 47.9}, 8);
    EXPECT_EQ(idx.cell({10, 60}), std::vector<std::int32_t>{0});  // 1.9 m short of the border
    // A cell lists positions in the segments vector, not the ids passed to add. The ids 7 and 8
    // were chosen to differ from positions 0 and 1, so a mix-up shows.
    EXPECT_EQ(idx.cell({10, 10}), std::vector<std::int32_t>{0});
    EXPECT_TRUE(idx.cell({110, 60}).empty());
    EXPECT_EQ(idx.cell({110, 30}), std::vector<std::int32_t>{1});
    // Compares addresses, not contents: lookups outside the filled area return a reference to one
    // shared empty list. A NaN position must end there too instead of being turned into a cell
    // number.
    EXPECT_EQ(&idx.cell({1000, 1000}), &idx.cell({-1000, 5000}));
    EXPECT_TRUE(idx.cell({std::nan(""), 0}).empty());
    EXPECT_EQ(idx.segments[1].id, 8);
}

TEST(BridgeIndex, RoadIndexSkipsBridgesAndClassNine) {
    BridgeInput in;
    // The second line is itself a bridge on layer 2 and the third is of class 9, so the road index
    // keeps one segment from the first line.
    in.lines = {line(1, 6, 0, {0, 0, 0, 30}), line(1, 6, 2, {5, 0, 5, 30}), line(9, 6, 0, {10, 0, 10, 30})};
    const Terrain t = flat();
    BridgeContext ctx;
    ctx.input = &in;
    ctx.terrain = &t;
    kvo::index_bridge_chains(ctx);
    ASSERT_EQ(ctx.roads.segments.size(), 1u);
    EXPECT_EQ(ctx.roads.segments[0].id, 0);
}

// The first output is the position along the first segment as a fraction: crossing at 5 of 10 m
// gives 0.5. The second depends on the crossing angle and is 1 at a right angle; a position along
// the second segment would be 0.5 here.
TEST(BridgeGeometry, CrossAndDistance) {
    double t = -1, s = -1;
    EXPECT_TRUE(kvo::segments_cross({0, 0}, {0, 10}, {-5, 5}, {5, 5}, &t, &s));
    EXPECT_DOUBLE_EQ(t, 0.5);
    EXPECT_DOUBLE_EQ(s, 1.0);
    // Both are reset so that the checks show whether the call wrote to them. Parallel segments
    // leave them untouched, whereas a miss beyond the end still reports its position, 1.5 for a
    // crossing at 15 of 10 m. Callers must go by the return value, not by the outputs.
    t = s = -1;
    EXPECT_FALSE(kvo::segments_cross({0, 0}, {0, 10}, {1, 0}, {1, 10}, &t, &s));  // parallel
    EXPECT_EQ(t, -1);
    EXPECT_EQ(s, -1);
    EXPECT_FALSE(kvo::segments_cross({0, 0}, {0, 10}, {-5, 15}, {5, 15}, &t, &s));
    EXPECT_DOUBLE_EQ(t, 1.5);
    // The nearest position is clamped to the segment: the point at east 14 is measured from the
    // end at 10, giving a distance of 5 from legs 3 and 4. A segment of zero length counts as a
    // point, and the position output may be null.
    EXPECT_DOUBLE_EQ(kvo::segment_distance({3, 14}, {0, 0}, {0, 10}, &t), 5.0);
    EXPECT_EQ(t, 1.0);
    EXPECT_DOUBLE_EQ(kvo::segment_distance({3, 4}, {0, 0}, {0, 0}, nullptr), 5.0);
}

// ---- Deck heights -------------------------------------------------------------

// A 100 m road bridge along east from (0, -50); a line under it through
// (0, -20) (station 30) at the given angle.
TEST(BridgeHeights, RoadsUnderTheChain) {
    struct Case {
        const char* name;
        double angle_deg;
        std::uint8_t cls;
        float width;
        double east;  // crossing point
        double h;     // expected least height, 0 = no constraint
        double w;
    };
    const double s20 = std::sin(20 * kvo::kPi / 180);
    // The half range w is half the road width divided by the sine of the crossing angle, plus 1 m.
    // A 10.5 m road at a right angle gives 5.25 + 1 = 6.25; at 20 degrees the sine is 0.342 and w
    // grows to about 16.35. At 10 degrees the crossing is too flat and sets no constraint.
    const std::vector<Case> cases = {
        {"motorway square", 90, 8, 10.5f, -20, 6.0, 6.25},
        {"motorway 20 deg", 20, 8, 10.5f, -20, 6.0, 5.25 / std::max(s20, 0.3) + 1},
        {"motorway 10 deg", 10, 8, 10.5f, -20, 0, 0},
        {"rail", 90, 4, 3.6f, -20, 7.5, 2.8},
        {"track", 90, 2, 3.0f, -20, 4.0, 2.5},
        {"path", 90, 3, 1.6f, -20, 4.0, 1.8},
        {"narrow road", 90, 1, 4.0f, -20, 4.0, 3.0},
        {"waterway", 90, 5, 8.0f, -20, 0, 0},
        {"1.4 m from the start", 90, 8, 10.5f, -48.6, 0, 0},
        {"1.4 m from the end", 90, 8, 10.5f, 48.6, 0, 0},
    };
    for (const Case& c : cases) {
        BridgeInput in;
        in.bridges = {line(1, 8, 1, {0, -50, 0, 50})};
        const double a = c.angle_deg * kvo::kPi / 180;
        // The lower line reaches 40 m to both sides of the crossing point, and its angle is
        // measured from the chain's own direction, east. At 90 degrees it runs straight north; at
        // 20 degrees it reaches about 13.7 m north and 37.6 m east.
        const float dn = float(40 * std::sin(a)), de = float(40 * std::cos(a));
        in.lines = {line(c.cls, c.width, 0, {-dn, float(c.east) - de, dn, float(c.east) + de})};
        const Outcome r = build(in);
        const DeckLine* d = r.chain(0);
        ASSERT_NE(d, nullptr) << c.name;
        const auto s = stations(*d);
        // Zero marks a line that must not lift the deck. The deck still lies a little above the
        // ground, so the check allows anything under 1 m instead of asking for exactly 0.
        if (c.h == 0) {
            EXPECT_LT(max_of(d->heights), 1.0) << c.name;
            continue;
        }
        // The chain starts at east -50, so east -20 is station 30.
        const double station = c.east + 50;
        EXPECT_NEAR(max_of(d->heights), c.h, 1e-9) << c.name;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Within w + 4 m the deck must have its full height, and beyond w + 12 m it must
            // already be lower. Points between the two are left unchecked. For the square motorway
            // crossing that means full height from station 19.75 to 40.25.
            if (std::fabs(s[i] - station) <= c.w + 4.0) {
                EXPECT_GE(d->heights[i], c.h - 1e-9) << c.name << " " << i;
            }
            if (std::fabs(s[i] - station) > c.w + 12.0) {
                EXPECT_LT(d->heights[i], c.h) << c.name << " " << i;
            }
        }
    }
}

TEST(BridgeHeights, WaterClearanceByClass) {
    struct Case {
        std::uint8_t cls;
        float width;
        float half_len;
        double want;
    };
    // The clearance depends on both class and length: the same road gets 5 m over a 100 m bridge
    // but 3 m over a 60 m one, and a 60 m path gets 2.5 m.
    for (const Case& c : {Case{1, 8, 50, 5.0}, Case{1, 8, 30, 3.0}, Case{3, 2.5f, 30, 2.5}}) {
        BridgeInput in;
        in.bridges = {line(c.cls, c.width, 1, {0, -c.half_len, 0, c.half_len})};
        in.water = {rect(-20, -15, 20, 15)};
        const Outcome r = build(in, flat(-2));  // the water's ground lies at -2
        const DeckLine* d = r.chain(0);
        ASSERT_NE(d, nullptr);
        for (std::size_t i = 1; i + 1 < d->heights.size(); ++i) {
            const float e = d->line.points[2 * i + 1];
            if (std::fabs(e) < 15) {
                EXPECT_GE(d->heights[i], -2 + c.want - 1e-9) << int(c.cls) << " " << i;
            }
        }
        // Clearance is counted from the ground at -2, so the first case peaks at -2 + 5 = 3. The
        // peak must match exactly, which also rules out a deck that is higher than needed.
        EXPECT_NEAR(max_of(d->heights), -2 + c.want, 1e-9);
    }
}

TEST(BridgeHeights, LowerChainsAndAttachment) {
    {  // layer 2 over layer 1: 6 m above the lower deck
        BridgeInput in;
        // The upper bridge is listed first on purpose. Lower layers have to be solved first,
        // because the upper deck needs their finished heights, so chain 0 of the result is the
        // layer 1 bridge.
        in.bridges = {line(1, 8, 2, {0, -50, 0, 50}), line(1, 8, 1, {-50, 0, 50, 0})};
        const Outcome r = build(in);
        const DeckLine* low = r.chain(0);
        const DeckLine* high = r.chain(1);
        ASSERT_TRUE(low && high);
        EXPECT_EQ(low->line.bridge_layer, 1);
        EXPECT_NEAR(max_of(low->heights), 0.3, 1e-9);
        // The free lower deck lies 0.3 m above the ground, and 0.3 + 6 gives 6.3 for the upper
        // one.
        EXPECT_NEAR(max_of(high->heights), 6.3, 1e-9);
        const auto s = stations(*high);
        for (std::size_t i = 0; i < s.size(); ++i)
            if (std::fabs(s[i] - 50) <= 9.0) {
                EXPECT_GE(high->heights[i], 6.3 - 1e-9);
            }
    }
    {  // two layer 1 bridges never constrain each other
        BridgeInput in;
        in.bridges = {line(1, 8, 1, {0, -50, 0, 50}), line(1, 8, 1, {-50, 0, 50, 0})};
        const Outcome r = build(in);
        for (const DeckLine& d : r.decks) EXPECT_NEAR(max_of(d.heights), 0.3, 1e-9);
    }
    {  // a chain starting on an earlier raised deck starts at its height
        BridgeInput in;
        // The second chain starts 1 m beside the first one's centre line, at east 10, so it lies
        // on that deck without sharing a point with it. The railway under east 0 raises the first
        // deck, so starting at ground level would be noticed.
        in.bridges = {line(1, 8, 1, {0, -50, 0, 50}), line(1, 8, 1, {1, 10, 60, 10})};
        in.lines = {line(4, 3.6f, 0, {-30, 0, 30, 0})};
        const Outcome r = build(in);
        const DeckLine* a = r.chain(0);
        const DeckLine* b = r.chain(1);
        ASSERT_TRUE(a && b);
        ASSERT_GT(max_of(a->heights), 7.0);
        double want = -1;
        for (std::size_t k = 1; k < a->heights.size(); ++k) {
            const double e0 = a->line.points[2 * k - 1], e1 = a->line.points[2 * k + 1];
            // Finds the deck segment that spans east 10 and interpolates between its two heights.
            // With ends at east 8 and 16, for example, the fraction would be 2 / 8 = 0.25. If a
            // point lies exactly at 10, both neighbouring segments match and give the same height.
            if (e0 <= 10 && 10 <= e1) want = a->heights[k - 1] + (10 - e0) / (e1 - e0) * (a->heights[k] - a->heights[k - 1]);
        }
        EXPECT_NEAR(b->heights.front(), want, 1e-6);  // deck line points are f32
        EXPECT_GT(b->heights.front(), 5.0);
        EXPECT_EQ(r.ramps(), 0u);
    }
}

TEST(BridgeHeights, FreeLayerTwoAndPathEnds) {
    {
        BridgeInput in;
        // With nothing underneath, a layer 2 deck still lies 2 m above the ground along its whole
        // length, ends included.
        in.bridges = {line(1, 8, 2, {0, -30, 0, 30})};
        const Outcome r = build(in);
        for (double h : r.chain(0)->heights) EXPECT_NEAR(h, 2.0, 1e-9);
    }
    {
        BridgeInput in;
        in.bridges = {line(3, 2.5f, 1, {0, -30, 0, 30})};
        in.lines = {line(1, 4, 0, {-20, 0, 20, 0})};
        const Outcome r = build(in, flat(1.5));
        const DeckLine* d = r.chain(0);
        // Path ends come down to 0.1 m above the ground, 1.5 + 0.1 = 1.6, even though the narrow
        // road under the middle asks for 4 m there.
        EXPECT_DOUBLE_EQ(d->heights.front(), 1.6);
        EXPECT_DOUBLE_EQ(d->heights.back(), 1.6);
        EXPECT_NEAR(max_of(d->heights), 1.5 + 4.0, 1e-9);
        EXPECT_EQ(r.ramps(), 0u);  // paths never get ramps
    }
}

// Calls the two blends directly on a level deck. The target heights are compared without
// tolerance, so the end point has to take the given value itself and not a rounded sum. The start
// blend leaves the far end at 1, and the end blend also lifts the point 10 m before the end.
TEST(BridgeHeights, BlendReachesTargetExactly) {
    BridgeChain c;
    c.stations = {0, 10, 20, 30, 40};
    c.deck = {1, 1, 1, 1, 1};
    c.blend_start(5, 40, 0.05, 0.1, 12);
    EXPECT_EQ(c.deck[0], 0.1);
    EXPECT_EQ(c.deck[4], 1);
    c.blend_end(5, 40, 0.05, 3.3, 20);
    EXPECT_EQ(c.deck[4], 3.3);
    EXPECT_GT(c.deck[3], 1.0);
}

// ---- Ramps --------------------------------------------------------------------

// One layer-1 chain along east from (0, 0) to (0, 40) with a level deck at `top`.
struct RampScene {
    BridgeInput in;
    Terrain terrain = flat();
    std::vector<Structure> structures;
    BridgeContext ctx;

    // The context holds pointers to this object's own members, so a scene must stay where it was
    // built and not be copied or moved. Indexing comes last because it resamples the chain just
    // added.
    RampScene(std::uint8_t cls, std::vector<RoadLine> roads) {
        in.lines = std::move(roads);
        ctx.input = &in;
        ctx.terrain = &terrain;
        ctx.structures = &structures;
        BridgeChain c;
        c.line = line(cls, 8, 1, {});
        c.points = {{0, 0}, {0, 40}};
        ctx.chains.push_back(std::move(c));
        kvo::index_bridge_chains(ctx);
    }
    // The deck needs one height per point, and its size is taken here because resampling in the
    // constructor has increased the number of points.
    void ramps(double top) {
        ctx.chains[0].deck.assign(ctx.chains[0].points.size(), top);
        kvo::build_bridge_ramps(ctx);
    }
};

std::vector<RoadLine> road_run(std::uint8_t cls, int count, float each) {
    std::vector<RoadLine> out;
    for (int k = 0; k < count; ++k) out.push_back(line(cls, 8, 0, {0, 40 + k * each, 0, 40 + (k + 1) * each}));
    return out;
}

TEST(BridgeRamps, EndHeightAndGrade) {
    {
        RampScene sc(1, road_run(1, 1, 160));
        sc.ramps(0.4);
        EXPECT_TRUE(sc.ctx.ramps.empty());
    }
    {
        RampScene sc(1, road_run(1, 1, 160));
        sc.ramps(0.5);
        ASSERT_EQ(sc.ctx.ramps.size(), 1u);
        const BridgeChain& r = sc.ctx.ramps[0];
        EXPECT_EQ(r.line.bridge_layer, 0);
        ASSERT_EQ(r.deck.size(), 3u);
        EXPECT_DOUBLE_EQ(r.deck[0], 0.5);
        // Points are 8 m apart and the first 4 m stay level, so the second point has fallen for 4
        // m: 0.5 - 0.2 = 0.3. The third would be 0.5 - 0.05 * 12 = -0.1 and is held at 0.07 above
        // the ground, which ends the ramp.
        EXPECT_NEAR(r.deck[1], 0.5 - 0.05 * 4, 1e-12);
        EXPECT_NEAR(r.deck[2], 0.07, 1e-12);
        EXPECT_EQ(r.points[0].east, 40);
    }
    {  // falls at 0.05 after 4 m level, stops on the ground plus 0.07
        RampScene sc(1, road_run(1, 1, 160));
        sc.ramps(3);
        ASSERT_EQ(sc.ctx.ramps.size(), 1u);
        const BridgeChain& r = sc.ctx.ramps[0];
        // At station 56 the height is 3 - 0.05 * 52 = 0.4, still above the ground. At 64 it would
        // be 0, so that point is set to 0.07 and is the last.
        EXPECT_NEAR(r.stations.back(), 64, 1e-9);
        EXPECT_NEAR(r.deck.back(), 0.07, 1e-12);
        for (std::size_t i = 0; i + 1 < r.deck.size(); ++i)
            EXPECT_NEAR(r.deck[i], 3 - 0.05 * std::max(0.0, r.stations[i] - 4), 1e-9);
    }
    {  // a steep drop grows the grade up to 0.12
        RampScene sc(1, road_run(1, 1, 160));
        sc.ramps(30);
        ASSERT_EQ(sc.ctx.ramps.size(), 1u);
        EXPECT_NEAR(sc.ctx.ramps[0].deck[1], 30 - 0.12 * 4, 1e-9);
    }
    {  // rail chains follow rails with the rail grade
        RampScene sc(4, road_run(4, 1, 160));
        sc.ramps(1);
        ASSERT_EQ(sc.ctx.ramps.size(), 1u);
        EXPECT_NEAR(sc.ctx.ramps[0].deck[1], 1 - 0.02 * 4, 1e-9);
    }
}

TEST(BridgeRamps, WhichRoadsAreFollowed) {
    struct Case {
        const char* name;
        std::uint8_t chain_cls;
        std::uint8_t road_cls;
        bool ramp;
    };
    // Roads and tracks continue a road bridge, and paths and waterways do not. Rails and roads
    // never continue each other, in either direction.
    for (const Case& c : {Case{"road", 1, 8, true}, Case{"path", 1, 3, false}, Case{"waterway", 1, 5, false},
                          Case{"rail for a road", 8, 4, false}, Case{"road for a rail", 4, 1, false},
                          Case{"track", 1, 2, true}}) {
        RampScene sc(c.chain_cls, road_run(c.road_cls, 1, 160));
        sc.ramps(5);
        EXPECT_EQ(sc.ctx.ramps.size(), c.ramp ? 1u : 0u) << c.name;
    }
    {  // a turn is followed only while it stays within the angle limit
        RampScene sc(1, {line(1, 8, 0, {0, 40, 40, 40})});
        sc.ramps(5);
        EXPECT_TRUE(sc.ctx.ramps.empty());
    }
    {  // shorter than 8 m when the road ends: discarded
        RampScene sc(1, road_run(1, 1, 7.5f));
        sc.ramps(5);
        EXPECT_TRUE(sc.ctx.ramps.empty());
    }
}

TEST(BridgeRamps, WalkLimits) {
    {  // at most 12 road lines
        RampScene sc(1, road_run(1, 20, 10));
        // The deck is set so high that the ground cannot end the ramp first: even at the steepest
        // grade of 0.12 a fall over 270 m takes about 32 m of the 40. What stops the walk is the
        // limit under test, here 12 lines of 10 m.
        sc.ramps(40);
        ASSERT_EQ(sc.ctx.ramps.size(), 1u);
        EXPECT_NEAR(sc.ctx.ramps[0].stations.back(), 120, 1e-9);
    }
    {  // no vertex after 260 m walked
        RampScene sc(1, road_run(1, 12, 30));
        sc.ramps(40);
        ASSERT_EQ(sc.ctx.ramps.size(), 1u);
        // The limit is tested at road vertices. At 240 m the walk is still below 260 and goes on
        // to the next vertex at 270, which is kept in full.
        EXPECT_NEAR(sc.ctx.ramps[0].stations.back(), 270, 1e-9);
    }
    {
        std::vector<float> pts;
        for (int k = 0; k <= 40; ++k) pts.insert(pts.end(), {0, 40 + 10.0f * k});
        RampScene sc(1, {line(1, 8, 0, pts)});
        sc.ramps(40);
        ASSERT_EQ(sc.ctx.ramps.size(), 1u);
        // With a vertex every 10 m in one line, the walk stops exactly at 260. The number of lines
        // plays no part here.
        EXPECT_NEAR(sc.ctx.ramps[0].stations.back(), 260, 1e-9);
    }
}

// ---- Decks and piers ------------------------------------------------------------

struct Box {
    // North, east and vertical extent of one box. The vertical axis points down, so z0 is the top
    // and z1 the bottom.
    double n0, n1, e0, e1, z0, z1;
    double cn() const { return (n0 + n1) / 2; }
    double ce() const { return (e0 + e1) / 2; }
};

// The boxes of pier columns and caps (material 0 shade 0.4), 20 vertices each.
std::vector<Box> pier_boxes(const std::vector<Structure>& sts) {
    std::vector<Box> out;
    const float code = kvo::material_code(0, 0.4);
    for (const Structure& st : sts) {
        // The first vertex with the pier material starts a box, and the next 20 vertices are taken
        // as a whole before the scan goes on. This relies on each box being written in one block;
        // changing the vertex count per box in the builder means changing it here too.
        for (std::size_t k = 0; k < st.vertices.size();) {
            if (st.vertices[k].material != code) {
                ++k;
                continue;
            }
            Box b{1e18, -1e18, 1e18, -1e18, 1e18, -1e18};
            for (std::size_t q = k; q < k + 20 && q < st.vertices.size(); ++q) {
                const auto& p = st.vertices[q].position;
                b.n0 = std::min(b.n0, p.x), b.n1 = std::max(b.n1, p.x);
                b.e0 = std::min(b.e0, p.y), b.e1 = std::max(b.e1, p.y);
                b.z0 = std::min(b.z0, p.z), b.z1 = std::max(b.z1, p.z);
            }
            out.push_back(b);
            k += 20;
        }
    }
    return out;
}

// Chains along east from (north, 0) with a point every `step` metres.
struct DeckScene {
    BridgeInput in;
    Terrain terrain = flat();
    std::vector<Structure> structures;
    BridgeContext ctx;

    // As in the ramp scene, the context points at members of this object, so it must not be copied
    // or moved.
    DeckScene(std::vector<RoadLine> roads) {
        in.lines = std::move(roads);
        ctx.input = &in;
        ctx.terrain = &terrain;
        ctx.structures = &structures;
    }
    // With along_north set, the chain runs north from -50 and the value called north is used as
    // its east position. For 13 points, a step of 8 and 36 this gives a line from north -50 to 46
    // at east 36.
    void add(std::uint8_t cls, float width, std::uint8_t layer, int points, double step, double north = 0,
             bool along_north = false) {
        BridgeChain c;
        c.line = line(cls, width, layer, {});
        for (int i = 0; i < points; ++i)
            c.points.push_back(along_north ? BridgePoint{i * step - 50, north} : BridgePoint{north, i * step});
        ctx.chains.push_back(std::move(c));
    }
    void index(double deck) {
        kvo::index_bridge_chains(ctx);  // resamples: keep step at most 8 m
        for (BridgeChain& c : ctx.chains) c.deck.assign(c.points.size(), deck);
    }
};

// Rounding to whole metres and collecting in a set merges the columns and the cap of one pier into
// a single station.
std::set<long> pier_stations(const std::vector<Box>& boxes) {
    std::set<long> out;
    for (const Box& b : boxes) out.insert(std::lround(b.ce()));
    return out;
}

TEST(BridgeDecks, PiecesAndKinds) {
    for (int layer = 1; layer <= 5; ++layer) {
        DeckScene sc({});
        // Six points make a 40 m deck that fits in one structure; the 48 m chain below needs two.
        // Bits 40 to 47 of the id hold the kind: 16 plus the layer for decks and 24 for ramps.
        sc.add(1, 8, std::uint8_t(layer), 6, 8);
        sc.add(1, 8, std::uint8_t(layer), 7, 8, 100);
        sc.index(1.0);
        kvo::build_deck(sc.ctx, sc.ctx.chains[0], 0);
        ASSERT_EQ(sc.structures.size(), 1u);
        kvo::build_deck(sc.ctx, sc.ctx.chains[1], 0);
        ASSERT_EQ(sc.structures.size(), 3u);
        for (const Structure& st : sc.structures) EXPECT_EQ((st.id >> 40) & 0xFF, 16u + layer);
        sc.ctx.chains[0].line.bridge_layer = 0;  // ramps lie on layer 0
        kvo::build_deck(sc.ctx, sc.ctx.chains[0], 1);
        EXPECT_EQ((sc.structures.back().id >> 40) & 0xFF, 24u);
    }
}

TEST(BridgeDecks, SurfaceCodeOnTheDeckTop) {
    struct Case {
        std::uint8_t cls, lanes, oneway;
        float width;
        float want;
    };
    // The fraction of each expected code equals the width divided by 200: 8 m gives 0.04, 3.6 m
    // gives 0.018 and 2.5 m gives 0.0125. The whole part differs between the three kinds of line.
    for (const Case& c : {Case{1, 2, 1, 8, 10.04f}, Case{4, 0, 0, 3.6f, float(16.018)}, Case{3, 0, 0, 2.5f, 32.0125f}}) {
        DeckScene sc({});
        sc.add(c.cls, c.width, 1, 3, 8);
        sc.ctx.chains[0].line.lanes = c.lanes;
        sc.ctx.chains[0].line.oneway = c.oneway;
        sc.index(3);
        kvo::build_deck(sc.ctx, sc.ctx.chains[0], 0);
        const auto& v = sc.structures.at(0).vertices.at(0);
        EXPECT_FLOAT_EQ(v.material, c.want);
        EXPECT_EQ(v.layer, -4.0f);
        // The vertical axis points down, so -1 is a normal facing up. It confirms that the first
        // vertex belongs to the deck top.
        EXPECT_EQ(v.normal.z, -1);
    }
}

TEST(BridgeDecks, PierSpacingAndShape) {
    {  // a 10.5 m road: two columns 7.02 m apart and a cap 9.945 m across
        DeckScene sc({});
        sc.add(8, 10.5f, 1, 26, 4);
        sc.index(10);
        kvo::build_deck(sc.ctx, sc.ctx.chains[0], 0);
        const auto boxes = pier_boxes(sc.structures);
        // Four piers of two columns and one cap each. A pier's columns come first and its cap
        // third, which the indexes below depend on.
        ASSERT_EQ(boxes.size(), 12u);
        EXPECT_EQ(pier_stations(boxes), (std::set<long>{12, 36, 60, 84}));
        EXPECT_NEAR(std::fabs(boxes[1].cn() - boxes[0].cn()), 7.02, 1e-9);
        EXPECT_NEAR(boxes[0].n1 - boxes[0].n0, 1.6, 1e-9);
        EXPECT_NEAR(boxes[0].e1 - boxes[0].e0, 1.4, 1e-9);
        EXPECT_NEAR(boxes[0].z1, 1.0, 1e-9);          // 1 m into the ground
        EXPECT_NEAR(boxes[0].z0, -(9.0 + 0.05), 1e-9);  // just above the underside
        EXPECT_NEAR(boxes[2].n1 - boxes[2].n0, 9.945, 1e-9);
    }
    {  // a 2.5 m path: single 0.7 m columns from 4 m, then every 16 m
        DeckScene sc({});
        sc.add(3, 2.5f, 1, 16, 4);
        sc.index(10);
        kvo::build_deck(sc.ctx, sc.ctx.chains[0], 0);
        const auto boxes = pier_boxes(sc.structures);
        EXPECT_EQ(pier_stations(boxes), (std::set<long>{4, 20, 36, 52}));
        EXPECT_NEAR(boxes.at(0).n1 - boxes[0].n0, 0.7, 1e-9);
        EXPECT_NEAR(boxes[0].e1 - boxes[0].e0, 0.7, 1e-9);
    }
    {  // too low for piers
        DeckScene sc({});
        sc.add(8, 10.5f, 1, 26, 4);
        sc.index(2.7);
        kvo::build_deck(sc.ctx, sc.ctx.chains[0], 0);
        EXPECT_TRUE(pier_boxes(sc.structures).empty());
    }
    {  // a road underneath moves the pier on; a path does not
        DeckScene sc({line(1, 8, 0, {-30, 36, 30, 36}), line(3, 2, 0, {-30, 60, 30, 60})});
        sc.add(8, 10.5f, 1, 26, 4);
        sc.index(10);
        kvo::build_deck(sc.ctx, sc.ctx.chains[0], 0);
        // The pier due at 36 would stand on the road and moves on to 44. Later piers are spaced
        // from where it ended up, so 24 m further gives 68 and then 92.
        EXPECT_EQ(pier_stations(pier_boxes(sc.structures)), (std::set<long>{12, 44, 68, 92}));
    }
    {  // nor beside a lower bridge
        DeckScene sc({});
        sc.add(1, 8, 1, 13, 8, 36, true);
        sc.add(1, 8, 2, 26, 4);
        sc.index(10);
        // Indexing may change the order of the chains, so this makes sure that chain 1 is still
        // the upper bridge before its deck is built.
        ASSERT_EQ(sc.ctx.chains[1].line.bridge_layer, 2);
        kvo::build_deck(sc.ctx, sc.ctx.chains[1], 0);
        std::set<long> at;
        for (const Box& b : pier_boxes(sc.structures)) at.insert(std::lround(b.ce()));
        // The lower bridge crosses at east 36 and pushes that pier to 48, and the 24 m spacing
        // continues from there. Both decks were given the same height, so the lower one is
        // recognised by its layer.
        EXPECT_EQ(at, (std::set<long>{12, 48, 72, 96}));
    }
}

TEST(BridgeDecks, RampPieces) {
    struct Case {
        std::uint8_t cls;
        std::size_t parapet_segments;
    };
    for (const Case& c : {Case{1, 3}, Case{4, 0}}) {
        DeckScene sc({});
        sc.add(c.cls, 8, 1, 6, 8);
        sc.index(0);
        BridgeChain& r = sc.ctx.chains[0];
        // One height per point: the 8 m step means that resampling adds no points, so the six
        // values fit the six points.
        r.deck = {3.0, 2.0, 1.0, 0.9, 0.5, 0.07};
        kvo::build_deck(sc.ctx, r, 1);
        ASSERT_EQ(sc.structures.size(), 1u);
        std::size_t parapet = 0, under = 0, side = 0;
        double widest = 0;
        for (const auto& v : sc.structures[0].vertices) {
            if (v.material == kvo::material_code(0, 0.7) || v.material == kvo::material_code(0, 0.8)) ++parapet;
            if (v.material == kvo::material_code(0, 0.2) || v.material == kvo::material_code(0, 0.4)) ++under;
            if (v.material == kvo::material_code(1, 0.5)) {
                ++side;
                widest = std::max(widest, std::fabs(v.position.x));
            }
        }
        // Each parapet segment has two sides with three faces of four vertices, so a road's 3
        // segments give 72 vertices and a rail ramp has none. The earth sides run along all 5
        // segments with one face per side, which gives 40.
        EXPECT_EQ(parapet, c.parapet_segments * 2 * 3 * 4) << int(c.cls);
        EXPECT_EQ(under, 0u);
        EXPECT_EQ(side, 5u * 2 * 4);
        // 3 m high over ground: u = -0.6, the side slopes out 1.2 * 3.6 m.
        const double a = 4 + (c.cls == 4 ? 0.7 : 0.6);
        // For the road this is 4.6 + 4.32 = 8.92 m from the centre line, and for the rail 4.7 +
        // 4.32 = 9.02 m. The 3.6 m is the deck height of 3 plus 0.6.
        EXPECT_NEAR(widest, a + 1.2 * 3.6, 1e-9);
    }
}

// ---- Whole runs ----------------------------------------------------------------

BridgeInput scene() {
    // The two motorway halves meet at (0, 0) and join, so four bridge lines become three chains.
    // The scene also has an upper road across them, a railway below, a strip of water, and roads
    // that continue two chain ends and can carry ramps.
    BridgeInput in;
    in.bridges = {line(8, 10.5f, 1, {0, -60, 0, 0}), line(8, 10.5f, 1, {0, 0, 0, 60}),
                  line(1, 6, 2, {-80, 20, 80, 20}), line(3, 2.5f, 1, {40, -40, 40, 40})};
    in.lines = {line(4, 3.6f, 0, {-40, -10, 40, -10}), line(8, 10.5f, 0, {0, 60, 0, 300}),
                line(1, 6, 0, {-80, 20, -300, 20})};
    in.water = {rect(-100, 30, 100, 50)};
    return in;
}

TEST(BridgeRun, SameInputSameResult) {
    const BridgeInput in = scene();
    const Outcome a = build(in), b = build(in);
    EXPECT_GT(a.structures.size(), 3u);
    EXPECT_GE(a.ramps(), 1u);
    EXPECT_EQ(kvo::bridge_fingerprint(a.structures, &a.decks), kvo::bridge_fingerprint(b.structures, &b.decks));
    ASSERT_EQ(a.decks.size(), b.decks.size());
    for (std::size_t k = 0; k < a.decks.size(); ++k) {
        EXPECT_EQ(a.decks[k].heights, b.decks[k].heights);
        EXPECT_EQ(a.decks[k].line.points, b.decks[k].line.points);
    }
    std::vector<Structure> none;
    // The deck lines are optional. Passing null must not change how many structures are built.
    kvo::build_bridges(none, in, flat(), 0, 0, 500, nullptr);  // no deck lines asked for
    EXPECT_EQ(none.size(), a.structures.size());
}

TEST(BridgeRun, TimingLines) {
    // The test starts its own program again with a filter that selects this same test. In the
    // child the variable is set, so it builds once and returns; without this branch every child
    // would start another one.
    if (const char* child = std::getenv("ZW_BRIDGE_CHILD")) {
        BridgeInput in = scene();
        if (std::string(child) == "empty") in.bridges.clear();
        build(in);
        return;
    }
    const std::string self = zwtest::self_path().string();
    const std::string filter = "--gtest_filter=BridgeRun.TimingLines";
    // Runs the child with timing on or off and returns the lines of its error output that begin
    // with "timing:". Other output is ignored, so extra messages do not upset the counts.
    auto timing = [&](const char* what, bool on) {
        const auto r = zwtest::run({self, filter}, {},
                                   {std::string("ZW_BRIDGE_CHILD=") + what, on ? "KVO_TIMING=1" : "-KVO_TIMING"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream is(r.err);
        for (std::string l; std::getline(is, l);)
            if (l.rfind("timing:", 0) == 0) lines.push_back(l);
        return lines;
    };
    const auto first = timing("full", true);
    // Five stage lines and one summary. This has to be an ASSERT, because the checks below index
    // into the vector.
    ASSERT_EQ(first.size(), 6u);
    const char* stages[5] = {"bridges: chains joined", "bridges: resampled, roads indexed", "bridges: heights",
                             "bridges: ramps", "bridges: decks and piers"};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(first[k].rfind(std::string("timing: stage ") + stages[k] + " ", 0), 0u) << first[k];
    // Repeats the build in this process, so the fingerprint printed by the child must match one
    // computed independently. Stage lines are compared by their beginning only, while the summary
    // must match in full.
    const Outcome local = build(scene());
    char want[200];
    std::snprintf(want, sizeof want, "timing: bridges 4 lines in, 3 chains, %zu ramps, %zu objects, fingerprint %016llx",
                  local.ramps(), local.structures.size(),
                  static_cast<unsigned long long>(kvo::bridge_fingerprint(local.structures, &local.decks)));
    EXPECT_EQ(first[5], want);
    EXPECT_EQ(timing("full", true)[5], first[5]);
    EXPECT_TRUE(timing("full", false).empty());
    const auto empty = timing("empty", true);
    // Without bridges the build stops after joining, so one stage line is printed and there is no
    // summary.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].rfind("timing: stage bridges: chains joined ", 0), 0u);
}

}  // namespace
