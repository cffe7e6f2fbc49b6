#include "structures/structure_solids.hpp"

#include <cmath>

namespace kvo {

void StructureSolids::update(const Vec3& c, const Terrain& /*terrain*/, double r) {
    if (!begin_rebuild(c, r)) return;
    ++generation_;  // every rebuild counts, also an empty one
    solids_.clear();
    if (!data_ || !enabled_) return;
    for (const Structure& st : data_->structures) {
        if (st.hulls.empty()) continue;  // mesh only: nothing to collide with
        if (!(std::hypot(st.x - c.x, st.y - c.y) <= st.radius + r + 2)) continue;
        SolidObject solid;
        solid.id = st.id;
        solid.x = st.x;
        solid.y = st.y;
        solid.z = st.z;
        solid.radius = st.radius;
        solid.height = st.height;
        solid.convexes = st.hulls;
        solids_.push_back(std::move(solid));
    }
}

}  // namespace kvo
