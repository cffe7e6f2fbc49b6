/*
 * Answers spatial questions about a region and its terrain: a cut of the height grid, the trees,
 * rocks, props and houses near a point, and how far a line runs unobstructed. The functions keep
 * no state between calls and take no locks, so the caller must keep the objects alive for the
 * call. Input is checked first, and unusable input gives an empty answer, or 1.0 for the line.
 * Engine points have x to the east and z to the south, so north is -z, and heights are stored
 * downwards, so an engine y is the negated value. Object lists are flat floats whose record layout
 * is the order of the values at each put call.
 */
#include "native/world_queries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/cover_class.hpp"
#include "model/footprint.hpp"
#include "util/number_text.hpp"
#include "native/building_draw.hpp"
#include "nature/houses.hpp"
#include "nature/rock_placement.hpp"
#include "nature/street_props.hpp"
#include "nature/tree_placement.hpp"

namespace kvo::world_queries {
namespace {

bool finite_all(std::initializer_list<double> values) {
    for (const double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// A usable engine point (x, z): finite and within reach of the origin.
bool usable_point(double x, double z) { return finite_all({x, z}) && std::hypot(x, z) <= kMaxQueryDistance; }

// Only the upper side is bounded: a negative reach passes, and a caller that cannot use one has to
// test for it, as trees_near does.
bool usable_reach(double r) { return std::isfinite(r) && r <= kMaxQueryReach; }

void put(std::vector<float>& out, std::initializer_list<double> values) {
    for (const double v : values) out.push_back(static_cast<float>(v));
}

void append_fixed3(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";  // keeps the text valid JSON for a damaged grid
        return;
    }
    append_fixed(out, v, 3);
}

// floor(v / cell) as an integer; the callers have bounded v.
std::int64_t cell_floor(double v, double cell) { return static_cast<std::int64_t>(std::floor(v / cell)); }
// Halves round away from zero, so 2.5 cells become 3 and -2.5 become -3.
std::int64_t cell_round(double v, double cell) { return static_cast<std::int64_t>(std::round(v / cell)); }

}  // namespace

// Cuts a square of at most size nodes a side around the point and writes it as JSON members. The
// cut is shifted to stay inside the grid, so n0 and e0 in the text give its real centre, which
// near an edge is not the point asked for.
std::string ground(const WorldPatch* patch, double north, double east, std::int64_t size) {
    std::string out;
    if (!patch || size <= 1 || !usable_point(east, north)) return out;
    const std::int64_t n = patch->size;
    const double h = patch->step;
    // Comparing the height count with n * n ensures that each index i * n + j below lies inside
    // down.
    if (n < 1 || !(std::isfinite(h) && h > 0) || !finite_all({patch->n0, patch->e0}) ||
        patch->down.size() < static_cast<std::size_t>(n * n))
        return out;
    const std::int64_t c = std::min(size, n);
    const std::int64_t m = (n - 1) / 2, k = c / 2;
    // Clamped while still a double: a point far outside never reaches an
    // integer conversion that overflows.
    const auto origin = [&](double offset) {
        // With n = 101, h = 1 and c = 11, m is 50 and k is 5, so a point at the grid's centre
        // starts at node 45. The upper limit n - c keeps the last row and column inside the grid.
        const double v = std::round(offset / h) + static_cast<double>(m - k);
        return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(n - c)));
    };
    const std::int64_t i0 = origin(north - patch->n0), j0 = origin(east - patch->e0);
    // A real number on purpose: a grid with an even node count has its centre between two nodes,
    // 1.5 for n = 4.
    const double half = static_cast<double>(n - 1) / 2.0;
    const double centre_n = patch->n0 - half * h + static_cast<double>(i0) * h + static_cast<double>(c - 1) * h / 2.0;
    const double centre_e = patch->e0 - half * h + static_cast<double>(j0) * h + static_cast<double>(c - 1) * h / 2.0;

    // Room for about nine characters per height; longer numbers only cost a reallocation.
    out.reserve(static_cast<std::size_t>(64 + c * c * 9));
    out += "\"n0\":";
    append_shortest(out, centre_n);
    out += ",\"e0\":";
    append_shortest(out, centre_e);
    out += ",\"step\":";
    append_shortest(out, h);
    out += ",\"size\":";
    append_integer(out, c);
    out += ",\"down\":[";
    for (std::int64_t i = i0; i < i0 + c; ++i) {
        for (std::int64_t j = j0; j < j0 + c; ++j) {
            if (i != i0 || j != j0) out += ',';
            append_fixed3(out, patch->down[static_cast<std::size_t>(i * n + j)]);
        }
    }
    out += ']';
    return out;
}

