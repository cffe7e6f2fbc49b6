/*
 * Flattens the water of a square height patch and shapes the ground beside it. Nodes whose cover
 * cell is water are grouped into bodies, each body gets sea, pond or fitted levels, the sea may
 * then flood low land, and water lying too far below its ground turns back into land. Body labels,
 * node levels and the cover grid are shared by these steps and must agree when the final heights
 * are written. Heights are stored downwards, so the work runs on a negated copy that keeps the
 * original ground until the end.
 */
#include "map/water_level.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "model/cover_class.hpp"
#include "util/env.hpp"

namespace kvo {
namespace {

// Far above the 1e8 limit that fit_body tests, so a corner marked with it drops out of the
// average.
constexpr double kUnusable = 1e9;  // corner level without samples

// Ascending, NaN last, so that a damaged height cannot break the sort.
bool up_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

struct Grid {
    std::int64_t n = 0;  // nodes per side
    std::int64_t k = 1;  // cover cells per node interval
    std::int64_t s = 0;  // cover cells per side
    double step = 1.0;

    // The cover grid is k times finer than the node grid, and node (r, c) sits on cell (r * k, c *
    // k). With n = 3, k = 2 and s = 5, node 4 is (1, 1) and its cell is 1 * 2 * 5 + 1 * 2 = 12.
    std::int64_t own_cell(std::int64_t node) const { return (node / n) * k * s + (node % n) * k; }
};

// Sets every cell of the node's cover window to `cls` when it holds `only`
// (any cell when `only` is none).
void fill_window(std::vector<std::uint8_t>& cover, const Grid& g, std::int64_t node, std::uint8_t cls,
                 std::uint8_t only) {
    // The half width rounds down: k = 1 touches the node's own cell alone, k = 4 touches two cells
    // to either side. As h stays below k, the window never reaches the own cell of a neighbouring
    // node, though for even k neighbouring windows share their border cells.
    const std::int64_t r = node / g.n, c = node % g.n, h = g.k / 2;
    const std::int64_t r0 = std::max<std::int64_t>(0, r * g.k - h), r1 = std::min(g.s - 1, r * g.k + h);
    const std::int64_t c0 = std::max<std::int64_t>(0, c * g.k - h), c1 = std::min(g.s - 1, c * g.k + h);
    for (std::int64_t i = r0; i <= r1; ++i)
        for (std::int64_t j = c0; j <= c1; ++j) {
            std::uint8_t& v = cover[static_cast<std::size_t>(i * g.s + j)];
            if (only == cover_class::none || v == only) v = cls;
        }
}

// x and y are metres from the block corner being fitted, z is the upward ground height.
struct Sample {
    double x, y, z;
};

// Least-squares plane z = a x + b y + c with the slopes held back, refitted
// at most three times without the outliers; returns c of the last fit.
double fit_level(std::vector<Sample> samples) {
    // Needs at least one sample, since the sums are divided by N. The pass counter starts at 1, so
    // no more than three fits run in all.
    for (int fit = 1;; ++fit) {
        const double N = static_cast<double>(samples.size());
        double sx = 0, sy = 0, sz = 0, sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0;
        for (const Sample& p : samples) {
            sx += p.x;
            sy += p.y;
            sz += p.z;
            sxx += p.x * p.x;
            syy += p.y * p.y;
            sxy += p.x * p.y;
            sxz += p.x * p.z;
            syz += p.y * p.z;
        }
        // The added 405 * N keeps D above zero even when the samples lie on one line or are a
        // single point, and pulls the slopes towards zero. One sample gives Sxz = Syz = 0, hence a
        // = b = 0 and c = z.
        const double Sxx = sxx - sx * sx / N + 405.0 * N;
        const double Syy = syy - sy * sy / N + 405.0 * N;
        const double Sxy = sxy - sx * sy / N;
        const double Sxz = sxz - sx * sz / N;
        const double Syz = syz - sy * sz / N;
        const double D = Sxx * Syy - Sxy * Sxy;
        const double a = (Syy * Sxz - Sxy * Syz) / D;
        const double b = (Sxx * Syz - Sxy * Sxz) / D;
        // The plane's value at x = y = 0, which is the level at the corner because samples are
        // given relative to it.
        const double c = (sz - a * sx - b * sy) / N;
        double se2 = 0;
        for (const Sample& p : samples) {
            const double e = p.z - c - a * p.x - b * p.y;
            se2 += e * e;
        }
        // The 0.3 floor stops a nearly perfect fit from throwing out samples over tiny errors.
        const double h = std::max(0.3, 0.8 * std::sqrt(se2 / N));
        std::vector<Sample> kept;
        kept.reserve(samples.size());
        for (const Sample& p : samples) {
            const double e = p.z - c - a * p.x - b * p.y;
            // The band is lopsided: with h = 0.3 a sample may lie 0.75 below the plane but only
            // 0.3 above it, so high ground such as banks is shed sooner than low ground.
            if (-2.5 * h < e && e < h) kept.push_back(p);
        }
        // Too few survivors would make the next plane unreliable, so the current one stands. Of 30
        // samples, 9 kept ends the loop (27 < 30) while 10 kept allows another fit.
        if (kept.size() < 6 || 3 * kept.size() < samples.size() || fit == 3) return c;
        samples = std::move(kept);
    }
}

using BlockKey = std::pair<std::int64_t, std::int64_t>;

// Fitted levels of one body that is neither sea nor small still water.
void fit_body(const std::vector<std::int64_t>& nodes, const Grid& g, const std::vector<double>& up,
              std::vector<float>& level) {
    // Blocks beyond the grid hold no node, so the reach is clipped to it.
    const std::int64_t last_block = (g.n - 1) / 8;
    // Reach in blocks of 8 nodes that covers 450 m: a step of 30 gives 450 / 240 = 1.875, so 2.
    // The clipping is done in double, before the cast, because a tiny step would give a quotient
    // too large for an integer.
    const std::int64_t R = static_cast<std::int64_t>(
        std::min(std::ceil(450.0 / (8.0 * g.step)), static_cast<double>(last_block + 1)));
    std::map<BlockKey, std::vector<std::int64_t>> blocks;
    for (std::int64_t v : nodes) blocks[{(v / g.n) / 8, (v % g.n) / 8}].push_back(v);
    // The lists arrive in flood order; sorting by node index lets the strided sampling below
    // spread over the rows of the block.
    for (auto& [key, list] : blocks) std::sort(list.begin(), list.end());  // row, then column

    // Neighbouring nodes and blocks share corners, so each fitted level is kept and the costly fit
    // runs once per corner.
    std::map<BlockKey, double> corners;
    std::vector<Sample> samples;
    // Corner (BR, BC) lies at node row 8 * BR, column 8 * BC. Only this body's nodes are in the
    // blocks, so another body close by has no influence on the level.
    const auto corner_level = [&](std::int64_t BR, std::int64_t BC) {
        const auto found = corners.find({BR, BC});
        if (found != corners.end()) return found->second;
        samples.clear();
        for (std::int64_t i = std::max<std::int64_t>(0, BR - R - 1); i <= std::min(last_block, BR + R); ++i)
            for (std::int64_t j = std::max<std::int64_t>(0, BC - R - 1); j <= std::min(last_block, BC + R); ++j) {
                const auto b = blocks.find({i, j});
                if (b == blocks.end()) continue;
                const std::vector<std::int64_t>& list = b->second;
                // Up to 23 nodes are all used; a larger block is thinned. A full block of 64 gets
                // a stride of 5 and gives 13 samples. The division is never reached with fewer
                // than 24 nodes, so the stride cannot be zero.
                const std::size_t stride = list.size() <= 23 ? 1 : list.size() / 12;
                for (std::size_t q = 0; q < list.size(); q += stride) {
                    const std::int64_t v = list[q];
                    const double x = static_cast<double>(v / g.n - 8 * BR) * g.step;
                    const double y = static_cast<double>(v % g.n - 8 * BC) * g.step;
                    if (std::hypot(x, y) < 450.0) samples.push_back({x, y, up[static_cast<std::size_t>(v)]});
                }
            }
        const double lv = samples.empty() ? kUnusable : fit_level(samples);
        corners.emplace(BlockKey{BR, BC}, lv);
        return lv;
    };

    for (std::int64_t v : nodes) {
        const std::int64_t r = v / g.n, c = v % g.n;
        // Position inside the block in eighths, for blending the four corner levels: row 13 gives
        // 5 * 0.125 = 0.625, so the far corners weigh 0.625 and the near ones 0.375.
        const double fr = static_cast<double>(r % 8) * 0.125, fc = static_cast<double>(c % 8) * 0.125;
        double sw = 0.0, swl = 0.0;
        for (int dr = 0; dr <= 1; ++dr)
            for (int dc = 0; dc <= 1; ++dc) {
                const double w = (dr ? fr : 1.0 - fr) * (dc ? fc : 1.0 - fc);
                // Skipping also saves a fit: a node on row 16 needs no corner of block row 3.
                if (w == 0.0) continue;  // adds nothing either way
                const double lv = corner_level(r / 8 + dr, c / 8 + dc);
                if (lv >= 1e8) continue;
                sw += w;
                swl += w * lv;
            }
        // Dividing by sw makes up for corners that were left out. With none usable, the node's own
        // ground height takes the place of the fit. The 0.6 taken off here is added back in the
        // test of drop_high_water.
        level[static_cast<std::size_t>(v)] =
            sw > 0.0 ? static_cast<float>(swl / sw - 0.6) : static_cast<float>(up[static_cast<std::size_t>(v)] - 0.6);
    }
}

// The water bodies of a grid: each node's body (-1: land) and each body's
// nodes, the first node of a body first.
struct Bodies {
    // Kept up to date by spread_sea and drop_high_water, whereas the node lists stay as
    // find_bodies made them. After those steps only the label tells whether a node is water.
    std::vector<std::int32_t> label;
    std::vector<std::vector<std::int64_t>> nodes;
};

// 1. Bodies: 8-connected nodes whose own cover cell is water.
Bodies find_bodies(const std::vector<std::uint8_t>& cover, const Grid& g) {
    const std::int64_t nn = g.n * g.n;
    const auto own = [&](std::int64_t v) { return cover[static_cast<std::size_t>(g.own_cell(v))]; };
    Bodies b;
    b.label.assign(static_cast<std::size_t>(nn), -1);
    for (std::int64_t v = 0; v < nn; ++v) {
        if (b.label[static_cast<std::size_t>(v)] != -1 || own(v) != cover_class::water) continue;
        const auto id = static_cast<std::int32_t>(b.nodes.size());
        std::vector<std::int64_t> list{v};
        b.label[static_cast<std::size_t>(v)] = id;
        // The list is both result and queue and grows during the loop, hence the index rather than
        // iterators. Labelling a node when it is appended, not when it is visited, keeps it from
        // entering twice.
        for (std::size_t q = 0; q < list.size(); ++q) {
            const std::int64_t r = list[q] / g.n, c = list[q] % g.n;
            for (std::int64_t rr = r - 1; rr <= r + 1; ++rr)
                for (std::int64_t cc = c - 1; cc <= c + 1; ++cc) {
                    if (rr < 0 || rr >= g.n || cc < 0 || cc >= g.n) continue;
                    const std::int64_t w = rr * g.n + cc;
                    if (b.label[static_cast<std::size_t>(w)] != -1 || own(w) != cover_class::water) continue;
                    b.label[static_cast<std::size_t>(w)] = id;
                    list.push_back(w);
                }
        }
        b.nodes.push_back(std::move(list));
    }
    return b;
}

// Where the levelling happens and what it is told.
struct Levelling {
    double sea_level = 0.0;   // t
    double tolerance = 0.0;   // o
    bool sea_finite = false;  // the sea level is a number
    // Centre of the patch, half its side and the node spacing, which turn a node's row into a
    // north and its column into an east coordinate.
    double n0 = 0.0, e0 = 0.0, half = 0.0, step = 1.0;
};

// 2. and 3. A level per node of every body: the sea's, a still pond's, or
// a fitted surface for running water.
std::vector<float> body_levels(const Bodies& bodies, const Grid& g, const std::vector<double>& up, const Levelling& at,
                               const VectorMap& map, float sea_lv) {
    const double t = at.sea_level, o = at.tolerance;
    std::vector<float> level(static_cast<std::size_t>(g.n * g.n), 0.0f);
    std::vector<double> z;
    for (const std::vector<std::int64_t>& body : bodies.nodes) {
        const std::size_t N = body.size();
        std::int64_t r_lo = g.n, r_hi = -1, c_lo = g.n, c_hi = -1;
        z.clear();
        for (std::int64_t v : body) {
            const std::int64_t r = v / g.n, c = v % g.n;
            r_lo = std::min(r_lo, r);
            r_hi = std::max(r_hi, r);
            c_lo = std::min(c_lo, c);
            c_hi = std::max(c_hi, c);
            z.push_back(up[static_cast<std::size_t>(v)]);
        }
        // A body touching the border may go on outside the patch, so its size says little and it
        // is not treated as a pond.
        const bool edge = r_lo == 0 || c_lo == 0 || r_hi == g.n - 1 || c_hi == g.n - 1;
        std::sort(z.begin(), z.end(), up_less);
        // Percentiles by index, valid for any non-empty body: N = 10 reads z[1], z[3] and z[9], N
        // = 1 reads z[0] three times.
        const double p10 = z[N / 10], p30 = z[3 * N / 10], p90 = z[9 * N / 10];

        const auto set_all = [&](float lv) {
            for (std::int64_t v : body) level[static_cast<std::size_t>(v)] = lv;
        };
        if (at.sea_finite) {
            bool sea = false;
            if (map.water_test) {
                // With a water test at hand, a body whose low ground is over 1 m below sea level
                // counts as sea unless a sampled node passes the test. One hit is enough to rule
                // the sea out.
                if (p10 - t < -1.0) {
                    sea = true;
                    const std::size_t stride = N <= 127 ? 1 : N / 64;
                    for (std::size_t q = 0; q < N; q += stride) {
                        const std::int64_t v = body[q];
                        const double north = at.n0 - at.half + static_cast<double>(v / g.n) * at.step;
                        const double east = at.e0 - at.half + static_cast<double>(v % g.n) * at.step;
                        if (map.water_test(north, east)) {
                            sea = false;
                            break;
                        }
                    }
                }
            } else {
                // Without a water test the depths alone decide, so the limits are much stricter:
                // over 15 m below sea level and over 10 m of relief.
                sea = o > 0.0 && p10 - t < -15.0 && p90 - p10 > 10.0;
            }
            if (sea) {
                set_all(sea_lv);
                continue;
            }
        }
        const double span = static_cast<double>(std::max(r_hi - r_lo, c_hi - c_lo)) * at.step;
        // Up to 7 nodes count as still water whatever their relief; a larger body must span under
        // 600 m and vary by less than 6 m. Everything else gets a fitted surface.
        if (!edge && (N <= 7 || (span < 600.0 && p90 - p10 < 6.0))) {
            set_all(static_cast<float>(p30 - 0.6));
            continue;
        }
        fit_body(body, g, up, level);
    }
    return level;
}

constexpr std::int64_t kDr[4] = {1, -1, 0, 0};
constexpr std::int64_t kDc[4] = {0, 0, 1, -1};

// 4. The sea spreads over 4-connected land at least 1 m below sea level.
void spread_sea(Bodies& bodies, std::vector<float>& level, std::vector<std::uint8_t>& cover, const Grid& g,
                const std::vector<double>& up, double t, float sea_lv) {
    const std::int64_t nn = g.n * g.n;
    std::vector<std::int32_t>& label = bodies.label;
    std::vector<std::int64_t> list;
    // Exact float comparison works because sea bodies were given this very value.
    for (std::int64_t v = 0; v < nn; ++v)
        if (label[static_cast<std::size_t>(v)] != -1 && level[static_cast<std::size_t>(v)] == sea_lv) list.push_back(v);
    for (std::size_t q = 0; q < list.size(); ++q) {
        const std::int64_t v = list[q], r = v / g.n, c = v % g.n;
        for (int d = 0; d < 4; ++d) {
            const std::int64_t rr = r + kDr[d], cc = c + kDc[d];
            if (rr < 0 || rr >= g.n || cc < 0 || cc >= g.n) continue;
            const std::int64_t w = rr * g.n + cc;
            // Written as a negated <= so that a NaN height counts as not low enough and stops the
            // flood.
            if (label[static_cast<std::size_t>(w)] != -1 || !(up[static_cast<std::size_t>(w)] <= t - 1.0)) continue;
            label[static_cast<std::size_t>(w)] = label[static_cast<std::size_t>(v)];
            level[static_cast<std::size_t>(w)] = sea_lv;
            // The cover has to follow the label, since shaped_heights measures bank distances from
            // the water cells.
            fill_window(cover, g, w, cover_class::water, cover_class::none);
            list.push_back(w);
        }
    }
}

// 5. Water nodes too far above their level turn back into land, taking the
// cover of the nearest land along 4-connected steps.
void drop_high_water(Bodies& bodies, const std::vector<float>& level, std::vector<std::uint8_t>& cover,
                     const Grid& g, const std::vector<double>& up, double o) {
    const std::int64_t nn = g.n * g.n;
    std::vector<std::int32_t>& label = bodies.label;
    const auto own = [&](std::int64_t v) { return cover[static_cast<std::size_t>(g.own_cell(v))]; };
    std::vector<std::uint8_t> land(static_cast<std::size_t>(nn), 0);
    std::vector<std::uint8_t> dropped(static_cast<std::size_t>(nn), 0);
    std::vector<std::int64_t> work;
    std::size_t water_nodes = 0, drop_count = 0;
    for (std::int64_t v = 0; v < nn; ++v) {
        const auto i = static_cast<std::size_t>(v);
        if (label[i] == -1) {
            const std::uint8_t cls = own(v);
            // In this array none means not reached yet, so land without a class starts as grass.
            land[i] = cls == cover_class::none ? cover_class::grass : cls;
            work.push_back(v);
            continue;
        }
        ++water_nodes;
        // With a level of 9.4 and a tolerance of 2, ground above 12.0 is dropped. The verdict is
        // only noted here; labels change after the search below.
        if (up[i] > static_cast<double>(level[i]) + 0.6 + o) {
            dropped[i] = 1;
            ++drop_count;
        }
    }
    if (env_set("KVO_WATER_DEBUG"))
        std::fprintf(stderr, "level_water: %zu bodies, %zu water nodes, %zu dropped\n", bodies.nodes.size(),
                     water_nodes, drop_count);
    if (drop_count == 0) return;
    // All land nodes start in the queue together, so each dropped node takes its class from land
    // the fewest steps away, passing through dropped nodes only.
    for (std::size_t q = 0; q < work.size(); ++q) {
        const std::int64_t v = work[q], r = v / g.n, c = v % g.n;
        for (int d = 0; d < 4; ++d) {
            const std::int64_t rr = r + kDr[d], cc = c + kDc[d];
            if (rr < 0 || rr >= g.n || cc < 0 || cc >= g.n) continue;
            const auto w = static_cast<std::size_t>(rr * g.n + cc);
            if (!dropped[w] || land[w] != cover_class::none) continue;
            land[w] = land[static_cast<std::size_t>(v)];
            work.push_back(rr * g.n + cc);
        }
    }
    for (std::int64_t v = 0; v < nn; ++v) {
        const auto i = static_cast<std::size_t>(v);
        if (!dropped[i]) continue;
        label[i] = -1;
        // Dropped nodes enclosed by remaining water are never reached and become grass. Only water
        // cells of the window are replaced, which leaves other cover near the node as it was.
        const std::uint8_t back = land[i] == cover_class::none ? cover_class::grass : land[i];
        fill_window(cover, g, v, back, cover_class::water);
    }
}

// 6. Heights: water at its level, banks shaped around it.
std::vector<double> shaped_heights(const std::vector<double>& down, const Bodies& bodies,
                                   const std::vector<float>& level, const std::vector<std::uint8_t>& cover,
                                   const Grid& g, const std::vector<double>& up) {
    const std::int64_t nn = g.n * g.n;
    const std::vector<std::int32_t>& label = bodies.label;
    std::vector<double> out(down);
    const double cell = g.step / static_cast<double>(g.k);
    for (std::int64_t v = 0; v < nn; ++v) {
        const auto i = static_cast<std::size_t>(v);
        if (label[i] != -1) {
            out[i] = -static_cast<double>(level[i]);
            continue;
        }
        const std::int64_t r = v / g.n, c = v % g.n;
        std::int64_t best = -1;
        double best_d = 0.0;
        // Looks for the closest water node within two rows and columns; on a tie the first in row
        // order wins. Land with none in reach keeps its height.
        for (std::int64_t rr = std::max<std::int64_t>(0, r - 2); rr <= std::min(g.n - 1, r + 2); ++rr)
            for (std::int64_t cc = std::max<std::int64_t>(0, c - 2); cc <= std::min(g.n - 1, c + 2); ++cc) {
                const std::int64_t w = rr * g.n + cc;
                if (label[static_cast<std::size_t>(w)] == -1) continue;
                const double dd = std::hypot(static_cast<double>(rr - r), static_cast<double>(cc - c));
                if (best < 0 || dd < best_d) {
                    best = w;
                    best_d = dd;
                }
            }
        if (best < 0) continue;
        const double L = level[static_cast<std::size_t>(best)];
        double d = best_d * g.step;
        const std::int64_t cr = r * g.k, cc0 = c * g.k, reach = 2 * g.k;
        for (std::int64_t i2 = std::max<std::int64_t>(0, cr - reach); i2 <= std::min(g.s - 1, cr + reach); ++i2)
            for (std::int64_t j2 = std::max<std::int64_t>(0, cc0 - reach); j2 <= std::min(g.s - 1, cc0 + reach); ++j2) {
                if (cover[static_cast<std::size_t>(i2 * g.s + j2)] != cover_class::water) continue;
                const double cd = std::hypot(static_cast<double>(i2 - cr), static_cast<double>(j2 - cc0)) * cell;
                // Refines the distance to the edge of the nearest water cell, half a cell before
                // its centre. With cells of 2 m, one three cells away gives 6 - 1 = 5 m.
                d = std::min(d, std::max(0.0, cd - 0.5 * cell));
            }
        // Ground is lifted to a gentle minimum slope and, close to the water, cut to a steeper
        // maximum. For L = 20, d = 5 and a step of 10, ground at 19 rises to 20.5 and ground at 30
        // falls to 23.65. The argument order matters: std::max returns its first argument when
        // up[i] is NaN.
        double u = std::max(L + std::min(0.1 * d, 1.0), up[i]);
        if (d < 1.5 * g.step && L + 0.4 + 0.65 * d < u) u = L + 0.4 + 0.65 * d;
        out[i] = -u;
    }
    return out;
}

}  // namespace

// Leaves the patch untouched when its dimensions or array sizes do not fit together, or when it
// holds no water.
void WorldPatch::level_water(double tolerance, double sea_level, const VectorMap& map) {
    if (size < 3 || k < 1 || !std::isfinite(step) || !(step > 0.0)) return;
    Grid g;
    g.n = size;
    g.k = k;
    g.s = g.k * (g.n - 1) + 1;
    g.step = step;
    if (g.s > (std::int64_t{1} << 20)) return;
    const std::int64_t nn = g.n * g.n;
    if (cover.size() != static_cast<std::uint64_t>(g.s * g.s) || down.size() != static_cast<std::uint64_t>(nn))
        return;

    Bodies bodies = find_bodies(cover, g);
    if (bodies.nodes.empty()) return;

    std::vector<double> up(static_cast<std::size_t>(nn));
    for (std::int64_t v = 0; v < nn; ++v) up[static_cast<std::size_t>(v)] = -down[static_cast<std::size_t>(v)];

    Levelling at;
    at.sea_level = sea_level;
    at.tolerance = tolerance;
    // False for NaN as well as for both infinities, which turns off every sea rule.
    at.sea_finite = std::fabs(sea_level) <= std::numeric_limits<double>::max();
    at.n0 = n0;
    at.e0 = e0;
    at.half = static_cast<double>(g.n - 1) / 2.0 * step;
    at.step = step;
    const float sea_lv = static_cast<float>(sea_level - 0.1);
    std::vector<float> level = body_levels(bodies, g, up, at, map, sea_lv);

    // Flooding comes first so that dropping sees the final set of water nodes. Flooded ground is
    // at least 1 m below sea level, so it is never dropped again. Both steps alter the cover and
    // labels that shaped_heights then reads.
    if (tolerance > 0.0 && at.sea_finite) spread_sea(bodies, level, cover, g, up, sea_level, sea_lv);
    if (tolerance > 0.0) drop_high_water(bodies, level, cover, g, up, tolerance);
    down = shaped_heights(down, bodies, level, cover, g, up);
}

}  // namespace kvo
