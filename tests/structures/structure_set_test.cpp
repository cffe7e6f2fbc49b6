#include "structures/structure_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace {

using kvo::Building;
using kvo::Landmark;
using kvo::Structure;
using kvo::StructureSet;

constexpr double kGround = -2.0;  // terrain value (metres down): the ground lies 2 m up

kvo::Terrain flat_terrain() { return kvo::Terrain(0, 0, 500, 3, std::vector<double>(9, kGround)); }

struct FlatGround : kvo::TerrainHeight {
    double height(double, double) const override { return 0.0; }
};

// A rectangle x0..x0+w north, y0..y0+l east, flagged as a landmark building.
Building box(float x0, float y0, float w, float l, float height = 10, std::uint8_t landmark = 1) {
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings.push_back({x0, y0, x0 + w, y0, x0 + w, y0 + l, x0, y0 + l});
    fp->update_bounds();
    Building b;
    b.outline = fp;
    b.height = height;
    b.landmark = landmark;
    return b;
}

Landmark item(int kind, double x, double y, double height = 0, double radius = 0) {
    Landmark l;
    l.kind = kind;
    l.x = x;
    l.y = y;
    l.height = height;
    l.radius = radius;
    return l;
}

StructureSet build(const std::vector<Landmark>& landmarks, std::vector<Building> buildings = {}) {
    const kvo::BuildingSet set(std::move(buildings), FlatGround{});
    return StructureSet::build(landmarks, kvo::BridgeInput{}, set, flat_terrain(), 0, 0, 1000);
}

// The one structure of a set (a copy: the set is usually a temporary).
Structure only(const StructureSet& set) {
    EXPECT_EQ(set.structures.size(), 1u);
    return set.structures.empty() ? Structure{} : set.structures[0];
}

struct RP {
    double r, h;
};

// The profile points of a surface of revolution whose vertices start at
// `first`: `sides` sides, `points` profile points, axis (x, y), base level z0.
std::vector<RP> profile(const Structure& st, std::size_t first, int sides, int points, double x, double y,
                        double z0) {
    std::vector<RP> out;
    const std::size_t ring = 2 * static_cast<std::size_t>(sides + 1);
    for (int i = 0; i < points; ++i) {
        const std::size_t k = i + 1 < points ? first + i * ring : first + (points - 2) * ring + 1;
        if (k >= st.vertices.size()) return out;
        const kvo::Vec3& p = st.vertices[k].position;
        out.push_back({std::hypot(p.x - x, p.y - y), z0 - p.z});
    }
    return out;
}

void expect_profile(const std::vector<RP>& got, const std::vector<RP>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].r, want[i].r, 1e-6) << what << " point " << i;
        EXPECT_NEAR(got[i].h, want[i].h, 1e-6) << what << " point " << i;
    }
}

float material(const Structure& st, std::size_t vertex) { return st.vertices.at(vertex).material; }
int kind_byte(const Structure& st) { return static_cast<int>((st.id >> 40) & 0xFF); }

