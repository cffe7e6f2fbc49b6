/*
 * Builds a square ground grid in a chain of passes over two arrays, the depth below the origin's
 * height and the cover class. Heights and classes are sampled first. Then water standing too high
 * goes back to land, unclassified low nodes become sea, and the climate map fills nodes still
 * without a class. Water outlines are next rasterised into coverage fractions that overwrite
 * classes, and a second raster of still water decides which low nodes are not raised to sea level.
 * Depth grows downward, so height above sea is H0 minus the stored value, and the order of the
 * passes matters.
 */
#include "model/level_ground.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "model/cover.hpp"
#include "model/cover_class.hpp"
#include "util/parallel.hpp"

namespace kvo {

namespace ground_detail {

// Coverage is added to what the grid already holds, so separate calls over the same node sum and
// may pass 1. Rings given in one call share one crossing list, so an inner ring cuts a hole.
void CoverageRaster::add_coverage(const std::vector<std::vector<Point2>>& rings, std::vector<float>& grid,
                                  int size) {
    double ymin = INFINITY, ymax = -INFINITY;
    bool any = false;
    for (const auto& ring : rings)
        for (const Point2& p : ring) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;  // damaged outline: nothing drawn
            ymin = std::min(ymin, p.y);
            ymax = std::max(ymax, p.y);
            any = true;
        }
    if (!any || size < 1) return;
    const double last = size - 1;
    // Pinned in double before any integer conversion.
    const double lo = std::max(0.0, std::floor(ymin + 0.5));
    // Row r owns y from r - 0.5 to r + 0.5, so floor(y + 0.5) is the row owning y. An outline
    // wholly above or below the grid leaves lo > hi.
    const double hi = std::min(last, std::floor(ymax + 0.5));
    if (lo > hi) return;
    const int r0 = static_cast<int>(lo), r1 = static_cast<int>(hi);
    for (int r = r0; r <= r1; ++r) {
        float* row = grid.data() + static_cast<std::size_t>(r) * size;
        for (int j = 0; j < 4; ++j) {
            // Sub-row centres lie at r - 0.375, r - 0.125, r + 0.125 and r + 0.375, each standing
            // for a quarter of the cell.
            const double v = r - 0.5 + (j + 0.5) * 0.25;
            crossings_.clear();
            for (const auto& ring : rings) {
                const std::size_t n = ring.size();
                for (std::size_t k = 0; k < n; ++k) {
                    const Point2& a = ring[k];
                    const Point2& b = ring[(k + 1) % n];
                    // The half-open test counts a vertex lying on v once, not twice, and skips
                    // horizontal edges, so the division never meets zero and each ring gives an
                    // even number of crossings.
                    if ((a.y <= v) != (b.y <= v)) crossings_.push_back(a.x + (v - a.y) / (b.y - a.y) * (b.x - a.x));
                }
            }
            std::sort(crossings_.begin(), crossings_.end());
            for (std::size_t k = 0; k + 1 < crossings_.size(); k += 2) {
                const double a = crossings_[k], b = crossings_[k + 1];
                const double c_lo = std::max(0.0, std::floor(a + 0.5));
                const double c_hi = std::min(last, std::floor(b + 0.5));
                if (c_lo > c_hi) continue;
                for (int c = static_cast<int>(c_lo); c <= static_cast<int>(c_hi); ++c) {
                    // Overlap of the span with the cell of column c. A span from 2.3 to 4.1 gives
                    // 0.2, 1 and 0.6 to columns 2, 3 and 4, each then weighted by a quarter. A
                    // span ending exactly on a cell edge gives 0 to the next column.
                    const double L = std::min(c + 0.5, b) - std::max(c - 0.5, a);
                    if (L > 0) row[c] += static_cast<float>(L * 0.25);
                }
            }
        }
    }
}

std::uint8_t water_class(std::uint8_t cls, float w) {
    if (w >= 0.995) return cover_class::water;
    if (w > 0.02 && cls != cover_class::water) {
        // For w = 0.5, w * 127 is 63.5, which rounds to k = 64. The cap at 126 keeps a partial
        // code distinct from k = 127, which would mean full water.
        const double k = std::clamp(std::round(w * 127.0), 1.0, 126.0);
        return static_cast<std::uint8_t>(cover_class::partial_water_base + static_cast<int>(k));
    }
    return cls;
}

std::vector<std::uint8_t> lift_water(const std::vector<float>& down, const std::vector<std::uint8_t>& cover, int size,
                                     double reference, int threads) {
    // Tests read only the untouched input and results go to the copy, so the outcome does not
    // depend on row order or thread count.
    std::vector<std::uint8_t> out = cover;
    auto at = [size](int r, int c) { return static_cast<std::size_t>(r) * size + c; };
    parallel_rows(size, threads, [&](int r) {
        std::vector<float> around;
        around.reserve(17 * 17);
        for (int c = 0; c < size; ++c) {
            if (cover[at(r, c)] != cover_class::water) continue;
            const float u = -down[at(r, c)];
            if (u + reference < 0.5) continue;  // at or near sea level
            around.clear();
            for (int y = std::max(0, r - 8); y <= std::min(size - 1, r + 8); ++y)
                for (int x = std::max(0, c - 8); x <= std::min(size - 1, c + 8); ++x)
                    if (cover[at(y, x)] == cover_class::water) around.push_back(-down[at(y, x)]);
            // The node itself is in the list, so it is never empty and the index is valid: 289
            // water nodes give index 86, a single one gives 0.
            const auto nth = around.begin() + static_cast<std::ptrdiff_t>(around.size() * 3 / 10);
            std::nth_element(around.begin(), nth, around.end());
            const float f = *nth;
            if (static_cast<double>(u) <= static_cast<double>(f) + 6.0) continue;
            // Lifted water: the nearest land class, the first met among equals.
            std::uint8_t land = cover_class::bare;
            // Larger than any squared distance in the 7 by 7 window, whose maximum is 18. If no
            // land class is found there, the bare class stays.
            int best = 1 << 30;
            for (int y = std::max(0, r - 3); y <= std::min(size - 1, r + 3); ++y)
                for (int x = std::max(0, c - 3); x <= std::min(size - 1, c + 3); ++x) {
                    const std::uint8_t k = cover[at(y, x)];
                    if (k == cover_class::none || k == cover_class::water) continue;
                    const int d2 = (y - r) * (y - r) + (x - c) * (x - c);
                    if (d2 < best) {
                        best = d2;
                        land = k;
                    }
                }
            out[at(r, c)] = land;
        }
    });
    return out;
}

int probe_reach(double distance, double step) {
    const double R = std::round(distance / step);
    // The negated test also catches NaN. At a step of 300 m, 700 m gives 2 nodes; at 4000 m it
    // rounds to 0 and becomes 1. The cap below keeps the integer conversion in range.
    if (!(R >= 1)) return 1;
    return R > 1e9 ? 1000000000 : static_cast<int>(R);
}

void level_sea(std::vector<float>& down, const std::vector<std::uint8_t>& cover, const std::vector<float>& still,
               int size, double step, double reference) {
    const float sea = static_cast<float>(reference);
    // In depth terms, 1 m below the sea. With a reference of 120, a node at -3 m has depth 123,
    // above 121, and is set to 120, which is 0 m.
    const float below = sea + 1.0f;
    const int reach[2] = {probe_reach(700.0, step), probe_reach(1500.0, step)};
    auto at = [size](long long r, long long c) { return static_cast<std::size_t>(r * size + c); };
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            const std::size_t i = at(r, c);
            const bool wet = cover[i] == cover_class::water || cover[i] >= cover_class::partial_water_base;
            // Only depths are changed here, while the probes read only the still-water grid, so
            // updating in place cannot affect later nodes.
            if (!wet || !(down[i] > below) || !(still[i] < 0.5f)) continue;
            bool protected_by_lake = false;
            for (const int R : reach) {
                // Four straight and four diagonal probes; the diagonal ones reach about 1.4 times
                // as far. Points off the grid are skipped.
                const long long dr[8] = {R, -R, 0, 0, R, R, -R, -R};
                const long long dc[8] = {0, 0, R, -R, R, -R, R, -R};
                for (int p = 0; p < 8 && !protected_by_lake; ++p) {
                    const long long y = r + dr[p], x = c + dc[p];
                    if (y < 0 || y >= size || x < 0 || x >= size) continue;
                    protected_by_lake = still[at(y, x)] >= 0.5f;
                }
            }
            if (!protected_by_lake) down[i] = sea;
        }
}

}  // namespace ground_detail

