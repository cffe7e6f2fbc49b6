// Bridge lines joined into chains, the chains' resampling and the segment
// indexes every later bridge stage queries, and the order of a whole run.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "util/stage_timer.hpp"
#include "structures/bridges_detail.hpp"

namespace kvo {

namespace {

using CellKey = std::pair<std::int32_t, std::int32_t>;

// Casting a double outside the int32_t range is undefined, so both ends are pinned before the
// cast: 3e9 gives INT32_MAX, -3e9 gives INT32_MIN.
std::int32_t pinned_floor(double v) {
    const double f = std::floor(v);
    if (!(f > -2147483648.0)) return INT32_MIN;  // NaN pinned low too; callers skip non-finite input
    if (f >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(f);
}

bool finite_point(const BridgePoint& p) { return std::isfinite(p.north) && std::isfinite(p.east); }

// Key of the 4 m square holding p: north 9.0, east -1.0 gives {2, -1}. Points less than 4 m apart
// share a square or sit in neighbouring ones, which the 3 by 3 search in join_bridge_chains relies
// on.
CellKey cell4(const BridgePoint& p) { return {pinned_floor(p.north * 0.25), pinned_floor(p.east * 0.25)}; }

// One cleaned input line. line points into input.bridges, so the input must outlive the pieces.
struct Piece {
    const RoadLine* line = nullptr;
    std::vector<BridgePoint> points;
};

// main and paved count as one class, so a bridge that changes between them still joins; other
// classes must match exactly.
bool same_class(std::uint8_t a, std::uint8_t b) {
    auto norm = [](std::uint8_t c) { return c == road_class::main ? road_class::paved : c; };
    return norm(a) == norm(b);
}

// The chain's line stays that of its first piece, so widths cannot drift along a chain: starting
// at 6.0, a piece of 8.5 joins but one of 9.0 does not, even next to the 8.5 one.
bool compatible(const RoadLine& chain, const RoadLine& piece) {
    if (!same_class(chain.road_class, piece.road_class)) return false;
    if (chain.bridge_layer != piece.bridge_layer) return false;
    return std::fabs(double(piece.width) - double(chain.width)) <= 2.5;
}

// Dot product of the two directions against 0.75 of the product of their lengths.
bool aligned(const BridgePoint& a0, const BridgePoint& a1, const BridgePoint& b0, const BridgePoint& b1) {
    const double un = a1.north - a0.north, ue = a1.east - a0.east;
    const double vn = b1.north - b0.north, ve = b1.east - b0.east;
    const double d = un * vn + ue * ve;
    // 0.75 is the cosine of about 41 degrees, the sharpest bend a joint may have. The strict
    // comparison also refuses a zero-length direction, where both sides are 0.
    return d > 0.75 * std::hypot(un, ue) * std::hypot(vn, ve);
}

// Tries to attach piece points h to the chain at its end, then at its start.
bool try_attach(std::vector<BridgePoint>& c, const std::vector<BridgePoint>& h) {
    // Both lists need at least two points, because c[n - 2] and h[1] are read unchecked.
    const std::size_t n = c.size(), m = h.size();
    if (planar_distance(c[n - 1], h[0]) < 1.3 && aligned(c[n - 2], c[n - 1], h[0], h[1])) {
        // The first point of h is left out, since the chain's own end, less than 1.3 m away,
        // stands for the joint.
        c.insert(c.end(), h.begin() + 1, h.end());
        return true;
    }
    if (planar_distance(h[m - 1], c[0]) < 1.3 && aligned(h[m - 2], h[m - 1], c[0], c[1])) {
        c.insert(c.begin(), h.begin(), h.end() - 1);
        return true;
    }
    return false;
}

}  // namespace

// Cell number on the 50 m grid of SegmentIndex: 120 gives 2, -0.5 gives -1. Ranges passed to
// cells_in must be made with this function too.
std::int32_t bridge_cell_index(double v) { return pinned_floor(v / 50.0); }

// The input stores north and east alternately in one flat list. An unpaired last value is ignored,
// and fewer than two values give an empty result.
std::vector<BridgePoint> line_points(const RoadLine& line) {
    std::vector<BridgePoint> out;
    const std::size_t n = line.points.size();
    if (n < 2) return out;
    out.reserve(n / 2);
    for (std::size_t k = 1; k < n; k += 2) out.push_back({double(line.points[k - 1]), double(line.points[k])});
    return out;
}

// Greedy join: each unused piece, in input order, starts a chain that takes on pieces at either
// end until a whole pass attaches nothing. The starting piece supplies the chain's class, layer
// and width, so input order decides which attributes win.
std::vector<BridgeChain> join_bridge_chains(const BridgeInput& input) {
    std::vector<Piece> pieces;
    for (const RoadLine& line : input.bridges) {
        Piece piece;
        piece.line = &line;
        for (const BridgePoint& p : line_points(line)) {
            // A point that is no number would poison the cell keys: leave it out.
            if (!finite_point(p)) continue;
            // Dropping points within 5 cm of the last kept one leaves no near-zero step inside a
            // piece, so aligned gets usable directions.
            if (!piece.points.empty() && planar_distance(p, piece.points.back()) <= 0.05) continue;
            piece.points.push_back(p);
        }
        if (piece.points.size() >= 2) pieces.push_back(std::move(piece));
    }

    std::map<CellKey, std::vector<std::size_t>> ends;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        // A piece is listed under both ends, twice in one square if they share it; gather removes
        // the repeat. Used pieces stay listed and are passed over through visited.
        ends[cell4(pieces[k].points.front())].push_back(k);
        ends[cell4(pieces[k].points.back())].push_back(k);
    }

