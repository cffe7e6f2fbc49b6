// Pose frames built by the fake host with Python's struct: the tracks, their
// playback and the session-time offset, with the client's clock set by the test.
#include <cmath>

#include <gtest/gtest.h>

#include "viewer/native/client_fixture.hpp"

namespace {

using godot::Dictionary;
using godot::Variant;
using nlohmann::json;
using zwtest::RemoteClientTest;

class ZmbClientPosesTest : public RemoteClientTest {
protected:
    // Sends one pose frame and runs until the client has taken it.
    // (A vector: a braced single object would become that object, not a list.)
    void frame(double time, const std::vector<json>& entities) {
        const int64_t before = engine.get(client, "frames_in");
        host.command({{"pose", {{"time", time}, {"entities", json(entities)}}}});
        ASSERT_TRUE(frames_until([&] { return int64_t(engine.get(client, "frames_in")) == before + 1; }))
            << "frames_in " << int64_t(engine.get(client, "frames_in")) << "; " << host.process().error_text();
    }
    // Stops the session clock at t: poses then play at exactly t.
    void hold_at(double t) {
        host.send_json({{"type", "time"}, {"time", t}, {"paused", true}, {"rate", 1.0}});
        settle();
    }
    double session_time() { return engine.call(client, "session_time"); }
    Dictionary pose(int64_t id) { return engine.call(client, "pose_at", {id}); }
    static json at(std::uint32_t id, double n, double e = 0.0, double d = 0.0, json quat = {1.0, 0.0, 0.0, 0.0},
                   json joints = json::array()) {
        return {{"id", id}, {"pos", {n, e, d}}, {"quat", quat}, {"joints", joints}};
    }
};

TEST_F(ZmbClientPosesTest, TracksKeepTheNewestTwelveSamples) {
    set_clock(100.0);
    join();
    welcome();
    for (int i = 0; i < 13; ++i) frame(10.0 + 0.1 * i, {at(1, i)});
    EXPECT_EQ(engine.get(client, "frames_in"), Variant(13));
    hold_at(0.0);  // before every sample: the oldest one kept
    const Dictionary oldest = pose(1);
    EXPECT_NEAR(double(oldest["t"]), 10.1, 1e-12);
    EXPECT_EQ(oldest["pos"], Variant(godot::Vector3(1.0f, 0.0f, 0.0f)));
}

TEST_F(ZmbClientPosesTest, PlaysBetweenTwoSamples) {
    set_clock(100.0);
    join();
    welcome();
    const double s = std::sqrt(0.5);
    frame(20.0, {at(2, 0.0, 0.0, 0.0, {1.0, 0.0, 0.0, 0.0}, {0.0, 10.0}), at(3, 0.0, 0.0, 0.0, {1, 0, 0, 0}, {1.0})});
    frame(20.1, {at(2, 1.0, 2.0, 3.0, {s, 0.0, 0.0, s}, {1.0, 20.0}), at(3, 4.0, 0.0, 0.0, {1, 0, 0, 0}, {2.0, 3.0})});

    hold_at(20.05);
    const Dictionary mid = pose(2);
    EXPECT_NEAR(double(mid["t"]), 20.05, 1e-9);
    const godot::Vector3 p = mid["pos"];
    EXPECT_NEAR(p.x, 0.5, 1e-5);
    EXPECT_NEAR(p.y, 1.0, 1e-5);
    EXPECT_NEAR(p.z, 1.5, 1e-5);
    // Halfway through a quarter turn about the down axis.
    const godot::Quaternion q = mid["quat"];
    EXPECT_NEAR(q.x, 0.0, 1e-5);
    EXPECT_NEAR(q.y, 0.0, 1e-5);
    EXPECT_NEAR(q.z, std::sin(M_PI / 8), 1e-5);
    EXPECT_NEAR(q.w, std::cos(M_PI / 8), 1e-5);
    const godot::PackedFloat32Array joints = mid["joints"];
    ASSERT_EQ(joints.size(), 2);
    EXPECT_NEAR(joints[0], 0.5, 1e-5);
    EXPECT_NEAR(joints[1], 15.0, 1e-4);
    // Joint lists of different lengths are not blended.
    EXPECT_EQ(pose(3)["joints"], Variant(godot::PackedFloat32Array{2.0f, 3.0f}));
    EXPECT_NEAR(godot::Vector3(pose(3)["pos"]).x, 2.0, 1e-5);

    hold_at(19.0);
    const Dictionary before = pose(2);
    EXPECT_DOUBLE_EQ(double(before["t"]), 20.0);
    EXPECT_EQ(before["pos"], Variant(godot::Vector3()));
    EXPECT_EQ(before["joints"], Variant(godot::PackedFloat32Array{0.0f, 10.0f}));
    hold_at(25.0);
    EXPECT_DOUBLE_EQ(double(pose(2)["t"]), 20.1);
}

TEST_F(ZmbClientPosesTest, OffsetFollowsEarlierFramesSlowlyAndStartsOverWhenStale) {
    set_clock(100.0);
    join();
    welcome();  // the welcome's time is 5000: before any pose frame it moves nothing
    EXPECT_DOUBLE_EQ(session_time(), 100.0);

    frame(50.0, {at(1, 0.0)});
    EXPECT_NEAR(session_time(), 50.0, 1e-9);
    set_clock(101.0);
    EXPECT_NEAR(session_time(), 51.0, 1e-9);
    frame(51.0 - 0.5, {at(1, 0.0)});  // 0.5 s behind, 1 s after the last update
    EXPECT_NEAR(session_time(), 51.0 - 0.002, 1e-9);

    set_clock(104.0);  // 3 s later the offset starts over from the next frame
    const double behind = session_time() - 0.5;
    frame(behind, {at(1, 0.0)});
    EXPECT_NEAR(session_time(), behind, 1e-9);
    // A later frame is followed at once.
    frame(behind + 7.0, {at(1, 0.0)});
    EXPECT_NEAR(session_time(), behind + 7.0, 1e-9);
}

TEST_F(ZmbClientPosesTest, FirstFrameReplacesThePoseOfTheEntitiesMessage) {
    set_clock(100.0);
    join();
    welcome();
    host.send_json({{"type", "entities"}, {"entities", {{{"entity_id", 9}, {"pose", {{"pos", {7.0, 8.0, 9.0}}}}}}}});
    settle();
    Dictionary placeholder = pose(9);
    EXPECT_EQ(placeholder["t"], Variant(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ(placeholder["pos"], Variant(godot::Vector3(7.0f, 8.0f, 9.0f)));
    EXPECT_EQ(placeholder["quat"], Variant(godot::Quaternion()));

    frame(30.0, {at(9, 1.0, 2.0, 3.0)});
    const Dictionary first = pose(9);
    EXPECT_DOUBLE_EQ(double(first["t"]), 30.0);
    EXPECT_EQ(first["pos"], Variant(godot::Vector3(1.0f, 2.0f, 3.0f)));
}

}  // namespace
