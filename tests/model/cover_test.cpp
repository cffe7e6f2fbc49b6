#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/cover.hpp"
#include "util/noise.hpp"
#include "model/world_patch.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 3 x 3 node region (k = 1) 10 m apart around (0, 0) with the given cover.
kvo::WorldPatch small(std::vector<std::uint8_t> cover) {
    kvo::WorldPatch p;
    p.size = 3;
    p.step = 10;
    p.down.assign(9, 0.0);
    p.cover = std::move(cover);
    return p;
}

TEST(CoverAt, EqualCornersAndNodes) {
    // Rows from the south: row 0 = 10 10 30, row 1 = 10 10 30, row 2 = 80 80 80.
    const auto p = small({10, 10, 30, 10, 10, 30, 80, 80, 80});
    std::uint8_t edge = 7;
    // South-west cell: four forest corners; the flag stays clear.
    EXPECT_EQ(p.cover_at(-5, 5, &edge), 10);
    EXPECT_EQ(edge, 0);
    // Exactly on a node the node's class wins (support 1 against noise of at most 0.225).
    struct Node {
        double x, z;
        std::uint8_t cls;
    } nodes[] = {{10, 10, 30}, {10, 0, 30}, {0, -10, 80}, {-10, -10, 80}, {0, 0, 10}, {10, -10, 80}};
    for (const auto& n : nodes) EXPECT_EQ(p.cover_at(n.x, n.z, &edge), n.cls) << n.x << "," << n.z;
    // Mixed forest corners set the edge flag; no-forest mixes do not.
    p.cover_at(5, 5, &edge);
    EXPECT_EQ(edge, 1);
    const auto q = small({30, 30, 40, 30, 30, 40, 30, 30, 40});
    q.cover_at(5, 5, &edge);
    EXPECT_EQ(edge, 0);
    // Outside the grid the edge classes hold.
    EXPECT_EQ(p.cover_at(-500, 500), 10);
    EXPECT_EQ(p.cover_at(500, -500), 80);
    EXPECT_EQ(p.cover_at(500, 500), 30);
}

TEST(CoverAt, MixedCellFollowsScoreRule) {
    const auto p = small({10, 30, 30, 40, 30, 30, 30, 30, 30});
    // Reimplements the score in a few points of the mixed south-west cell.
    for (double x = -9.5; x < 0; x += 1.3)
        for (double north = -9.5; north < 0; north += 1.7) {
            const double z = -north, u = (x + 10) / 10, v = (north + 10) / 10;
            const std::uint8_t cls[4] = {10, 30, 40, 30};
            const double w[4] = {(1 - u) * (1 - v), u * (1 - v), (1 - u) * v, u * v};
            double best = -1e9;
            std::uint8_t want = 0;
            for (int c = 0; c < 4; ++c) {
                double sup = 0;
                for (int o = 0; o < 4; ++o)
                    if (cls[o] == cls[c]) sup += w[o];
                const double s = sup + (0.35 * kvo::value_noise(x / 3.3, z / 3.3, cls[c] + 131u) +
                                        0.65 * kvo::value_noise(x / 9, z / 9, cls[c] + 31u) - 0.5) *
                                           0.45;
                if (s > best) {
                    best = s;
                    want = cls[c];
                }
            }
            std::uint8_t edge = 0;
            EXPECT_EQ(p.cover_at(x, z, &edge), want) << x << "," << z;
            EXPECT_EQ(edge, 1);
            EXPECT_EQ(p.cover_at(x, z), p.cover_at(x, z));  // same on every call
        }
}

TEST(CoverAt, NoDataAnswers) {
    auto p = small(std::vector<std::uint8_t>(9, 30));
    EXPECT_EQ(p.cover_at(kNaN, 0), 0);
    EXPECT_EQ(p.cover_at(0, INFINITY), 0);
    p.k = 3;  // cover still per node
    std::uint8_t edge = 5;
    EXPECT_EQ(p.cover_at(0, 0, &edge), 0);
    EXPECT_EQ(edge, 0);
    p.k = 0;
    EXPECT_EQ(p.cover_at(0, 0), 0);
    EXPECT_EQ(kvo::WorldPatch{}.cover_at(0, 0), 0);
    // k = 3: fine cells of 10/3 m.
    p.k = 3;
    p.cover.assign(7 * 7, 20);
    p.cover[3 * 7 + 3] = 90;
    EXPECT_EQ(p.cover_at(0, 0), 90);
    EXPECT_EQ(p.cover_at(-10, 10), 20);
}

