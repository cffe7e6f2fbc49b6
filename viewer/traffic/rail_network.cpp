// The rail network: tracks cut at shared vertices and resampled every 8 m,
// curve limits, running directions of double track, stops, level crossings,
// and the consists of the trains.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "map/road_map.hpp"
#include "model/road_class.hpp"
#include "structures/bridges.hpp"
#include "traffic/rail_traffic.hpp"

namespace kvo {

namespace {

// Turns railway polylines into a graph of tracks and answers where points lie on it. build drives
// the job: rail_lines gathers usable polylines, cut_tracks splits them into tracks hung on nodes,
// then running directions, stops and level crossings are worked out on the finished tracks. That
// order matters, because stops and crossings are stored as distances along a track and need the
// measurements cut_tracks makes. A train's position is likewise a track plus a distance:
// point_behind derives one from the train's front, and track_point_at turns it into coordinates.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// cut_tracks reads xs, ys and hs with one shared index, so the three must be equally long.
struct RailLine {
    std::vector<double> xs, ys, hs;
    bool chain = false;  // a bridge chain joins only at its ends
    std::uint8_t kind = 0;
};

// The infinite start value means a track with fewer than two points fails every reach test made on
// the result.
struct Nearest {
    double distance = std::numeric_limits<double>::infinity();
    double along = 0.0;
};

// Nearest point of the track's polyline to (x, y) and the distance along it.
Nearest nearest_on_track(const RailTraffic::Track& t, double x, double y) {
    Nearest best;
    for (std::size_t k = 1; k < t.xs.size(); ++k) {
        const SegmentNearest m = nearest_on_segment(x, y, t.xs[k - 1], t.ys[k - 1], t.xs[k], t.ys[k]);
        if (m.distance < best.distance) {
            best.distance = m.distance;
            // Scales the fraction within the segment to track distance: a quarter of the way from
            // 16 m to 24 m gives 18 m.
            best.along = t.dists[k - 1] + m.t * (t.dists[k] - t.dists[k - 1]);
        }
    }
    return best;
}

// Adds a stop at d unless one lies within 100 m, or d is within 1 m of an end.
void offer_stop(RailTraffic::Track& t, double d) {
    if (d < 1.0 || d > t.length - 1.0) return;
    // The whole list is compared because it is not sorted until place_stops ends. The earlier
    // offer wins: with a stop at 200 m, one at 300 m is dropped and one at 301 m is kept.
    for (const double s : t.stops)
        if (std::fabs(s - d) <= 100.0) return;
    t.stops.push_back(d);
}

// Unit direction at point k of a polyline, from its neighbours (clamped to the ends).
void local_direction(const std::vector<double>& xs, const std::vector<double>& ys, std::size_t k, double& ux,
                     double& uy) {
    const std::size_t n = xs.size();
    const std::size_t a = k == 0 ? 0 : k - 1;
    // n must be at least 1 here, since n - 1 would wrap round on an empty polyline.
    const std::size_t b = std::min(k + 1, n - 1);
    ux = xs[b] - xs[a];
    uy = ys[b] - ys[a];
    // Coinciding neighbours leave a zero vector instead of a division by zero;
    // set_running_directions then finds no offset or alignment large enough and casts no vote from
    // it.
    const double l = std::max(1e-9, std::hypot(ux, uy));
    ux /= l;
    uy /= l;
}

}  // namespace

TrackPoint track_point_at(const RailTraffic::Track& track, double d) {
    TrackPoint out;
    // Bounded by the shortest of the three vectors so that one index fits them all; heights may be
    // shorter still and is guarded by the lambda below.
    const std::size_t n = std::min({track.xs.size(), track.ys.size(), track.dists.size()});
    out.height = kNaN;
    if (n == 0) return out;
    const auto height = [&](std::size_t k) { return k < track.heights.size() ? track.heights[k] : kNaN; };
    if (n == 1) {
        out.x = track.xs[0];
        out.y = track.ys[0];
        out.height = height(0);
        return out;
    }
    d = std::min(std::max(d, 0.0), track.length);
    // A NaN passes through the min and max above unchanged, because comparisons with it are false,
    // so it is caught here and becomes the track's start.
    if (std::isnan(d)) d = 0.0;
    // Finds the first point beyond d; the one before it opens the segment. With dists 0, 8, 16, 20
    // and d = 10, i is 2, k is 1 and f is 0.25.
    const std::size_t i = static_cast<std::size_t>(std::upper_bound(track.dists.begin(), track.dists.begin() + n, d) -
                                                   track.dists.begin());
    std::size_t k = i > 0 ? i - 1 : 0;
    // At d = length the search runs past the last point, so k is pulled back to the last segment
    // and f becomes 1.
    k = std::min(k, n - 2);
    const double span = track.dists[k + 1] - track.dists[k];
    // Repeated vertices give segments of zero length, where the fraction has no meaning and the
    // first point is used.
    const double f = span > 1e-9 ? (d - track.dists[k]) / span : 0.0;
    out.x = track.xs[k] + f * (track.xs[k + 1] - track.xs[k]);
    out.y = track.ys[k] + f * (track.ys[k + 1] - track.ys[k]);
    const double a = height(k), b = height(k + 1);
    out.height = std::isnan(a) ? b : std::isnan(b) ? a : a + f * (b - a);
    return out;
}

// Estimates the curve radius at each inner point as the mean length of its two segments over the
// turn angle, then takes v = sqrt(0.5 * radius). Two 8 m segments turning by 0.1 rad give a radius
// of 80 m and about 6.3 m/s. End points have no turn and keep 40, as does everything on a line of
// fewer than three points.
std::vector<double> curve_speed_limits(const std::vector<double>& xs, const std::vector<double>& ys) {
    const std::size_t n = std::min(xs.size(), ys.size());
    std::vector<double> lim(n, 40.0);
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const double ax = xs[k] - xs[k - 1], ay = ys[k] - ys[k - 1];
        const double bx = xs[k + 1] - xs[k], by = ys[k + 1] - ys[k];
        const double a = std::hypot(ax, ay), b = std::hypot(bx, by);
        // A segment this short has no dependable direction, so the point keeps the full limit.
        if (a < 0.001 || b < 0.001) continue;
        // Cross and dot product together give the turn from 0 to pi, whichever way the line bends
        // and without normalising the segments.
        const double theta = std::fabs(std::atan2(ax * by - ay * bx, ax * bx + ay * by));
        if (theta < 1e-4) continue;
        // 0.5 m/s² on the circle of radius ((a + b) / 2) / theta.
        lim[k] = std::min(40.0, std::sqrt(0.5 * ((a + b) / 2.0) / theta));
    }
    return lim;
}

