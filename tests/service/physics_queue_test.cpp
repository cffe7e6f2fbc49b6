// The physics command queue: per body only the last state waits, a removal
// drops what waits for the body, impulses and other work are bounded, and
// what a turn left goes back in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/physics_fixture.hpp"
#include "service/physics_queue.hpp"

namespace {

using namespace physt;
using kvo::world_service::CommandQueue;
using Kind = CommandQueue::Kind;

// A queue whose commands write their tags, so that running what it hands
// out shows what waited and in which order.
struct Tagged {
    CommandQueue queue;
    std::vector<std::string> log;

    bool push(Kind kind, std::uint64_t id, const std::string& tag, std::uint8_t sets = 0) {
        return queue.push(kind, id, [this, tag](Impl&) { log.push_back(tag); }, sets);
    }
    // Runs everything taken, in order: the tags, space-separated.
    static std::string run(std::vector<CommandQueue::Group> groups, std::vector<std::string>& log) {
        log.clear();
        static Impl impl;  // the commands here never touch it
        for (CommandQueue::Group& g : groups)
            for (CommandQueue::Item& item : g.items) item.command(impl);
        std::string out;
        for (const std::string& s : log) out += (out.empty() ? "" : " ") + s;
        return out;
    }
    std::string run() { return run(queue.take(), log); }
};

constexpr std::uint8_t kVel = CommandQueue::sets_vel;
constexpr std::uint8_t kRate = CommandQueue::sets_rate;

TEST(PhysicsQueue, OnlyEachBodysLastStateWaits) {
    struct Step {
        Kind kind;
        std::uint64_t id;
        const char* tag;
        std::uint8_t sets = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* runs;
    };
    std::vector<Step> storm;
    for (int k = 0; k < 100; ++k) {
        storm.push_back({Kind::remove, 7, "r"});
        storm.push_back({Kind::add, 7, k == 99 ? "last" : "older"});
        storm.push_back({Kind::owner_pose, 7, k == 99 ? "pose" : "old pose"});
    }
    const std::vector<Case> cases = {
        {"an update storm as removals and adds: the last shape and pose", storm, "last pose"},
        {"a removal drops everything of the body",
         {{Kind::add, 3, "a"}, {Kind::teleport, 3, "t"}, {Kind::impulse, 3, "i"}, {Kind::remove, 3, "r"}}, "r"},
        {"an add drops what came before, the removal too",
         {{Kind::remove, 3, "r"}, {Kind::teleport, 3, "t"}, {Kind::impulse, 3, "i"}, {Kind::add, 3, "a"}}, "a"},
        {"a removal after the replacing add still removes",
         {{Kind::teleport, 3, "t"}, {Kind::remove, 3, "r1"}, {Kind::add, 3, "a"}, {Kind::remove, 3, "r2"}}, "r2"},
        {"commands after the replacing add stay, in their order",
         {{Kind::remove, 3, "r"}, {Kind::add, 3, "a"}, {Kind::impulse, 3, "i"}, {Kind::teleport, 3, "t"}}, "a i t"},
        {"a newer pose, teleport, force or drive replaces the older, at its own place",
         {{Kind::owner_pose, 1, "p1"}, {Kind::impulse, 1, "i"}, {Kind::owner_pose, 1, "p2"}, {Kind::teleport, 1, "t1"},
          {Kind::force, 1, "f1"}, {Kind::velocity, 1, "v", kVel}, {Kind::teleport, 1, "t2"}, {Kind::drive, 1, "d1"},
          {Kind::force, 1, "f2"}, {Kind::drive, 1, "d2"}},
         "i p2 v t2 f2 d2"},
        {"a velocity replaces one that sets no other value",
         {{Kind::velocity, 1, "vel", kVel}, {Kind::velocity, 1, "rate", kRate}, {Kind::velocity, 1, "vel2", kVel}},
         "rate vel2"},
        {"a velocity of both values replaces either",
         {{Kind::velocity, 1, "vel", kVel}, {Kind::velocity, 1, "rate", kRate}, {Kind::velocity, 1, "both", kVel | kRate}},
         "both"},
        {"impulses add up: all wait", {{Kind::impulse, 1, "i1"}, {Kind::impulse, 1, "i2"}}, "i1 i2"},
        {"a body keeps the place of its first command",
         {{Kind::add, 1, "a1"}, {Kind::add, 2, "a2"}, {Kind::work, 0, "w"}, {Kind::teleport, 1, "t1"}, {Kind::remove, 2, "r2"}},
         "a1 t1 r2 w"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tagged q;
        for (const Step& s : c.steps) EXPECT_TRUE(q.push(s.kind, s.id, s.tag, s.sets));
        const std::string runs = c.runs;
        EXPECT_EQ(q.queue.size(), static_cast<std::size_t>(std::count(runs.begin(), runs.end(), ' ') + 1));
        EXPECT_EQ(q.run(), c.runs);
        EXPECT_EQ(q.queue.size(), 0u);
        EXPECT_EQ(q.run(), "");
    }
}

TEST(PhysicsQueue, ImpulsesAndOtherWorkAreBounded) {
    Tagged q;
    for (std::size_t k = 0; k < CommandQueue::max_loose; ++k) ASSERT_TRUE(q.push(Kind::impulse, 1 + k % 2, "i"));
    EXPECT_FALSE(q.push(Kind::impulse, 3, "dropped"));
    EXPECT_FALSE(q.push(Kind::work, 0, "dropped"));
    // Body state still waits, and a removal frees the impulses of its body.
    EXPECT_TRUE(q.push(Kind::add, 3, "a"));
    EXPECT_TRUE(q.push(Kind::remove, 1, "r"));
    EXPECT_EQ(q.queue.loose(), CommandQueue::max_loose / 2);
    EXPECT_TRUE(q.push(Kind::work, 0, "w"));
    EXPECT_EQ(q.queue.size(), CommandQueue::max_loose / 2 + 3);
    const std::string runs = q.run();
    EXPECT_EQ(runs.find("dropped"), std::string::npos);
    EXPECT_EQ(runs.substr(0, 4), "r i ");
    EXPECT_EQ(runs.substr(runs.size() - 5), "i a w");
    // Taken out, the bound is free again.
    EXPECT_TRUE(q.push(Kind::impulse, 1, "i"));
}

TEST(PhysicsQueue, WhatATurnLeftGoesBackInItsPlace) {
    Tagged q;
    q.push(Kind::add, 7, "a7");
    q.push(Kind::teleport, 7, "t7");
    q.push(Kind::add, 8, "a8");
    q.push(Kind::add, 9, "a9");
    q.push(Kind::add, 11, "a11");
    std::vector<CommandQueue::Group> left = q.queue.take();
    ASSERT_EQ(left.size(), 4u);
    left.erase(left.begin() + 1);  // body 8 was made this turn
    // Since then: body 9 got a newer shape (as a removal and an add), body
    // 11 was removed, body 7 got an impulse, body 10 and work came.
    q.push(Kind::add, 10, "a10");
    q.push(Kind::impulse, 7, "i7");
    q.push(Kind::remove, 9, "r9");
    q.push(Kind::add, 9, "b9");
    q.push(Kind::remove, 11, "r11");
    q.push(Kind::work, 0, "w");
    EXPECT_TRUE(q.queue.waits(Kind::remove, 11));
    EXPECT_FALSE(q.queue.waits(Kind::remove, 9));
    q.queue.put_back(std::move(left));
    EXPECT_EQ(q.queue.size(), 7u);
    EXPECT_EQ(q.run(), "a7 t7 i7 b9 r11 a10 w");
}

}  // namespace
