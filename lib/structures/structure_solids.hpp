#pragma once
// The solid source of a region's structures and bridges: one solid per
// structure near the centre that has convex hulls, carrying copies of them.
#include "structures/solid_source.hpp"
#include "structures/structure_set.hpp"

namespace kvo {

class StructureSolids : public SolidSourceBase<StructureSet> {
public:
    // Rebuilds when first asked, when the centre moved 2 m or more, or when
    // the radius grew; `terrain` is not read (structures carry their heights).
    void update(const Vec3& centre, const Terrain& terrain, double radius) override;
};

}  // namespace kvo
