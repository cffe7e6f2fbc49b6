// Pylons and cable spans of power ways on a small synthetic terrain.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "structures/power_set.hpp"

namespace {

using kvo::GeoPoint;
using kvo::PowerItem;
using kvo::PowerSegment;
using kvo::PowerSet;
using kvo::PowerWay;
using kvo::Terrain;

constexpr double kM = 111319.49;

GeoPoint origin0() {
    GeoPoint o;
    o.lat = 0;
    o.lon = 0;
    o.height = 0;
    return o;
}

// A terrain of 161 x 161 nodes 5 m apart around (0, 0) whose down value at a
// node is f(north, east).
Terrain terrain_of(const std::function<double(double, double)>& f) {
    const int n = 161;
    const double step = 5, h = (n - 1) * step / 2;
    std::vector<double> down(static_cast<std::size_t>(n) * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) down[static_cast<std::size_t>(r) * n + c] = f(-h + r * step, -h + c * step);
    return Terrain(0, 0, step, n, std::move(down));
}

Terrain flat(double down = 5) {
    return terrain_of([down](double, double) { return down; });
}

// A way along north through the local points (north, 0) near the equator.
PowerWay way_north(std::uint64_t id, bool minor, double volts, int cables, const std::vector<double>& norths) {
    PowerWay w;
    w.id = id;
    w.minor = minor;
    w.voltage = volts;
    w.cables = cables;
    for (double n : norths) {
        GeoPoint p;
        p.lat = n / kM;
        p.lon = 0;
        p.height = 0;
        w.points.push_back(p);
    }
    return w;
}

std::vector<const PowerItem*> of_kind(const PowerSet& set, std::uint64_t top) {
    std::vector<const PowerItem*> out;
    for (const auto& it : set.items)
        if ((it.id >> 60) == top) out.push_back(&it);
    return out;
}

struct Attach {
    double o, h;
};

TEST(PowerSetBuild, ClassesAndAttachmentPoints) {
    struct Case {
        const char* name;
        bool minor;
        double volts;
        int cables;
        std::vector<Attach> att;
        bool tower;
        double top;        // mast or leg top height
        double cable_radius;
        double sag_ratio;
    };
    const std::vector<Case> cases = {
        {"low pole 3", true, 400, 3, {{-0.5, 6.5}, {0.5, 6.5}, {0, 8}}, false, 8, 0.006, 0.012},
        {"low pole 1", true, 400, 1, {{-0.5, 6.5}}, false, 8, 0.006, 0.012},
        {"low pole 2", true, 999, 2, {{-0.5, 6.5}, {0.5, 6.5}}, false, 8, 0.006, 0.012},
        {"pole no voltage", true, 0, 0, {{-0.7, 8}, {0.7, 8}, {0, 9.5}}, false, 9.5, 0.006, 0.015},
        {"pole 1000 V 5", true, 1000, 5, {{-0.7, 8}, {0.7, 8}, {0, 9.5}, {0.7, 8.5}}, false, 9.5, 0.006, 0.015},
        {"tower 300 6", false, 380000, 6,
         {{-8, 22}, {8, 22}, {-10, 26.5}, {10, 26.5}, {-8, 31}, {8, 31}, {0, 34}}, true, 34, 0.014, 0.03},
        {"tower 300 12", false, 300000, 12,
         {{-8, 22}, {8, 22}, {-10, 26.5}, {10, 26.5}, {-8, 31}, {8, 31}, {0, 34}}, true, 34, 0.014, 0.03},
        {"tower 200 3", false, 250000, 3, {{-6.5, 20}, {6.5, 20}, {5.2, 23.5}, {0, 30}}, true, 30, 0.012, 0.03},
        {"tower 200 2", false, 200000, 2, {{-6.5, 20}, {6.5, 20}, {0, 30}}, true, 30, 0.012, 0.03},
        {"tower no voltage 2", false, 0, 2, {{-3.8, 15}, {3.8, 15}, {0, 24}}, true, 24, 0.01, 0.028},
        {"tower 110 kV no cables", false, 110000, 0, {{-3.8, 15}, {3.8, 15}, {0.8 * 3.8, 18}, {0, 24}}, true, 24,
         0.01, 0.028},
    };
    const double G = 5;
    const Terrain ground = flat(G);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two nodes 200 m apart on flat ground: 20 pieces per attachment point.
        const PowerWay w = way_north(9, c.minor, c.volts, c.cables, {-100, 100});
        const PowerSet set = PowerSet::build({w}, origin0(), ground, 0, 0, 4800);
        const auto pylons = of_kind(set, 6);
        const auto spans = of_kind(set, 4);
        ASSERT_EQ(pylons.size(), 2u);
        ASSERT_EQ(spans.size(), 1u);
        const double px = w.points[0].lat * kM;

        // Cable attachment: each group of 20 pieces starts at P + o * side, h above ground.
        const auto& pieces = spans[0]->segments;
        ASSERT_EQ(pieces.size(), c.att.size() * 20);
        for (std::size_t i = 0; i < c.att.size(); ++i) {
            const PowerSegment& first = pieces[i * 20];
            EXPECT_EQ(first.kind, 0);
            EXPECT_DOUBLE_EQ(first.a.x, px);
            EXPECT_NEAR(first.a.y, c.att[i].o, 1e-12) << i;  // side vector of a line running north is east
            EXPECT_NEAR(G - first.a.z, c.att[i].h, 1e-12) << i;
            EXPECT_EQ(first.radius, c.cable_radius);
            // Mid-span sag: min(0.45 h, L * ratio) below the level chord.
            const double sag = std::min(0.45 * c.att[i].h, 200 * c.sag_ratio);
            EXPECT_NEAR(pieces[i * 20 + 9].b.z - first.a.z, sag, 1e-9) << i;
        }

        // Members of the pylon at the first node.
        const auto& m = pylons[0]->segments;
        if (c.tower) {
            std::size_t arms = 0;
            for (const Attach& a : c.att) arms += a.o != 0;
            ASSERT_EQ(m.size(), 8 + arms);
            for (std::size_t i = 0; i < 8; ++i) {
                EXPECT_EQ(m[i].kind, 1);
                EXPECT_EQ(m[i].radius, i % 2 == 0 ? 0.1 : 0.08);
            }
            EXPECT_DOUBLE_EQ(m[0].a.z, G + 0.5);
            EXPECT_DOUBLE_EQ(m[1].b.z, G - c.top);
            std::size_t k = 8;
            for (const Attach& a : c.att) {
                if (a.o == 0) continue;
                EXPECT_EQ(m[k].kind, 1);
                EXPECT_EQ(m[k].radius, 0.08);
                EXPECT_DOUBLE_EQ(m[k].a.z, G - a.h);
                EXPECT_DOUBLE_EQ(m[k].b.z, G - a.h);
                EXPECT_NEAR(m[k].b.y - m[k].a.y, a.o, 1e-12);
                ++k;
            }
        } else {
            ASSERT_EQ(m.size(), 2u);
            EXPECT_EQ(m[0].kind, 2);
            EXPECT_EQ(m[0].radius, 0.13);
            EXPECT_DOUBLE_EQ(m[0].a.z, G + 0.5);
            EXPECT_DOUBLE_EQ(m[0].b.z, G - c.top);
            EXPECT_EQ(m[1].kind, 2);
            EXPECT_EQ(m[1].radius, 0.05);
            EXPECT_DOUBLE_EQ(m[1].a.z, G - c.att[0].h);
            EXPECT_NEAR(m[1].b.y - m[1].a.y, -2 * c.att[0].o, 1e-12);  // from -w to +w
        }
    }
}

