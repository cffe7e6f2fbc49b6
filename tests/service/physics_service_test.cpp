// The physics service turn by turn on a clock of the test's own: the time
// budget, the schedule, states, modes, events and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/physics_fixture.hpp"

namespace {

using namespace physt;
using State = PhysicsService::BodyState;
using Event = PhysicsService::ContactEvent;

// A body high above the ground box stays awake for every case below.
constexpr V3 kHigh{0, 0, -2000};

struct BudgetCase {
    const char* name;
    double rate;
    double step;  // seconds asked for before the first turn
    int turns;
    std::function<int(int)> steps;  // expected steps of turn k
};

TEST(PhysicsBudget, StepsPerTurnFollowRateAndRequestedTime) {
    const std::vector<BudgetCase> cases = {
        {"rate 1", 1.0, 0, 6, [](int) { return 1; }},
        {"rate 0.5", 0.5, 0, 8, [](int k) { return k % 2; }},
        {"rate 0.05", 0.05, 0, 60, [](int k) { return k % 20 == 19 ? 1 : 0; }},
        {"rate 20", 20.0, 0, 4, [](int) { return 20; }},
        {"paused, step 1 s", 0.0, 1.0, 5, [](int k) { return k < 2 ? 24 : k == 2 ? 12 : 0; }},
        // The carry never passes 10 s: 600 steps, not 6,000.
        {"paused, step 100 s", 0.0, 100.0, 27, [](int k) { return k < 25 ? 24 : 0; }},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        Manual m;
        m.set_rate(c.rate);
        if (c.step > 0) m->step(c.step);
        m->add(1, box(kHigh));
        for (int k = 0; k < c.turns; ++k) {
            const PhysicsService::Turn t = m.tick();
            ASSERT_EQ(t.steps, c.steps(k)) << "turn " << k;
            // One state per turn that advanced time, while the body is awake.
            const std::vector<State> states = m->states();
            ASSERT_EQ(states.size(), t.steps > 0 ? 1u : 0u) << "turn " << k;
            if (!states.empty()) {
                EXPECT_FALSE(states[0].asleep);
            }
        }
    }
}

TEST(PhysicsBudget, PausedTurnsRunCommandsOnly) {
    Manual m;
    m.set_rate(0);
    m->add(1, box(kHigh));
    const PhysicsService::Turn t = m.tick();
    EXPECT_TRUE(t.ran);
    EXPECT_FALSE(t.advanced);
    EXPECT_FALSE(t.synced);
    EXPECT_EQ(t.steps, 0);
    EXPECT_TRUE(m->states().empty());
    EXPECT_TRUE(m->take_events().empty());
    EXPECT_EQ(m.syncs, 0);
    const PhysicsService::Stats st = m->stats();
    EXPECT_EQ(st.bodies, 0u);  // counters change only on turns that advance time
    std::size_t bodies = 0;
    m.inspect([&](Impl& im) { bodies = im.modes.size(); });
    EXPECT_EQ(bodies, 1u);  // but the add ran
}

TEST(PhysicsBudget, RequestedTimeWaitsForABody) {
    Manual m;
    m.set_rate(0);
    m->step(0.5);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(m.tick().steps, 0);
    m->add(1, box(kHigh));
    EXPECT_EQ(m.tick().steps, 24);
    EXPECT_EQ(m.tick().steps, 6);
    EXPECT_EQ(m.tick().steps, 0);
}

TEST(PhysicsBudget, ALateTurnStartsANewSchedule) {
    struct Case {
        std::int64_t late;  // behind the due time
        bool restarts;
    };
    for (const Case c : {Case{11 * kTick, false}, Case{12 * kTick, true}}) {
        Manual m;
        const std::int64_t due = m.tick().next_tick;
        m.now = due + c.late;
        const std::int64_t next = m.service->run_turn().next_tick;
        EXPECT_EQ(next, c.restarts ? m.now : due + kTick) << c.late;
    }
}

TEST(PhysicsBudget, StaticSyncAtMostEveryHalfSecond) {
    std::vector<std::int64_t> at;
    Manual* self = nullptr;
    Manual m(nullptr, [&](Impl&, const PatchQuery*) { at.push_back(self->now); });
    self = &m;
    m->add(1, box(kHigh));
    m.run(70.0 / 60);
    ASSERT_EQ(at.size(), 3u);
    for (std::size_t k = 1; k < at.size(); ++k) {
        EXPECT_GE(at[k] - at[k - 1], 500'000'000);
        EXPECT_LT(at[k] - at[k - 1], 500'000'000 + 2 * kTick);
    }
}

TEST(PhysicsStates, RestingBodyIsReportedOnceUntilItWakes) {
    Manual m;
    m->add(1, box({3, 4, -1.0}));
    int asleep_turn = -1;
    for (int k = 0; k < 600 && asleep_turn < 0; ++k) {
        m.tick();
        const auto s = m->states();
        ASSERT_EQ(s.size(), 1u) << "turn " << k;
        EXPECT_TRUE(s[0].wheel_joints.empty());
        if (s[0].asleep) asleep_turn = k;
    }
    ASSERT_GE(asleep_turn, 0) << "never came to rest";
    EXPECT_TRUE(m->states().empty());  // delivered once
    for (int k = 0; k < 60; ++k) {
        m.tick();
        ASSERT_TRUE(m->states().empty());
    }
    kvo::wp::Impulse up;
    up.entity_id = 1;
    up.impulse = {0, 0, -40};
    m->impulse(up);
    m.tick();
    const auto woke = m->states();
    ASSERT_EQ(woke.size(), 1u);
    EXPECT_FALSE(woke[0].asleep);
    EXPECT_LT(woke[0].vel[2], 0.0f);
}

TEST(PhysicsStates, RemoveAndRemake) {
    Manual m;
    m->add(1, box({0, 0, -1.0}));
    m->add(2, box({5, 0, -1.0}));
    m.tick();
    // An uncollected state goes with its body at once.
    m->remove(1);
    auto s = m->states();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].entity_id, 2u);
    m.tick();
    s = m->states();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].entity_id, 2u);

    // Body 2 at rest, then remade in one turn: its next state is recorded.
    bool asleep = false;
    for (int k = 0; k < 600 && !asleep; ++k) {
        m.tick();
        for (const State& st : m->states()) asleep = st.asleep;
    }
    ASSERT_TRUE(asleep);
    std::vector<kvo::world_physics::BodyWorld::BodyPose> rest;
    m.inspect([&](Impl& im) { rest = im.world.poses(); });
    ASSERT_EQ(rest.size(), 1u);
    const auto& at = rest[0].position;
    Body again = box({at[0], at[1], at[2]});
    again.pose.quat = rest[0].rotation;
    m->remove(2);
    m->add(2, again);
    m.tick();
    s = m->states();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].entity_id, 2u);
}

