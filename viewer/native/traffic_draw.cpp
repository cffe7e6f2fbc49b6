/*
 * Turns simulated cars and trains into flat instance records that can be drawn directly. The car
 * path is step_cars, which advances the simulation and builds the records under one lock;
 * traffic_step runs it on the caller's thread, while traffic_parts runs it in a background task
 * and returns the buckets of the last finished one. trains_step does the same for trains and
 * leaves the crossing states for the next car step to pick up. The lock order is the traffic
 * mutex, then the crossing mutex; the trains mutex is held alone.
 */
#include "native/traffic_draw.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "util/number_text.hpp"

namespace kvo {
namespace {

struct V3 {
    double x = 0, y = 0, z = 0;
};

V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double norm(V3 a) { return std::sqrt(dot(a, a)); }
// For forward north (0, 0, -1) and up (0, 1, 0) this gives (1, 0, 0), east, so cross(f, up) is the
// vehicle's right side.
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// Rows of the 3 x 4 transform with basis columns F, U, R and origin P, then
// the four model values.
void put_record(std::vector<float>& out, V3 f, V3 u, V3 r, V3 p, double v12, double v13, double v14, double v15) {
    // The position lands at indices 3, 7 and 11 and v13 at 13. parts_task reads x, z and the style
    // back from these slots, so the two must change together.
    const double values[kInstanceValues] = {f.x, u.x, r.x, p.x, f.y, u.y, r.y, p.y,
                                            f.z, u.z, r.z, p.z, v12, v13, v14, v15};
    for (const double v : values) out.push_back(static_cast<float>(v));
}

// The frame time the simulations are given: a number from 0 to 0.1 s.
double frame_dt(double dt) { return std::isfinite(dt) ? std::clamp(dt, 0.0, 0.1) : 0.0; }

// The 1e8 limit applies to the viewer's point only; the other numbers just have to be finite.
bool usable(double x, double z, std::initializer_list<double> more) {
    if (!std::isfinite(x) || !std::isfinite(z) || std::hypot(x, z) > 1e8) return false;
    for (const double v : more)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

TrafficDraw::~TrafficDraw() {
    // Waiting, unlike get(), does not rethrow an exception the task stored, so none can leave the
    // destructor.
    if (parts_task_.valid()) parts_task_.wait();
}

void TrafficDraw::replace_cars(RoadTraffic cars) {
    MutexLock lock(traffic_mutex_);
    traffic_ = std::move(cars);
}

void TrafficDraw::replace_trains(RailTraffic trains) {
    MutexLock lock(trains_mutex_);
    trains_ = std::move(trains);
}

std::vector<float> TrafficDraw::traffic_step(const Terrain* terrain, double dt, double x, double z, double r,
                                             double near) {
    return step_cars(terrain, dt, x, z, r, near).records;
}

TrafficDraw::CarStep TrafficDraw::step_cars(const Terrain* terrain, double dt, double x, double z, double r,
                                            double near) {
    CarStep out;
    if (!terrain || !usable(x, z, {r, near})) return out;
    MutexLock lock(traffic_mutex_);
    {
        MutexLock crossing(crossing_mutex_);
        if (crossings_changed_) {
            // Must come before the step so that cars meet the latest crossing states; the flag
            // spares the copy when nothing new was posted.
            traffic_.crossing_closed = pending_crossings_;
            crossings_changed_ = false;
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    traffic_.step(frame_dt(dt), -z, x, r, kCarLimit);
    const auto t1 = std::chrono::steady_clock::now();
    // Only the simulation step is timed, not the record building. Counting in nanoseconds keeps
    // fractions: 1500 ns adds 1.5 us.
    step_time_us_ += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1000.0;
    ++step_count_;

    // Near cars first, each group in car order.
    const std::size_t count = traffic_.cars.size();
    std::vector<RoadTraffic::CarPose> poses(count);
    std::vector<std::uint32_t> order;
    order.reserve(count);
    std::vector<std::uint32_t> far;
    for (std::size_t i = 0; i < count; ++i) {
        poses[i] = traffic_.car_pose(traffic_.cars[i]);
        // Pose x is north and pose y is east, so north minus (-z) becomes a sum. With the viewer
        // at x = 50, z = -90, a car at north 100, east 50 is 10 m away.
        const bool is_near = std::hypot(poses[i].x + z, poses[i].y - x) < near;
        (is_near ? order : far).push_back(static_cast<std::uint32_t>(i));
    }
    out.near = order.size();
    // Atomic because traffic_near reads it without the lock while a parts task may be storing it.
    near_cars_.store(static_cast<std::int64_t>(out.near));
    order.insert(order.end(), far.begin(), far.end());

    out.records.reserve(count * kInstanceValues);
    for (const std::uint32_t i : order) {
        const RoadTraffic::CarPose& p = poses[i];
        const RoadTraffic::Car& car = traffic_.cars[i];
        const double sh = std::sin(p.heading), ch = std::cos(p.heading);
        V3 pos{p.y, p.height, -p.x};
        V3 up;
        if (std::isfinite(p.height)) {
            // Perpendicular to the travel direction (sh, grade, -ch). Heading 0 with grade 0.1
            // gives up along (0, 1, 0.1), so the car points north and climbs.
            up = V3{-p.grade * sh, 1.0, p.grade * ch} * (1.0 / std::sqrt(1.0 + p.grade * p.grade));
        } else {
            // A pose without a finite height rests on the terrain. The sample's height and normal
            // count downward, hence the negated signs.
            const TerrainSample s = terrain->sample(p.x, p.y);
            pos.y = -s.height;
            up = V3{s.normal_e, -s.normal_d, -s.normal_n};
        }
        const V3 f0{sh, 0.0, -ch};
        // Removing the part along up tilts the level heading into the slope and keeps the basis
        // perpendicular; the next line restores unit length.
        V3 f = f0 - up * dot(f0, up);
        f = f * (1.0 / norm(f));
        put_record(out.records, f, up, cross(f, up), pos, car.variant, car.style, car.factor, p.braking ? 1.0 : 0.0);
    }
    return out;
}

std::vector<std::vector<float>> TrafficDraw::traffic_parts(std::shared_ptr<const Terrain> terrain, double dt,
                                                           double x, double z, double r, double near, double hi,
                                                           std::int64_t styles) {
    const std::int64_t s = std::max<std::int64_t>(styles, 1);
    if (s > kMaxStyleBuckets || !usable(x, z, {r, near, hi})) return {};
    // A frame time below zero or not a number adds nothing: it must not eat
    // the time of the frames around it.
    if (std::isfinite(dt) && dt > 0) parts_dt_ += dt;
    if (parts_task_.valid() && parts_task_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // If this throws, the call ends here: no new task starts, and the time gathered so far
        // stays for the next call.
        parts_buckets_ = parts_task_.get();  // get() empties the slot, also when it throws
    }
    if (!parts_task_.valid()) {
        // The async policy matters: a deferred task would never report ready to the poll above.
        // The shared pointer keeps the terrain alive while the task runs.
        parts_task_ = std::async(std::launch::async, &TrafficDraw::parts_task, this, std::move(terrain), parts_dt_, x,
                                 z, r, near, hi, s);
        // The task got its own copy of the sum. step_cars clamps it, so 0.16 s gathered during a
        // long task advances the cars by only 0.1 s.
        parts_dt_ = 0.0;
    }
    std::vector<std::vector<float>> out(static_cast<std::size_t>(3 * s));
    for (std::size_t k = 0; k < out.size() && k < parts_buckets_.size(); ++k) out[k] = parts_buckets_[k];
    return out;
}

std::vector<std::vector<float>> TrafficDraw::parts_task(std::shared_ptr<const Terrain> terrain, double dt, double x,
                                                        double z, double r, double near, double hi,
                                                        std::int64_t styles) {
    if (parts_task_hook) parts_task_hook();
    const CarStep step = step_cars(terrain.get(), dt, x, z, r, near);
    const std::size_t s = static_cast<std::size_t>(styles);
    std::vector<std::vector<float>> buckets(3 * s);
    const std::size_t n = step.records.size() / kInstanceValues;
    for (std::size_t i = 0; i < n; ++i) {
        const float* rec = step.records.data() + i * kInstanceValues;
        const double style = std::trunc(static_cast<double>(rec[13]) + 0.5);
        // Clamped before the cast, so with 4 styles a style of 7 goes to bucket 3 and a negative
        // one to bucket 0.
        const std::size_t k = static_cast<std::size_t>(std::clamp(style, 0.0, static_cast<double>(s - 1)));
        std::size_t group = 1;
        // Near cars come first in the records, so the index alone tells them apart. With 4 styles,
        // style 2 goes to bucket 2 when near, 6 when far and 10 within hi.
        if (i < step.near) group = std::hypot(rec[3] - x, rec[11] - z) < hi ? 2 : 0;
        std::vector<float>& b = buckets[group * s + k];
        b.insert(b.end(), rec, rec + kInstanceValues);
    }
    return buckets;
}

std::string TrafficDraw::traffic_stats() {
    MutexLock lock(traffic_mutex_);
    const double mean = step_time_us_ / (step_count_ > 0 ? step_count_ : 1);
    std::string out = "core ";
    append_fixed(out, mean, 6);
    out += " us; ";
    out += traffic_.stats_text();
    step_time_us_ = 0.0;
    step_count_ = 0;
    return out;
}

std::vector<float> TrafficDraw::trains_step(const Terrain* terrain, double dt, double x, double z, double r,
                                            double near, bool parked) {
    std::vector<float> out;
    if (!terrain || !usable(x, z, {r, near})) return out;
    std::vector<RailTraffic::CarPose> poses;
    std::vector<std::uint8_t> closed;
    {
        MutexLock lock(trains_mutex_);
        // Trains keep moving out to 1500 m even when r is smaller; r alone limits which cars are
        // returned below.
        if (!parked) trains_.step(frame_dt(dt), -z, x, std::max(r, kTrainSimRadius), kMovingTrainLimit);
        poses = trains_.car_poses(-z, x, r, parked, !parked);
        closed = trains_.crossing_closed;
    }
    {
        MutexLock lock(crossing_mutex_);
        // The trains lock is already released here. A second post before the next car step
        // replaces the first, so the cars see only the newest states.
        pending_crossings_ = std::move(closed);
        crossings_changed_ = true;
    }

    std::vector<std::vector<float>> buckets(kTrainBuckets);
    for (const RailTraffic::CarPose& p : poses) {
        const double h1 = std::isfinite(p.front_height) ? p.front_height
                                                        : -terrain->sample(p.front_x, p.front_y).height;
        const double h2 = std::isfinite(p.back_height) ? p.back_height : -terrain->sample(p.back_x, p.back_y).height;
        const V3 p1{p.front_y, h1, -p.front_x}, p2{p.back_y, h2, -p.back_x};
        const double len = norm(p1 - p2);
        // Written as a negation so that a length that is not a number is skipped too.
        if (!(len >= 1e-6)) continue;
        V3 f = (p1 - p2) * (1.0 / len);
        // Turns the model end for end. The up axis stays the same, since f enters it twice, but
        // the right axis flips.
        if (p.tail) f = f * -1.0;
        // Vertical less its part along f: for f = (0.6, 0.8, 0) this is (-0.48, 0.36, 0), which
        // scales to (-0.8, 0.6, 0).
        const V3 u0 = V3{0.0, 1.0, 0.0} - f * f.y;
        const double ul = norm(u0);
        if (!(ul > 1e-9)) continue;  // a car standing on end has no up axis
        const V3 up = u0 * (1.0 / ul);
        const V3 pos = (p1 + p2) * 0.5;
        const double e = std::hypot(pos.x - x, pos.z - z);
        // Kind 2 beyond near goes to bucket 5; kinds above 5 share buckets 10 and 11, while the
        // record keeps the real kind.
        const std::size_t b = 2 * std::min<std::size_t>(p.kind, 5) + (e >= near ? 1 : 0);
        put_record(buckets[b], f, up, cross(f, up), pos, p.shade, p.lead, p.length, p.kind);
    }
    train_counts_.assign(kTrainBuckets, 0);
    std::size_t total = 0;
    for (int b = 0; b < kTrainBuckets; ++b) {
        // Counted in records, not floats, and in the order the buckets are joined below, so a
        // caller can cut the flat result apart again.
        train_counts_[static_cast<std::size_t>(b)] = static_cast<std::int32_t>(buckets[b].size() / kInstanceValues);
        total += buckets[b].size();
    }
    out.reserve(total);
    for (const std::vector<float>& b : buckets) out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::string TrafficDraw::trains_stats() {
    std::string out;
    {
        MutexLock lock(trains_mutex_);
        out = trains_.stats_text();
    }
    std::uint32_t waiting = 0;
    {
        // Taken only after the trains lock is released, so the two locks are never held together;
        // the two figures may stem from slightly different moments.
        MutexLock lock(traffic_mutex_);
        waiting = traffic_.cars_at_crossings();
    }
    out += "; cars at crossings ";
    append_integer(out, waiting);
    return out;
}

}  // namespace kvo
