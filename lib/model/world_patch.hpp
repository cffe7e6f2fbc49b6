#pragma once
// One built world region around a centre: terrain heights, land-cover and
// climate-zone grids, and the shared read-only sets of its map content. Filled
// stage by stage on one thread, then published as a shared pointer to const
// and never changed again.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/building.hpp"
#include "model/footprint.hpp"
#include "model/geo.hpp"
#include "model/road_line.hpp"
#include "model/terrain.hpp"

namespace kvo {

struct RoadMap;
struct PowerSet;
class StructureSet;
class StreetPropSet;
struct VectorMap;

// The first five fields (n0, e0, step, size, down) are the region's
// TerrainGrid, so the height grid can be handed on as one. A new record is
// value-initialised: everything zero, null or empty except step = 1, k = 1.
struct WorldPatch : TerrainGrid {
    std::vector<std::uint8_t> cover;  // (k*(n-1)+1)^2 classes, spacing step/k
    std::int32_t k = 1;               // cover cells per node interval
    std::vector<std::uint8_t> zones;  // ((n-1)/16+1)^2 zone codes, spacing 16*step
    std::shared_ptr<const RoadMap> roads;
    std::shared_ptr<const BuildingSet> buildings;  // set through set_buildings
    std::shared_ptr<const PowerSet> power;
    std::shared_ptr<const std::vector<Footprint>> water;
    std::shared_ptr<const std::vector<GroundArea>> ground;
    std::shared_ptr<const StructureSet> structures;
    std::shared_ptr<const StreetPropSet> props;
    std::vector<std::array<float, 2>> stations;  // railway stations: north, east
    std::vector<std::vector<float>> platforms;   // platform lines: north, east, ...

    // Makes the region's building set over its heights (on `threads`
    // threads, the same set on any count) and stores it in `buildings`; throws std::invalid_argument (and changes nothing) when the
    // height grid is unusable.
    void set_buildings(std::vector<Building> list, int threads = 1);

    // Class of the cover cell nearest to (north, east); 0 when there is none.
    std::uint8_t cover_nearest(double north, double east) const;

    // Noise-jittered queries in the viewer's frame (x = east, z = -north).
    std::uint8_t cover_at(double x, double z, std::uint8_t* edge = nullptr) const;
    std::uint8_t zone_at(double x, double z) const;
    std::uint8_t koppen_at(double x, double z) const;

    // The terrain blob ZMBT of the region with its cover and zone grids.
    std::vector<std::uint8_t> encode_terrain(std::int32_t value) const;

    // The water levelling stage (implemented with the map stages in lib/map).
    void level_water(double tolerance, double sea_level, const VectorMap& map);
};

}  // namespace kvo
