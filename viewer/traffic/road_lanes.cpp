// The lane network: road segments cut at shared vertices, resampled, offset
// into lanes, trimmed clear of each other at the nodes, and linked to the
// level crossings.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "map/road_map.hpp"
#include "model/road_class.hpp"
#include "structures/bridges.hpp"
#include "traffic/road_traffic.hpp"

namespace kvo {

namespace {

// Turns the lines of the map into a graph of drivable lanes. build reads main roads and bridge
// chains, cuts them into segments at shared vertices, works out how far lanes must stay back from
// each node, and adds the lanes, which link themselves to their nodes by index. The radii and
// trims depend on nodes and degrees that cut_segments fills, so that step comes first.
// link_crossings then works on the finished lanes. A height of NaN stands for unknown throughout,
// and polyline_point_at reads positions by the running lengths that fill_cum stores.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A line that carries lanes, read and checked.
struct LaneLine {
    std::vector<double> xs, ys, hs;
    bool chain = false;  // a bridge chain: its interior vertices never cut
    double width = 0.0;
    std::uint8_t oneway = 0;
    // Lanes each way; on a one-way line this is the total.
    std::int32_t per_direction = 1;
};

// A stretch of line between two nodes. Its position in the segment vector becomes the road number
// of its lanes, so the vector must keep its order until the lanes exist.
struct Segment {
    std::vector<double> xs, ys, hs;
    std::int32_t start_node = -1;
    std::int32_t end_node = -1;
    std::int32_t per_direction = 1;
    std::uint8_t oneway = 0;
    double width = 0.0;
};

// One ramp vertex: it can lend its height to road points closer than reach, if they run along the
// unit direction (ux, uy).
struct RampRecord {
    double x = 0.0, y = 0.0, height = kNaN;
    double reach = 0.0;
    double ux = 0.0, uy = 0.0;
};

// A given count is the total over both directions, so a two-way road with 4 or 5 lanes gets 2 each
// way and one with 3 or fewer gets 1. A count of zero falls back to the width.
std::int32_t lanes_per_direction(std::uint8_t count, bool oneway, double width) {
    if (count > 0) {
        if (oneway) return count;
        return count > 3 ? count / 2 : 1;
    }
    if (width >= 12.0) return oneway ? 4 : 2;
    return oneway ? 2 : 1;
}

// Null heights mark a line on the ground, given heights a bridge chain. On false, out may be
// partly filled and is to be discarded.
bool read_lane_line(const RoadLine& line, const std::vector<double>* heights, LaneLine& out) {
    if (!std::isfinite(line.width)) return false;
    if (!read_polyline(line.points, out.xs, out.ys) || out.xs.size() < 2) return false;
    // An empty vector that outlives the expression lets both branches refer to an existing object,
    // so the heights are not copied to make the choice.
    static const std::vector<double> none;
    out.hs = read_heights(heights ? *heights : none, out.xs.size());
    out.chain = heights != nullptr;
    out.width = line.width;
    out.oneway = line.oneway ? 1 : 0;
    out.per_direction = lanes_per_direction(line.lanes, out.oneway != 0, out.width);
    return true;
}

// The point d metres along the segment from one end (end 0: its first point,
// end 1: its last); false when the segment is shorter than d.
bool point_from_end(const Segment& g, int end, double d, double& px, double& py) {
    const std::size_t n = g.xs.size();
    double walked = 0.0;
    for (std::size_t k = 1; k < n; ++k) {
        // From end 1 the walk runs backwards: with four vertices the first edge goes from 3 to 2,
        // the next from 2 to 1.
        const std::size_t a = end == 0 ? k - 1 : n - k;
        const std::size_t b = end == 0 ? k : n - k - 1;
        const double len = std::hypot(g.xs[b] - g.xs[a], g.ys[b] - g.ys[a]);
        // Requiring a positive length skips repeated vertices, which would divide by zero below.
        if (walked + len >= d && len > 0.0) {
            const double t = (d - walked) / len;
            px = g.xs[a] + t * (g.xs[b] - g.xs[a]);
            py = g.ys[a] + t * (g.ys[b] - g.ys[a]);
            return true;
        }
        walked += len;
    }
    return false;
}

double distance_to_polyline(const Segment& g, double px, double py) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k < g.xs.size(); ++k)
        best = std::min(best, nearest_on_segment(px, py, g.xs[k - 1], g.ys[k - 1], g.xs[k], g.ys[k]).distance);
    return best;
}

