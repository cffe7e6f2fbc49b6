/*
 * Reads spawn items, which are either an order to copy a named template or a whole entity
 * description, and checks which of the two the reader took. read_text turns the SpawnItem into one
 * line, and the table compares that line or the fault.
 */
#include "wire/entity_spawn.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wire/protocol_fixture.hpp"

namespace {

using namespace kvo::wp;
using wiretest::J;
using wiretest::outcome;

std::string read_text(const std::string& text) {
    return outcome([&] {
        const SpawnItem item = read_spawn_item(J(text), Limits{});
        // entity tells the two forms apart; when it is set, the template fields are not looked at.
        if (item.entity) return "entity " + item.entity->name;
        std::string s = "copy " + item.template_name + " as " + item.name;
        // A pose given as null leaves item.pose empty, so the line ends after the name.
        if (item.pose) s += " at " + write_pose(*item.pose).dump();
        return s;
    });
}

TEST(SpawnItem, ReaderTable) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    // The presence of a template member decides for the copy form, even when it is null. The form
    // then decides what is checked: "physics":"server" without a solid is ignored beside a
    // template but refused in a whole entity.
    const Case cases[] = {
        {"copy order", R"({"template":"car","name":"car 2"})", "ok copy car as car 2"},
        {"copy order with pose", R"({"template":"car","name":"c","pose":{"pos":[1,2,3]}})",
         R"(ok copy car as c at {"pos":[1.0,2.0,3.0],"quat":[1.0,0.0,0.0,0.0]})"},
        {"pose null", R"({"template":"car","name":"c","pose":null})", "ok copy car as c"},
        {"bad pose", R"({"template":"car","name":"c","pose":{"quat":[2,0,0,0]}})",
         "bad_message: quat is not a unit quaternion"},
        {"no name", R"({"template":"car"})", "bad_message: missing name"},
        {"empty name", R"({"template":"car","name":""})", "bad_message: template copy needs template and name"},
        {"empty template", R"({"template":"","name":"c"})", "bad_message: template copy needs template and name"},
        {"template null is still a copy", R"({"template":null,"name":"c"})", "bad_message: missing template"},
        {"further members unread", R"({"template":"car","name":"c","nodes":5,"physics":"server"})", "ok copy car as c"},
        {"whole entity", R"({"name":"tree","persist":true})", "ok entity tree"},
        {"whole entity without name", R"({"kind":"car"})", "bad_message: missing name"},
        {"entity faults apply", R"({"name":"x","physics":"server"})",
         "bad_message: physics server needs a solid with convexes"},
        {"a string", R"("car")", "bad_message: a spawn item is an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_text(c.text), c.expected);
    }
}

}  // namespace
