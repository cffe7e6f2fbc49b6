/*
 * Turns tree and rock models into the JSON shapes that feed items refer to by key. The tree and
 * rock builders each return one complete shape, and the plane writer supplies the convex part of a
 * rock. Nothing here remembers what was made or sent, so the caller must decide whether a key is
 * new. Most numbers pass through the rounding helpers, which keeps the text short and repeatable.
 */
#include "nature/solid_shapes.hpp"

#include <cmath>
#include <cstddef>

#include "nature/rock_library.hpp"
#include "nature/tree_document.hpp"

namespace kvo {

using nlohmann::json;

double feed_r4(double v) { return tree_document::round4(v); }

double feed_r3(double v) { return std::round(v * 1000) / 1000; }

// Keeps six decimals: 0.12345678 becomes 123456.78, then 123457, then 0.123457. Regrouping the
// factors could change the last bits and with them the text.
double feed_q6(double v) { return std::round(v * 100 * 10000) / 10000 / 100; }

// The underscores keep keys distinct: without them 1, 12, 3 and 11, 2, 3 would both give "t1123".
std::string tree_shape_key(std::int32_t level, std::int32_t kind, std::int64_t model_index) {
    std::string k = "t";
    k += std::to_string(level);
    k += '_';
    k += std::to_string(kind);
    k += '_';
    k += std::to_string(model_index);
    return k;
}

std::string rock_shape_key(std::int32_t variant) {
    std::string k = "r";  // not "r" + to_string(): GCC 12 warns falsely about that at -O3
    k += std::to_string(variant);
    return k;
}

json planes_json(const std::vector<HullPlane>& planes, const std::array<double, 3>& o) {
    json out = json::array();
    for (const HullPlane& p : planes) {
        // The offset moves with the unrounded normal, summed left to right.
        const double along = p.nx * o[0] + p.ny * o[1] + p.nz * o[2];
        // With normal (1, 0, 0), d = 5 and an origin 3 north, the offset written is 2.
        json e = json::array({feed_q6(p.nx), feed_q6(p.ny), feed_q6(p.nz), feed_r4(p.d - along)});
        if (p.joined != 0) e.push_back(std::int64_t{1});
        out.push_back(std::move(e));
    }
    return out;
}

json tree_json(const TreeModel& model, const std::string& key) {
    json branches = json::array();
    for (std::size_t u = 0; u < model.branches.size(); ++u) {
        const TreeBranch& b = model.branches[u];
        // A missing length or radius is written as 0 instead of skipping the branch, so entry u
        // stays branch u.
        const double len = u < model.branch_lengths.size() ? model.branch_lengths[u] : 0.0;
        const double r0 = b.radii.empty() ? 0.0 : b.radii.front();
        const double r1 = b.radii.empty() ? 0.0 : b.radii.back();
        branches.push_back(json::array({std::int64_t{b.parent}, feed_r4(len), feed_r4(r0), feed_r4(r1)}));
    }
    json capsules = json::array();
    // Model axes turn into north = -z, east = x, down = -y: the point (1, 2, 3) is written as -3,
    // 1, -2.
    for (const TreeCapsule& c : model.capsules)
        capsules.push_back(json::array({feed_r4(-c.a.z), feed_r4(c.a.x), feed_r4(-c.a.y), feed_r4(-c.b.z),
                                        feed_r4(c.b.x), feed_r4(-c.b.y), feed_r4(c.ra), feed_r4(c.rb),
                                        std::int64_t{c.branch}, feed_r4(c.start)}));

    // Runs of empty and leafy cells, layers from the top down, then east,
    // then north fastest; the first run counts empty cells (possibly none).
    const std::int64_t nx = model.voxel_n[0], ny = model.voxel_n[1], nz = model.voxel_n[2];
    json runs = json::array();
    if (nx > 0 && ny > 0 && nz > 0) {
        // Starting from "empty" fixes what each run means without a flag: leafy, leafy, empty
        // gives 0, 2, 1.
        bool prev = false;
        std::int64_t run = 0;
        const auto count = static_cast<std::int64_t>(model.voxels.size());
        for (std::int64_t a = 0; a < ny; ++a)
            for (std::int64_t c = 0; c < nx; ++c)
                for (std::int64_t b = 0; b < nz; ++b) {
                    // Both indices count backwards because down and north oppose y and z; with ny
                    // = 4, a = 0 reads layer y = 3.
                    const std::int64_t y = ny - 1 - a, z = nz - 1 - b;
                    const std::int64_t at = c + nx * (z + nz * y);
                    // Cells beyond the end of the voxel array count as empty, so the runs still
                    // add up to nx * ny * nz.
                    const bool full = at < count && model.voxels[static_cast<std::size_t>(at)] != 0;
                    if (full == prev) {
                        ++run;
                    } else {
                        runs.push_back(run);
                        prev = full;
                        run = 1;
                    }
                }
        // The loop stores a run only when the state changes, so the last one is added here.
        runs.push_back(run);
    } else {
        runs.push_back(std::int64_t{0});
    }
    const double cell = model.voxel_cell;
    const TreeVec& lo = model.voxel_lo;
    json foliage = json::object();
    foliage["cell"] = cell;
    // Negation swaps the ends of an axis, so the lowest north comes from the highest z: lo.z = 1
    // with 8 cells of 0.5 gives -5.
    foliage["lo"] = json::array({feed_r4(-(lo.z + static_cast<double>(nz) * cell)), feed_r4(lo.x),
                                 feed_r4(-(lo.y + static_cast<double>(ny) * cell))});
    foliage["n"] = json::array({nz, nx, ny});
    foliage["runs"] = std::move(runs);

    json shape = json::object();
    shape["name"] = key;
    shape["branches"] = std::move(branches);
    shape["capsules"] = std::move(capsules);
    shape["foliage"] = std::move(foliage);
    return shape;
}

json rock_shape_json(std::int32_t variant) {
    const RockModel& m = rock_library().at(static_cast<std::size_t>(variant));
    json shape = json::object();
    shape["name"] = rock_shape_key(variant);
    // A zero origin leaves the plane offsets unshifted, only rounded.
    shape["convexes"] = json::array({planes_json(m.planes, {0.0, 0.0, 0.0})});
    return shape;
}

}  // namespace kvo
