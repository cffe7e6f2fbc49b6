#pragma once
// Bodies whose shapes take long to make (pieces of many planes) are made on
// a few worker threads of the physics service, so that the physics thread
// keeps stepping: it hands a build over, looks in on it each turn and adds
// the body in the turn its shapes are ready. A newer heavy shape waits for
// the build under way (so a body updated faster than it is made still gets
// its shapes); a removal (not one an add took the place of), a newer light
// shape or a stop cancels the build
// (its worker ends it after the hull under way).
//
// Threads: `ShapeBuild::done` is the one hand-over: the worker sets the
// result, then `done` (release); the physics thread reads the result once
// it sees `done` (acquire). The crew's queue is under its own mutex.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "service/body_world.hpp"
#include "util/mutex.hpp"

namespace kvo::world_service {

// One body's shapes being made.
struct ShapeBuild {
    world_physics::BodyWorld::EntitySpec spec;  // its pieces are let go once the shapes are made
    std::stop_source cancel;
    // Set before `done`: the shapes (null: the description gives none, or the build
    // was cancelled), or what the making threw (out of memory).
    std::shared_ptr<world_physics::BodyWorld::Shapes> shapes;
    std::exception_ptr error;
    std::atomic<bool> done{false};
};

class ShapeCrew {
public:
    // `threads` workers (at least 1); `probe`, when given, runs on the
    // worker before each build (a test holds builds up with it).
    ShapeCrew(int threads, std::function<void()> probe);
    // Cancels every build, queued or under way, and joins the workers.
    ~ShapeCrew();
    ShapeCrew(const ShapeCrew&) = delete;
    ShapeCrew& operator=(const ShapeCrew&) = delete;

    // Queues the build; builds start in the order given. A cancelled build
    // that has not started is done without being made.
    void start(std::shared_ptr<ShapeBuild> build);

private:
    void work();

    const std::function<void()> probe_;
    Mutex mutex_;
    std::condition_variable_any wake_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::deque<std::shared_ptr<ShapeBuild>> queue_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<ShapeBuild>> running_ GUARDED_BY(mutex_);
    std::vector<std::thread> threads_;  // last: everything they touch exists before they start
};

}  // namespace kvo::world_service