    std::vector<std::uint8_t> visited(pieces.size(), 0);
    std::vector<std::size_t> cands;
    auto gather = [&](const std::vector<BridgePoint>& pts) {
        cands.clear();
        for (const BridgePoint* e : {&pts.front(), &pts.back()}) {
            const CellKey c = cell4(*e);
            for (std::int64_t di = -1; di <= 1; ++di) {
                for (std::int64_t dj = -1; dj <= 1; ++dj) {
                    // The sums are 64-bit because a key pinned at INT32_MIN or INT32_MAX would
                    // overflow when stepped by one.
                    const std::int64_t i = std::int64_t(c.first) + di, j = std::int64_t(c.second) + dj;
                    if (i < INT32_MIN || i > INT32_MAX || j < INT32_MIN || j > INT32_MAX) continue;
                    auto it = ends.find({std::int32_t(i), std::int32_t(j)});
                    if (it != ends.end()) cands.insert(cands.end(), it->second.begin(), it->second.end());
                }
            }
        }
        // Rising piece numbers make the scan below follow input order, which keeps the result
        // repeatable.
        std::sort(cands.begin(), cands.end());
        cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
    };

    std::vector<BridgeChain> out;
    for (std::size_t s = 0; s < pieces.size(); ++s) {
        if (visited[s]) continue;
        visited[s] = 1;
        BridgeChain chain;
        chain.line = *pieces[s].line;
        // From here the geometry lives in chain.points alone; chain.line carries just the
        // attributes.
        chain.line.points.clear();
        chain.points = pieces[s].points;
        for (;;) {
            std::size_t next = 0;
            bool attached = false;
            for (;;) {
                // Gathered anew for each attempt, because an attached piece moves a chain end.
                // next only climbs within a pass, so a lower-numbered piece that fits the new end
                // waits for the following pass.
                gather(chain.points);
                std::size_t h = pieces.size();
                for (std::size_t c : cands) {
                    if (c >= next && !visited[c]) {
                        h = c;
                        break;
                    }
                }
                if (h == pieces.size()) break;
                next = h + 1;
                if (!compatible(chain.line, *pieces[h].line)) continue;
                // Pieces may be stored in either direction, so the copy is tried as it is and then
                // reversed. A piece that fits neither way stays unvisited and can still join or
                // start another chain.
                std::vector<BridgePoint> work = pieces[h].points;
                bool ok = try_attach(chain.points, work);
                if (!ok) {
                    std::reverse(work.begin(), work.end());
                    ok = try_attach(chain.points, work);
                }
                if (ok) {
                    visited[h] = 1;
                    attached = true;
                }
            }
            if (!attached) break;
        }
        out.push_back(std::move(chain));
    }
    return out;
}

// Nothing is clipped: with half_size 500, a single point 501 from the centre discards the whole
// chain.
bool bridge_chain_dropped(const BridgeChain& chain, double centre_north, double centre_east, double half_size) {
    if (chain.points.size() < 2) return true;
    double length = 0;
    for (std::size_t k = 1; k < chain.points.size(); ++k)
        length += planar_distance(chain.points[k - 1], chain.points[k]);
    // The negated comparisons here and below make a NaN length or coordinate count as a reason to
    // drop.
    if (!(length >= 6.0)) return true;
    for (const BridgePoint& p : chain.points) {
        if (!(std::fabs(p.north - centre_north) <= half_size) || !(std::fabs(p.east - centre_east) <= half_size))
            return true;
    }
    return false;
}

// Splits each segment into equal steps of at most 8 m (below the cap), keeping the original
// points, then rebuilds stations and ground to match. A 20 m segment gives ceil(2.5) = 3 steps of
// 6.67 m. deck is not touched, so heights must be computed afterwards.
void BridgeChain::resample(const Terrain& terrain) {
    std::vector<BridgePoint> out;
    if (!points.empty()) {
        out.reserve(points.size());
        out.push_back(points[0]);
        for (std::size_t k = 1; k < points.size(); ++k) {
            const BridgePoint a = points[k - 1], b = points[k];
            const double d = planar_distance(a, b);
            // A huge or broken segment must not turn into an unbounded point count.
            double steps = std::ceil(d * 0.125);
            // Catches a NaN length as well as a zero one; either becomes a single step.
            if (!(steps >= 1)) steps = 1;
            if (steps > 1e6) steps = 1e6;
            const std::int64_t n = static_cast<std::int64_t>(steps);
            for (std::int64_t m = 1; m <= n; ++m) {
                const double f = double(m) / double(n);
                out.push_back({a.north + (b.north - a.north) * f, a.east + (b.east - a.east) * f});
            }
        }
    }
    points = std::move(out);
    stations.clear();
    ground.clear();
    stations.reserve(points.size());
    ground.reserve(points.size());
    double s = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0) s += planar_distance(points[i - 1], points[i]);
        stations.push_back(s);
        // Negated so that larger means higher, as in deck; build_deck negates again for its z,
        // which grows downwards.
        ground.push_back(-terrain.sample(points[i].north, points[i].east).height);
    }
}

