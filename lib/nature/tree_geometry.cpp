/*
 * Turns a tree model's polylines, cards and crown primitives into two grids for fast point
 * lookups. build_geometry first collects capsules and bounds, then marks foliage voxels and files
 * the capsules in coarser part cells; both grids start at the same low corner. leaf_at and
 * parts_in_cell only read the results, so build_geometry has to run first and again after the
 * model's shape changes. Filling clamps boxes to the grid with box_index, whereas lookups reject
 * outside points with point_index.
 */
#include "nature/tree_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "nature/tree_toolkit.hpp"

namespace kvo {

namespace {

// Grid counts and indices are formed in floating point and clamped before the
// conversion, so that no bound (even the inverted one of an empty model) turns
// into an out-of-range integer.
constexpr double kMaxCount = 1 << 30;

// Rounds up so the cells cover the whole extent: 2.05 over cells of 0.5 gives 5. The negated test
// also catches NaN, and a flat or inverted extent still gets one cell.
std::int32_t axis_count(double extent, double cell) {
    const double n = std::ceil(extent / cell);
    if (!(n >= 1)) return 1;
    return static_cast<std::int32_t>(std::min(n, kMaxCount));
}

std::array<std::int32_t, 3> grid_counts(const TreeVec& lo, const TreeVec& hi, double cell) {
    return {axis_count(hi.x - lo.x, cell), axis_count(hi.y - lo.y, cell), axis_count(hi.z - lo.z, cell)};
}

// Index of a box corner: truncation toward zero, clamped to [0, n - 1].
std::int32_t box_index(double v, double lo, double cell, std::int32_t n) {
    const double t = std::trunc((v - lo) / cell);
    if (!(t > 0)) return 0;
    if (t >= n - 1) return n - 1;
    return static_cast<std::int32_t>(t);
}

// Index of the cell holding a point: floor, or -1 outside [0, n).
std::int32_t point_index(double v, double lo, double cell, std::int32_t n) {
    // The upper end is exclusive: with an extent of 2 and cells of 0.5 there are 4 cells, and a
    // point exactly at the high bound gets floor 4 and so -1.
    const double f = std::floor((v - lo) / cell);
    if (!(f >= 0) || !(f < n)) return -1;
    return static_cast<std::int32_t>(f);
}

struct IndexBox {
    std::int32_t x0, x1, y0, y1, z0, z1;
};

// a must be the low corner and b the high one on each axis; a swapped pair gives loops that never
// run.
IndexBox index_box(const TreeVec& a, const TreeVec& b, const TreeVec& lo, double cell,
                   const std::array<std::int32_t, 3>& n) {
    return {box_index(a.x, lo.x, cell, n[0]), box_index(b.x, lo.x, cell, n[0]),
            box_index(a.y, lo.y, cell, n[1]), box_index(b.y, lo.y, cell, n[1]),
            box_index(a.z, lo.z, cell, n[2]), box_index(b.z, lo.z, cell, n[2])};
}

std::size_t flat_index(std::int32_t ix, std::int32_t iy, std::int32_t iz, const std::array<std::int32_t, 3>& n) {
    // x runs fastest, then z, then y, so each height layer is contiguous. With n = {4, 5, 3}, cell
    // (1, 2, 1) is 1 + 4 * (1 + 3 * 2) = 29. The casts come before the products, which could
    // overflow 32 bits.
    return static_cast<std::size_t>(ix) +
           static_cast<std::size_t>(n[0]) * (static_cast<std::size_t>(iz) +
                                             static_cast<std::size_t>(n[2]) * static_cast<std::size_t>(iy));
}

// Radius of point j; a branch whose radius list is short reuses its last radius.
double radius_at(const TreeBranch& br, std::size_t j) {
    if (br.radii.empty()) return 0;
    return j < br.radii.size() ? br.radii[j] : br.radii.back();
}

TreeVec vmin(const TreeVec& a, const TreeVec& b) { return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)}; }
TreeVec vmax(const TreeVec& a, const TreeVec& b) { return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}; }

// Calls f(q, flat index) for the centre q of every voxel in the box [a, b].
template <class F>
void for_voxels(const TreeModel& m, const TreeVec& a, const TreeVec& b, F&& f) {
    // Clamping means a box wholly outside the grid still visits edge cells, so f has to test q
    // itself rather than trust that it lies in [a, b].
    const IndexBox box = index_box(a, b, m.voxel_lo, m.voxel_cell, m.voxel_n);
    for (std::int32_t iy = box.y0; iy <= box.y1; ++iy)
        for (std::int32_t iz = box.z0; iz <= box.z1; ++iz)
            for (std::int32_t ix = box.x0; ix <= box.x1; ++ix) {
                const TreeVec q{m.voxel_lo.x + (ix + 0.5) * m.voxel_cell, m.voxel_lo.y + (iy + 0.5) * m.voxel_cell,
                                m.voxel_lo.z + (iz + 0.5) * m.voxel_cell};
                f(q, flat_index(ix, iy, iz, m.voxel_n));
            }
}

}  // namespace