// Rebuilds the running length at each vertex. It has to run again after xs or ys change, because
// polyline_point_at searches cum to find the edge for a distance.
void fill_cum(RoadTraffic::Lane& lane) {
    const std::size_t n = lane.xs.size();
    lane.cum.assign(n, 0.0);
    for (std::size_t k = 1; k < n; ++k)
        lane.cum[k] = lane.cum[k - 1] + std::hypot(lane.xs[k] - lane.xs[k - 1], lane.ys[k] - lane.ys[k - 1]);
    lane.length = n ? lane.cum.back() : 0.0;
}

// Every edge cut into pieces of at most 8 m; vertices keep their heights,
// new points interpolate them where both ends have one.
void resample(const Segment& g, std::vector<double>& xs, std::vector<double>& ys, std::vector<double>& hs) {
    // The output vectors are appended to, so the caller clears them first. A 20 m edge gives
    // ceil(2.5) = 3 pieces of 6.67 m. Each edge writes its first vertex but not its last, which is
    // why the final vertex is added after the loop.
    const std::size_t n = g.xs.size();
    for (std::size_t k = 0; k + 1 < n; ++k) {
        xs.push_back(g.xs[k]);
        ys.push_back(g.ys[k]);
        hs.push_back(g.hs[k]);
        const double len = std::hypot(g.xs[k + 1] - g.xs[k], g.ys[k + 1] - g.ys[k]);
        const int m = std::max(1, static_cast<int>(std::ceil(len / 8.0)));
        // With one end unknown the new points stay NaN, which leaves them open for ramp_heights to
        // fill.
        const bool both = !std::isnan(g.hs[k]) && !std::isnan(g.hs[k + 1]);
        for (int j = 1; j < m; ++j) {
            const double f = static_cast<double>(j) / m;
            xs.push_back(g.xs[k] + f * (g.xs[k + 1] - g.xs[k]));
            ys.push_back(g.ys[k] + f * (g.ys[k + 1] - g.ys[k]));
            hs.push_back(both ? g.hs[k] + f * (g.hs[k + 1] - g.hs[k]) : kNaN);
        }
    }
    xs.push_back(g.xs[n - 1]);
    ys.push_back(g.ys[n - 1]);
    hs.push_back(g.hs[n - 1]);
}

using RampIndex = std::unordered_map<std::int64_t, std::vector<RampRecord>>;

// Heights for the points that have none, from the nearest ramp point in
// reach whose direction runs along the segment.
void ramp_heights(const RampIndex& ramps, const std::vector<double>& xs, const std::vector<double>& ys,
                  std::vector<double>& hs) {
    const std::size_t n = xs.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isnan(hs[k])) continue;
        // The direction at a point is taken from its two neighbours, or from the point and its one
        // neighbour at either end of the line.
        const std::size_t a = k == 0 ? 0 : k - 1;
        const std::size_t b = k + 1 < n ? k + 1 : k;
        double ux = xs[b] - xs[a];
        double uy = ys[b] - ys[a];
        const double ul = std::max(1e-6, std::hypot(ux, uy));
        ux /= ul;
        uy /= ul;
        const std::int64_t cx = cell_of(xs[k], 20.0);
        const std::int64_t cy = cell_of(ys[k], 20.0);
        double best = std::numeric_limits<double>::infinity();
        // The surrounding nine cells of 20 m contain any ramp point closer than 20 m, even when
        // the road point lies at the edge of its cell.
        for (int i = -1; i <= 1; ++i) {
            for (int j = -1; j <= 1; ++j) {
                const auto it = ramps.find(cell_key(cx + i, cy + j));
                if (it == ramps.end()) continue;
                for (const RampRecord& r : it->second) {
                    const double d = std::hypot(r.x - xs[k], r.y - ys[k]);
                    // The absolute value accepts a ramp drawn in either direction. The limit of
                    // 0.85 allows an angle of about 32 degrees, so a road that crosses the ramp
                    // does not take on its height.
                    if (d < r.reach && std::fabs(ux * r.ux + uy * r.uy) > 0.85 && d < best) {
                        best = d;
                        hs[k] = r.height;
                    }
                }
            }
        }
    }
}

}  // namespace

