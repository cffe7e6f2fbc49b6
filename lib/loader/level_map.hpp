#pragma once
// The map of a region read from prebuilt level data: water, roads, railways,
// paths, buildings, ground areas, landmarks and power lines from the level
// blocks around the region's centre, turned into the VectorMap and MapExtras
// that the map stages burn in. WorldLoader::add_level_water is the whole road;
// the pieces below are its steps, kept apart so that each rule can be checked
// on its own records.
//
// Frames: records come in degrees; the map is in metres north and east of the
// loader's origin (111319.49 m per degree, the longitude scaled by the cosine
// of the origin's latitude), stored as floats.
//
// Threads: everything runs on the caller's thread except the building
// conversion and the map stages, which use up to `threads` short-lived row
// threads joined before return. The water test and the refinement only read
// data that nothing changes, so the map stages may call them from several
// threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "loader/map_stages.hpp"
#include "map/map_extras.hpp"
#include "map/vector_map.hpp"
#include "model/geo.hpp"
#include "model/level_data.hpp"
#include "model/ribbon.hpp"
#include "util/stage_timer.hpp"
#include "model/world_patch.hpp"

namespace kvo {

class WorldLoader;

namespace level_map {

// Half sides of the boxes read around the region centre, metres.
inline constexpr double kWaterTestReach = 7000.0;
inline constexpr double kMapReach = 5000.0;       // water, roads, power lines
inline constexpr double kBuildingReach = 5100.0;  // buildings, ground areas
inline constexpr double kLandmarkReach = 5300.0;
// Pylons and cables are built within this distance of the centre, metres.
inline constexpr double kPowerHalfSide = 4800.0;
// Waterway lines wider than this become water areas.
inline constexpr float kWidestWaterLine = 30.0f;

// The lakes, reservoirs and ponds that answer the map's water test: a point
// is water when it lies inside them by the even-odd rule over all rings
// together, or when one of 16 probes around it does (700 m, then 1500 m, in
// the directions N, S, E, W, NE, NW, SE, SW; diagonals at d times sqrt 2).
class WaterPolygons {
public:
    // Rings in local metres (x north, y east), closed implicitly.
    explicit WaterPolygons(std::vector<std::vector<Point2>> rings);
    // Even-odd containment over all rings; false for a non-finite point.
    bool inside(double north, double east) const;
    // The water test: inside, or one of the probes inside.
    bool test(double north, double east) const;

private:
    struct Ring {
        std::vector<Point2> points;
        double min_n, max_n, min_e, max_e;
    };
    std::vector<Ring> rings_;
};

// The polygons of the water-test records: area records of kind "water.lake",
// "water.reservoir" or "water.pond", one ring per point list.
WaterPolygons water_polygons(const std::vector<LevelData::Water>& records, const GeoPoint& origin);

// Adds the map's water: area records become class 80 areas with all their
// point lists as rings; every point list of a line record becomes a waterway
// line (class 5, width max(2.5, w)) up to 30 m wide, and water areas of its
// ribbon (half width w / 2) when wider.
void add_water(VectorMap& map, const std::vector<LevelData::Water>& records, const GeoPoint& origin);

// The line of one road record; none for a record to be skipped (its skip mark
// set, a kind outside the road, rail and path groups, a road kind index above
// 10). The line's bridge layer is 1..5 when the record's bridge mark is set,
// else 0; its points run against the record's when the direction is negative.
std::optional<RoadLine> road_line(const LevelData::Road& road, const GeoPoint& origin);

// The building of one shape; none when the footprint's area lies outside
// 4..400000 m^2 (or is not a number).
std::optional<Building> building(const LevelData::BuildingShape& shape, const GeoPoint& origin);

// The ground area of one record: parking (10), pitch (11) or pool (12); none
// for other kinds and for areas outside 6..400000 m^2.
std::optional<GroundArea> ground_area(const LevelData::GroundShape& shape, const GeoPoint& origin);

// Orientation 0..7 (steps of pi/8) of a parking from the longest edge of its
// ring (north, east pairs; the closing edge counts; the first of equal edges).
std::uint8_t parking_orientation(const std::vector<float>& ring);

// The landmark item of one structure record; none for kinds without a
// landmark (bridges, wind turbines).
std::optional<Landmark> landmark(const LevelData::Structure& structure, const GeoPoint& origin);

// True when the level data hold land-cover class layers (detail blocks or
// levels): their classes then refine the map's cover.
bool has_class_layers(const LevelData& level);

// What the map stages receive.
struct LevelMap {
    VectorMap map;
    MapExtras extras;
    CoverRefinement refine;    // empty without land-cover class layers
    bool class_grids = false;  // the level data hold land-cover class layers
};

// Reads the map around (north, east) from `level` (which the refinement keeps
// alive). A layer without blocks is not read. Laps the timer after each read
// ("read: water", "read: roads", "read: buildings' cells" when building blocks
// exist, "read: buildings", "read: ground areas, landmarks"). Faults of the
// readers propagate.
LevelMap read(const std::shared_ptr<const LevelData>& level, const GeoPoint& origin, double north, double east,
              int threads, StageTimer& timer);

// WorldLoader::add_level_water on `threads` threads: reads the map, burns it
// in through the map stages (sea level minus the loader's reference height)
// and sets the region's power lines. Does nothing without level data.
void add(const WorldLoader& loader, WorldPatch& region, double north, double east, int threads);

}  // namespace level_map
}  // namespace kvo
