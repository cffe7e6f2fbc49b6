/*
 * Computes, for a square map around a point, how far each cell lies in sun shadow and how much
 * stands above it, using grids that hold one height in metres up per cell. sun_shade_map samples
 * the bare terrain over the map and a margin, the add_ functions raise cells to the tops of what
 * stands there, and shadow_sweep turns each grid into the upper limit of shade. Built objects and
 * canopy keep separate grids so that canopy can count for less. Cover is read before the sweeps
 * overwrite the heights, shadow after them. World data is north, east, down; the grids run x east,
 * z south.
 */
#include "native/sun_shade.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "map/road_map.hpp"
#include "util/bytes.hpp"
#include "model/geo.hpp"
#include "nature/houses.hpp"
#include "nature/street_props.hpp"
#include "nature/tree_placement.hpp"
#include "structures/structure_set.hpp"

namespace kvo {

namespace {

constexpr double kFarthest = 1e8;  // metres from the origin an area centre may lie
// Casters outside the map matter only if they are sampled, and this sets how far out that goes.
// With a sun that rises 0.1 m per metre, the shadow of a 20 m top on level ground just spans these
// 200 m; longer shadows from beyond the margin do not appear.
constexpr double kMargin = 200.0;  // metres of the extended area beyond the map

bool finite3(const std::array<double, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Crown radius as a share of the tree's height, by kind 1..14.
double crown_factor(std::int32_t kind) {
    static constexpr double kFactor[14] = {0.17, 0.27, 0.27, 0.15, 0.58, 0.4, 0.3,
                                           0.22, 0.75, 0.28, 0.11, 0.45, 0.4, 0.13};
    // Kinds count from 1, so kind 5 reads entry 4: a 20 m tree of that kind gets a crown radius of
    // 0.58 * 20 = 11.6 m. Kinds outside the table fall back to 0.27.
    return kind >= 1 && kind <= 14 ? kFactor[kind - 1] : 0.27;
}

// Canopy top as a share of the tree's height at relative distance t from the trunk.
double canopy_profile(std::int32_t kind, double t) {
    // Each profile is 1 at the trunk and drops towards the rim: to 0.85 for kind 7, to 0.15 along
    // a straight cone for kinds 1, 11 and 14, to 0.55 for the rest. The root needs t <= 1, which
    // add_trees ensures by testing t < 1 first.
    if (kind == 7) return 0.85 + 0.15 * std::sqrt(1 - t * t);
    if (kind == 1 || kind == 11 || kind == 14) return 1 - 0.85 * t;
    return 0.55 + 0.45 * std::sqrt(1 - t * t);
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The extended area: n x n cells of `step` metres, cell (i, k) centred at
// (x0 + k*step, z0 + i*step), row-major by z.
struct Area {
    double x0 = 0.0;
    double z0 = 0.0;
    double step = 1.0;
    std::int32_t n = 0;

    std::size_t at(std::int64_t i, std::int64_t k) const {
        return static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(k);
    }
    double cell_x(std::int64_t k) const { return x0 + static_cast<double>(k) * step; }
    double cell_z(std::int64_t i) const { return z0 + static_cast<double>(i) * step; }

    // The cells whose centres lie in [lo, hi] along an axis starting at
    // `origin`, clamped to the grid; false when none (or for NaN bounds).
    bool span(double lo, double hi, double origin, std::int64_t& first, std::int64_t& last) const {
        // Rounds inwards so that only centres inside the bounds count: with origin 0.5 and step 1,
        // the bounds 2.2 to 4.0 give ceil(1.7) = 2 and floor(3.5) = 3, the centres 2.5 and 3.5.
        // Clamping and comparing happen in double, so bounds far off the grid never reach the
        // integer casts.
        const double a = std::max(0.0, std::ceil((lo - origin) / step));
        const double b = std::min(static_cast<double>(n - 1), std::floor((hi - origin) / step));
        if (!(a <= b)) return false;
        first = static_cast<std::int64_t>(a);
        last = static_cast<std::int64_t>(b);
        return true;
    }
    bool cols(double lo, double hi, std::int64_t& first, std::int64_t& last) const {
        return span(lo, hi, x0, first, last);
    }
    bool rows(double lo, double hi, std::int64_t& first, std::int64_t& last) const {
        return span(lo, hi, z0, first, last);
    }
};

// Raises a grid value to `top` where that is higher.
void raise(std::vector<float>& grid, std::size_t at, double top) {
    // Narrowed before the comparison, so that the value compared is the value stored.
    const float v = static_cast<float>(top);
    if (v > grid[at]) grid[at] = v;
}

void add_trees(const WorldPatch& region, const Terrain& terrain, const Area& a, double x, double z, double E,
               std::vector<float>& canopy) {
    // Tree cells have their own size, kTreeCell, unrelated to the grid's step; floor rather than
    // truncation keeps the indices right for negative coordinates.
    const auto first = [](double v) { return static_cast<std::int32_t>(std::floor(v / kTreeCell)); };
    for (std::int32_t j = first(z - E), j1 = first(z + E); j <= j1; ++j)
        for (std::int32_t i = first(x - E), i1 = first(x + E); i <= i1; ++i) {
            const TreeCell tree = tree_at_cell(region, i, j);
            if (tree.kind == 0) continue;
            // Heights from the terrain count downwards, so g is subtracted wherever a top is
            // formed: ground at 100 m up has g = -100, and a 10 m tree there peaks at 110.
            const double g = terrain.sample(-tree.z, tree.x).height;
            // No point of the grid is farther than half a cell diagonal, about 0.707 steps, from
            // the nearest centre. A radius of at least 0.71 steps therefore lets even a thin crown
            // mark a cell instead of slipping between centres.
            const double R = std::max(0.71 * a.step, crown_factor(tree.kind) * tree.height);
            std::int64_t k0, k1, r0, r1;
            if (!a.cols(tree.x - R, tree.x + R, k0, k1) || !a.rows(tree.z - R, tree.z + R, r0, r1)) continue;
            for (std::int64_t r = r0; r <= r1; ++r)
                for (std::int64_t k = k0; k <= k1; ++k) {
                    const double t = std::hypot(a.cell_x(k) - tree.x, a.cell_z(r) - tree.z) / R;
                    if (t < 1) raise(canopy, a.at(r, k), canopy_profile(tree.kind, t) * tree.height - g);
                }
        }
}

void add_buildings(const BuildingSet& set, const Area& a, double x, double z, double E, std::vector<float>& H) {
    // The query is a circle while the area is a square of half side E; 1.42 is just over the
    // square root of 2, so the circle takes in the corners.
    for (const std::int32_t index : set.near(-z, x, 1.42 * E)) {
        const Building& b = set.buildings[static_cast<std::size_t>(index)];
        if (!b.outline || b.outline->rings.empty()) continue;
        const std::vector<float>& ring = b.outline->rings.front();
        if (ring.size() < 6) continue;
        // The box of the first ring only limits which cells are visited; contains() below decides
        // which of them the building covers. Ring points are (north, east) pairs, so z is the
        // negated first value.
        double min_x = 1e300, max_x = -1e300, min_z = 1e300, max_z = -1e300;
        for (std::size_t p = 0; p + 1 < ring.size(); p += 2) {
            min_x = std::min(min_x, static_cast<double>(ring[p + 1]));
            max_x = std::max(max_x, static_cast<double>(ring[p + 1]));
            min_z = std::min(min_z, -static_cast<double>(ring[p]));
            max_z = std::max(max_z, -static_cast<double>(ring[p]));
        }
        std::int64_t k0, k1, r0, r1;
        if (!a.cols(min_x, max_x, k0, k1) || !a.rows(min_z, max_z, r0, r1)) continue;
        // A pitched roof rises to a ridge along the longer side, at the
        // middle of the outline's first three points' diagonal.
        const bool ridge = b.roof_rise > 0 && ring.size() >= 8;
        // (cn, ce) is a point on the ridge, (dn, de) the direction across it and w the distance
        // from ridge to eaves. They stay at these defaults, unused, for a flat roof.
        double w = 1, dn = 0, de = 0, cn = 0, ce = 0;
        if (ridge) {
            const double p0n = ring[0], p0e = ring[1], p1n = ring[2], p1e = ring[3], p2n = ring[4], p2e = ring[5];
            const double L1 = std::hypot(p1n - p0n, p1e - p0e), L2 = std::hypot(p2n - p1n, p2e - p1e);
            // Half the shorter side. Dividing that side's vector by 2 * w makes it a unit vector,
            // and the floor of 0.1 avoids a division by zero for a degenerate outline. An outline
            // of 10 by 6 m gives w = 3, so a cell 1.5 m from the ridge line gets half the roof's
            // rise.
            w = std::max(0.1, std::min(L1, L2) / 2);
            dn = (L1 >= L2 ? p2n - p1n : p1n - p0n) / (2 * w);
            de = (L1 >= L2 ? p2e - p1e : p1e - p0e) / (2 * w);
            cn = (p0n + p2n) / 2;
            ce = (p0e + p2e) / 2;
        }
        for (std::int64_t r = r0; r <= r1; ++r)
            for (std::int64_t k = k0; k <= k1; ++k) {
                const double north = -a.cell_z(r), east = a.cell_x(k);
                if (!b.outline->contains(north, east)) continue;
                // The eaves are a downward coordinate too, hence the sign.
                double top = -b.eaves;
                if (ridge)
                    top += b.roof_rise * std::max(0.0, 1 - std::fabs((north - cn) * dn + (east - ce) * de) / w);
                raise(H, a.at(r, k), top);
            }
    }
}

void add_props(const StreetPropSet& set, const Area& a, double x, double z, double E, std::vector<float>& H) {
    for (const std::int32_t index : set.near(-z, x, 1.42 * E)) {
        const StreetProp& p = set.props[static_cast<std::size_t>(index)];
        if (p.type == 1) continue;  // street lights stand too thin for the map
        const double s = p.size, g = p.down;
        // Type 0 has a length that scales with its size and a fixed width; other types are strips
        // 2.5 m long whose width follows the cell size, 0.72 steps in all.
        const double half_length = p.type == 0 ? 2.2 * s : 1.25;
        const double half_width = p.type == 0 ? 0.85 : 0.36 * a.step;
        const double ca = std::cos(static_cast<double>(p.yaw)), sa = std::sin(static_cast<double>(p.yaw));
        std::int64_t k0, k1, r0, r1;
        if (!a.cols(p.east - half_length, p.east + half_length, k0, k1) ||
            !a.rows(-p.north - half_length, -p.north + half_length, r0, r1))
            continue;
        for (std::int64_t r = r0; r <= r1; ++r)
            for (std::int64_t k = k0; k <= k1; ++k) {
                const double dn = -a.cell_z(r) - p.north, de = a.cell_x(k) - p.east;
                // Turns the offset from the prop's centre into its own axes. Yaw is measured from
                // north towards east, so the length runs along (cos, sin) in (north, east).
                const double along = std::fabs(ca * dn + sa * de), across = std::fabs(ca * de - sa * dn);
                if (!(along <= half_length && across <= half_width)) continue;
                double top = s - g;
                // Two heights in place of one: 1.4 m above the ground over the middle 55 % of the
                // length, 0.85 m towards both ends.
                if (p.type == 0) top = along < 0.55 * half_length ? -g + 1.4 : -g + 0.85;
                raise(H, a.at(r, k), top);
            }
    }
}

void add_structures(const StructureSet& set, const Area& a, std::vector<float>& H) {
    for (const Structure& st : set.structures) {
        if (st.indices.size() < 3) continue;
        const std::size_t nv = st.vertices.size();
        for (std::size_t t = 0; t + 2 < st.indices.size(); t += 3) {
            const std::uint32_t ia = st.indices[t], ib = st.indices[t + 1], ic = st.indices[t + 2];
            // Indices are checked before use, so a triangle that names a vertex outside the list
            // is dropped and the rest of the structure still counts.
            if (ia >= nv || ib >= nv || ic >= nv) continue;
            const Vec3& A = st.vertices[ia].position;
            const Vec3& B = st.vertices[ib].position;
            const Vec3& C = st.vertices[ic].position;
            // Twice the signed area of the triangle seen from above. An upright triangle has next
            // to none and covers no cell centre worth testing; skipping it also protects the
            // divisions by D.
            const double D = (B.x - A.x) * (C.y - A.y) - (B.y - A.y) * (C.x - A.x);
            if (!(std::fabs(D) >= 1e-6)) continue;
            std::int64_t k0, k1, r0, r1;
            if (!a.cols(std::min({A.y, B.y, C.y}), std::max({A.y, B.y, C.y}), k0, k1) ||
                !a.rows(-std::max({A.x, B.x, C.x}), -std::min({A.x, B.x, C.x}), r0, r1))
                continue;
            for (std::int64_t r = r0; r <= r1; ++r)
                for (std::int64_t k = k0; k <= k1; ++k) {
                    const double dn = -a.cell_z(r) - A.x, de = a.cell_x(k) - A.y;
                    // u and v are the weights of B and C at the cell centre, which lies inside
                    // when both are at least 0 and their sum at most 1. Dividing by the signed D
                    // makes this hold for either winding.
                    const double u = ((C.y - A.y) * dn - (C.x - A.x) * de) / D;
                    const double v = (de * (B.x - A.x) - dn * (B.y - A.y)) / D;
                    // The same weights interpolate the downward z, negated to give height up.
                    // Where surfaces overlap, raise() keeps the highest.
                    if (u >= 0 && v >= 0 && u + v <= 1) raise(H, a.at(r, k), -(A.z + u * (B.z - A.z) + v * (C.z - A.z)));
                }
        }
    }
}

void add_houses(const std::shared_ptr<const WorldPatch>& region, const Terrain& terrain, const Area& a, double x,
                double z, double E, std::vector<float>& H) {
    Houses source;
    // The source needs its region before update(), and update() must run before items is read; the
    // position passed is (north, east, down).
    source.set_data(region);
    source.update(Vec3{-z, x, 0.0}, terrain, E);
    for (const House& h : source.items) {
        const double c = h.yaw_cos, s = h.yaw_sin;
        const double half_l = h.width / 2, half_w = h.depth / 2;
        // Half the diagonal of the footprint, so the cell range holds the house at any yaw.
        const double reach = 0.5 * std::hypot(h.width, h.depth);
        std::int64_t k0, k1, r0, r1;
        if (!a.cols(h.x - reach, h.x + reach, k0, k1) || !a.rows(h.z - reach, h.z + reach, r0, r1)) continue;
        for (std::int64_t r = r0; r <= r1; ++r)
            for (std::int64_t k = k0; k <= k1; ++k) {
                const double dx = a.cell_x(k) - h.x, dz = a.cell_z(r) - h.z;
                const double q = std::fabs(dx * s + dz * c);
                // The ridge runs along the width, and q is the distance from it. With depth 8,
                // walls of 3, a roof of 2 and a base of -100, a cell at q = 2 gets 0.5 * 2 + 3 +
                // 100 = 104. A house of zero depth fails q < half_w before the division by half_w
                // is reached.
                if (std::fabs(dx * c - dz * s) < half_l && q < half_w)
                    raise(H, a.at(r, k), (1 - q / half_w) * h.roof_height + (h.wall_height - h.base));
            }
    }
}

// Box blur of 2R + 1 cells, rows then columns, over a window of the cover:
// `P` holds W x W values around the map (R cells beyond it each way), the
// result the size x size map cells. Sums over the window equal those over
// the whole extended area, which the margin always covers.
std::vector<float> blur_cover(const std::vector<float>& P, std::int32_t size, std::int32_t R) {
    const std::int32_t W = size + 2 * R;
    const double div = 2.0 * R + 1.0;
    std::vector<float> rows(static_cast<std::size_t>(W) * static_cast<std::size_t>(size));
    for (std::int32_t i = 0; i < W; ++i) {
        const float* src = P.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(W);
        double sum = 0;
        // Starts with one cell less than a full window; each step below adds the cell that enters,
        // writes the mean and removes the one that leaves. As the window begins R cells before the
        // map, output k averages src[k] to src[k + 2R], centred on map cell k. The cost per cell
        // does not depend on R.
        for (std::int32_t k = 0; k < 2 * R; ++k) sum += src[k];
        for (std::int32_t k = 0; k < size; ++k) {
            sum += src[k + 2 * R];
            rows[static_cast<std::size_t>(i) * static_cast<std::size_t>(size) + static_cast<std::size_t>(k)] =
                static_cast<float>(sum / div);
            sum -= src[k];
        }
    }
    std::vector<float> out(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    // The second pass slides the same way, with one running sum per column, so memory is still
    // walked row by row.
    std::vector<double> sums(static_cast<std::size_t>(size), 0.0);
    const auto row = [&](std::int32_t i) { return rows.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(size); };
    for (std::int32_t i = 0; i < 2 * R; ++i)
        for (std::int32_t k = 0; k < size; ++k) sums[static_cast<std::size_t>(k)] += row(i)[k];
    for (std::int32_t r = 0; r < size; ++r) {
        const float* add = row(r + 2 * R);
        const float* sub = row(r);
        float* dst = out.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(size);
        for (std::int32_t k = 0; k < size; ++k) {
            double& s = sums[static_cast<std::size_t>(k)];
            s += add[k];
            dst[k] = static_cast<float>(s / div);
            s -= sub[k];
        }
    }
    return out;
}

std::uint8_t to_byte(double v) {
    // Running sums that add and subtract can end a hair outside 0 to 1, which would not fit the
    // byte after scaling.
    if (v < 0) return 0;
    if (v > 1) return 255;
    return static_cast<std::uint8_t>(std::round(255.0 * v));
}

}  // namespace

// Works in place, one grid line at a time, starting beside the edge nearest the sun. Each cell
// becomes the larger of its own height and its sunward neighbour's result lowered by the ray's
// gain g. As that neighbour is already final, a single pass carries the shade of a caster across
// the whole grid. An unsuitable grid or sun leaves the heights untouched.
void shadow_sweep(SunShadeGrid* grid, const std::array<double, 3>& sun) {
    if (!grid || grid->count < 2 || !finite3(sun)) return;
    const std::int64_t count = grid->count;
    if (grid->heights.size() != static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(count)) return;
    const double c = std::hypot(sun[0], sun[2]);
    // A sun straight overhead has no horizontal direction to sweep along; the heights then stay
    // those of the objects themselves.
    if (c < 1e-6) return;
    const bool major_x = std::fabs(sun[0]) >= std::fabs(sun[2]);
    const double major = major_x ? sun[0] : sun[2], minor = major_x ? sun[2] : sun[0];
    const std::int64_t sgn = major > 0 ? 1 : -1;
    // Sideways drift in cells per line, between -1 and 1 because the larger component was chosen
    // as the major axis.
    double f = minor / std::fabs(major);
    // Rounding noise would otherwise move the ray by a whole cell: the floor of a tiny negative
    // slope is -1, not 0, and a slope just below 1 would miss its first shift.
    if (std::fabs(f - std::round(f)) < 1e-4) f = std::round(f);
    // The height a ray toward the sun gains over one cell along the major axis.
    const float g = static_cast<float>(grid->step * (c / std::fabs(major)) * (sun[1] / c));
    float* H = grid->heights.data();
    const auto at = [count](std::int64_t i, std::int64_t k) { return static_cast<std::size_t>(i * count + k); };
    for (std::int64_t j = 1; j < count; ++j) {
        // Line j = 0 is the edge nearest the sun and has no source. With the sun on the positive
        // side, L runs from count - 2 down to 0 and reads L + 1.
        const std::int64_t L = sgn > 0 ? count - 1 - j : j;
        // Taking differences of the floored total drift keeps the ray from straying, whatever the
        // number of lines: a slope of 0.5 gives the shifts 0, 1, 0, 1.
        const std::int64_t o = static_cast<std::int64_t>(std::floor(static_cast<double>(j) * f) -
                                                         std::floor(static_cast<double>(j - 1) * f));
        // Cells whose shifted source lies inside the grid: 0 <= m + o < count.
        const std::int64_t m0 = std::max<std::int64_t>(0, -o), m1 = std::min(count, count - o);
        if (major_x) {
            for (std::int64_t i = m0; i < m1; ++i) {
                float& v = H[at(i, L)];
                // With step 2 and sun (1, 0.5, 0), g is 1 m, so a 10 m top over level ground
                // shades ever lower and reaches the ground 10 cells, or 20 m, away.
                v = std::max(v, H[at(i + o, L + sgn)] - g);
            }
        } else {
            float* line = H + at(L, 0);
            const float* prev = H + at(L + sgn, 0);
            for (std::int64_t k = m0; k < m1; ++k) line[k] = std::max(line[k], prev[k + o] - g);
        }
    }
}

SunShadeMap sun_shade_map(const std::shared_ptr<const WorldPatch>& region, const Terrain& terrain, double x,
                          double z, double step, std::int32_t size, const std::array<double, 3>& sun, bool trees,
                          bool houses) {
    SunShadeMap out;
    if (!region || size < 2 || size > kSunShadeMaxSize) return out;
    if (!std::isfinite(x) || !std::isfinite(z) || std::fabs(x) > kFarthest || std::fabs(z) > kFarthest) return out;
    if (!std::isfinite(step) || !(step > 0) || !finite3(sun) || !(sun[1] > 0)) return out;
    // Kept in double until the size limit has passed, as a tiny step gives a count too large for
    // the 32-bit cast. A step of 1.5 m gives ceil(133.3) = 134 cells.
    const double margin_cells = std::ceil(kMargin / step);
    if (static_cast<double>(size) + 2 * margin_cells > kSunShadeMaxExtended) return out;
    const auto margin = static_cast<std::int32_t>(margin_cells);
    const std::int32_t n = size + 2 * margin;
    const double E = n * step / 2;
    if (E > kSunShadeMaxReach) return out;

    Area a;
    a.n = n;
    a.step = step;
    // Puts (x, z) at the middle of the grid: with n = 4 and step 1 the centres lie at -1.5, -0.5,
    // 0.5 and 1.5 from it.
    a.x0 = x + (0.5 - n / 2.0) * step;
    a.z0 = z + (0.5 - n / 2.0) * step;
    const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);

    // Bare terrain B, highest built object or terrain H, highest canopy or terrain C.
    std::vector<float> H(cells);
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t k = 0; k < n; ++k)
            H[a.at(i, k)] = static_cast<float>(-terrain.sample(-a.cell_z(i), a.cell_x(k)).height);
    // This copy must come before anything is raised, since cover and shadow are both measured from
    // the bare ground.
    const std::vector<float> B = H;
    std::optional<std::vector<float>> C;
    if (trees && !region->cover.empty()) {
        // Copied while H is still bare terrain, so that buildings never enter the canopy grid.
        C = H;
        add_trees(*region, terrain, a, x, z, E, *C);
    }
    if (houses) {
        if (region->buildings) add_buildings(*region->buildings, a, x, z, E, H);
        // Props are drawn only when cells are finer than 1 m.
        if (region->props && step < 1) add_props(*region->props, a, x, z, E, H);
        if (region->structures) add_structures(*region->structures, a, H);
        add_houses(region, terrain, a, x, z, E, H);
    }

    // Cover, before the sweeps, over the map and the blur's reach around it.
    const std::int32_t R = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(2 / step)));
    // About 2 m of blur on each side, at least one cell. R never exceeds the margin, so w0 is not
    // negative and the window stays inside the extended area.
    const std::int32_t W = size + 2 * R, w0 = margin - R;
    std::vector<float> P(static_cast<std::size_t>(W) * static_cast<std::size_t>(W));
    for (std::int32_t i = 0; i < W; ++i)
        for (std::int32_t k = 0; k < W; ++k) {
            const std::size_t e = a.at(w0 + i, w0 + k);
            const double base = B[e];
            // Built cover is full from 2 m above the ground. Canopy needs 4 m and counts at most
            // 0.45, so a 1 m wall under a tall tree gives max(0.45, 0.5) = 0.5.
            double p = clamp01((H[e] - base) / 2);
            if (C) p = std::max(clamp01(((*C)[e] - base) / 4) * 0.45, p);
            P[static_cast<std::size_t>(i) * static_cast<std::size_t>(W) + static_cast<std::size_t>(k)] =
                static_cast<float>(p);
        }
    const std::vector<float> cover = blur_cover(P, size, R);