// The number of draws depends on kind, n and the values drawn, and callers go on drawing from the
// same generator. Adding, dropping or reordering a draw therefore changes every later train as
// well.
std::vector<RailTraffic::Car> make_consist(TrafficRng& rng, std::uint8_t kind, std::int32_t n) {
    std::vector<RailTraffic::Car> cars;
    const float u0 = static_cast<float>(rng.unit());
    cars.push_back({0, 19.0f, u0});
    // The draw is made only for freight with n above 18, because the conditions before it
    // short-circuit. The second locomotive shares the first one's shade.
    if (kind != 1 && n > 18 && rng.unit() < 0.4) cars.push_back({0, 19.0f, u0});
    // Drawn ahead of the early return, so a consist without wagons spends it too.
    const float r = static_cast<float>(rng.unit());
    if (n <= 0) return cars;
    cars.reserve(cars.size() + static_cast<std::size_t>(n));
    if (kind != 0) {
        for (std::int32_t i = 0; i < n; ++i) cars.push_back({1, 24.5f, r});
        return cars;
    }
    bool new_group = true;
    std::uint8_t type = 2;
    float base = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        if (new_group) {
            const double t = rng.unit();
            // The cumulative bounds give types 2, 3, 4 and 5 shares of 32, 26, 26 and 16 percent;
            // t = 0.6 picks type 4.
            type = t < 0.32 ? 2 : t < 0.58 ? 3 : t < 0.84 ? 4 : 5;
            base = static_cast<float>(rng.unit());
            new_group = false;
        }
        const double j = rng.unit();
        // Wagons of a group differ from its base shade by at most 0.02 either way; the clamp below
        // keeps the sum within the range Car allows.
        const float spread = static_cast<float>((j - 0.5) * 0.04);
        const float shade = std::min(std::max(base + spread, 0.0f), 0.999f);
        const float length = type == 3 ? 12.0f : type == 5 ? 13.6f : 14.7f;
        cars.push_back({type, length, shade});
        // The last wagon draws nothing, as no group can follow it. A chance of 0.18 per wagon
        // makes groups of five or six on average in a long train.
        if (i + 1 < n && rng.unit() < 0.18) new_group = true;
    }
    return cars;
}