// Enters the segment in every cell its bounding box touches once widened by 2 m, so looking up one
// point's cell also finds segments just across the border: one at north 49 is listed in cell 1
// too. The cells hold segment numbers, not ids.
void SegmentIndex::add(const BridgePoint& a, const BridgePoint& b, std::int32_t id) {
    const std::int32_t number = static_cast<std::int32_t>(segments.size());
    segments.push_back({a, b, id});
    // The segment is stored before this test, so numbering stays in step with chain_first even
    // when the segment enters no cell.
    if (!finite_point(a) || !finite_point(b)) return;
    const std::int64_t i0 = bridge_cell_index(std::min(a.north, b.north) - 2);
    const std::int64_t i1 = bridge_cell_index(std::max(a.north, b.north) + 2);
    const std::int64_t j0 = bridge_cell_index(std::min(a.east, b.east) - 2);
    const std::int64_t j1 = bridge_cell_index(std::max(a.east, b.east) + 2);
    for (std::int64_t i = i0; i <= i1; ++i)
        for (std::int64_t j = j0; j <= j1; ++j) cells[{std::int32_t(i), std::int32_t(j)}].push_back(number);
}

// Numbers come in the order of the add calls, which attach_height depends on. The reference leads
// into the index, so a later add may change the list behind it.
const std::vector<std::int32_t>& SegmentIndex::cell(const BridgePoint& p) const {
    static const std::vector<std::int32_t> empty;
    if (!finite_point(p)) return empty;
    auto it = cells.find({bridge_cell_index(p.north), bridge_cell_index(p.east)});
    return it == cells.end() ? empty : it->second;
}

