#pragma once
// The physics service: the host's body commands run on a physics thread of
// its own that ticks at 60 Hz, advances simulated time in fixed steps of
// 1/60 s as far as the time rate and the requested steps allow (at most 24
// steps a tick, at most 10 s owed), keeps the static world bodies around its
// bodies up to date (at most every 500 ms) and publishes body states, contact
// events and counters for the host to collect.
//
// Threads: the host calls every operation from its own thread; each takes the
// service's mutex only for an append, an erase or a copy. Commands queued
// before a tick run at that tick; the body world and everything of `Impl` are
// touched by the physics thread only. Faults escaping a command, a sync or
// the steps are reported ("physics: " and the text, once a minute per text)
// and the thread goes on.
//
// The queue of commands is bounded and coalesced (service/physics_queue.hpp):
// per body only its last shape and pose wait, a removal drops what waits for
// the body, an add after a waiting removal takes its place (the host's form
// of an update: the old body steps on until the new one is made), and at
// most 1024 impulses and other commands wait. A turn makes
// or remakes bodies for at most a time slice of 4 ms on the env's clock (at
// least one body a turn); the bodies left wait, in their place, for the
// next turn, so the simulation keeps stepping and removals apply at once.
// The shapes of a body of many planes are made on worker threads (as many
// as the env's thread budget, started with the first such body;
// service/physics_builds.hpp): its add and the commands after it wait in the
// queue until a turn finds the shapes ready and adds the body. A newer
// heavy shape of the body waits (only the newest) for the one being made,
// which is added when ready, and is made next: a body updated faster than it
// is made lags by one build and one wait at most. A removal (with no add
// after it) or a newer light shape cancels the build; an older body of the
// id steps on meanwhile.
//
// The schedule runs on the env's clock and faults go to the env's sink
// (standard error when it has none). Testing seam: `Loop` can replace the
// static sync, or leave out the thread, in which case the owner runs each
// turn with `run_turn`.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "model/fault_log.hpp"
#include "util/mutex.hpp"
#include "model/session_env.hpp"
#include "service/body_physics.hpp"

namespace kvo::world_service {

class PatchQuery;
class CommandQueue;

// What a queued command does, for the queue's rules: opaque work, or one of
// the body operations.
enum class CommandKind : std::uint8_t { work, remove, add, owner_pose, teleport, force, drive, velocity, impulse };

class PhysicsService : public world_host::IBodyPhysics {
public:
    // The physics thread's state (service/physics_impl.hpp).
    struct Impl;
    using Command = std::function<void(Impl&)>;

    // Counters of the last turn that advanced time.
    struct Stats {
        std::uint64_t bodies = 0;         // bodies the service made
        std::uint64_t world_objects = 0;  // static world solids in the body world
        std::uint64_t grounds = 0;        // regions with their terrain held
        double step_ms = 0.0;             // wall time of the turn's simulation steps
    };

    // How the loop runs; the defaults are the real 60 Hz thread.
    struct Loop {
        bool thread = true;  // false: no thread, the owner calls run_turn
        std::function<void(Impl&, const PatchQuery*)> sync;  // empty: sync_static_regions
        // Runs on a shape worker before it makes each body's shapes (a test
        // holds them up with it); empty: nothing.
        std::function<void()> shape_build;
    };

    // What one turn did.
    struct Turn {
        bool ran = false;       // a turn ran (run_turn without a thread)
        bool advanced = false;  // simulated time advanced
        bool synced = false;    // the static world bodies were synced
        std::int64_t steps = 0;
        std::int64_t rebuilds = 0;  // bodies made or made again
        std::size_t left = 0;       // commands left for the next turn (bodies past the time slice or still being made)
        std::size_t building = 0;   // bodies whose shapes the workers are making
        double sync_ms = 0.0;
        std::int64_t next_tick = 0;  // when the next tick is due, on the schedule's clock
    };

