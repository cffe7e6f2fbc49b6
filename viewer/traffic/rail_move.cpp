// Moving the trains: route choice, the look-ahead for curves, trains, stops and
// level crossings, speed, dwelling, reversing and removal; the car poses.
#include <algorithm>
#include <cmath>

#include "traffic/rail_traffic.hpp"

namespace kvo {

namespace {

// Each step spawns trains if due, records which stretches are occupied, closes crossings, moves
// the trains one by one, turns those that asked for it and drops the far ones. A train is a list
// of occupied tracks from rear to front, the front's travel on the last of them (progress) and a
// route of tracks still ahead. Moving extends the route, looks along it for limits and obstacles,
// sets a speed and shifts tracks from route to occupied. Occupancy names trains by index, so the
// train list must not change between filling it and the last move. The car poses are worked out
// from the same lists on request.
constexpr double kCos30 = 0.8660254037844387;
constexpr double kCos20 = 0.9396926207859084;

// Distance in travel terms on a track run in direction dir.
double travel(const RailTraffic::Track& t, std::int32_t dir, double s) { return dir == 1 ? s : t.length - s; }

}  // namespace

// Compares the heading of the track's last segment with the first segment of each track leaving
// the same node. Both need at least two points per track. Gives nothing when the index is out of
// range or no track continues closely enough.
std::optional<RailTraffic::TrackRef> RailTraffic::choose_next(const TrackRef& ref) {
    if (ref.track < 0 || static_cast<std::size_t>(ref.track) >= tracks.size()) return std::nullopt;
    const Track& T = tracks[ref.track];
    const std::size_t tn = T.xs.size();
    const bool fwd = ref.dir >= 1;
    const std::int32_t node = fwd ? T.end_node : T.start_node;
    const double hx = fwd ? T.xs[tn - 1] - T.xs[tn - 2] : T.xs[0] - T.xs[1];
    const double hy = fwd ? T.ys[tn - 1] - T.ys[tn - 2] : T.ys[0] - T.ys[1];
    const double hl = std::max(1e-9, std::hypot(hx, hy));
    struct Option {
        double a;
        TrackRef ref;
    };
    std::vector<Option> options;
    for (const std::int32_t c : nodes[node].tracks) {
        if (c == ref.track) continue;
        const Track& C = tracks[c];
        // Tracks that start and end at one node are left out, as are those of a nonzero kind.
        if (C.kind != 0 || C.start_node == C.end_node) continue;
        const std::size_t cn = C.xs.size();
        for (const std::int32_t d : {1, -1}) {
            if ((d == 1 ? C.start_node : C.end_node) != node) continue;
            // A direction of 0 may be run both ways; 1 or -1 admits only that way.
            if (C.direction != 0 && C.direction != d) continue;
            const double gx = d == 1 ? C.xs[1] - C.xs[0] : C.xs[cn - 2] - C.xs[cn - 1];
            const double gy = d == 1 ? C.ys[1] - C.ys[0] : C.ys[cn - 2] - C.ys[cn - 1];
            const double gl = std::max(1e-9, std::hypot(gx, gy));
            const double a = (hx / hl) * (gx / gl) + (hy / hl) * (gy / gl);
            // a is the cosine of the turn, so larger means straighter. A turn of 25 degrees gives
            // 0.906 and passes; 35 degrees gives 0.819 and is refused.
            if (a > kCos30) options.push_back({a, TrackRef{c, d}});
        }
    }
    if (options.empty()) return std::nullopt;
    std::stable_sort(options.begin(), options.end(), [](const Option& p, const Option& q) { return p.a > q.a; });
    // A branch within 20 degrees of the way ahead is taken three times in ten.
    if (options.size() >= 2 && options[1].a > kCos20 && rng.unit() < 0.3) return options[1].ref;
    return options[0].ref;
}

// Appends tracks until the route reaches need metres beyond the front. False means the line ends
// sooner; what was found stays in the route, and the caller treats its end as the place to stop.
bool RailTraffic::extend_route(Train& train, double need) {
    if (train.occupied.empty()) return false;
    double ahead = tracks[train.occupied.back().track].length - train.progress;
    for (const TrackRef& r : train.route) ahead += tracks[r.track].length;
    while (ahead < need) {
        const std::optional<TrackRef> next = choose_next(train.route.empty() ? train.occupied.back() : train.route.back());
        if (!next) return false;
        train.route.push_back(*next);
        ahead += tracks[next->track].length;
    }
    return true;
}

// Walks the front's track and then the route, up to reach metres, and gathers the lowest speed
// allowed now, the gap to the nearest train, a stop that has been reached and the crossings to
// close.
RailTraffic::LookAhead RailTraffic::look_ahead(std::int32_t i, double reach) const {
    LookAhead out;
    if (i < 0 || static_cast<std::size_t>(i) >= trains.size()) return out;
    const Train& train = trains[i];
    out.vlimit = train.vmax;
    if (train.occupied.empty()) return out;
    double sum = 0.0;
    const std::size_t visits = 1 + train.route.size();
    for (std::size_t v = 0; v < visits && sum < reach; ++v) {
        const TrackRef& ref = v == 0 ? train.occupied.back() : train.route[v - 1];
        const Track& t = tracks[ref.track];
        // b is where the walk enters the track and sum the distance covered before it, so a point
        // at s lies s + sum - b ahead. With the front at 900 on a 1000 m track, a point 40 m into
        // the next one is 140 m ahead.
        const double b = v == 0 ? train.progress : 0.0;

        // Curves: slow to each point's limit at 0.45 m/s² before it.
        for (std::size_t k = 0; k < t.xs.size(); ++k) {
            const double s = travel(t, ref.dir, t.dists[k]);
            const double ahead = s + sum - b;
            if (s < b || ahead > reach) continue;
            const double lim = t.speed_limits[k];
            // From v² = lim² + 2 · 0.45 · ahead: a limit of 10 m/s at 200 m allows sqrt(180 +
            // 100), about 16.7 m/s, now.
            out.vlimit = std::min(out.vlimit, std::sqrt(ahead * 0.9 + lim * lim));
        }

        if (static_cast<std::size_t>(ref.track) < occupancy.size()) {
            for (const Occupancy& o : occupancy[ref.track]) {
                if (o.train == static_cast<double>(i)) continue;
                // Run backwards, lo and hi swap roles, hence the min and max below. On a 1000 m
                // track, 200 to 300 becomes 800 to 700 in travel terms, 200 m ahead of a front at
                // 500. An overlap with the front gives a gap of 0.
                const double f = travel(t, ref.dir, o.lo), g = travel(t, ref.dir, o.hi);
                if (std::max(f, g) < b) continue;  // behind the front
                const double gap = std::max(0.0, std::min(f, g) - b) + sum;
                if (gap < out.gap) {
                    out.gap = gap;
                    out.ahead = static_cast<std::int32_t>(o.train);
                }
            }
        }

        if (train.passenger) {
            for (std::size_t j = 0; j < t.stops.size(); ++j) {
                const StopRef here{ref.track, static_cast<std::int32_t>(j)};
                if (std::find(train.visited.begin(), train.visited.end(), here) != train.visited.end()) continue;
                // How far the front still runs until the train's middle stands at the stop.
                const double l = travel(t, ref.dir, t.stops[j]) + sum - b + train.length / 2.0;
                if (l < -2.0 || l > reach + train.length / 2.0) continue;
                // From 3 m short to 2 m past counts as standing at the stop, since the braking
                // curve seldom ends exactly on it.
                if (l < 3.0) out.stop = here;
                out.vlimit = std::min(out.vlimit, std::sqrt(std::max(l, 0.0) * 0.9));
            }
        }

        // About 30 seconds' warning, but at least 250 m: at 20 m/s crossings close 600 m ahead.
        // Behind the front, the occupancy takes over keeping them closed.
        const double horizon = std::max(250.0, 30.0 * train.speed);
        for (const TrackCrossing& tc : t.crossings) {
            const double e = travel(t, ref.dir, tc.distance) + sum - b;
            if (e > -5.0 && e < horizon) out.crossings.push_back(tc.crossing);
        }
        sum += t.length - b;
    }
    return out;
}

void RailTraffic::reverse_train(Train& train) const {
    if (train.occupied.empty()) return;
    // The rear becomes the front: the entries from the front down to the
    // rear's, each run the other way.
    const Behind rear = walk_back(train, train.length);
    const std::size_t j = rear.entry;
    const double c = rear.travel;
    std::vector<TrackRef> flipped;
    for (std::size_t k = train.occupied.size(); k-- > j;) flipped.push_back({train.occupied[k].track, -train.occupied[k].dir});
    train.occupied = std::move(flipped);
    // A position c along a track is length - c when run the other way: a rear 300 m into a 1000 m
    // track becomes a front at 700. Tracks behind the old rear were left out of the flipped list.
    train.progress = tracks[train.occupied.back().track].length - c;
    // The old route led on from the other end; the next move builds a new one.
    train.route.clear();
    std::reverse(train.cars.begin(), train.cars.end());
    train.speed = 0.0;
    train.wait = 0.0;
}

// One moving train per 3000 m of kind 0 track whose middle point lies within the radius, rounded
// half up and capped by limit. 10 km gives 3, 1500 m gives 1 and 1400 m none. A track counts with
// its whole length or not at all.
std::uint64_t RailTraffic::moving_budget(double x, double y, double radius, std::uint64_t limit) const {
    double line = 0.0;
    for (const Track& t : tracks) {
        if (t.kind != 0 || t.xs.empty()) continue;
        const std::size_t mid = t.xs.size() / 2;
        if (std::hypot(t.xs[mid] - x, t.ys[mid] - y) < radius) line += t.length;
    }
    const double trains = std::floor(line / 3000.0 + 0.5);
    return std::min<std::uint64_t>(limit, std::isfinite(trains) ? static_cast<std::uint64_t>(trains) : 0);
}

void RailTraffic::step(double dt, double x, double y, double radius, std::uint64_t limit) {
    if (!std::isfinite(dt) || dt < 0.0) dt = 0.0;
    // After a long pause the trains move on by one second at most, rather than jumping.
    dt = std::min(dt, 1.0);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(radius)) return;
    if (tracks.empty()) return;
    if (!parked_placed) place_parked();

