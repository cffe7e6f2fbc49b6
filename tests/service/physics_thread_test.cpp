// The physics service on its own 60 Hz thread: states arrive without the
// host waiting, faults do not stop the thread, every operation is safe while
// the simulation runs, a stop wakes the thread however far its next tick,
// also from the middle of a turn. Every wait is on a condition, bounded by
// minutes, so a slow or loaded machine changes how long the tests take, never
// their verdict.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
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
        v.vel = kvo::Vec3{0, 0, -1};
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

// A gate that holds the shape workers until it opens (or lets the first
// few builds through), counting the builds that reached it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int let = 0;  // builds let through
    int reached = 0;
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        const int mine = ++reached;
        cv.wait_for(lock, kPatience, [&] { return mine <= let; });
    }
    void allow(int builds) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            let = builds;
        }
        cv.notify_all();
    }
    void release() { allow(1 << 30); }
    int count() {
        std::lock_guard<std::mutex> lock(mutex);
        return reached;
    }
};

bool has_state(const std::vector<PhysicsService::BodyState>& states, std::uint64_t id, V3* pos = nullptr) {
    for (const auto& s : states)
        if (s.entity_id == id) {
            if (pos) *pos = s.pos;
            return true;
        }
    return false;
}

TEST(PhysicsBuilds, AHeavyBodyIsMadeWhileTheOthersStep) {
    // A body of 16 pieces of 1024 planes is made on a worker while body 1
    // steps every turn; its update waits for the build under way, which is
    // applied first; the teleport after the update waits for the newer
    // body and then applies.
    Gate gate;
    Manual m(nullptr, {}, [&] { gate.pass(); });
    m->add(1, box({0, 0, -2000}));
    m->add(2, balls({100, 0, -2000}));
    for (int k = 0; k < 10; ++k) {
        const PhysicsService::Turn t = m.tick();
        ASSERT_EQ(t.steps, 1) << "turn " << k;
        EXPECT_EQ(t.building, 1u) << "turn " << k;
        EXPECT_FALSE(has_state(m->states(), 2)) << "turn " << k;
    }
    ASSERT_TRUE(eventually([&] { return gate.count() == 1; }));
    m->add(2, balls({200, 0, -2000}));
    kvo::wp::Pose there;
    there.pos = {300, 0, -2000};
    m->teleport(2, there);
    EXPECT_EQ(m.tick().building, 1u);
    EXPECT_EQ(m->stats().bodies, 1u);
    gate.release();
    std::vector<double> seen;  // body 2's north in its states, each new value once
    int turns = 0;
    ASSERT_TRUE(eventually([&] {
        const PhysicsService::Turn t = m.tick();
        ++turns;
        EXPECT_EQ(t.steps, 1) << "turn " << turns;
        V3 p{};
        if (has_state(m->states(), 2, &p) && (seen.empty() || std::abs(seen.back() - p.x) > 1e-6))
            seen.push_back(p.x);
        return !seen.empty() && std::abs(seen.back() - 300) < 1e-6;
    }));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NEAR(seen[0], 100, 1e-6);
    EXPECT_EQ(gate.count(), 2);
    EXPECT_EQ(m->stats().bodies, 2u);
    EXPECT_EQ(m.tick().building, 0u);
}

