// The physics service on its own 60 Hz thread: states arrive without the
// host waiting, faults do not stop the thread, every operation is safe while
// the simulation runs, a stop wakes the thread however far its next tick,
// also from the middle of a turn. Every wait is on a condition, bounded by
// minutes, so a slow or loaded machine changes how long the tests take, never
// their verdict.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "service/physics_fixture.hpp"

namespace {

using namespace physt;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::minutes(5);

// Polls `done` every 5 ms until it holds, for at most kPatience.
template <class F>
bool eventually(F done) {
    const auto end = Clock::now() + kPatience;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

TEST(PhysicsThread, TicksFaultsAndAStopWakesTheThread) {
    std::mutex lock;
    std::vector<std::string> reports;
    // The schedule's clock: the steady clock, set back by `lag` nanoseconds.
    std::atomic<std::int64_t> lag{0};
    kvo::SessionEnv env;
    env.clock = [&] { return kvo::SessionEnv::steady_ns() - lag.load(); };
    env.report = [&](const std::string& line) {
        std::lock_guard g(lock);
        reports.push_back(line);
    };
    auto service = std::make_unique<PhysicsService>(nullptr, env);
    service->add(1, box({0, 0, -500}));
    service->enqueue([](Impl&) { throw std::runtime_error("command broke"); });
    service->enqueue([](Impl&) { throw std::runtime_error("command broke"); });

    // States keep coming after the faults, each turn's at its own pace.
    std::size_t seen = 0;
    ASSERT_TRUE(eventually([&] {
        seen += service->states().size();
        return seen >= 10;
    }));
    {
        std::lock_guard g(lock);
        EXPECT_EQ(reports, std::vector<std::string>{"physics: command broke"});
    }
    EXPECT_EQ(service->stats().bodies, 1u);

    // The next tick is now ten minutes away: only the stop's wake-up ends
    // the thread's wait in time for the join.
    lag = std::chrono::nanoseconds(std::chrono::minutes(10)).count();
    auto joined = std::async(std::launch::async, [&] { service.reset(); });
    EXPECT_EQ(joined.wait_for(std::chrono::minutes(2)), std::future_status::ready)
        << "the thread was not woken by the stop";
}

TEST(PhysicsThread, AStopEndsATurnUnderWay) {
    // The first command holds its turn until the stop is asked for; the
    // thousand queued behind it are dropped, so the join needs no more.
    auto service = std::make_unique<PhysicsService>(nullptr);
    std::atomic<bool> started{false};
    std::atomic<int> after{0};
    service->enqueue([&](Impl& im) {
        started = true;
        const auto end = Clock::now() + std::chrono::minutes(5);
        while (!im.stop.stop_requested() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int k = 0; k < 1000; ++k) service->enqueue([&](Impl&) { ++after; });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    service.reset();
    EXPECT_EQ(after.load(), 0);

    // A body description left at a stop is not made: its pieces stop too.
    std::stop_source stop;
    stop.request_stop();
    Body body = box({0, 0, 0});
    body.convexes.resize(50, body.convexes[0]);
    EXPECT_EQ(kvo::world_service::entity_spec(body, {}).pieces.size(), 50u);
    EXPECT_TRUE(kvo::world_service::entity_spec(body, stop.get_token()).pieces.empty());
    // Nor are the hulls of a body the world is making.
    kvo::world_physics::BodyWorld world;
    const auto spec = kvo::world_service::entity_spec(body, {});
    EXPECT_FALSE(world.add_entity(1, spec, stop.get_token()));
    EXPECT_FALSE(world.has(1));
    EXPECT_TRUE(world.add_entity(1, spec));
}

TEST(PhysicsThread, HostCallsWhileTheSimulationRuns) {
    auto query = store({built_region()});
    PhysicsService service(query);
    std::size_t states = 0;
    // Every call the host makes, as fast as it goes, while the physics thread
    // runs its turns (and its static syncs over the region).
    // For 400 ms, and on until states came: the first turn's sync builds the
    // region's sources, which takes long in instrumented builds on a loaded
    // machine; only after kPatience without a state does the test give up.
    // Bodies 1 to 8 are removed in turn: when a turn takes longer than the
    // loop needs to ask for the removal of each (a loaded machine), every one
    // of them has a removal pending whenever a turn ends, and rightly none of
    // their states is delivered. Body 9 is never removed, so its states come.
    service.add(9, box({30, 0, -3}));
    const auto start = Clock::now();
    std::uint64_t next = 1;
    while (Clock::now() < start + std::chrono::milliseconds(400) ||
           (states == 0 && Clock::now() < start + kPatience)) {
        const std::uint64_t id = next++ % 8 + 1;
        service.add(id, box({static_cast<double>(id) * 3, 0, -3}));
        kvo::wp::Force f;
        f.entity_id = static_cast<std::uint32_t>(id);
        f.force = {0, 50, 0};
        service.force(f);
        kvo::wp::Velocity v;
        v.entity_id = f.entity_id;
        v.vel = kvo::wp::Vec3{0, 0, -1};
        service.velocity(v);
        kvo::wp::Pose p;
        p.pos = {0, 0, -2};
        service.teleport(id, p);
        service.owner_pose(id, p);
        service.set_rate(id % 3 == 0 ? 0.0 : 2.0);
        service.step(0.01);
        if (next % 5 == 0) service.remove(id);
        states += service.states().size();
        (void)service.take_events();
        (void)service.stats();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_GT(states, 0u);
    EXPECT_EQ(service.stats().grounds, 1u);
}

}  // namespace
