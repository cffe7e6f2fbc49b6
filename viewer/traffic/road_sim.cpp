// The car simulation: removal, spawning around the viewer, and sub-steps of
// car following (Intelligent Driver Model) on lanes and turn paths.
#include <algorithm>
#include <cmath>
#include <limits>

#include "traffic/road_traffic.hpp"

namespace kvo {

namespace {

// Keeps a population of cars driving on the lanes near the viewer. The entry is step: it drops
// unwanted cars, tops up through spawn and add_car, then divides the time into equal calls of
// sub_step. Each sub_step has rebuild_lists index the cars by lane, turn, node and 10 m cell, sets
// speeds from leader_gap, and only then moves the cars. The lists hold indices into cars, so they
// go stale once cars are removed, until the next rebuild.
constexpr double kSubStep = 0.05;
constexpr double kCarGap = 4.5;     // a car's length for the gaps
constexpr double kNodeReach = 35.0;  // a car this close to its lane end joins the node's list

std::int64_t bucket_key(std::int64_t cx, std::int64_t cy) { return cell_key(cx, cy); }

}  // namespace

RoadTraffic::CarPose RoadTraffic::car_pose(const Car& car) const {
    CarPose p;
    if (!valid_lane(car.lane)) return p;
    double tx = 1.0, ty = 0.0;
    if (car.in_junction && valid_lane(car.next_lane)) {
        // The share of the turn driven is used directly as the curve parameter: 3 m into a 12 m
        // turn gives t = 0.25. A turn without length counts as finished.
        const double t = car.turn_length > 0.0 ? std::clamp(car.s / car.turn_length, 0.0, 1.0) : 1.0;
        const BezierPoint b = bezier_point(car.turn, t);
        p.x = b.x;
        p.y = b.y;
        tx = b.dx;
        ty = b.dy;
        const Lane& from = lanes[car.lane];
        const double h0 = polyline_point_at(from, from.length).height;
        const double h1 = polyline_point_at(lanes[car.next_lane], 0.0).height;
        // With a height at only one end, that height holds for the whole turn; with none, the
        // result stays NaN.
        p.height = std::isnan(h0) ? h1 : std::isnan(h1) ? h0 : h0 + (h1 - h0) * t;
    } else {
        const LanePoint lp = polyline_point_at(lanes[car.lane], car.s);
        p.x = lp.x;
        p.y = lp.y;
        tx = lp.tx;
        ty = lp.ty;
        p.height = lp.height;
        p.grade = lp.grade;
    }
    p.heading = std::atan2(ty, tx);
    p.braking = car.accel < -0.6 || car.speed < 0.3;
    return p;
}

namespace {

// Distance along the lane of the stop line (5 m before) of the first closed
// crossing not more than 0.5 m behind s; negative infinity when none.
double closed_stop_line(const std::vector<RoadTraffic::LaneCrossing>& list, const std::vector<std::uint8_t>& closed,
                        double s) {
    // The list is ordered by distance, so the first closed crossing that passes the tests is also
    // the nearest.
    for (const RoadTraffic::LaneCrossing& lc : list) {
        const double stop = lc.distance - 5.0;
        // For a crossing at 40 m the stop line is at 35 m: a car at 35.4 m is still held, one at
        // 35.6 m is past it and drives on.
        if (stop < s - 0.5) continue;
        if (lc.crossing < 0 || static_cast<std::size_t>(lc.crossing) >= closed.size() || closed[lc.crossing] == 0)
            continue;
        return stop;
    }
    return -std::numeric_limits<double>::infinity();
}

}  // namespace

// The offset is the way still to go before s starts to count, so a lane can be checked before the
// car is on it. With s = 0, an offset of 12 m and a closed crossing at 30 m, the gap is 25 + 12 =
// 37 m. The value 1e9 means nothing is in the way.
double RoadTraffic::crossing_gap(std::int32_t lane, double s, double offset) const {
    if (!valid_lane(lane) || static_cast<std::size_t>(lane) >= lane_crossings.size()) return 1e9;
    const double stop = closed_stop_line(lane_crossings[lane], crossing_closed, s);
    if (std::isinf(stop)) return 1e9;
    return stop - s + offset;
}

std::uint32_t RoadTraffic::cars_at_crossings() const {
    std::uint32_t count = 0;
    for (const Car& c : cars) {
        if (c.in_junction || c.speed > 0.3 || !valid_lane(c.lane)) continue;
        if (static_cast<std::size_t>(c.lane) >= lane_crossings.size()) continue;
        const double stop = closed_stop_line(lane_crossings[c.lane], crossing_closed, c.s);
        if (!std::isinf(stop) && stop - c.s < 12.0) ++count;
    }
    return count;
}

// Every candidate obstacle goes through take, which keeps the smallest gap. Positions are those of
// the last rebuild_lists, but sub_step updates speeds car by car, so cars earlier in the list
// already show their new speed.
RoadTraffic::Leader RoadTraffic::leader_gap(std::int32_t i) const {
    Leader best;
    if (i < 0 || static_cast<std::size_t>(i) >= cars.size() || static_cast<std::size_t>(i) >= poses.size()) return best;
    // The per-lane lists are those of the current sub-step.
    if (lane_cars.size() < lanes.size() || turn_cars.size() < lanes.size()) return best;
    const Car& c = cars[i];
    if (!valid_lane(c.lane)) return best;
    const CarPose& p = poses[i];
    auto take = [&best](double gap, double speed) {
        if (gap < best.gap) {
            best.gap = gap;
            best.speed = speed;
        }
    };

    // Cars beside on other lanes, where lanes merge or cross; ignored after
    // 8 s of waiting so that mutual blocking dissolves.
    if (c.wait < 8.0) {
        const double ch = std::cos(p.heading), sh = std::sin(p.heading);
        const std::int64_t cx = cell_of(p.x, 10.0), cy = cell_of(p.y, 10.0);
        for (int di = -1; di <= 1; ++di) {
            for (int dj = -1; dj <= 1; ++dj) {
                const std::int64_t key = bucket_key(cx + di, cy + dj);
                // Index -1 sorts before every car index, so the search lands on the cell's first
                // entry. The 3 x 3 cells of 10 m cover the 10 m looked ahead below.
                auto it = std::lower_bound(buckets.begin(), buckets.end(), std::make_pair(key, std::int32_t{-1}));
                for (; it != buckets.end() && it->first == key; ++it) {
                    const std::int32_t oi = it->second;
                    if (oi == i || static_cast<std::size_t>(oi) >= poses.size()) continue;
                    const Car& o = cars[oi];
                    const CarPose& q = poses[oi];
                    // Cars on the same lane and cars in junctions are left to the per-lane lists
                    // further down.
                    if (o.lane == c.lane || c.in_junction || o.in_junction) continue;
                    if (std::isnan(p.height) != std::isnan(q.height)) continue;
                    if (!std::isnan(p.height) && std::fabs(p.height - q.height) > 2.5) continue;
                    const double delta = q.heading - p.heading;
                    const double cd = std::cos(delta);
                    // Headings more than about 35 degrees apart do not count as merging.
                    if (cd < 0.82) continue;
                    const double dx = q.x - p.x, dy = q.y - p.y;
                    const double ahead = dx * ch + dy * sh;
                    const double side = std::fabs(dx * sh - dy * ch);
                    // Half a car's width plus 1 m, widened as the other car stands at an angle:
                    // 1.9 m when parallel, about 3 m at 30 degrees.
                    const double tolerance = (1.8 + 4.5 * std::fabs(std::sin(delta))) / 2.0 + 1.0;
                    if (ahead > 10.0 || ahead < -4.5 || side > tolerance) continue;
                    if (ahead <= 0.3) {
                        // Side by side: the younger car holds.
                        if (o.id < c.id && best.gap > 0.1) {
                            best.gap = 0.1;
                            best.speed = 0.0;
                        }
                        continue;
                    }
                    double vl = o.speed * cd;
                    const double oh = std::cos(q.heading), os = std::sin(q.heading);
                    if (dx * oh + dy * os < -0.3 && std::fabs(dx * os - dy * oh) < tolerance) {
                        // Each is ahead of the other: the older car goes.
                        if (c.id < o.id) continue;
                        vl = 0.0;
                    }
                    // Takes off half of each car's length, the other's projected on this heading,
                    // and 0.4 m spare: parallel cars 8 m apart leave 8 - 4.5 - 0.4 = 3.1 m.
                    take(ahead - (std::fabs(cd) + 1.0) * 2.25 - 0.4, vl);
                }
            }
        }
    }

    const Lane& L = lanes[c.lane];
    const std::int32_t N = c.next_lane;
    const bool has_next = valid_lane(N);
    if (c.in_junction) {
        if (has_next) {
            take(crossing_gap(N, 0.0, c.turn_length - c.s), 0.0);
            for (const std::int32_t oi : turn_cars[N]) {
                const Car& o = cars[oi];
                if (o.id != c.id && o.s > c.s) take(o.s - c.s - kCarGap, o.speed);
            }
            // Joins the rest of the turn to the position on the next lane: 4 m into a 12 m turn
            // with a car at 6 m gives 12 - 4 + 6 - 4.5 = 9.5 m.
            for (const std::int32_t oi : lane_cars[N]) take(c.turn_length - c.s + cars[oi].s - kCarGap, cars[oi].speed);
        }
        return best;
    }
    for (const std::int32_t oi : lane_cars[c.lane]) {
        const Car& o = cars[oi];
        if (o.s > c.s) take(o.s - c.s - kCarGap, o.speed);
    }
    take(crossing_gap(c.lane, c.s, 0.0), 0.0);
    // Real gaps are far below the 1e9 that stands for none, so any obstacle found up to here ends
    // the search before the lane end is considered.
    if (best.gap < 1e8) return best;

    const double rem = L.length - c.s;
    if (!has_next) return {rem - 1.0, best.speed};  // stop 1 m before a dead end
    take(crossing_gap(N, 0.0, c.turn_length + rem), 0.0);
    if (c.yielding) return {rem - 0.5, best.speed};  // hold 0.5 m before the lane end
    for (const std::int32_t oi : turn_cars[N]) take(cars[oi].s + rem - kCarGap, cars[oi].speed);
    for (const std::int32_t oi : lane_cars[N]) take(cars[oi].s + rem + c.turn_length - kCarGap, cars[oi].speed);
    best.gap = std::min(best.gap, 1e9);
    return best;
}

void RoadTraffic::add_car(std::int32_t lane, double s, double speed, std::int32_t id) {
    Car c;
    c.id = id;
    c.lane = lane;
    c.s = s;
    c.speed = speed;
    c.next_lane = -1;
    c.accel = 0.0;
    c.turn_speed = 14.0;
    // The lane must be set before this call. The three draws follow in separate statements, which
    // fixes their order and keeps runs with the same generator state repeatable.
    plan_turn(c, -1);
    const double u1 = rng.unit();
    const double u2 = rng.unit();
    const double u3 = rng.unit();
    c.variant = static_cast<float>(u1);
    c.factor = static_cast<float>(0.97 + 0.06 * u2);
    // Shares of the styles: 30 % for 3, 30 % for 0, 25 % for 1 and 15 % for 2.
    c.style = u3 < 0.3 ? 3 : u3 < 0.6 ? 0 : u3 < 0.85 ? 1 : 2;
    cars.push_back(c);
}

// Picks a lane with a chance in proportion to its length, then a uniform point on it, so each
// metre of the candidate lanes is equally likely. A failed try is not repeated, so fewer cars than
// the budget may result.
void RoadTraffic::spawn(double x, double y, double radius, std::uint64_t budget_cars, bool initial) {
    if (lanes.empty()) return;
    std::vector<std::int32_t> candidates;
    std::vector<double> running;
    double total = 0.0;
    for (std::size_t l = 0; l < lanes.size(); ++l) {
        const Lane& lane = lanes[l];
        if (lane.xs.empty()) continue;
        const std::size_t mid = lane.xs.size() / 2;
        if (std::hypot(lane.xs[mid] - x, lane.ys[mid] - y) <= radius) {
            candidates.push_back(static_cast<std::int32_t>(l));
            total += lane.length;
            running.push_back(total);
        }
    }
    if (candidates.empty()) return;
    // The first fill tries 8 times per car (kept within 32 bits), later rounds 40 times.
    const std::uint64_t attempts = initial ? std::min<std::uint64_t>(budget_cars, 0x0fffffff) * 8 : 40;
    for (std::uint64_t a = 0; a < attempts; ++a) {
        if (cars.size() >= budget_cars) break;
        const double u1 = rng.unit();
        // With lanes of 100 m and 300 m, running is {100, 400}; a draw of 0.5 gives 200 and picks
        // the second lane.
        const auto pick = std::upper_bound(running.begin(), running.end(), u1 * total);
        const std::size_t k = pick == running.end() ? running.size() - 1 : static_cast<std::size_t>(pick - running.begin());
        const std::int32_t li = candidates[k];
        const Lane& lane = lanes[li];
        const double u2 = rng.unit();
        const double t = u2 * lane.length;
        const LanePoint P = polyline_point_at(lane, t);
        const double e = std::hypot(P.x - x, P.y - y);
        // After the first fill, cars only appear in the outer part of the circle.
        if (!(e <= radius && (initial || e >= 0.45 * radius))) continue;
        bool free = true;
        for (std::size_t j = 0; j < cars.size() && free; ++j) {
            const Car& o = cars[j];
            // add_car appends no pose, so cars added in this round lie beyond the end of poses and
            // have theirs computed here.
            const CarPose q = j < poses.size() ? poses[j] : car_pose(o);
            if (std::hypot(q.x - P.x, q.y - P.y) < 9.0) free = false;
            if (o.lane == li && !o.in_junction && std::fabs(o.s - t) < 25.0) free = false;
        }
        if (!free) continue;
        add_car(li, t, 0.8 * lane.speed, next_id);
        ++next_id;
    }
}

void RoadTraffic::rebuild_lists() {
    lane_cars.resize(lanes.size());
    turn_cars.resize(lanes.size());
    node_cars.resize(nodes.size());
    for (auto& l : lane_cars) l.clear();
    for (auto& l : turn_cars) l.clear();
    for (auto& l : node_cars) l.clear();
    poses.resize(cars.size());
    buckets.clear();
    for (std::size_t i = 0; i < cars.size(); ++i) {
        poses[i] = car_pose(cars[i]);
        buckets.emplace_back(bucket_key(cell_of(poses[i].x, 10.0), cell_of(poses[i].y, 10.0)), static_cast<std::int32_t>(i));
    }
    std::sort(buckets.begin(), buckets.end());
    for (std::size_t i = 0; i < cars.size(); ++i) {
        const Car& c = cars[i];
        if (!valid_lane(c.lane)) continue;
        const auto ci = static_cast<std::int32_t>(i);
        const std::int32_t node = lanes[c.lane].end_node;
        if (c.in_junction) {
            if (valid_lane(c.next_lane)) turn_cars[c.next_lane].push_back(ci);
            // A turning car keeps the lane it came from until the turn ends, so it stays listed at
            // the node it is crossing.
            node_cars[node].push_back(ci);
        } else {
            lane_cars[c.lane].push_back(ci);
            if (lanes[c.lane].length - c.s < kNodeReach) node_cars[node].push_back(ci);
        }
    }
}

// Works in two passes: the first sets all speeds while positions stay as the lists and poses have
// them, the second moves the cars. Moving within the first pass would mix old and new positions in
// the gaps.
void RoadTraffic::sub_step(double h) {
    rebuild_lists();

    for (std::size_t i = 0; i < cars.size(); ++i) {
        Car& c = cars[i];
        if (!valid_lane(c.lane)) continue;
        const Lane& L = lanes[c.lane];
        double v0 = L.speed;
        bool yielding = false;
        if (c.next_lane >= 0) {
            if (c.in_junction) {
                v0 = std::min(v0, c.turn_speed);
            } else {
                const double rem = L.length - c.s;
                // The speed from which 1.5 m/s² of braking reaches the turn speed at the lane end.
                v0 = std::min(v0, std::sqrt(3.0 * std::max(rem, 0.0) + c.turn_speed * c.turn_speed));
                if (rem < kNodeReach) yielding = must_yield(static_cast<std::int32_t>(i));
            }
        }
        const bool was_yielding = c.yielding != 0;
        // Must be set before leader_gap, which reads it to hold the car at the lane end; the old
        // value is kept for the wait rule below.
        c.yielding = yielding ? 1 : 0;
        const Leader ld = leader_gap(static_cast<std::int32_t>(i));
        // Intelligent Driver Model: 1.4 m/s² up, 2.2 m/s² comfortable braking,
        // 1.3 s time gap, 2 m jam distance; the divisor is 2 sqrt(1.4 * 2.2).
        const double v = c.speed;
        // The wanted gap. Following at an equal 10 m/s it is 2 + 13 = 15 m; closing in on a
        // standing car at 10 m/s it is about 43.5 m. The inner maximum keeps a faster leader from
        // pushing it below 2 m.
        const double s_star = 2.0 + std::max(0.0, 1.3 * v + v * (v - ld.speed) / 3.509985754956849);
        const double free_ratio = std::max(v, 0.0) / std::max(0.1, v0);
        // The floor turns zero and negative gaps into very hard braking, which is then limited to
        // 9 m/s².
        const double gap_ratio = s_star / std::max(0.05, ld.gap);
        double a = 1.4 * (1.0 - free_ratio * free_ratio * free_ratio * free_ratio - gap_ratio * gap_ratio);
        a = std::max(a, -9.0);
        c.accel = a;
        c.speed = std::max(0.0, v + a * h);
        if (c.speed < 0.5) {
            c.wait += h;
        } else if (!was_yielding) {
            c.wait = 0.0;
        }
    }

    for (std::size_t i = 0; i < cars.size(); ++i) {
        Car& c = cars[i];
        if (!valid_lane(c.lane)) continue;
        c.s += c.speed * h;
        if (c.in_junction) {
            if (c.s >= c.turn_length) {
                c.in_junction = 0;
                c.lane = c.next_lane;
                c.wait = 0.0;
                // The overshoot carries over: 12.2 m on a 12 m turn becomes 0.2 m on the new lane.
                // plan_turn comes last, once lane and s describe the new lane.
                c.s -= c.turn_length;
                plan_turn(c, -1);
            }
        } else {
            const double length = lanes[c.lane].length;
            if (c.s >= length) {
                if (c.next_lane >= 0 && may_enter(static_cast<std::int32_t>(i))) {
                    c.in_junction = 1;
                    c.s -= length;
                } else {
                    // Pinned to the lane end; a car with a next lane asks again in each sub-step.
                    c.speed = 0.0;
                    c.s = length;
                }
            }
        }
    }
}

void RoadTraffic::step(double dt, double x, double y, double radius, std::uint64_t limit) {
    if (!std::isfinite(dt) || dt < 0.0) dt = 0.0;
    dt = std::min(dt, 1.0);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(radius)) return;
    if (lanes.empty()) return;