    SunShadeGrid sweep{a.x0, a.z0, step, n, std::move(H)};
    shadow_sweep(&sweep, sun);
    H = std::move(sweep.heights);
    if (C) {
        // The same grid header serves again with the canopy heights; H has already been moved back
        // out.
        sweep.heights = std::move(*C);
        shadow_sweep(&sweep, sun);
        C = std::move(sweep.heights);
    }

    // Shadow over the map and one cell around it, for the 3 x 3 smoothing.
    const std::int32_t S_side = size + 2;
    std::vector<float> S(static_cast<std::size_t>(S_side) * static_cast<std::size_t>(S_side));
    for (std::int32_t i = 0; i < S_side; ++i)
        for (std::int32_t k = 0; k < S_side; ++k) {
            const std::size_t e = a.at(margin - 1 + i, margin - 1 + k);
            // H is now the upper limit of shade, and a limit 0.6 m or more above the ground means
            // full shadow. At 0.3 m the result is 0.5, which softens the shadow's edge. Canopy
            // shade stops at 0.85.
            double s = clamp01((H[e] - B[e]) / 0.6);
            if (C) s = std::max(s, clamp01(((*C)[e] - B[e]) / 0.6) * 0.85);
            S[static_cast<std::size_t>(i) * static_cast<std::size_t>(S_side) + static_cast<std::size_t>(k)] =
                static_cast<float>(s);
        }

