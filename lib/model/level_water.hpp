#pragma once
// Outline processing of the coarsest level water: densified, smoothed and
// wiggled by value noise, while the edges that run along whole-degree lines
// stay exactly in place. LevelData::water applies it to the area rings of
// level-0 files.
#include <vector>

#include "model/level_data.hpp"
#include "model/ribbon.hpp"

namespace kvo {

// Metres per degree of latitude of the outline processing; a degree of
// longitude is 111320 m times the cosine of the outline's first latitude.
inline constexpr double kWaterMetresPerDegreeLat = 110540.0;
inline constexpr double kWaterMetresPerDegreeLon = 111320.0;

// The processed ring (degrees, latitude first). Rings of at most 2 points,
// and results of at most 2 points, give the input back.
LevelData::Ring natural_ring(const LevelData::Ring& ring);

// Densifies to about 40 m, smooths three times and displaces along the normal
// one closed ring or one open run given in plane metres (x = lon * lon_scale,
// y = lat * lat_scale), appending the result in degrees to `out`. An open run
// is appended without its last point, and its ends do not move.
void natural_run(const std::vector<Point2>& points, bool closed, double lon_scale, double lat_scale,
                 LevelData::Ring& out);

// The water features of one stored WATR cell of `file` at (r, c), verified
// before any field is read; nothing for a damaged cell.
std::vector<LevelData::Water> decode_water_cell(world_format::ByteView bytes, const LevelData::Layer& file, int r,
                                                int c);

}  // namespace kvo