TEST(PhysicsStates, ModesDecideWhoMovesABody) {
    struct Case {
        BodyMode mode;
        bool reported;  // appears in states
        bool falls;
    };
    const Case cases[] = {{BodyMode::simulated, true, true},
                          {BodyMode::owner_driven, false, false},
                          {BodyMode::static_, false, false},
                          {static_cast<BodyMode>(5), false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Manual m;
        m->add(9, box({0, 0, -5}, 0.5, c.mode));
        bool reported = false;
        for (int k = 0; k < 30; ++k) {
            m.tick();
            reported = reported || !m->states().empty();
        }
        EXPECT_EQ(reported, c.reported);
        std::optional<kvo::world_physics::BodyWorld::BodyPose> p;
        std::int32_t mode = -1;
        m.inspect([&](Impl& im) {
            p = im.world.pose(9);
            mode = im.modes.at(9);
        });
        ASSERT_TRUE(p);
        EXPECT_EQ(mode, static_cast<std::int32_t>(c.mode));  // kept as given
        EXPECT_EQ(p->position[2] > -4.5, c.falls) << p->position[2];
    }
}

TEST(PhysicsStates, OwnerPoseBeforeTheBodyIsIgnored) {
    Manual m;
    kvo::wp::Pose early;
    early.pos = {5, 5, -3};
    m->owner_pose(7, early);
    m->add(7, box({0, 0, -3}, 0.5, BodyMode::owner_driven));
    m.run(0.5);
    std::array<double, 3> at{};
    m.inspect([&](Impl& im) { at = im.world.pose(7)->position; });
    EXPECT_NEAR(at[0], 0, 1e-6);
    EXPECT_NEAR(at[1], 0, 1e-6);
    EXPECT_NEAR(at[2], -3, 1e-6);
    // Once the body exists, the owner's pose moves it.
    kvo::wp::Pose later;
    later.pos = {2, 0, -3};
    m->owner_pose(7, later);
    m.run(0.1);
    m.inspect([&](Impl& im) { at = im.world.pose(7)->position; });
    EXPECT_NEAR(at[0], 2, 1e-6);
    EXPECT_TRUE(m->states().empty());
}

TEST(PhysicsStates, WheelJointsFollowTheVehicle) {
    Manual m;
    Body car = box({0, 0, -1.2}, 1.0, BodyMode::simulated, 0.4);
    car.mass_kg = 1200;
    kvo::wp::Vehicle v;
    for (double n : {1.2, -1.2})
        for (double e : {-0.8, 0.8}) {
            kvo::wp::Wheel w;
            w.pos = {n, e, 0.3};
            w.steer = n > 0;
            v.wheels.push_back(w);
        }
    car.vehicle = v;
    m->add(1, car);
    m->add(2, box({10, 0, -1}));
    m.tick();
    const auto s = m->states();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].wheel_joints.size(), 4u);
    EXPECT_TRUE(s[1].wheel_joints.empty());
}

