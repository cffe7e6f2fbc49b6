/*
 * Derives houses from block and parcel indices and turns each into a collision solid. An update
 * walks the 400 m blocks under a square around the centre, narrows each to the parcels over its
 * part of that square, and drops parcels by occupancy, block, distance, cover and road. Terrain
 * heights at the four corners of a remaining house then set its base and walls. Houses and solids
 * are appended together, so one index serves both lists.
 */
#include "nature/houses.hpp"

#include <algorithm>
#include <cmath>

#include "map/road_map.hpp"
#include "model/cover_class.hpp"
#include "nature/cell_hash.hpp"

namespace kvo {

namespace {

// Gives 0..m-1 for negative a too: floor_mod(-1, 5) is 4 where % gives -1, so the street pattern
// continues unbroken across index 0.
std::int32_t floor_mod(std::int32_t a, std::int32_t m) {
    const std::int32_t r = a % m;
    return r < 0 ? r + m : r;
}

std::int64_t cell(double v) { return safe_floor_i64(v); }

// The parcel columns (or rows) whose houses can lie in [lo, hi] along the
// parcel axis, pitch metres apart: a house centre lies inside its own
// parcel, and one parcel more on each side absorbs the rounding of the turn.
void parcel_span(double lo, double hi, double pitch, std::int64_t& first, std::int64_t& last) {
    // The range passed in can only shrink; if the two do not overlap, first ends up above last and
    // the caller's loop runs zero times.
    first = std::max(first, cell(lo / pitch) - 1);
    last = std::min(last, cell(hi / pitch) + 1);
}

// Parcels in every fifth column and fourth row are the streets between groups
// of 4 by 3 parcels; any other parcel is built on by its hash.
bool parcel_occupied(std::int32_t lu, std::int32_t lv) {
    if (floor_mod(lu, 5) == 4 || floor_mod(lv, 4) == 3) return false;
    return hash01(lu, lv, 45) > 0.12;
}

}  // namespace

// Each property draws with its own seed, so changing one leaves the others as they were. The
// offsets spread the house over the room left in its parcel: a width of 10 leaves 6 of the 16 m,
// so offset_u lies in [0, 6).
HouseParcel house_parcel(std::int32_t lu, std::int32_t lv) {
    const auto h = [&](std::uint32_t seed) { return hash01(lu, lv, seed); };
    HouseParcel p;
    p.width = 5 * h(41) + 7;
    p.depth = 3.5 * h(42) + 5.5;
    p.offset_u = (16 - p.width) * h(43);
    p.offset_v = (13 - p.depth) * h(44);
    const double r = h(46);
    // The thresholds give roofs 0, 1, 2 and 3 to about 40, 22, 28 and 10 percent of the parcels.
    p.roof = r < 0.4 ? 0 : r < 0.62 ? 1 : r < 0.9 ? 2 : 3;
    p.variation = h(47);
    const double st = h(48);
    // A flat-roofed house has at least two storeys; the others may have one.
    if (p.roof == 3)
        p.storeys = st < 0.6 ? 2 : 3;
    else
        p.storeys = st < 0.55 ? 1 : st < 0.88 ? 2 : 3;
    p.occupied = parcel_occupied(lu, lv) ? 1 : 0;
    return p;
}

double house_yaw(std::int32_t bx, std::int32_t bz) { return hash01(bx, bz, 40) * 1.5708; }

SolidObject house_solid(const House& house) {
    SolidObject o;
    const double n = -house.z, e = house.x;
    const double c = house.yaw_cos, s = house.yaw_sin;
    // G and F are the house centre measured along its width and depth axes, which the plane
    // offsets below need.
    const double G = s * n + c * e;
    const double F = -c * n + s * e;
    const double t = house.base, W = house.wall_height, R = house.roof_height;
    const double w = house.width, dp = house.depth;
    const auto field = [](double v) { return static_cast<std::uint64_t>(solid_round(10.0 * v)) & 0xFFFFFFull; };
    o.id = (kSolidIdHouse << 60) | (field(n) << 24) | field(e);
    o.x = n;
    o.y = e;
    o.z = t;
    o.radius = 0.5 * std::hypot(w, dp);
    o.height = W + R;
    // Each plane is an outward normal and an offset, with the inside where normal times point is
    // at most the offset. Down grows downwards, so the +z plane is the floor at t and the -z plane
    // the wall top at t - W.
    o.convexes.push_back({
        {s, c, 0, 0.5 * w + G, 0},
        {-s, -c, 0, 0.5 * w - G, 0},
        {-c, s, 0, 0.5 * dp + F, 0},
        {c, -s, 0, 0.5 * dp - F, 0},
        {0, 0, 1, t, 0},
        {0, 0, -1, W - t, 0},
    });
    if (R > 0) {
        std::vector<HullPlane> roof = {
            {s, c, 0, 0.5 * w + G, 0},
            {-s, -c, 0, 0.5 * w - G, 0},
            {0, 0, 1, t - W, 0},  // the eaves
        };
        // One slope for each side of the ridge, which runs along the width above the centre line.
        // Both fall by R over half the depth: for a depth of 8 and R = 2.8 that is 2.8 m over 4 m,
        // meeting the wall tops at the eaves. The two width planes above close the gable ends.
        for (const double p : {1.0, -1.0}) {
            const double nx = -c * p * R, ny = s * p * R, nz = -0.5 * dp;
            const double d = p * R * F + 0.5 * dp * R - (t - W) * 0.5 * dp;
            const double L = std::sqrt(nx * nx + ny * ny + nz * nz);
            roof.push_back({nx / L, ny / L, nz / L, d / L, 0});
        }
        o.convexes.push_back(std::move(roof));
    }
    return o;
}

void Houses::update(const Vec3& centre, const Terrain& terrain, double radius) {
    if (!begin_rebuild(centre, radius)) return;
    ++generation_;
    solids_.clear();
    items.clear();
    if (!enabled_ || !data_ || data_->cover.empty()) return;
    // A damaged centre or radius finds nothing rather than scanning an unbounded range.
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(radius)) return;
    const WorldPatch& patch = *data_;
    const double m = (radius + 8) + 2;
    const double cx = centre.y, cz = -centre.x;
    for (std::int64_t bz = cell((cz - m) / 400), bz1 = cell((cz + m) / 400); bz <= bz1; ++bz)
        for (std::int64_t bx = cell((cx - m) / 400), bx1 = cell((cx + m) / 400); bx <= bx1; ++bx) {
            const double yaw = house_yaw(static_cast<std::int32_t>(bx), static_cast<std::int32_t>(bz));
            const double c = std::cos(yaw), s = std::sin(yaw);
            // The parcel axes are turned about the origin of the region, not the block's corner,
            // so lu and lv count from there.
            const double uc = cx * c - cz * s;
            const double vc = cx * s + cz * c;
            // Every block draws its parcel grid over the whole search square
            // but keeps only the houses inside itself: only the parcels over
            // the block's part of the square can give one. Its corners, turned
            // into the parcel axes, bound those parcels.
            const double x0 = std::max(cx - m, static_cast<double>(bx) * 400);
            const double x1 = std::min(cx + m, static_cast<double>(bx + 1) * 400);
            const double z0 = std::max(cz - m, static_cast<double>(bz) * 400);
            const double z1 = std::min(cz + m, static_cast<double>(bz + 1) * 400);
            if (!(x0 <= x1 && z0 <= z1)) continue;
            const double us[4] = {x0 * c - z0 * s, x1 * c - z0 * s, x0 * c - z1 * s, x1 * c - z1 * s};
            const double vs[4] = {x0 * s + z0 * c, x1 * s + z0 * c, x0 * s + z1 * c, x1 * s + z1 * c};
            std::int64_t lv0 = cell((vc - m) / 13), lv1 = cell((vc + m) / 13);
            std::int64_t lu0 = cell((uc - m) * 0.0625), lu1 = cell((uc + m) * 0.0625);
            parcel_span(*std::min_element(vs, vs + 4), *std::max_element(vs, vs + 4), 13, lv0, lv1);
            parcel_span(*std::min_element(us, us + 4), *std::max_element(us, us + 4), 16, lu0, lu1);
            for (std::int64_t lv = lv0; lv <= lv1; ++lv)
                for (std::int64_t lu = lu0; lu <= lu1; ++lu) {
                    const auto pu32 = static_cast<std::int32_t>(lu), pv32 = static_cast<std::int32_t>(lv);
                    if (!parcel_occupied(pu32, pv32)) continue;
                    const HouseParcel L = house_parcel(pu32, pv32);
                    const double pu = (static_cast<double>(lu) * 16 + L.offset_u) + 0.5 * L.width;
                    const double pv = (static_cast<double>(lv) * 13 + L.offset_v) + 0.5 * L.depth;
                    // Turns the house centre back from the parcel axes to east and -north, the
                    // inverse of the turn that gave uc and vc.
                    const double x = c * pu + s * pv;
                    const double z = -s * pu + c * pv;
                    // Each block keeps only the houses that fall inside it.
                    if (cell(x / 400) != bx || cell(z / 400) != bz) continue;
                    if (std::hypot(x - cx, z - cz) > m) continue;
                    if (patch.cover_at(x, z) != cover_class::built_up) continue;
                    // Without a road raster the houses are kept, whatever roads there may be.
                    if (patch.roads && patch.roads->distance_at(-z, x) <= 179) continue;
                    double hmax = -1e18, hmin = 1e18;
                    for (const double su : {1.0, -1.0})
                        for (const double sv : {1.0, -1.0}) {
                            const double xk = x + su * (0.5 * L.width * c) + sv * (0.5 * L.depth * s);
                            const double zk = z - su * (0.5 * L.width * s) + sv * (0.5 * L.depth * c);
                            // Negated to heights that grow upwards, so hmax is the highest corner
                            // and hmin the lowest.
                            const double hk = -terrain.sample(-zk, xk).height;
                            hmax = std::max(hmax, hk);
                            hmin = std::min(hmin, hk);
                        }
                    House h;
                    h.parcel_u = pu32;
                    h.parcel_v = pv32;
                    h.x = x;
                    h.z = z;
                    h.yaw_cos = c;
                    h.yaw_sin = s;
                    h.width = L.width;
                    h.depth = L.depth;
                    h.base = -(hmin - 0.3);
                    // The walls grow by the ground's rise so that the storeys count from the
                    // highest corner. With corners from 10 to 11 m and two storeys, the floor is
                    // at 9.7 and the walls are 6.1 + 1.3 = 7.4 m, ending at 17.1, which is 6.1
                    // above the highest corner.
                    h.wall_height = (L.storeys * 2.9 + 0.3) + (hmax - (hmin - 0.3));
                    h.roof_height = L.roof == 3 ? 0 : 0.35 * L.depth;
                    items.push_back(h);
                    solids_.push_back(house_solid(h));
                }
        }
}

}  // namespace kvo
