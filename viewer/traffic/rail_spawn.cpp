// Making trains: moving trains on the running lines near the viewer, and the
// standing trains of the sidings and yards, once per build.
#include <algorithm>
#include <cmath>

#include "traffic/rail_traffic.hpp"

namespace kvo {

// Creates trains and lays them out on the track graph, so build must have run first. spawn_trains
// picks a spot and a direction and hands them to add_train, which draws the cars and has fill_tail
// extend the train backwards until its whole length lies on tracks. place_parked skips that path,
// since its trains fit on one track. All of them draw from the shared generator and take ids from
// next_id, so the order of calls and draws decides which trains appear.
bool RailTraffic::fill_tail(Train& train) const {
    if (train.occupied.empty()) return false;
    double covered = train.progress;
    // Collected rear to front of what is added, then put in front at once.
    std::vector<TrackRef> behind;
    TrackRef rear = train.occupied.front();
    // Asks for 5 m more than the train's length. With 50 m of progress, a 200 m train and tracks
    // of 100 m, two more tracks are added: 50, 150, 250.
    while (covered < train.length + 5.0) {
        const Track& R = tracks[rear.track];
        const std::size_t rn = R.xs.size();
        const std::int32_t node = rear.dir == 1 ? R.start_node : R.end_node;
        // Outward heading: out of the rear track through the node behind it.
        const double hx = rear.dir == 1 ? R.xs[0] - R.xs[1] : R.xs[rn - 1] - R.xs[rn - 2];
        const double hy = rear.dir == 1 ? R.ys[0] - R.ys[1] : R.ys[rn - 1] - R.ys[rn - 2];
        const double hl = std::max(1e-9, std::hypot(hx, hy));
        // The cosine to beat, about 32 degrees off straight on, so a train is not laid round a
        // sharp corner or back along a switch.
        double best = 0.85;
        bool found = false;
        TrackRef pick;
        for (const std::int32_t q : nodes[node].tracks) {
            if (q == rear.track) continue;
            const Track& Q = tracks[q];
            if (Q.start_node == Q.end_node) continue;
            const std::size_t qn = Q.xs.size();
            // m = 1 tries the track as leaving the node from its start, -1 from its end.
            for (const int m : {1, -1}) {
                if ((m == 1 ? Q.start_node : Q.end_node) != node) continue;
                const double gx = m == 1 ? Q.xs[1] - Q.xs[0] : Q.xs[qn - 2] - Q.xs[qn - 1];
                const double gy = m == 1 ? Q.ys[1] - Q.ys[0] : Q.ys[qn - 2] - Q.ys[qn - 1];
                const double gl = std::max(1e-9, std::hypot(gx, gy));
                const double a = (hx / hl) * (gx / gl) + (hy / hl) * (gy / gl);
                if (a > best) {
                    best = a;
                    found = true;
                    // The search walks away from the train's front while the train runs the other
                    // way, hence the flipped sign: a track that starts at the node is occupied
                    // with dir -1.
                    pick = {q, -m};  // runs towards the node
                }
            }
        }
        // The line ends here or only turns off too sharply. occupied has not been touched yet, so
        // the train is unchanged on failure.
        if (!found) return false;
        behind.push_back(pick);
        covered += tracks[pick.track].length;
        rear = pick;
    }
    std::reverse(behind.begin(), behind.end());
    train.occupied.insert(train.occupied.begin(), behind.begin(), behind.end());
    return true;
}

std::int32_t RailTraffic::add_train(std::int32_t track, double front, std::int32_t dir, std::uint8_t passenger,
                                    std::int32_t n, std::int32_t id, double initial_speed) {
    if (track < 0 || static_cast<std::size_t>(track) >= tracks.size()) return -1;
    Train t;
    t.cars = make_consist(rng, passenger, n);
    // The length must be complete before fill_tail, which measures against it.
    for (const Car& c : t.cars) t.length += c.length;
    t.id = static_cast<std::uint32_t>(id);
    t.passenger = passenger;
    t.parked = 0;
    t.occupied = {TrackRef{track, dir}};
    // front counts from the track's start, progress from the entry end: on a 300 m track, front
    // 120 with dir -1 gives 180.
    t.progress = dir == 1 ? front : tracks[track].length - front;
    t.speed = initial_speed;
    t.vmax = passenger ? 22.0 : 17.0;
    if (!fill_tail(t)) return -1;  // the consist's draws stay spent
    trains.push_back(std::move(t));
    return static_cast<std::int32_t>(trains.size()) - 1;
}

void RailTraffic::spawn_trains(double x, double y, double radius, std::uint64_t budget, bool first) {
    std::vector<std::int32_t> candidates;
    double total = 0.0;
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        const Track& t = tracks[ti];
        if (t.kind != 0 || t.length < 20.0 || t.xs.empty()) continue;
        const std::size_t mid = t.xs.size() / 2;
        if (std::hypot(t.xs[mid] - x, t.ys[mid] - y) > radius) continue;
        candidates.push_back(static_cast<std::int32_t>(ti));
        total += t.length;
    }
    if (candidates.empty()) return;
    // Parked trains do not count towards the budget.
    std::uint64_t moving = 0;
    for (const Train& t : trains)
        if (!t.parked) ++moving;
    for (int attempt = 0; attempt < 20 && moving < budget; ++attempt) {
        // Spent even when there is a single candidate, so the draws per attempt do not depend on
        // that.
        const double u1 = rng.unit();
        std::int32_t ti = candidates.back();
        if (candidates.size() > 1) {
            double A = u1 * total;
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                const double w = tracks[candidates[k]].length;
                // Picks a track with a chance proportional to its length. For lengths 100 and 300
                // and u1 = 0.5, A = 200 passes the first, leaves 100 and settles on the second.
                // The last candidate takes whatever rounding leaves over.
                if (A <= w || k + 1 == candidates.size()) {
                    ti = candidates[k];
                    break;
                }
                A -= w;
            }
        }
        const Track& t = tracks[ti];
        const double u2 = rng.unit();
        const double G = u2 * t.length;
        const TrackPoint P = track_point_at(t, G);
        const double e = std::hypot(P.x - x, P.y - y);
        // After the first spawning new trains appear only in the outer ring.
        if (e > radius || (!first && e < 0.7 * radius)) continue;
        bool crowded = false;
        for (const Train& o : trains) {
            if (o.parked) continue;
            // Front, middle and rear are all tested, as a long train's tail can be near while its
            // front is far off.
            for (const double behind : {0.0, o.length / 2.0, o.length}) {
                const TrackPlace place = point_behind(o, behind);
                const TrackPoint q = track_point_at(tracks[place.track], place.distance);
                if (std::hypot(q.x - P.x, q.y - P.y) < 700.0) crowded = true;
            }
            if (crowded) break;
        }
        if (crowded) continue;
        std::int32_t dir = t.direction;
        if (dir == 0) dir = rng.unit() < 0.5 ? 1 : -1;
        const bool passenger = rng.unit() < 0.45;
        const double q = rng.unit();
        // For q below 1 this gives 5 to 9 coaches or 12 to 30 wagons; q = 0.5 gives 7 or 21.
        const std::int32_t n = passenger ? static_cast<std::int32_t>(std::floor(5.0 * q)) + 5
                                         : static_cast<std::int32_t>(std::floor(19.0 * q)) + 12;
        const std::int32_t index = add_train(ti, G, dir, passenger ? 1 : 0, n, next_id, 0.0);
        // A spot without room for the tail costs an attempt and its draws, but neither an id nor a
        // place in the budget.
        if (index < 0) continue;
        ++next_id;
        ++moving;
        Train& made = trains[index];
        // Set afterwards because vmax is chosen in add_train: a passenger train starts at 13.2 m/s
        // in the first spawning and at 17.6 later.
        made.speed = made.vmax * (first ? 0.6 : 0.8);
    }
}