// Works through node_keys_, which build empties before and after its work, so a call outside a
// build starts from an empty map.
std::int32_t RailTraffic::node_at(double x, double y) { return node_of_cell(node_keys_, nodes, x, y); }

// Gives a stop to each running line within reach, so both lines of a double track get one. New
// stops go to the end of the list, and place_stops sorts the lists after its last call.
void RailTraffic::add_stop(double x, double y, double reach) {
    for (Track& t : tracks) {
        if (t.kind != 0 || t.xs.size() < 2) continue;
        const Nearest m = nearest_on_track(t, x, y);
        if (m.distance <= reach) offer_stop(t, m.along);
    }
}

// Goes back from the front, using up d track by track. With progress 30, a 100 m track behind and
// d = 50, the remaining 20 m leave a travel of 80 on that track. occupied must not be empty, or
// the starting index wraps round.
RailTraffic::Behind RailTraffic::walk_back(const Train& train, double d) const {
    double a = train.progress;
    std::size_t i = train.occupied.size() - 1;
    while (a < d && i > 0) {
        d -= a;
        --i;
        a = tracks[train.occupied[i].track].length;
    }
    // When d reaches beyond the rearmost entry the difference is negative and is held at that
    // entry's end.
    return {i, std::max(0.0, a - d)};
}

RailTraffic::TrackPlace RailTraffic::point_behind(const Train& train, double d) const {
    if (train.occupied.empty()) return {};
    const Behind b = walk_back(train, d);
    const TrackRef& r = train.occupied[b.entry];
    // Travel counts from the entry end, which for dir -1 is the track's end: 80 m of travel on a
    // 100 m track lies 20 m from its start.
    return {r.track, r.dir == 1 ? b.travel : tracks[r.track].length - b.travel};
}

std::vector<std::vector<TrafficPoint>> RailTraffic::crossing_points() const {
    std::vector<std::vector<TrafficPoint>> out;
    out.reserve(crossings.size());
    for (const LevelCrossing& c : crossings) out.push_back(c.points);
    return out;
}