std::vector<float> trees_near(const WorldPatch* patch, const Terrain* terrain, double x, double z, double lo,
                              double hi) {
    std::vector<float> out;
    if (!patch || !terrain || patch->cover.empty() || !usable_point(x, z) || !std::isfinite(lo) ||
        !usable_reach(hi) || hi < 0)
        return out;
    const double cell = kTreeCell;
    // The distance is measured to the middle of a cell, not to its tree, so the ring is widened by
    // one cell on both sides. Trees slightly outside lo and hi can therefore be returned.
    const double outer = hi + cell, inner = lo - cell;
    const std::int64_t j0 = cell_floor(x - hi, cell), j1 = cell_floor(x + hi, cell);
    const std::int64_t i0 = cell_floor(z - hi, cell), i1 = cell_floor(z + hi, cell);
    for (std::int64_t i = i0; i <= i1; ++i) {
        const double dz = (static_cast<double>(i) + 0.5) * cell - z;
        for (std::int64_t j = j0; j <= j1; ++j) {
            const double d = std::hypot((static_cast<double>(j) + 0.5) * cell - x, dz);
            if (d > outer || d < inner) continue;
            // The column goes in before the row: j counts along x and i along z.
            const TreeCell t = tree_at_cell(*patch, static_cast<std::int32_t>(j), static_cast<std::int32_t>(i));
            if (t.kind == 0) continue;
            const double y = -terrain->sample(-t.z, t.x).height;
            put(out, {static_cast<double>(t.kind), t.height, t.x, t.z, y, t.yaw, t.extra,
                      static_cast<double>(t.variant)});
        }
    }
    return out;
}

// Lists trees in the square from (x, z) to (x + side, z + side) that stand outside wooded cover.
// The upper cell is excluded and both ends round alike, so squares sharing an edge do not list a
// tree twice.
std::vector<float> lone_trees(const WorldPatch* patch, double x, double z, double side) {
    std::vector<float> out;
    if (!patch || patch->cover.empty() || !usable_point(x, z) || !usable_reach(side)) return out;
    const double cell = kTreeCell;
    const std::int64_t i0 = cell_round(z, cell), i1 = cell_round(z + side, cell);
    const std::int64_t j0 = cell_round(x, cell), j1 = cell_round(x + side, cell);
    for (std::int64_t i = i0; i < i1; ++i) {
        for (std::int64_t j = j0; j < j1; ++j) {
            const TreeCell t = tree_at_cell(*patch, static_cast<std::int32_t>(j), static_cast<std::int32_t>(i));
            if (t.kind == 0) continue;
            const std::uint8_t c = patch->cover_at(t.x, t.z);
            if (c == cover_class::trees || c == cover_class::shrubs || c == cover_class::mangroves) continue;
            // Sixteen floats: three rows of four forming an identity transform with no offset,
            // then x, z, kind and height. The position is in the last four values, not in the
            // transform.
            put(out, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, t.x, t.z, static_cast<double>(t.kind), t.height});
        }
    }
    return out;
}

std::vector<float> rocks_near(const WorldPatch* patch, const Terrain* terrain, double x, double z, double lo,
                              double hi, double min_size) {
    std::vector<float> out;
    if (!patch || !terrain || patch->cover.empty() || !usable_point(x, z) || !std::isfinite(lo) ||
        !usable_reach(hi) || !std::isfinite(min_size))
        return out;
    for (const Rock& r : rocks_in_rect(*patch, *terrain, x, z, lo, hi, min_size)) {
        // The horizontal scale is folded into the sine and cosine, so the matrix rows below need
        // no separate factor.
        const double c = std::cos(r.yaw) * r.hscale, s = std::sin(r.yaw) * r.hscale;
        // Seventeen floats: the variant, twelve for a transform in rows of four with the position
        // last in each row, and four extra values.
        put(out, {static_cast<double>(r.variant), c, 0, -s, r.x, 0, r.vscale, 0, r.y, s, 0, c, r.z,
                  static_cast<double>(r.variation), 2 * r.hscale, 0, 0});
    }
    return out;
}

std::vector<float> props_near(const WorldPatch* patch, std::int64_t type, double x, double z, double r) {
    std::vector<float> out;
    if (!patch || !patch->props || type < 0 || type > 255 || !usable_point(x, z) || !std::isfinite(r)) return out;
    const StreetPropSet& set = *patch->props;
    for (const std::int32_t idx : set.near(-z, x, r)) {
        const StreetProp& p = set.props[static_cast<std::size_t>(idx)];
        if (p.type != type) continue;
        // At yaw 0 the sine is 0 and the cosine 1, so the first matrix column is (0, 0, -1): the
        // prop's own x axis points north.
        const double s = std::sin(static_cast<double>(p.yaw)), c = std::cos(static_cast<double>(p.yaw));
        put(out, {s, 0, c, p.east, 0, 1, 0, -static_cast<double>(p.down), -c, 0, s, -static_cast<double>(p.north),
                  p.variation, static_cast<double>(p.variant), p.size, 0});
    }
    return out;
}