TEST(PhysicsQueue, AnUpdateStormKeepsThePhysicsTurning) {
    // 100 bodies remade on every tick, with a flood of impulses, on a clock
    // that moves 3 ms each time it is read: a turn makes two bodies (the
    // first, and one more within its 4 ms), steps on, and what waits stays
    // bounded.
    Manual m;
    m.read_cost = 3'000'000;
    constexpr int kBodies = 100;
    const auto at = [](int id) { return V3{3.0 * id, 0, -2000}; };
    for (int id = 1; id <= kBodies; ++id) m->add(id, box(at(id)));
    std::size_t most = 0;
    for (int k = 0; k < 300; ++k) {
        for (int id = 1; id <= kBodies; ++id) {
            // An entity's update: the old body goes, the new shape comes.
            m->remove(id);
            m->add(id, box(at(id), 0.5 + 0.001 * k));
            kvo::wp::Impulse push;
            push.entity_id = static_cast<std::uint32_t>(id);
            push.impulse = {0, 1, 0};
            for (int i = 0; i < 20; ++i) m->impulse(push);
        }
        most = std::max(most, m->queued());
        const PhysicsService::Turn t = m.tick();
        ASSERT_EQ(t.steps, 1) << "turn " << k;
        ASSERT_EQ(t.rebuilds, 2) << "turn " << k;
        ASSERT_GT(t.left, 0u) << "turn " << k;
    }
    // Per body one add (it takes the removal's place), and 1024 impulses at
    // most.
    EXPECT_LE(most, kBodies + 1024u);

    // The storm ends: the bodies left are made, two a turn, in their order.
    int turns = 0;
    while (m->queued() > 0 && turns < kBodies) {
        EXPECT_EQ(m.tick().steps, 1);
        ++turns;
    }
    EXPECT_EQ(m->queued(), 0u);
    EXPECT_LE(turns, kBodies / 2);
    std::size_t bodies = 0;
    m.inspect([&](Impl& im) { bodies = im.modes.size(); });
    EXPECT_EQ(bodies, static_cast<std::size_t>(kBodies));

    // Removals apply on the turn after their message, however many bodies
    // wait to be made; and then the counters say no body is left.
    for (int id = 1; id <= kBodies; ++id) {
        m->remove(id);
        m->add(id, box(at(id)));
    }
    m.tick();
    for (int id = 1; id <= kBodies; ++id) m->remove(id);
    // The updated bodies stepped on in their old shapes.
    EXPECT_EQ(m->stats().bodies, static_cast<std::uint64_t>(kBodies));
    const PhysicsService::Turn last = m.tick();
    EXPECT_EQ(last.rebuilds, 0);
    EXPECT_EQ(m->queued(), 0u);
    m.inspect([&](Impl& im) { bodies = im.modes.size(); });
    EXPECT_EQ(bodies, 0u);
    EXPECT_EQ(m->stats().bodies, 0u);
    EXPECT_TRUE(m->states().empty());
}

