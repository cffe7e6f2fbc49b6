#pragma once
// The fine land-cover raster of the map stages and the rules that write it:
// burning an area, marking the yards around buildings, and the water test of
// a building. Frame: region-local metres, north and east; raster units are
// u = (north - south) / cell and v = (east - west) / cell, so cell (r, c) is
// the point u = r, v = c (cells are points, not squares).
#include <cstdint>
#include <vector>

#include "map/vector_map.hpp"
#include "model/building.hpp"
#include "model/world_patch.hpp"

namespace kvo {

struct CoverRaster {
    std::int64_t size = 0;  // N cells a side
    double south = 0.0;     // north of row 0
    double west = 0.0;      // east of column 0
    double cell = 1.0;      // metres between cells
    std::vector<std::uint8_t> cells;  // N*N classes, row r at r*N, row 0 south

    // The all-zero raster three times finer than the region's height grid:
    // N = 3(n - 1) + 1, cell = step / 3, its corners on the region's corners.
    // The caller checks that the region has n >= 2 and a finite step > 0.
    static CoverRaster fine(const WorldPatch& region);

    std::uint8_t at(std::int64_t r, std::int64_t c) const {
        return cells[static_cast<std::size_t>(r * size + c)];
    }
    // The cell nearest (north, east): each index rounded half away from zero
    // and clamped to 0..N-1; row 0 column 0 for a non-finite point.
    std::uint8_t nearest(double north, double east) const;
};

// Burn rank of an area class: lower ranks are burned first, so a higher rank
// overwrites a lower one (0 shrubs and grass, 1 cropland, 2 bare and snow,
// 3 wetland, 4 trees, 5 every other class).
int burn_rank(std::uint8_t cover_class);

// Writes the area's class into the cells inside its rings by the even-odd
// rule over all rings, scanning rows: an edge counts on the rows from its
// lower end (included) to its upper end (excluded), and a row's crossings
// fill the columns between the first and second, third and fourth, ... (the
// start column included, the end column excluded). Every ring is closed
// implicitly. An area with a coordinate that is not finite burns nothing.
void burn_area(CoverRaster& raster, const MapArea& area);

// Sorts the areas by burn rank (stable: equal ranks keep their order) and
// burns them one by one.
void burn_areas(CoverRaster& raster, std::vector<MapArea>& areas);

// For each building: cells of class 50 whose row and column lie within 60 m
// of the footprint's bounds become 51, and cells of class 10 within 20 m do.
// The index range of each side is (bound -+ reach - edge) / cell truncated
// toward zero and clamped to the raster, so the south and west sides reach up
// to one cell further than the north and east sides. Every building needs an
// outline. Rows are split over up to `threads` threads;
// the result does not depend on the split.
void mark_yards(CoverRaster& raster, const std::vector<Building>& buildings, int threads);

// The water test of a building that carries the water-test mark: true when
// the cell of its centroid holds water (80), or when at least half the points
// of its first ring fall on water cells. Unmarked buildings give false; a
// marked one needs an outline.
bool stands_on_water(const CoverRaster& raster, const Building& building);

}  // namespace kvo