    const std::uint64_t budget = moving_budget(x, y, radius, limit);

    spawn_timer -= dt;
    // The first step spawns at once and passes true to mark it as the first; later calls come
    // about every 4 seconds of stepped time.
    if (!started || spawn_timer <= 0.0) {
        spawn_trains(x, y, radius, budget, !started);
        started = 1;
        spawn_timer = 4.0;
    }

    // Must follow spawning, so new trains are included, and precede the moves, which read it.
    // Every train therefore sees the others' stretches as they were at the start of the step.
    fill_occupancy();
    close_crossings();

    // Turning waits until all have moved, because a train's move reads the track directions of the
    // train ahead, which must still match the occupancy.
    std::vector<std::size_t> reversing;
    for (std::size_t ti = 0; ti < trains.size(); ++ti) {
        Train& t = trains[ti];
        if (t.parked || t.occupied.empty()) continue;
        if (move_train(ti, dt)) reversing.push_back(ti);
    }
    for (const std::size_t ti : reversing) reverse_train(trains[ti]);

    remove_far_trains(x, y, radius);
}

// Lays each train's length down from its front towards its rear, one stretch per track, with lo
// and hi in the track's own distance. A 300 m train 100 m into its front track covers 0 to 100
// there and, on a 500 m track behind it run forwards, 300 to 500; run backwards that is 0 to 200.
void RailTraffic::fill_occupancy() {
    occupancy.resize(tracks.size());
    for (auto& list : occupancy) list.clear();
    for (std::size_t ti = 0; ti < trains.size(); ++ti) {
        const Train& t = trains[ti];
        double rest = t.length;
        double p = t.progress;
        for (std::size_t k = t.occupied.size(); k-- > 0;) {
            const TrackRef& r = t.occupied[k];
            const double len = tracks[r.track].length;
            const double a = std::max(0.0, p - rest);
            Occupancy o;
            o.lo = r.dir == 1 ? a : len - p;
            o.hi = r.dir == 1 ? p : len - a;
            o.train = static_cast<double>(ti);
            occupancy[r.track].push_back(o);
            rest -= p;
            if (rest <= 0.0 || k == 0) break;
            p = tracks[t.occupied[k - 1].track].length;
        }
    }
}