// Position, direction, height and grade at s metres along the lane. A distance outside the lane is
// moved to the nearer end, so callers can pass 0.0 or the length for the ends.
LanePoint polyline_point_at(const RoadTraffic::Lane& lane, double s) {
    LanePoint out;
    const std::size_t n = std::min({lane.xs.size(), lane.ys.size(), lane.cum.size()});
    if (n == 0) return out;
    if (n == 1) {
        out.x = lane.xs[0];
        out.y = lane.ys[0];
        out.segment = 0;
        return out;
    }
    // Written as a negation so that NaN also becomes 0.
    if (!(s > 0.0)) s = 0.0;
    if (s > lane.length) s = lane.length;
    // Finds the first vertex beyond s, which is the far end of the edge. With cum at 0, 8 and 16,
    // s = 8 gives vertex 2 and t = 0. At the full length there is no such vertex and i is pulled
    // back to n - 1.
    std::size_t i = static_cast<std::size_t>(std::upper_bound(lane.cum.begin(), lane.cum.begin() + n, s) - lane.cum.begin());
    if (i == 0) i = 1;
    if (i >= n) i = n - 1;
    const double seg = std::max(1e-6, lane.cum[i] - lane.cum[i - 1]);
    const double t = (s - lane.cum[i - 1]) / seg;
    out.x = lane.xs[i - 1] + t * (lane.xs[i] - lane.xs[i - 1]);
    out.y = lane.ys[i - 1] + t * (lane.ys[i] - lane.ys[i - 1]);
    out.tx = (lane.xs[i] - lane.xs[i - 1]) / seg;
    out.ty = (lane.ys[i] - lane.ys[i - 1]) / seg;
    if (lane.heights.size() >= n) {
        const double h0 = lane.heights[i - 1];
        const double h1 = lane.heights[i];
        // With one height known the edge is taken as level at that height, since interpolating
        // with NaN would lose it.
        if (std::isnan(h0) || std::isnan(h1)) {
            out.height = std::isnan(h0) ? h1 : h0;
            out.grade = 0.0;
        } else {
            out.height = h0 + t * (h1 - h0);
            out.grade = (h1 - h0) / seg;
        }
    }
    out.segment = static_cast<std::int32_t>(i);
    return out;
}

// The point of a cubic curve at t from 0 to 1. dx and dy are the derivative by t and not a unit
// vector, so plan_turn divides them by their length before using them as a direction.
BezierPoint bezier_point(const std::array<TrafficPoint, 4>& p, double t) {
    const double u = 1.0 - t;
    const double b0 = u * u * u, b1 = 3.0 * u * u * t, b2 = 3.0 * u * t * t, b3 = t * t * t;
    const double d0 = 3.0 * u * u, d1 = 6.0 * u * t, d2 = 3.0 * t * t;
    BezierPoint out;
    out.x = b0 * p[0].x + b1 * p[1].x + b2 * p[2].x + b3 * p[3].x;
    out.y = b0 * p[0].y + b1 * p[1].y + b2 * p[2].y + b3 * p[3].y;
    out.dx = d0 * (p[1].x - p[0].x) + d1 * (p[2].x - p[1].x) + d2 * (p[3].x - p[2].x);
    out.dy = d0 * (p[1].y - p[0].y) + d1 * (p[2].y - p[1].y) + d2 * (p[3].y - p[2].y);
    return out;
}

// The result is an index into nodes. Line ends that get the same index are joined there, which is
// how separate lines become one network.
std::int32_t RoadTraffic::node_at(double x, double y) { return node_of_cell(node_keys_, nodes, x, y); }

