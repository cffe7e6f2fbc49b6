/*
 * Reads entity descriptions with read_entity and writes them back with write_entity, checking the
 * written form, the defaults, the limits and which fault is told first. The cases rely on a fixed
 * order of checks: name before model, the joint limit before cameras, cameras and their limit
 * before inputs, then solid, pose and persist. full_entity builds the large value shared by the
 * round trip and the update test. Updates go through EntityChangeReader and apply_entity_change
 * and are held against merged_text, which rereads the whole description with the item laid over
 * it.
 */
#include "wire/entity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wire/protocol_fixture.hpp"

namespace {

using namespace kvo::wp;
using kvo::Vec3;
using wiretest::J;
using wiretest::json;
using wiretest::outcome;

// Reads a description and gives it as the writer writes it back.
std::string read_text(const json& value, const Limits& limits = {}) {
    return outcome([&] { return write_entity(read_entity(value, limits)).dump(); });
}

// A description with `count` nodes named n0, n1, …, each with a joint of
// the given type.
json jointed(int count, const char* type) {
    // Names are unique and the axis is not zero, so the joint count is what decides whether the
    // description is accepted.
    json nodes = json::array();
    for (int i = 0; i < count; ++i)
        nodes.push_back({{"name", "n" + std::to_string(i)}, {"joint", {{"type", type}, {"axis", {1, 0, 0}}}}});
    return {{"name", "arm"}, {"nodes", nodes}};
}

TEST(Entity, ReaderTable) {
    struct Case {
        const char* name;
        const char* text;
        std::string expected;
    };
    // A row with one fault fixes its message; a row with several fixes their order, as "solid
    // before pose before persist" has three wrong members and expects the first. Accepted rows
    // show defaults filled in, such as fov_deg 60 and near 0.05, while a capture_mouse given as
    // null is left out.
    const Case cases[] = {
        {"name only", R"({"name":"a","extra":1})", R"(ok {"name":"a"})"},
        {"not an object", R"(["a"])", "bad_message: an entity is a JSON object"},
        {"no name", R"({"kind":"car"})", "bad_message: missing name"},
        {"empty name first", R"({"name":"","model":5})", "bad_message: entity name is empty"},
        {"kind a number", R"({"name":"a","kind":1})", "bad_message: kind is not a string"},
        {"label null", R"({"name":"a","label":null})", "bad_message: missing label"},
        {"label kept even empty", R"({"name":"a","label":""})", R"(ok {"label":"","name":"a"})"},
        {"model null is none", R"({"name":"a","model":null})", R"(ok {"name":"a"})"},
        {"nodes not a list", R"({"name":"a","nodes":{}})", "bad_message: nodes is not a list"},
        {"node not an object", R"({"name":"a","nodes":[3]})", "bad_message: missing name"},
        {"two nodes alike", R"({"name":"a","nodes":[{"name":"n"},{"name":"n"}]})",
         "bad_message: node names must be unique and not empty"},
        {"empty node name", R"({"name":"a","nodes":[{"name":""}]})", "bad_message: node names must be unique and not empty"},
        {"node names are case-sensitive", R"({"name":"a","nodes":[{"name":"n"},{"name":"N","parent":"n"}]})",
         R"(ok {"name":"a","nodes":[{"name":"n","pos":[0.0,0.0,0.0],"quat":[1.0,0.0,0.0,0.0]},)"
         R"({"name":"N","parent":"n","pos":[0.0,0.0,0.0],"quat":[1.0,0.0,0.0,0.0]}]})"},
        {"own parent", R"({"name":"a","nodes":[{"name":"n","parent":"n"}]})",
         "bad_message: node n: parent n is not an earlier node"},
        {"later parent", R"({"name":"a","nodes":[{"name":"x","parent":"y"},{"name":"y"}]})",
         "bad_message: node x: parent y is not an earlier node"},
        {"node quat", R"({"name":"a","nodes":[{"name":"n","quat":[1,0,0,0.05]}]})",
         "bad_message: quat is not a unit quaternion"},
        {"hinge with zero axis", R"({"name":"a","nodes":[{"name":"n","joint":{"type":"hinge","axis":[0,0,0]}}]})",
         "bad_message: joint axis is zero"},
        {"fixed with zero axis", R"({"name":"a","nodes":[{"name":"n","joint":{"type":"fixed","axis":[0,0,0]}}]})",
         R"(ok {"name":"a","nodes":[{"name":"n","pos":[0.0,0.0,0.0],"quat":[1.0,0.0,0.0,0.0]}]})"},
        {"joint without type", R"({"name":"a","nodes":[{"name":"n","joint":{"axis":[0,0,1]}}]})",
         "bad_message: missing type"},
        {"joint type capital", R"({"name":"a","nodes":[{"name":"n","joint":{"type":"Hinge"}}]})",
         "bad_message: joint type is fixed, hinge, slider or spin"},
        {"slider keeps its axis unnormalised",
         R"({"name":"a","nodes":[{"name":"n","joint":{"type":"slider","axis":[0,2,0]}}]})",
         R"(ok {"name":"a","nodes":[{"joint":{"axis":[0.0,2.0,0.0],"type":"slider"},"name":"n",)"
         R"("pos":[0.0,0.0,0.0],"quat":[1.0,0.0,0.0,0.0]}]})"},
        {"node model name", R"({"name":"a","nodes":[{"name":"wheel","model":{}}]})",
         "bad_message: node wheel model needs exactly one of gltf, primitive, parts"},
        {"camera on a node", R"({"name":"a","nodes":[{"name":"head"}],"cameras":[{"name":"head","node":"head"}]})",
         R"(ok {"cameras":[{"far":0.0,"fov_deg":60.0,"name":"head","near":0.05,"node":"head",)"
         R"("pos":[0.0,0.0,0.0],"quat":[1.0,0.0,0.0,0.0]}],"name":"a","nodes":[{"name":"head",)"
         R"("pos":[0.0,0.0,0.0],"quat":[1.0,0.0,0.0,0.0]}]})"},
        {"camera without its node", R"({"name":"a","cameras":[{"name":"c","node":"x"}]})",
         "bad_message: camera c: no node x"},
        {"two cameras alike", R"({"name":"a","cameras":[{"name":"c"},{"name":"c"}]})",
         "bad_message: camera names must be unique and not empty"},
        {"fov 1 and 179", R"({"name":"a","cameras":[{"name":"c","fov_deg":1},{"name":"d","fov_deg":179}]})",
         R"(ok {"cameras":[{"far":0.0,"fov_deg":1.0,"name":"c","near":0.05,"pos":[0.0,0.0,0.0],)"
         R"("quat":[1.0,0.0,0.0,0.0]},{"far":0.0,"fov_deg":179.0,"name":"d","near":0.05,"pos":[0.0,0.0,0.0],)"
         R"("quat":[1.0,0.0,0.0,0.0]}],"name":"a"})"},
        {"fov 0.5", R"({"name":"a","cameras":[{"name":"c","fov_deg":0.5}]})", "bad_message: camera fov_deg is 1..179"},
        {"fov 179.5", R"({"name":"a","cameras":[{"name":"c","fov_deg":179.5}]})", "bad_message: camera fov_deg is 1..179"},
        {"near 0", R"({"name":"a","cameras":[{"name":"c","near":0}]})", "bad_message: camera near > 0, far > near or 0"},
        {"far equal to near", R"({"name":"a","cameras":[{"name":"c","near":1,"far":1}]})",
         "bad_message: camera near > 0, far > near or 0"},
        {"capture_mouse 1", R"({"name":"a","cameras":[{"name":"c","capture_mouse":1}]})",
         "bad_message: camera capture_mouse is true or false"},
        {"capture_mouse null", R"({"name":"a","cameras":[{"name":"c","capture_mouse":null,"far":100}]})",
         R"(ok {"cameras":[{"far":100.0,"fov_deg":60.0,"name":"c","near":0.05,"pos":[0.0,0.0,0.0],)"
         R"("quat":[1.0,0.0,0.0,0.0]}],"name":"a"})"},
        {"interference level 2", R"({"name":"a","cameras":[{"name":"c","effects":[{"type":"interference","level":2}]}]})",
         "bad_message: interference level is 0…1"},
        {"effect not an object", R"({"name":"a","cameras":[{"name":"c","effects":[7]}]})", "bad_message: missing type"},
        {"other effect kept unchecked",
         R"({"name":"a","cameras":[{"name":"c","capture_mouse":true,"effects":[{"type":"blur","level":9}]}]})",
         R"(ok {"cameras":[{"capture_mouse":true,"effects":[{"level":9,"type":"blur"}],"far":0.0,"fov_deg":60.0,)"
         R"("name":"c","near":0.05,"pos":[0.0,0.0,0.0],"quat":[1.0,0.0,0.0,0.0]}],"name":"a"})"},
        {"input without label", R"({"name":"a","inputs":[{"action":"fire","key":"space"}]})",
         R"(ok {"inputs":[{"action":"fire","key":"space","label":"fire"}],"name":"a"})"},
        {"input with key and axis", R"({"name":"a","inputs":[{"action":"fire","key":"k","axis":"x"}]})",
         "bad_message: input fire needs exactly one of key, axis"},
        {"input with neither", R"({"name":"a","inputs":[{"action":"fire","key":""}]})",
         "bad_message: input fire needs exactly one of key, axis"},
        {"two inputs alike", R"({"name":"a","inputs":[{"action":"f","key":"a"},{"action":"f","key":"b"}]})",
         "bad_message: input actions must be unique and not empty"},
        {"solid a list", R"({"name":"a","solid":[1]})", "bad_message: solid is an object"},
        {"solid kept", R"({"name":"a","solid":{"any":[1,{"x":null}]}})", R"(ok {"name":"a","solid":{"any":[1,{"x":null}]}})"},
        {"pose a list", R"({"name":"a","pose":[0,0,0]})", "bad_message: pose is an object {pos, quat}"},
        {"persist a string", R"({"name":"a","persist":"yes"})", "bad_message: persist is not true/false"},
        {"solid before pose before persist", R"({"name":"a","solid":1,"pose":1,"persist":1})",
         "bad_message: solid is an object"},
        {"inputs before solid", R"({"name":"a","inputs":[{}],"solid":1})", "bad_message: missing action"},
        {"persist and pose",
         R"({"name":"a","persist":true,"pose":{"pos":[1,2,3]}})",
         R"(ok {"name":"a","persist":true,"pose":{"pos":[1.0,2.0,3.0],"quat":[1.0,0.0,0.0,0.0]}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_text(J(c.text)), c.expected);
    }
}

TEST(Entity, JointAndCameraLimits) {
    Limits limits;
    // max_cameras keeps its default, 16, on which the camera checks below rely.
    limits.max_joints = 64;
    // 64 joints with a limit of 64 pass and 65 do not, so the limit itself is allowed.
    EXPECT_TRUE(wiretest::starts_with(read_text(jointed(64, "hinge"), limits), "ok "));
    EXPECT_EQ(read_text(jointed(65, "spin"), limits), "limit: entity has 65 joints, limit 64");
    // Fixed joints do not count: 500 nodes are far over 64, yet the entity has 0 joints by this
    // measure.
    EXPECT_TRUE(wiretest::starts_with(read_text(jointed(500, "fixed"), limits), "ok "));

    // The joint limit comes before any camera is read.
    json both = jointed(65, "hinge");
    // The outer braces make a list with one camera, whose empty name is itself a fault. It must
    // not be the one told.
    both["cameras"] = {{{"name", ""}}};
    EXPECT_EQ(read_text(both, limits), "limit: entity has 65 joints, limit 64");

    json cameras = {{"name", "a"}, {"cameras", json::array()}};
    for (int i = 0; i < 17; ++i) cameras["cameras"].push_back({{"name", "c" + std::to_string(i)}});
    EXPECT_EQ(read_text(cameras, limits), "limit: entity has 17 cameras, limit 16");
    // ... and after all of them are read, before the inputs.
    cameras["cameras"].push_back({{"name", "c0"}});
    cameras["inputs"] = {{{"action", ""}}};
    // 18 cameras are over the limit as well, and the input has an empty action, but the repeated
    // c0 is told first.
    EXPECT_EQ(read_text(cameras, limits), "bad_message: camera names must be unique and not empty");
    // Index 17 is the second c0 added above. Without it the limit is told, and the faulty input is
    // still not reached.
    cameras["cameras"].erase(17);
    EXPECT_EQ(read_text(cameras, limits), "limit: entity has 17 cameras, limit 16");
}

TEST(Entity, JointCount) {
    Entity e;
    for (const JointType t : {JointType::fixed, JointType::hinge, JointType::fixed, JointType::spin}) {
        EntityPart p;
        p.joint_type = t;
        e.nodes.push_back(p);
    }
    // The hinge and the spin count, the two fixed joints do not.
    EXPECT_EQ(joint_count(e), 2u);
    EXPECT_EQ(joint_count(Entity{}), 0u);
}

TEST(Entity, DefaultsOfAMinimalDescription) {
    const Entity e = read_entity(J(R"({"name":"a"})"), Limits{});
    EXPECT_EQ(e.kind, "");
    EXPECT_FALSE(e.label);
    EXPECT_EQ(e.model.kind, ModelKind::none);
    EXPECT_TRUE(e.nodes.empty() && e.cameras.empty() && e.inputs.empty());
    EXPECT_TRUE(e.solid.is_null());
    EXPECT_FALSE(e.pose);
    EXPECT_FALSE(e.persist);
    EXPECT_FALSE(e.physics);
    Entity expected;
    // A default Entity with the name set must equal what was read, so the defaults of the struct
    // and those of the reader cannot drift apart unnoticed.
    expected.name = "a";
    EXPECT_EQ(e, expected);
}

// Serves as the value to write in one test and as the current description in another, so
// read_entity must accept it. Many fields differ from their defaults (fov_deg 75 and not 60,
// restitution 0 and not 0.2), as a field lost on the way would otherwise come back unnoticed.
Entity full_entity() {
    Entity e;
    e.name = "rover";
    e.kind = "vehicle";
    e.label = "Rover 1";
    e.model.kind = ModelKind::gltf;
    e.model.gltf = "rover.glb";
    EntityPart body;
    body.name = "body";
    // The reader wants a unit quaternion: 4 * 0.5 * 0.5 = 1.
    body.pose = {{0, 0, -0.5}, {0.5, 0.5, 0.5, 0.5}};
    body.model.kind = ModelKind::primitive;
    body.model.shape = "box";
    body.model.size = {4, 2, 1.5};
    body.model.color = "red";
    EntityPart wheel;
    wheel.name = "wheel";
    wheel.parent = "body";
    wheel.joint_type = JointType::spin;
    wheel.joint_axis = {0, 1, 0};
    wheel.model.kind = ModelKind::parts;
    wheel.model.parts = J(R"([{"mesh":"rim"},{"mesh":"tyre"}])");
    wheel.model.library = J(R"({"local_path":"lib/wheels"})");
    // body comes first because a parent must be an earlier node.
    e.nodes = {body, wheel};
    Camera cam;
    cam.name = "driver";
    cam.node = "body";
    cam.pose.pos = {0.5, 0, -1};
    cam.fov_deg = 75;
    cam.near = 0.1;
    cam.far = 5000;
    cam.capture_mouse = true;
    // An effect's type is held apart from its other members. The interference level has to lie in
    // 0…1, while an effect of another type is kept unchecked.
    cam.effects = {{"interference", J(R"({"level":0.5,"signal":"digital"})")}, {"blur", J(R"({"radius":2})")}};
    e.cameras = {cam};
    // Action, label, key and axis in that order, with exactly one of key and axis set. An input
    // without a label reads back with its action as the label, which is the state steer has here.
    e.inputs = {{"horn", "Horn", "h", ""}, {"steer", "steer", "", "x"}};
    // Mode server below needs this: a convexes list that is not empty and a mass above 0.
    e.solid = Solid(J(R"({"convexes":[[[0,0,0],[1,0,0],[0,1,0],[0,0,1]]],"mass_kg":900})"));
    e.pose = Pose{{10, 20, -1}, {1, 0, 0, 0}};
    e.persist = true;
    Physics ph;
    ph.mode = PhysicsMode::server;
    ph.friction = 1.25;
    ph.restitution = 0;
    Vehicle v;
    Wheel w1;
    w1.pos = {1.2, -0.8, 0.3};
    w1.steer = true;
    w1.spin_joint = "wheel";
    Wheel w2 = w1;
    w2.pos = {-1.2, -0.8, 0.3};
    w2.steer = false;
    w2.drive = false;
    w2.handbrake = true;
    w2.travel_joint = "body";
    w2.steer_joint = "body";
    v.wheels = {w1, w2};
    v.engine_nm = 0;
    v.steer_max_deg = 80;
    ph.vehicle = v;
    e.physics = ph;
    return e;
}

TEST(Entity, WriteThenReadKeepsEveryField) {
    const Entity e = full_entity();
    const json out = write_entity(e);
    EXPECT_EQ(read_entity(out, Limits{}), e);
    // Through the text too, as a peer receives it.
    EXPECT_EQ(read_entity(json::parse(out.dump()), Limits{}), e);

    // A fixed joint's object is not written, so its axis comes back as [0, 0, 1].
    Entity fixed = e;
    fixed.nodes[1].joint_type = JointType::fixed;
    // Set to something other than [0, 0, 1] so that its loss can be seen.
    fixed.nodes[1].joint_axis = {1, 0, 0};
    Entity back = read_entity(write_entity(fixed), Limits{});
    EXPECT_EQ(back.nodes[1].joint_axis, (Vec3{0, 0, 1}));
    // Puts the lost axis back by hand, so that the comparison covers the rest of the entity.
    back.nodes[1].joint_axis = {1, 0, 0};
    EXPECT_EQ(back, fixed);
}

TEST(Entity, DeepSolidNearTheMessageLimit) {
    // The solid nests 63 levels (64 with the description around it); some
    // thousand such branches, each ending in a long text, fill the message to
    // close below 4 MiB.
    std::string branch = "\"" + std::string(1900, 'p') + "\"";
    // The quoted text is 1902 bytes; 61 pairs of brackets make the branch 2024. The solid object
    // and the convexes list add two levels: 61 + 2 = 63.
    for (int i = 0; i < 61; ++i) branch = "[" + branch + "]";
    std::string text = R"({"name":"deep","physics":"server","solid":{"mass_kg":5,"convexes":[)";
    const Limits limits;
    while (text.size() + 2 * branch.size() + 64 < limits.max_message_bytes) text += branch + ",";
    // The loop adds a branch while two branches and 64 bytes still fit. That leaves room for this
    // last branch, the closing "]}}" (3 bytes) and the type member put in below (15 bytes).
    text += branch + "]}}";
    // Guards the test itself: with a smaller default limit the message would shrink and no longer
    // be a large one.
    ASSERT_GT(text.size(), 4000000u);
    const Envelope env = [&] {
        std::string msg = text;
        // Position 1 is just after the opening brace, so type becomes the first member of the same
        // object and the nesting stays at 64 levels.
        msg.insert(1, R"("type":"spawn",)");
        return parse_message(msg, limits);
    }();
    const Entity e = read_entity(env.body, limits);
    const Entity copy = e;
    const std::string written = write_entity(copy).dump();
    EXPECT_EQ(copy.solid.part_count(), e.solid.part_count());
    // Compares the solid as received with the one that went through reader, copy, writer and text.
    EXPECT_EQ(json::parse(written)["solid"], env.body["solid"]);
}

}  // namespace

namespace {

// An update item read the long way: the description written out, the item's
// members put over it, the whole read again.
std::string merged_text(const Entity& current, const json& item, const Limits& limits) {
    return outcome([&] {
        json doc = write_entity(current);
        // A null in the item replaces the member and does not remove it, so read_entity decides
        // what null means: none for model, a fault for label.
        for (const auto& [key, value] : item.items()) doc[key] = value;
        return write_entity(read_entity(doc, limits)).dump();
    });
}

// The expected text is worked out for each item by merged_text and not written in the table, so
// the change reader is bound to follow read_entity in results, messages and order of faults.
TEST(EntityChange, ReadsAsTheMergedDescription) {
    const Entity current = full_entity();
    Limits limits;
    // Low limits let short items exceed them: nodes with hinge, spin and slider make 3 joints, and
    // three cameras are one too many. The current entity has one joint and one camera.
    limits.max_joints = 2;
    limits.max_cameras = 2;
    // Several items change one side of a pair that must fit together. With the nodes replaced by
    // hull, the kept camera driver still names body, so the fault lies in a member the item does
    // not contain.
    const char* items[] = {
        R"({})",
        R"({"entity_id":4,"owner":9,"unknown":[1]})",
        R"({"name":"car"})",
        R"({"name":""})",
        R"({"name":null})",
        R"({"name":3})",
        R"({"kind":null})",
        R"({"kind":"truck","label":"L"})",
        R"({"label":null})",
        R"({"model":null})",
        R"({"model":{"primitive":{"shape":"cone"}}})",
        R"({"model":{"gltf":"a.glb"},"name":""})",
        // New nodes: the cameras kept must find theirs.
        R"({"nodes":[{"name":"body"}]})",
        R"({"nodes":[{"name":"hull"}]})",
        R"({"nodes":null})",
        R"({"nodes":{}})",
        R"({"nodes":[{"name":"a","joint":{"type":"hinge"}},{"name":"b","joint":{"type":"spin"}},{"name":"c","joint":{"type":"slider"}}]})",
        R"({"nodes":[{"name":"hull"}],"cameras":[]})",
        R"({"nodes":[{"name":"hull"}],"cameras":[{"name":"c","node":"hull"}]})",
        R"({"nodes":[{"name":"hull"}],"inputs":7})",
        // New cameras against the nodes kept.
        R"({"cameras":[{"name":"c","node":"wheel"}]})",
        R"({"cameras":[{"name":"c","node":"hull"}]})",
        R"({"cameras":[{"name":"a"},{"name":"b"},{"name":"c"}]})",
        R"({"cameras":[{"name":"a","effects":[{"type":"interference","level":7}]}]})",
        R"({"inputs":[{"action":"go","key":"g"}]})",
        R"({"inputs":[{"action":"go"}]})",
        // A new solid against the server physics kept, and the other way.
        R"({"solid":null})",
        R"({"solid":{"mass_kg":3}})",
        R"({"solid":{"convexes":[[[1,0,0,1]]],"mass_kg":3}})",
        R"({"solid":[1]})",
        R"({"solid":null,"physics":"owner"})",
        R"({"physics":null})",
        R"({"physics":"static"})",
        R"({"physics":{"mode":"server","friction":3}})",
        R"({"physics":"server","solid":{"mass_kg":1,"convexes":[[]]}})",
        R"({"pose":null})",
        R"({"pose":{"pos":[1,2,3],"quat":[0,1,0,0]}})",
        R"({"pose":{"quat":[2,0,0,0]}})",
        R"({"persist":null})",
        R"({"persist":"yes"})",
        // The first fault in the description's order is the one told.
        R"({"physics":7,"name":""})",
        R"({"inputs":7,"nodes":[{"name":"hull"}]})",
    };
    for (const char* text : items) {
        SCOPED_TRACE(text);
        const json item = J(text);
        const std::string expected = merged_text(current, item, limits);
        EntityChangeReader reader(current, limits);
        const std::string got = outcome([&] {
            // A copy, because apply_entity_change writes into its argument and current is the base
            // for the items that follow.
            Entity e = current;
            // reader.read(item) runs first, so when it refuses the item nothing has been applied
            // to e.
            apply_entity_change(e, reader.read(item));
            return write_entity(e).dump();
        });
        EXPECT_EQ(got, expected);
    }
    // One reader serves many items; the description is never changed by it.
    EntityChangeReader reader(current, limits);
    // An item with cameras is followed by one without, three times over, so cameras left in the
    // reader from the item before would show.
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(reader.read(J(R"({"cameras":[{"name":"c","node":"wheel"}]})")).cameras);
        EXPECT_FALSE(reader.read(J(R"({"kind":"k"})")).cameras);
    }
    EXPECT_EQ(current, full_entity());
}

}  // namespace