// Horizontal centre and half extents of the vertices [first, first + count).
struct Extent {
    double x, y, hx, hy, zmin, zmax;
};
Extent extent(const Structure& st, std::size_t first, std::size_t count) {
    double x0 = 1e18, x1 = -1e18, y0 = 1e18, y1 = -1e18, z0 = 1e18, z1 = -1e18;
    for (std::size_t i = first; i < first + count; ++i) {
        const kvo::Vec3& p = st.vertices.at(i).position;
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
        z0 = std::min(z0, p.z), z1 = std::max(z1, p.z);
    }
    return {(x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2, (y1 - y0) / 2, z0, z1};
}

TEST(StructureSetHash, CellHashAndShade) {
    // Computed by hand from the hash's definition for the cell (2, -3).
    std::uint32_t h = (2u * 0x8DA6B343u) ^ (static_cast<std::uint32_t>(-3) * 0xD8163841u);
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    EXPECT_EQ(kvo::structure_cell_hash(8.0, -9.0), h);
    EXPECT_EQ(kvo::structure_cell_hash(11.99, -12.0), h);
    EXPECT_DOUBLE_EQ(kvo::structure_cell_shade(8.0, -9.0), (h >> 8) / 16777217.0);
    EXPECT_EQ(kvo::structure_cell_hash(0, 0), 0u);
}

TEST(StructureSetChimney, DefaultsByRadius) {
    const double x = 10, y = 20, base = kGround + 0.5;
    const double s = kvo::structure_cell_shade(x, y);
    {
        // Height 0, radius 3: 80 m, rb 3, rt 1.5, material 3, three galleries.
        const Structure st = only(build({item(0, x, y, 0, 3)}));
        EXPECT_EQ(kind_byte(st), 1);
        const double rm = 0.72 * 3 + 0.28 * 1.5;
        expect_profile(profile(st, 0, 24, 3, x, y, base), {{3, 0}, {rm, 28}, {1.5, 80}}, "shaft");
        EXPECT_FLOAT_EQ(material(st, 0), static_cast<float>(3 + s));
        const double r1 = rm + (1.5 - rm) * (79.5 - 28) / (0.65 * 80);
        expect_profile(profile(st, 100, 24, 2, x, y, base), {{r1, 79.5}, {1.5, 80}}, "lip");
        EXPECT_LT(st.vertices[100].normal.x, 0);  // the lip faces inwards
        expect_profile(profile(st, 150, 24, 2, x, y, base), {{r1, 79.5}, {0.01, 79.52}}, "soot");
        EXPECT_FLOAT_EQ(material(st, 150), 7.02f);
        ASSERT_EQ(st.vertices.size(), 200u + 3 * 300u);  // three galleries of six segments
        const double f = 0.33, r = (1 - f) * 3 + f * 1.5;
        expect_profile(profile(st, 200, 24, 7, x, y, kGround - f * 80),
                       {{0.97 * r, 0}, {r + 0.9, 0}, {r + 0.9, 1.1}, {r + 0.84, 1.1}, {r + 0.84, 0.12},
                        {0.97 * r, 0.12}, {0.97 * r, 0}},
                       "gallery");
        EXPECT_FLOAT_EQ(material(st, 200), 7.3f);
        EXPECT_EQ(st.hulls.size(), 2u);  // the shaft only
        EXPECT_NEAR(st.height, 80, 1e-9);
        EXPECT_NEAR(st.z, base, 1e-9);
    }
    {
        // No height, no radius: 35 m, rb = 0.032 * 35 = 1.12, material 2, no galleries.
        const Structure st = only(build({item(0, x, y)}));
        expect_profile(profile(st, 0, 24, 3, x, y, base),
                       {{1.12, 0}, {0.72 * 1.12 + 0.28 * 0.84, 12.25}, {0.84, 35}}, "shaft");
        EXPECT_FLOAT_EQ(material(st, 0), static_cast<float>(2 + s));
        EXPECT_EQ(st.vertices.size(), 200u);
    }
    {
        // 60 m: material 3, rt = 0.75 rb, no galleries (only above 60 m).
        const Structure st = only(build({item(0, x, y, 60)}));
        const double rb = 0.032 * 60;
        expect_profile(profile(st, 0, 24, 3, x, y, base), {{rb, 0}, {0.72 * rb + 0.28 * 0.75 * rb, 21}, {0.75 * rb, 60}},
                       "shaft");
        EXPECT_FLOAT_EQ(material(st, 0), static_cast<float>(3 + s));
        EXPECT_EQ(st.vertices.size(), 200u);
    }
    {
        // 45 m: material 0; a big radius is capped at 0.07 H + 0.5.
        const Structure st = only(build({item(0, x, y, 45, 9)}));
        EXPECT_NEAR(profile(st, 0, 24, 3, x, y, base)[0].r, 0.07 * 45 + 0.5, 1e-9);
        EXPECT_FLOAT_EQ(material(st, 0), static_cast<float>(0 + s));
    }
    {
        // Radius above 4 and no height: 150 m.
        const Structure st = only(build({item(0, x, y, 0, 5)}));
        EXPECT_NEAR(st.height, 150, 1e-9);
    }
}

TEST(StructureSetCoolingTower, HyperboloidThroatAndInnerWall) {
    const double x = -30, y = 40, base = kGround + 0.3;
    const double shade = 0.35 + 0.3 * kvo::structure_cell_shade(x, y);
    {
        const Structure st = only(build({item(1, x, y)}));
        EXPECT_EQ(kind_byte(st), 2);
        const std::vector<RP> p = profile(st, 0, 40, 11, x, y, base);
        ASSERT_EQ(p.size(), 11u);
        EXPECT_NEAR(p[0].r, 25, 1e-9);
        std::size_t waist = 0;
        for (std::size_t k = 0; k < p.size(); ++k) {
            EXPECT_NEAR(p[k].h, 5.25 * k, 1e-9);
            if (p[k].r < p[waist].r) waist = k;
        }
        EXPECT_EQ(waist, 8u);
        EXPECT_NEAR(p[8].h, 42, 1e-9);
        EXPECT_NEAR(p[8].r, 14.51, 0.005);
        EXPECT_FLOAT_EQ(material(st, 0), static_cast<float>(shade));
        EXPECT_EQ(st.hulls.size(), 10u);
        for (const auto& h : st.hulls) EXPECT_EQ(h.size(), 16u);
        // Inner wall from 0.92 * 52.5 + 0.3 = 48.6 m up to the rim, facing inwards.
        const double t = (48.6 - 47.25) / 5.25;
        const double r_in = p[9].r + (p[10].r - p[9].r) * t;
        expect_profile(profile(st, 820, 40, 2, x, y, base), {{r_in, 48.6}, {p[10].r, 52.5}}, "inner");
        EXPECT_LT(st.vertices[820].normal.x, 0);
        expect_profile(profile(st, 902, 40, 2, x, y, base), {{r_in, 48.6}, {0.01, 48.62}}, "disc");
        EXPECT_FLOAT_EQ(material(st, 902), 7.05f);
        EXPECT_EQ(st.vertices.size(), 984u);
        EXPECT_NEAR(st.height, 52.5, 1e-9);
    }
    {
        // Radius 10, no height: 16 m, a cylinder to 12.8 m narrowing to 8 m.
        const Structure st = only(build({item(1, x, y, 0, 10)}));
        expect_profile(profile(st, 0, 40, 3, x, y, base), {{10, 0}, {10, 12.8}, {8, 16}}, "shell");
        const double c = 0.92 * 16 + 0.3;
        const double r_in = 10 + (8 - 10.0) * (c - 12.8) / 3.2;
        expect_profile(profile(st, 164, 40, 2, x, y, base), {{r_in, c}, {8, 16}}, "inner");
        EXPECT_EQ(st.vertices.size(), 328u);
    }
    {
        // Radius clamped to 75, given height kept.
        const Structure st = only(build({item(1, x, y, 100, 90)}));
        const std::vector<RP> p = profile(st, 0, 40, 11, x, y, base);
        EXPECT_NEAR(p[0].r, 75, 1e-9);
        EXPECT_NEAR(p[10].h, 100, 1e-9);
    }
}

TEST(StructureSetWaterTower, ColumnOrStem) {
    const double x = 5, y = 5, s = kvo::structure_cell_shade(x, y);
    {
        const Structure st = only(build({item(2, x, y, 0, 5)}));
        EXPECT_EQ(kind_byte(st), 3);
        expect_profile(profile(st, 0, 20, 2, x, y, kGround + 0.5), {{4, 0}, {3.75, 0.72 * 22}}, "column");
        EXPECT_FLOAT_EQ(material(st, 0), static_cast<float>(2 + s));
        // The column has a cap (21 rim points and a centre): the tank starts at 64.
        expect_profile(profile(st, 64, 20, 4, x, y, kGround - 0.72 * 22),
                       {{0.01, 0}, {5, 0}, {5, 0.2 * 22}, {0.01, 0.28 * 22}}, "tank");
        EXPECT_FLOAT_EQ(material(st, 64), static_cast<float>(2 + 0.5 * s));
    }
    {
        const Structure st = only(build({item(2, x, y, 30, 3)}));  // radius 3 is not above 3
        expect_profile(profile(st, 0, 16, 2, x, y, kGround + 0.5), {{0.8, 0}, {0.8, 0.68 * 30 + 0.5}}, "stem");
        EXPECT_FLOAT_EQ(material(st, 0), 7.6f);
        expect_profile(profile(st, 34, 16, 4, x, y, kGround - 0.68 * 30),
                       {{0.8, 0}, {1.7, 1.2}, {1.7, 0.28 * 30}, {0.01, 0.32 * 30}}, "tank");
        EXPECT_EQ(st.vertices.size(), 34u + 3 * 34u);
    }
}

TEST(StructureSetStorageTank, RadiusAndHeightDefaults) {
    struct Case {
        double radius, height, r, H;
    };
    const double x = 7, y = -7, s = kvo::structure_cell_shade(x, y);
    for (const Case& c : {Case{0, 0, 5, 4.5}, Case{0, 8, 5, 8}, Case{10, 0, 10, 9}, Case{100, 0, 60, 15},
                          Case{0.5, 0, 1, 3}, Case{2, 20, 2, 20}}) {
        const Structure st = only(build({item(3, x, y, c.height, c.radius)}));
        EXPECT_EQ(kind_byte(st), 4);
        expect_profile(profile(st, 0, 28, 3, x, y, kGround + 0.4), {{c.r, 0}, {c.r, c.H}, {0.05, c.H + 0.12 * c.r}},
                       "tank");
        EXPECT_FLOAT_EQ(material(st, 0), static_cast<float>(7 + 0.75 + 0.2 * s));
        EXPECT_EQ(st.hulls.size(), 2u);
        EXPECT_EQ(st.hulls[0].size(), 16u);
    }
}

TEST(StructureSetSilo, RadiusHeightAndMaterialByShade) {
    // One cell of each shade half.
    double lo = -1, hi = -1;
    for (int i = 0; i < 100 && (lo < 0 || hi < 0); ++i) {
        const double x = 4.0 * i + 1;
        (kvo::structure_cell_shade(x, 1) < 0.5 ? lo : hi) = x;
    }
    ASSERT_GE(lo, 0);
    ASSERT_GE(hi, 0);
    struct Case {
        double radius, height, r, H;
    };
    for (const double x : {lo, hi}) {
        for (const Case& c : {Case{0, 0, 3, 12}, Case{0.5, 0, 1, 12}, Case{8, 0, 8, 20}, Case{20, 0, 15, 37.5},
                              Case{4, 7, 4, 7}}) {
            const Structure st = only(build({item(4, x, 1, c.height, c.radius)}));
            EXPECT_EQ(kind_byte(st), 5);
            expect_profile(profile(st, 0, 20, 3, x, 1, kGround + 0.4), {{c.r, 0}, {c.r, c.H}, {0.01, c.H + 0.5 * c.r}},
                           "silo");
            EXPECT_FLOAT_EQ(material(st, 0), x == lo ? 7.7f : 0.7f);
        }
    }
}

// The start point of beam `beam` (16 vertices each): the mean of the near ends of its four quads.
kvo::Vec3 beam_start(const Structure& st, std::size_t beam) {
    kvo::Vec3 a;
    for (std::size_t q = 0; q < 4; ++q)
        for (std::size_t v = 0; v < 2; ++v) {
            const kvo::Vec3& p = st.vertices.at(16 * beam + 4 * q + v).position;
            a.x += p.x / 8, a.y += p.y / 8, a.z += p.z / 8;
        }
    return a;
}

TEST(StructureSetMast, SegmentsMaterialsAndTaper) {
    const double x = 100, y = -50;
    EXPECT_TRUE(build({item(5, x, y, 300)}).structures.empty());  // too tall without a radius
    {
        // 300 m with radius 5: 14 segments, corners tapering with (1 - t)^1.6, never below 0.6 m.
        const Structure st = only(build({item(5, x, y, 300, 5)}));
        EXPECT_EQ(kind_byte(st), 6);
        ASSERT_EQ(st.vertices.size(), 14u * 12 * 16);
        EXPECT_EQ(st.hulls.size(), 14u * 4);
        for (int k = 0; k < 14; ++k) {
            const double t = k / 14.0;
            const double q = std::max(0.6, std::pow(1 - t, 1.6) * 5);
            const kvo::Vec3 a = beam_start(st, 12 * static_cast<std::size_t>(k));  // leg of corner 0
            EXPECT_NEAR(a.x, x - q, 1e-9) << k;
            EXPECT_NEAR(a.y, y - q, 1e-9) << k;
            EXPECT_NEAR(a.z, kGround + 0.5 - t * 300, 1e-9) << k;
            EXPECT_FLOAT_EQ(material(st, 16 * 12 * k), k % 2 == 0 ? 3.5f : 7.5f) << k;
        }
    }
    {
        const Structure st = only(build({item(5, x, y, 20)}));
        ASSERT_EQ(st.vertices.size(), 3u * 12 * 16);
        for (const auto& v : st.vertices) EXPECT_FLOAT_EQ(v.material, 7.5f);
    }
    {
        const Structure st = only(build({item(5, x, y, 40)}));
        ASSERT_EQ(st.vertices.size(), 5u * 12 * 16);
        for (int k = 0; k < 5; ++k) EXPECT_FLOAT_EQ(material(st, 16 * 12 * k), k % 2 == 0 ? 3.5f : 7.5f);
    }
    {
        // Default height 35: 4 segments, w = 0.042, half base width 0.045 * 35.
        const Structure st = only(build({item(5, x, y, 0, 1)}));
        ASSERT_EQ(st.vertices.size(), 4u * 12 * 16);
        const double b = 0.045 * 35, w = 0.042;
        const kvo::Vec3 a = beam_start(st, 0);
        EXPECT_NEAR(a.x, x - b, 1e-9);
        EXPECT_NEAR(a.y, y - b, 1e-9);
        // The convex part around the first leg: four side planes w + 0.1 from
        // the leg's middle, then the two end planes (joined).
        ASSERT_EQ(st.hulls.size(), 16u);
        const auto& h = st.hulls[0];
        ASSERT_EQ(h.size(), 6u);
        const kvo::Vec3 p0{x - b, y - b, kGround + 0.5};
        const double q1 = std::max(0.12 * b, 0.75 * b);
        const kvo::Vec3 p1{x - q1, y - q1, kGround + 0.5 - 35 / 4.0};
        const kvo::Vec3 mid{(p0.x + p1.x) / 2, (p0.y + p1.y) / 2, (p0.z + p1.z) / 2};
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(h[i].nx * mid.x + h[i].ny * mid.y + h[i].nz * mid.z + w + 0.1, h[i].d, 1e-9);
            EXPECT_NEAR(std::hypot(h[i].nx, h[i].ny, h[i].nz), 1, 1e-12);
            EXPECT_EQ(h[i].joined, 0);
        }
        EXPECT_NEAR(h[4].nx * p1.x + h[4].ny * p1.y + h[4].nz * p1.z, h[4].d, 1e-9);
        EXPECT_NEAR(-(h[5].nx * p0.x + h[5].ny * p0.y + h[5].nz * p0.z), -h[5].d, 1e-9);
        EXPECT_LT(h[4].nz, 0);  // u points up along the leg
        EXPECT_EQ(h[4].joined, 1);
        EXPECT_EQ(h[5].joined, 1);
        // Radius 1 or less counts as none: the same half base width.
        EXPECT_EQ(only(build({item(5, x, y)})).vertices.size(), st.vertices.size());
    }
}

