// Seeds of the session host's fuzzer, made by the protocol's own writers.
// With ZW_WRITE_FUZZ_SEEDS=1 the test writes them into
// fuzz/corpus/host_world_host/ of the source tree (check them in); without
// it, it checks that the checked-in seeds are still what the writers make.
//
// A seed is a list of records [u8 kind][u16 length][payload] (the harness
// reads kind & 7: 0 text from the owner, 1 its binary message, 2 text from
// the second connection, 3 its binary message, 4 a host turn, 5 the second
// connection leaves and a new one opens). The owner has said hello and owns
// the entities 1 (server-moved vehicle, one joint), 2 (owner-moved), 3
// (static) and 4 (one joint, persist).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/test_support.hpp"
#include "wire/chunk_messages.hpp"
#include "wire/entity.hpp"
#include "wire/hello.hpp"
#include "wire/motion.hpp"
#include "wire/pose_frame.hpp"

namespace {

using namespace kvo::wp;
using kvo::Vec3;
using nlohmann::json;
namespace fs = std::filesystem;

// Builds one seed as a growing byte string. Each call appends one record behind those already
// there and returns the script itself, so the order of the chained calls is the order in which the
// harness reads the records. Connection 1 is the owner, and any other number means the second
// connection.
class Script {
public:
    Script& text(int conn, const json& message) { return add(conn == 1 ? 0 : 2, message.dump()); }
    // Takes the text as it stands instead of dumping a json value, so text that does not parse can
    // go into a seed too.
    Script& raw(int conn, const std::string& text) { return add(conn == 1 ? 0 : 2, text); }
    // The payload is what write_pose_frame makes, copied by its range and not as a C string,
    // because a binary frame may hold zero bytes.
    Script& frame(int conn, const PoseFrame& f) {
        const auto b = write_pose_frame(f);
        return add(conn == 1 ? 1 : 3, std::string(b.begin(), b.end()));
    }
    // A record without payload still has its three header bytes: a host turn is 04 00 00.
    Script& tick() { return add(4, ""); }
    Script& rejoin() { return add(5, ""); }
    const std::string& bytes() const { return bytes_; }

private:
    // The length goes low byte first: a payload of 300 bytes (0x012c) is written as 2c 01. Only 16
    // bits are kept, so a payload must stay within 65,535 bytes or the records after it are read
    // from the wrong place.
    Script& add(int kind, const std::string& payload) {
        bytes_.push_back(static_cast<char>(kind));
        bytes_.push_back(static_cast<char>(payload.size() & 0xff));
        bytes_.push_back(static_cast<char>(payload.size() >> 8));
        bytes_ += payload;
        return *this;
    }
    std::string bytes_;
};

// Takes the body by value and sets its type there, replacing one that is already present; the
// caller's json stays as it was.
json typed(json body, const char* type) {
    body["type"] = type;
    return body;
}

// The role is publisher whatever the name says, so the connections called "viewer" and "later"
// differ in name and physics mode only.
json hello(const std::string& name, PhysicsMode mode) {
    Hello h;
    h.name = name;
    h.roles = {Role::publisher};
    h.physics = mode;
    return write_hello(h);
}

// A frame with one entity, the same for the same arguments. The quaternion has w first and is a
// turn of 90 degrees about the second axis (2 * acos(0.7071)). The number of joints is the
// caller's choice and is not checked against the entity, which lets a seed send a wrong count.
PoseFrame pose(std::uint32_t id, Vec3 pos, std::size_t joints, bool moving = false) {
    PoseFrame f;
    f.time = 1.5;
    EntityPose p;
    p.id = id;
    p.pose = {pos, {0.7071067811865476, 0.0, 0.7071067811865476, 0.0}};
    p.joints.assign(joints, 0.25f);
    p.has_velocity = moving;
    if (moving) p.velocity = {1.0f, 0.0f, 0.0f};
    f.entities.push_back(p);
    return f;
}

// Two nodes, with the arm hanging on the body by the parent's name through one hinge: a pose for
// this entity therefore carries one joint value.
Entity rover() {
    Entity e;
    e.name = "rover";
    e.kind = "car";
    EntityPart body;
    body.name = "body";
    EntityPart arm;
    arm.name = "arm";
    arm.parent = "body";
    arm.joint_type = JointType::hinge;
    e.nodes = {body, arm};
    // Four planes [n, e, d, k] bound the solid to 1 m either way along the first and third axes;
    // no plane bounds the second.
    e.solid = kvo::wp::Solid(json::parse(R"({"convexes":[[[1,0,0,1],[-1,0,0,1],[0,0,1,1],[0,0,-1,1]]],"mass_kg":40})"));
    e.pose = Pose{{5, 5, -1}, {1, 0, 0, 0}};
    return e;
}

// Returns pairs of file name and bytes. The test compares them byte for byte, so nothing here may
// depend on a clock, on random numbers or on earlier runs.
std::vector<std::pair<std::string, std::string>> seeds() {
    std::vector<std::pair<std::string, std::string>> out;
    kvo::Hash128 h1{}, h2{}, h3{};
    h1[15] = 1;
    h2[15] = 2;
    h3[15] = 3;

    // The template is defined before the spawn that names it. Entities 1 to 4 exist already, so
    // the later messages address the two spawned ones as 5 and 6; the remove names 6 twice.
    Script entities;
    entities.text(1, {{"type", "define"}, {"id", 1}, {"template", "rover"}, {"entity", write_entity(rover())}})
        .text(1, {{"type", "spawn"},
                  {"id", 2},
                  {"entities", {{{"template", "rover"}, {"name", "r2"}, {"pose", write_pose({{1, 2, 3}, {1, 0, 0, 0}})}},
                                write_entity(rover())}}})
        .text(1, {{"type", "update"}, {"id", 3}, {"entities", {{{"entity_id", 5}, {"name", "r3"}, {"persist", true}}}}})
        .text(1, {{"type", "update"}, {"entities", {{{"entity_id", 1}, {"solid", nullptr}}}}})
        .frame(1, pose(5, {1, 1, 1}, 1))
        .text(1, {{"type", "remove"}, {"id", 4}, {"entity_ids", {6, 6}}})
        .tick()
        .text(1, {{"type", "bye"}});
    out.emplace_back("entities.bin", entities.bytes());

    // The frames cover one entity of each way of moving, and the ticks between the groups give the
    // host a turn with what came before.
    Script motion;
    motion.frame(1, pose(1, {0, 0, -1}, 1, true))
        .frame(1, pose(2, {3, 0, -1}, 0))
        .frame(1, pose(3, {0, 3, -1}, 0))
        .tick()
        .text(1, write_force({1, {100, 0, 0}, {0, 0, 5}, Vec3{0, 0, -1}, 0.5}))
        .text(1, write_impulse({1, {0, 0, -50}, std::nullopt}))
        .text(1, write_velocity({1, Vec3{2, 0, 0}, std::nullopt}))
        .text(1, write_drive({1, 0.5, -0.2, 0, 0}))
        .text(1, {{"type", "push"}, {"id", 5}, {"entity_id", 2}, {"impulse", {1, 2, 3}}, {"by", 7}})
        .tick()
        .text(1, {{"type", "time"}, {"id", 6}, {"paused", true}, {"step", 0.5}})
        .text(1, {{"type", "time"}, {"rate", 2}, {"paused", false}})
        .text(1, {{"type", "weather"}, {"weather", {{"wind_mps", 12}, {"qnh_hpa", 990}}}})
        .tick();
    out.emplace_back("motion.bin", motion.bytes());

    // The first want lists h1 twice, and the last one is empty.
    Script chunks;
    chunks.text(1, typed(write_interest({{100, 200, 0}, 3000, 0}), "interest"))
        .text(1, typed(write_want({h1, h2, h3, h1}), "want"))
        .tick()
        .tick()
        .text(1, typed(write_want({}), "want"));
    out.emplace_back("chunks.bin", chunks.bytes());

    // The second connection speaks before its hello, then says hello twice. After the rejoin a new
    // connection is there, which needs a hello of its own.
    Script second;
    second.text(2, {{"type", "ping"}, {"t", 5}, {"id", 9}})
        .frame(2, pose(1, {0, 0, 0}, 1))
        .text(2, {{"type", "spawn"}, {"entities", {write_entity(rover())}}})
        .text(2, typed(hello("viewer", PhysicsMode::server), "hello"))
        .text(2, typed(hello("again", PhysicsMode::owner), "hello"))
        .frame(2, pose(1, {0, 0, 0}, 1))
        .text(2, {{"type", "push"}, {"id", 1}, {"entity_id", 2}, {"impulse", {0, 1, 0}}, {"at", {0, 0, 0}}})
        .text(2, {{"type", "spawn"}, {"entities", {write_entity(rover())}}})
        .rejoin()
        .text(2, typed(hello("later", PhysicsMode::static_), "hello"))
        .tick();
    out.emplace_back("second.bin", second.bytes());

    Input key;
    key.entity_id = 2;
    key.key = "w";
    Input axis;
    axis.entity_id = 2;
    axis.axis = "mouse_x";
    axis.value = 0.5;
    // The update comes first because it gives entity 2 the camera "nose" and the action "fire"
    // that later messages name. The world questions follow a pose and a tick.
    Script views;
    views.text(1, {{"type", "update"},
                   {"entities",
                    {{{"entity_id", 2},
                      {"cameras", {{{"name", "nose"}, {"effects", {{{"type", "interference"}, {"signal", "digital"}}}}}}},
                      {"inputs", {{{"action", "fire"}, {"key", "space"}}}}}}}})
        .text(2, typed(hello("viewer", PhysicsMode::owner), "hello"))
        .text(2, {{"type", "focus"}, {"id", 1}, {"entity_id", 2}, {"camera", "nose"}})
        .text(1, {{"type", "subscribe"}, {"keys", true}, {"mouse", true}})
        .text(2, write_input(key))
        .text(2, write_input(axis))
        .text(2, {{"type", "input"}, {"entity_id", 2}, {"action", "fire"}})
        .text(1, {{"type", "view"}, {"id", 2}, {"entity_id", 2}, {"camera", "nose"}})
        .text(1, {{"type", "overlay"}, {"entity_id", 2}, {"camera", ""}, {"text", "hi"}})
        .text(1, {{"type", "effect"},
                  {"id", 3},
                  {"entity_id", 2},
                  {"camera", "nose"},
                  {"effect", "interference"},
                  {"params", write_interference({0.5, InterferenceSignal::analog})}})
        .text(2, {{"type", "action"}, {"id", 4}, {"entity_id", 4}, {"action", "open"}})
        .text(2, {{"type", "solids"}, {"id", 5}, {"world", true}, {"entity_id", 2}, {"radius", 500}})
        .frame(1, pose(2, {3, 1, -1}, 0))
        .tick()
        .text(2, {{"type", "height"}, {"id", 6}, {"objects", true}, {"ignore_own", true}, {"points", {{3, 1}, {0, 0}}}})
        .text(2, {{"type", "raycast"}, {"id", 7}, {"rays", {{{3, 1, -20}, {3, 1, 5}}, {{0, 0, -1}, {0, 0, 1}}}}})
        .text(2, {{"type", "raycast"}, {"from", {0, 0, -5}}, {"to", {10, 0, 5}}, {"ignore", {1, 2}}})
        .text(2, {{"type", "ground"}, {"id", 8}, {"entity_id", 2}, {"radius", 10}})
        .text(2, {{"type", "focus"}, {"entity_id", 0}})
        .rejoin();
    out.emplace_back("views.bin", views.bytes());

    // Text that is not JSON, JSON that is no object, an unknown type and values of the wrong type
    // or size. The id 4294967297 is 2^32 + 1: cut to 32 bits it would be 1, an entity that exists.
    // Entity 4 has one joint but gets three, and 99 was never spawned.
    Script faults;
    faults.raw(1, "{not json")
        .raw(1, "[1,2]")
        .text(1, {{"type", "fly"}, {"id", 1}})
        .text(1, {{"type", "time"}, {"rate", "2"}})
        .text(1, {{"type", "weather"}, {"weather", {{"qnh_hpa", 869.9}}}})
        .text(1, {{"type", "force"}, {"entity_id", 2}, {"force", {1, 0, 0}}})
        .text(1, {{"type", "remove"}, {"entity_ids", {4294967297ull}}})
        .frame(1, pose(4, {0, 0, 0}, 3))
        .frame(1, pose(99, {0, 0, 0}, 0));
    out.emplace_back("faults.bin", faults.bytes());
    return out;
}

// Writing does not skip the check: a seed just written is read back and compared like a checked-in
// one. A missing file ends the test at once, while a differing one is reported and the next seeds
// are still compared.
TEST(WorldHostFuzzSeeds, MadeByOurWriters) {
    const fs::path dir = zwtest::source_dir() / "fuzz" / "corpus" / "host_world_host";
    const char* write = std::getenv("ZW_WRITE_FUZZ_SEEDS");
    for (const auto& [name, bytes] : seeds()) {
        SCOPED_TRACE(name);
        if (write && std::string(write) == "1") {
            fs::create_directories(dir);
            zwtest::write_file(dir / name, bytes);
        }
        ASSERT_TRUE(fs::exists(dir / name)) << "run with ZW_WRITE_FUZZ_SEEDS=1 and check the seeds in";
        const auto held = zwtest::read_file(dir / name);
        EXPECT_EQ(std::string(held.begin(), held.end()), bytes) << "the writers changed: write the seeds again";
    }
}

}  // namespace
