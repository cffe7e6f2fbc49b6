// The solids thread over the flat studio region: the feed off until
// restart_solids, the clear that begins a feed, the 5 m rules for moving and
// for a growing reach, the tree option, a new publication at the same place,
// stop_solids and a new place.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native/client_engine.hpp"
#include "viewer/native/zmb_world_fixture.hpp"

namespace {

using godot::Variant;
using zwtest::WorldTest;

class SolidsTest : public WorldTest {
protected:
    void SetUp() override {
        WorldTest::SetUp();
        w = make_world();
        world = world_of(w);
        engine.call(w, "set_position", {0.0, 0.0, 0.0, 60.0});
        engine.call(w, "set_flat", {20, 65, 2.0, 0});
        engine.call(w, "open", {""});
    }
    void TearDown() override {
        w = Variant();
        WorldTest::TearDown();
    }

    std::vector<std::string> take() {
        std::vector<std::string> out;
        const godot::PackedStringArray a = engine.call(w, "take_solids");
        for (int64_t i = 0; i < a.size(); ++i) out.push_back(kvo::engine_glue::to_utf8(a[i]));
        return out;
    }
    // Waits for messages and answers the first.
    nlohmann::json first_message() {
        std::vector<std::string> got;
        EXPECT_TRUE(wait_for([&] {
            got = take();
            return !got.empty();
        }));
        return got.empty() ? nlohmann::json() : nlohmann::json::parse(got.front());
    }
    // Whether a build replaced the solids list: within `timeout_s`, which
    // for a build that must not come is a dozen cycles.
    bool builds_after(const std::function<void()>& change, double timeout_s = 20.0) {
        const auto before = near_solids(w);
        change();
        return wait_for([&] { return near_solids(w) != before; }, timeout_s);
    }
    bool no_build_after(const std::function<void()>& change) { return !builds_after(change, 0.6); }
    void move(double n, double e, double reach) { engine.call(w, "set_position", {n, e, 0.0, reach}); }

    Variant w;
    kvo::ZmbWorld* world = nullptr;
};

TEST_F(SolidsTest, NothingUntilRestartThenAClear) {
    idle();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(near_solids(w), nullptr);
    engine.call(w, "restart_solids");
    EXPECT_EQ(first_message()["clear"], true);
    EXPECT_NE(near_solids(w), nullptr);

    engine.call(w, "stop_solids");
    EXPECT_TRUE(take().empty());
    // The list of the last build stays.
    EXPECT_NE(near_solids(w), nullptr);

    // A new place begins the feed with a clear again.
    engine.call(w, "restart_solids");
    first_message();
    engine.call(w, "set_flat", {20, 65, 2.0, 0});
    EXPECT_EQ(first_message()["clear"], true);
}

TEST_F(SolidsTest, MovingAndReachFollowTheFiveMetreRules) {
    engine.call(w, "restart_solids");
    first_message();
    EXPECT_TRUE(no_build_after([&] { move(3.0, 4.0, 60.0); }));  // exactly 5 m
    EXPECT_TRUE(builds_after([&] { move(5.01, 0.0, 60.0); }));
    EXPECT_TRUE(no_build_after([&] { move(5.01, 0.0, 65.0); }));
    EXPECT_TRUE(builds_after([&] { move(5.01, 0.0, 65.5); }));
    EXPECT_TRUE(no_build_after([&] { move(5.01, 0.0, 10.0); }));
}

TEST_F(SolidsTest, TreeOptionAndNewPublicationsRebuild) {
    engine.call(w, "restart_solids");
    first_message();
    EXPECT_TRUE(builds_after([&] { engine.call(w, "set_options", {7, true, true}); }));
    EXPECT_TRUE(builds_after([&] { engine.call(w, "set_options", {2, true, true}); }));
    EXPECT_TRUE(no_build_after([] {}));
    EXPECT_TRUE(builds_after([&] { engine.call(w, "set_options", {-1, true, true}); }));
    // A new publication at the same place still rebuilds.
    std::shared_ptr<const kvo::WorldPatch> region;
    {
        std::lock_guard lock(world->world_mutex);
        region = world->patch;
    }
    EXPECT_TRUE(builds_after([&] { world->publish(region, nullptr, false, 0.0, "again"); }));
    EXPECT_TRUE(builds_after([&] { engine.call(w, "set_options", {-1, false, true}); }));

    // The option reaches the set clamped to the detail levels.
    engine.call(w, "set_options", {7, true, true});
    idle();
    world->stop_threads();
    EXPECT_EQ(world->solids.forest.level, 2);
}

TEST_F(SolidsTest, DestructionJoinsABuildingThread) {
    engine.call(w, "restart_solids");
    move(0.0, 0.0, 150.0);
    idle(0.1);
    // TearDown drops the last reference with the thread likely inside a build.
}

}  // namespace