// The nave of the church tests: 10 m north by 20 m east, centroid (5, 10),
// eaves 10 m up (z -10), base z 0.3.
constexpr double kNaveX = 5, kNaveY = 10;
constexpr std::size_t kDome = 400;  // vertices of one onion dome
constexpr std::size_t kDomeShell = 52;  // first vertex of the dome proper, after the capped drum

TEST(StructureSetChurch, WesternTowerWithSpire) {
    Landmark l = item(6, kNaveX, kNaveY);
    l.denomination = 1;
    const Structure st = only(build({l}, {box(0, 0, 10, 20)}));
    EXPECT_EQ(kind_byte(st), 7);
    ASSERT_EQ(st.vertices.size(), 20u + 18u);
    const double q = 0.25 * std::sqrt(200.0), ht = 0.8 * (0.3 + 10);
    const Extent tower = extent(st, 0, 20);
    EXPECT_NEAR(tower.x, kNaveX, 1e-9);
    EXPECT_NEAR(tower.y, kNaveY - (10 - q), 1e-9);  // 6.46 m west of the centroid
    EXPECT_NEAR(kNaveY - tower.y, 6.464, 0.001);
    EXPECT_NEAR(tower.hx, 0.8 * q, 1e-9);
    EXPECT_NEAR(tower.hy, 0.8 * q, 1e-9);
    EXPECT_NEAR(tower.hx, 2.83, 0.005);
    EXPECT_NEAR(tower.zmax, -10 + 0.5, 1e-9);
    EXPECT_NEAR(tower.zmin, -10 - ht, 1e-9);
    EXPECT_FLOAT_EQ(material(st, 0), 6.7f);
    expect_profile(profile(st, 20, 8, 2, tower.x, tower.y, -10 - ht), {{1.05 * q, 0}, {0.08, 3.2 * q}}, "spire");
    EXPECT_FLOAT_EQ(material(st, 20), 5.4f);
    EXPECT_EQ(st.hulls.size(), 2u);

    // A nave running exactly north-south has its tower at the northern end.
    Landmark north = l;
    north.x = 10;
    north.y = 5;
    const Structure ns = only(build({north}, {box(0, 0, 20, 10)}));
    const Extent t2 = extent(ns, 0, 20);
    EXPECT_NEAR(t2.x, 10 + (10 - q), 1e-9);
    EXPECT_NEAR(t2.y, 5, 1e-9);

    // A short tower height is raised to 6 m.
    const Structure low = only(build({l}, {box(0, 0, 10, 20, 4)}));
    EXPECT_NEAR(extent(low, 0, 20).zmin, -4 - 6.0, 1e-9);
}

