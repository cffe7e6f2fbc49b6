#pragma once
// The solid source of the street props: boxes for parked cars, street light
// poles with their arms, and fence panels near the centre.
#include <cstdint>

#include "nature/street_props.hpp"
#include "structures/solid_source.hpp"

namespace kvo {

class PropSolids : public SolidSourceBase<StreetPropSet> {
public:
    // Rebuilds when first asked, when the centre moved 2 m or more, or when
    // the radius grew; takes the props within radius + 5 m. The generation
    // rises only when the old or the new list of solids is not empty.
    // `terrain` is not read (props carry their ground height).
    void update(const Vec3& centre, const Terrain& terrain, double radius) override;
};

// 0x48 * 2^56 + type * 2^40 + (round(10 north) mod 2^20) * 2^20 + (round(10 east) mod 2^20).
std::uint64_t prop_solid_id(const StreetProp& prop);

// True for the prop types that have a solid (cars, street lights, fence panels).
constexpr bool prop_has_solid(std::uint8_t type) { return type <= 2; }

// The solid of one prop; a type without a solid gives a record with only
// its id set.
SolidObject prop_solid(const StreetProp& prop);

}  // namespace kvo
