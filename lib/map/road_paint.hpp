#pragma once
// The painting passes of the road raster: areas, road lines with their corner
// records, corner fillets and buildings. Each pass writes the grid's dist and
// cls bytes and, on a grid that has them (the fine one), side and dir.
#include <cstdint>
#include <vector>

#include "map/road_map.hpp"

namespace kvo::road_paint {

// Distance (and direction) of the nearest road segment and of the nearest one
// whose direction differs clearly from it.
struct Corner {
    float d1 = 1e9f;
    float d2 = 1e9f;
    float dir1 = 0.0f;
    float dir2 = 0.0f;
};

// Work planes of one grid, or of a block of its rows, dropped when the build
// returns. Node i of the grid is entry i - offset of each plane.
struct Work {
    std::vector<float> owner;     // edge distance of the line that last took the node
    std::vector<Corner> corners;  // per node
    std::vector<std::uint8_t> area;    // area band bytes, 255 = untouched
    std::vector<std::int32_t> touched;  // nodes whose area byte is not 255
    std::size_t offset = 0;  // first node held: row0 * size
    std::int32_t row0 = 0;   // rows row0 .. row1 are held
    std::int32_t row1 = -1;  // -1: every row of the grid (a Work never sized)

    // Sizes the owner and corner planes for a grid of n*n nodes.
    void init(std::int32_t n);
    // The same for rows r0..r1 (inclusive) of a grid n nodes wide; the
    // storage of an earlier block is reused.
    void init_rows(std::int32_t n, std::int32_t r0, std::int32_t r1);
};

// The road lines of one grid in painting order, cut into segments in grid
// units once and listed per block of `block_rows` rows, for painting block
// after block (on any number of threads).
class RoadSegments {
public:
    RoadSegments(const RoadGrid& g, const std::vector<RoadLine>& lines, const std::vector<int>& order,
                 int block_rows);
    ~RoadSegments();
    RoadSegments(const RoadSegments&) = delete;
    RoadSegments& operator=(const RoadSegments&) = delete;

    struct Item;
    std::vector<Item> items;                   // every segment, in painting order
    std::vector<std::vector<std::int32_t>> blocks;  // per row block: the items that reach it, in order
    int block_rows = 1;
};

// The buildings that reach each block of `block_rows` rows of a grid, in
// their order.
std::vector<std::vector<std::int32_t>> building_blocks(const RoadGrid& g, const std::vector<Building>& buildings,
                                                       int block_rows);

// Distance at which the edge byte saturates at 255, in metres.
constexpr double kReach = 9.25;

// Paints the footprints in list order; `classes` holds one class byte per
// footprint, or is empty for class 7 everywhere. The second form paints
// rows r0..r1 only, which `w` must hold.
void paint_areas(RoadGrid& g, Work& w, const std::vector<Footprint>& areas,
                 const std::vector<std::uint8_t>& classes);
void paint_areas(RoadGrid& g, Work& w, const std::vector<Footprint>& areas,
                 const std::vector<std::uint8_t>& classes, int r0, int r1);

// Paints the lines in the given order over rows r0..r1 (inclusive).
void paint_roads(RoadGrid& g, Work& w, const std::vector<RoadLine>& lines,
                 const std::vector<int>& order, int r0, int r1);
// The same from prepared segments over one of their blocks.
void paint_roads(RoadGrid& g, Work& w, const RoadSegments& roads, int block);

// Rounds the inner corners recorded by the road pass, whole grid, or rows
// r0..r1 after their road pass.
void paint_fillets(RoadGrid& g, const Work& w);
void paint_fillets(RoadGrid& g, const Work& w, int r0, int r1);

// Paints building walls and interiors over rows r0..r1 (inclusive); the
// second form only the buildings listed (in that order), those that reach
// the rows.
void paint_buildings(RoadGrid& g, const std::vector<Building>& buildings, int r0, int r1);
void paint_buildings(RoadGrid& g, const std::vector<Building>& buildings, const std::vector<std::int32_t>& listed,
                     int r0, int r1);

// Byte encodings.
std::uint8_t dist_byte(double d);
std::uint8_t side_byte(double s);
std::uint8_t dir_byte(double theta);

}  // namespace kvo::road_paint
