// Deck heights of the bridge chains (clear of water, roads and lower bridges,
// resting on earlier chains where they meet) and the ramps that lead raised
// chain ends back to the ground along the roads they continue.
#include <algorithm>
#include <cmath>
#include <set>

#include "structures/bridges_detail.hpp"

namespace kvo {

namespace {

// A plateau in the height profile: h holds within w of station c, and beyond that the demand falls
// off at the grade of the chain's class.
struct Constraint {
    double c = 0;  // station
    double h = 0;  // least deck height there
    double w = 0;  // half length over which h holds
};

BridgePoint lerp(const BridgePoint& a, const BridgePoint& b, double t) {
    return {a.north + t * (b.north - a.north), a.east + t * (b.east - a.east)};
}

// Raises the aimed end height toward the ground beyond the end, at most 2 m per probe.
double end_height(const BridgeContext& ctx, double g, const BridgePoint& p, const BridgePoint& q) {
    // q is the chain's next point inwards, so this direction leads away from the bridge.
    const double dn = p.north - q.north, de = p.east - q.east;
    const double len = std::max(0.1, std::hypot(dn, de));
    double h = g;
    for (double w : {8.0, 16.0, 24.0}) {
        const BridgePoint probe{p.north + w * dn / len, p.east + w * de / len};
        // The limit counts from the height reached so far: ground 10 at the end and 15 at all
        // three probes gives 12, 14, 15. Lower ground beyond the end never reduces h.
        h = std::max(h, std::min(h + 2, ctx.ground_at(probe)));
    }
    return h;
}

// Looks for an earlier chain's segment within 1.3 m of p; the last one in cell order wins.
bool attach_height(const BridgeContext& ctx, std::size_t ci, const BridgePoint& p, double& height) {
    bool found = false;
    for (std::int32_t sn : ctx.chain_index.cell(p)) {
        const SegmentIndex::Segment& seg = ctx.chain_index.segments[std::size_t(sn)];
        // Only earlier chains have their heights; this also skips the chain itself.
        if (std::size_t(seg.id) >= ci) continue;
        double t = 0;
        if (segment_distance(p, seg.a, seg.b, &t) < 1.3) {
            const BridgeChain& other = ctx.chains[std::size_t(seg.id)];
            const std::size_t j = std::size_t(ctx.chain_first[std::size_t(sn)]);
            // Height at the nearest point of the other bridge: t = 0.25 between 6 and 8 gives 6.5.
            // When nothing is found, height keeps the caller's value.
            height = other.deck[j] + t * (other.deck[j + 1] - other.deck[j]);
            found = true;
        }
    }
    return found;
}

}  // namespace

// Moves the first point to target and fades the shift out linearly over l. A 3 m change at grade
// 0.05 gives l = 3 / 0.15 = 20, so station 10 moves by 1.5 m. min_length stretches short blends,
// and length limits long ones.
void BridgeChain::blend_start(std::size_t count, double length, double grade, double target, double min_length) {
    if (count == 0) return;
    const double diff = target - deck[0];
    double l = std::fabs(diff) / (3 * grade);
    l = std::max(l, min_length);
    l = std::min(l, length);
    for (std::size_t i = 0; i < count; ++i) {
        // If l is 0 no station lies below it, so the division never sees a zero.
        if (stations[i] < l) deck[i] += (1 - stations[i] / l) * diff;
    }
    deck[0] = target;
}

// Mirror of blend_start, measured back from the last point. As l never exceeds length, each blend
// leaves the opposite end where it was, so both can run on one chain.
void BridgeChain::blend_end(std::size_t count, double length, double grade, double target, double min_length) {
    if (count == 0) return;
    const double diff = target - deck[count - 1];
    double l = std::fabs(diff) / (3 * grade);
    l = std::max(l, min_length);
    l = std::min(l, length);
    for (std::size_t i = 0; i < count; ++i) {
        const double d = length - stations[i];
        if (d < l) deck[i] += (1 - d / l) * diff;
    }
    deck[count - 1] = target;
}

// Sets the deck in stages: aimed end heights, constraints from what lies below, a profile above
// them all, smoothing, then end blends. It needs the resampled points and the filled indexes, and
// must run in rising ci because it reads the decks of earlier chains.
void bridge_deck_heights(BridgeContext& ctx, std::size_t ci) {
    BridgeChain& ch = ctx.chains[ci];
    const std::size_t n = ch.points.size();
    ch.deck.assign(n, 0.0);
    if (n < 2) return;
    const std::vector<BridgePoint>& p = ch.points;
    const std::vector<double>& s = ch.stations;
    const std::vector<double>& g = ch.ground;
    const double L = s[n - 1];
    const std::uint8_t cls = ch.line.road_class;
    const std::uint8_t layer = ch.line.bridge_layer;

    double S = end_height(ctx, g[0], p[0], p[1]);
    double E = end_height(ctx, g[n - 1], p[n - 1], p[n - 2]);
    // Overwrites the aim taken from the ground only if an earlier chain lies at this end.
    const bool start_attached = attach_height(ctx, ci, p[0], S);
    const bool end_attached = attach_height(ctx, ci, p[n - 1], E);

    std::vector<Constraint> cons;
    // Water areas under the interior points.
    const double water_clear = cls == road_class::path ? 1.5 : (L > 80 ? 4.0 : 2.0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        for (const Footprint& fp : ctx.input->water) {
            if (fp.contains(p[i].north, p[i].east)) {
                // Ground plus 1 m for the slab plus the clearance: a 100 m road bridge over ground
                // 10 must reach 15. One water area per point is enough, hence the break.
                cons.push_back({s[i], g[i] + 1 + water_clear, 4.0});
                break;
            }
        }
    }
    // Roads passing under the chain.
    const std::vector<RoadLine>& lines = ctx.input->lines;
    std::set<std::int32_t> seen;
    for (std::size_t k = 1; k < n; ++k) {
        // The three probes often share a cell, so seen keeps a road segment from being tested more
        // than once per chain segment.
        seen.clear();
        const BridgePoint probes[3] = {p[k - 1], lerp(p[k - 1], p[k], 0.5), p[k]};
        for (const BridgePoint& probe : probes) {
            for (std::int32_t rn : ctx.roads.cell(probe)) {
                if (!seen.insert(rn).second) continue;
                const SegmentIndex::Segment& seg = ctx.roads.segments[std::size_t(rn)];
                double t = 0, sine = 0;
                // A sine below 0.2, about 11.5 degrees, means the road runs nearly along the chain
                // instead of under it.
                if (!segments_cross(p[k - 1], p[k], seg.a, seg.b, &t, &sine) || sine < 0.2) continue;
                const double c = s[k - 1] + t * (s[k] - s[k - 1]);
                // A road within 1.5 m of an end is taken to meet the bridge there; a constraint
                // would lift the end off it.
                if (c < 1.5 || c > L - 1.5) continue;
                const RoadLine& road = lines[std::size_t(seg.id)];
                if (road.road_class == road_class::waterway) continue;
                double clear;
                if (road.road_class == road_class::rail) clear = 6.5;
                else if (road.road_class == road_class::unpaved || road.road_class == road_class::path) clear = 3.0;
                else clear = double(road.width) < 4.4 ? 3.0 : 5.0;
                const double gx = ctx.ground_at(lerp(p[k - 1], p[k], t));
                // The flatter the crossing, the longer the stretch to keep clear: an 8 m wide road
                // at sine 0.5 needs 4 / 0.5 + 1 = 9 m each way. The 0.3 keeps very flat crossings
                // from stretching it further.
                cons.push_back({c, clear + gx + 1.0, 0.5 * double(road.width) / std::max(sine, 0.3) + 1.0});
            }
        }
    }
    // Lower chains crossing under the chain.
    std::vector<std::int32_t> near;
    for (std::size_t k = 1; k < n; ++k) {
        const std::int32_t i0 = bridge_cell_index(std::min(p[k - 1].north, p[k].north));
        const std::int32_t i1 = bridge_cell_index(std::max(p[k - 1].north, p[k].north));
        const std::int32_t j0 = bridge_cell_index(std::min(p[k - 1].east, p[k].east));
        const std::int32_t j1 = bridge_cell_index(std::max(p[k - 1].east, p[k].east));
        ctx.chain_index.cells_in(i0, i1, j0, j1, near);
        for (std::int32_t sn : near) {
            const SegmentIndex::Segment& seg = ctx.chain_index.segments[std::size_t(sn)];
            // Reading other.deck below needs an earlier chain. Sorting by layer puts every lower
            // chain before this one, so none is missed.
            if (std::size_t(seg.id) >= ci) continue;
            const BridgeChain& other = ctx.chains[std::size_t(seg.id)];
            if (other.line.bridge_layer >= layer) continue;
            double t = 0, sine = 0;
            if (!segments_cross(p[k - 1], p[k], seg.a, seg.b, &t, &sine) || sine < 0.2) continue;
            const std::size_t j = std::size_t(ctx.chain_first[std::size_t(sn)]);
            // Measured from the higher end of the lower segment, so the 6 m hold wherever along it
            // the crossing falls.
            cons.push_back({s[k - 1] + t * (s[k] - s[k - 1]), std::max(other.deck[j], other.deck[j + 1]) + 6.0,
                            1.0 + 0.5 * double(other.line.width)});
        }
    }

    // Profile between the end heights, over every constraint.
    const double G = bridge_grade(cls);
    std::vector<double>& deck = ch.deck;
    // A chain on layer 2 or above with nothing to clear takes the plain branch: a straight line
    // between its ends, kept 2 m off the ground.
    const bool shaped = layer <= 1 || !cons.empty();
    for (std::size_t i = 0; i < n; ++i) {
        const double base = S + (E - S) * s[i] / L;
        if (shaped) {
            double h = std::max(g[i] + 0.3, base);
            // With c.h = 16, w = 5 and G = 0.05, a point 25 m away must reach 16 - 0.05 * 20 = 15.
            // The largest demand wins.
            for (const Constraint& c : cons) h = std::max(h, c.h - G * std::max(0.0, std::fabs(s[i] - c.c) - c.w));
            deck[i] = h;
        } else {
            deck[i] = std::max(base, g[i] + 2.0);
        }
    }

    // Two smoothing passes; the constraints hold after each.
    std::vector<double> prev(n);
    for (int pass = 0; pass < 2; ++pass) {
        // Averages read the copy, so points already smoothed in this pass do not feed into their
        // neighbours.
        prev = deck;
        std::size_t lo = 0;
        for (std::size_t i = 0; i < n; ++i) {
            while (lo < i && !(s[i] - s[lo] < 20.0)) ++lo;
            double sum = 0, wsum = 0;
            for (std::size_t j = lo; j < n; ++j) {
                const double d = std::fabs(s[j] - s[i]);
                if (j > i && !(d < 20.0)) break;
                if (!(d < 20.0)) continue;
                // Weights fall linearly with distance: 20 for the point itself, 12 for one 8 m
                // away, nothing from 20 m on.
                const double w = 20.0 - d;
                sum += w * prev[j];
                wsum += w;
            }
            double h = wsum > 0 ? sum / wsum : prev[i];
            for (const Constraint& c : cons) {
                // Averaging pulls peaks down, so the height is restored near each constraint.
                // Points stand up to 8 m apart, and the extra 4 m ensures that at least the
                // nearest one is lifted.
                if (std::fabs(s[i] - c.c) <= c.w + 4.0) h = std::max(h, c.h);
            }
            deck[i] = h;
        }
    }

    // End blends.
    const bool path = cls == road_class::path;
    // A least blend length for free path ends: 9 m on a 20 m chain, 12 m on long ones. A large
    // height change can still stretch the blend.
    const double short_len = std::min(0.45 * L, 12.0);
    // Attached ends are pulled to the deck they meet. Free path ends come down to their aimed
    // height here because paths get no ramp; free ends of other classes keep their height, and
    // build_bridge_ramps takes over from there.
    if (start_attached) {
        ch.blend_start(n, L, G, S, 20.0);
        if (end_attached) ch.blend_end(n, L, G, E, 20.0);
        else if (path) ch.blend_end(n, L, G, std::max(E, g[n - 1] + 0.1), short_len);
    } else if (end_attached) {
        ch.blend_end(n, L, G, E, 20.0);
        if (path) ch.blend_start(n, L, G, std::max(S, g[0] + 0.1), short_len);
    } else if (path) {
        ch.blend_start(n, L, G, std::max(S, g[0] + 0.1), short_len);
        ch.blend_end(n, L, G, std::max(E, g[n - 1] + 0.1), short_len);
    }
}

namespace {

// Builds the ramp from one chain end, or returns false.
bool make_ramp(BridgeContext& ctx, std::size_t ci, bool at_start, BridgeChain& ramp) {
    const BridgeChain& ch = ctx.chains[ci];
    const std::size_t n = ch.points.size();
    const BridgePoint P = at_start ? ch.points[0] : ch.points[n - 1];
    const BridgePoint Q = at_start ? ch.points[1] : ch.points[n - 2];
    const double top = at_start ? ch.deck[0] : ch.deck[n - 1];
    const double g_end = at_start ? ch.ground[0] : ch.ground[n - 1];
    // An end less than 0.5 m above the ground needs no ramp; NaN is refused too.
    if (!(top - g_end >= 0.5)) return false;
    for (std::int32_t sn : ctx.chain_index.cell(P)) {
        const SegmentIndex::Segment& seg = ctx.chain_index.segments[std::size_t(sn)];
        if (std::size_t(seg.id) == ci) continue;
        if (segment_distance(P, seg.a, seg.b, nullptr) < 1.3) return false;  // continues on another bridge
    }

    const bool rail = ch.line.road_class == road_class::rail;
    std::vector<BridgePoint> pts{P};
    double dn = P.north - Q.north, de = P.east - Q.east;
    double walked = 0;
    // No line is followed twice, so the walk cannot circle on the same roads.
    std::set<std::int32_t> used;
    int lines_taken = 0;
    bool ended_short = false;  // ended for lack of a road or at the line limit
    const std::vector<RoadLine>& lines = ctx.input->lines;
    std::vector<std::int32_t> ids;
    for (;;) {
        const BridgePoint last = pts.back();
        ids.clear();
        for (std::int32_t sn : ctx.roads.cell(last)) ids.push_back(ctx.roads.segments[std::size_t(sn)].id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

        // The least score to follow a road: cosine of the turn minus 0.02 per metre of width
        // difference. Straight on and 3 m wider scores 0.94; a 60 degree turn gets at most 0.5 and
        // is refused.
        double best = 0.6;
        std::int32_t best_line = -1;
        std::size_t best_vertex = 0;
        int best_dir = 0;
        std::vector<BridgePoint> best_pts;
        const double cur_len = std::hypot(dn, de);
        for (std::int32_t id : ids) {
            if (used.count(id)) continue;
            const RoadLine& road = lines[std::size_t(id)];
            if ((road.road_class == road_class::rail) != rail) continue;
            if (road.road_class == road_class::path || road.road_class == road_class::waterway) continue;
            std::vector<BridgePoint> v = line_points(road);
            bool won = false;
            for (std::size_t i = 0; i < v.size(); ++i) {
                // Any vertex will do, not just a line's ends, so the walk can enter a road midway;
                // dir is then the way it leaves along it.
                if (!(planar_distance(v[i], last) < 1.3)) continue;
                for (int dir : {+1, -1}) {
                    if (dir > 0 && i + 1 >= v.size()) continue;
                    if (dir < 0 && i == 0) continue;
                    const BridgePoint& to = v[dir > 0 ? i + 1 : i - 1];
                    const double sn = to.north - v[i].north, se = to.east - v[i].east;
                    const double sl = std::hypot(sn, se);
                    if (sl < 1e-6 || cur_len < 1e-6) continue;
                    const double score = (dn * sn + de * se) / (cur_len * sl) -
                                         0.02 * std::fabs(double(road.width) - double(ch.line.width));
                    if (score > best) {
                        best = score;
                        best_line = id;
                        best_vertex = i;
                        best_dir = dir;
                        won = true;
                    }
                }
            }
            // Moved only after all its vertices were tried, so best_vertex stays an index into
            // best_pts.
            if (won) best_pts = std::move(v);
        }
        if (best_line < 0) {
            ended_short = true;
            break;
        }
        used.insert(best_line);
        const std::int64_t count = std::int64_t(best_pts.size());
        // The length is tested before each step, so the last one may carry the walk past 260 m.
        for (std::int64_t k = std::int64_t(best_vertex) + best_dir; k >= 0 && k < count && walked < 260.0;
             k += best_dir) {
            const BridgePoint& v = best_pts[std::size_t(k)];
            const double d = planar_distance(v, pts.back());
            // Skips points that repeat the joint and leaves the direction unchanged, so a tiny
            // step cannot steer the next choice.
            if (d < 0.3) continue;
            dn = v.north - pts.back().north;
            de = v.east - pts.back().east;
            pts.push_back(v);
            walked += d;
        }
        if (++lines_taken >= 12) {
            ended_short = true;
            break;
        }
        if (!(walked < 260.0)) break;
    }
    if (pts.size() < 2) return false;
    // Only a walk that ran out of road or hit the line limit can be this short; under 8 m it is
    // too little to descend on.
    if (ended_short && walked < 8.0) return false;

    ramp.line = ch.line;
    ramp.line.points.clear();
    ramp.line.bridge_layer = 0;
    ramp.points = std::move(pts);
    ramp.resample(*ctx.terrain);
    const std::size_t m = ramp.points.size();
    const double len = ramp.stations[m - 1];
    const double G = bridge_grade(ch.line.road_class);
    const double drop = top - ramp.ground[m - 1];
    // Steep enough to come down within the length, but no less than the class grade, and never
    // steepened beyond 0.12: a drop of 6 m over 80 m gives 0.075. len is not zero, since walked
    // points are at least 0.3 m apart.
    const double R = drop > 0 ? std::max(G, std::min(drop / len, 0.12)) : G;
    ramp.deck.assign(m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        // The first 4 m stay level with the bridge end before the descent starts.
        const double h = top - R * std::max(0.0, ramp.stations[i] - 4.0);
        const double floor_h = ramp.ground[i] + 0.07;
        ramp.deck[i] = std::max(h, floor_h);
        // The ramp ends at the first point where the slope meets the ground. All four arrays are
        // cut alike, because build_deck refuses lists of unequal length.
        if (floor_h >= h) {
            ramp.points.resize(i + 1);
            ramp.stations.resize(i + 1);
            ramp.ground.resize(i + 1);
            ramp.deck.resize(i + 1);
            break;
        }
    }
    return ramp.points.size() >= 2;
}

}  // namespace

// Ramps go into their own list, so chain numbers and the chain reference held in make_ramp stay
// valid while it grows.
void build_bridge_ramps(BridgeContext& ctx) {
    for (std::size_t ci = 0; ci < ctx.chains.size(); ++ci) {
        if (ctx.chains[ci].line.road_class == road_class::path) continue;
        for (bool at_start : {true, false}) {
            BridgeChain ramp;
            if (make_ramp(ctx, ci, at_start, ramp)) ctx.ramps.push_back(std::move(ramp));
        }
    }
}

}  // namespace kvo
