// The writers' text as an independent JSON reader (Python's json module)
// sees it: members in ascending byte order of their keys, whole-number
// fields as integers and every 64-bit float as a float, also when its value
// is whole (2000.0, not 2000).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_support.hpp"
#include "wire/entity.hpp"
#include "wire/hello.hpp"
#include "wire/motion.hpp"

namespace {

using namespace kvo::wp;
using kvo::Vec3;
using nlohmann::json;

// Reads one document per line; for every object checks the key order, and
// for every number that its kind matches its key: the keys listed are
// integers, every other number is a float. Prints one line per fault.
const char* kChecker = R"PY(
import json, sys
INT_KEYS = {"entity_id", "other", "viewer", "participant", "world_seed", "version", "re",
            "max_entities", "max_message_bytes", "max_joints", "max_cameras"}
def walk(doc, v, key, where):
    if isinstance(v, list):
        for i, e in enumerate(v):
            walk(doc, e, key, where + "/" + str(i))
    elif isinstance(v, dict):
        pass
    elif isinstance(v, bool) or v is None or isinstance(v, str):
        pass
    elif key in INT_KEYS:
        if not isinstance(v, int):
            print(doc, where, "should be an integer:", repr(v))
    elif not isinstance(v, float):
        print(doc, where, "should be a float:", repr(v))
def pairs_of(doc):
    def hook(pairs):
        keys = [k.encode("utf-8") for k, _ in pairs]
        if keys != sorted(keys):
            print(doc, "keys out of order:", [k for k, _ in pairs])
        obj = dict(pairs)
        for k, v in pairs:
            walk(doc, v, k, "/" + k)
        return obj
    return hook
n = 0
for line in sys.stdin:
    name, text = line.rstrip("\n").split("\t", 1)
    json.loads(text, object_pairs_hook=pairs_of(name))
    n += 1
print("read", n)
)PY";

std::vector<std::pair<std::string, json>> documents() {
    Welcome w;
    w.participant = 3;
    w.session.id = "s-1";
    w.session.world_seed = 42;
    w.session.time = 2000.0;
    w.session.credits = {{"roads", "map data", "ODbL"}};
    Hello h;
    h.roles = {Role::viewer};
    h.physics = PhysicsMode::server;
    // Values kept as received (solid, parts, effect parameters) hold floats
    // only, so the checker's rule for numbers fits them too.
    const json described = json::parse(R"({"name":"rover","kind":"car","label":"R","persist":true,
        "model":{"primitive":{"shape":"box","size":[4,2,1]}},
        "nodes":[{"name":"body","pos":[0,0,-1]},
                 {"name":"wheel","parent":"body","joint":{"type":"spin","axis":[0,1,0]},"model":{"gltf":"w.glb"}},
                 {"name":"arm","model":{"parts":[{"scale":2.0}],"library":{"url":"lib"}}}],
        "cameras":[{"name":"eye","node":"body","fov_deg":90,"far":1000,"capture_mouse":true,
                    "effects":[{"type":"interference","level":0.5,"signal":"digital"}]}],
        "inputs":[{"action":"horn","key":"h"},{"action":"steer","label":"Steer","axis":"x"}],
        "solid":{"convexes":[[[0.0,0.0,0.0],[1.0,0.0,0.0],[0.0,1.0,0.0]]],"mass_kg":900.0},
        "pose":{"pos":[1,2,3]},
        "physics":{"mode":"server","friction":1,"vehicle":{"wheels":[{"pos":[1,1,0],"spin_joint":"wheel"},
                                                                      {"pos":[-1,1,0]}]}}})");
    return {
        {"entity", write_entity(read_entity(described, Limits{}))},
        {"hello", write_hello(h)},
        {"welcome", write_welcome(w, 17)},
        {"pose", write_pose(Pose{{1, 2, 3}, {1, 0, 0, 0}})},
        {"force", write_force(Force{1, {1, 0, 0}, {0, 0, 0}, Vec3{0, 0, 1}, 1.0})},
        {"impulse", write_impulse(Impulse{1, {0, 0, 5}, Vec3{1, 1, 1}})},
        {"velocity", write_velocity(Velocity{1, Vec3{1, 0, 0}, Vec3{0, 0, 2}})},
        {"drive", write_drive(Drive{1, 1, -1, 0, 1})},
        {"contact", write_contact(Contact{1, 2, "ground", {0, 0, 1}, {5, 5, 5}, 10})},
        {"input", write_input(Input{1, 2, "fire", "", "", InputState::press, 1})},
        {"interest", write_interest(Interest{{0, 0, 0}, 2000, 10000})},
        {"interference", write_interference(Interference{1, InterferenceSignal::analog})},
        {"result", make_result(4, {{"height", 12.0}, {"b", 1.5}, {"a", 2.5}})},
        {"error", write_error("limit", "x", 9)},
    };
}

TEST(WriterText, PythonSeesSortedKeysAndNumberKinds) {
    std::string input;
    const auto docs = documents();
    for (const auto& [name, doc] : docs) input += name + "\t" + doc.dump() + "\n";
    const auto r = zwtest::run_python(kChecker, {}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "read " + std::to_string(docs.size()) + "\n");
    EXPECT_NE(input.find("\"time\":2000.0"), std::string::npos);
    EXPECT_NE(input.find("\"radius\":2000.0"), std::string::npos);
}

}  // namespace
