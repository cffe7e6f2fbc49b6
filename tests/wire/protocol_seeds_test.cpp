// Seed corpora of the message and pose-frame fuzzers, made by our writers.
// With ZW_WRITE_FUZZ_SEEDS=1 in the environment the test writes them into
// fuzz/corpus/ of the source tree (check the files in afterwards); without
// it, it checks that every checked-in seed is still read without a fault
// (those named "refused-" are refused, as the reader must).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_support.hpp"
#include "wire/entity_spawn.hpp"
#include "wire/hello.hpp"
#include "wire/motion.hpp"
#include "wire/pose_frame.hpp"

namespace {

using namespace kvo::wp;
using kvo::Vec3;
using nlohmann::json;
namespace fs = std::filesystem;

// corpus is both a directory under fuzz/corpus and the key by which check() picks a reader. bytes
// holds JSON text or a binary frame; a std::string carries zero bytes as well as any others.
struct Seed {
    std::string corpus;
    std::string file;
    std::string bytes;
};

// Takes the body by value, so the caller's object stays as it was. A "type" already in the body is
// overwritten.
json with_type(json body, const char* type) {
    body["type"] = type;
    return body;
}

Entity rover() {
    const json text = json::parse(R"({"name":"rover","kind":"car","label":"Rover","persist":true,
        "model":{"gltf":"rover.glb"},
        "nodes":[{"name":"body","model":{"primitive":{"shape":"box","size":[4,2,1],"color":"#c00"}}},
                 {"name":"wheel","parent":"body","joint":{"type":"spin","axis":[0,1,0]},
                  "model":{"parts":[{"mesh":"rim"}],"library":{"local_path":"wheels"}}},
                 {"name":"boom","parent":"body","joint":{"type":"slider"}}],
        "cameras":[{"name":"eye","node":"body","pos":[1,0,-1],"fov_deg":75,"far":2000,"capture_mouse":true,
                    "effects":[{"type":"interference","level":0.3,"signal":"digital"},{"type":"tint","rgb":[1,0,0]}]}],
        "inputs":[{"action":"horn","key":"h"},{"action":"steer","label":"Steer","axis":"x"}],
        "solid":{"convexes":[{"planes":[[1,0,0,1],[-1,0,0,1],[0,1,0,1],[0,-1,0,1],[0,0,1,1],[0,0,-1,1]]}],
                 "mass_kg":1500},
        "pose":{"pos":[10,20,-1],"quat":[0.7071067811865476,0,0,0.7071067811865476]},
        "physics":{"mode":"server","friction":0.9,"restitution":0.1,
                   "vehicle":{"wheels":[{"pos":[1.5,-0.8,0.4],"steer":true,"spin_joint":"wheel"},
                                        {"pos":[1.5,0.8,0.4],"steer":true},{"pos":[-1.5,-0.8,0.4],"handbrake":true},
                                        {"pos":[-1.5,0.8,0.4],"drive":false,"travel_joint":"boom"}],
                              "engine_nm":350,"steer_max_deg":30}}})");
    return read_entity(text, Limits{});
}