kvo::WorldPatch zoned(std::int32_t n) {
    kvo::WorldPatch p;
    p.size = n;
    p.step = 15;
    const int z = (n - 1) / 16 + 1;
    p.zones.resize(static_cast<std::size_t>(z) * z);
    for (std::size_t i = 0; i < p.zones.size(); ++i) p.zones[i] = static_cast<std::uint8_t>(i % 31 | 3 << 5);
    return p;
}

TEST(CoverZoneAt, NearestJitteredNode) {
    const auto p = zoned(641);  // 41 x 41 codes 240 m apart, half extent 4800
    for (double x = -5000; x <= 5000; x += 313)
        for (double z = -5000; z <= 5000; z += 291) {
            const double pj = kvo::value_noise(x / 1100, z / 1100, 125), qj = kvo::value_noise(x / 1100, z / 1100, 126);
            const double east = x + (pj - 0.5) * 900, north = -(z + (qj - 0.5) * 900);
            const auto idx = [](double v) {
                const double t = (v + 4800) / 240;
                long i = static_cast<long>(std::floor(t));
                if (t - std::floor(t) >= 0.5) ++i;
                return std::clamp(i, 0L, 40L);
            };
            const std::uint8_t want = p.zones[idx(north) * 41 + idx(east)];
            ASSERT_EQ(p.zone_at(x, z), want) << x << "," << z;
            ASSERT_EQ(p.koppen_at(x, z), want & 0x1f);
        }
    kvo::WorldPatch one = zoned(17);
    one.zones.assign(4, 111);
    EXPECT_EQ(one.zone_at(0, 0), 111);
    EXPECT_EQ(one.koppen_at(0, 0), 15);
}

TEST(CoverZoneAt, NoDataAnswers) {
    auto p = zoned(641);
    EXPECT_EQ(p.zone_at(kNaN, 0), 0);
    EXPECT_EQ(p.koppen_at(0, -INFINITY), 0);
    p.size = 640;  // n - 1 not a multiple of 16
    EXPECT_EQ(p.zone_at(0, 0), 0);
    p.size = 641;
    p.zones.pop_back();
    EXPECT_EQ(p.zone_at(0, 0), 0);
    EXPECT_EQ(kvo::WorldPatch{}.zone_at(0, 0), 0);
}

TEST(CoverNoise, VariantAndRange) {
    // Differs from value_noise64: the seed sits in the upper half of the hash.
    int differ = 0;
    for (int i = 0; i < 50; ++i) {
        const double x = i * 0.731 - 20, y = i * 0.377 + 3;
        const double a = kvo::cover_value_noise(x, y, 71);
        EXPECT_GE(a, 0.0);
        EXPECT_LT(a, 1.0);
        differ += a != kvo::value_noise64(x, y, 71);
        const double c = kvo::cover_noise(x * 1000, y * 1000, 80);
        EXPECT_GE(c, 0.0);
        EXPECT_LE(c, 0.999999);
    }
    EXPECT_GT(differ, 40);
    // On a lattice point it is the corner hash itself.
    std::uint64_t v = (71ull << 32) ^ (3ull * 0x9e3779b97f4a7c15ull) ^ (static_cast<std::uint64_t>(-2) * 0xc2b2ae3d27d4eb4full);
    v ^= v >> 31;
    v *= 0xbf58476d1ce4e5b9ull;
    EXPECT_EQ(kvo::cover_value_noise(3, -2, 71), static_cast<double>((v >> 11) ^ (v >> 40)) / 9007199254740992.0);
    // Non-finite input gives a value in range, not a crash.
    const double n = kvo::cover_value_noise(kNaN, INFINITY, 1);
    EXPECT_GE(n, 0.0);
    EXPECT_LT(n, 1.0);
}

