/*
 * Checks how houses are derived from hashed parcels, turned into solids and gathered around a
 * viewpoint. The early tests call the free functions directly; the later ones give a Houses object
 * a region and call update with a position, a terrain and a radius, then compare its items with
 * its solids index by index. Positions go in as north, east, down, while a house stores x as east
 * and z as minus north, so signs flip between the two. The last test compares the source with a
 * slower scan written out here, field by field and in the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <tuple>
#include <vector>

#include "testing/forest_fixture.hpp"
#include "model/cover_class.hpp"
#include "nature/cell_hash.hpp"
#include "nature/houses.hpp"

namespace {

using zwnature::raster;
using zwnature::region;
using zwnature::terrain_of;

TEST(HouseParcel, StreetsAndRanges) {
    EXPECT_FALSE(kvo::house_parcel(4, 0).occupied);
    EXPECT_FALSE(kvo::house_parcel(-1, 0).occupied);
    EXPECT_FALSE(kvo::house_parcel(0, 3).occupied);
    EXPECT_FALSE(kvo::house_parcel(2, -1).occupied);
    // Both coordinates are on a street here: -6 wraps to column 4 of 5, and 7 to row 3 of 4.
    EXPECT_FALSE(kvo::house_parcel(-6, 7).occupied);
    EXPECT_EQ(kvo::house_parcel(0, 0).occupied, kvo::hash01(0, 0, 45) > 0.12 ? 1 : 0);
    int occupied = 0, flat = 0;
    for (int lv = -20; lv < 20; ++lv)
        for (int lu = -20; lu < 20; ++lu) {
            const kvo::HouseParcel p = kvo::house_parcel(lu, lv);
            // C++ keeps the sign of the dividend in %, so -6 % 5 is -1; adding 5 and reducing
            // again gives 4, which keeps the street pattern regular across zero.
            const bool street = ((lu % 5) + 5) % 5 == 4 || ((lv % 4) + 4) % 4 == 3;
            EXPECT_EQ(p.occupied, !street && kvo::hash01(lu, lv, 45) > 0.12 ? 1 : 0);
            occupied += p.occupied;
            // The ranges are checked for streets and empty parcels too, so the shape fields have
            // to be filled in whether or not a house stands there.
            EXPECT_GE(p.width, 7);
            EXPECT_LT(p.width, 12);
            EXPECT_GE(p.depth, 5.5);
            EXPECT_LT(p.depth, 9);
            // The house stays inside its 16 m by 13 m parcel.
            EXPECT_GE(p.offset_u, 0);
            EXPECT_LE(p.offset_u + p.width, 16 + 1e-12);
            EXPECT_GE(p.offset_v, 0);
            EXPECT_LE(p.offset_v + p.depth, 13 + 1e-12);
            EXPECT_GE(p.roof, 0);
            EXPECT_LE(p.roof, 3);
            EXPECT_EQ(p.variation, kvo::hash01(lu, lv, 47));
            if (p.roof == 3) {
                ++flat;
                EXPECT_GE(p.storeys, 2);
            }
            EXPECT_GE(p.storeys, 1);
            EXPECT_LE(p.storeys, 3);
        }
    // Of the 1600 parcels, 32 columns by 30 rows are off the streets, which makes 960. An even
    // hash would leave about 88% of them, some 845, so 700 allows for an uneven one.
    EXPECT_GT(occupied, 700);
    EXPECT_GT(flat, 0);
}

TEST(HouseParcel, Yaw) {
    for (int b = -5; b < 5; ++b) {
        const double y = kvo::house_yaw(b, -b * 3);
        EXPECT_EQ(y, kvo::hash01(b, -b * 3, 40) * 1.5708);
        EXPECT_GE(y, 0);
        EXPECT_LT(y, 1.5708);
    }
}

// Builds a 10 m by 7 m house turned by 0.4 rad, where only the position and the roof height vary.
// A roof of 0 means no gable. The turn is neither 0 nor a quarter, so swapped axes or a wrong sign
// show up in the plane tests.
kvo::House flat_house(double north, double east, double roof) {
    kvo::House h;
    h.x = east;
    h.z = -north;
    h.yaw_cos = std::cos(0.4);
    h.yaw_sin = std::sin(0.4);
    h.width = 10;
    h.depth = 7;
    h.base = 0.3;
    h.wall_height = 6.4;
    h.roof_height = roof;
    return h;
}

TEST(HouseSolid, Ids) {
    // The expected ids hold north and east in tenths of a metre, rounded, in 24 bits each, with
    // north above east. Here north -0.4 rounds to 0 and east 0.6 rounds to 1.
    EXPECT_EQ(kvo::house_solid(flat_house(-0.04, 0.06, 0)).id, (8ull << 60) + 1);
    // North is -1 tenth, which wraps to all ones in its 24 bits and must not borrow from the
    // leading 8.
    EXPECT_EQ(kvo::house_solid(flat_house(-0.1, 0, 0)).id, (8ull << 60) + ((1ull << 24) - 1) * (1ull << 24));
    // Halves round away from zero: 2.5 becomes 3, and -0.5 becomes -1, stored as 0xFFFFFF.
    EXPECT_EQ(kvo::house_solid(flat_house(0.25, -0.05, 0)).id, (8ull << 60) + (3ull << 24) + 0xFFFFFFull);
    EXPECT_EQ(kvo::solid_id_top4(kvo::house_solid(flat_house(1234.5, -987.6, 2)).id), 8u);
}

// Inside every plane of a convex part, within a tolerance.
bool inside(const std::vector<kvo::HullPlane>& part, double n, double e, double d, double tol = 1e-9) {
    // A part is the intersection of its half-spaces, so one plane with the point beyond it settles
    // the answer. A part with no planes would hold every point.
    for (const auto& p : part)
        if (p.nx * n + p.ny * e + p.nz * d > p.d + tol) return false;
    return true;
}

TEST(HouseSolid, BoxAndGable) {
    const kvo::House h = flat_house(30, -20, 2.45);
    const kvo::SolidObject s = kvo::house_solid(h);
    EXPECT_EQ(s.x, 30);
    EXPECT_EQ(s.y, -20);
    EXPECT_EQ(s.z, 0.3);
    EXPECT_DOUBLE_EQ(s.radius, 0.5 * std::hypot(10, 7));
    EXPECT_DOUBLE_EQ(s.height, 6.4 + 2.45);
    ASSERT_EQ(s.convexes.size(), 2u);
    ASSERT_EQ(s.convexes[0].size(), 6u);
    // Five planes bound a ridged prism: the underside, two slopes and two gable ends.
    ASSERT_EQ(s.convexes[1].size(), 5u);
    const double c = h.yaw_cos, sn = h.yaw_sin;
    // Width axis (s, c), depth axis (-c, s) in (north, east).
    const auto at = [&](double u, double v, double down) {
        return std::tuple<double, double, double>{30 + u * sn - v * c, -20 + u * c + v * sn, down};
    };
    for (const auto& part : s.convexes)
        for (const auto& p : part) {
            // With unit normals a plane's d is a distance in metres, and so is the tolerance used
            // by inside().
            EXPECT_NEAR(std::hypot(p.nx, p.ny, p.nz), 1.0, 1e-12);
            EXPECT_EQ(p.joined, 0);
        }
    // Walls: from down 0.3 up to -6.1, 10 m along the width axis, 7 m along the depth axis.
    const auto& box = s.convexes[0];
    // These are the eight corners of the box pulled in by 1 cm, so a box that is too small,
    // shifted or turned the wrong way loses at least one of them.
    for (double u : {-4.99, 4.99})
        for (double v : {-3.49, 3.49})
            for (double d : {0.29, -6.09}) {
                auto [n, e, dd] = at(u, v, d);
                EXPECT_TRUE(inside(box, n, e, dd)) << u << " " << v << " " << d;
            }
    // Each point is 1 cm past one face and well within the others, so a single plane has to reject
    // it.
    for (auto [u, v, d] : {std::tuple{5.01, 0.0, -1.0}, {0.0, 3.51, -1.0}, {0.0, 0.0, 0.31}, {0.0, 0.0, -6.11}}) {
        auto [n, e, dd] = at(u, v, d);
        EXPECT_FALSE(inside(box, n, e, dd)) << u << " " << v << " " << d;
    }
    // Roof: the ridge along the width axis over the centre line, 2.45 m above the eaves.
    const auto& roof = s.convexes[1];
    // Down coordinates shrink upwards: the eaves are at -6.1 and the ridge at -6.1 - 2.45 = -8.55.
    const double eaves = 0.3 - 6.4;
    for (double u : {-4.9, 0.0, 4.9}) {
        auto [n, e, d] = at(u, 0, eaves - 2.44);
        EXPECT_TRUE(inside(roof, n, e, d));
        auto [n2, e2, d2] = at(u, 0, eaves - 2.46);
        EXPECT_FALSE(inside(roof, n2, e2, d2));
        for (double v : {-3.49, 3.49}) {
            // The slope climbs 2.45 m over 3.5 m, or 0.7 m per metre. One centimetre in from the
            // edge the roof is therefore 7 mm above the eaves: 1 mm up is still inside, 10 cm up
            // is not.
            auto [n3, e3, d3] = at(u, v, eaves - 0.001);
            EXPECT_TRUE(inside(roof, n3, e3, d3));
            auto [n4, e4, d4] = at(u, v, eaves - 0.1);
            EXPECT_FALSE(inside(roof, n4, e4, d4));
        }
    }
    // A flat roof has the box only, and its height is the walls'.
    const kvo::SolidObject f = kvo::house_solid(flat_house(30, -20, 0));
    EXPECT_EQ(f.convexes.size(), 1u);
    EXPECT_EQ(f.height, 6.4);
}

// Gives each test its own region of cover class 50 and the terrain made from it. patch must stay
// declared before terrain, because members are initialised in that order and terrain's initialiser
// dereferences patch.
class HouseSource : public ::testing::Test {
protected:
    std::shared_ptr<kvo::WorldPatch> patch = region(50);
    kvo::Terrain terrain = terrain_of(*patch);
    // The returned source has its region but has not been updated, so the first update in a test
    // brings generation to 1.
    kvo::Houses make() {
        kvo::Houses h;
        h.set_data(patch);
        return h;
    }
};

TEST_F(HouseSource, FlatBuiltUpLand) {
    kvo::Houses h = make();
    h.update({12, -7, 0}, terrain, 120);
    ASSERT_GT(h.items.size(), 20u);
    ASSERT_EQ(h.items.size(), h.solids().size());
    EXPECT_EQ(h.generation(), 1u);
    std::set<std::uint64_t> ids;
    for (std::size_t k = 0; k < h.items.size(); ++k) {
        const kvo::House& x = h.items[k];
        const kvo::HouseParcel p = kvo::house_parcel(x.parcel_u, x.parcel_v);
        ASSERT_TRUE(p.occupied);
        // The viewpoint 12 north, -7 east is x = -7, z = -12, hence the plus signs. The reach is
        // the radius of 120 m plus a 10 m margin.
        EXPECT_LE(std::hypot(x.x + 7, x.z + 12), 130);
        EXPECT_EQ(x.base, 0.3);
        // On level ground the corners add nothing, leaving 0.3 m below and 0.3 m above it: two
        // storeys give 5.8 + 0.6 = 6.4 m.
        EXPECT_DOUBLE_EQ(x.wall_height, p.storeys * 2.9 + 0.6);
        EXPECT_EQ(x.roof_height, p.roof == 3 ? 0 : 0.35 * p.depth);
        // The house belongs to the block it stands in, on that block's parcel grid.
        const int bx = static_cast<int>(std::floor(x.x / 400)), bz = static_cast<int>(std::floor(x.z / 400));
        const double yaw = kvo::house_yaw(bx, bz);
        EXPECT_EQ(x.yaw_cos, std::cos(yaw));
        EXPECT_EQ(x.yaw_sin, std::sin(yaw));
        // Turns the centre back into the block's parcel axes, where parcels are 16 m by 13 m.
        // Parcel 2 with offset 3 and width 10 would have its centre at u = 32 + 3 + 5 = 40.
        const double u = x.x * x.yaw_cos - x.z * x.yaw_sin, v = x.x * x.yaw_sin + x.z * x.yaw_cos;
        EXPECT_NEAR(u, x.parcel_u * 16 + p.offset_u + 0.5 * p.width, 1e-9);
        EXPECT_NEAR(v, x.parcel_v * 13 + p.offset_v + 0.5 * p.depth, 1e-9);
        const kvo::SolidObject& s = h.solids()[k];
        EXPECT_EQ(s.id, kvo::house_solid(x).id);
        ids.insert(s.id);
        if (p.storeys == 2) {
            // The box spans down coordinates from 0.3 up to -6.1.
            EXPECT_EQ(s.convexes[0][4].d, 0.3);
            // This plane faces up, so its d is the negated down coordinate of the wall top: -(0.3
            // - 6.4) = 6.1.
            EXPECT_NEAR(s.convexes[0][5].d, 6.1, 1e-12);
        }
    }
    // The set drops repeats, so equal sizes mean that no two houses share an id and none was taken
    // twice.
    EXPECT_EQ(ids.size(), h.items.size());
}

TEST_F(HouseSource, RebuildRule) {
    kvo::Houses h = make();
    h.update({0, 0, 0}, terrain, 0);
    EXPECT_EQ(h.generation(), 1u);
    // Radius 0 still takes houses within 10 m.
    kvo::Houses wide = make();
    wide.update({0, 0, 0}, terrain, 60);
    std::size_t near = 0;
    for (const kvo::House& x : wide.items) near += std::hypot(x.x, x.z) <= 10;
    EXPECT_EQ(h.items.size(), near);
    h.update({1.9, 0, 0}, terrain, 0);
    EXPECT_EQ(h.generation(), 1u);
    // The distance counts from the point of the last build, not of the last call: from 1.9 it
    // would be only 0.1 m. Exactly 2 m is enough to rebuild.
    h.update({2.0, 0, 0}, terrain, 0);
    EXPECT_EQ(h.generation(), 2u);
    h.update({2.0, 0, 0}, terrain, 30);  // a grown reach rebuilds
    EXPECT_EQ(h.generation(), 3u);
    // Position and reach stay the same here, so only the invalidation can cause the new
    // generation.
    h.invalidate();
    h.update({2.0, 0, 0}, terrain, 30);
    EXPECT_EQ(h.generation(), 4u);
    h.set_enabled(false);
    // Switching off empties both lists through a counted rebuild, so a user watching the
    // generation notices that the houses are gone.
    h.update({2.0, 0, 0}, terrain, 30);
    EXPECT_EQ(h.generation(), 5u);
    EXPECT_TRUE(h.items.empty());
    EXPECT_TRUE(h.solids().empty());
    // No region: still a rebuild, nothing found.
    kvo::Houses none;
    none.update({0, 0, 0}, terrain, 50);
    EXPECT_EQ(none.generation(), 1u);
    EXPECT_TRUE(none.solids().empty());
    EXPECT_TRUE(none.parts_at(0, {}).empty());
}

TEST(HouseSourceCover, OnlyClass50AndAwayFromRoads) {
    for (std::uint8_t c : {51, 30, 10}) {
        const auto p = region(c);
        kvo::Houses h;
        h.set_data(p);
        h.update({0, 0, 0}, terrain_of(*p), 150);
        // The cast prints the class as a number; a std::uint8_t would be streamed as a character.
        EXPECT_TRUE(h.items.empty()) << int(c);
    }
    auto p = region(50);
    const kvo::Terrain t = terrain_of(*p);
    // A distance value of 179 still counts as too near a road, and 180 below is the first that
    // allows houses.
    p->roads = raster(179);
    kvo::Houses near_road;
    near_road.set_data(p);
    near_road.update({0, 0, 0}, t, 150);
    EXPECT_TRUE(near_road.items.empty());
    auto q = region(50);
    q->roads = raster(180);
    kvo::Houses clear;
    clear.set_data(q);
    clear.update({0, 0, 0}, t, 150);
    EXPECT_FALSE(clear.items.empty());
    // An empty cover grid gives nothing.
    auto bare = region(0);
    kvo::Houses none;
    none.set_data(bare);
    none.update({0, 0, 0}, t, 150);
    EXPECT_TRUE(none.items.empty());
}

TEST(HouseSourceCover, SlopedGroundRaisesTheWalls) {
    const auto p = region(50, 20);
    const kvo::Terrain t = terrain_of(*p);
    kvo::Houses h;
    h.set_data(p);
    h.update({0, 0, 0}, t, 80);
    ASSERT_FALSE(h.items.empty());
    const double g = std::tan(20 * 3.141592653589793 / 180);
    for (const kvo::House& x : h.items) {
        const kvo::HouseParcel L = kvo::house_parcel(x.parcel_u, x.parcel_v);
        // Ground rises eastwards: height = g * east; corners spread over the footprint's east extent.
        const double spread = g * (std::fabs(x.width * x.yaw_cos) + std::fabs(x.depth * x.yaw_sin));
        // The ground is a tilted plane, so the lowest corner lies half the spread below the
        // centre.
        const double lowest = g * x.x - spread / 2;
        EXPECT_NEAR(x.base, -(lowest - 0.3), 1e-6);
        // The walls start 0.3 m under the lowest corner, and the storeys count from the highest.
        // Two storeys with a 4.34 m spread need 5.8 + 0.3 + 4.34 + 0.3 = 10.74 m.
        EXPECT_NEAR(x.wall_height, L.storeys * 2.9 + 0.3 + spread + 0.3, 1e-6);
    }
}

// The search as it was first written: every block walks the parcels of the
// whole search square and keeps those inside itself. Kept as the reference
// for the search that visits only the parcels over each block, with its own
// copy of the house a parcel makes on purpose: an independent reference, so
// a change of the source's arithmetic shows here. `block` picks the blocks
// to walk (all by default).
std::vector<kvo::House> full_scan(const kvo::WorldPatch& patch, const kvo::Terrain& terrain, double north,
                                  double east, double radius,
                                  const std::function<bool(std::int64_t, std::int64_t)>& block = {}) {
    // Houses are added by block row, block, parcel row and parcel. The comparison goes index by
    // index, so changing the loop order breaks it even when the houses are the same.
    std::vector<kvo::House> out;
    const auto cell = [](double v) { return kvo::safe_floor_i64(v); };
    const double m = (radius + 8) + 2;
    const double cx = east, cz = -north;
    for (std::int64_t bz = cell((cz - m) / 400), bz1 = cell((cz + m) / 400); bz <= bz1; ++bz)
        for (std::int64_t bx = cell((cx - m) / 400), bx1 = cell((cx + m) / 400); bx <= bx1; ++bx) {
            // An empty std::function tests false, so without a picker no block is skipped.
            if (block && !block(bx, bz)) continue;
            const double yaw = kvo::house_yaw(static_cast<std::int32_t>(bx), static_cast<std::int32_t>(bz));
            const double c = std::cos(yaw), s = std::sin(yaw);
            // Moves the search centre into this block's parcel axes. A rotation keeps distances,
            // so the square of half-side m around it covers the whole search disc.
            const double uc = cx * c - cz * s;
            const double vc = cx * s + cz * c;
            for (std::int64_t lv = cell((vc - m) / 13), lv1 = cell((vc + m) / 13); lv <= lv1; ++lv)
                for (std::int64_t lu = cell((uc - m) * 0.0625), lu1 = cell((uc + m) * 0.0625); lu <= lu1; ++lu) {
                    const auto pu32 = static_cast<std::int32_t>(lu), pv32 = static_cast<std::int32_t>(lv);
                    const kvo::HouseParcel L = kvo::house_parcel(pu32, pv32);
                    if (!L.occupied) continue;
                    // The results are compared for exact equality, so regrouping these sums can
                    // change the last bit and fail the test.
                    const double pu = (static_cast<double>(lu) * 16 + L.offset_u) + 0.5 * L.width;
                    const double pv = (static_cast<double>(lv) * 13 + L.offset_v) + 0.5 * L.depth;
                    const double x = c * pu + s * pv;
                    const double z = -s * pu + c * pv;
                    // Each block has its own grid direction, and its grid runs on past the block's
                    // edges. Keeping a house only in the block that holds its centre stops
                    // neighbouring grids from filling the same ground.
                    if (cell(x / 400) != bx || cell(z / 400) != bz) continue;
                    if (std::hypot(x - cx, z - cz) > m) continue;
                    if (patch.cover_at(x, z) != kvo::cover_class::built_up) continue;
                    if (patch.roads && patch.roads->distance_at(-z, x) <= 179) continue;
                    // The limits start beyond any real height, so the first corner replaces both.
                    double hmax = -1e18, hmin = 1e18;
                    for (const double su : {1.0, -1.0})
                        for (const double sv : {1.0, -1.0}) {
                            const double xk = x + su * (0.5 * L.width * c) + sv * (0.5 * L.depth * s);
                            const double zk = z - su * (0.5 * L.width * s) + sv * (0.5 * L.depth * c);
                            // The negated sample is a height counted upwards, so hmax belongs to
                            // the highest corner and hmin to the lowest.
                            const double hk = -terrain.sample(-zk, xk).height;
                            hmax = std::max(hmax, hk);
                            hmin = std::min(hmin, hk);
                        }
                    kvo::House h;
                    h.parcel_u = pu32;
                    h.parcel_v = pv32;
                    h.x = x;
                    h.z = z;
                    h.yaw_cos = c;
                    h.yaw_sin = s;
                    h.width = L.width;
                    h.depth = L.depth;
                    h.base = -(hmin - 0.3);
                    h.wall_height = (L.storeys * 2.9 + 0.3) + (hmax - (hmin - 0.3));
                    h.roof_height = L.roof == 3 ? 0 : 0.35 * L.depth;
                    out.push_back(h);
                }
        }
    return out;
}

// Packs the fields into a tuple so that one comparison covers them all, with exact equality for
// the doubles. A field not listed here goes unchecked.
auto fields(const kvo::House& h) {
    return std::tuple(h.parcel_u, h.parcel_v, h.x, h.z, h.yaw_cos, h.yaw_sin, h.width, h.depth, h.base,
                      h.wall_height, h.roof_height);
}

// A 12 km region: built-up patches among grass on rolling ground, and a road
// raster whose distance bytes vary from node to node.
std::shared_ptr<kvo::WorldPatch> town() {
    auto p = region(50, 0, 161, 75);
    for (int r = 0; r < 161; ++r)
        for (int c = 0; c < 161; ++c) {
            const std::size_t at = static_cast<std::size_t>(r) * 161 + c;
            // Integer division makes patches of 3 rows by 2 columns, and every third one along a
            // row turns to grass: columns 0 and 1 of row 0 do, columns 2 to 5 do not.
            if ((r / 3 + c / 2) % 3 == 0) p->cover[at] = 30;
            p->down[at] = -15 * std::sin(r * 0.21) * std::cos(c * 0.17);
        }
    // Copies the raster so that its bytes can be rewritten below.
    auto roads = std::make_shared<kvo::RoadMap>(*raster(255, 3000));
    for (std::size_t i = 0; i < roads->coarse.dist.size(); ++i)
        roads->coarse.dist[i] = static_cast<std::uint8_t>(150 + (i * 2654435761u >> 7) % 100);
    p->roads = roads;
    return p;
}

TEST(HouseSourceScan, SameHousesAsTheFullScan) {
    const auto p = town();
    const kvo::Terrain t = terrain_of(*p);
    const double centres[][2] = {{0, 0}, {1234.5, -987.25}, {-2999.9, 2500.7}, {4400, -5100}};
    for (const auto& [n, e] : centres) {
        for (double radius : {40.0, 160.0, 555.0, 1500.0, 5000.0}) {
            kvo::Houses h;
            h.set_data(p);
            h.update({n, e, 0}, t, radius);
            ASSERT_EQ(h.items.size(), h.solids().size());
            // At 5000 m the full scan walks a few blocks only: the centre's,
            // corners of the search square and blocks cut by the disc's edge.
            const double cz = -n, cx = e, m = radius + 10;
            const auto picked = [&](std::int64_t bx, std::int64_t bz) {
                if (radius < 5000) return true;
                const std::int64_t x0 = kvo::safe_floor_i64((cx - m) / 400), x1 = kvo::safe_floor_i64((cx + m) / 400);
                const std::int64_t z0 = kvo::safe_floor_i64((cz - m) / 400), z1 = kvo::safe_floor_i64((cz + m) / 400);
                const std::int64_t xc = kvo::safe_floor_i64(cx / 400), zc = kvo::safe_floor_i64(cz / 400);
                return (bx == xc && bz == zc) || (bx == x0 && bz == z0) || (bx == x1 && bz == zc) ||
                       (bx == xc && bz == z1) || (bx == x0 + 2 && bz == zc + 1) || (bx == xc - 3 && bz == z0 + 1);
            };
            // The same picker filters the houses from the source below, so both lists cover the
            // same blocks.
            const std::vector<kvo::House> want = full_scan(*p, t, n, e, radius, picked);
            std::vector<kvo::House> got;
            for (const kvo::House& x : h.items) {
                const std::int64_t bx = kvo::safe_floor_i64(x.x / 400), bz = kvo::safe_floor_i64(x.z / 400);
                if (picked(bx, bz)) got.push_back(x);
            }
            ASSERT_EQ(got.size(), want.size()) << n << " " << e << " " << radius;
            for (std::size_t k = 0; k < want.size(); ++k)
                ASSERT_EQ(fields(got[k]), fields(want[k])) << n << " " << e << " " << radius << " house " << k;
            if (radius == 1500) {
                // Guards against a match between two nearly empty lists.
                EXPECT_GT(want.size(), 1000u);
            }
            // Each solid is the solid of its house.
            for (std::size_t k = 0; k < h.items.size(); k += 97)
                EXPECT_EQ(h.solids()[k].id, kvo::house_solid(h.items[k]).id);
        }
    }
}

}  // namespace