    // Starts the physics thread; returns without waiting for it. The query
    // may be empty (no static world bodies then).
    explicit PhysicsService(std::shared_ptr<const PatchQuery> query, SessionEnv env = {});
    PhysicsService(std::shared_ptr<const PatchQuery> query, SessionEnv env, Loop loop);
    // Stops and joins the thread: a waiting thread wakes at once, a turn
    // under way ends after its current command, body or step (the work
    // still queued is dropped).
    ~PhysicsService() override;
    PhysicsService(const PhysicsService&) = delete;
    PhysicsService& operator=(const PhysicsService&) = delete;

    // A rate that is not a finite number of at least 0 counts as 0 (paused).
    void set_rate(double rate) override;
    // Seconds that are not a finite number above 0 add nothing.
    void step(double seconds) override;
    void add(std::uint64_t entity_id, const Body& body) override;
    void remove(std::uint64_t entity_id) override;
    void owner_pose(std::uint64_t entity_id, const wp::Pose& pose) override;
    void teleport(std::uint64_t entity_id, const wp::Pose& pose) override;
    void force(const wp::Force& force) override;
    void impulse(const wp::Impulse& impulse) override;
    void velocity(const wp::Velocity& velocity) override;
    void drive(const wp::Drive& drive) override;
    std::vector<BodyState> states() override;
    std::vector<ContactEvent> take_events() override;

    Stats stats() const;
    // Queues a command for the next tick (does not wake the thread); it is
    // dropped when 1024 impulses and other commands wait already.
    void enqueue(Command command);
    // Commands waiting for a turn.
    std::size_t queued() const;
    // Without a thread: runs one turn at once, as if its tick had come. With
    // a thread: nothing (ran is false).
    Turn run_turn();

private:
    // The loop's own state, on the thread that runs the turns.
    struct Schedule {
        std::int64_t next_tick = 0;
        std::int64_t next_sync = 0;
        double carry = 0.0;  // simulated seconds owed, at most 10
    };

    // Queues under the mutex; false when the queue dropped it.
    bool push(CommandKind kind, std::uint64_t id, Command command, std::uint8_t sets = 0);
    void run(std::stop_token stop);
    Turn turn(Impl& impl, Schedule& schedule);
    void publish(Impl& impl, std::vector<BodyState>& fresh, double step_ms);
    // With no body left: the counters say 0 bodies (steps and the rest stay).
    void forget_bodies(Impl& impl);

    std::atomic<double> rate_{1.0};
    std::atomic<std::uint64_t> tickets_{0};  // numbers every add, so a turn knows the build it is for
    std::atomic<double> step_budget_{0.0};
    const std::shared_ptr<const PatchQuery> query_;
    const SessionEnv env_;
    const Loop loop_;
    FaultLog faults_;  // "physics: " and the text through the env's sink
    std::unique_ptr<Impl> impl_;
    Schedule manual_;  // the schedule of run_turn

    mutable Mutex mutex_;
    std::condition_variable_any wake_;
    std::unique_ptr<CommandQueue> queue_ GUARDED_BY(mutex_);
    std::map<std::uint64_t, BodyState> states_ GUARDED_BY(mutex_);
    std::set<std::uint64_t> removing_ GUARDED_BY(mutex_);  // removed, their remove command not run yet
    std::vector<ContactEvent> events_ GUARDED_BY(mutex_);
    Stats stats_ GUARDED_BY(mutex_);

    std::jthread thread_;  // last: everything it touches exists before it starts
};

// The uncollected events with a turn's contacts appended; when they then
// pass 10,000, the 5,000 oldest are dropped (and never more than 10,000 stay).
std::vector<world_host::IBodyPhysics::ContactEvent> keep_events(
    std::vector<world_host::IBodyPhysics::ContactEvent> held, std::vector<world_host::IBodyPhysics::ContactEvent> turn);

}  // namespace kvo::world_service
