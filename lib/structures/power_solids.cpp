/*
 * Turns the pylons near a centre into solids, one capsule of constant radius per member. update
 * first asks begin_rebuild whether the stored result still serves, then refills solids_ and
 * part_lists in step, so the same position in both means the same pylon. parts_at relies on that
 * pairing. A rebuild without data leaves both lists empty.
 */
#include "structures/power_solids.hpp"

#include <cmath>

namespace kvo {

void PowerSolids::update(const Vec3& c, const Terrain& /*terrain*/, double r) {
    if (!begin_rebuild(c, r)) return;
    ++generation_;  // every rebuild counts, also an empty one
    solids_.clear();
    part_lists.clear();
    if (!data_) return;
    for (const PowerItem& item : data_->items) {
        // The distance first: it reads only the item itself, not its segments.
        // A squared-distance test with a small margin rejects far items
        // cheaply; hypot decides the close ones exactly.
        const double dx = item.x - c.x, dy = item.y - c.y, reach = item.radius + r + 2;
        if (dx * dx + dy * dy > reach * reach * 1.000001 + 1e-9) continue;
        // Negated so that a NaN distance, which slips through the comparison above, is dropped
        // here.
        if (!(std::hypot(dx, dy) <= reach)) continue;
        if (item.segments.empty() || item.segments.front().kind == 0) continue;  // cable span
        SolidObject solid;
        solid.id = item.id;
        solid.x = item.x;
        solid.y = item.y;
        solid.z = item.z;
        solid.radius = item.radius;
        solid.height = item.height;
        std::vector<std::uint32_t> parts;
        solid.capsules.reserve(item.segments.size());
        solid.branches.reserve(item.segments.size());
        for (const PowerSegment& s : item.segments) {
            const double len = std::sqrt((s.b.x - s.a.x) * (s.b.x - s.a.x) + (s.b.y - s.a.y) * (s.b.y - s.a.y) +
                                         (s.b.z - s.a.z) * (s.b.z - s.a.z));
            // Skips members under 1 mm and NaN lengths. Capsule numbers can therefore lag behind
            // segment numbers, which is why the index pushed below comes from solid.capsules.
            if (!(len >= 0.001)) continue;
            parts.push_back(static_cast<std::uint32_t>(solid.capsules.size()));
            SolidCapsule cap;
            cap.a = s.a;
            cap.b = s.b;
            cap.ra = s.radius;
            cap.rb = s.radius;
            // Capsule and branch are pushed together, so each member gets its own parentless
            // branch at the capsule's index.
            cap.branch = static_cast<std::int32_t>(solid.branches.size());
            cap.start = 0;
            solid.capsules.push_back(cap);
            SolidBranch br;
            br.parent = -1;
            br.length = len;
            br.base_radius = 1.0;
            br.tip_radius = 1.0;
            solid.branches.push_back(br);
        }
        solids_.push_back(std::move(solid));
        part_lists.push_back(std::move(parts));
    }
}

std::span<const std::uint32_t> PowerSolids::parts_at(std::uint64_t index, const Vec3& /*point*/) const {
    if (index >= part_lists.size()) return {};
    return part_lists[index];
}

}  // namespace kvo
