// The map stages on small regions: burning areas into the fine raster, yards,
// buildings outside the region or on water, the bridge lines among the roads,
// the refinement, faults and the timing lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "loader/map_raster.hpp"
#include "loader/map_stages.hpp"
#include "map/road_map.hpp"
#include "map/road_map_fixture.hpp"
#include "model/road_class.hpp"
#include "model/cover_class.hpp"
#include "structures/structure_set.hpp"
#include "testing/test_support.hpp"

namespace {

using kvo::CoverRaster;
using kvo::MapArea;
namespace cc = kvo::cover_class;

// A raster whose units are metres from (0, 0): cell (r, c) is the point north r, east c.
CoverRaster unit_raster(std::int64_t n) {
    // With 1 m cells, coordinates and cell indices are the same numbers, so expected cells can be
    // read straight from a polygon's points.
    CoverRaster r;
    r.size = n;
    r.cell = 1.0;
    r.cells.assign(static_cast<std::size_t>(n * n), 0);
    return r;
}

MapArea square_area(std::uint8_t cls, float n0, float e0, float n1, float e1) {
    // A ring is a flat list of north, east pairs. The first point is not repeated at the end; the
    // burn closes the ring itself.
    return MapArea{cls, {{n0, e0, n0, e1, n1, e1, n1, e0}}};
}

// Flat region of n x n nodes, cover all `cls` (none for 0).
kvo::WorldPatch flat_region(std::int32_t n, double step, std::uint8_t cls, double n0 = 0, double e0 = 0) {
    kvo::WorldPatch r;
    r.n0 = n0;
    r.e0 = e0;
    r.size = n;
    r.step = step;
    r.down.assign(static_cast<std::size_t>(n) * n, 0.0);
    // Class 0 leaves the cover vector empty instead of filling it with zeros, which is the input
    // that EmptyCoverGridHoldsOnlyAreasAndYards needs.
    if (cls) r.cover.assign(static_cast<std::size_t>(n) * n, cls);
    // The zone grid has one entry per 16 node steps, rounded down, plus one: 21 nodes give 20 / 16
    // + 1 = 2 a side, 41 nodes give 3.
    const std::size_t z = static_cast<std::size_t>((n - 1) / 16 + 1);
    r.zones.assign(z * z, 15);
    return r;
}

// Runs all stages without extras and without a refinement function, and changes the region in
// place.
void apply(kvo::WorldPatch& region, kvo::VectorMap map, int threads = 2) {
    kvo::apply_vector_map(region, std::move(map), {}, false, 0.0, {}, threads);
}

// Valid only after the map stages, when cover holds the fine grid of three cells per node step.
// For 21 nodes 15 m apart, N is 61, h is 150 and f is 5, so north -35, east -50 is row 23, column
// 20.
std::uint8_t fine_at(const kvo::WorldPatch& r, double north, double east) {
    const std::int64_t N = 3 * (r.size - 1) + 1;
    const double h = (r.size - 1) * r.step / 2, f = r.step / 3;
    const auto row = static_cast<std::int64_t>(std::lround((north - (r.n0 - h)) / f));
    const auto col = static_cast<std::int64_t>(std::lround((east - (r.e0 - h)) / f));
    return r.cover[static_cast<std::size_t>(row * N + col)];
}

TEST(MapBurn, HigherRankWinsAndEqualRanksTakeTheLaterArea) {
    struct Case {
        const char* name;
        std::uint8_t first, second, overlap;
    };
    // Trees and water come in both orders to show that rank beats order; grass and shrubs do so to
    // show that order decides between equals. In the last case snow comes later and still loses,
    // so a class without a listed rank stands above snow.
    const Case cases[] = {
        {"trees then water", cc::trees, cc::water, cc::water},
        {"water then trees", cc::water, cc::trees, cc::water},
        {"grass then shrubs (same rank)", cc::grass, cc::shrubs, cc::shrubs},
        {"shrubs then grass (same rank)", cc::shrubs, cc::grass, cc::grass},
        {"trees then cropland", cc::trees, cc::cropland, cc::trees},
        {"wetland then bare", cc::wetland, cc::bare, cc::wetland},
        {"moss then built-up (both rank 5)", cc::moss, cc::built_up, cc::built_up},
        {"unlisted 7 then snow", 7, cc::snow, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoverRaster r = unit_raster(20);
        // The half-metre edges keep clear of the cells: the first square covers indices 3 to 12,
        // the second 8 to 17, and both hold 8 to 12. Cell (10, 10) is therefore shared and (4, 15)
        // belongs to neither.
        std::vector<MapArea> areas{square_area(c.first, 2.5f, 2.5f, 12.5f, 12.5f),
                                   square_area(c.second, 7.5f, 7.5f, 17.5f, 17.5f)};
        kvo::burn_areas(r, areas);
        EXPECT_EQ(r.at(10, 10), c.overlap);
        EXPECT_EQ(r.at(4, 4), c.first);
        EXPECT_EQ(r.at(15, 15), c.second);
        EXPECT_EQ(r.at(4, 15), 0);
    }
}

TEST(MapBurn, OpenAndClosedRingsBurnTheSameCells) {
    const std::vector<std::vector<float>> rings = {
        {1.3f, 1.7f, 18.2f, 4.1f, 9.6f, 17.9f},                                       // triangle
        {2.2f, 2.2f, 2.2f, 27.5f, 27.1f, 27.5f, 14.0f, 14.6f, 27.1f, 2.2f},           // concave notch
        {0.0f, 0.0f, 0.0f, 10.0f, 10.0f, 10.0f, 10.0f, 0.0f},                         // on the lattice
    };
    for (std::size_t i = 0; i < rings.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<float> closed = rings[i];
        // Repeating the first point adds one edge of no length, which must not add a crossing; an
        // odd crossing would flip inside and outside for the rest of a row.
        closed.push_back(rings[i][0]);
        closed.push_back(rings[i][1]);
        CoverRaster open_r = unit_raster(30), closed_r = unit_raster(30);
        kvo::burn_area(open_r, MapArea{cc::grass, {rings[i]}});
        kvo::burn_area(closed_r, MapArea{cc::grass, {closed}});
        EXPECT_EQ(open_r.cells, closed_r.cells);
        // The count keeps two blank rasters from passing as equal.
        EXPECT_GT(std::count(open_r.cells.begin(), open_r.cells.end(), cc::grass), 20);
    }
}

// Vertices exactly on raster rows: the diamond's bottom vertex has both edges
// rising from it (two equal crossings, an empty span), its side vertices are
// passed through (one crossing each) and its top vertex ends both edges from
// below (no crossing), so every row of it is one span from left to right.
TEST(MapBurn, VerticesOnRowsKeepEveryRowOfAConvexPolygonOneSpan) {
    CoverRaster r = unit_raster(24);
    kvo::burn_area(r, MapArea{cc::trees, {{2, 12, 8, 6, 14, 12, 8, 18}}});
    for (std::int64_t row = 0; row < 24; ++row) {
        SCOPED_TRACE(row);
        // Expected span [left, right) of the diamond's row, empty outside rows 3..13.
        std::int64_t left = 0, right = 0;
        if (row > 2 && row < 14) {
            // Row 5 has d = 3 and the span 9 to 15, so columns 9 to 14 burn: the left end is in,
            // the right end is out. Row 8 is the widest with columns 6 to 17, and row 13 has just
            // 11 and 12.
            const std::int64_t d = row <= 8 ? row - 2 : 14 - row;
            left = 12 - d;
            right = 12 + d;
        }
        for (std::int64_t col = 0; col < 24; ++col)
            EXPECT_EQ(r.at(row, col), col >= left && col < right ? cc::trees : 0) << "col " << col;
    }
    // A notch vertex on a row (both of its edges rise from it) splits that row
    // by an empty span and leaves the rows above and below whole.
    CoverRaster m = unit_raster(24);
    // The notch vertex is (10, 11). On row 10 the crossings are 2, 11, 11 and 20, so the spans 2
    // to 11 and 11 to 20 meet and no cell is lost between them.
    kvo::burn_area(m, MapArea{cc::trees, {{2, 2, 2, 20, 18, 20, 10, 11, 18, 2}}});
    for (std::int64_t col = 2; col < 20; ++col) EXPECT_EQ(m.at(10, col), cc::trees) << col;
    // On row 14 the notch edges cross at 11 - 4.5 = 6.5 and 11 + 4.5 = 15.5. Column 6 lies left of
    // the gap and burns, column 11 lies inside the gap and does not.
    EXPECT_EQ(m.at(14, 11), 0);
    EXPECT_EQ(m.at(14, 6), cc::trees);
    EXPECT_EQ(m.at(18, 5), 0);  // the top edge row holds the upper ends only
}

TEST(MapBurn, DamagedAreasBurnNothingAndHugeOnesStopAtTheEdge) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        MapArea area;
        long burned;
    };
    // One bad coordinate drops the area as a whole, not just the edges that touch it. A flat ring
    // has no height and so crosses no row. The huge square must be cut to the raster before its
    // bounds become cell indices, since converting a float that does not fit an integer is
    // undefined in C++; it then fills all 10 x 10 cells.
    const Case cases[] = {
        {"a NaN point", MapArea{cc::grass, {{1, 1, 1, 9, nan, 9, 9, 1}}}, 0},
        {"an infinite point", MapArea{cc::grass, {{1, 1, 1, 9, inf, 9, 9, 1}}}, 0},
        {"no rings", MapArea{cc::grass, {}}, 0},
        {"one point and an odd float", MapArea{cc::grass, {{3, 3, 4}}}, 0},
        {"a flat ring", MapArea{cc::grass, {{3, 3, 3, 8, 3, 12}}}, 0},
        {"far beyond every edge", MapArea{cc::grass, {{-1e30f, -1e30f, -1e30f, 1e30f, 1e30f, 1e30f, 1e30f, -1e30f}}},
         100},
        {"wholly outside", square_area(cc::grass, 20, 20, 30, 30), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoverRaster r = unit_raster(10);
        kvo::burn_area(r, c.area);
        EXPECT_EQ(std::count(r.cells.begin(), r.cells.end(), cc::grass), c.burned);
    }
}

// GDAL burns a pixel whose centre lies inside the polygon (even-odd over all
// rings); with pixel centres on our cells the two agree wherever no crossing
// falls exactly on a cell.
TEST(MapBurn, MatchesGdalRasterize) {
    const std::int64_t N = 64;
    // The decimals keep edge crossings off exact cell positions, the one place where the two rules
    // may differ. The shapes cover holes, points outside the raster and a ring that crosses
    // itself.
    const std::vector<std::vector<std::vector<float>>> shapes = {
        {{3.3f, 4.1f, 5.7f, 58.2f, 60.4f, 55.9f, 31.2f, 30.3f, 58.7f, 6.6f},
         {20.1f, 20.3f, 20.7f, 40.2f, 27.9f, 30.4f}},                               // concave with a hole
        {{-10.2f, 12.3f, 30.6f, 80.4f, 74.1f, 20.7f, 44.9f, -6.2f}},                 // cut by the edges
        {{5.1f, 5.3f, 55.2f, 9.4f, 8.8f, 52.6f, 50.3f, 49.1f, 12.7f, 30.2f}},        // self-crossing
        {{2.2f, 2.6f, 2.4f, 60.1f, 61.3f, 60.7f, 61.1f, 2.9f},                        // two holes
         {10.3f, 10.2f, 10.1f, 25.7f, 25.4f, 25.9f, 25.6f, 10.8f},
         {35.1f, 35.4f, 35.2f, 50.9f, 50.3f, 42.6f}},
    };
    // The script reads the raster size from the first line and then one polygon per line, and
    // prints one line of bits per polygon in the same order.
    std::string input = std::to_string(N) + "\n";
    std::vector<std::string> ours;
    for (const auto& rings : shapes) {
        CoverRaster r = unit_raster(N);
        kvo::burn_area(r, MapArea{cc::trees, rings});
        std::string bits;
        for (std::uint8_t v : r.cells) bits += v ? '1' : '0';
        ours.push_back(bits);
        std::string wkt = "POLYGON(";
        for (std::size_t k = 0; k < rings.size(); ++k) {
            wkt += k ? ",(" : "(";
            const auto& g = rings[k];
            // WKT rings must repeat their first point, so the loop runs one step past the end and
            // the remainder wraps it: with four points, i = 4 gives p = 0.
            for (std::size_t i = 0; i <= g.size() / 2; ++i) {
                const std::size_t p = i % (g.size() / 2);
                // Nine significant digits carry a float through text and back unchanged, so GDAL
                // works on the very same coordinates. Two such numbers with comma and space fit
                // well within 80 characters.
                char xy[80];
                // x = east, y = north: GDAL's columns and rows are ours.
                std::snprintf(xy, sizeof xy, "%s%.9g %.9g", i ? "," : "", g[2 * p + 1], g[2 * p]);
                wkt += xy;
            }
            wkt += ")";
        }
        input += wkt + ")\n";
    }
    // The geotransform starts at -0.5, which puts pixel centres on whole numbers: column 3 spans
    // 2.5 to 3.5. Its row step is positive, so row 0 is the southernmost as in our raster and the
    // bits need no flipping.
    const auto res = zwtest::run_python(R"(
import sys
from osgeo import gdal, ogr
gdal.UseExceptions()
lines = sys.stdin.read().split('\n')
n = int(lines[0])
for wkt in lines[1:]:
    if not wkt.strip():
        continue
    ds = gdal.GetDriverByName('MEM').Create('', n, n, 1, gdal.GDT_Byte)
    ds.SetGeoTransform((-0.5, 1, 0, -0.5, 0, 1))
    src = ogr.GetDriverByName('Memory').CreateDataSource('m')
    lyr = src.CreateLayer('p')
    feat = ogr.Feature(lyr.GetLayerDefn())
    feat.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
    lyr.CreateFeature(feat)
    gdal.RasterizeLayer(ds, [1], lyr, burn_values=[1])
    print(''.join('1' if b else '0' for b in ds.GetRasterBand(1).ReadRaster()))
)", {}, input);
    ASSERT_EQ(res.status, 0) << res.err;
    std::istringstream lines(res.out);
    for (std::size_t k = 0; k < ours.size(); ++k) {
        SCOPED_TRACE(k);
        std::string theirs;
        ASSERT_TRUE(std::getline(lines, theirs));
        ASSERT_EQ(theirs.size(), ours[k].size());
        // Guards against a comparison of two nearly empty rasters.
        EXPECT_GT(std::count(theirs.begin(), theirs.end(), '1'), 300);
        for (std::size_t i = 0; i < theirs.size(); ++i)
            if (theirs[i] != ours[k][i]) {
                ADD_FAILURE() << "cell row " << i / N << " col " << i % N << ": gdal " << theirs[i];
                // Stopping at the first differing cell gives one message per shape instead of up
                // to 4096.
                break;
            }
    }
}

// The reach of the rule is (bound -+ reach - edge) / cell truncated: on the
// north and east sides it ends within the reach, on the south and west sides
// it may take one more 5 m cell.
TEST(MapYards, RuleAsWritten) {
    // 5 m cells from (0, 0): cell (r, c) lies at north 5r, east 5c.
    const auto raster = [](std::uint8_t cls) {
        // Covers 0 to 400 m both ways, so the boxes and their 60 m reach stay clear of the
        // raster's edges.
        CoverRaster r;
        r.size = 81;
        r.cell = 5.0;
        r.cells.assign(81 * 81, cls);
        return r;
    };
    struct Side {
        const char* name;
        bool north_or_east;
        std::int64_t row, col;                       // the probed cell
        kvo::Footprint (*outline)(float distance);  // a 10 m box that far from it
    };
    // The north and south probes lie at north 300 and 100, the east and west ones at east 300 and
    // 100. Each box has its facing side exactly d metres from its probe, so d alone decides the
    // mark.
    const Side sides[] = {
        {"north", true, 60, 40, [](float d) { return roadfix::rect(290 - d, 195, 300 - d, 205); }},
        {"east", true, 40, 60, [](float d) { return roadfix::rect(195, 290 - d, 205, 300 - d); }},
        {"south", false, 20, 40, [](float d) { return roadfix::rect(100 + d, 195, 110 + d, 205); }},
        {"west", false, 40, 20, [](float d) { return roadfix::rect(195, 100 + d, 205, 110 + d); }},
    };
    struct Case {
        std::uint8_t cls;
        float distance;
        bool north_east, south_west;  // expected mark on those sides
    };
    // Built-up cells are reached from 60 m, trees from 20 m. At 61 m the north bound is 239 + 60 =
    // 299, and 299 / 5 truncates to 59, short of row 60. The south bound is 161 - 60 = 101, which
    // truncates to row 20, so that side is marked. At 66 m it is 106, row 21, and the mark is
    // gone. Grass is not marked even at 5 m.
    const Case cases[] = {
        {cc::built_up, 59, true, true},   {cc::built_up, 60, true, true},  {cc::built_up, 61, false, true},
        {cc::built_up, 64, false, true},  {cc::built_up, 66, false, false}, {cc::trees, 19, true, true},
        {cc::trees, 21, false, true},     {cc::trees, 26, false, false},    {cc::grass, 5, false, false},
        {cc::built_up_mapped, 5, true, true},
    };
    for (const Case& c : cases)
        for (const Side& s : sides) {
            SCOPED_TRACE(std::to_string(c.cls) + " at " + std::to_string(c.distance) + " m " + s.name);
            CoverRaster r = raster(c.cls);
            kvo::mark_yards(r, {roadfix::building(s.outline(c.distance))}, 3);
            const bool marked = s.north_or_east ? c.north_east : c.south_west;
            EXPECT_EQ(r.at(s.row, s.col), marked ? cc::built_up_mapped : c.cls);
        }
    // Over a whole neighbourhood: every built-up cell within 60 m of the bounds
    // is marked, none beyond one more cell south and west, and no cell of
    // another class changes.
    CoverRaster r = raster(cc::built_up);
    // Since 81 is not a multiple of 7, the cropland cells shift from row to row and do not line up
    // in columns, so cells of another class lie all through the reach.
    for (std::size_t i = 0; i < r.cells.size(); i += 7) r.cells[i] = cc::cropland;
    const auto fp = roadfix::rect(183.0f, 191.5f, 216.5f, 202.0f);
    const auto before = r.cells;
    kvo::mark_yards(r, {roadfix::building(fp)}, 1);
    long marked = 0;
    for (std::int64_t row = 0; row < 81; ++row)
        for (std::int64_t col = 0; col < 81; ++col) {
            SCOPED_TRACE(std::to_string(row) + " " + std::to_string(col));
            const double n = row * 5.0, e = col * 5.0;
            const bool near = n >= fp.min_x - 60 && n <= fp.max_x + 60 && e >= fp.min_y - 60 && e <= fp.max_y + 60;
            // On the south the bound is 183 - 60 = 123, which truncates to the row at 120 m, 3 m
            // beyond the reach. This looser box allows for that extra cell on the south and west
            // only.
            const bool reach = n > fp.min_x - 65 && n <= fp.max_x + 60 && e > fp.min_y - 65 && e <= fp.max_y + 60;
            const std::uint8_t was = before[static_cast<std::size_t>(row * 81 + col)], now = r.at(row, col);
            marked += now == cc::built_up_mapped;
            if (was != cc::built_up || !reach) {
                EXPECT_EQ(now, was);
            } else if (near) {
                EXPECT_EQ(now, cc::built_up_mapped);
            }
        }
    // The marked block is about 32 by 27 cells, and a seventh of it is cropland, which leaves
    // roughly 740.
    EXPECT_GT(marked, 500);
}

TEST(MapStages, BuildingsOutsideTheRegionOrOnWaterGo) {
    // Centre (960, -1920), half side 150 m: north 810..1110, east -2070..-1770.
    kvo::WorldPatch region = flat_region(21, 15.0, cc::cropland, 960, -1920);
    kvo::VectorMap map;
    map.areas.push_back(square_area(cc::water, 900, -2000, 960, -1940));   // a lake
    map.areas.push_back(square_area(cc::water, 1040, -1850, 1050, -1840));  // two ponds
    map.areas.push_back(square_area(cc::water, 1040, -2050, 1050, -2040));
    struct Case {
        const char* name;
        kvo::Footprint outline;
        std::uint8_t marked;
        bool kept;
    };
    // The edge cases pair an outline touching the border, which stays, with one 1 cm across, which
    // goes. Water removes only marked buildings, either by a centroid on water or by enough ring
    // points on it: two of four suffice, one of four does not. In that last case the centroid, at
    // north 962, lies just beyond the lake.
    const Case cases[] = {
        {"touching the south edge", roadfix::rect(810, -1900, 820, -1890), 0, true},
        {"1 cm over the south edge", roadfix::rect(809.99f, -1880, 820, -1870), 0, false},
        {"touching the north edge", roadfix::rect(1100, -1900, 1110, -1890), 1, true},
        {"1 cm over the north edge", roadfix::rect(1100, -1880, 1110.01f, -1870), 0, false},
        {"touching the west edge", roadfix::rect(1000, -2070, 1010, -2060), 0, true},
        {"1 cm over the west edge", roadfix::rect(980, -2070.01f, 990, -2060), 0, false},
        {"touching the east edge", roadfix::rect(1000, -1780, 1010, -1770), 1, true},
        {"1 cm over the east edge", roadfix::rect(980, -1780, 990, -1769.99f), 0, false},
        {"unmarked in the lake", roadfix::rect(910, -1990, 920, -1980), 0, true},
        {"marked in the lake", roadfix::rect(930, -1990, 940, -1980), 1, false},
        {"marked, centroid on a pond, ring on land", roadfix::rect(1030, -1860, 1060, -1830), 1, false},
        {"unmarked, centroid on a pond", roadfix::rect(1030, -2060, 1060, -2030), 0, true},
        {"marked, half the ring in the lake", roadfix::rect(950, -1990, 970, -1980), 1, false},
        {"marked, one point of four in the lake", roadfix::ring({952, -1970, 962, -1960, 972, -1970, 962, -1980}), 1,
         true},
        {"marked, on land", roadfix::rect(1000, -1900, 1010, -1890), 1, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        kvo::Building b = roadfix::building(cases[i].outline);
        // The height travels with the building, so the case is found whatever order the set comes
        // out in. Numbering starts at 1 to keep clear of 0.
        b.height = static_cast<float>(i + 1);  // names the case in the result
        b.imported = cases[i].marked;
        map.buildings.push_back(b);
    }
    // Without points there are no bounds, no centroid and no ring to sample, and the stages must
    // still get through.
    map.buildings.push_back(kvo::Building{});  // no outline at all
    apply(region, std::move(map));
    ASSERT_TRUE(region.buildings);
    std::set<int> kept;
    for (const kvo::Building& b : region.buildings->buildings) kept.insert(static_cast<int>(b.height));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(kept.count(static_cast<int>(i + 1)) == 1, cases[i].kept) << cases[i].name;
}

TEST(MapStages, EmptyCoverGridHoldsOnlyAreasAndYards) {
    kvo::WorldPatch region = flat_region(21, 15.0, cc::none);
    kvo::VectorMap map;
    // The south and west edges count and the north and east ones do not, so 100 m at 5 m a cell
    // gives 20 cells and not 21.
    map.areas.push_back(square_area(cc::trees, -100, -100, 0, 0));  // 20 x 20 cells
    map.areas.push_back(square_area(cc::grass, 50, 50, 100, 100));  // 10 x 10 cells
    // The building sits in the middle of the trees with bounds -52 to -48. Its 20 m reach ends
    // within the wood, so it turns trees into yards and touches no empty cell.
    map.buildings.push_back(roadfix::building(roadfix::rect(-52, -52, -48, -48)));
    apply(region, std::move(map));
    const std::size_t N = 61;
    // Three fine cells now stand for one node step, so 21 nodes become 3 * 20 + 1 = 61 a side.
    EXPECT_EQ(region.k, 3);
    ASSERT_EQ(region.cover.size(), N * N);
    // The 500 covered cells are 400 of trees and 100 of grass. Yard cells replace trees, so they
    // do not change the number of empty ones.
    EXPECT_EQ(std::count(region.cover.begin(), region.cover.end(), cc::none), static_cast<long>(N * N - 500));
    EXPECT_EQ(std::count(region.cover.begin(), region.cover.end(), cc::grass), 100);
    EXPECT_EQ(fine_at(region, -35, -50), cc::built_up_mapped);  // 13 m from the building
    EXPECT_EQ(fine_at(region, -50, -30), cc::built_up_mapped);  // 18 m
    EXPECT_EQ(fine_at(region, -20, -50), cc::trees);            // 28 m
    EXPECT_EQ(fine_at(region, -95, -95), cc::trees);
    EXPECT_EQ(fine_at(region, 10, 10), cc::none);
}

TEST(MapStages, BridgeLinesJoinTheRoadsAndLinesOutsideTheRegionGo) {
    kvo::WorldPatch region = flat_region(41, 15.0, cc::grass);  // north and east -300..300
    kvo::VectorMap map;
    map.lines.push_back(roadfix::line(1, 6, {0, -250, 0, -100, 0, 100, 0, 250}));
    map.lines.push_back(roadfix::line(1, 6, {400, 0, 500, 0}));     // wholly north of the region
    map.lines.push_back(roadfix::line(1, 6, {250, 10, 350, 10}));   // across the north edge
    map.lines.push_back(roadfix::line(1, 6, {300, 20, 400, 20}));   // starting on the north edge
    map.lines.push_back(roadfix::line(1, 6, {-100, -301, -50, -350}));  // 1 m west of the region
    map.lines.push_back(roadfix::line(1, 6, {}));
    // The bridge runs from north -80 to 80, and the two lines added after it end exactly at those
    // points, so the road is continuous across the deck.
    kvo::RoadLine bridge = roadfix::line(1, 7, {-80, 0, -20, 0, 20, 0, 80, 0}, 3, 1);
    bridge.bridge_layer = 2;
    bridge.track_kind = 8;
    map.bridges.push_back(bridge);
    map.lines.push_back(roadfix::line(1, 7, {-250, 0, -80, 0}));
    map.lines.push_back(roadfix::line(1, 7, {80, 0, 250, 0}));
    apply(region, std::move(map));
    ASSERT_TRUE(region.roads);
    const auto& lines = region.roads->lines;
    // Five lines stay: the long one, the two that reach the north edge and the two approaches. The
    // bridge is the sixth; the two outside lines and the one without points are gone.
    EXPECT_EQ(lines.size(), 6u);
    const auto has = [&](std::vector<float> pts) {
        return std::any_of(lines.begin(), lines.end(), [&](const kvo::RoadLine& l) { return l.points == pts; });
    };
    // Points are compared exactly, so a line that leaves the region is kept whole and not clipped
    // at 300.
    EXPECT_TRUE(has({250, 10, 350, 10}));
    EXPECT_TRUE(has({300, 20, 400, 20}));
    EXPECT_FALSE(has({400, 0, 500, 0}));
    EXPECT_FALSE(has({-100, -301, -50, -350}));
    const auto deck = std::find_if(lines.begin(), lines.end(),
                                   [](const kvo::RoadLine& l) { return l.road_class == kvo::road_class::bridge; });
    ASSERT_NE(deck, lines.end());
    // The copy among the roads keeps the outline, width, layer and track kind, but its lanes and
    // oneway are 0 whatever the bridge line carried.
    EXPECT_EQ(deck->points, bridge.points);
    EXPECT_EQ(deck->width, 7.0f);
    EXPECT_EQ(deck->lanes, 0);
    EXPECT_EQ(deck->oneway, 0);
    EXPECT_EQ(deck->bridge_layer, 2);
    EXPECT_EQ(deck->track_kind, 8);
    // The map's own bridge line went to the structures.
    ASSERT_TRUE(region.structures);
    EXPECT_FALSE(region.structures->deck_lines.empty());
    // Road lines come out grouped by ascending class, and the deck copy has to take its place in
    // that order too.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(), [](const kvo::RoadLine& a, const kvo::RoadLine& b) {
        return a.road_class < b.road_class;
    }));
}

