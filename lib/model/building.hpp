#pragma once
// Buildings on footprints and the set of a region's buildings, finished
// against the terrain and indexed in 64 m cells.
#include <cstdint>
#include <memory>
#include <vector>

#include "model/footprint.hpp"
#include "model/terrain.hpp"

namespace kvo {

struct Building {
    std::shared_ptr<const Footprint> outline;
    float height = 0.0f;      // ground level to the top of the roof, metres
    float min_height = 0.0f;  // underside above ground level, metres
    std::uint8_t imported = 0;
    std::uint8_t landmark = 0;
    // Derived by BuildingSet:
    double base = 0.0;        // down coordinate of the base
    double eaves = 0.0;       // down coordinate of the top of the walls
    double roof_rise = 0.0;   // pitched roof above the walls, metres
    std::uint32_t seed = 0;   // hash of the 4 m cell of the centroid
    std::uint8_t kind = 0;    // index within the feature group "building"
    std::uint8_t roof = 0;    // roof shape 0..4
    std::uint8_t climate_group = 0;
};

struct BuildingIndexEntry {
    std::int64_t key = 0;       // (i << 32) | (u32)j of the 64 m cell
    std::int32_t building = 0;  // index into BuildingSet::buildings
};

class BuildingSet {
public:
    // Finishes the buildings against the ground, on `threads` threads (the
    // same set on any count; `ground` is then asked from each of them).
    // Buildings whose outline has no first ring of at least 3 points are not
    // taken in.
    BuildingSet(std::vector<Building> buildings, const TerrainHeight& ground, int threads = 1);

    // Indices of the buildings whose bounds lie within radius of (x, y),
    // ascending, without repeats; empty for a non-finite or far-off point.
    std::vector<std::int32_t> near(double x, double y, double radius) const;
    // The same into `out` (cleared first), whose storage is reused: callers
    // that ask for every point of a walk allocate once.
    void near(double x, double y, double radius, std::vector<std::int32_t>& out) const;

    std::vector<Building> buildings;
    std::vector<BuildingIndexEntry> index;  // sorted by key, then building
};

// True for one ring of 4 points with sides >= 1.5 m and near-right corners;
// gives the shorter and the longer of the first two sides.
bool is_rectangle(const Building& b, double& short_side, double& long_side);

// Climate group 0..5 of a Koppen-Geiger class.
std::uint8_t climate_group_of_koppen(int koppen);

}  // namespace kvo