void RailTraffic::place_parked() {
    // Set before the switch is tested, so a disabled call also counts as done.
    parked_placed = 1;
    if (!parked_enabled) return;
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        const Track& T = tracks[ti];
        if ((T.kind != 1 && T.kind != 2) || T.length < 60.0) continue;
        if (rng.unit() > 0.6) continue;
        // The free stretch: 10 m from the ends and 12 m from any level
        // crossing, keeping the longer side of each.
        double start = 10.0, end = T.length - 10.0;
        for (const TrackCrossing& tc : T.crossings) {
            const double w = tc.distance;
            // On a 200 m track with a crossing at 60 m, the sides are 50 m and 130 m, so start
            // moves to 72 and 118 m stay free.
            if (w - start > end - w) {
                end = std::min(end, w - 12.0);
            } else {
                start = std::max(start, w + 12.0);
            }
        }
        const double free = end - start;
        if (free < 40.0) continue;
        const bool passenger = rng.unit() < 0.25;
        const std::uint32_t id = static_cast<std::uint32_t>(next_id);
        ++next_id;
        const std::vector<Car> consist = make_consist(rng, passenger ? 1 : 0, 40);
        std::size_t from = 0;
        // In four cases out of ten the locomotives stay; otherwise the cars begin after the first
        // one or, if there are two, after both.
        if (rng.unit() >= 0.4) from = consist.size() > 1 && consist[1].kind == 0 ? 2 : 1;
        const double fill = (0.4 + 0.5 * rng.unit()) * free;
        Train t;
        double taken = 0.0;
        // Takes whole cars only, up to 40 to 90 percent of the free stretch.
        for (std::size_t k = from; k < consist.size() && taken + consist[k].length <= fill; ++k) {
            t.cars.push_back(consist[k]);
            taken += consist[k].length;
        }
        // In a short stretch not even the first car may fit; the id and the draws stay spent.
        if (t.cars.empty()) continue;
        t.id = id;
        t.passenger = passenger ? 1 : 0;
        t.parked = 1;
        t.length = taken;
        t.occupied = {TrackRef{static_cast<std::int32_t>(ti), 1}};
        t.progress = start + t.length;  // the rear stands at the start of the free stretch
        trains.push_back(std::move(t));
    }
}

}  // namespace kvo