TEST(PowerSetBuild, LowPoleGeometry) {
    // 400 V minor line with 3 cables on ground 5 m down.
    const PowerSet set = PowerSet::build({way_north(1, true, 400, 3, {0, 50})}, origin0(), flat(5), 0, 0, 4800);
    const auto pylons = of_kind(set, 6);
    ASSERT_EQ(pylons.size(), 2u);
    const PowerItem& p = *pylons[0];
    ASSERT_EQ(p.segments.size(), 2u);
    const PowerSegment& mast = p.segments[0];
    EXPECT_EQ(mast.a.x, 0.0);
    EXPECT_EQ(mast.a.y, 0.0);
    EXPECT_EQ(mast.a.z, 5.5);
    EXPECT_EQ(mast.b.z, -3.0);
    const PowerSegment& arm = p.segments[1];
    EXPECT_EQ(arm.a.y, -0.5);
    EXPECT_EQ(arm.b.y, 0.5);
    EXPECT_EQ(arm.a.z, -1.5);
    // Bounds: x range 0, y range 1, z from 5.5 + 0.13 down to -3 - 0.13 up.
    EXPECT_EQ(p.x, 0.0);
    EXPECT_EQ(p.y, 0.0);
    EXPECT_DOUBLE_EQ(p.z, 5.63);
    EXPECT_DOUBLE_EQ(p.radius, 0.8);
    EXPECT_DOUBLE_EQ(p.height, 5.63 + 3.13);
}