    const std::size_t side = static_cast<std::size_t>(size);
    out.bytes.resize(2 * side * side);
    static constexpr double kKernel[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
    for (std::int32_t r = 0; r < size; ++r)
        for (std::int32_t k = 0; k < size; ++k) {
            // The weights add up to 16, so the result stays within 0 to 1. A single fully shaded
            // cell among lit ones keeps 4 / 16, stored as 64. Shadow and cover bytes alternate per
            // cell.
            double sum = 0;
            for (int di = 0; di < 3; ++di)
                for (int dk = 0; dk < 3; ++dk)
                    sum += kKernel[di][dk] *
                           S[static_cast<std::size_t>(r + di) * static_cast<std::size_t>(S_side) +
                             static_cast<std::size_t>(k + dk)];
            const std::size_t cell = static_cast<std::size_t>(r) * side + static_cast<std::size_t>(k);
            out.bytes[2 * cell] = static_cast<std::uint8_t>(std::round(255.0 * (sum / 16)));
            out.bytes[2 * cell + 1] = to_byte(cover[cell]);
        }

    // The floats hold the swept built and terrain heights, without canopy, at half resolution.
    // Each is the mean of a 2 x 2 block; an odd size leaves its last row and column out.
    const std::int32_t h = size / 2;
    out.floats.resize(static_cast<std::size_t>(h) * static_cast<std::size_t>(h));
    for (std::int32_t r2 = 0; r2 < h; ++r2)
        for (std::int32_t k2 = 0; k2 < h; ++k2) {
            const std::int64_t i = margin + 2 * r2, k = margin + 2 * k2;
            const double sum = static_cast<double>(H[a.at(i, k)]) + H[a.at(i, k + 1)] + H[a.at(i + 1, k)] +
                               H[a.at(i + 1, k + 1)];
            out.floats[static_cast<std::size_t>(r2) * static_cast<std::size_t>(h) + static_cast<std::size_t>(k2)] =
                static_cast<float>(sum / 4);
        }
    return out;
}

std::vector<std::uint8_t> sun_shade_bytes(const SunShadeMap& map) {
    // All the byte pairs come first, then the floats at 4 bytes each: a map of size 4 takes 32 +
    // 16 = 48 bytes. An empty map gives an empty result.
    std::vector<std::uint8_t> out(map.bytes.size() + 4 * map.floats.size());
    std::copy(map.bytes.begin(), map.bytes.end(), out.begin());
    std::uint8_t* p = out.data() + map.bytes.size();
    for (const float v : map.floats) {
        le::set_f32(p, v);
        p += 4;
    }
    return out;
}

}  // namespace kvo
