/*
 * Writes polygon areas into a square grid of land-cover classes, then changes cells near buildings
 * and tells which buildings stand on water. Areas must be burned before yards are marked, because
 * marking looks for built-up and tree cells left by the burning and a later burn would overwrite
 * its marks. Marking leaves water cells alone, so the water test gives the same answer before or
 * after it. Positions become grid indices through pin, which keeps them in range.
 */
#include "loader/map_raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "model/cover_class.hpp"
#include "util/parallel.hpp"

namespace kvo {

namespace {

// An index from a whole-valued double, clamped to lo..hi; NaN gives lo, so
// no value outside the range ever reaches the integer conversion.
std::int64_t pin(double v, std::int64_t lo, std::int64_t hi) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also takes
    // this exit.
    if (!(v >= static_cast<double>(lo))) return lo;
    if (v > static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(v);
}

// Rows per band of the yard marking: every band visits every building, so
// bands stay coarse.
constexpr std::int64_t kYardBand = 64;

}  // namespace

CoverRaster CoverRaster::fine(const WorldPatch& region) {
    CoverRaster r;
    const std::int64_t n = region.size;
    // Half the region's side, as n0 and e0 are its centre. With n = 5 and step 30, h is 60, the
    // raster gets 13 points 10 m apart, and 12 * 10 spans the full 120 m.
    const double h = static_cast<double>(n - 1) * region.step / 2.0;
    r.size = 3 * (n - 1) + 1;
    r.south = region.n0 - h;
    r.west = region.e0 - h;
    r.cell = region.step / 3.0;
    r.cells.assign(static_cast<std::size_t>(r.size * r.size), cover_class::none);
    return r;
}

// Needs at least one cell, because with size 0 no index is valid; stands_on_water checks this
// before it calls.
std::uint8_t CoverRaster::nearest(double north, double east) const {
    const std::int64_t r = pin(std::round((north - south) / cell), 0, size - 1);
    const std::int64_t c = pin(std::round((east - west) / cell), 0, size - 1);
    return at(r, c);
}

int burn_rank(std::uint8_t cls) {
    switch (cls) {
        case cover_class::shrubs:
        case cover_class::grass: return 0;
        case cover_class::cropland: return 1;
        case cover_class::bare:
        case cover_class::snow: return 2;
        case cover_class::wetland: return 3;
        case cover_class::trees: return 4;
        default: return 5;
    }
}

// Collects where the edges of all rings cross each row, sorts these crossings by row and column,
// and fills between successive pairs. Cells are written only after every point has been checked.
void burn_area(CoverRaster& raster, const MapArea& area) {
    const std::int64_t N = raster.size;
    if (N <= 0) return;
    // Raster coordinates of every point, ring after ring.
    std::vector<double> uv;
    // The point count after each ring, so that the edge loop closes each ring on its own first
    // point and never joins two rings.
    std::vector<std::size_t> ring_end;
    double umin = HUGE_VAL, umax = -HUGE_VAL;
    for (const std::vector<float>& ring : area.rings) {
        const std::size_t points = ring.size() / 2;
        for (std::size_t i = 0; i < points; ++i) {
            const double u = (static_cast<double>(ring[2 * i]) - raster.south) / raster.cell;
            const double v = (static_cast<double>(ring[2 * i + 1]) - raster.west) / raster.cell;
            if (!std::isfinite(u) || !std::isfinite(v)) return;
            umin = std::min(umin, u);
            umax = std::max(umax, u);
            uv.push_back(u);
            uv.push_back(v);
        }
        ring_end.push_back(uv.size() / 2);
    }
    if (uv.empty()) return;
    // The limits reach one past the raster on purpose: with N = 13 an area on rows 14.2 to 16
    // gives lo = 13 and hi = 12, and the test below ends the work. An area between two rows, 3.2
    // to 3.8, ends the same way with 4 and 3.
    const std::int64_t lo = pin(std::ceil(umin), 0, N);
    const std::int64_t hi = pin(std::floor(umax), -1, N - 1);
    if (lo > hi) return;

    std::vector<std::pair<std::int64_t, double>> crossings;  // (row, east)
    std::size_t begin = 0;
    for (const std::size_t end : ring_end) {
        const std::size_t V = end - begin;
        for (std::size_t i = 0; i < V; ++i) {
            const std::size_t a = begin + i, b = begin + (i + 1) % V;
            double ua = uv[2 * a], va = uv[2 * a + 1], ub = uv[2 * b], vb = uv[2 * b + 1];
            // An edge along a row adds no crossing, and its zero height would be the divisor
            // below.
            if (ua == ub) continue;
            // Both ends are swapped together, so an edge shared by two areas gives identical
            // crossings whichever way each ring runs.
            if (ua > ub) {
                std::swap(ua, ub);
                std::swap(va, vb);
            }
            // Lower end in, upper end out: a vertex shared by two edges counts once.
            const std::int64_t j0 = pin(std::ceil(ua), lo, hi + 1);
            // An edge from u = 2 to 5 takes rows 2 to 4 and the next one, from 5 to 7.5, takes
            // rows 5 to 7. The limits lo - 1 here and hi + 1 above leave the loop empty for an
            // edge outside the raster.
            const std::int64_t j1 = pin(std::ceil(ub) - 1.0, lo - 1, hi);
            for (std::int64_t j = j0; j <= j1; ++j)
                crossings.emplace_back(j, va + (static_cast<double>(j) - ua) * (vb - va) / (ub - ua));
        }
        begin = end;
    }
    // Sorting mixes the rings, which is what cuts out holes: an outer ring crossing at 0 and 12
    // and a hole at 4 and 8 give the pairs 0-4 and 8-12, filling columns 0 to 3 and 8 to 11.
    std::sort(crossings.begin(), crossings.end());
    for (std::size_t k = 0; k < crossings.size();) {
        std::size_t row_end = k;
        while (row_end < crossings.size() && crossings[row_end].first == crossings[k].first) ++row_end;
        std::uint8_t* row = raster.cells.data() + crossings[k].first * N;
        // Pairs in order; a last unpaired crossing is ignored.
        for (std::size_t p = k; p + 1 < row_end; p += 2) {
            const std::int64_t c0 = pin(std::ceil(crossings[p].second), 0, N);
            const std::int64_t c1 = pin(std::ceil(crossings[p + 1].second) - 1.0, -1, N - 1);
            // The test also keeps a negative length from memset: crossings at 4.2 and 4.8 give c0
            // = 5 and c1 = 4, with no cell between them.
            if (c0 <= c1) std::memset(row + c0, area.cover_class, static_cast<std::size_t>(c1 - c0 + 1));
        }
        k = row_end;
    }
}

// Reorders the caller's list. Where areas of equal rank overlap, the later one in the list wins.
void burn_areas(CoverRaster& raster, std::vector<MapArea>& areas) {
    std::stable_sort(areas.begin(), areas.end(), [](const MapArea& a, const MapArea& b) {
        return burn_rank(a.cover_class) < burn_rank(b.cover_class);
    });
    for (const MapArea& area : areas) burn_area(raster, area);
}

void mark_yards(CoverRaster& raster, const std::vector<Building>& buildings, int threads) {
    const std::int64_t N = raster.size;
    if (N <= 0) return;
    struct Reach {
        double metres;
        std::uint8_t from;
    };
    // The class written is neither of the classes looked for, so a marked cell stays as it is and
    // the order of reaches and buildings does not matter.
    static constexpr Reach kReaches[2] = {{60.0, cover_class::built_up}, {20.0, cover_class::trees}};
    // Rounded up so that the last rows get a band: N = 130 gives 3 bands, the last with rows 128
    // and 129.
    const auto band_count = static_cast<int>((N + kYardBand - 1) / kYardBand);
    // Each band writes only its own rows, bottom to top, so threads never touch the same cell and
    // need no lock.
    parallel_rows(band_count, threads, [&](int band) {
        const std::int64_t top = std::min(N, (band + 1) * kYardBand) - 1;
        const std::int64_t bottom = band * kYardBand;
        for (const Building& b : buildings) {
            const Footprint& fp = *b.outline;
            for (const Reach& reach : kReaches) {
                const double m = reach.metres;
                const std::int64_t r0 = pin(std::trunc((fp.min_x - m - raster.south) / raster.cell), 0, N - 1);
                const std::int64_t r1 = pin(std::trunc((fp.max_x + m - raster.south) / raster.cell), 0, N - 1);
                const std::int64_t c0 = pin(std::trunc((fp.min_y - m - raster.west) / raster.cell), 0, N - 1);
                const std::int64_t c1 = pin(std::trunc((fp.max_y + m - raster.west) / raster.cell), 0, N - 1);
                // Clips the building's rows to this band; the loop is empty when they do not meet.
                for (std::int64_t r = std::max(r0, bottom); r <= std::min(r1, top); ++r) {
                    std::uint8_t* row = raster.cells.data() + r * N;
                    for (std::int64_t c = c0; c <= c1; ++c)
                        if (row[c] == reach.from) row[c] = cover_class::built_up_mapped;
                }
            }
        }
    });
}

bool stands_on_water(const CoverRaster& raster, const Building& building) {
    if (!building.imported || raster.size <= 0) return false;
    const Footprint& fp = *building.outline;
    double north = 0.0, east = 0.0;
    fp.centroid(north, east);
    if (raster.nearest(north, east) == cover_class::water) return true;
    std::int64_t points = 0, wet = 0;
    if (!fp.rings.empty()) {
        const std::vector<float>& ring = fp.rings.front();
        points = static_cast<std::int64_t>(ring.size() / 2);
        for (std::int64_t i = 0; i < points; ++i)
            if (raster.nearest(ring[static_cast<std::size_t>(2 * i)], ring[static_cast<std::size_t>(2 * i + 1)]) ==
                cover_class::water)
                ++wet;
    }
    // Integer form of wet >= points / 2 without rounding: of 5 points, 3 wet pass (12 >= 10) and 2
    // do not (8 < 10). With no points both sides are 0 and the result is true.
    return 4 * wet >= 2 * points;
}

}  // namespace kvo
