/*
 * Scans the 5 m cells around a centre, scales a library model for each tree found, and stores a
 * placed instance and its collision solid at the same index. Changing the detail level replaces
 * the library and drops both lists, because the instances hold raw pointers into it. The point
 * queries turn a region point back into model space and ask the shared model there.
 */
#include "nature/forest.hpp"

#include <cmath>

#include "nature/tree_library.hpp"
#include "nature/tree_placement.hpp"

namespace kvo {

// Turns x and z by the yaw, scales them by hscale and y by vscale, then adds the foot. At yaw 0
// with both scales 2 and base -10, model point (1, 3, 0) lands 2 m east of the foot at down -16.
Vec3 TreeInstance::to_world(const TreeVec& m) const {
    return {north + (sin_yaw * m.x - cos_yaw * m.z) * hscale, east + (cos_yaw * m.x + sin_yaw * m.z) * hscale,
            base - m.y * vscale};
}

// Applies the transposed turn and divides the scales out, so neither scale may be zero.
TreeVec TreeInstance::to_model(const Vec3& p) const {
    const double de = p.y - east, dn = north - p.x;
    return {(de * cos_yaw - dn * sin_yaw) / hscale, (base - p.z) / vscale, (de * sin_yaw + dn * cos_yaw) / hscale};
}

void Forest::set_detail(std::int32_t new_level) {
    // Testing library_built as well lets the first call build even when the level asked for is the
    // default.
    if (new_level == level && library_built) return;
    level = new_level;
    std::vector<TreeModel> built = build_tree_library(new_level);
    // The instances point into the old library: drop them with it.
    trees.clear();
    solids_.clear();
    library = std::move(built);
    library_built = 1;
    ++generation_;
    valid_ = 0;
}

void Forest::update(const Vec3& centre, const Terrain& terrain, double radius) {
    if (!library_built) set_detail(level);
    if (!begin_rebuild(centre, radius)) return;
    ++generation_;
    trees.clear();
    solids_.clear();
    // The old trees are already gone and the generation raised, so level 0 or a missing cover grid
    // gives an empty source, not a stale one.
    if (level == 0 || !data_ || data_->cover.empty() || library.empty()) return;
    // A damaged centre or radius finds nothing rather than scanning an unbounded range.
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(radius)) return;
    const WorldPatch& patch = *data_;
    const double g = (radius + 14) + 2;
    // Clamps to the int32 range because the cells are cast to int32 below; the 64-bit loop
    // counters can still step past the last index without overflowing.
    const auto bound = [](double v) {
        const double f = std::floor(v);
        return f < -2147483648.0 ? std::int64_t{-2147483647 - 1}
               : f > 2147483647.0 ? std::int64_t{2147483647}
                                  : static_cast<std::int64_t>(f);
    };
    // j counts along z, which is north negated: for centre.x = 100 and g = 66 it runs from
    // floor(-33.2) = -34 to floor(-6.8) = -7.
    const std::int64_t j0 = bound((-centre.x - g) / 5), j1 = bound((g - centre.x) / 5);
    const std::int64_t i0 = bound((centre.y - g) / 5), i1 = bound((centre.y + g) / 5);
    const double sink = level == 2 ? 0.2 : 0.3;
    for (std::int64_t j = j0; j <= j1; ++j)
        for (std::int64_t i = i0; i <= i1; ++i) {
            const auto ci = static_cast<std::int32_t>(i), cj = static_cast<std::int32_t>(j);
            const TreeCell c = tree_at_cell(patch, ci, cj);
            if (c.kind == 0) continue;
            const std::int32_t index = tree_model_index(level, c.kind, c.variant);
            if (index < 0 || static_cast<std::size_t>(index) >= library.size()) continue;
            const TreeModel& model = library[static_cast<std::size_t>(index)];
            const double vs = c.height / model.unit_height;
            const double hs = c.kind == 5 ? vs * kBushWiden : vs;
            const double R = model.radius * hs;
            // The square scan also visits corners out of reach; this keeps a tree only if its
            // scaled radius comes within 2 m of the search circle.
            if (std::hypot(c.x - centre.y, centre.x + c.z) > radius + R + 2) continue;
            TreeInstance t;
            t.i = ci;
            t.j = cj;
            t.kind = c.kind;
            t.model = &model;
            t.north = -c.z;
            t.east = c.x;
            // Down grows downwards, so adding sink buries the model origin.
            t.base = terrain.sample(-c.z, c.x).height + sink;
            t.cos_yaw = std::cos(c.yaw);
            t.sin_yaw = std::sin(c.yaw);
            t.vscale = vs;
            t.hscale = hs;
            t.radius = R;
            t.top = model.height * vs;

            SolidObject s;
            s.id = tree_solid_id(ci, cj);
            s.x = t.north;
            s.y = t.east;
            s.z = t.base;
            s.radius = R;
            s.height = t.top;
            s.capsules.reserve(model.capsules.size());
            for (const TreeCapsule& k : model.capsules)
                s.capsules.push_back({t.to_world(k.a), t.to_world(k.b), k.ra * hs, k.rb * hs, k.branch, k.start * vs});
            s.branches.reserve(model.branches.size());
            for (std::size_t b = 0; b < model.branches.size(); ++b) {
                const TreeBranch& br = model.branches[b];
                SolidBranch sb;
                sb.parent = br.parent;
                sb.length = (b < model.branch_lengths.size() ? model.branch_lengths[b] : 0.0) * vs;
                sb.base_radius = br.radii.empty() ? 0.0 : br.radii.front() * hs;
                sb.tip_radius = br.radii.empty() ? 0.0 : br.radii.back() * hs;
                s.branches.push_back(sb);
            }
            trees.push_back(t);
            solids_.push_back(std::move(s));
        }
}

// The span views the model's own list, so it must not be kept across a set_detail that replaces
// the library.
std::span<const std::uint32_t> Forest::parts_at(std::uint64_t index, const Vec3& point) const {
    const TreeInstance& t = trees[index];
    const std::vector<std::uint32_t>* cell = t.model->parts_in_cell(t.to_model(point));
    if (!cell) return {};
    return {cell->data(), cell->size()};
}

std::pair<double, double> Forest::foliage_at(std::uint64_t index, const Vec3& point) const {
    const TreeInstance& t = trees[index];
    if (t.model->leaf_at(t.to_model(point))) return foliage_of_kind(t.kind);
    return {0.0, 0.0};
}

}  // namespace kvo