// Resets each result before filling it, so it can be run again on a changed model. Bounds must be
// complete before the voxel grid is sized, and voxel_lo, voxel_cell and voxel_n set before
// for_voxels reads them.
void TreeModel::build_geometry() {
    branch_lengths.assign(branches.size(), 0.0);
    capsules.clear();
    TreeVec lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};

    for (std::size_t i = 0; i < branches.size(); ++i) {
        const TreeBranch& br = branches[i];
        const std::size_t np = br.points.size();
        // A branch with fewer than two points yields no capsule and keeps length 0, but its slot
        // stays so that branch_lengths matches branches by index.
        if (np < 2) continue;
        // A twig is filed as one straight capsule; its full polyline stays for drawing.
        const bool straight = br.fine != 0 && np > 2;
        const std::size_t segments = straight ? 1 : np - 1;
        double total = 0;
        for (std::size_t j = 1; j <= segments; ++j) {
            const std::size_t ia = straight ? 0 : j - 1;
            const std::size_t ib = straight ? np - 1 : j;
            TreeCapsule c;
            c.a = br.points[ia];
            c.b = br.points[ib];
            c.ra = radius_at(br, ia);
            c.rb = radius_at(br, ib);
            c.branch = static_cast<std::int32_t>(i);
            // Distance along the branch at which this capsule begins. Segments of length 3 and 2
            // get starts 0 and 3 and a branch length of 5; a straightened twig counts only the
            // distance between its ends.
            c.start = total;
            total += length(c.b - c.a);
            const TreeVec ea{c.ra, c.ra, c.ra}, eb{c.rb, c.rb, c.rb};
            lo = vmin(lo, vmin(c.a - ea, c.b - eb));
            hi = vmax(hi, vmax(c.a + ea, c.b + eb));
            capsules.push_back(c);
        }
        branch_lengths[i] = total;
    }
    for (const TreeCard& card : cards) grow_bounds(lo, hi, card.center, 0.6 * card.size);
    for (const TreePrim& p : prims) {
        // Primitives that are not foliage affect neither the bounds nor the voxels.
        if (!p.foliage) continue;
        if (p.shape == 1) {
            grow_bounds(lo, hi, {0, p.y0 - p.r1, 0}, 1.12 * p.r0);
            grow_bounds(lo, hi, {0, p.y0 + p.r1, 0}, 1.12 * p.r0);
        } else if (p.shape == 0) {
            const double m = std::max(p.r0, p.r1);
            grow_bounds(lo, hi, {0, p.y0, 0}, m);
            grow_bounds(lo, hi, {0, p.y1, 0}, m);
        }
    }

    voxel_lo = lo;
    voxel_cell = unit_height / tree_geometry::kVoxelsPerUnit;
    // Measured from the vertical axis x = z = 0, not from the middle of the bounds, so a leaning
    // crown gives a larger radius.
    radius = std::max({std::fabs(lo.x), std::fabs(hi.x), std::fabs(lo.z), std::fabs(hi.z)});
    height = hi.y;
    voxel_n = grid_counts(lo, hi, voxel_cell);
    voxels.assign(static_cast<std::size_t>(voxel_n[0]) * static_cast<std::size_t>(voxel_n[1]) *
                      static_cast<std::size_t>(voxel_n[2]),
                  0);

    // Cards: a thick disc around each card.
    const double w = 0.35 * voxel_cell;
    for (const TreeCard& card : cards) {
        const TreeVec& c = card.center;
        const TreeVec& n = card.normal;
        const std::int32_t cx = point_index(c.x, lo.x, voxel_cell, voxel_n[0]);
        const std::int32_t cy = point_index(c.y, lo.y, voxel_cell, voxel_n[1]);
        const std::int32_t cz = point_index(c.z, lo.z, voxel_cell, voxel_n[2]);
        // A small card can lie between voxel centres and miss them all in the disc test below, so
        // the voxel holding its centre is marked outright.
        if (cx >= 0 && cy >= 0 && cz >= 0) voxels[flat_index(cx, cy, cz, voxel_n)] = 1;
        // The share of a voxel in w keeps thin discs from slipping through the grid. With voxels
        // of 0.5, w is 0.175, and a card of size 2 gets R = 1.275 and thick = 0.475.
        const double R = 0.55 * card.size + w;
        const double thick = 0.15 * card.size + w;
        const TreeVec e{R, R, R};
        for_voxels(*this, c - e, c + e, [&](const TreeVec& q, std::size_t k) {
            const TreeVec d = q - c;
            const double dn = dot(d, n);
            // dn is the distance from the card's plane and d - dn * n the offset within it; both
            // hold only for a normal of unit length.
            if (std::fabs(dn) <= thick && length(d - dn * n) <= R) voxels[k] = 1;
        });
    }
    // Crown primitives of the simple models.
    for (const TreePrim& p : prims) {
        if (!p.foliage) continue;
        if (p.shape == 1) {
            for_voxels(*this, {-p.r0, p.y0 - p.r1, -p.r0}, {p.r0, p.y0 + p.r1, p.r0},
                       [&](const TreeVec& q, std::size_t k) {
                           // Shape 1 is an ellipsoid about (0, y0, 0) with horizontal radius r0
                           // and vertical half-axis r1; h and v are the offsets as fractions of
                           // these.
                           const double h = std::hypot(q.x, q.z) / p.r0;
                           const double v = (q.y - p.y0) / p.r1;
                           if (h * h + v * v <= 1) voxels[k] = 1;
                       });
        } else if (p.shape == 0) {
            const double m = std::max(p.r0, p.r1);
            // Keeps the division below defined when y0 and y1 coincide.
            const double span = std::max(1e-9, p.y1 - p.y0);
            for_voxels(*this, {-m, p.y0, -m}, {m, p.y1, m}, [&](const TreeVec& q, std::size_t k) {
                // The visited cells are whole voxels, so some centres lie just below y0 or above
                // y1.
                if (q.y < p.y0 || q.y > p.y1) return;
                // Shape 0 has a radius running linearly from r0 at y0 to r1 at y1: with y0 = 2, y1
                // = 6, r0 = 3 and r1 = 1, height 4 gives 2 / 4 * -2 + 3 = 2.
                if (std::hypot(q.x, q.z) <= (q.y - p.y0) / span * (p.r1 - p.r0) + p.r0) voxels[k] = 1;
            });
        }
    }

    // Part cells: every capsule in each cell its padded box touches.
    part_cell = unit_height / tree_geometry::kPartsPerUnit;
    part_lo = lo;
    part_n = grid_counts(lo, hi, part_cell);
    part_cells.assign(static_cast<std::size_t>(part_n[0]) * static_cast<std::size_t>(part_n[1]) *
                          static_cast<std::size_t>(part_n[2]),
                      {});
    for (std::size_t i = 0; i < capsules.size(); ++i) {
        const TreeCapsule& c = capsules[i];
        // The larger end radius covers the whole capsule, and the extra twentieth of a cell gives
        // slack at cell borders. A slanting capsule is also filed in cells it never enters, so a
        // cell's list holds candidates, not hits.
        const double pad = std::max(c.ra, c.rb) + 0.05 * part_cell;
        const TreeVec e{pad, pad, pad};
        const IndexBox box = index_box(vmin(c.a, c.b) - e, vmax(c.a, c.b) + e, part_lo, part_cell, part_n);
        for (std::int32_t iy = box.y0; iy <= box.y1; ++iy)
            for (std::int32_t iz = box.z0; iz <= box.z1; ++iz)
                for (std::int32_t ix = box.x0; ix <= box.x1; ++ix)
                    part_cells[flat_index(ix, iy, iz, part_n)].push_back(static_cast<std::uint32_t>(i));
    }
}