namespace {

// Lines that carry lanes: main roads on the ground first, then bridge chains.
std::vector<LaneLine> lane_lines(const RoadMap& map, const std::vector<DeckLine>& bridges) {
    std::vector<LaneLine> lines;
    for (const RoadLine& rl : map.lines) {
        if (rl.road_class != road_class::main) continue;
        LaneLine l;
        if (read_lane_line(rl, nullptr, l)) lines.push_back(std::move(l));
    }
    for (const DeckLine& dl : bridges) {
        // Ramps get no lanes of their own; they pass on their heights through ramp_index.
        if (dl.ramp != 0 || dl.line.road_class != road_class::main) continue;
        LaneLine l;
        if (read_lane_line(dl.line, &dl.heights, l)) lines.push_back(std::move(l));
    }
    return lines;
}

// Road segments: the lines cut at their junctions, each end on a node. A
// vertex used by two lines (or twice by one) is a junction; a bridge chain
// joins only at its ends.
std::vector<Segment> cut_segments(RoadTraffic& road, const std::vector<LaneLine>& lines) {
    // Counts how often each vertex key occurs. Interior vertices of a chain are left out, so a
    // road that passes under a bridge is not cut by a vertex they share, while a road vertex where
    // a chain ends reaches 2 and is cut.
    std::unordered_map<std::int64_t, std::int32_t> use;
    for (const LaneLine& l : lines) {
        const std::size_t n = l.xs.size();
        for (std::size_t k = 0; k < n; ++k)
            if (!l.chain || k == 0 || k + 1 == n) ++use[lane_node_key(l.xs[k], l.ys[k])];
    }

    std::vector<Segment> segments;
    for (const LaneLine& l : lines) {
        const std::size_t n = l.xs.size();
        Segment cur;
        cur.per_direction = l.per_direction;
        cur.oneway = l.oneway;
        cur.width = l.width;
        cur.xs.push_back(l.xs[0]);
        cur.ys.push_back(l.ys[0]);
        cur.hs.push_back(l.hs[0]);
        cur.start_node = road.node_at(l.xs[0], l.ys[0]);
        for (std::size_t k = 1; k < n; ++k) {
            cur.xs.push_back(l.xs[k]);
            cur.ys.push_back(l.ys[k]);
            cur.hs.push_back(l.hs[k]);
            const bool last = k + 1 == n;
            const bool cut = !l.chain && use[lane_node_key(l.xs[k], l.ys[k])] >= 2 && cur.xs.size() >= 2;
            if (!last && !cut) continue;
            cur.end_node = road.node_at(l.xs[k], l.ys[k]);
            const std::int32_t here = cur.end_node;
            // A piece that returns to its own starting node, such as a closed ring without another
            // junction, is dropped. The later steps can therefore rely on two different nodes per
            // segment.
            if (cur.end_node != cur.start_node) segments.push_back(cur);
            // The cut vertex ends one piece and also begins the next, so neighbouring segments
            // share it.
            cur.xs.assign(1, l.xs[k]);
            cur.ys.assign(1, l.ys[k]);
            cur.hs.assign(1, l.hs[k]);
            cur.start_node = here;
            cur.end_node = -1;
        }
    }

    // The degree counts segment ends, not lanes: two roads crossing give 4, two lines joined end
    // to end give 2. may_enter and must_yield apply their rules above 2.
    for (const Segment& g : segments) {
        ++road.nodes[g.start_node].degree;
        ++road.nodes[g.end_node].degree;
    }
    return segments;
}

// The points of the ramps by 20 m cell, each with its height, reach and
// direction.
RampIndex ramp_index(const std::vector<DeckLine>& bridges) {
    RampIndex ramps;
    for (const DeckLine& dl : bridges) {
        if (dl.ramp != 1) continue;
        std::vector<double> xs, ys;
        if (!read_polyline(dl.line.points, xs, ys) || xs.size() < 2 || !std::isfinite(dl.line.width)) continue;
        const std::vector<double> hs = read_heights(dl.heights, xs.size());
        const std::size_t n = xs.size();
        for (std::size_t k = 0; k < n; ++k) {
            // Looking back reverses the direction at the last vertex, which does no harm because
            // ramp_heights ignores its sign. At least two vertices are ensured above, so k - 1 is
            // valid.
            const std::size_t b = k + 1 < n ? k + 1 : k - 1;  // the last vertex looks back
            const double ux = xs[b] - xs[k];
            const double uy = ys[b] - ys[k];
            const double ul = std::max(1e-6, std::hypot(ux, uy));
            RampRecord r;
            r.x = xs[k];
            r.y = ys[k];
            r.height = hs[k];
            // A ramp 6 m wide reaches 4 m from its centre line.
            r.reach = dl.line.width / 2.0 + 1.0;
            r.ux = ux / ul;
            r.uy = uy / ul;
            ramps[cell_key(cell_of(xs[k], 20.0), cell_of(ys[k], 20.0))].push_back(r);
        }
    }
    return ramps;
}

// The radius of each junction of more than two segment ends, which every
// lane end keeps clear of: half the widest road there and 1.5 m.
std::vector<double> junction_radii(const std::vector<RoadTraffic::Node>& nodes,
                                   const std::vector<Segment>& segments) {
    // Nodes with two ends or fewer keep a radius of 0, so there the trim from end_trims alone
    // holds the lanes back. A widest road of 8 m gives 5.5 m.
    std::vector<double> radius(nodes.size(), 0.0);
    for (const Segment& g : segments) {
        for (const std::int32_t nd : {g.start_node, g.end_node})
            if (nodes[nd].degree > 2) radius[nd] = std::max(radius[nd], g.width / 2.0 + 1.5);
    }
    return radius;
}

// Clearance: walk each segment end away from its node in 2 m steps until it
// is clear of every other segment there; the distance walked, per end.
std::vector<std::array<double, 2>> end_trims(const std::vector<Segment>& segments, std::size_t node_count) {
    // The first index is the segment, the second its end: 0 for the start, 1 for the finish. The
    // values are measured along the segment in its drawn direction, so add_lanes swaps them for
    // the reverse lanes.
    std::vector<std::array<double, 2>> trim(segments.size(), {0.0, 0.0});
    std::vector<std::vector<std::pair<std::int32_t, int>>> ends(node_count);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        ends[segments[s].start_node].push_back({static_cast<std::int32_t>(s), 0});
        ends[segments[s].end_node].push_back({static_cast<std::int32_t>(s), 1});
    }
    for (const auto& at : ends) {
        for (const auto& [a, ea] : at) {
            for (const auto& [b, eb] : at) {
                (void)eb;
                if (a == b) continue;
                const Segment& A = segments[a];
                const Segment& B = segments[b];
                // Half of both widths and 0.5 m to spare. For widths of 8 and 6 m that is 7.5 m;
                // on straight roads at a right angle the steps 2, 4 and 6 are too close and 8 is
                // clear, which leaves a trim of 6.
                const double clear = (A.width + B.width) / 2.0 + 0.5;
                double d = 2.0;
                // Thirty steps limit the walk to 60 m, which matters for roads that leave a node
                // almost side by side and would stay too close for long.
                for (int step = 0; step < 30; ++step, d += 2.0) {
                    double px = 0.0, py = 0.0;
                    if (!point_from_end(A, ea, d, px, py)) break;
                    if (distance_to_polyline(B, px, py) >= clear) break;
                    // The maximum keeps the largest trim over the other segments at the node,
                    // whatever order they are visited in.
                    trim[a][ea] = std::max(trim[a][ea], d);
                }
            }
        }
    }
    return trim;
}