TEST(PhysicsBuilds, UpdatesDuringABuildWaitCoalescedForIt) {
    // However fast a heavy body is updated while its shapes are made, the
    // build under way goes on and is applied in the turn it is ready; then
    // only the newest update is made: two builds in all, the body gets the
    // first shape and then the last, and every turn steps.
    constexpr int kUpdates = 40;
    constexpr double kLast = 100.0 + 10.0 * kUpdates;
    Gate gate;
    Manual m(nullptr, {}, [&] { gate.pass(); });
    m->add(1, box({0, 0, -2000}));
    m->add(2, balls({100, 0, -2000}));
    ASSERT_EQ(m.tick().steps, 1);
    ASSERT_TRUE(eventually([&] { return gate.count() == 1; }));
    for (int k = 1; k <= kUpdates; ++k) {
        m->add(2, balls({100.0 + 10.0 * k, 0, -2000}));
        const PhysicsService::Turn t = m.tick();
        ASSERT_EQ(t.steps, 1) << "update " << k;
        EXPECT_EQ(t.building, 1u) << "update " << k;
        EXPECT_EQ(t.left, 1u) << "update " << k;  // the newest update alone waits
        EXPECT_FALSE(has_state(m->states(), 2)) << "update " << k;
    }
    EXPECT_EQ(gate.count(), 1);
    gate.release();
    V3 p{};
    ASSERT_TRUE(eventually([&] {
        const PhysicsService::Turn t = m.tick();
        EXPECT_EQ(t.steps, 1);
        EXPECT_EQ(t.building, 1u);
        return has_state(m->states(), 2, &p);
    }));
    EXPECT_NEAR(p.x, 100, 1e-6);
    // The turn that applied the first shape started the newest one.
    ASSERT_TRUE(eventually([&] { return gate.count() >= 2; }));
    ASSERT_TRUE(eventually([&] {
        const PhysicsService::Turn t = m.tick();
        EXPECT_EQ(t.steps, 1);
        V3 q{};
        if (!has_state(m->states(), 2, &q)) return false;
        if (std::abs(q.x - 100) < 1e-6) return false;  // still the first shape
        p = q;
        return true;
    }));
    EXPECT_NEAR(p.x, kLast, 1e-6);
    EXPECT_EQ(gate.count(), 2);
    EXPECT_EQ(m.tick().building, 0u);
    EXPECT_EQ(m->stats().bodies, 2u);
}

TEST(PhysicsBuilds, AnUpdateAsRemovalAndAddKeepsTheOldBodyAndItsBuild) {
    // The host sends an update as a removal and then an add. While a build
    // of the heavy body is under way, a storm of such updates keeps the body
    // in the physics with its old shape, every turn steps, the build goes
    // on and is applied, and then only the newest shape is made: one more
    // build in all.
    constexpr int kUpdates = 40;
    const auto north = [](int update) { return 100.0 + 10.0 * update; };
    Gate gate;
    Manual m(nullptr, {}, [&] { gate.pass(); });
    m->add(1, box({0, 0, -2000}));
    m->add(2, balls({north(0), 0, -2000}));
    gate.allow(1);
    V3 p{};
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(m.tick().steps, 1);
        return has_state(m->states(), 2, &p);
    }));
    EXPECT_NEAR(p.x, north(0), 1e-6);
    // Whether body 2 is in the physics, asked on the physics side.
    const auto held = [&] {
        bool in = false;
        m.inspect([&](Impl& im) { in = im.world.has(2) && im.modes.count(2) == 1; });
        return in;
    };
    for (int k = 1; k <= kUpdates; ++k) {
        m->remove(2);
        m->add(2, balls({north(k), 0, -2000}));
        const PhysicsService::Turn t = m.tick();
        ASSERT_EQ(t.steps, 1) << "update " << k;
        EXPECT_EQ(t.rebuilds, 0) << "update " << k;
        EXPECT_EQ(t.building, 1u) << "update " << k;
        EXPECT_EQ(t.left, 1u) << "update " << k;  // the newest add alone waits
        ASSERT_TRUE(has_state(m->states(), 2, &p)) << "update " << k;
        EXPECT_NEAR(p.x, north(0), 1e-6) << "update " << k;  // the old shape
        EXPECT_TRUE(held()) << "update " << k;
        if (k == 1) {
            ASSERT_TRUE(eventually([&] { return gate.count() == 2; }));
        }
    }
    EXPECT_EQ(gate.count(), 2);
    EXPECT_EQ(m->stats().bodies, 2u);
    gate.release();
    // The build under way is applied, then the newest shape is made; body 2
    // is in the physics on every turn, each new shape seen once.
    std::vector<double> seen;
    int turns = 0;
    ASSERT_TRUE(eventually([&] {
        const PhysicsService::Turn t = m.tick();
        ++turns;
        EXPECT_EQ(t.steps, 1) << "turn " << turns;
        EXPECT_TRUE(held()) << "turn " << turns;
        V3 q{};
        if (has_state(m->states(), 2, &q) && std::abs(q.x - north(0)) > 1e-6 &&
            (seen.empty() || std::abs(seen.back() - q.x) > 1e-6))
            seen.push_back(q.x);
        return !seen.empty() && std::abs(seen.back() - north(kUpdates)) < 1e-6;
    }));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NEAR(seen[0], north(1), 1e-6);
    EXPECT_EQ(gate.count(), 3);
    EXPECT_EQ(m.tick().building, 0u);
    EXPECT_EQ(m->queued(), 0u);
    EXPECT_EQ(m->stats().bodies, 2u);
}

