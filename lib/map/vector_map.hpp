#pragma once
// The map content of one region before the map stages burn it in, and the
// conversion of decoded vector-tile features into it (local metres).
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "map/vector_tile.hpp"
#include "model/building.hpp"
#include "model/footprint.hpp"
#include "model/geo.hpp"
#include "model/road_line.hpp"

namespace kvo {

// One land-cover or water polygon: all rings of one feature (outer rings and
// holes alike, in the feature's order), each a flat list north, east, ...
struct MapArea {
    std::uint8_t cover_class = 0;  // 10, 20, 30, 40, 60, 70, 80 or 90
    std::vector<std::vector<float>> rings;
};

// A plain value: value-initialised per region, filled, then moved into the map
// stages. The implicit destructor releases the lists in reverse field order
// and the callable last.
struct VectorMap {
    std::function<bool(double north, double east)> water_test;  // set by the level-data path only
    std::vector<RoadLine> lines;     // lines that are not bridges
    std::vector<Building> buildings;
    std::vector<RoadLine> bridges;   // "transportation" lines with brunnel "bridge"
    std::vector<std::array<float, 2>> worship_points;  // north, east
    std::vector<std::array<float, 2>> stations;        // north, east
    std::vector<std::vector<float>> platforms;         // north, east, ...
    std::vector<GroundArea> ground_areas;              // level-data path only
    std::vector<MapArea> areas;
};

// The tile a layer's points belong to.
struct TileFrame {
    GeoPoint origin;  // session origin; latitude and longitude are used
    int z = 0;
    int x = 0;
    int y = 0;
    std::int32_t extent = 4096;
};

// Flat north, east, ... list of a ring of tile points, in order.
std::vector<float> ring_to_local(std::span<const TilePoint> ring, const TileFrame& tile);

// Finishes one building polygon (rings emptied by the call): appends at most
// one building to the map.
void add_tile_building(VectorMap& map, std::vector<std::span<const TilePoint>>& polygon,
                       const TileFeature& feature, const TileFrame& tile);

// Adds the features of one decoded tile (z, x, y) to the map.
void add_tile_features(VectorMap& map, const GeoPoint& origin, int z, int x, int y,
                       const std::vector<TileLayer>& layers);

// Input of the structure builder: copies of the bridge lines and the other
// lines, and the area footprints.
struct AreaList {
    std::vector<RoadLine> bridges;
    std::vector<RoadLine> lines;
    std::vector<Footprint> footprints;
};

// Releases the footprints' rings, then the two line lists.
void destroy_area_list(AreaList& list);

}  // namespace kvo