namespace {

// The kinds of water area that count as still water and so can keep a level below the sea.
constexpr std::uint32_t kLake = 0x00010002, kReservoir = 0x00010007, kPond = 0x00010008;

}  // namespace

GroundGrid level_ground(const LevelData& levels, const ClimateMap* climate, const GeoPoint& origin, double n0,
                        double e0, double step, int size, int climate_every, int threads) {
    GroundGrid g;
    // Refused outright: sizes, steps and intervals that would divide by zero
    // or allocate beyond the largest grid, and non-finite positions.
    if (size < 1 || size > kMaxGroundSize || !(step > 0) || !std::isfinite(step) || climate_every < 1 ||
        !std::isfinite(n0) || !std::isfinite(e0) || !std::isfinite(origin.lat) || !std::isfinite(origin.lon) ||
        !std::isfinite(origin.height))
        return g;
    threads = std::max(threads, 1);
    const double H0 = origin.height;
    const std::size_t count = static_cast<std::size_t>(size) * size;
    g.size = size;
    g.step = step;
    g.n0 = n0;
    g.e0 = e0;
    g.climate_every = climate_every;
    g.down.assign(count, 0.0f);
    g.cover.assign(count, cover_class::none);
    auto at = [size](int r, int c) { return static_cast<std::size_t>(r) * size + c; };
    // Latitude depends on the row alone and longitude on the column alone, so the row passes
    // compute latitude once per row.
    auto lat_of = [&](int r) { return local_lat(origin, n0 + r * step); };
    auto lon_of = [&](int c) { return local_lon(origin, e0 + c * step); };
    const bool have_classes = !levels.cls_levels.empty() || !levels.cls_blocks.files.empty();
    const bool have_climate = climate != nullptr && !climate->cells.empty();

    // Heights: the levels alone on coarse grids.
    parallel_rows(size, threads, [&](int r) {
        const double lat = lat_of(r);
        for (int c = 0; c < size; ++c) {
            const double lon = lon_of(c);
            // Without data the height is -10, stored as depth H0 + 10. The difference is taken in
            // double before narrowing to float.
            const double h = step >= 300.0 ? levels.level_height(lat, lon) : levels.height(lat, lon);
            g.down[at(r, c)] = -static_cast<float>(h - H0);
        }
    });

    if (have_classes) {
        parallel_rows(size, threads, [&](int r) {
            const double lat = lat_of(r);
            for (int c = 0; c < size; ++c) {
                const double lon = lon_of(c);
                // The class threshold is lower than the height one: steps from 100 m to below 300
                // m take classes from the levels but heights through the full query.
                g.cover[at(r, c)] = step >= 100.0 ? levels.level_cover_class(lat, lon) : levels.cover_class(lat, lon);
            }
        });
        // Must run before the sea fill and the drawn water, so that only water from the class data
        // can be turned back into land.
        g.cover = ground_detail::lift_water(g.down, g.cover, size, H0, threads);
    }

    // Unclassified low ground is sea.
    {
        // With class data, unclassified nodes below -0.5 m become sea, including those at -10 m
        // for want of heights. Without it only nodes below -450 m do, leaving the rest to the
        // climate fill.
        const float below = static_cast<float>(H0) + (have_classes ? 0.5f : 450.0f);
        for (std::size_t i = 0; i < count; ++i)
            if (g.cover[i] == cover_class::none && g.down[i] > below) g.cover[i] = cover_class::water;
    }

    if (have_climate) {
        parallel_rows(size, threads, [&](int r) {
            const double lat = lat_of(r);
            for (int c = 0; c < size; ++c) {
                if (g.cover[at(r, c)] != cover_class::none) continue;
                // Indices are clamped so that border nodes read inside the grid. Neighbouring rows
                // are read from the depths, which no thread writes during this pass.
                auto d = [&](int y, int x) {
                    return static_cast<double>(g.down[at(std::clamp(y, 0, size - 1), std::clamp(x, 0, size - 1))]);
                };
                // Central differences give rise per metre: differences of 60 m and 80 m at a step
                // of 50 m give 100 / 100 = 1.
                const double slope = std::hypot(d(r + 1, c) - d(r - 1, c), d(r, c + 1) - d(r, c - 1)) / (2 * step);
                const double lon = lon_of(c);
                const int koppen = climate->class_at(lat, lon);
                g.cover[at(r, c)] = synth_cover_class(lat, lon, H0 - g.down[at(r, c)], slope, koppen);
            }
        });
    }

    // Water features, in grid units.
    const double south = local_lat(origin, n0 - 100.0), north = local_lat(origin, n0 + (size - 1) * step + 100.0);
    const double west = local_lon(origin, e0 - 100.0), east = local_lon(origin, e0 + (size - 1) * step + 100.0);
    const double east_scale = kMetresPerDegree * std::cos(origin.lat * kPi / 180.0);
    // Ring points hold latitude first, while Point2 takes the column as x, hence the swap. With e0
    // = -5000 and a step of 100, a point 0 m east falls on column 50.
    auto grid_ring = [&](const LevelData::Ring& ring) {
        std::vector<Point2> out;
        out.reserve(ring.size());
        for (const auto& p : ring)
            out.push_back({(east_scale * (p.second - origin.lon) - e0) / step,
                           (kMetresPerDegree * (p.first - origin.lat) - n0) / step});
        return out;
    };
    ground_detail::CoverageRaster raster;
    {
        std::vector<float> W(count, 0.0f);
        for (const auto& w : levels.water(south, north, west, east, 0)) {
            if (w.area) {
                std::vector<std::vector<Point2>> rings;
                rings.reserve(w.parts.size());
                for (const auto& part : w.parts) rings.push_back(grid_ring(part));
                raster.add_coverage(rings, W, size);
                continue;
            }
            // Written negated so that a NaN width is dropped too. At a step of 100 m, a line must
            // be at least 50 m wide.
            if (!(w.width >= 0.5 * step)) continue;  // narrower than half a node
            for (const auto& part : w.parts)
                for (auto& ring : polyline_ribbon(grid_ring(part), w.width * 0.5 / step))
                    raster.add_coverage({std::move(ring)}, W, size);
        }
        for (std::size_t i = 0; i < count; ++i) g.cover[i] = ground_detail::water_class(g.cover[i], W[i]);
    }

    // Still water keeps its own level below the sea.
    {
        std::vector<float> S(count, 0.0f);
        for (const auto& w : levels.water(south, north, west, east, 1)) {
            const auto kind = static_cast<std::uint32_t>(w.kind);
            if (!w.area || (kind != kLake && kind != kReservoir && kind != kPond)) continue;
            std::vector<std::vector<Point2>> rings;
            rings.reserve(w.parts.size());
            for (const auto& part : w.parts) rings.push_back(grid_ring(part));
            raster.add_coverage(rings, S, size);
        }
        // Needs the cover with water already drawn, since partial-water nodes count as wet, and
        // comes after the slope and lift passes, which use the sampled depths.
        ground_detail::level_sea(g.down, g.cover, S, size, step, H0);
    }

    if (have_climate && size >= 2) {
        // The last sample never passes the grid edge: a size of 10 with an interval of 4 gives m =
        // 3, at nodes 0, 4 and 8.
        const int m = (size - 1) / climate_every + 1;
        g.climate.resize(static_cast<std::size_t>(m) * m);
        for (int i = 0; i < m; ++i) {
            const double lat = lat_of(i * climate_every);
            for (int j = 0; j < m; ++j)
                g.climate[static_cast<std::size_t>(i) * m + j] =
                    static_cast<std::uint8_t>(climate->zone_at(lat, lon_of(j * climate_every)));
        }
    }
    return g;
}

}  // namespace kvo