namespace {

// Railway lines that carry trains: the road map's first, then bridge chains.
std::vector<RailLine> rail_lines(const RoadMap& map, const std::vector<DeckLine>& bridges) {
    std::vector<RailLine> lines;
    auto take = [&lines](const RoadLine& rl, const std::vector<double>* heights) {
        if (rl.road_class != road_class::rail || rl.track_kind > 7) return;
        RailLine l;
        if (!read_polyline(rl.points, l.xs, l.ys) || l.xs.size() < 2) return;
        // An empty list to refer to when a line has no heights; being an lvalue like *heights, it
        // keeps the conditional below from copying the vector.
        static const std::vector<double> none;
        l.hs = read_heights(heights ? *heights : none, l.xs.size());
        // Only bridge lines are passed with a heights pointer, so the pointer also tells the two
        // sources apart.
        l.chain = heights != nullptr;
        l.kind = rl.track_kind;
        lines.push_back(std::move(l));
    };
    for (const RoadLine& rl : map.lines) take(rl, nullptr);
    for (const DeckLine& dl : bridges)
        if (dl.ramp == 0) take(dl.line, &dl.heights);
    return lines;
}

// Tracks: the lines cut where two of them share a vertex (a bridge chain
// only at its ends) and resampled every 8 m, measured, and hung on their
// end nodes.
void cut_tracks(RailTraffic& rail, const std::vector<RailLine>& lines) {
    // Counts vertices per node key, not lines, so a line that meets itself at a vertex reaches 2
    // there and is cut as well. A chain's inner vertices are not counted, so a line sharing one is
    // not cut on its account.
    std::unordered_map<std::int64_t, std::int32_t> use;
    for (const RailLine& l : lines) {
        const std::size_t n = l.xs.size();
        for (std::size_t k = 0; k < n; ++k)
            if (!l.chain || k == 0 || k + 1 == n) ++use[lane_node_key(l.xs[k], l.ys[k])];
    }

    for (const RailLine& l : lines) {
        const std::size_t n = l.xs.size();
        RailTraffic::Track cur;
        cur.xs.push_back(l.xs[0]);
        cur.ys.push_back(l.ys[0]);
        cur.heights.push_back(l.hs[0]);
        cur.start_node = rail.node_at(l.xs[0], l.ys[0]);
        for (std::size_t k = 1; k < n; ++k) {
            const double L = std::hypot(l.xs[k] - l.xs[k - 1], l.ys[k] - l.ys[k - 1]);
            // Splits the segment into equal steps of at most 8 m: 20 m gives m = 3 and two
            // inserted points about 6.7 m apart. The original vertices are kept, so the shape does
            // not change. A zero-length segment gives m = 0 and inserts nothing.
            const int m = static_cast<int>(std::ceil(L * 0.125));
            // Heights are interpolated only between two known ones; otherwise the inserted points
            // count as lying on the ground.
            const bool both = !std::isnan(l.hs[k - 1]) && !std::isnan(l.hs[k]);
            for (int j = 1; j < m; ++j) {
                const double f = static_cast<double>(j) / m;
                cur.xs.push_back(l.xs[k - 1] + f * (l.xs[k] - l.xs[k - 1]));
                cur.ys.push_back(l.ys[k - 1] + f * (l.ys[k] - l.ys[k - 1]));
                cur.heights.push_back(both ? l.hs[k - 1] + f * (l.hs[k] - l.hs[k - 1]) : kNaN);
            }
            cur.xs.push_back(l.xs[k]);
            cur.ys.push_back(l.ys[k]);
            cur.heights.push_back(l.hs[k]);
            const bool last = k + 1 == n;
            // The piece stays open through a chain's inner vertices and through vertices no other
            // line uses.
            if (!last && (l.chain || use[lane_node_key(l.xs[k], l.ys[k])] < 2)) continue;
            cur.end_node = rail.node_at(l.xs[k], l.ys[k]);
            const std::int32_t here = cur.end_node;
            // A piece that comes back to its own start node is dropped, so no track here has the
            // same node at both ends.
            if (cur.end_node != cur.start_node) {
                cur.kind = l.kind;
                cur.direction = 0;
                rail.tracks.push_back(cur);
            }
            // Every cut vertex belongs to both pieces: it closed the last one and opens the next.
            // After the line's last vertex this single-point remainder is simply discarded.
            cur = RailTraffic::Track{};
            cur.xs.push_back(l.xs[k]);
            cur.ys.push_back(l.ys[k]);
            cur.heights.push_back(l.hs[k]);
            cur.start_node = here;
        }
    }

    // Measures the pieces once all are in place. The two end nodes differ, so a track appears once
    // in each node's list, and going by index keeps those lists in track order.
    for (std::size_t ti = 0; ti < rail.tracks.size(); ++ti) {
        RailTraffic::Track& t = rail.tracks[ti];
        const std::size_t n = t.xs.size();
        t.dists.assign(n, 0.0);
        for (std::size_t k = 1; k < n; ++k) t.dists[k] = t.dists[k - 1] + std::hypot(t.xs[k] - t.xs[k - 1], t.ys[k] - t.ys[k - 1]);
        t.length = t.dists.back();
        t.speed_limits = curve_speed_limits(t.xs, t.ys);
        rail.nodes[t.start_node].tracks.push_back(static_cast<std::int32_t>(ti));
        rail.nodes[t.end_node].tracks.push_back(static_cast<std::int32_t>(ti));
    }
}

// Right-hand running on double track: each running line votes, along a few
// samples, on which side its parallel neighbour lies.
void set_running_directions(std::vector<RailTraffic::Track>& tracks) {
    // Holds the points of tracks of every kind, so a siding alongside can draw a vote as well. The
    // limits below, 6 m along and 6.5 m across, keep a match within about 8.9 m, which the 3 by 3
    // block of 10 m cells covers.
    std::unordered_map<std::int64_t, std::vector<std::pair<std::int32_t, std::int32_t>>> points10;
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        const RailTraffic::Track& t = tracks[ti];
        for (std::size_t k = 0; k < t.xs.size(); ++k)
            points10[cell_key(cell_of(t.xs[k], 10.0), cell_of(t.ys[k], 10.0))].push_back(
                {static_cast<std::int32_t>(ti), static_cast<std::int32_t>(k)});
    }
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        RailTraffic::Track& t = tracks[ti];
        if (t.kind != 0) continue;
        const std::size_t n = t.xs.size();
        // Short tracks are sampled at every point, longer ones at six to nine: n = 100 steps by 16
        // and takes seven samples.
        const std::size_t every = n <= 11 ? 1 : n / 6;
        int vote = 0;
        for (std::size_t k = 0; k < n; k += every) {
            double ux = 0.0, uy = 0.0;
            local_direction(t.xs, t.ys, k, ux, uy);
            const double sx = t.xs[k], sy = t.ys[k];
            const std::int64_t cx = cell_of(sx, 10.0), cy = cell_of(sy, 10.0);
            bool found = false;
            double best_c = 0.0;
            for (int di = -1; di <= 1; ++di) {
                for (int dj = -1; dj <= 1; ++dj) {
                    const auto it = points10.find(cell_key(cx + di, cy + dj));
                    if (it == points10.end()) continue;
                    for (const auto& [oj, idx] : it->second) {
                        if (oj == static_cast<std::int32_t>(ti)) continue;
                        const RailTraffic::Track& o = tracks[oj];
                        const double qx = o.xs[idx] - sx, qy = o.ys[idx] - sy;
                        if (std::fabs(ux * qx + uy * qy) > 6.0) continue;
                        // Signed sideways offset, positive when the neighbour lies to the left.
                        // With x north and y east, a track heading north (1, 0) with a neighbour 4
                        // m to the west has q = (0, -4) and c = 4. That votes +1, so trains run
                        // north with the other line on their left.
                        const double c = uy * qx - ux * qy;
                        if (std::fabs(c) < 2.5 || std::fabs(c) > 6.5) continue;
                        double ox = 0.0, oy = 0.0;
                        local_direction(o.xs, o.ys, static_cast<std::size_t>(idx), ox, oy);
                        // Accepts lines within about 20 degrees of parallel; the absolute value
                        // lets the neighbour be drawn in the opposite direction.
                        if (std::fabs(ox * ux + oy * uy) < 0.94) continue;
                        // Of several neighbours the one with the smallest sideways offset decides
                        // the sample's vote.
                        if (!found || std::fabs(c) < std::fabs(best_c)) {
                            found = true;
                            best_c = c;
                        }
                    }
                }
            }
            if (found) vote += best_c > 0.0 ? 1 : -1;
        }
        // A tie, or no parallel neighbour at all, leaves the track open both ways.
        t.direction = vote > 0 ? 1 : vote < 0 ? -1 : 0;
    }
}