// Builds the whole set in memory and touches no file; the test decides whether the seeds are
// written. A new corpus name here also needs a place in the test's list of directories, and a
// branch in check() if it needs more than the envelope read.
std::vector<Seed> seeds() {
    std::vector<Seed> out;
    // dump() without an indent gives one compact line with no newline at the end, so the seed is
    // exactly one message.
    auto text = [&](const char* corpus, const char* file, const json& j) { out.push_back({corpus, file, j.dump()}); };

    Hello hello;
    hello.name = "viewer one";
    hello.roles = {Role::viewer, Role::observer};
    text("wire_message", "hello.json", write_hello(hello));
    // The same Hello is changed and used again: name and roles carry over from hello.json, and
    // only physics and version differ.
    hello.physics = PhysicsMode::server;
    hello.version = 1;
    json hello_id = write_hello(hello);
    // write_hello gets no id here, so it is added to the finished JSON. The welcome, result and
    // error seeds below use the same 7.
    hello_id["id"] = 7;
    text("wire_message", "hello_server.json", hello_id);
    Welcome w;
    w.participant = 2;
    w.session.id = "s-1";
    w.session.world_seed = 99;
    w.session.credits = {{"map", "map data", "ODbL"}};
    text("wire_message", "welcome.json", write_welcome(w, 7));
    // write_pose gives the bare pose, which becomes the "pose" member of an object before the type
    // is added. The effect seed wraps its "params" in the same way.
    text("wire_message", "pose.json", with_type({{"pose", write_pose({{1, 2, 3}, {0, 1, 0, 0}})}}, "teleport"));
    text("wire_message", "force.json", write_force({3, {1, 0, 0}, {0, 0, 1}, Vec3{0, 0, -1}, 0.5}));
    text("wire_message", "impulse.json", write_impulse({3, {0, 0, -9}, Vec3{1, 1, 1}}));
    text("wire_message", "velocity.json", write_velocity({3, Vec3{5, 0, 0}, Vec3{0, 0, 1}}));
    text("wire_message", "drive.json", write_drive({3, 0.5, -0.25, 0, 1}));
    text("wire_message", "contact.json", write_contact({3, 4, "ground", {0, 0, 2}, {1, 2, 3}, 10}));
    text("wire_message", "input.json", write_input({3, 2, "", "space", "", InputState::release, 1}));
    text("wire_message", "interest.json", write_interest({{100, 200, 0}, 3000, 20000}));
    text("wire_message", "effect.json",
         with_type({{"params", write_interference({0.75, InterferenceSignal::analog})}}, "effect"));
    text("wire_message", "result.json", make_result(7, {{"height", 12.5}}));
    text("wire_message", "error.json", write_error("limit", "message of 9 bytes, limit 8", 7));

    // Kept for two corpora: alone as a define message, and as the full entity in the spawn list.
    const Entity r = rover();
    text("wire_entity", "rover.json", with_type(write_entity(r), "define"));
    // The counterpart to the rover: nothing is set but a name and a default Physics, so the seed
    // shows how an entity of defaults is written.
    Entity plain;
    plain.name = "marker";
    plain.physics = Physics{};
    text("wire_entity", "marker.json", with_type(write_entity(plain), "define"));

    // Three shapes of spawn item: a template with its own pose, a template without one, and a
    // complete entity that names no template.
    json items = json::array();
    items.push_back({{"template", "rover"}, {"name", "rover 2"}, {"pose", write_pose({{5, 5, 0}, {1, 0, 0, 0}})}});
    items.push_back({{"template", "rover"}, {"name", "rover 3"}});
    items.push_back(write_entity(r));
    text("wire_spawn", "spawn.json", {{"type", "spawn"}, {"id", 5}, {"entities", items}});

    // Copies the frame byte by byte through iterators; a constructor from a C string would stop at
    // the first zero byte.
    auto frame = [&](const char* file, const PoseFrame& f) {
        const auto b = write_pose_frame(f);
        out.push_back({"wire_pose_frame", file, std::string(b.begin(), b.end())});
    };
    frame("empty.zmwp", PoseFrame{12.5, {}});
    PoseFrame f;
    f.time = 3;
    // Runs through the four combinations of the two optional parts: bit 0 is velocity, bit 1 is
    // rate. The number of joints equals flags too. For flags = 2 the entity has id 3, no velocity,
    // a rate and two joints. The + 1 keeps the ids at 1 to 4, since entity_id_of refuses 0 in
    // messages.
    for (int flags = 0; flags < 4; ++flags) {
        EntityPose e;
        e.id = static_cast<std::uint32_t>(flags + 1);
        e.pose = {{1.0 * flags, 2, -3}, {0.5, 0.5, 0.5, 0.5}};
        e.has_velocity = flags & 1;
        e.has_rate = flags & 2;
        if (e.has_velocity) e.velocity = {1, 2, 3};
        if (e.has_rate) e.rate = {0, 0, 0.5f};
        // 0.25, like the 0.5 values above, is exact in binary floating point, so narrowing to
        // float loses nothing.
        e.joints.assign(static_cast<std::size_t>(flags), 0.25f);
        f.entities.push_back(e);
    }
    frame("flags.zmwp", f);
    return out;
}