TEST(PowerSetBuild, TowerLegs) {
    // 380 kV, 6 cables, a line running north: side = east, along = north.
    const double G = 2;
    const PowerSet set = PowerSet::build({way_north(1, false, 380000, 6, {0, 100})}, origin0(), flat(G), 0, 0, 4800);
    const auto pylons = of_kind(set, 6);
    ASSERT_EQ(pylons.size(), 2u);
    const auto& m = pylons[0]->segments;
    ASSERT_EQ(m.size(), 14u);
    // Leg order: across a = -1 then +1, along t = -1 then +1; lower then upper.
    const int signs[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    for (int l = 0; l < 4; ++l) {
        const double a = signs[l][0], t = signs[l][1];
        const PowerSegment& lower = m[2 * l];
        const PowerSegment& upper = m[2 * l + 1];
        EXPECT_NEAR(lower.a.x, 0.11 * 34 * t, 1e-12);
        EXPECT_NEAR(lower.a.y, 0.11 * 34 * a, 1e-12);
        EXPECT_DOUBLE_EQ(lower.a.z, G + 0.5);
        EXPECT_NEAR(lower.b.x, 0.6 * t, 1e-12);
        EXPECT_NEAR(lower.b.y, 0.6 * a, 1e-12);
        EXPECT_DOUBLE_EQ(lower.b.z, G - 0.75 * 22);
        EXPECT_EQ(upper.a.x, lower.b.x);
        EXPECT_EQ(upper.a.y, lower.b.y);
        EXPECT_EQ(upper.a.z, lower.b.z);
        EXPECT_NEAR(upper.b.x, 0.25 * t, 1e-12);
        EXPECT_NEAR(upper.b.y, 0.25 * a, 1e-12);
        EXPECT_DOUBLE_EQ(upper.b.z, G - 34);
    }
    // The middle arm pair reaches 10 m out at 26.5 m.
    EXPECT_NEAR(m[10].b.y, -10, 1e-12);
    EXPECT_NEAR(m[11].b.y, 10, 1e-12);
    EXPECT_DOUBLE_EQ(m[10].a.z, G - 26.5);
    EXPECT_DOUBLE_EQ(pylons[0]->z, G + 0.5 + 0.1);
}

TEST(PowerSetBuild, SpanPiecesAndLengthLimits) {
    struct Case {
        double length;
        std::size_t pieces;  // per attachment point; 0 = no span
    };
    const Case cases[] = {{5, 4}, {39.9, 4}, {100, 10}, {1, 4}, {300, 24}, {0.5, 0}, {2000.5, 0}, {1999, 24}};
    const Terrain ground = flat(0);
    for (const Case& c : cases) {
        // Tower without voltage and 2 cables: three attachment points.
        const PowerWay w = way_north(3, false, 0, 2, {-c.length / 2, c.length / 2});
        const PowerSet set = PowerSet::build({w}, origin0(), ground, 0, 0, 4800);
        const auto spans = of_kind(set, 4);
        EXPECT_EQ(of_kind(set, 6).size(), 2u) << c.length;
        if (c.pieces == 0) {
            EXPECT_TRUE(spans.empty()) << c.length;
            continue;
        }
        ASSERT_EQ(spans.size(), 1u) << c.length;
        EXPECT_EQ(spans[0]->segments.size(), 3 * c.pieces) << c.length;
    }
}

TEST(PowerSetBuild, SagOfALevelSpan) {
    // 100 m between equal ground, attachment at 15 m, sag ratio 0.028: 2.8 m.
    const PowerSet set = PowerSet::build({way_north(3, false, 0, 2, {-50, 50})}, origin0(), flat(0), 0, 0, 4800);
    const auto spans = of_kind(set, 4);
    ASSERT_EQ(spans.size(), 1u);
    const auto& s = spans[0]->segments;
    ASSERT_EQ(s.size(), 30u);
    EXPECT_DOUBLE_EQ(s[0].a.z, -15);
    EXPECT_NEAR(s[4].b.z, -15 + 2.8, 1e-12);  // mid-span, q = 5 of 10
    EXPECT_NEAR(s[9].b.z, -15, 1e-12);
    for (std::size_t q = 1; q < 10; ++q) EXPECT_EQ(s[q].a.z, s[q - 1].b.z);  // pieces chain
    EXPECT_NEAR(s[9].b.x, 50, 1e-9);
}

TEST(PowerSetBuild, CableClearsARidge) {
    // A ridge across the line rising 40 m above the valley floor: the chord
    // between the pylons would cut through it.
    const auto down = [](double north, double) { return std::min(0.0, -40 + std::fabs(north) * 0.5); };
    const Terrain ridge = terrain_of(down);
    const PowerSet set =
        PowerSet::build({way_north(4, false, 380000, 6, {-150, 150})}, origin0(), ridge, 0, 0, 4800);
    const auto spans = of_kind(set, 4);
    ASSERT_EQ(spans.size(), 1u);
    ASSERT_EQ(spans[0]->segments.size(), 7u * 24);
    bool hugged = false;
    for (const PowerSegment& s : spans[0]->segments) {
        for (const kvo::Vec3* p : {&s.a, &s.b}) {
            const double g = ridge.sample(p->x, p->y).height;
            EXPECT_LE(p->z, g - 4 + 1e-9) << p->x;
            hugged |= std::fabs(p->z - (g - 4)) < 1e-9;
        }
    }
    EXPECT_TRUE(hugged);  // the clearance rule, not the parabola, shaped the cable over the top
}

TEST(PowerSetBuild, IdsAndSetOrder) {
    // Node 70000 of way 5 lies inside the square; all others far outside it.
    PowerWay w = way_north(5, true, 0, 1, {});
    w.points.assign(70002, GeoPoint{50, 0, 0});
    w.points[70000] = GeoPoint{0, 0, 0};
    w.points[70001] = GeoPoint{10 / kM, 0, 0};
    // Way ids beyond 34 bits keep their low bits.
    const PowerWay big = way_north((1ull << 34) + 2, false, 0, 0, {0, 20});
    const PowerSet set = PowerSet::build({w, big}, origin0(), flat(0), 0, 0, 4800);
    std::vector<std::uint64_t> ids;
    for (const auto& it : set.items) ids.push_back(it.id);
    const std::uint64_t six = 6ull << 60, four = 4ull << 60;
    const std::vector<std::uint64_t> want = {
        four + (2ull << 16),              // span 0 of the big way
        four + (5ull << 16) + 4464,       // span 70000 of way 5
        six + (2ull << 16),               // pylons of the big way
        six + (2ull << 16) + 1,
        six + (5ull << 16) + 4464,        // 70000 mod 65536
        six + (5ull << 16) + 4465,
    };
    EXPECT_EQ(ids, want);
    EXPECT_TRUE(std::is_sorted(set.items.begin(), set.items.end(), PowerItem::less));
}

TEST(PowerSetBuild, EqualIdsSortByPosition) {
    // Two ways with one id: their items tie on id and are ordered by x.
    const PowerSet set = PowerSet::build({way_north(8, true, 0, 1, {40}), way_north(8, true, 0, 1, {-40})},
                                         origin0(), flat(0), 0, 0, 4800);
    ASSERT_EQ(set.items.size(), 2u);
    EXPECT_EQ(set.items[0].id, set.items[1].id);
    EXPECT_LT(set.items[0].x, set.items[1].x);

    PowerItem a, b;
    a.id = b.id = 1;
    a.x = b.x = 1;
    a.y = 2;
    b.y = 3;
    EXPECT_TRUE(PowerItem::less(a, b));
    EXPECT_FALSE(PowerItem::less(b, a));
    b.y = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(PowerItem::less(a, b));
    EXPECT_FALSE(PowerItem::less(b, a));
}

TEST(PowerSetBuild, SquareBoundsAndSmallInputs) {
    const Terrain ground = flat(0);
    EXPECT_TRUE(PowerSet::build({}, origin0(), ground, 0, 0, 4800).items.empty());

    // A single node: one pylon and no span.
    auto set = PowerSet::build({way_north(1, false, 0, 0, {10})}, origin0(), ground, 0, 0, 4800);
    ASSERT_EQ(set.items.size(), 1u);
    EXPECT_EQ(set.items[0].id >> 60, 6u);

    // A node exactly the half side from the centre is outside, and so is its span.
    const PowerWay w = way_north(1, false, 0, 0, {0, 300});
    const double edge = w.points[1].lat * kM;
    set = PowerSet::build({w}, origin0(), ground, 0, 0, edge);
    ASSERT_EQ(set.items.size(), 1u);
    EXPECT_EQ(set.items[0].id, (6ull << 60) + (1ull << 16));
    set = PowerSet::build({w}, origin0(), ground, 0, 0, std::nextafter(edge, 1e9));
    EXPECT_EQ(set.items.size(), 3u);
    // The east axis counts too, also around another centre.
    EXPECT_EQ(PowerSet::build({w}, origin0(), ground, 150, 0, 200).items.size(), 3u);
    EXPECT_TRUE(PowerSet::build({w}, origin0(), ground, 150, 250, 200).items.empty());
}

TEST(PowerSetBuild, SharpTurnKeepsCableSide) {
    // The line doubles back at its last node: the side vectors there oppose,
    // and the far end of each cable is mirrored to stay on its side.
    PowerWay w = way_north(2, false, 0, 2, {0, 100});
    w.points.push_back(GeoPoint{50 / kM, 1 / kM, 0});
    const PowerSet set = PowerSet::build({w}, origin0(), flat(0), 0, 0, 4800);
    const auto spans = of_kind(set, 4);
    ASSERT_EQ(spans.size(), 2u);
    const PowerItem& second = *spans[1];  // span from node 1 to node 2
    const std::size_t m = second.segments.size() / 3;
    const kvo::Vec3 end = second.segments[m - 1].b;  // first attachment (-3.8 m) at node 2
    const double p2x = 50 / kM * kM, p2y = 1 / kM * kM;
    const double p1x = 100 / kM * kM;
    const double dx = p2x - p1x, dy = p2y;
    const double len = std::hypot(dx, dy);
    const double s2x = -dy / len, s2y = dx / len;
    EXPECT_NEAR(end.x, p2x - (-3.8) * s2x, 1e-9);
    EXPECT_NEAR(end.y, p2y - (-3.8) * s2y, 1e-9);
}

TEST(PowerSetBuild, DamagedInputStaysFinite) {
    // Non-finite node positions and terrain heights never break the build or its sort.
    PowerWay w = way_north(6, false, 0, 0, {0, 50, 100, 150});
    w.points[1].lat = std::numeric_limits<double>::quiet_NaN();
    w.points[2].lon = std::numeric_limits<double>::infinity();
    const Terrain holes = terrain_of([](double n, double) {
        return n > 60 ? std::numeric_limits<double>::quiet_NaN() : 0.0;
    });
    PowerSet set;
    ASSERT_NO_THROW(set = PowerSet::build({w, w, w}, origin0(), holes, 0, 0, 4800));
    // Nodes 0 and 3 stand; spans need both ends inside.
    EXPECT_EQ(of_kind(set, 6).size(), 6u);
    EXPECT_TRUE(of_kind(set, 4).empty());
    for (const auto& it : set.items) {
        EXPECT_TRUE(std::isfinite(it.x));
        EXPECT_TRUE(std::isfinite(it.y));
    }
}

TEST(PowerSetBuild, FitBounds) {
    PowerItem it;
    PowerSegment s;
    s.a = {0, 0, 10};
    s.b = {6, 8, -20};
    s.radius = 0.5;
    it.segments = {s};
    it.fit_bounds();
    EXPECT_EQ(it.x, 3.0);
    EXPECT_EQ(it.y, 4.0);
    EXPECT_EQ(it.z, 10.5);
    EXPECT_EQ(it.radius, 5.3);
    EXPECT_EQ(it.height, 31.0);
}

}  // namespace