    // Removal: far away, standing at a dead end, or stuck beyond 110 m. The
    // poses of the last sub-step move with their cars, so spawning below still
    // finds each car's own position.
    std::size_t kept = 0;
    const bool aligned = poses.size() == cars.size();
    for (std::size_t i = 0; i < cars.size(); ++i) {
        const Car& c = cars[i];
        const CarPose p = car_pose(c);
        const double d = std::hypot(p.x - x, p.y - y);
        // The 120 m beyond the spawn radius keep cars near its edge from vanishing as soon as they
        // cross it.
        bool remove = d > radius + 120.0;
        if (!remove && c.next_lane < 0 && c.speed < 0.1) {
            // Close to the viewer a car at a dead end may stand for 20 s, further off for only 1
            // s.
            remove = d <= 150.0 ? c.wait > 20.0 : c.wait > 1.0;
        } else if (!remove) {
            remove = c.wait > 25.0 && d > 110.0;
        }
        if (remove) continue;
        if (aligned) poses[kept] = poses[i];
        if (kept != i) cars[kept] = std::move(cars[i]);
        ++kept;
    }
    cars.resize(kept);
    if (aligned) poses.resize(kept);
    else poses.clear();

    respawn_timer -= dt;
    if (!started || respawn_timer <= 0.0) {
        double near_length = 0.0;
        for (const Lane& lane : lanes) {
            if (lane.xs.empty()) continue;
            const std::size_t mid = lane.xs.size() / 2;
            if (std::hypot(lane.xs[mid] - x, lane.ys[mid] - y) < radius) near_length += lane.length;
        }
        // One car per 55 m of nearby lane: 5500 m allow 100 cars, unless limit is lower. A
        // shrinking budget only stops spawning; it removes no car.
        budget = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::floor(near_length / 55.0)));
        spawn(x, y, radius, budget, !started);
        started = 1;
        respawn_timer = 0.5;
    }

    // Rounding up keeps h at or below kSubStep: 0.12 s gives 3 steps of 0.04 s. A dt of 0 still
    // runs one step, which refreshes lists and poses.
    const auto n = static_cast<std::int32_t>(std::max(1.0, std::ceil(dt / kSubStep)));
    const double h = dt / n;
    for (std::int32_t k = 0; k < n; ++k) sub_step(h);
}

}  // namespace kvo