// Stops: platforms of at least 30 m stop trains at their midpoint; stations
// without a platform nearby stop every running line close by.
void place_stops(RailTraffic& rail, const std::vector<std::array<float, 2>>& stations,
                 const std::vector<std::vector<float>>& platforms) {
    std::vector<TrafficPoint> centres;
    for (const std::vector<float>& flat : platforms) {
        std::vector<double> xs, ys;
        if (!read_polyline(flat, xs, ys) || xs.size() < 2) continue;
        double length = 0.0;
        for (std::size_t k = 1; k < xs.size(); ++k) length += std::hypot(xs[k] - xs[k - 1], ys[k] - ys[k - 1]);
        if (length < 30.0) continue;
        // The last point stands in should rounding keep the walk below from reaching half the
        // length.
        TrafficPoint mid{xs.back(), ys.back()};
        double walked = 0.0;
        for (std::size_t k = 1; k < xs.size(); ++k) {
            const double seg = std::hypot(xs[k] - xs[k - 1], ys[k] - ys[k - 1]);
            if (walked + seg >= length / 2.0 && seg > 0.0) {
                // Segments of 20 m and 40 m have their middle at 30 m, so the second one is
                // entered with f = (30 - 20) / 40 = 0.25.
                const double f = (length / 2.0 - walked) / seg;
                mid = {xs[k - 1] + f * (xs[k] - xs[k - 1]), ys[k - 1] + f * (ys[k] - ys[k - 1])};
                break;
            }
            walked += seg;
        }
        // Recorded before any track is tested, so a platform suppresses stations near it even when
        // no running line lies within 8 m.
        centres.push_back(mid);
        for (RailTraffic::Track& t : rail.tracks) {
            if (t.kind != 0) continue;
            const Nearest m = nearest_on_track(t, mid.x, mid.y);
            if (m.distance <= 8.0) offer_stop(t, m.along);
        }
    }
    for (const std::array<float, 2>& st : stations) {
        const double sx = st[0], sy = st[1];
        if (!std::isfinite(sx) || !std::isfinite(sy) || std::hypot(sx, sy) > kMaxGeometryDistance) continue;
        bool near_platform = false;
        for (const TrafficPoint& c : centres)
            if (std::hypot(c.x - sx, c.y - sy) <= 150.0) near_platform = true;
        if (!near_platform) rail.add_stop(sx, sy, 40.0);
    }
    // Offers arrive in platform and station order, while the stops of a track must be ascending.
    for (RailTraffic::Track& t : rail.tracks) std::sort(t.stops.begin(), t.stops.end());
}