// Unit normals to the right of travel: the sum of the touching edges'
// normals, normalised.
void right_normals(const std::vector<double>& px, const std::vector<double>& py, std::vector<double>& nx,
                   std::vector<double>& ny) {
    const std::size_t n = px.size();
    nx.assign(n, 0.0);
    ny.assign(n, 0.0);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double ex = px[k + 1] - px[k];
        const double ey = py[k + 1] - py[k];
        const double el = std::max(1e-9, std::hypot(ex, ey));
        // With x north and y east, a heading of (1, 0) gives (0, 1), which points east and so to
        // the right.
        const double qx = -ey / el;
        const double qy = ex / el;
        nx[k] += qx;
        ny[k] += qy;
        nx[k + 1] += qx;
        ny[k + 1] += qy;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double nl = std::max(1e-9, std::hypot(nx[k], ny[k]));
        nx[k] /= nl;
        ny[k] /= nl;
    }
}

// The lanes of each segment: resampled, offset to the right of travel in
// each direction, and trimmed at both ends to the clearance and the junction
// radius; a lane left shorter than 3 m is dropped.
void add_lanes(RoadTraffic& road, const std::vector<Segment>& segments, const RampIndex& ramps,
               const std::vector<std::array<double, 2>>& trim, const std::vector<double>& radius) {
    std::vector<double> rx, ry, rh, px, py, ph;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const Segment& g = segments[s];
        rx.clear();
        ry.clear();
        rh.clear();
        resample(g, rx, ry, rh);
        // Ramp heights are filled in before the copies for each direction are made, so both
        // directions and each lane beside the centre line share the same heights.
        if (!ramps.empty()) ramp_heights(ramps, rx, ry, rh);
        const std::size_t n = rx.size();
        const std::int32_t per = g.per_direction;
        for (int dir = 0; dir < (g.oneway ? 1 : 2); ++dir) {
            px = rx;
            py = ry;
            ph = rh;
            // Reversing the points turns the right side over to the other half of the road, so the
            // same offset formula serves both directions.
            if (dir == 1) {
                std::reverse(px.begin(), px.end());
                std::reverse(py.begin(), py.end());
                std::reverse(ph.begin(), ph.end());
            }
            std::vector<double> nx, ny;
            right_normals(px, py, nx, ny);
            const std::int32_t from = dir == 0 ? g.start_node : g.end_node;
            const std::int32_t to = dir == 0 ? g.end_node : g.start_node;
            const double t0 = std::max(trim[s][dir == 0 ? 0 : 1], radius[from]);
            const double t1 = std::max(trim[s][dir == 0 ? 1 : 0], radius[to]);
            for (std::int32_t i = 0; i < per; ++i) {
                // One-way lanes are centred on the line: two of them lie at -1.75 and 1.75 m.
                // Two-way lanes start beside it, at 1.7 and 5.1 m, so index 0 is the one nearest
                // the middle.
                const double off = g.oneway ? (i + 0.5 - per / 2.0) * 3.5 : (i + 0.5) * 3.4;
                RoadTraffic::Lane full;
                full.xs.resize(n);
                full.ys.resize(n);
                for (std::size_t k = 0; k < n; ++k) {
                    full.xs[k] = px[k] + off * nx[k];
                    full.ys[k] = py[k] + off * ny[k];
                }
                full.heights = ph;
                fill_cum(full);
                // The length is measured after the offset, so on a bend one lane may be dropped
                // while its neighbour stays. A dropped lane is never entered at the nodes.
                if (full.length - t0 - t1 < 3.0) continue;
                const double end = full.length - t1;
                RoadTraffic::Lane lane;
                const LanePoint a = polyline_point_at(full, t0);
                lane.xs.push_back(a.x);
                lane.ys.push_back(a.y);
                lane.heights.push_back(a.height);
                for (std::size_t k = 0; k < n; ++k) {
                    // The strict limits leave out vertices that fall exactly on a cut, because the
                    // interpolated end points already stand there.
                    if (full.cum[k] > t0 && full.cum[k] < end) {
                        lane.xs.push_back(full.xs[k]);
                        lane.ys.push_back(full.ys[k]);
                        lane.heights.push_back(full.heights[k]);
                    }
                }
                const LanePoint b = polyline_point_at(full, end);
                lane.xs.push_back(b.x);
                lane.ys.push_back(b.y);
                lane.heights.push_back(b.height);
                fill_cum(lane);
                // An empty vector then means that no height is known along the lane, and
                // polyline_point_at skips its height step.
                if (std::all_of(lane.heights.begin(), lane.heights.end(), [](double h) { return std::isnan(h); }))
                    lane.heights.clear();
                lane.start_node = from;
                lane.end_node = to;
                // Lanes of both directions share this number, which is how choose_next_lane
                // recognises turning back.
                lane.road = static_cast<std::uint32_t>(s);
                lane.index = i;
                // Counts both directions, since must_yield compares whole roads to decide which
                // has priority.
                lane.road_lanes = (g.oneway ? 1 : 2) * per;
                // In m/s, about 60 km/h on wide roads and 50 km/h on the others.
                lane.speed = g.width >= 12.0 ? 16.7 : 13.9;
                // The index is taken before the lane is appended, so it equals the place the lane
                // will have.
                const auto li = static_cast<std::int32_t>(road.lanes.size());
                road.nodes[from].outgoing.push_back(li);
                road.nodes[to].incoming.push_back(li);
                road.lanes.push_back(std::move(lane));
            }
        }
    }
}

}  // namespace

