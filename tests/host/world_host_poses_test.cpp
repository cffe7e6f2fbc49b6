// Poses and the physics relay: received frames (made by Python's struct, an
// independent writer), the relay of body states and contacts, body commands
// and pushes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "host_fixture.hpp"
#include "testing/test_support.hpp"
#include "wire/pose_frame.hpp"

namespace {

using namespace hostfix;
using kvo::wp::PoseFrame;

// Pose frames written with struct, little endian: the head "<4sHHd", per
// entity "<IHH3d4f" plus the flagged velocity and rate and the joints.
const char* kFrames = R"PY(
import struct
def frame(time, poses):
    out = struct.pack("<4sHHd", b"ZMWP", 1, len(poses), time)
    for (eid, pos, quat, joints) in poses:
        out += struct.pack("<IHH3d4f", eid, 0, len(joints), *pos, *quat)
        out += struct.pack("<%df" % len(joints), *joints)
    return out
I = (1.0, 0.0, 0.0, 0.0)
frames = {
    "turned": frame(2.5, [(1, (1.0, 2.0, 3.0), (0.7071, 0.0, 0.7071, 0.0), [])]),
    "empty": frame(3.0, []),
    "mixed": frame(4.0, [(2, (9.0, 9.0, 9.0), I, []), (5, (1.0, 1.0, 1.0), I, [])]),
    "joints": frame(5.0, [(4, (0.0, 0.0, 0.0), I, [0.5, 0.25])]),
    "unknown": frame(6.0, [(99, (0.0, 0.0, 0.0), I, [])]),
}
for name, b in frames.items():
    print(name, b.hex())
)PY";

// Runs the script and turns each printed line, a name and a hex string, into raw bytes under that
// name. A failed run is reported with EXPECT because ASSERT cannot be used in a function that
// returns a value; the caller's size check then ends the test.
std::map<std::string, std::string> python_frames() {
    const auto r = zwtest::run_python(kFrames);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    std::string name, hex;
    while (lines >> name >> hex) {
        std::string bytes;
        // Two hex digits make one byte: "5a4d" becomes "ZM". The bound k + 1 keeps substr from
        // starting a pair that has no second digit.
        for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        out[name] = bytes;
    }
    return out;
}