void SegmentIndex::cells_in(std::int32_t i0, std::int32_t i1, std::int32_t j0, std::int32_t j1,
                            std::vector<std::int32_t>& out) const {
    out.clear();
    // 64-bit counters: a range may end at the largest cell index.
    for (std::int64_t i = i0; i <= i1; ++i) {
        for (std::int64_t j = j0; j <= j1; ++j) {
            auto it = cells.find({std::int32_t(i), std::int32_t(j)});
            if (it != cells.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        }
    }
    // A segment is listed in each cell it touches, so a range yields repeats; callers get each
    // number once, rising.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Solves a + t(b - a) = c + u(d - c). With a (0,0), b (10,0), c (4,-5), d (4,5): cross is 100, t
// is 0.4, u is 0.5 and the sine is 1. Parallel or tiny segments return false with the outputs
// untouched.
bool segments_cross(const BridgePoint& a, const BridgePoint& b, const BridgePoint& c, const BridgePoint& d,
                    double* t_out, double* sine_out) {
    const double rn = b.north - a.north, re = b.east - a.east;
    const double sn = d.north - c.north, se = d.east - c.east;
    const double cross = rn * se - re * sn;
    const double lr = std::hypot(rn, re), ls = std::hypot(sn, se);
    if (std::fabs(cross) < 1e-9 || lr * ls < 1e-9) return false;
    const double qn = c.north - a.north, qe = c.east - a.east;
    const double t = (qn * se - qe * sn) / cross;
    const double u = (qn * re - qe * rn) / cross;
    // Written even when the crossing lies outside the segments, so only the return value tells
    // whether they meet.
    if (t_out) *t_out = t;
    if (sine_out) *sine_out = std::fabs(cross) / (lr * ls);
    return t >= 0 && t <= 1 && u >= 0 && u <= 1;
}

double segment_distance(const BridgePoint& p, const BridgePoint& a, const BridgePoint& b, double* t_out) {
    const double en = b.north - a.north, ee = b.east - a.east;
    const double l2 = en * en + ee * ee;
    double t = 0;
    // Clamping makes the nearest point an end when p projects beyond it; a zero-length segment
    // keeps t at 0 and measures to a.
    if (l2 > 0) t = std::clamp(((p.north - a.north) * en + (p.east - a.east) * ee) / l2, 0.0, 1.0);
    if (t_out) *t_out = t;
    return std::hypot(p.north - (a.north + t * en), p.east - (a.east + t * ee));
}

// Height per length: 0.05 is 5 m over 100 m.
double bridge_grade(std::uint8_t road_class) {
    if (road_class == road_class::rail) return 0.02;
    if (road_class == road_class::path) return 0.12;
    return 0.05;
}

double BridgeContext::ground_at(const BridgePoint& p) const { return -terrain->sample(p.north, p.east).height; }

// The order is fixed: resampling settles the points, sorting settles the chain numbers, and only
// then can segments be indexed by them. Lower layers come first so that bridge_deck_heights finds
// them finished; equal layers keep their join order.
void index_bridge_chains(BridgeContext& ctx) {
    for (BridgeChain& c : ctx.chains) c.resample(*ctx.terrain);
    std::stable_sort(ctx.chains.begin(), ctx.chains.end(), [](const BridgeChain& a, const BridgeChain& b) {
        return a.line.bridge_layer < b.line.bridge_layer;
    });
    const std::vector<RoadLine>& lines = ctx.input->lines;
    for (std::size_t li = 0; li < lines.size(); ++li) {
        if (lines[li].bridge_layer != 0 || lines[li].road_class == road_class::bridge) continue;
        const std::vector<BridgePoint> pts = line_points(lines[li]);
        for (std::size_t k = 1; k < pts.size(); ++k) ctx.roads.add(pts[k - 1], pts[k], std::int32_t(li));
    }
    ctx.max_width = 0;
    for (std::size_t ci = 0; ci < ctx.chains.size(); ++ci) {
        const BridgeChain& c = ctx.chains[ci];
        for (std::size_t k = 1; k < c.points.size(); ++k) {
            ctx.chain_index.add(c.points[k - 1], c.points[k], std::int32_t(ci));
            // Runs parallel to chain_index.segments: entry sn is the point where segment sn
            // starts, so deck[j] and deck[j + 1] are its end heights. Each add needs exactly one
            // push.
            ctx.chain_first.push_back(k - 1);
        }
        ctx.max_width = std::max(ctx.max_width, double(c.line.width));
    }
}

void build_bridges(std::vector<Structure>& structures, const BridgeInput& input, const Terrain& terrain,
                   double centre_north, double centre_east, double half_size, std::vector<DeckLine>* deck_lines) {
    StageTimer timer;
    BridgeContext ctx;
    ctx.input = &input;
    ctx.terrain = &terrain;
    ctx.structures = &structures;

    std::vector<BridgeChain> joined = join_bridge_chains(input);
    timer.lap("bridges: chains joined");
    // Filtering comes before numbering, so no index entry can refer to a dropped chain.
    for (BridgeChain& c : joined) {
        if (!bridge_chain_dropped(c, centre_north, centre_east, half_size)) ctx.chains.push_back(std::move(c));
    }
    joined.clear();
    if (ctx.chains.empty()) return;

    index_bridge_chains(ctx);
    timer.lap("bridges: resampled, roads indexed");

    // Must go in rising order, since each chain reads the finished decks of earlier ones.
    for (std::size_t ci = 0; ci < ctx.chains.size(); ++ci) bridge_deck_heights(ctx, ci);
    timer.lap("bridges: heights");

    // Ramps start from the final end heights, and append_deck_lines lists them too, so they come
    // between the two.
    build_bridge_ramps(ctx);
    if (deck_lines) append_deck_lines(ctx, *deck_lines);
    timer.lap("bridges: ramps");

    for (const BridgeChain& c : ctx.chains) build_deck(ctx, c, 0);
    for (const BridgeChain& r : ctx.ramps) build_deck(ctx, r, 1);
    timer.lap("bridges: decks and piers");

    // The fingerprint walks every structure, including those present before the call, so it is
    // computed only when timing is on.
    if (timer.enabled()) {
        const std::uint64_t v = bridge_fingerprint(structures, deck_lines);
        std::fprintf(stderr, "timing: bridges %zu lines in, %zu chains, %zu ramps, %zu objects, fingerprint %016llx\n",
                     input.bridges.size(), ctx.chains.size(), ctx.ramps.size(), structures.size(),
                     static_cast<unsigned long long>(v));
    }
}

}  // namespace kvo
