#pragma once
// The cars and trains of the published region as the scripts draw them: one
// step per frame around the viewer's point, each vehicle returned as a
// 16-float instance record (a 3 x 4 transform row by row, basis columns
// forward F, up U and right R = F x U, then four values that select and tint
// the model), the cars optionally stepped on a worker task and sorted into
// buckets by style and distance, the trains into 12 buckets by kind and
// distance, and the statistics lines.
//
// Frame: the engine's, x east, y up, z south; the simulations run in
// (north, east) = (-z, x).
//
// Locks: the world object's own mutex is never taken here; the caller copies
// the published terrain under it and passes the copy in. `traffic_mutex`
// guards the cars and the step timing, `trains_mutex` the trains and
// `crossing_mutex` (innermost) the level-crossing states handed from the
// trains to the cars. The methods are meant for one calling thread (the
// engine's main thread); the only other thread is the parts task.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/mutex.hpp"
#include "model/terrain.hpp"
#include "traffic/rail_traffic.hpp"
#include "traffic/road_traffic.hpp"

namespace kvo {

inline constexpr std::size_t kInstanceValues = 16;
inline constexpr std::uint64_t kCarLimit = 320;
inline constexpr std::uint64_t kMovingTrainLimit = 8;
inline constexpr double kTrainSimRadius = 1500.0;
inline constexpr int kTrainBuckets = 12;
// Car styles are 0..3; more buckets than this are refused rather than made.
inline constexpr std::int64_t kMaxStyleBuckets = 256;

class TrafficDraw {
public:
    TrafficDraw() = default;
    TrafficDraw(const TrafficDraw&) = delete;
    TrafficDraw& operator=(const TrafficDraw&) = delete;
    // Waits for a running parts task first: it uses the members.
    ~TrafficDraw();

    // A publication's fresh networks, swapped in one after the other under
    // their own locks. The step state of this object carries over.
    void replace_cars(RoadTraffic cars);
    void replace_trains(RailTraffic trains);

    // Runs f on the cars (or the trains) under their lock.
    template <class F>
    auto with_cars(F&& f) {
        MutexLock lock(traffic_mutex_);
        return f(traffic_);
    }
    template <class F>
    auto with_trains(F&& f) {
        MutexLock lock(trains_mutex_);
        return f(trains_);
    }

    // Advances the cars by dt (clamped to 0 ... 0.1 s) around (x, z) with
    // simulation radius r and returns one record per car, those within `near`
    // first. Empty, stepping nothing, without a terrain or for unusable numbers.
    std::vector<float> traffic_step(const Terrain* terrain, double dt, double x, double z, double r, double near);
    // Cars within the near distance at the last car step.
    std::int64_t traffic_near() const { return near_cars_.load(); }
    // 3 x S buckets (S = max(styles, 1)) of the last finished task: near but
    // not within hi, beyond near, within near and hi, each by style. Starts a
    // task when none runs; the time of calls made while one runs goes to the
    // next. A task's exception is rethrown here once, with the slot emptied
    // and the previous buckets kept. Unusable numbers (or more than
    // kMaxStyleBuckets styles) give S empty lists (none) and start nothing.
    std::vector<std::vector<float>> traffic_parts(std::shared_ptr<const Terrain> terrain, double dt, double x,
                                                  double z, double r, double near, double hi, std::int64_t styles);
    // "core <mean step time, us> us; " + the car statistics; restarts the timing.
    std::string traffic_stats();

    // Advances the moving trains (unless parked) within at least 1500 m and
    // returns the moving (or, parked, the standing) trains' cars within r in
    // 12 buckets laid end to end: 2 min(kind, 5), + 1 beyond `near`. Posts the
    // level-crossing states for the next car step.
    std::vector<float> trains_step(const Terrain* terrain, double dt, double x, double z, double r, double near,
                                   bool parked);
    // Bucket sizes of the last trains step: empty before the first, then 12.
    std::vector<std::int32_t> trains_counts() const { return train_counts_; }
    // The train statistics + "; cars at crossings " + the count.
    std::string trains_stats();

    // Test seam: run at the start of every parts task, on its thread.
    std::function<void()> parts_task_hook;

private:
    struct CarStep {
        std::vector<float> records;
        std::size_t near = 0;
    };
    CarStep step_cars(const Terrain* terrain, double dt, double x, double z, double r, double near);
    std::vector<std::vector<float>> parts_task(std::shared_ptr<const Terrain> terrain, double dt, double x, double z,
                                               double r, double near, double hi, std::int64_t styles);

    Mutex traffic_mutex_;
    RoadTraffic traffic_ GUARDED_BY(traffic_mutex_);
    double step_time_us_ GUARDED_BY(traffic_mutex_) = 0.0;
    std::int32_t step_count_ GUARDED_BY(traffic_mutex_) = 0;

    Mutex crossing_mutex_;
    std::vector<std::uint8_t> pending_crossings_ GUARDED_BY(crossing_mutex_);
    bool crossings_changed_ GUARDED_BY(crossing_mutex_) = false;

    Mutex trains_mutex_;
    RailTraffic trains_ GUARDED_BY(trains_mutex_);

    std::vector<std::int32_t> train_counts_;
    std::atomic<std::int64_t> near_cars_{0};

    std::vector<std::vector<float>> parts_buckets_;
    double parts_dt_ = 0.0;
    // Last member: destroyed first, after the destructor has waited for it.
    std::future<std::vector<std::vector<float>>> parts_task_;
};

}  // namespace kvo