void RailTraffic::close_crossings() {
    // Starts from all open each step; the moves then add the crossings ahead of each train.
    crossing_closed.assign(crossings.size(), 0);
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        for (const TrackCrossing& tc : tracks[ti].crossings) {
            for (const Occupancy& o : occupancy[ti]) {
                // A train on one track is enough to close a crossing shared by several. The 8 m
                // margin applies at both ends of the stretch.
                if (tc.distance > o.lo - 8.0 && tc.distance < o.hi + 8.0 && tc.crossing >= 0 &&
                    static_cast<std::size_t>(tc.crossing) < crossing_closed.size())
                    crossing_closed[tc.crossing] = 1;
            }
        }
    }
}

// Returns true when the train should turn round, which the caller does after all moves.
bool RailTraffic::move_train(std::size_t ti, double dt) {
    Train& t = trains[ti];
    bool reverse = false;
    // Braking distance from top speed at 0.45 m/s², 60 m to spare and half the train for centring
    // it at a stop. With 30 m/s and 200 m that is 1000 + 60 + 100 = 1160 m.
    const double need = t.vmax * t.vmax / 0.9 + 60.0 + 0.5 * t.length;
    const bool ok = extend_route(t, need);
    LookAhead la = look_ahead(static_cast<std::int32_t>(ti), need);
    if (!ok) {
        double to_end = tracks[t.occupied.back().track].length - t.progress;
        for (const TrackRef& r : t.route) to_end += tracks[r.track].length;
        la.gap = std::min(la.gap, to_end - 8.0);  // stop 8 m before the buffer
    }
    for (const std::int32_t c : la.crossings)
        if (c >= 0 && static_cast<std::size_t>(c) < crossing_closed.size()) crossing_closed[c] = 1;
    // Keeps 30 m to the train in front; a gap that turns negative is raised to 0 where the target
    // is set.
    if (la.ahead >= 0) la.gap -= 30.0;

    // Speed: towards what the gap, the limits and a stop allow.
    double target = 0.0;
    if (t.dwell > 0.0) {
        t.dwell -= dt;
    } else {
        // The same braking curve as for the limits: a gap of 40 m allows 6 m/s.
        target = std::min(std::sqrt(std::max(la.gap, 0.0) * 0.9), la.vlimit);
        if (la.stop && t.speed < 0.3) {
            // Without this entry the look-ahead would find the same stop again after the dwell and
            // hold the train there. Only the last six are kept, so a stop can be served again
            // later.
            t.visited.push_back(*la.stop);
            if (t.visited.size() > 6) t.visited.erase(t.visited.begin());
            t.dwell = 35.0 + 15.0 * rng.unit();
            target = 0.0;
        }
    }
    double speed = 0.0;
    if (target > t.speed) {
        const double a = t.passenger ? 0.45 : 0.25;
        const double r = t.speed / std::max(1.0, t.vmax);
        // Acceleration fades with the square of the speed share, down to a quarter. At half of top
        // speed a passenger train still gains 0.45 · 0.75, about 0.34 m/s².
        speed = std::min(target, t.speed + a * dt * std::max(1.0 - r * r, 0.25));
    } else {
        // Braking may reach 1.2 m/s², well above the 0.45 planned for, so the train can follow its
        // falling target.
        speed = std::max(target, t.speed - 1.2 * dt);
    }
    t.speed = std::max(0.0, speed);

    if (t.speed < 0.05 && t.dwell <= 0.0 && la.ahead >= 0) {
        t.wait += dt;
        // The younger of two trains facing each other gives way, as does
        // a train held by a standing train.
        const Train& o = trains[la.ahead];
        // Another train going the same way is no conflict: this one simply waits for it to move
        // on.
        bool conflict = o.parked != 0;
        for (const TrackRef& e : o.occupied) {
            if (e.track == t.occupied.back().track && e.dir == -t.occupied.back().dir) conflict = true;
            for (const TrackRef& r : t.route)
                if (e.track == r.track && e.dir == -r.dir) conflict = true;
        }
        // Of two standing trains face to face only the one with the higher id turns, so they do
        // not both reverse and meet again.
        if (conflict && t.wait > 20.0 && (o.parked || (o.speed < 0.05 && o.id < t.id))) reverse = true;
    } else if (ok || la.ahead >= 0) {
        // At the end of the line with no train ahead, wait is left alone here, since the block
        // after the move counts it.
        t.wait = 0.0;
    }

    advance(t, t.speed * dt);

    // Comes after advance, which may itself have halted the train at the end of the track.
    // Standing there for more than 15 seconds asks for a turn.
    if (!ok && la.ahead < 0) {
        if (t.speed < 0.05 && t.dwell <= 0.0) {
            t.wait += dt;
            if (t.wait > 15.0) reverse = true;
        } else {
            t.wait = 0.0;
        }
    }
    return reverse;
}