TEST(StructureSetChurch, OnionDomesAndBellTower) {
    const Landmark l = item(6, kNaveX, kNaveY);
    const Structure st = only(build({l}, {box(0, 0, 10, 20)}));
    // One main dome, no small domes (200 m2), a bell tower with its dome.
    ASSERT_EQ(st.vertices.size(), kDome + 20 + kDome);
    const double S = 0.15 * std::sqrt(200.0);  // less than 0.85 * 5
    const kvo::Vec3& drum = st.vertices[0].position;
    EXPECT_NEAR(drum.x, kNaveX + S, 1e-9);
    EXPECT_NEAR(drum.y, kNaveY, 1e-9);
    EXPECT_NEAR(drum.z, -10 + 0.5, 1e-9);
    const std::uint32_t k = kvo::structure_cell_hash(l.x, l.y) % 10;
    const float rc = k < 6 ? 4.5f : (k < 8 ? 5.5f : 8.5f);
    EXPECT_FLOAT_EQ(material(st, kDomeShell), rc);

    const double q = 2.75, ht = 0.7 * 10.3;
    const Extent bell = extent(st, kDome, 20);
    EXPECT_NEAR(bell.x, kNaveX, 1e-9);
    EXPECT_NEAR(bell.y, kNaveY - (10 - 1.1 * q), 1e-9);
    EXPECT_NEAR(bell.hx, q, 1e-9);
    EXPECT_NEAR(bell.hy, q, 1e-9);
    EXPECT_NEAR(bell.zmax, -9.5, 1e-9);
    EXPECT_NEAR(bell.zmin, -10 - ht, 1e-9);
    EXPECT_FLOAT_EQ(material(st, kDome), 6.8f);
    const kvo::Vec3& top = st.vertices[kDome + 20].position;
    EXPECT_NEAR(top.x, bell.x + 0.5 * q, 1e-9);
    EXPECT_NEAR(top.z, -10 - ht + 0.5, 1e-9);

    // A given roof colour wins over the hash.
    Landmark blue = l;
    blue.roof_colour = 8;
    EXPECT_FLOAT_EQ(material(only(build({blue}, {box(0, 0, 10, 20)})), kDomeShell), 8.5f);

    // A square church: no bell tower (V is not above 1.5 U).
    EXPECT_EQ(only(build({item(6, 6, 6)}, {box(0, 0, 12, 12)})).vertices.size(), kDome);
}