TEST(MapStages, RefinementIsAskedOnlyWhereTheCoarseNeighbourhoodIsMixed) {
    // Coarse columns 0..5 cropland, 6..12 grass: every fine cell of columns
    // 12..20 has a mixed 4 x 4 neighbourhood, the others a uniform one.
    kvo::WorldPatch base = flat_region(13, 15.0, cc::grass);
    // Fine column c belongs to coarse column c / 3, and the neighbourhood reaches from one before
    // it to two after. Column 12 looks at coarse 3 to 6 and column 20 at 5 to 8, both across the
    // border; column 11 sees 2 to 5 and column 21 sees 6 to 9, each of one class.
    for (std::size_t i = 0; i < base.cover.size(); ++i)
        if (i % 13 < 6) base.cover[i] = cc::cropland;
    const std::int64_t N = 37;
    // A class from the function is taken as it is; none means that it has no answer, and the cell
    // then falls back to one of the coarse classes around it.
    for (const std::uint8_t answer : {cc::mangroves, cc::none}) {
        SCOPED_TRACE(static_cast<int>(answer));
        kvo::WorldPatch region = base;
        // The function is called from several row threads at once, so plain counters would race.
        std::atomic<int> calls{0}, outside{0};
        const double west = -90;
        kvo::apply_vector_map(region, {}, {}, false, 0.0,
                              [&](double, double east) {
                                  ++calls;
                                  const double c = (east - west) / 5;
                                  // Turns the position back into a fine column, for example (-30 +
                                  // 90) / 5 = 12. The half column on either side absorbs rounding.
                                  if (c < 11.5 || c > 20.5) ++outside;
                                  return answer;
                              },
                              4);
        // 37 rows times the 9 mixed columns: each such cell is asked exactly once, however the
        // rows are shared out among threads.
        EXPECT_EQ(calls.load(), 37 * 9);
        EXPECT_EQ(outside.load(), 0);
        for (std::int64_t r = 0; r < N; ++r)
            for (std::int64_t c = 0; c < N; ++c) {
                const std::uint8_t v = region.cover[static_cast<std::size_t>(r * N + c)];
                if (c < 12) {
                    EXPECT_EQ(v, cc::cropland);
                } else if (c > 20) {
                    EXPECT_EQ(v, cc::grass);
                } else if (answer) {
                    EXPECT_EQ(v, answer);
                } else {
                    EXPECT_TRUE(v == cc::cropland || v == cc::grass);
                }
            }
    }
}