// The part of the move beyond a track's end carries over to the next: 995 + 20 on a 1000 m track
// becomes 15 on the following one. With no route left the front is held at the end and the speed
// set to 0.
void RailTraffic::advance(Train& t, double distance) const {
    t.progress += distance;
    while (t.progress > tracks[t.occupied.back().track].length) {
        if (t.route.empty()) {
            t.speed = 0.0;
            t.progress = tracks[t.occupied.back().track].length;
            break;
        }
        t.progress -= tracks[t.occupied.back().track].length;
        t.occupied.push_back(t.route.front());
        t.route.erase(t.route.begin());
    }

    // Keep the tracks that cover the train and 5 m behind it.
    double covered = t.progress;
    std::size_t keep = t.occupied.size() - 1;
    while (covered < t.length + 5.0 && keep > 0) {
        --keep;
        covered += tracks[t.occupied[keep].track].length;
    }
    t.occupied.erase(t.occupied.begin(), t.occupied.begin() + static_cast<std::ptrdiff_t>(keep));
}

void RailTraffic::remove_far_trains(double x, double y, double radius) {
    // Moving trains leave once both ends are beyond radius + 400 m.
    const double reach = radius + 400.0;
    std::size_t kept = 0;
    for (std::size_t ti = 0; ti < trains.size(); ++ti) {
        Train& t = trains[ti];
        bool gone = false;
        if (!t.parked && !t.occupied.empty()) {
            const TrackPlace f = point_behind(t, 0.0);
            const TrackPlace r = point_behind(t, t.length);
            const TrackPoint pf = track_point_at(tracks[f.track], f.distance);
            const TrackPoint pr = track_point_at(tracks[r.track], r.distance);
            gone = std::hypot(pf.x - x, pf.y - y) > reach && std::hypot(pr.x - x, pr.y - y) > reach;
        }
        if (gone) continue;
        // Closes the gaps in place and keeps the order. Indices in the occupancy are stale from
        // here until the next step refills it.
        if (kept != ti) trains[kept] = std::move(t);
        ++kept;
    }
    trains.resize(kept);
}