TEST(CoverSynthClass, Rules) {
    for (double alt : {-100.0, 0.0, 1500.0, 9000.0}) EXPECT_EQ(kvo::synth_cover_class(47, 8, alt, 0.8, 15), 60);
    // Far above the snow line: snow, or bare on steep ground.
    EXPECT_EQ(kvo::synth_cover_class(47, 8, 8000, 0.1, 15), 70);
    EXPECT_EQ(kvo::synth_cover_class(47, 8, 8000, 0.65, 15), 60);
    // At latitude 70 the tree line lies at 50 m +- 150 m: at 300 m and above
    // the cover is of the alpine kinds, below -100 m it follows the climate table.
    for (double lon = 0; lon < 30; lon += 0.37) {
        const auto above = kvo::synth_cover_class(70, lon, 300, 0.0, 27);
        EXPECT_TRUE(above == 60 || above == 100 || above == 30) << int(above);
        const auto below = kvo::synth_cover_class(70, lon, -100, 0.0, 27);
        EXPECT_TRUE(below == 10 || below == 90 || below == 30 || below == 100) << int(below);
        // Sea and unknown classes are grass below the tree line.
        EXPECT_EQ(kvo::synth_cover_class(70, lon, -100, 0.0, 0), 30);
        EXPECT_EQ(kvo::synth_cover_class(70, lon, -100, 0.0, 77), 30);
        // EF below the tree line: snow or bare.
        const auto ef = kvo::synth_cover_class(70, lon, -100, 0.0, 30);
        EXPECT_TRUE(ef == 70 || ef == 60);
        // Cropland and wetland give way to grass on slopes.
        const auto steep = kvo::synth_cover_class(47, lon, 400, 0.5, 15);
        EXPECT_TRUE(steep == 10 || steep == 30) << int(steep);
    }
    // Same answer on every call, and for a non-finite place no crash.
    EXPECT_EQ(kvo::synth_cover_class(47.3, 8.5, 450, 0.05, 15), kvo::synth_cover_class(47.3, 8.5, 450, 0.05, 15));
    (void)kvo::synth_cover_class(kNaN, kNaN, kNaN, kNaN, 15);
}

TEST(CoverSynth, FillsOnlyTheGaps) {
    kvo::WorldPatch p;
    p.size = 33;
    p.step = 15;
    p.down.resize(33 * 33);
    for (int r = 0; r < 33; ++r)
        for (int c = 0; c < 33; ++c) p.down[r * 33 + c] = -(r * 3.0 + c * 1.0);
    p.cover.assign(33 * 33, 0);
    for (std::size_t i = 0; i < p.cover.size(); i += 2) p.cover[i] = 80;
    kvo::ClimateMap climate;
    climate.width = 1;
    climate.height = 1;
    climate.lon0 = -180;
    climate.lat0 = 90;
    climate.step = 360;
    climate.cells = {15};
    const kvo::GeoPoint origin;
    kvo::WorldPatch one = p, eight = p;
    kvo::synth_cover(one, origin, 500, climate, 1);
    kvo::synth_cover(eight, origin, 500, climate, 8);
    EXPECT_EQ(one.cover, eight.cover);
    const double lon_scale = 111319.49 * std::cos(origin.lat * 3.141592653589793 / 180);
    for (int r = 0; r < 33; ++r)
        for (int c = 0; c < 33; ++c) {
            const std::size_t i = r * 33 + c;
            if (i % 2 == 0) {
                ASSERT_EQ(one.cover[i], 80);
                continue;
            }
            // Slope from central differences (one-sided at the edges): |(3, 1)| / 15.
            const double slope = std::sqrt(9.0 + 1.0) / 15;
            const double lat = origin.lat + (-240 + r * 15) / 111319.49;
            const double lon = origin.lon + (-240 + c * 15) / lon_scale;
            ASSERT_EQ(one.cover[i], kvo::synth_cover_class(lat, lon, 500 - p.down[i], slope, 15)) << r << "," << c;
        }
    // A cover of the wrong size is replaced; a tiny region is left alone.
    kvo::WorldPatch wrong = p;
    wrong.cover.assign(5, 80);
    kvo::synth_cover(wrong, origin, 500, climate, 4);
    ASSERT_EQ(wrong.cover.size(), 33u * 33u);
    EXPECT_EQ(std::count(wrong.cover.begin(), wrong.cover.end(), 0), 0);
    kvo::WorldPatch tiny;
    tiny.size = 2;
    tiny.down.assign(4, 0);
    kvo::synth_cover(tiny, origin, 500, climate, 4);
    EXPECT_TRUE(tiny.cover.empty());
}

}  // namespace
