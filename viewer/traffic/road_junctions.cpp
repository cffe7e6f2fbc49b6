// What happens where lanes meet: the next lane, the turn path to it, and who
// goes first.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "traffic/road_traffic.hpp"

namespace kvo {

namespace {

// Decides how a car gets from the end of one lane to the start of the next, and whether it may go
// now. plan_turn takes a next lane, or has choose_next_lane draw one, and stores a curve, points
// along it, its length and a speed in the car. paths_conflict compares those points for two cars,
// so both need a planned turn before may_enter or must_yield can find a conflict. may_enter looks
// at cars already in the junction, must_yield also at those approaching; both read node_cars and
// change nothing.
constexpr double kPi = 3.14159265358979323846;

// With x north and y east a positive value means b points to the right of a.
double cross(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

}  // namespace

// Draws a random lane out of the end node, then settles on the lane of that road whose index is
// nearest to the current one, so a road offering three lanes is three times as likely as one with
// a single lane. Turning back on the same road is left for when no other road leads on; -1 means
// there is nowhere to go.
std::int32_t RoadTraffic::choose_next_lane(std::int32_t lane) {
    if (!valid_lane(lane)) return -1;
    const Lane& from = lanes[lane];
    const std::vector<std::int32_t>& out = nodes[from.end_node].outgoing;
    std::vector<std::int32_t> other, same;
    for (const std::int32_t c : out) {
        if (lanes[c].road == from.road) {
            same.push_back(c);
        } else if (!nodes[lanes[c].end_node].outgoing.empty()) {
            other.push_back(c);  // a lane into a dead end is no choice
        }
    }
    const std::vector<std::int32_t>& pick = other.empty() ? same : other;
    if (pick.empty()) return -1;
    const double u = rng.unit();
    // The modulo keeps k in range should u come out as 1.0: with three lanes floor gives 3, which
    // wraps to 0.
    const std::size_t k = static_cast<std::size_t>(std::floor(u * static_cast<double>(pick.size()))) % pick.size();
    const std::uint32_t road = lanes[pick[k]].road;
    std::int32_t best = -1;
    int best_gap = 0;
    for (const std::int32_t c : pick) {
        if (lanes[c].road != road) continue;
        const int gap = std::abs(lanes[c].index - from.index);
        if (best < 0 || gap < best_gap) {
            best = c;
            best_gap = gap;
        }
    }
    return best;
}

// Returns the speed for the turn, or 0.0 with next_lane at -1 when there is no lane to turn into.
// The curve and its points then keep their old values, so next_lane has to be checked before they
// are used.
double RoadTraffic::plan_turn(Car& car, std::int32_t next) {
    if (next < 0) next = choose_next_lane(car.lane);
    car.next_lane = valid_lane(next) ? next : -1;
    if (car.next_lane < 0 || !valid_lane(car.lane)) {
        car.next_lane = -1;
        return 0.0;
    }
    const Lane& from = lanes[car.lane];
    const Lane& to = lanes[car.next_lane];
    const LanePoint a = polyline_point_at(from, from.length);
    const LanePoint b = polyline_point_at(to, 0.0);
    const double dist = std::hypot(b.x - a.x, b.y - a.y);
    // The clamp keeps rounding from pushing the dot product past 1, where acos gives NaN. For a
    // right angle with the ends 10 m apart the arc radius is 7.07 m and h about 3.9 m.
    const double theta = std::acos(std::clamp(a.tx * b.tx + a.ty * b.ty, -1.0, 1.0));
    // Control length of a circular arc through both ends; straight on, a third.
    const double h = theta > 0.05
                         ? (dist / 2.0) / std::max(0.05, std::sin(theta / 2.0)) * (4.0 / 3.0) * std::tan(theta / 4.0)
                         : 0.33 * dist;
    car.turn = {TrafficPoint{a.x, a.y}, TrafficPoint{a.x + h * a.tx, a.y + h * a.ty},
                TrafficPoint{b.x - h * b.tx, b.y - h * b.ty}, TrafficPoint{b.x, b.y}};

    double prev_x = a.x, prev_y = a.y;
    double dir_x = a.tx, dir_y = a.ty;
    double length = 0.0, k_max = 0.0;
    car.turn_points[0] = {static_cast<float>(a.x), static_cast<float>(a.y)};
    for (int i = 1; i <= 16; ++i) {
        const BezierPoint p = bezier_point(car.turn, i / 16.0);
        const double chord = std::hypot(p.x - prev_x, p.y - prev_y);
        // The remainder wraps the difference, so a heading going from 3.1 to -3.1 rad counts as
        // 0.08 and not 6.2. Divided by the chord it estimates the curvature; a maximum of 0.1 per
        // metre gives sqrt(22), about 4.7 m/s.
        const double change = std::fabs(std::remainder(std::atan2(p.dy, p.dx) - std::atan2(dir_y, dir_x), 2.0 * kPi));
        if (chord > 1e-6) k_max = std::max(k_max, change / chord);
        length += chord;
        const double dl = std::max(1e-9, std::hypot(p.dx, p.dy));
        dir_x = p.dx / dl;
        dir_y = p.dy / dl;
        prev_x = p.x;
        prev_y = p.y;
        // Every second sample is kept, which together with the start fills turn_points 0 to 8.
        if (i % 2 == 0) car.turn_points[i / 2] = {static_cast<float>(p.x), static_cast<float>(p.y)};
    }
    car.turn_length = std::max(0.5, length);
    // A lateral acceleration of 2.2 m/s², never below 2.5 m/s.
    car.turn_speed = std::min(to.speed, std::max(2.5, std::sqrt(2.2 / std::max(1e-4, k_max))));
    return car.turn_speed;
}

bool RoadTraffic::paths_conflict(const Car& a, const Car& b) const {
    if (a.next_lane < 0 || b.next_lane < 0 || a.lane == b.lane) return false;
    if (a.next_lane == b.next_lane) return true;
    auto first = [](const Car& c) {
        if (!c.in_junction) return 0;
        // Leaves out the part already driven but keeps one point behind the car: 6 m into a 12 m
        // turn, 4 - 1 gives point 3.
        const double k = std::trunc(8.0 * c.s / std::max(0.1, c.turn_length)) - 1.0;
        return static_cast<int>(std::clamp(std::isfinite(k) ? k : 0.0, 0.0, 8.0));
    };
    const int ka = first(a);
    const int kb = first(b);
    struct Box {
        float x0, x1, y0, y1;
    };
    auto box = [](const Car& c, int k0) {
        Box r{c.turn_points[k0].x, c.turn_points[k0].x, c.turn_points[k0].y, c.turn_points[k0].y};
        for (int k = k0; k <= 8; ++k) {
            r.x0 = std::min(r.x0, c.turn_points[k].x);
            r.x1 = std::max(r.x1, c.turn_points[k].x);
            r.y0 = std::min(r.y0, c.turn_points[k].y);
            r.y1 = std::max(r.y1, c.turn_points[k].y);
        }
        return r;
    };
    const Box ba = box(a, ka), bb = box(b, kb);
    // Boxes more than 3.4 m apart on one axis cannot hold two points closer than that, so the
    // pairwise test, with 11.56 as 3.4 squared, is not needed.
    if (bb.x0 - ba.x1 > 3.4f || ba.x0 - bb.x1 > 3.4f || bb.y0 - ba.y1 > 3.4f || ba.y0 - bb.y1 > 3.4f) return false;
    for (int i = ka; i <= 8; ++i) {
        for (int j = kb; j <= 8; ++j) {
            const double dx = static_cast<double>(a.turn_points[i].x) - b.turn_points[j].x;
            const double dy = static_cast<double>(a.turn_points[i].y) - b.turn_points[j].y;
            if (dx * dx + dy * dy < 11.56) return true;
        }
    }
    return false;
}

bool RoadTraffic::may_enter(std::int32_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= cars.size()) return false;
    const Car& c = cars[i];
    if (!valid_lane(c.lane)) return false;
    const std::int32_t node = lanes[c.lane].end_node;
    if (nodes[node].degree <= 2) return true;
    if (static_cast<std::size_t>(node) >= node_cars.size()) return true;
    for (const std::int32_t oi : node_cars[node]) {
        const Car& o = cars[oi];
        if (o.id == c.id || !o.in_junction || !valid_lane(o.lane) || lanes[o.lane].end_node != node) continue;
        if (!paths_conflict(c, o)) continue;
        // A car that entered but has not moved, or that is well into a turn
        // onto the same lane, does not block.
        if (o.s > 0.0 && (o.next_lane != c.next_lane || o.s <= 6.5)) return false;
    }
    return true;
}

// True when car i should hold before its junction. Each conflicting car is tested for being
// inside, then by arrival time, lane count, side and waiting time; the first one with priority
// decides.
bool RoadTraffic::must_yield(std::int32_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= cars.size()) return false;
    const Car& c = cars[i];
    if (!valid_lane(c.lane)) return false;
    const Lane& L = lanes[c.lane];
    const std::int32_t node = L.end_node;
    if (nodes[node].degree <= 2) return false;
    const double rem = L.length - c.s;
    if (rem > 35.0) return false;
    if (static_cast<std::size_t>(node) >= node_cars.size()) return false;
    // In its last metre a car not yet yielding stops minding approaching cars, and after 12 s of
    // waiting so does a yielding one. Cars inside the junction still hold it.
    const bool consider_approaching = (rem >= 1.0 || c.yielding) && c.wait < 12.0;
    const LanePoint e = polyline_point_at(L, L.length);
    const double v = c.speed;
    for (const std::int32_t oi : node_cars[node]) {
        const Car& o = cars[oi];
        if (o.id == c.id || !valid_lane(o.lane)) continue;
        const Lane& Lo = lanes[o.lane];
        if (Lo.end_node != node || Lo.road == L.road) continue;
        if (!paths_conflict(c, o)) continue;
        if (o.in_junction) return true;
        if (!consider_approaching) continue;
        const double orem = Lo.length - o.s;
        if (orem > 35.0) continue;
        bool front = true;
        if (static_cast<std::size_t>(o.lane) < lane_cars.size()) {
            for (const std::int32_t qi : lane_cars[o.lane])
                if (cars[qi].s > o.s) front = false;
        }
        if (!front) continue;
        if (o.speed < 1.0 && !o.yielding) continue;
        // With c 20 m away at 10 m/s, thus 2 s, a car needing 6 s is ignored. The floor of 2 m/s
        // avoids dividing by zero for a standing car.
        if (orem / std::max(2.0, o.speed) > 3.0 + rem / std::max(2.0, v)) continue;  // o arrives over 3 s later
        if (Lo.road_lanes < L.road_lanes) continue;
        if (Lo.road_lanes == L.road_lanes) {
            const LanePoint oe = polyline_point_at(Lo, Lo.length);
            // Heading north, e is (1, 0); a lane that ends 10 m further east gives 10, so its car
            // comes from the right.
            const bool from_right = cross(e.tx, e.ty, oe.x - e.x, oe.y - e.y) > 0.0;
            if (!from_right) {
                // Only a car turning left gives way to oncoming traffic that
                // does not turn left.
                bool left_across = e.tx * oe.tx + e.ty * oe.ty < -0.7 && valid_lane(c.next_lane) &&
                                         valid_lane(o.next_lane);
                if (left_across) {
                    const LanePoint cn = polyline_point_at(lanes[c.next_lane], 0.0);
                    const LanePoint on = polyline_point_at(lanes[o.next_lane], 0.0);
                    left_across = cross(e.tx, e.ty, cn.tx, cn.ty) < -0.3 && cross(oe.tx, oe.ty, on.tx, on.ty) >= -0.3;
                }
                if (!left_across) continue;
            }
        }
        if (!o.yielding) return true;
        // Both hold: the longer wait goes first; within half a second the
        // older car (smaller id).
        if (c.wait > o.wait + 0.5) continue;
        if (std::fabs(c.wait - o.wait) <= 0.5 && c.id < o.id) continue;
        return true;
    }
    return false;
}

}  // namespace kvo
