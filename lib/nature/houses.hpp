#pragma once
// Synthetic houses on built-up land (cover class 50): a fixed layout of 400 m
// blocks, each turned by its own yaw and divided into 16 m by 13 m parcels,
// filled from cell hashes, the region's cover and road raster and the
// terrain. Nothing is stored: the same centre always yields the same houses.
//
// Frame: x = east, z = -north (as WorldPatch::cover_at), heights as down
// coordinates; solids in north, east, down.
#include <cstdint>
#include <vector>

#include "model/world_patch.hpp"
#include "structures/solid_source.hpp"

namespace kvo {

struct HouseParcel {
    std::uint8_t occupied = 0;  // 1: a house stands on the parcel
    double width = 0;           // along the parcel's u axis, 7..12 m
    double depth = 0;           // along the parcel's v axis, 5.5..9 m
    double offset_u = 0;        // near corner of the house inside the parcel
    double offset_v = 0;
    std::int32_t roof = 0;      // 0..2 pitched, 3 flat
    double variation = 0;       // [0, 1), for the drawing
    std::int32_t storeys = 0;   // 1..3
};

struct House {
    std::int32_t parcel_u = 0;
    std::int32_t parcel_v = 0;
    double x = 0;  // east of the footprint centre
    double z = 0;  // -north of the footprint centre
    double yaw_cos = 1;
    double yaw_sin = 0;
    double width = 0;
    double depth = 0;
    double base = 0;         // down coordinate of the floor slab, 0.3 m below the lowest corner
    double wall_height = 0;  // walls above base
    double roof_height = 0;  // ridge above the wall tops; 0 for a flat roof
};

inline constexpr double kHouseBlock = 400.0;
inline constexpr double kParcelU = 16.0;
inline constexpr double kParcelV = 13.0;

// The parcel in column lu, row lv of a block's parcel grid. Pure.
HouseParcel house_parcel(std::int32_t lu, std::int32_t lv);

// Yaw of the 400 m block (bx, bz), radians in [0, 1.5708).
double house_yaw(std::int32_t bx, std::int32_t bz);

// The collision solid of a house: a wall box and, for a pitched roof, a gable prism.
SolidObject house_solid(const House& house);

class Houses : public SolidSourceBase<WorldPatch> {
public:
    std::vector<House> items;  // the houses of the last rebuild, one per solid

    // Rebuilds when first asked, when the centre moved 2 m or more, or when
    // the radius grew (the generation rises at every rebuild); takes the
    // houses within radius + 10 m, standing on `terrain`.
    void update(const Vec3& centre, const Terrain& terrain, double radius) override;
    void invalidate() override { valid_ = 0; }
};

}  // namespace kvo