// Reads one seed the way its fuzzer does; any fault fails the test, except
// for the seeds named "refused-", which must be refused as not JSON.
void check(const Seed& s) {
    const Limits limits;
    // The prefix decides before the corpus does, so such a file goes to parse_message whichever
    // directory it lies in. seeds() makes none with this name; they come from the checked-in
    // files.
    if (s.file.starts_with("refused-")) {
        try {
            (void)parse_message(s.bytes, limits);
            // Reached only when parse_message returned. An exception of another type than
            // ProtocolError passes through and fails the caller's EXPECT_NO_THROW.
            ADD_FAILURE() << "read without a fault";
        } catch (const ProtocolError& e) {
            EXPECT_EQ(e.code, "bad_message");
            // rfind with position 0 can match only at the start, so this tests for a prefix. What
            // follows it is left open.
            EXPECT_EQ(std::string(e.what()).rfind("not JSON: ", 0), 0u) << e.what();
        }
        return;
    }
    if (s.corpus == "wire_pose_frame") {
        // A view of the seed's own bytes without a copy; it is valid as long as s is.
        const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.bytes.data()), s.bytes.size());
        // Stricter than reading alone: writing the frame again must give the same bytes. A
        // checked-in frame that is readable but not in the writer's exact form fails here.
        const auto back = write_pose_frame(read_pose_frame(b, limits));
        EXPECT_EQ(std::string(back.begin(), back.end()), s.bytes);
        return;
    }
    // Each JSON corpus passes the envelope reader. For wire_message that is the whole check; the
    // other two go on to read the body.
    const Envelope env = parse_message(s.bytes, limits);
    if (s.corpus == "wire_entity") read_entity(env.body, limits);
    if (s.corpus == "wire_spawn")
        for (const json& item : list_of(env.body, "entities")) read_spawn_item(item, limits);
}

TEST(FuzzSeeds, WrittenByOurWritersAndRead) {
    const fs::path root = zwtest::source_dir() / "fuzz" / "corpus";
    // getenv gives null when the variable is not set, so the pointer is tested before a
    // std::string is made from it.
    const char* write = std::getenv("ZW_WRITE_FUZZ_SEEDS");
    for (const Seed& s : seeds()) {
        SCOPED_TRACE(s.corpus + "/" + s.file);
        // EXPECT, not ASSERT: a fault is reported and the loop goes on to the next seed.
        EXPECT_NO_THROW(check(s));
        if (write && std::string(write) == "1") {
            fs::create_directories(root / s.corpus);
            zwtest::write_file(root / s.corpus / s.file, s.bytes);
        }
    }
    // The checked-in seeds, whatever wrote them, are still read.
    for (const char* corpus : {"wire_message", "wire_entity", "wire_spawn", "wire_pose_frame"}) {
        // Must hold before the iterator is made, which throws on a missing directory. In a writing
        // run the loop above has already created all four.
        ASSERT_TRUE(fs::is_directory(root / corpus)) << corpus;
        for (const auto& entry : fs::directory_iterator(root / corpus)) {
            SCOPED_TRACE(entry.path().string());
            const auto bytes = zwtest::read_file(entry.path());
            EXPECT_NO_THROW(check({corpus, entry.path().filename().string(), std::string(bytes.begin(), bytes.end())}));
        }
    }
}

}  // namespace