// Where a main road crosses a track segment: the point, the distance along
// the track and the track.
struct Candidate {
    double x, y, distance;
    std::int32_t track;
};

// Level crossings: main roads at grade against track segments on the
// ground, found through 40 m cells of the segments' first points.
std::vector<Candidate> crossing_candidates(const std::vector<RailTraffic::Track>& tracks, const RoadMap& map) {
    std::unordered_map<std::int64_t, std::vector<std::pair<std::int32_t, std::int32_t>>> segs40;
    // hi below lo marks the bounds as empty until the first ground segment sets them.
    std::int64_t lo_x = 0, hi_x = -1, lo_y = 0, hi_y = -1;
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        const RailTraffic::Track& t = tracks[ti];
        for (std::size_t k = 0; k + 1 < t.xs.size(); ++k) {
            // The segment's first point alone decides whether it counts as on the ground, and the
            // cell index uses the same point.
            if (!std::isnan(t.heights[k])) continue;
            const std::int64_t cx = cell_of(t.xs[k], 40.0), cy = cell_of(t.ys[k], 40.0);
            if (hi_x < lo_x) {
                lo_x = hi_x = cx;
                lo_y = hi_y = cy;
            }
            lo_x = std::min(lo_x, cx);
            hi_x = std::max(hi_x, cx);
            lo_y = std::min(lo_y, cy);
            hi_y = std::max(hi_y, cy);
            segs40[cell_key(cx, cy)].push_back({static_cast<std::int32_t>(ti), static_cast<std::int32_t>(k)});
        }
    }
    std::vector<Candidate> found;
    if (!segs40.empty()) {
        // Kept beside the set because the order of candidates decides how join_crossings groups
        // and numbers them; walking the set instead would tie that to hashing.
        std::vector<std::int64_t> cells;  // in the order first met
        std::unordered_set<std::int64_t> seen;
        std::vector<double> xs, ys;
        for (const RoadLine& rl : map.lines) {
            if (rl.road_class != road_class::main || rl.bridge_layer != 0) continue;
            if (!read_polyline(rl.points, xs, ys) || xs.size() < 2) continue;
            for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
                const double ax = xs[k], ay = ys[k], bx = xs[k + 1], by = ys[k + 1];
                const int n = static_cast<int>(std::ceil(std::hypot(bx - ax, by - ay) / 20.0));
                cells.clear();
                seen.clear();
                for (int j = 0; j <= n; ++j) {
                    // Dividing by n + 1 spaces the samples less than 20 m apart and stops one step
                    // short of the end: 50 m gives 0, 12.5, 25 and 37.5. The surrounding cells
                    // reach 40 m further, which covers that gap plus a track segment of 8 m.
                    const double f = static_cast<double>(j) / (n + 1);
                    const std::int64_t cx = cell_of(ax + f * (bx - ax), 40.0), cy = cell_of(ay + f * (by - ay), 40.0);
                    // Cells beyond the indexed ones hold nothing.
                    if (cx < lo_x - 1 || cx > hi_x + 1 || cy < lo_y - 1 || cy > hi_y + 1) continue;
                    for (int di = -1; di <= 1; ++di) {
                        for (int dj = -1; dj <= 1; ++dj) {
                            const std::int64_t key = cell_key(cx + di, cy + dj);
                            if (seen.insert(key).second) cells.push_back(key);
                        }
                    }
                }
                const double rx = bx - ax, ry = by - ay;
                for (const std::int64_t key : cells) {
                    const auto it = segs40.find(key);
                    if (it == segs40.end()) continue;
                    for (const auto& [ti, si] : it->second) {
                        const RailTraffic::Track& t = tracks[ti];
                        const double px = t.xs[si], py = t.ys[si];
                        const double qx = t.xs[si + 1] - px, qy = t.ys[si + 1] - py;
                        const double D = rx * qy - ry * qx;
                        // Parallel lines and zero-length segments have no single intersection to
                        // divide out.
                        if (std::fabs(D) < 1e-9) continue;
                        const double wx = px - ax, wy = py - ay;
                        // For a road from (0, 0) to (10, 0) and a track from (4, -2) to (4, 6), D
                        // is 80, u is 0.4 and v is 0.25, so they meet at (4, 0).
                        const double u = (wx * qy - wy * qx) / D;  // along the road segment
                        const double v = (wx * ry - wy * rx) / D;  // along the track segment
                        // Both ends are included, so a crossing exactly on a vertex can be found
                        // by two segments; join_crossings removes the repeat.
                        if (u < 0.0 || u > 1.0 || v < 0.0 || v > 1.0) continue;
                        found.push_back({ax + u * rx, ay + u * ry, t.dists[si] + v * (t.dists[si + 1] - t.dists[si]), ti});
                    }
                }
            }
        }
    }
    return found;
}