TEST(StructureSetChurch, SmallDomesOnALargeChurch) {
    // 15 m north by 40 m east: A = 600, U = 7.5, V = 20, m = 12.
    const Structure st = only(build({item(6, 7.5, 20)}, {box(0, 0, 15, 40)}));
    ASSERT_EQ(st.vertices.size(), 5 * kDome + 20 + kDome);
    const double S = 0.15 * std::sqrt(600.0);
    std::vector<std::pair<double, double>> want = {{7.5 + 3.75, 20 - 5.4}, {7.5 - 3.75, 20 - 5.4},
                                                   {7.5 + 3.75, 20 + 5.4}, {7.5 - 3.75, 20 + 5.4}};
    for (std::size_t d = 0; d < 4; ++d) {
        const kvo::Vec3& p = st.vertices[kDome * (d + 1)].position;  // drum, first rim point
        EXPECT_NEAR(p.x - 0.55 * S, want[d].first, 1e-9) << d;
        EXPECT_NEAR(p.y, want[d].second, 1e-9) << d;
        EXPECT_NEAR(p.z, -10 + 0.5, 1e-9) << d;
    }
    const Extent bell = extent(st, 5 * kDome, 20);
    EXPECT_NEAR(bell.hx, 4, 1e-9);  // 0.55 U = 4.125 clamped to 4
    EXPECT_NEAR(bell.y, 20 - (20 - 4.4), 1e-9);
}