// Answers for the whole voxel around p, so the result is only as fine as voxel_cell. Points
// outside the grid and models without voxels give false.
bool TreeModel::leaf_at(const TreeVec& p) const {
    if (voxels.empty()) return false;
    const std::int32_t ix = point_index(p.x, voxel_lo.x, voxel_cell, voxel_n[0]);
    const std::int32_t iy = point_index(p.y, voxel_lo.y, voxel_cell, voxel_n[1]);
    const std::int32_t iz = point_index(p.z, voxel_lo.z, voxel_cell, voxel_n[2]);
    if (ix < 0 || iy < 0 || iz < 0) return false;
    const std::size_t k = flat_index(ix, iy, iz, voxel_n);
    return k < voxels.size() && voxels[k] != 0;
}

// Returns nullptr outside the grid but an empty list for an inside cell without capsules. The list
// holds indices into capsules, in ascending order, and belongs to the model: the next
// build_geometry invalidates the pointer.
const std::vector<std::uint32_t>* TreeModel::parts_in_cell(const TreeVec& p) const {
    if (part_cells.empty()) return nullptr;
    const std::int32_t ix = point_index(p.x, part_lo.x, part_cell, part_n[0]);
    const std::int32_t iy = point_index(p.y, part_lo.y, part_cell, part_n[1]);
    const std::int32_t iz = point_index(p.z, part_lo.z, part_cell, part_n[2]);
    if (ix < 0 || iy < 0 || iz < 0) return nullptr;
    const std::size_t k = flat_index(ix, iy, iz, part_n);
    return k < part_cells.size() ? &part_cells[k] : nullptr;
}

}  // namespace kvo