TEST(MapStages, AFaultOfARowThreadReachesTheCaller) {
    kvo::WorldPatch region = flat_region(13, 15.0, cc::grass);
    // Node 40 is row 3, column 1. Without this one odd node the cover would be uniform, the
    // function would not be called and nothing would throw.
    region.cover[40] = cc::trees;
    // An exception that leaves a std::thread's function ends the whole program, so it has to be
    // caught in the thread and thrown again in the caller for this check to be reached.
    EXPECT_THROW(kvo::apply_vector_map(region, {}, {}, false, 0.0,
                                       [](double, double) -> std::uint8_t { throw std::runtime_error("refine"); }, 8),
                 std::runtime_error);
}

TEST(MapStages, UnusableRegionThrowsBeforeChangingAnything) {
    struct Case {
        const char* name;
        kvo::WorldPatch region;
        const char* what;
    };
    const char* terrain = "terrain patch: need size >= 2, step > 0 and size*size heights";
    kvo::WorldPatch one = flat_region(2, 15.0, cc::grass);
    one.size = 1;
    // The heights are cut to match the size of 1, so the size itself is at fault and not the
    // number of heights.
    one.down.resize(1);
    kvo::WorldPatch short_heights = flat_region(9, 15.0, cc::grass);
    short_heights.down.pop_back();
    kvo::WorldPatch no_step = flat_region(9, 0.0, cc::grass);
    kvo::WorldPatch nan_centre = flat_region(9, 15.0, cc::grass, std::nan(""));
    // Infinity passes the test for step > 0, so it takes the separate finiteness check to stop it.
    kvo::WorldPatch huge_step = flat_region(9, std::numeric_limits<double>::infinity(), cc::grass);
    Case cases[] = {
        {"one node", one, terrain},
        {"heights cut short", short_heights, terrain},
        {"step 0", no_step, terrain},
        {"NaN centre", nan_centre, "map stages: region centre and step must be finite"},
        {"infinite step", huge_step, "map stages: region centre and step must be finite"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> cover = c.region.cover;
        kvo::VectorMap map;
        // A building that would normally end up in the region, so any stage that ran before the
        // check would leave a trace.
        map.buildings.push_back(roadfix::building(roadfix::rect(0, 0, 10, 10)));
        // Caught by hand because the message is compared as well, which tells the two checks
        // apart.
        try {
            kvo::apply_vector_map(c.region, std::move(map), {}, false, 0.0, {}, 8);
            ADD_FAILURE() << "no fault";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_EQ(c.region.cover, cover);
        // A k of 1 and the untouched cover mean that the fine grid was not built before the fault.
        EXPECT_EQ(c.region.k, 1);
        EXPECT_FALSE(c.region.buildings);
    }
}

// Re-runs this test program as a child with KVO_TIMING set.
TEST(MapStages, TimingLinesInStageOrderEvenForEmptyStages) {
    // The child runs this same test through the filter. The variable sends it into this branch,
    // where it does the work and returns; without it each child would start another.
    if (std::getenv("ZW_MAP_STAGES_CHILD")) {
        kvo::WorldPatch region = flat_region(5, 15.0, cc::grass);
        apply(region, {}, 1);
        return;
    }
    const auto r = zwtest::run({zwtest::self_path().string(),
                                "--gtest_filter=MapStages.TimingLinesInStageOrderEvenForEmptyStages"},
                               {}, {"ZW_MAP_STAGES_CHILD=1", "KVO_TIMING=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> stages;
    std::istringstream is(r.err);
    for (std::string l; std::getline(is, l);) {
        const std::string head = "timing: stage map: ";
        // Searching backwards from position 0 can only match at the very start, so this is a test
        // for the prefix and skips all other output.
        if (l.rfind(head, 0) != 0) continue;
        const std::size_t ms = l.rfind(" ms, cores ");
        ASSERT_NE(ms, std::string::npos) << l;
        // Stage names contain spaces, so the line is cut from its right end: first at " ms, cores
        // ", then at the space before the number. Starting 5 characters before the end of the
        // prefix keeps "map: ", so a line "timing: stage map: lanes 0.2 ms, cores ..." yields
        // "map: lanes".
        const std::size_t num = l.rfind(' ', ms - 1);
        stages.push_back(l.substr(head.size() - 5, num - (head.size() - 5)));
    }
    // The whole list is compared, so a stage that is missing, repeated or moved fails the test.
    // The child's map is empty, hence each stage must report even when it has nothing to do.
    const std::vector<std::string> want = {"map: fine cover",
                                           "map: areas burned",
                                           "map: lanes",
                                           "map: roundabouts",
                                           "map: sidewalks",
                                           "map: landmarks' buildings",
                                           "map: buildings outside or on water",
                                           "map: buildings off the roads",
                                           "map: yards marked",
                                           "map: water levelled",
                                           "map: one order",
                                           "map: building set",
                                           "map: road raster",
                                           "map: structures (the wait after the raster)",
                                           "map: street props"};
    EXPECT_EQ(stages, want) << r.err;
    const auto quiet = zwtest::run({zwtest::self_path().string(),
                                    "--gtest_filter=MapStages.TimingLinesInStageOrderEvenForEmptyStages"},
                                   {}, {"ZW_MAP_STAGES_CHILD=1", "-KVO_TIMING"});
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err.find("timing:"), std::string::npos) << quiet.err;
}

}  // namespace