std::vector<float> houses_near(const std::shared_ptr<const WorldPatch>& patch, const Terrain* terrain, double x,
                               double z, double r) {
    std::vector<float> out;
    if (!patch || !terrain || !usable_point(x, z) || !usable_reach(r)) return out;
    // A fresh Houses is filled for each call, so concurrent queries share no list. It needs its
    // data and the enabled flag before update collects the items around the point.
    Houses source;
    source.set_data(patch);
    source.set_enabled(true);
    source.update(Vec3{-z, x, 0.0}, *terrain, r);
    out.reserve(source.items.size() * kHouseValues);
    for (const House& h : source.items) {
        const HouseParcel lot = house_parcel(h.parcel_u, h.parcel_v);
        const double c = h.yaw_cos, s = h.yaw_sin;
        // The last float holds two values: the roof as the whole part and the variation as the
        // fraction. Roof 2 with variation 0.25 gives 2.25, and the cap at 0.999 stops a variation
        // of 1 from reading as roof 3.
        put(out, {c, 0, s, h.x, 0, 1, 0, -h.base, -s, 0, c, h.z, h.width, h.depth, h.wall_height,
                  static_cast<double>(lot.roof) + std::min(lot.variation, 0.999)});
    }
    return out;
}

std::vector<std::uint8_t> building_details(const WorldPatch* patch, std::uint32_t revision, double x, double z,
                                           double r) {
    if (!patch || !usable_point(x, z) || !std::isfinite(r)) return {};
    return ::kvo::building_details(patch, revision, -z, x, r);
}

// Walks from a to b and returns the share of the way at which the first sample lies in the ground
// or in a solid, so 0.5 means blocked halfway. A hit on the last sample also gives 1.0, the value
// for a clear line.
double clear_share(const std::vector<SolidObject>* solids, const Terrain* terrain, double an, double ae, double ad,
                   double bn, double be, double bd) {
    if (!finite_all({an, ae, ad, bn, be, bd}) || std::hypot(an, ae, ad) > kMaxQueryDistance ||
        std::hypot(bn, be, bd) > kMaxQueryDistance)
        return 1.0;
    const double dn = bn - an, de = be - ae, dd = bd - ad;
    const double steps = std::trunc(std::hypot(dn, de, dd) / 0.1);
    // Samples lie about 0.1 apart up to a length of 20: 5 units give 50 samples. Longer lines keep
    // 200, so 100 units are sampled every 0.5. The minimum of 1 avoids dividing by zero for equal
    // points.
    const int n = static_cast<int>(std::clamp(steps, 1.0, 200.0));

    // Only the solids whose bounding circle the segment passes are tested per
    // sample; the small margin covers the rounding of the sample points.
    std::vector<const SolidObject*> near;
    if (solids) {
        const double len2 = dn * dn + de * de;
        for (const SolidObject& s : *solids) {
            // The share along the segment, seen from above, that is nearest to the solid's centre.
            // A vertical or zero-length segment has no direction in plan, so its start point is
            // used.
            double t = len2 > 0 ? ((s.x - an) * dn + (s.y - ae) * de) / len2 : 0.0;
            t = std::clamp(t, 0.0, 1.0);
            const double gap = std::hypot(an + t * dn - s.x, ae + t * de - s.y);
            if (gap <= s.radius + 1e-3) near.push_back(&s);
        }
    }

    // Starts at 1, so the point a itself is not tested, and nearer samples come first, which makes
    // the first hit the nearest one found.
    for (int i = 1; i <= n; ++i) {
        const double t = static_cast<double>(i) / n;
        const double pn = an + t * dn, pe = ae + t * de, pd = ad + t * dd;
        // Values grow downwards, so a larger pd than the terrain's means the sample is below the
        // ground.
        if (terrain && pd > terrain->sample(pn, pe).height) return t;
        for (const SolidObject* s : near) {
            if (std::hypot(pn - s->x, pe - s->y) > s->radius) continue;
            // Taking the lower and higher of top and base makes the test independent of which of
            // the two is the larger number.
            if (s->shape && pd > std::min(s->top, s->base) && pd < std::max(s->top, s->base) &&
                s->shape->contains(pn, pe))
                return t;
            for (const std::vector<HullPlane>& part : s->convexes) {
                if (part.empty()) continue;  // a part without planes bounds nothing
                bool inside = true;
                for (const HullPlane& p : part) {
                    // A point is inside a convex part when it is beyond none of its planes; one
                    // plane is enough to rule the part out, and a point exactly on a plane counts
                    // as inside.
                    if (p.nx * pn + p.ny * pe + p.nz * pd > p.d) {
                        inside = false;
                        break;
                    }
                }
                if (inside) return t;
            }
        }
    }
    return 1.0;
}

}  // namespace kvo::world_queries