TEST(StructureSetChurch, BuildingChoiceAndHighestEaves) {
    // The centroid is covered by a 30 m tower building (not flagged) and by a
    // raised 40 m part (minimum height above 0, ignored): X is the tower's eaves.
    Building raised = box(4, 9, 2, 2, 40, 0);
    raised.min_height = 5;
    const Structure st =
        only(build({item(6, kNaveX, kNaveY)}, {box(0, 0, 10, 20), box(3, 8, 4, 4, 30, 0), raised}));
    EXPECT_NEAR(st.vertices[0].position.z, -30 + 0.5, 1e-9);

    // Without the landmark flag there is no church, and it blocks nothing.
    const StructureSet set = build({item(6, kNaveX, kNaveY), item(0, kNaveX, kNaveY + 1)}, {box(0, 0, 10, 20, 10, 0)});
    ASSERT_EQ(set.structures.size(), 1u);
    EXPECT_EQ(kind_byte(set.structures[0]), 1);

    // Of two flagged buildings holding the point, the larger one.
    const Structure big = only(build({item(6, 5, 5)}, {box(0, 0, 10, 10), box(-5, -5, 30, 12)}));
    const kvo::Vec3& drum = big.vertices[0].position;
    EXPECT_NEAR(drum.y, 1, 1e-9);  // centroid of the larger one: (10, 1)
}