TEST(PhysicsEvents, UncollectedEventsKeepTheNewest) {
    struct Case {
        std::size_t held, added, left, first;  // first: id of the oldest left
    };
    const Case cases[] = {{10'000, 0, 10'000, 0}, {10'000, 1, 5'001, 5'000}, {4'000, 16'000, 10'000, 10'000}};
    for (const Case& c : cases) {
        std::vector<Event> events, turn;
        for (std::size_t k = 0; k < c.held; ++k) events.push_back(Event{k, 0, "ground", {}, {}});
        for (std::size_t k = 0; k < c.added; ++k) turn.push_back(Event{c.held + k, 0, "ground", {}, {}});
        events = kvo::world_service::keep_events(std::move(events), std::move(turn));
        ASSERT_EQ(events.size(), c.left);
        EXPECT_EQ(events.front().entity_id, c.first);
        EXPECT_EQ(events.back().entity_id, c.held + c.added - 1);
    }
}

TEST(PhysicsEvents, LandingReportsGroundOnce) {
    Manual m;
    m->add(1, box({0, 0, -2}));
    std::vector<Event> all;
    for (int k = 0; k < 90; ++k) {
        m.tick();
        for (Event& e : m->take_events()) all.push_back(e);
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].entity_id, 1u);
    EXPECT_EQ(all[0].other, 0u);
    EXPECT_EQ(all[0].kind, "ground");
    EXPECT_LT(all[0].impulse.z, 0);  // pushes the body up
    EXPECT_TRUE(m->take_events().empty());
    const auto st = m->stats();
    EXPECT_EQ(st.bodies, 1u);
    EXPECT_EQ(st.world_objects, 0u);
    EXPECT_EQ(st.grounds, 0u);
    EXPECT_GE(st.step_ms, 0.0);
}

TEST(PhysicsFaults, ThrowingWorkIsReportedOnceAMinuteAndTheLoopGoesOn) {
    int sync_throws = 0;
    Manual m(nullptr, [&](Impl&, const PatchQuery*) {
        ++sync_throws;
        throw std::runtime_error("sync broke");
    });
    const auto boom = [](Impl&) { throw std::runtime_error("boom"); };
    m->enqueue(boom);
    m->add(1, box(kHigh));
    m->enqueue(boom);
    EXPECT_EQ(m.tick().steps, 1);  // the add after the fault ran, and so did the steps
    EXPECT_EQ(m->states().size(), 1u);
    m.run(0.6);  // another sync throws
    m->enqueue(boom);
    m.tick();
    EXPECT_EQ(sync_throws, 2);
    EXPECT_EQ(m.reports, (std::vector<std::string>{"physics: boom", "physics: sync broke"}));
    // A minute on, both are written again.
    m.now += 61'000'000'000;
    m->enqueue(boom);
    m.tick();
    EXPECT_EQ(sync_throws, 3);
    EXPECT_EQ(m.reports.size(), 4u);
    EXPECT_EQ(m.reports[2], "physics: boom");
    EXPECT_EQ(m.reports[3], "physics: sync broke");
    EXPECT_EQ(m->states().size(), 1u);
}

TEST(PhysicsFaults, BadNumbersFromTheHostAreHarmless) {
    Manual m;
    m->add(1, box(kHigh));
    for (const double bad : {std::nan(""), -1.0, HUGE_VAL}) {
        m.set_rate(0);
        m->set_rate(bad);
        m->step(bad);
        m->step(-HUGE_VAL);
        const auto t = m.tick();
        EXPECT_EQ(t.steps, 0) << bad;
    }
    // A step budget that overflows is still only 10 s.
    m->step(1e308);
    m->step(1e308);
    int total = 0;
    for (int k = 0; k < 30; ++k) total += static_cast<int>(m.tick().steps);
    EXPECT_EQ(total, 600);
}

}  // namespace
