#pragma once
// The solid source of the rocks: around a centre, every large and small rock
// of the region's cells as one convex hull, its model scaled, turned and moved
// into place.
#include <cstdint>
#include <vector>

#include "model/world_patch.hpp"
#include "nature/rock_placement.hpp"
#include "structures/solid_source.hpp"

namespace kvo {

class RockSolids : public SolidSourceBase<WorldPatch> {
public:
    std::vector<Rock> rocks;         // the rock of each solid
    std::vector<std::uint64_t> ids;  // the id of each solid

    // Rebuilds when first asked, when the centre moved 2 m or more, or when
    // the radius grew; the reach is capped at 160 m (plus 5 m). Rocks stand on
    // `terrain`. The generation rises only when the old or the new list of
    // solids is not empty.
    void update(const Vec3& centre, const Terrain& terrain, double radius) override;
};

// 0xA6 * 2^56 + (col mod 2^28) * 2^28 + (row mod 2^28): a 10 m cell's rock.
std::uint64_t large_rock_id(std::int32_t col, std::int32_t row);
// 0xA5 * 2^56 + (col mod 2^28) * 2^28 + (row mod 2^28): a 2.5 m cell's rock.
std::uint64_t small_rock_id(std::int32_t col, std::int32_t row);

// The solid of a rock: bounds and one convex part from its model's planes.
// A rock whose variant names no model gives a record with only its id set.
SolidObject rock_solid(const Rock& rock, std::uint64_t id);

}  // namespace kvo
