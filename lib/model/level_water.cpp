/*
 * Answers box queries for water, one whole degree at a time: from the degree's block file if there
 * is one, else from a level cell, else as a plain sea square where no height data show ground.
 * Decoded cells are kept in a shared cache, so the reshaping done while decoding is not repeated
 * for a cached cell. That reshaping gives level 0 areas a noisy natural shoreline, rounds the
 * corners of lines on levels 0 and 1, and widens areas slightly at cell edges so that neighbours
 * overlap. Edges on whole-degree lines are exempt from the shoreline noise, which lets the pieces
 * of adjoining degrees still meet.
 */
#include "model/level_water.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "water_generated.h"
#include "model/feature_kinds.hpp"
#include "model/level_blocks.hpp"
#include "model/level_blocks_detail.hpp"
#include "util/noise.hpp"

namespace kvo {

namespace wf = world_format;
namespace lb = level_blocks;

namespace {

// A store into the water cache holding more entries than this empties it first.
constexpr std::size_t kWaterCacheLimit = 512;
// Densified outlines beyond this many points are passed through as given: no
// real outline comes near it, and coordinates far outside their cell must not
// make a huge allocation.
constexpr double kMaxRunPoints = 1 << 21;
constexpr std::uint32_t kSeaKind = 0x0001000A;  // "water.sea"

// A degree of longitude shrinks with the cosine of the latitude: at 60 degrees it is about half as
// long as at the equator.
double lon_scale_of(double lat) { return kWaterMetresPerDegreeLon * std::cos(lat * kPiShort / 180.0); }

// The tolerance of 1e-7 degrees is about a centimetre of latitude.
bool on_degree(double v) { return std::fabs(v - std::round(v)) < 1e-7; }

// The edge from p to q runs along a whole-degree parallel or meridian.
bool edge_on_degree_line(const LevelData::LatLonPoint& p, const LevelData::LatLonPoint& q) {
    // Both ends must be whole and also equal: (10, 5.2) to (10, 5.7) follows a parallel, but (10,
    // 5) to (11, 6) is a diagonal although all its coordinates are whole.
    if (on_degree(p.first) && on_degree(q.first) && std::fabs(q.first - p.first) < 1e-9) return true;
    return on_degree(p.second) && on_degree(q.second) && std::fabs(q.second - p.second) < 1e-9;
}

// Rounded corners of a water line of a level file: quadratic arcs from
// midpoint to midpoint around every inner point.
LevelData::Ring round_corners(const LevelData::Ring& p) {
    const std::size_t n = p.size();
    // The line must not be empty. This factor only makes the turning angle, and so the number of
    // steps, fit the ground; the arc points themselves are computed in plain degrees.
    const double k = std::cos(p[0].first * kPiShort / 180.0);
    LevelData::Ring out;
    out.push_back(p[0]);
    for (std::size_t m = 2; m < n; ++m) {
        const auto& A = p[m - 2];
        const auto& B = p[m - 1];
        const auto& C = p[m];
        const LevelData::LatLonPoint M0{(A.first + B.first) * 0.5, (A.second + B.second) * 0.5};
        const LevelData::LatLonPoint M1{(B.first + C.first) * 0.5, (B.second + C.second) * 0.5};
        const double dy0 = B.first - A.first, dy1 = C.first - B.first;
        const double dx0 = (B.second - A.second) * k, dx1 = (C.second - B.second) * k;
        // Signed turn at B, from the cross and dot products of the two edges. A right angle is
        // 1.571, and 1.571 / 0.09 rounds up to 18 steps; a straight run gives 0 and is raised to
        // 1, and a full reversal gives 35 and is cut to 24.
        const double theta = std::atan2(dx0 * dy1 - dx1 * dy0, dy0 * dy1 + dx0 * dx1);
        const double steps = std::ceil(std::fabs(theta) / 0.09);
        const int s = std::isfinite(steps) ? static_cast<int>(std::clamp(steps, 1.0, 24.0)) : 1;
        // Each arc starts where the one before it ended, so only the first emits its starting
        // midpoint; otherwise every joint would be a double point.
        for (int q = (m == 2 ? 0 : 1); q <= s; ++q) {
            const double t = static_cast<double>(q) / s;
            // The weights add up to 1. Halfway they are 1/4, 1/2 and 1/4, so the curve is drawn
            // towards B without reaching it.
            const double a = (1 - t) * (1 - t), b = 2 * t * (1 - t), c = t * t;
            out.emplace_back(a * M0.first + b * B.first + c * M1.first, a * M0.second + b * B.second + c * M1.second);
        }
    }
    out.push_back(p[n - 1]);
    return out;
}

// Areas of neighbouring cells overlap by 0.0002 degrees along their common
// edge: points on a cell edge move 0.0001 degrees outward.
void push_edges(LevelData::Ring& ring, const LevelData::Layer& file, int r, int c) {
    const double inv = 1.0 / file.cells_per_degree;
    const double S = file.south + r * inv, N = S + inv;
    const double W = file.west + c * inv, E = W + inv;
    for (auto& p : ring) {
        // Both neighbours move their own copy of the edge, which adds up to the 0.0002 degrees.
        // The two axes are tested separately, so a point on a cell corner moves in both.
        if (std::fabs(p.first - S) < 1e-7)
            p.first -= 0.0001;
        else if (std::fabs(p.first - N) < 1e-7)
            p.first += 0.0001;
        if (std::fabs(p.second - W) < 1e-7)
            p.second -= 0.0001;
        else if (std::fabs(p.second - E) < 1e-7)
            p.second += 0.0001;
    }
}

std::vector<LevelData::Water> decode_water(wf::ByteView bytes, const LevelData::Layer& file, int r, int c) {
    std::vector<LevelData::Water> out;
    const lb::detail::AlignedCell cell(bytes);
    const auto* root = cell.root<fb::WaterBlock>(fb::WaterBlockIdentifier());
    // An unreadable cell gives an empty list; further down, an unusable feature is skipped alone.
    if (!root || !root->features()) return out;
    const lb::CellFrame frame = lb::CellFrame::of(file, r, c);
    for (const fb::WaterFeature* f : *root->features()) {
        const std::uint32_t kind = wf::normalize_kind(f->kind());
        if (kind == 0) continue;
        LevelData::Water w;
        w.kind = static_cast<std::int32_t>(kind);
        w.width = f->width();
        // A non-finite width is damage, not a value to carry on.
        if (!std::isfinite(w.width)) continue;
        auto g = lb::detail::geometry_of(f->geometry());
        if (!g) continue;
        w.area = g->type == 2;
        w.parts.reserve(g->parts.size());
        for (const auto& part : g->parts) {
            LevelData::Ring P = frame.to_degrees(part);
            if (w.area) {
                // Reshaping has to come before the push: once an edge at 10 has moved to 10.0001,
                // natural_ring would no longer see it as a degree line and would bend it.
                if (file.level == 0) P = natural_ring(P);
                push_edges(P, file, r, c);
            } else if (P.size() >= 3 && file.level <= 1) {
                // Two points have no inner corner to round, and lines of finer files stay as
                // stored.
                P = round_corners(P);
            }
            w.parts.push_back(std::move(P));
        }
        out.push_back(std::move(w));
    }
    return out;
}

// True when the height block of degree (i, j) stores any cell.
bool height_block_stored(const LevelData::Blocks& blocks, int i, int j) {
    // A file that is present but whose entries all have offset 0 counts as storing nothing.
    const auto it = blocks.index.find({i, j});
    if (it == blocks.index.end() || it->second >= blocks.files.size()) return false;
    for (const auto& e : blocks.files[it->second].entries)
        if (e.offset != 0) return true;
    return false;
}

}  // namespace

std::vector<LevelData::Water> decode_water_cell(wf::ByteView bytes, const LevelData::Layer& file, int r, int c) {
    return decode_water(bytes, file, r, c);
}

// Reshapes a run of points given in metres and appends it to `out` in degrees. A closed run emits
// all its points; an open one leaves out its last, which the caller emits as the start of what
// follows. The steps are densify, smooth, then displace, and short or oversized runs stop early
// under the same rule for the last point.
void natural_run(const std::vector<Point2>& points, bool closed, double lon_scale, double lat_scale,
                 LevelData::Ring& out) {
    const std::size_t count = points.size();
    if (count == 0 || (!closed && count == 1)) return;
    const std::size_t segments = closed ? count : count - 1;

    // Pieces are at least 40 m long unless the edge itself is shorter: 100 m gives 2 pieces of 50
    // m, 30 m stays whole. A non-finite length counts as the limit, which keeps it out of the
    // integer casts below.
    auto segment_steps = [&](std::size_t i) {
        const Point2& s = points[i];
        const Point2& e = points[(i + 1) % count];
        const double n = std::floor(std::hypot(e.x - s.x, e.y - s.y) / 40.0);
        return std::isfinite(n) ? std::max(n, 1.0) : kMaxRunPoints;
    };
    // An open run has one point more than its pieces, so it starts at 1 and the total matches the
    // number of points pushed below.
    double total = closed ? 0.0 : 1.0;
    for (std::size_t i = 0; i < segments; ++i) total += segment_steps(i);
    auto to_degrees = [&](const Point2& p) { return LevelData::LatLonPoint{p.y / lat_scale, p.x / lon_scale}; };
    if (total > kMaxRunPoints) {
        for (std::size_t i = 0; i < (closed ? count : count - 1); ++i) out.push_back(to_degrees(points[i]));
        return;
    }

    // Densify to about 40 m.
    std::vector<Point2> pts;
    pts.reserve(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < segments; ++i) {
        const Point2& s = points[i];
        const Point2& e = points[(i + 1) % count];
        const int n = static_cast<int>(segment_steps(i));
        // Each piece contributes its start only; the end of a segment is the q = 0 point of the
        // next one.
        for (int q = 0; q < n; ++q) pts.push_back({s.x + (e.x - s.x) * q / n, s.y + (e.y - s.y) * q / n});
    }
    if (!closed) pts.push_back(points[count - 1]);

    const std::size_t b = pts.size();
    // Too few points to smooth or displace: they go out densified but otherwise unchanged.
    if (b <= 7) {
        for (std::size_t k = 0; k < (closed ? b : b - 1); ++k) out.push_back(to_degrees(pts[k]));
        return;
    }

    // Smooth three times, each pass from a copy of the previous one.
    const std::size_t h = b < 220 ? b / 10 : 22;
    // The half window grows with the run: 100 points give 10, so 21 points are averaged, and from
    // 220 points on it stays at 22. With 8 or 9 points it is 0 and smoothing is skipped.
    if (h > 0) {
        std::vector<Point2> prev(b);
        for (int pass = 0; pass < 3; ++pass) {
            prev.swap(pts);
            for (std::size_t k = 0; k < b; ++k) {
                // On an open run the window shrinks towards the ends and stays symmetric; at the
                // first and last point it is 0, so they do not move. A closed run wraps around
                // instead.
                const std::size_t d = closed ? h : std::min({k, b - 1 - k, h});
                double sx = 0, sy = 0;
                for (std::size_t j = 0; j <= 2 * d; ++j) {
                    // Adding b before subtracting d keeps the unsigned index from wrapping below
                    // zero.
                    const Point2& p = prev[(k + b - d + j) % b];
                    sx += p.x;
                    sy += p.y;
                }
                const double m = static_cast<double>(2 * d + 1);
                pts[k] = {sx / m, sy / m};
            }
        }
    }

    // Displace along the normal by five octaves of noise.
    const std::size_t last = closed ? b : b - 1;
    // Displaced points go to `out` and `pts` is left alone, so each normal is taken from the
    // smoothed line, not from neighbours already moved.
    for (std::size_t k = 0; k < last; ++k) {
        const Point2& prev = closed ? pts[(k + b - 1) % b] : pts[k == 0 ? 0 : k - 1];
        const Point2& next = closed ? pts[(k + 1) % b] : pts[std::min(k + 1, b - 1)];
        const double dx = next.x - prev.x, dy = next.y - prev.y;
        // When both neighbours coincide, the lower bound avoids a division by zero; the normal is
        // then zero and the point stays put.
        const double t = std::max(std::sqrt(dx * dx + dy * dy), 1e-6);
        double nx = -dy / t, ny = dx / t;
        // The normal is turned to point towards positive x, or positive y when x is 0. An edge
        // walked north and the same edge walked south are therefore displaced to the same side.
        if (nx < 0 || (nx == 0 && ny < 0)) {
            nx = -nx;
            ny = -ny;
        }
        // A small ring is damped as a whole: 75 points give half strength. An open run fades in
        // from its ends instead: 0 at the end, half after 5 points, full from 10 points or about
        // 400 m on.
        const double g = closed ? std::min(1.0, static_cast<double>(b) / 150.0)
                                : std::min(1.0, static_cast<double>(std::min(k, b - 1 - k)) * 40.0 / 400.0);
        const double x = pts[k].x, y = pts[k].y;
        // The noise is read at the position, not at the point's index, so the shift does not
        // depend on where the walk began. Wide waves carry the large shifts, narrow ones the fine
        // detail.
        const double w = g * (900 * (value_noise64(x / 5000, y / 5000, 35) - 0.5) +
                              520 * (value_noise64(x / 1500, y / 1500, 31) - 0.5) +
                              260 * (value_noise64(x / 400, y / 400, 32) - 0.5) +
                              130 * (value_noise64(x / 120, y / 120, 33) - 0.5) +
                              44 * (value_noise64(x / 40, y / 40, 34) - 0.5));
        out.emplace_back((y + ny * w) / lat_scale, (x + nx * w) / lon_scale);
    }
}

LevelData::Ring natural_ring(const LevelData::Ring& ring) {
    const std::size_t n = ring.size();
    if (n <= 2) return ring;
    const double lat_scale = kWaterMetresPerDegreeLat;
    // One scale, taken at the first point, serves the whole ring. The way into metres and the way
    // back must use the same value, or the points would drift.
    const double lon_scale = lon_scale_of(ring[0].first);
    auto plane = [&](const LevelData::LatLonPoint& p) { return Point2{p.second * lon_scale, p.first * lat_scale}; };

    std::vector<char> on_line(n);
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i) {
        // Entry i describes the edge from point i to the next, with the last edge leading back to
        // point 0.
        on_line[i] = edge_on_degree_line(ring[i], ring[(i + 1) % n]);
        if (on_line[i] && first == n) first = i;
    }