// Replaces the whole network. Cars and the lists by lane and node hold indices into the old lanes
// and nodes, so they are emptied along with them.
void RoadTraffic::build(const RoadMap& map, const std::vector<DeckLine>& bridges) {
    lanes.clear();
    nodes.clear();
    cars.clear();
    lane_cars.clear();
    node_cars.clear();
    turn_cars.clear();
    lane_crossings.clear();
    crossing_closed.clear();
    poses.clear();
    buckets.clear();
    node_keys_.clear();
    started = 0;

    const std::vector<Segment> segments = cut_segments(*this, lane_lines(map, bridges));
    const RampIndex ramps = ramp_index(bridges);
    const std::vector<double> radius = junction_radii(nodes, segments);
    const std::vector<std::array<double, 2>> trim = end_trims(segments, nodes.size());
    add_lanes(*this, segments, ramps, trim, radius);

    // One empty list per lane or node, so their indices can be used directly. The crossing lists
    // stay empty until link_crossings runs, which has to be repeated after each build.
    lane_cars.assign(lanes.size(), {});
    turn_cars.assign(lanes.size(), {});
    node_cars.assign(nodes.size(), {});
    lane_crossings.assign(lanes.size(), {});
    node_keys_.clear();
}

// Gives each lane its crossings in driving order. The stored number is the position in crossings,
// which is also the position in crossing_closed, so both must keep the same order.
void RoadTraffic::link_crossings(const std::vector<std::vector<TrafficPoint>>& crossings) {
    lane_crossings.assign(lanes.size(), {});
    crossing_closed.assign(crossings.size(), 0);
    for (std::size_t l = 0; l < lanes.size(); ++l) {
        const Lane& lane = lanes[l];
        const std::size_t n = std::min({lane.xs.size(), lane.ys.size(), lane.cum.size()});
        for (std::size_t j = 0; j < crossings.size(); ++j) {
            // Each point links where it projects onto its nearest edge. The
            // end of a neighbouring edge may lie within reach as well, but
            // taking it would put the crossing up to 6.5 m early.
            double g = 1e18;
            for (const TrafficPoint& q : crossings[j]) {
                double nearest = std::numeric_limits<double>::infinity(), along = 0.0;
                for (std::size_t k = 1; k < n; ++k) {
                    const SegmentNearest m =
                        nearest_on_segment(q.x, q.y, lane.xs[k - 1], lane.ys[k - 1], lane.xs[k], lane.ys[k]);
                    if (m.distance < nearest) {
                        nearest = m.distance;
                        along = lane.cum[k - 1] + m.t * (lane.cum[k] - lane.cum[k - 1]);
                    }
                }
                // A crossing with several points near the lane gets one link, at the point reached
                // first: points 40 and 46 m along give 40.
                if (nearest < 6.5) g = std::min(g, along);
            }
            if (g < 1e17) lane_crossings[l].push_back({g, static_cast<std::int32_t>(j)});
        }
        // Ties in distance are settled by the crossing number, so the order is the same on each
        // run.
        std::sort(lane_crossings[l].begin(), lane_crossings[l].end(), [](const LaneCrossing& a, const LaneCrossing& b) {
            return a.distance != b.distance ? a.distance < b.distance : a.crossing < b.crossing;
        });
    }
}

}  // namespace kvo
