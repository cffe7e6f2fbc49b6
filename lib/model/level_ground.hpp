#pragma once
// Ground of a square grid from level data alone: heights, land cover with the
// level water drawn in (partial-water codes at shores), the sea flattened to
// 0 m, and a coarser grid of climate-zone codes. It serves the far ground
// around the session and the viewer's horizon grid, not a near region.
#include <cstdint>
#include <vector>

#include "model/climate_map.hpp"
#include "model/geo.hpp"
#include "model/level_data.hpp"
#include "model/ribbon.hpp"

namespace kvo {

// Row-major grids, row 0 at n0 and column 0 at e0; node (r, c) lies
// n0 + r*step m north and e0 + c*step m east of the origin.
struct GroundGrid {
    std::int32_t size = 0;  // nodes per side
    double step = 0.0;      // metres between nodes
    double n0 = 0.0;
    double e0 = 0.0;
    std::vector<float> down;           // metres below the origin's height
    std::vector<std::uint8_t> cover;   // class, or 128 + k for k/127 of water
    std::int32_t climate_every = 0;    // node interval of the climate grid
    std::vector<std::uint8_t> climate; // m*m zone codes, m = (size-1)/climate_every + 1
};

// The largest grid side level_ground builds; larger sizes give an empty grid.
inline constexpr int kMaxGroundSize = 4097;

// Builds the grid. A null climate map, or one without cells, leaves out the
// made-up cover and the climate grid. The four row passes run on `threads`
// threads (below 1 counts as 1). A size outside 1..kMaxGroundSize, a step
// that is not a positive finite number, an interval below 1, or a non-finite
// origin or corner gives an empty grid (size 0).
GroundGrid level_ground(const LevelData& levels, const ClimateMap* climate, const GeoPoint& origin, double n0,
                        double e0, double step, int size, int climate_every, int threads);

namespace ground_detail {

// Adds the area of a set of rings (even-odd rule, grid units: x column,
// y row) to a size*size grid, each node owning the unit cell around it, with
// four sub-rows per row. The crossing list is kept between calls.
class CoverageRaster {
public:
    void add_coverage(const std::vector<std::vector<Point2>>& rings, std::vector<float>& grid, int size);

private:
    std::vector<double> crossings_;
};

// The cover class of a node of class `cls` under water coverage w.
std::uint8_t water_class(std::uint8_t cls, float w);

// Water nodes more than 6 m above the 30th percentile of the water within 8
// nodes take the nearest land class within 3 nodes, or 60.
std::vector<std::uint8_t> lift_water(const std::vector<float>& down, const std::vector<std::uint8_t>& cover, int size,
                                     double reference, int threads);

// The probe reach in nodes of a distance in metres: at least 1.
int probe_reach(double distance, double step);

// Puts water nodes below -1 m at 0 m unless still water (S >= 0.5) lies at
// one of their probe points 700 m and 1500 m away.
void level_sea(std::vector<float>& down, const std::vector<std::uint8_t>& cover, const std::vector<float>& still,
               int size, double step, double reference);

}  // namespace ground_detail

}  // namespace kvo