    LevelData::Ring out;
    if (first == n) {
        std::vector<Point2> pts;
        pts.reserve(n);
        for (const auto& p : ring) pts.push_back(plane(p));
        // With no edge on a degree line there is nothing to hold fixed, so the whole ring is
        // reshaped as a closed run.
        natural_run(pts, true, lon_scale, lat_scale, out);
    } else {
        // Walk once from the first point on a degree line; edges on degree
        // lines stay as they are, the runs between them are reshaped.
        std::size_t k = 0;
        // For example, with 5 points and only edges 1 and 4 on degree lines, the walk starts at 1:
        // point 1 is copied, 2-3-4 is a run, point 4 is copied, and 0-1 is the last run.
        while (k < n) {
            const std::size_t idx = (first + k) % n;
            if (on_line[idx]) {
                out.push_back(ring[idx]);
                ++k;
                continue;
            }
            std::vector<Point2> run{plane(ring[idx])};
            std::size_t m = k + 1;
            // Offset n is the starting point again, whose edge lies on a line.
            while (m < n && !on_line[(first + m) % n]) run.push_back(plane(ring[(first + m++) % n]));
            // The run includes the start of the next fixed edge as its anchor; natural_run does
            // not emit it, so it appears only once in the ring.
            run.push_back(plane(ring[(first + m) % n]));
            const std::size_t at = out.size();
            natural_run(run, false, lon_scale, lat_scale, out);
            // A run's first point neither moves nor smooths; taking it as
            // given keeps the degree-line edge ending there bit-exact.
            if (out.size() > at) out[at] = ring[idx];
            k = m;
        }
    }
    // Fewer than three points enclose no area, so the input ring is kept.
    if (out.size() <= 2) return ring;
    return out;
}