// Candidates within 15 m of a crossing join it (the latest such); each
// crossing keeps its distinct points, centred on their mean, and each track
// its distinct entries.
void join_crossings(RailTraffic& rail, const std::vector<Candidate>& found) {
    for (const Candidate& c : found) {
        std::int32_t join = -1;
        // Distances are taken to the crossing's current mean, which moves as points join, so the
        // result depends on the order of the candidates.
        for (std::int32_t j = static_cast<std::int32_t>(rail.crossings.size()) - 1; j >= 0; --j) {
            if (std::hypot(rail.crossings[j].x - c.x, rail.crossings[j].y - c.y) <= 15.0) {
                join = j;
                break;
            }
        }
        if (join < 0) {
            join = static_cast<std::int32_t>(rail.crossings.size());
            RailTraffic::LevelCrossing lc;
            lc.x = c.x;
            lc.y = c.y;
            rail.crossings.push_back(std::move(lc));
        }
        // Taken only after the push_back above, which may move the crossings in memory.
        RailTraffic::LevelCrossing& lc = rail.crossings[join];
        bool have_point = false;
        for (const TrafficPoint& p : lc.points)
            if (std::hypot(p.x - c.x, p.y - c.y) <= 0.5) have_point = true;
        if (!have_point) lc.points.push_back({c.x, c.y});
        RailTraffic::Track& t = rail.tracks[c.track];
        bool have_entry = false;
        // A 1 m tolerance absorbs repeats from neighbouring segments. A road over two tracks 4 m
        // apart gives one crossing with two points and one entry on each track.
        for (const RailTraffic::TrackCrossing& tc : t.crossings)
            if (tc.crossing == join && std::fabs(tc.distance - c.distance) <= 1.0) have_entry = true;
        if (!have_entry) t.crossings.push_back({c.distance, join});
        // Averages the distinct points only, so a repeated candidate does not pull the centre. The
        // list holds at least one point by now, which keeps the division valid.
        double mx = 0.0, my = 0.0;
        for (const TrafficPoint& p : lc.points) {
            mx += p.x;
            my += p.y;
        }
        lc.x = mx / static_cast<double>(lc.points.size());
        lc.y = my / static_cast<double>(lc.points.size());
    }
}

}  // namespace

void RailTraffic::build(const RoadMap& map, const std::vector<DeckLine>& bridges,
                        const std::vector<std::array<float, 2>>& stations,
                        const std::vector<std::vector<float>>& platforms) {
    tracks.clear();
    nodes.clear();
    trains.clear();
    crossings.clear();
    crossing_closed.clear();
    occupancy.clear();
    node_keys_.clear();
    started = 0;
    parked_placed = 0;

    cut_tracks(*this, rail_lines(map, bridges));
    set_running_directions(tracks);
    place_stops(*this, stations, platforms);
    join_crossings(*this, crossing_candidates(tracks, map));

    // Sized last, when the counts are final: one open flag per crossing and one empty list per
    // track.
    crossing_closed.assign(crossings.size(), 0);
    occupancy.assign(tracks.size(), {});
    node_keys_.clear();
}

}  // namespace kvo
