#pragma once
// The solid source of a region's buildings: per nearby building one prism over
// its footprint from the base to the eaves, a convex roof prism for a pitched
// roof and one convex box per rooftop box.
#include <cstdint>

#include "model/building.hpp"
#include "model/world_patch.hpp"
#include "structures/solid_source.hpp"

namespace kvo {

class BuildingSolids : public SolidSourceBase<WorldPatch> {
public:
    // Terrain is not read: the buildings carry their own levels.
    void update(const Vec3& centre, const Terrain& terrain, double radius) override;
    void invalidate() override { valid_ = 0; }
};

// 0xC000000000000000 + (round(2 * min height) & 0xFF) << 48
//   + (round(10 cx) & 0xFFFFFF) << 24 + (round(10 cy) & 0xFFFFFF),
// (cx, cy) the footprint centroid, rounding half away from zero.
std::uint64_t building_solid_id(const Building& b);

// The solid of one building with the given id.
SolidObject building_solid(const Building& b, std::uint64_t id);

}  // namespace kvo