// The reader wants unsigned bytes while the tests hold frames in strings, hence the cast. The
// length goes along because a frame is full of zero bytes and cannot be measured by a terminator.
PoseFrame decode(const std::string& b) {
    return kvo::wp::read_pose_frame({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, {});
}

// The frames in the script name entities by number, so this test depends on the spawn order: a's
// four get 1 to 4 and b's one gets 5. Adding or moving a spawn means changing the script too.
TEST(WorldHostPoses, RelayedByteForByteAndChecked) {
    const auto frames = python_frames();
    ASSERT_EQ(frames.size(), 5u);
    Session s;
    // quiet never completes a hello. It stays connected through the whole test to show that
    // relayed frames pass it by.
    Peer a(s, 1), b(s, 2), quiet(s, 3), c(s, 4);
    // A frame before hello reaches nobody.
    quiet.send_frame(frames.at("empty"));
    EXPECT_EQ(quiet.one("error")["message"], "say hello first");
    quiet.clear();
    a.hello("a");
    b.hello("b");
    c.hello("c");
    // The arm has three joints on purpose, as the "joints" frame brings two for entity 4.
    a.spawn({entity("x"), entity("y", {{"pose", {{"pos", {7, 7, 7}}}}}), entity("z"),
             entity("arm", {{"nodes", jointed_nodes({"j1", "j2", "j3"})}})});
    b.spawn({entity("w")});
    a.clear();
    b.clear();
    c.clear();

    // A frame without entities is valid and is relayed like the other one. Comparing the bytes,
    // not the decoded values, shows that the host does not rewrite the time or round anything.
    for (const char* name : {"turned", "empty"}) {
        SCOPED_TRACE(name);
        a.send_frame(frames.at(name));
        for (Peer* p : {&b, &c}) {
            ASSERT_EQ(p->frames().size(), 1u);
            EXPECT_EQ(p->frames()[0], frames.at(name));
            EXPECT_EQ(p->count(), 1u);
            p->clear();
        }
        // The sender gets neither its own frame back nor an acknowledgement.
        EXPECT_EQ(a.count(), 0u);
        EXPECT_EQ(quiet.count(), 0u);
    }
    EXPECT_EQ(s.host.participants().at(1).poses_received, 2u);

    struct Refused {
        const char* frame;
        const char* code;
        const char* text;
    };
    // Each frame breaks one rule. In "mixed", entity 2 belongs to the sender and only entity 5
    // does not, yet the whole frame is refused and b hears nothing of it.
    for (const Refused& r : {Refused{"mixed", "not_owner", "pose for entity 5 of another participant"},
                             Refused{"joints", "bad_pose", "entity 4 has 3 joints, the pose has 2"},
                             Refused{"unknown", "unknown_entity", "pose for unknown entity 99"}}) {
        SCOPED_TRACE(r.frame);
        a.send_frame(frames.at(r.frame));
        const json e = a.one("error");
        EXPECT_EQ(e["code"], r.code);
        EXPECT_EQ(e["message"], r.text);
        // A binary frame has no id to answer to, so its error carries no re.
        EXPECT_FALSE(e.contains("re"));
        EXPECT_EQ(b.count(), 0u);
        a.clear();
    }
    // Entity 2 comes first in "mixed", with the position 9, 9, 9. That it still stands at 7, 7, 7
    // shows that a frame is checked to its end before any pose of it is stored.
    EXPECT_EQ(s.host.entities().at(2).last_pose->pose.pos, (kvo::Vec3{7, 7, 7}));
    // The length is given because the literal holds zero bytes; without it the string would end
    // after five characters. The fourth letter differs from the expected head, and eight bytes are
    // also fewer than the 16 of a full head.
    a.send_frame(std::string("ZMWQ\1\0\0\0", 8));
    EXPECT_EQ(a.one("error")["code"], "bad_message");

    // The newcomer's catch-up frame keeps the quaternion's order.
    Peer e(s, 6);
    e.say({{"type", "hello"}, {"protocol", "zembrat/world"}, {"version", 2}});
    ASSERT_EQ(e.frames().size(), 1u);
    const PoseFrame f = decode(e.frames()[0]);
    ASSERT_EQ(f.entities[0].id, 1u);
    // The wire holds the quaternion as 32-bit floats, so the expected values are floats too; the
    // double 0.7071 would not compare equal.
    EXPECT_EQ(f.entities[0].pose.quat, (kvo::wp::Quat{0.7071f, 0.0, 0.7071f, 0.0}));
    EXPECT_EQ(f.entities[0].pose.pos, (kvo::Vec3{1, 2, 3}));
}

// One entity per mode, and one without a solid. An owner-moved body has its pose passed on, a
// server-moved one is teleported, and the static and the plain one cause no call at all.
TEST(WorldHostPoses, ModesDecideWhatThePhysicsIsTold) {
    Session s;
    FakePhysics& physics = s.attach_physics();
    Peer a(s, 1);
    a.hello();
    const auto ids = a.spawn({entity("o", {{"solid", box_solid()}, {"physics", "owner"}}),
                              entity("s", {{"solid", box_solid()}, {"physics", "server"}}),
                              entity("f", {{"solid", box_solid()}, {"physics", "static"}}), entity("n")});
    // Cleared so that the list compared below holds only what the frames cause.
    physics.calls.clear();
    // The position north equals the id, so a pose stored under the wrong entity would show.
    for (const std::uint32_t id : ids) a.send_frame(one_pose(id, {1.0 * id, 0, 0}));
    EXPECT_EQ(physics.calls, (std::vector<std::string>{"owner_pose 1", "teleport 2"}));
    EXPECT_EQ(physics.owner_poses[0].second.pos, (kvo::Vec3{1, 0, 0}));
    // The static entity's pose is still stored, although the physics was told nothing.
    EXPECT_EQ(s.host.entities().at(ids[2]).last_pose->pose.pos, (kvo::Vec3{3, 0, 0}));

    // Whatever else a frame's handling throws is answered, and the session goes on.
    physics.throw_on_pose = true;
    a.send_frame(one_pose(ids[0], {5, 0, 0}));
    const json e = a.one("error");
    EXPECT_EQ(e["code"], "bad_message");
    EXPECT_EQ(e["message"], "physics broke");
    a.clear();
    // The ping proves that the connection still answers after the exception.
    a.say({{"type", "ping"}});
    EXPECT_EQ(a.of("pong").size(), 1u);
}

// An owner with a server-moved vehicle and an owner-moved drone.
struct Relay {
    // The order of these members matters: they are initialized from top to bottom, and the physics
    // and the peers are all built from s.
    Session s;
    FakePhysics& physics = s.attach_physics();
    // quiet never says hello, so it must receive nothing from the relay.
    Peer a{s, 1}, b{s, 2}, quiet{s, 3};
    std::uint32_t car = 0, drone = 0, plain = 0;

    Relay() {
        a.hello("a");
        b.hello("b");
        json physics_json = vehicle_physics("w1", "none");
        // The travel value is pointed away from the two wheel joints, so of the three values a
        // wheel reports only the last one reaches the pose, on w1.
        physics_json["vehicle"]["wheels"][0]["travel_joint"] = "fixed_root";
        const auto ids = a.spawn(
            {entity("car", {{"solid", box_solid()}, {"nodes", jointed_nodes({"w0", "w1"})}, {"physics", physics_json}}),
             entity("drone", {{"solid", box_solid()}, {"physics", "owner"}}),
             entity("plain", {{"solid", box_solid()}, {"physics", "static"}})});
        car = ids.at(0);
        drone = ids.at(1);
        plain = ids.at(2);
        b.clear();
    }

    // Only the id and the position north vary; the fixed velocity and rate let the test see that
    // both are carried into the frame.
    FakePhysics::BodyState state(std::uint64_t id, double n) {
        FakePhysics::BodyState st;
        st.entity_id = id;
        st.pos = {n, 2, 3};
        st.vel = {1, 0, 0};
        st.rate = {0, 0, 0.5f};
        return st;
    }
};

// Follows body states from the physics through tick() into frames. It covers which bodies are
// sent, how wheel values merge into the stored joints, and what a changed node list does to that
// mapping.
TEST(WorldHostRelay, StatesGoOutAsOneFramePerTurn) {
    Relay r;
    // The owner's last joint values; the wheel values replace those of mapped joints only.
    kvo::wp::PoseFrame own = one_pose(r.car, {0, 0, 0}, 2);
    own.entities[0].joints = {0.5f, 0.75f};
    r.a.send_frame(own);
    r.b.clear();

    auto st = r.state(r.car, 10);
    st.wheel_joints = {{0.1f, 0.2f, 5.0f}, {0.3f, 0.4f, 6.0f}};
    // Five states go in and two come out. The drone is moved by its owner, the plain one is static
    // and 99 does not exist, so these are dropped. The last id is 2^32 + 1, whose low 32 bits are
    // the car's id again.
    r.physics.next_states = {st, r.state(r.drone, 1), r.state(r.plain, 1), r.state(99, 1),
                             r.state((std::uint64_t{1} << 32) + r.car, 11)};
    r.s.clock = 2.0;
    r.s.host.tick();
    // Both get the frame, the car's owner included, because here the server moves the body. In the
    // relay of a participant's own frame the sender is left out.
    for (Peer* p : {&r.a, &r.b}) {
        ASSERT_EQ(p->frames().size(), 1u);
        const PoseFrame f = decode(p->frames()[0]);
        EXPECT_DOUBLE_EQ(f.time, 2.0);
        ASSERT_EQ(f.entities.size(), 2u);  // the car twice (its id's low 32 bits), nothing else
        const auto& e = f.entities[0];
        EXPECT_EQ(e.id, r.car);
        EXPECT_EQ(e.pose.pos, (kvo::Vec3{10, 2, 3}));
        EXPECT_TRUE(e.has_velocity);
        EXPECT_TRUE(e.has_rate);
        EXPECT_EQ(e.rate[2], 0.5f);
        // The owner sent 0.5 and 0.75. The first wheel's 5.0 replaces the value of w1 in the
        // second place, and w0 keeps the owner's 0.5.
        EXPECT_EQ(e.joints, (std::vector<float>{0.5f, 5.0f}));
        p->clear();
    }
    EXPECT_EQ(r.quiet.count(), 0u);
    // When a body appears twice in one turn the later state is the one kept: 11, not 10.
    EXPECT_EQ(r.s.host.entities().at(r.car).last_pose->pose.pos.x, 11.0);

    // No new states: no frame.
    r.s.host.tick();
    // A turn without states sends nothing at all, rather than a frame with zero entities.
    EXPECT_TRUE(r.a.frames().empty());

    // After an update that swaps the nodes the wheel lands on the new joint.
    r.a.say({{"type", "update"}, {"entities", {{{"entity_id", r.car}, {"nodes", jointed_nodes({"w1", "w0"})}}}}});
    r.physics.next_states = {st};
    r.s.host.tick();
    ASSERT_EQ(r.a.frames().size(), 1u);
    // The stored joints were 0.5 and 5.0. With w1 now in the first place, the wheel's 5.0
    // overwrites the 0.5 there, and the second place keeps its old 5.0.
    EXPECT_EQ(decode(r.a.frames()[0]).entities[0].joints, (std::vector<float>{5.0f, 5.0f}));
}

// The owner of an owner-moved body needs to hear what the server's physics found it touching.
// Contacts of server-moved and static bodies are not sent on.
TEST(WorldHostRelay, ContactsGoToOwnersOfOwnerMovedEntities) {
    Relay r;
    const auto contact = [](std::uint64_t id, std::uint64_t other) {
        FakePhysics::ContactEvent ev;
        ev.entity_id = id;
        ev.other = other;
        ev.kind = "tree";
        ev.at = {1, 2, 3};
        ev.impulse = {0, 0, -4};
        return ev;
    };
    // Only the drone's event passes. Its other id is 2^32 + 3 and arrives as 3, cut to 32 bits as
    // the ids of body states are.
    r.physics.next_events = {contact(r.drone, (std::uint64_t{1} << 32) + 3), contact(r.car, 0), contact(r.plain, 0)};
    r.s.clock = 6.0;
    r.s.host.tick();
    const json m = r.a.one("contact");
    EXPECT_EQ(m["entity_id"], r.drone);
    EXPECT_EQ(m["other"], 3);
    EXPECT_EQ(m["kind"], "tree");
    EXPECT_EQ(m["impulse"], json::array({0.0, 0.0, -4.0}));
    EXPECT_EQ(m["at"], json::array({1.0, 2.0, 3.0}));
    // The event itself has no time set; the host stamps it with the session time of the turn.
    EXPECT_DOUBLE_EQ(m["time"].get<double>(), 6.0);
    EXPECT_EQ(r.b.count(), 0u);

    // An owner that has left hears nothing (its persist drone has owner 0).
    r.a.say({{"type", "update"}, {"entities", {{{"entity_id", r.drone}, {"persist", true}}}}});
    r.a.leave();
    r.b.clear();
    r.physics.next_events = {contact(r.drone, 0)};
    r.s.host.tick();
    EXPECT_EQ(r.b.count(), 0u);
}

// Goes through force, impulse, velocity and drive as a table: each message must either be refused
// with an exact text and no physics call, or be answered with a result and make exactly one call.
TEST(WorldHostCommands, BodyCommands) {
    Pair t;
    auto& [s, a, b] = t;
    FakePhysics& physics = s.attach_physics();
    std::vector<std::uint32_t> ids;
    // Six plain entities take the ids 1 to 6, so the drone, the box and the car become 7, 8 and 9.
    for (int k = 0; k < 6; ++k) ids.push_back(a.spawn({entity("e" + std::to_string(k))})[0]);
    const std::uint32_t owned = a.spawn({entity("drone", {{"solid", box_solid()}})})[0];
    const std::uint32_t server = a.spawn({entity("box", {{"solid", box_solid()}, {"physics", "server"}})})[0];
    const std::uint32_t car = a.spawn({entity("car", {{"solid", box_solid()}, {"physics", vehicle_physics("", "")}})})[0];
    // The expected texts and calls spell out the numbers 7, 8 and 9, so the test stops here if the
    // numbering has shifted.
    ASSERT_EQ(owned, 7u);
    physics.calls.clear();

    struct Case {
        json message;
        const char* code;
        std::string text;
        const char* call;  // the physics call made, or empty
    };
    // The drone has a solid but names no mode, and that is not enough: without "server" its owner
    // moves it.
    const std::string not_moved = "entity 7 is not moved by the server (physics mode server, a solid with convexes)";
    const std::vector<Case> cases = {
        {{{"type", "force"}, {"entity_id", owned}, {"force", {1, 0, 0}}}, "not_allowed", not_moved, ""},
        {{{"type", "drive"}, {"entity_id", server}, {"throttle", 1}}, "not_allowed",
         "entity 8 is not a vehicle (physics.vehicle)", ""},
        {{{"type", "force"}, {"entity_id", server}, {"force", {1, 0, 0}}, {"hold_s", 6}}, "bad_message",
         "force hold_s is 0…5 s", ""},
        {{{"type", "velocity"}, {"entity_id", server}}, "bad_message", "velocity needs vel or rate", ""},
        {{{"type", "impulse"}, {"entity_id", 1}, {"impulse", {0, 0, 1}}}, "not_allowed",
         "entity 1 is not moved by the server (physics mode server, a solid with convexes)", ""},
        {{{"type", "force"}, {"entity_id", server}, {"force", {1, 0, 0}}}, "", "", "force 8"},
        {{{"type", "impulse"}, {"entity_id", server}, {"impulse", {0, 0, 1}}}, "", "", "impulse 8"},
        {{{"type", "velocity"}, {"entity_id", server}, {"vel", {0, 0, 1}}}, "", "", "velocity 8"},
        {{{"type", "drive"}, {"entity_id", car}, {"throttle", 0.5}}, "", "", "drive 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        // The table is const, so the id is added to a copy; the answer must return it as re.
        json m = c.message;
        m["id"] = 11;
        a.say(m);
        // An empty code marks a command that must succeed.
        if (*c.code) {
            const json e = a.one("error");
            EXPECT_EQ(e["code"], c.code);
            EXPECT_EQ(e["message"], c.text);
            EXPECT_TRUE(physics.calls.empty());
        } else {
            EXPECT_EQ(a.one("result")["re"], 11);
            EXPECT_EQ(physics.calls, std::vector<std::string>{c.call});
        }
        a.clear();
        physics.calls.clear();
    }
    // Another's entity, and none at all without physics.
    b.say({{"type", "force"}, {"entity_id", server}, {"force", {1, 0, 0}}});
    EXPECT_EQ(b.one("error")["code"], "not_owner");
    // With the physics gone even the server-mode box gives the same refusal as an entity that was
    // never server-moved. The reference physics must not be used from here on.
    s.host.physics.reset();
    a.say({{"type", "force"}, {"entity_id", server}, {"force", {1, 0, 0}}});
    EXPECT_EQ(a.one("error")["message"], "entity 8 is not moved by the server (physics mode server, a solid with convexes)");
}

// Unlike the body commands, a push may aim at another participant's entity. It is forwarded to an
// owner who moves the body, or applied directly when the server moves it.
TEST(WorldHostCommands, Push) {
    Pair t;
    auto& [s, a, b] = t;
    FakePhysics& physics = s.attach_physics();
    const std::uint32_t mine = a.spawn({entity("mine")})[0];
    const std::uint32_t theirs = b.spawn({entity("theirs")})[0];
    const std::uint32_t server = b.spawn({entity("box", {{"solid", box_solid()}, {"physics", "server"}})})[0];
    physics.calls.clear();
    a.clear();
    b.clear();

    struct Case {
        json message;
        const char* code;
        std::string text;
    };
    // A missing entity_id reads as 0, which no entity has, so it gives "no entity 0" and not a
    // format error. The string "0" inside an impulse is refused, not converted.
    const std::vector<Case> refusals = {
        {{{"entity_id", 99}, {"impulse", {1, 0, 0}}}, "unknown_entity", "no entity 99"},
        {{{"impulse", {1, 0, 0}}}, "unknown_entity", "no entity 0"},
        {{{"entity_id", theirs}}, "bad_message", "push needs impulse: [n, e, d] (N*s)"},
        {{{"entity_id", theirs}, {"impulse", {1, 0}}}, "bad_message", "impulse must be [n, e, d]"},
        {{{"entity_id", theirs}, {"impulse", {1, "0", 0}}}, "bad_message", "impulse must be numbers"},
        {{{"entity_id", theirs}, {"impulse", {1, 0, 0}}, {"at", "here"}}, "bad_message", "at must be [n, e, d]"},
        {{{"entity_id", -5.5}, {"impulse", {1, 0, 0}}}, "bad_message", "entity_id is 0…4294967295"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.message.dump());
        json m = c.message;
        m["type"] = "push";
        a.say(m);
        const json e = a.one("error");
        EXPECT_EQ(e["code"], c.code);
        EXPECT_EQ(e["message"], c.text);
        // The owner must not see any part of a refused push.
        EXPECT_EQ(b.count(), 0u);
        a.clear();
    }

    // To the owner, with who pushed; a fractional id counts by its whole part.
    a.say({{"type", "push"}, {"id", 1}, {"entity_id", theirs + 0.75}, {"impulse", {1, 2, 3}}, {"at", {0, 0, 1}}, {"by", 4}});
    EXPECT_EQ(a.one("result"), json({{"type", "result"}, {"re", 1}, {"delivered", true}}));
    // The sender's number is added as from, while at and by are passed on as given. The id 2.75
    // has become 2.
    EXPECT_EQ(b.one("push"), json({{"type", "push"}, {"entity_id", theirs}, {"impulse", {1.0, 2.0, 3.0}}, {"from", 1},
                                   {"at", {0.0, 0.0, 1.0}}, {"by", 4}}));
    // One's own entity: nothing forwarded.
    a.clear();
    b.clear();
    a.say({{"type", "push"}, {"id", 2}, {"entity_id", mine}, {"impulse", {1, 2, 3}}});
    // Nothing was delivered, yet the answer is a result and not an error.
    EXPECT_EQ(a.one("result")["delivered"], false);
    EXPECT_EQ(b.count(), 0u);
    // An id past 32 bits is refused, not cut to its low 32 bits.
    a.clear();
    // The box is entity 3, so cutting this id to 32 bits would push a real body that the sender
    // did not name.
    a.say({{"type", "push"}, {"id", 3}, {"entity_id", (std::uint64_t{1} << 32) + server}, {"impulse", {0, 0, -9}}});
    EXPECT_EQ(a.one("error")["message"], "entity_id is 0…4294967295");
    // A server-moved body takes the impulse itself.
    a.clear();
    a.say({{"type", "push"}, {"id", 3}, {"entity_id", server}, {"impulse", {0, 0, -9}}});
    EXPECT_EQ(a.one("result"), json({{"type", "result"}, {"re", 3}, {"delivered", true}, {"applied", true}}));
    // Exactly one impulse in the whole test: the pushes on owner-moved entities above never
    // reached the physics.
    ASSERT_EQ(physics.impulses.size(), 1u);
    EXPECT_EQ(physics.impulses[0].entity_id, server);
    EXPECT_EQ(physics.impulses[0].impulse, (kvo::Vec3{0, 0, -9}));
    // No point was given, so at stays unset instead of becoming 0, 0, 0.
    EXPECT_FALSE(physics.impulses[0].at);
    // The box belongs to b, but b gets no push message because the server has already applied the
    // impulse.
    EXPECT_EQ(b.count(), 0u);
}

}  // namespace