std::vector<RailTraffic::CarPose> RailTraffic::car_poses(double x, double y, double radius, bool parked_only,
                                                         bool moving_only) const {
    std::vector<CarPose> out;
    if (parked_only && moving_only) return out;
    // The negated comparison also turns away a radius that is not a number.
    if (!std::isfinite(x) || !std::isfinite(y) || !(radius >= 0.0)) return out;
    for (const Train& t : trains) {
        if (t.occupied.empty()) continue;
        if (parked_only && !t.parked) continue;
        if (moving_only && t.parked) continue;
        // Every car's middle lies within the train's length of its front, so
        // a train whose front is farther away has no car in reach.
        const TrackPlace head = point_behind(t, 0.0);
        const TrackPoint hp = track_point_at(tracks[head.track], head.distance);
        if (std::hypot(hp.x - x, hp.y - y) > radius + t.length) continue;
        double offset = 0.0;
        for (std::size_t i = 0; i < t.cars.size(); ++i) {
            const Car& car = t.cars[i];
            const double c = car.length;
            // A car is placed by two points at 15 and 85 percent of its length: for a 20 m car, 3
            // m and 17 m behind its front end. In curves it thus lies along the chord between
            // them.
            const TrackPlace fp = point_behind(t, offset + 0.15 * c);
            const TrackPlace bp = point_behind(t, offset + 0.85 * c);
            // Added before the distance test, so a car that is skipped still shifts those behind
            // it.
            offset += c;
            const TrackPoint f = track_point_at(tracks[fp.track], fp.distance);
            const TrackPoint b = track_point_at(tracks[bp.track], bp.distance);
            if (std::hypot((f.x + b.x) / 2.0 - x, (f.y + b.y) / 2.0 - y) > radius) continue;
            CarPose p;
            p.front_x = f.x;
            p.front_y = f.y;
            p.back_x = b.x;
            p.back_y = b.y;
            p.front_height = f.height;
            p.back_height = b.height;
            p.length = car.length;
            p.shade = car.shade;
            p.kind = car.kind;
            p.lead = car.kind == 0 && !t.parked && i == 0;
            // A single car is never the tail, and a parked train can have a tail but no lead.
            p.tail = car.kind == 0 && i + 1 == t.cars.size() && i != 0;
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace kvo
