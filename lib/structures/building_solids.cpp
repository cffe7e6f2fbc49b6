/*
 * Turns buildings into solid objects and keeps the list of those near a point. Each solid is the
 * outline between base and eaves, with convex parts added on top: one prism for a pitched roof, or
 * one part per box on a flat roof. update picks the nearby buildings, and building_solid builds
 * each one under the number from building_solid_id.
 */
#include "structures/building_solids.hpp"

#include <algorithm>
#include <cmath>

#include "structures/building_box.hpp"

namespace kvo {

// Packs the minimum height in half metres (8 bits) and the centroid in tenths of a metre (24 bits
// each) below a fixed top byte, so the number does not depend on list order. A minimum height of
// 3.5 and a centroid of (12.5, 5) give 7, 125 and 50, hence 0xC00700007D000032.
std::uint64_t building_solid_id(const Building& b) {
    double cx = 0, cy = 0;
    if (b.outline) b.outline->centroid(cx, cy);
    // The doubled minimum height is taken in single precision, as stored.
    const float twice = b.min_height * 2.0f;
    const auto m = static_cast<std::uint64_t>(solid_round(static_cast<double>(twice))) & 0xFFull;
    const auto fx = static_cast<std::uint64_t>(solid_round(10.0 * cx)) & 0xFFFFFFull;
    const auto fy = static_cast<std::uint64_t>(solid_round(10.0 * cy)) & 0xFFFFFFull;
    return 0xC000000000000000ull + (m << 48) + (fx << 24) + fy;
}

SolidObject building_solid(const Building& b, std::uint64_t id) {
    SolidObject s;
    s.id = id;
    if (b.outline) {
        const Footprint& fp = *b.outline;
        s.x = (fp.min_x + fp.max_x) / 2;
        s.y = (fp.min_y + fp.max_y) / 2;
        s.radius = 0.5 * std::hypot(fp.max_x - fp.min_x, fp.max_y - fp.min_y);
    }
    s.z = b.base;
    // With z down, base 0, eaves -9 and a rise of 3 give 0 + 9 + 3 = 12 m.
    s.height = b.base - b.eaves + b.roof_rise;
    s.shape = b.outline;
    s.base = b.base;
    s.top = b.eaves;
    s.open_bottom = b.min_height <= 0 ? 1 : 0;
    s.open_top = 0;

    if (b.roof_rise > 0) {
        const auto f = building_frame(b);
        const Vec3 &A = f[0], &B = f[1], &C = f[2], &D = f[3], &E = f[4], &F = f[5];
        Vec3 q;
        q.x = (A.x + B.x + C.x + D.x) / 4;
        q.y = (A.y + B.y + C.y + D.y) / 4;
        q.z = (A.z + B.z + C.z + D.z) / 4;
        std::vector<HullPlane> planes;
        planes.reserve(5);
        bool whole = add_hull_plane(q, b, planes, A, B, E);
        whole = add_hull_plane(q, b, planes, C, D, F) && whole;
        whole = add_hull_plane(q, b, planes, B, C, E) && whole;
        whole = add_hull_plane(q, b, planes, D, A, F) && whole;
        // A ring too degenerate for a roof plane would leave the part unbounded:
        // such a roof gets no prism and the walls keep a closed top.
        if (whole) {
            // Closes the prism from below at the eaves, where it rests on the walls; the wall top
            // is then marked open.
            planes.push_back(hull_plane(0, 0, 1, b.eaves, 1));
            s.convexes.push_back(std::move(planes));
            s.open_top = 1;
        }
    }

    const double walls = b.base - b.eaves;
    for (const RoofBox& box : roof_boxes(b)) {
        const double ax = box.axis.x, ay = box.axis.y, az = box.axis.z;
        const double cx = box.x, cy = box.y, cz = box.z;
        // Offset of a face with normal n lying e metres out from the foot centre: n · c + e.
        auto offset = [&](double nx, double ny, double nz, double e) { return nx * cx + ny * cy + nz * cz + e; };
        std::vector<HullPlane> planes;
        planes.reserve(6);
        planes.push_back(hull_plane(ax, ay, az, offset(ax, ay, az, box.half_length), 0));
        planes.push_back(hull_plane(-ax, -ay, -az, offset(-ax, -ay, -az, box.half_length), 0));
        planes.push_back(hull_plane(-ay, ax, 0, offset(-ay, ax, 0, box.half_width), 0));
        planes.push_back(hull_plane(ay, -ax, 0, offset(ay, -ax, 0, box.half_width), 0));
        // The normal points up, so the offset is the negated top level: a foot at z = -12 and a
        // height of 2.5 give 14.5, meaning z >= -14.5.
        planes.push_back(hull_plane(0, 0, -1, box.height - box.z, 0));
        planes.push_back(hull_plane(0, 0, 1, box.z, 1));
        s.convexes.push_back(std::move(planes));
        s.height = std::max(s.height, walls + box.height);
    }
    return s;
}

void BuildingSolids::update(const Vec3& c, const Terrain& terrain, double radius) {
    (void)terrain;
    if (!begin_rebuild(c, radius)) return;
    std::vector<std::int32_t> near;
    // A radius that is not a number selects nothing rather than an unbounded cell range.
    if (data_ && enabled_ && data_->buildings && std::isfinite(radius))
        near = data_->buildings->near(c.x, c.y, (2 + radius) + 0.5);
    // Going from empty to empty leaves the generation alone, as nothing changed. Past this block
    // near has entries, so data_ and its buildings are known to be set.
    if (near.empty()) {
        if (solids_.empty()) return;
        ++generation_;
        solids_.clear();
        return;
    }
    ++generation_;
    solids_.clear();
    const auto& list = data_->buildings->buildings;
    for (const std::int32_t i : near) {
        if (i < 0 || static_cast<std::size_t>(i) >= list.size()) continue;
        const Building& b = list[static_cast<std::size_t>(i)];
        solids_.push_back(building_solid(b, building_solid_id(b)));
    }
}

}  // namespace kvo