TEST(StructureSetBuild, SquareAndDuplicates) {
    // 1.0 m apart: the first only; 1.5 m apart: both.
    const StructureSet near = build({item(0, 0, 0, 30), item(0, 1.0, 0, 50)});
    ASSERT_EQ(near.structures.size(), 1u);
    EXPECT_NEAR(near.structures[0].height, 30, 1e-9);
    EXPECT_EQ(build({item(0, 0, 0, 30), item(0, 1.5, 0, 50)}).structures.size(), 2u);
    // A mast that gets no structure does not block a later landmark.
    EXPECT_EQ(build({item(5, 0, 0, 300), item(0, 0.5, 0)}).structures.size(), 1u);

    // The square: |x - cx| <= half and |y - cy| <= half.
    const kvo::BuildingSet none(std::vector<Building>{}, FlatGround{});
    const auto count = [&](double x, double y) {
        return StructureSet::build({item(3, x, y)}, kvo::BridgeInput{}, none, flat_terrain(), 100, -100, 50)
            .structures.size();
    };
    EXPECT_EQ(count(150, -150), 1u);
    EXPECT_EQ(count(150.01, -100), 0u);
    EXPECT_EQ(count(100, -49.99), 0u);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(count(nan, -100), 0u);

    // Damaged numbers and unknown kinds build nothing.
    EXPECT_TRUE(build({item(5, 0, 0, nan), item(0, 0, 0, 0, std::numeric_limits<double>::infinity()), item(9, 0, 0),
                       item(-1, 0, 0)})
                    .structures.empty());
}

TEST(StructureSetBuild, RoofColourShareOfCells) {
    int counts[9] = {};
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 200; ++j) {
            const std::uint32_t k = kvo::structure_cell_hash(4.0 * i, 4.0 * j) % 10;
            ++counts[k < 6 ? 4 : (k < 8 ? 5 : 8)];
        }
    EXPECT_NEAR(counts[4] / 40000.0, 0.6, 0.02);
    EXPECT_NEAR(counts[5] / 40000.0, 0.2, 0.02);
    EXPECT_NEAR(counts[8] / 40000.0, 0.2, 0.02);
}

Structure bare(std::uint64_t id, double x, double y, double z) {
    Structure s;
    s.id = id;
    s.x = x;
    s.y = y;
    s.z = z;
    return s;
}

TEST(StructureSetOrder, ConstructorSortsBothLists) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Structure> list = {bare(9, 0, 0, 0), bare(2, 5, 1, 0), bare(2, 5, 0, 3), bare(2, 5, 0, 1),
                                   bare(2, -1, 9, 9), bare(1, 0, 0, 0)};
    const StructureSet set(std::move(list), {});
    const std::vector<std::array<double, 4>> want = {
        {1, 0, 0, 0}, {2, -1, 9, 9}, {2, 5, 0, 1}, {2, 5, 0, 3}, {2, 5, 1, 0}, {9, 0, 0, 0}};
    ASSERT_EQ(set.structures.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(set.structures[i].id, static_cast<std::uint64_t>(want[i][0]));
        EXPECT_EQ(set.structures[i].x, want[i][1]);
        EXPECT_EQ(set.structures[i].y, want[i][2]);
        EXPECT_EQ(set.structures[i].z, want[i][3]);
    }
    EXPECT_TRUE(std::is_sorted(set.structures.begin(), set.structures.end(), kvo::structure_before));

    // Received items with NaN positions sort without running off the list.
    std::vector<Structure> damaged;
    for (int i = 0; i < 100; ++i) damaged.push_back(bare(3, i % 3 == 0 ? nan : 100 - i, i % 5 == 0 ? nan : i, 0));
    const StructureSet d(std::move(damaged), {});
    EXPECT_EQ(d.structures.size(), 100u);
    EXPECT_TRUE(std::is_sorted(d.structures.begin(), d.structures.end(), kvo::structure_before));
    EXPECT_FALSE(std::isnan(d.structures.front().x));
    EXPECT_TRUE(std::isnan(d.structures.back().x));

    const auto deck = [](std::vector<float> pts, std::vector<double> h) {
        kvo::DeckLine l;
        l.line.points = std::move(pts);
        l.heights = std::move(h);
        return l;
    };
    std::vector<kvo::DeckLine> decks = {deck({1, 2, 3, 4}, {1}), deck({1, 2}, {5}), deck({1, 2, 3, 4}, {0, 9}),
                                        deck({0, 9}, {})};
    const StructureSet ds({}, std::move(decks));
    ASSERT_EQ(ds.deck_lines.size(), 4u);
    EXPECT_EQ(ds.deck_lines[0].line.points, (std::vector<float>{0, 9}));
    EXPECT_EQ(ds.deck_lines[1].line.points, (std::vector<float>{1, 2}));  // a proper prefix is less
    EXPECT_EQ(ds.deck_lines[2].heights, (std::vector<double>{0, 9}));
    EXPECT_EQ(ds.deck_lines[3].heights, (std::vector<double>{1}));
}