// The first file in list order that stores the cell wins. `row` and `col` are written only on
// success.
const LevelData::Layer* LevelData::water_level_at(double lat, double lon, std::int32_t& row,
                                                  std::int32_t& col) const {
    for (const Layer& file : watr_levels) {
        std::int32_t r = 0, c = 0;
        if (file.cell_of(lat, lon, r, c) && file.stored(r, c)) {
            row = r;
            col = c;
            return &file;
        }
    }
    return nullptr;
}

std::vector<LevelData::Water> LevelData::water(double lat_south, double lat_north, double lon_west,
                                               double lon_east, int option) const {
    std::vector<Water> out;
    if (watr_levels.empty() && watr_blocks.files.empty()) return out;
    const lb::Box box{lat_south, lat_north, lon_west, lon_east};
    if (!box.finite() || lat_south > lat_north || lon_west > lon_east) return out;
    // Whole degrees of the globe; a wider box would only add open sea.
    auto degree = [](double v, double lo, double hi) { return static_cast<int>(std::clamp(std::floor(v), lo, hi)); };
    // Clamping comes before the conversion to int, so even a huge finite coordinate cannot
    // overflow it.
    const int i0 = degree(lat_south, -90, 90), i1 = degree(lat_north, -90, 90);
    const int j0 = degree(lon_west, -360, 360), j1 = degree(lon_east, -360, 360);

    auto append_cell = [&](const Layer& file, int r, int c) {
        const auto cell = lb::detail::cached_cell<Water>(cache_mutex, water_cache, kWaterCacheLimit,
                                                         CellKey{file.id, r, c}, [&] {
                                                             const auto bytes = read_cell(file, r, c);
                                                             if (!bytes) return std::vector<Water>{};
                                                             return decode_water(*bytes, file, r, c);
                                                         });
        // Whole cells are appended without trimming to the box or merging across cells.
        out.insert(out.end(), cell->begin(), cell->end());
    };

    for (int i = i0; i <= i1; ++i) {
        for (int j = j0; j <= j1; ++j) {
            const auto block = watr_blocks.index.find({i, j});
            if (block != watr_blocks.index.end() && block->second < watr_blocks.files.size()) {
                const Layer& file = watr_blocks.files[block->second];
                // A block file without cells still claims its degree: neither level water nor sea
                // is put there.
                if (file.rows == 0 || file.cols == 0) continue;
                const double R = file.cells_per_degree;
                auto cell = [](double v, int count) {
                    return static_cast<int>(std::clamp(std::floor(v), 0.0, static_cast<double>(count - 1)));
                };
                // The box is cut to this degree by the clamp. With 10 rows per degree, latitudes
                // 47.25 to 48.35 give rows 2 to 9 in degree 47 and rows 0 to 3 in degree 48.
                const int r0 = cell((lat_south - i) * R, file.rows), r1 = cell((lat_north - i) * R, file.rows);
                const int c0 = cell((lon_west - j) * R, file.cols), c1 = cell((lon_east - j) * R, file.cols);
                for (int r = r0; r <= r1; ++r)
                    for (int c = c0; c <= c1; ++c) append_cell(file, r, c);
                continue;
            }
            // Without a block, the centre point decides for the whole degree.
            const double lat = i + 0.5, lon = j + 0.5;
            std::int32_t r = 0, c = 0;
            if (const Layer* level = water_level_at(lat, lon, r, c)) {
                // The coarsest water stays out where class data draw the land.
                if (option == 0 && level->level < 1 && has_block(lat, lon)) continue;
                append_cell(*level, r, c);
                continue;
            }
            // Known ground without a water cell is land.
            bool land = height_block_stored(hgt_blocks, i, j);
            for (const Layer& file : hgt_levels) {
                std::int32_t hr = 0, hc = 0;
                // Leaving once land is found matters, because the assignment below would replace
                // it with the next file's answer.
                if (land) break;
                land = file.cell_of(lat, lon, hr, hc) && file.stored(hr, hc);
            }
            if (land) continue;
            Water sea;
            sea.kind = static_cast<std::int32_t>(kSeaKind);
            sea.area = true;
            // The square reaches 0.0001 degrees past its degree on each side, the same margin
            // push_edges gives, so it overlaps its neighbours without a gap.
            sea.parts.push_back({{i - 0.0001, j - 0.0001},
                                 {i - 0.0001, j + 1 + 0.0001},
                                 {i + 1 + 0.0001, j + 1 + 0.0001},
                                 {i + 1 + 0.0001, j - 0.0001}});
            out.push_back(std::move(sea));
        }
    }
    return out;
}

}  // namespace kvo
