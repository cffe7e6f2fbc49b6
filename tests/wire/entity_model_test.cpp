/*
 * Feeds small JSON texts to read_model and writes the result back with write_model, so that one
 * string per case shows either the accepted model in its written form or the fault with its
 * message. The table fixes the choice between gltf, primitive and parts, the defaults filled in
 * and the wording of the faults. The second test starts from a default Model and then takes
 * accepted texts, to show that writing and reading undo each other.
 */
#include "wire/entity_model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wire/entity.hpp"
#include "wire/protocol_fixture.hpp"

namespace {

using namespace kvo::wp;
using kvo::Vec3;
using wiretest::J;
using wiretest::json;
using wiretest::outcome;

// The name is the prefix the reader puts in its faults: "model" gives "model.parts is a list",
// "node arm model" gives the same fault naming the node. The lambda lets outcome turn a fault into
// text.
std::string read_text(const std::string& text, const std::string& name = "model") {
    return outcome([&] { return write_model(read_model(J(text), name)).dump(); });
}

TEST(Model, ReaderTable) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    // Presence and value are separate checks: {"gltf":null} passes the exactly-one count and then
    // fails as a missing gltf, while two null members already fail the count. Once gltf is chosen,
    // a bad library, size or color beside it is not looked at. Sizes are written as doubles, so 2
    // is expected as 2.0.
    const Case cases[] = {
        {"gltf", R"({"gltf":"car.glb"})", R"(ok {"gltf":"car.glb"})"},
        {"not an object", R"("car.glb")", "bad_message: model is an object"},
        {"none of the three", R"({"color":"red"})", "bad_message: model needs exactly one of gltf, primitive, parts"},
        {"two of the three", R"({"gltf":"a","parts":[]})", "bad_message: model needs exactly one of gltf, primitive, parts"},
        {"null counts as present", R"({"gltf":null,"primitive":null})",
         "bad_message: model needs exactly one of gltf, primitive, parts"},
        {"gltf null", R"({"gltf":null})", "bad_message: missing gltf"},
        {"gltf empty", R"({"gltf":""})", "bad_message: model.gltf is empty"},
        {"gltf a number", R"({"gltf":1})", "bad_message: gltf is not a string"},
        {"others beside gltf ignored", R"({"gltf":"a","library":5,"size":[0,0,0],"color":1})", R"(ok {"gltf":"a"})"},
        {"unit primitive", R"({"primitive":{"shape":"sphere"}})",
         R"(ok {"primitive":{"color":"#808080","shape":"sphere","size":[1.0,1.0,1.0]}})"},
        {"primitive in full", R"({"primitive":{"shape":"capsule","size":[0.5,0.5,2],"color":"teal"}})",
         R"(ok {"primitive":{"color":"teal","shape":"capsule","size":[0.5,0.5,2.0]}})"},
        {"primitive not an object", R"({"primitive":"box"})", "bad_message: missing shape"},
        {"shape capital", R"({"primitive":{"shape":"Box"}})",
         "bad_message: primitive shape is box, sphere, cylinder or capsule"},
        {"shape unknown", R"({"primitive":{"shape":"cone"}})",
         "bad_message: primitive shape is box, sphere, cylinder or capsule"},
        {"size with a zero", R"({"primitive":{"shape":"box","size":[1,0,1]}})", "bad_message: primitive size must be positive"},
        {"size negative", R"({"primitive":{"shape":"box","size":[1,1,-1]}})", "bad_message: primitive size must be positive"},
        {"size two numbers", R"({"primitive":{"shape":"box","size":[1,1]}})", "bad_message: size needs 3 numbers"},
        {"colour a number", R"({"primitive":{"shape":"box","color":808080}})", "bad_message: color is not a string"},
        {"empty parts", R"({"parts":[]})", R"(ok {"parts":[]})"},
        {"parts kept unchecked", R"({"parts":[1,"x",{"y":[]}],"library":{"url":"u","more":true}})",
         R"(ok {"library":{"more":true,"url":"u"},"parts":[1,"x",{"y":[]}]})"},
        {"parts an object", R"({"parts":{}})", "bad_message: model.parts is a list"},
        {"library a string", R"({"parts":[],"library":"lib"})", "bad_message: model.library is {local_path, url}"},
        {"library null", R"({"parts":[],"library":null})", "bad_message: model.library is {local_path, url}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_text(c.text), c.expected);
    }
    // A node's model names the node in its own faults.
    EXPECT_EQ(read_text(R"({"parts":3})", "node arm model"), "bad_message: node arm model.parts is a list");
    // The same kind of fault reached through read_entity, which has to build the prefix "node arm
    // model" from the node's name itself.
    EXPECT_EQ(outcome([] { return write_entity(read_entity(J(R"({"name":"e","nodes":[{"name":"arm","model":{"gltf":""}}]})"), {})).dump(); }),
              "bad_message: node arm model.gltf is empty");
}

TEST(Model, DefaultsAndWriteThenRead) {
    const Model m;
    EXPECT_EQ(m.kind, ModelKind::none);
    EXPECT_EQ(m.color, "#808080");
    EXPECT_EQ(m.size, (Vec3{1, 1, 1}));
    EXPECT_EQ(m.parts, json::array());
    EXPECT_TRUE(m.library.is_null());
    // A model of kind none has no object form, so the writer gives null.
    EXPECT_TRUE(write_model(m).is_null());
    for (const char* text : {R"({"gltf":"a.glb"})", R"({"primitive":{"color":"#fff","shape":"box","size":[1.0,2.0,3.0]}})",
                             R"({"parts":[{"m":1}]})", R"({"library":{"local_path":"p"},"parts":[]})"}) {
        SCOPED_TRACE(text);
        const Model read = read_model(J(text), "model");
        // The texts are already in written form, with color and doubles spelled out, so the output
        // can be compared with the input itself.
        EXPECT_EQ(write_model(read), J(text));
        EXPECT_EQ(read_model(write_model(read), "model"), read);
    }
}

}  // namespace