bool same_bytes(const void* a, const void* b, std::size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

void expect_same(const StructureSet& a, const StructureSet& b) {
    ASSERT_EQ(a.structures.size(), b.structures.size());
    for (std::size_t i = 0; i < a.structures.size(); ++i) {
        const Structure& p = a.structures[i];
        const Structure& q = b.structures[i];
        EXPECT_EQ(p.id, q.id);
        EXPECT_EQ(p.x, q.x);
        EXPECT_EQ(p.y, q.y);
        EXPECT_EQ(p.z, q.z);
        EXPECT_EQ(p.radius, q.radius);
        EXPECT_EQ(p.height, q.height);
        ASSERT_EQ(p.vertices.size(), q.vertices.size());
        EXPECT_TRUE(same_bytes(p.vertices.data(), q.vertices.data(), p.vertices.size() * sizeof(kvo::MeshVertex)));
        EXPECT_EQ(p.indices, q.indices);
        ASSERT_EQ(p.hulls.size(), q.hulls.size());
        for (std::size_t h = 0; h < p.hulls.size(); ++h) {
            ASSERT_EQ(p.hulls[h].size(), q.hulls[h].size());
            for (std::size_t k = 0; k < p.hulls[h].size(); ++k) {
                EXPECT_EQ(p.hulls[h][k].nx, q.hulls[h][k].nx);
                EXPECT_EQ(p.hulls[h][k].d, q.hulls[h][k].d);
                EXPECT_EQ(p.hulls[h][k].joined, q.hulls[h][k].joined);
            }
        }
    }
    ASSERT_EQ(a.deck_lines.size(), b.deck_lines.size());
    for (std::size_t i = 0; i < a.deck_lines.size(); ++i) {
        EXPECT_EQ(a.deck_lines[i].line.points, b.deck_lines[i].line.points);
        EXPECT_EQ(a.deck_lines[i].heights, b.deck_lines[i].heights);
        EXPECT_EQ(a.deck_lines[i].ramp, b.deck_lines[i].ramp);
    }
}

TEST(StructureSetBuild, SameRegionGivesIdenticalSortedSets) {
    std::vector<Landmark> marks = {item(0, 10, 10), item(1, -200, 100), item(2, 50, -60, 0, 5), item(3, 80, 80),
                                   item(4, -90, -90), item(5, 300, 0, 120, 6), item(6, kNaveX, kNaveY)};
    Landmark church2 = item(6, 400, 410);
    church2.denomination = 1;
    marks.push_back(church2);
    const kvo::BuildingSet buildings(std::vector<Building>{box(0, 0, 10, 20), box(390, 400, 20, 20)}, FlatGround{});
    // A road bridge across a road, and the road under it.
    kvo::BridgeInput bridges;
    kvo::RoadLine deck;
    deck.road_class = 8;
    deck.width = 8;
    deck.bridge_layer = 1;
    deck.points = {-100, 200, 100, 200};
    bridges.bridges.push_back(deck);
    kvo::RoadLine road;
    road.road_class = 1;
    road.width = 6;
    road.points = {0, 100, 0, 300};
    bridges.lines.push_back(road);
    const kvo::Terrain terrain = flat_terrain();

    StructureSet a, b;
    std::thread t1([&] { a = StructureSet::build(marks, bridges, buildings, terrain, 0, 0, 1000); });
    std::thread t2([&] { b = StructureSet::build(marks, bridges, buildings, terrain, 0, 0, 1000); });
    t1.join();
    t2.join();
    EXPECT_GT(a.structures.size(), marks.size());  // the bridge adds its pieces
    EXPECT_FALSE(a.deck_lines.empty());
    EXPECT_TRUE(std::is_sorted(a.structures.begin(), a.structures.end(), kvo::structure_before));
    EXPECT_TRUE(std::is_sorted(a.deck_lines.begin(), a.deck_lines.end(), kvo::deck_line_before));
    expect_same(a, b);

    // The order of the input's distinct landmarks does not change the sorted set.
    std::vector<Landmark> reversed(marks.rbegin(), marks.rend());
    expect_same(a, StructureSet::build(reversed, bridges, buildings, terrain, 0, 0, 1000));
}

}  // namespace