TEST(PhysicsBuilds, ARemovalCancelsTheBuild) {
    // A removal cancels the build under way and the update waiting for it;
    // a light update needs no wait: it is made at once and the build under
    // way, older, is cancelled.
    struct Case {
        const char* name;
        int updates;  // heavy updates waiting for the build when it ends
        bool light;   // it ends with a light update, else with a removal
    };
    for (const Case c : {Case{"removal", 0, false}, Case{"removal after updates", 3, false},
                         Case{"light update after updates", 3, true}}) {
        SCOPED_TRACE(c.name);
        Gate gate;
        Manual m(nullptr, {}, [&] { gate.pass(); });
        m->add(1, box({0, 0, -2000}));
        m->add(3, balls({100, 0, -2000}, 4));
        EXPECT_EQ(m.tick().building, 1u);
        for (int k = 1; k <= c.updates; ++k) {
            m->add(3, balls({100.0 + k, 0, -2000}, 4));
            EXPECT_EQ(m.tick().building, 1u);
        }
        if (c.light) m->add(3, box({50, 0, -2000}));
        else m->remove(3);
        EXPECT_EQ(m.tick().building, 0u);
        V3 p{};
        EXPECT_EQ(has_state(m->states(), 3, &p), c.light);
        if (c.light) {
            EXPECT_NEAR(p.x, 50, 1e-6);
        }
        gate.release();
        // Light bodies are made in their turn as before, heavy ones go on.
        m->add(4, box({10, 0, -2000}));
        for (int k = 0; k < 20; ++k) {
            const PhysicsService::Turn t = m.tick();
            EXPECT_EQ(t.building, 0u);
            EXPECT_EQ(t.left, 0u);
            if (has_state(m->states(), 3, &p)) {
                EXPECT_NEAR(p.x, 50, 1e-6);
            }
        }
        EXPECT_EQ(m->stats().bodies, c.light ? 3u : 2u);
        EXPECT_LE(gate.count(), 1);
    }
}

TEST(PhysicsBuilds, AStopCancelsTheBuildsUnderWay) {
    // Bodies of 64 pieces of 1024 planes are being made when the service
    // goes: each build ends after the hull under way, so the join is prompt.
    std::atomic<int> started{0};
    PhysicsService::Loop loop;
    loop.shape_build = [&] { ++started; };
    auto service = std::make_unique<PhysicsService>(nullptr, kvo::SessionEnv{}, loop);
    for (std::uint64_t id = 1; id <= 4; ++id) service->add(id, balls({0, 10.0 * id, -2000}, 64));
    ASSERT_TRUE(eventually([&] { return started.load() > 0; }));
    auto joined = std::async(std::launch::async, [&] { service.reset(); });
    EXPECT_EQ(joined.wait_for(std::chrono::minutes(2)), std::future_status::ready);
}

}  // namespace
