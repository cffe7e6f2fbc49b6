#pragma once
// The solid source of a region's pylons: one solid of tapered capsules per
// pylon near the centre, one capsule per member. Cable spans give no solids.
#include <cstdint>
#include <span>
#include <vector>

#include "structures/power_set.hpp"
#include "structures/solid_source.hpp"

namespace kvo {

class PowerSolids : public SolidSourceBase<PowerSet> {
public:
    // Rebuilds when first asked, when the centre moved 2 m or more, or when
    // the radius grew; `terrain` is not read (pylons carry their own heights).
    void update(const Vec3& centre, const Terrain& terrain, double radius) override;
    // All capsule indices of solid `index`, whatever the point; empty for a
    // position outside solids().
    std::span<const std::uint32_t> parts_at(std::uint64_t index, const Vec3& point) const override;

    // For each solid, at the same position, the indices of its capsules.
    std::vector<std::vector<std::uint32_t>> part_lists;
};

}  // namespace kvo
