/*
 * Tests the physics member of an entity through read_entity and write_entity, since mode server is
 * checked against the entity's solid. Helpers build the physics and vehicle values, read_physics
 * wraps them in an entity and returns the written physics or the fault as text, and the table
 * compares that text. Some cases carry two faults at once to fix which is told: the wheel count is
 * checked before the mode, and the solid last. A final test looks at the members written for a
 * vehicle.
 */
#include "wire/entity_physics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wire/entity.hpp"
#include "wire/protocol_fixture.hpp"

namespace {

using namespace kvo::wp;
using wiretest::J;
using wiretest::json;
using wiretest::outcome;

// Enough for mode server: convexes is a list that is not empty and mass_kg is above 0. What the
// elements are does not matter to this check, as a case with convexes [1] gets as far as the mass.
const char* kSolid = R"({"convexes":[[[0,0,0],[1,0,0],[0,1,0]]],"mass_kg":1200})";
// Has pos, the one member a wheel must bring; radius, width and the flags then take their
// defaults.
const char* kWheel = R"({"pos":[1,1,0]})";

// A vehicle with `wheels` copies of kWheel and the given extra members.
json vehicle(int wheels, const json& extra = json::object()) {
    // Starts from extra and then sets wheels, so a wheels member in extra would be replaced.
    json v = extra;
    v["wheels"] = json::array();
    for (int i = 0; i < wheels; ++i) v["wheels"].push_back(J(kWheel));
    return v;
}

// Reads an entity with the given physics and solid (null: none) and gives its
// physics as written back.
std::string read_physics(const json& physics, const json& solid = J(kSolid)) {
    json e = {{"name", "car"}, {"physics", physics}};
    // Left out when null, so these cases test an absent solid and not a null member.
    if (!solid.is_null()) e["solid"] = solid;
    return outcome([&] {
        const Entity read = read_entity(e, Limits{});
        // A null physics member reads as no physics, which leaves nothing to write; the word none
        // makes that result visible as "ok none".
        return read.physics ? write_entity(read)["physics"].dump() : std::string("none");
    });
}

// The good wheel comes first so that the count is 2 and passes; the fault told is then that of the
// second wheel. As the first element is an object, the inner braces make a JSON list and not an
// object.
json with_wheel(const json& wheel) {
    return {{"mode", "server"}, {"vehicle", {{"wheels", {J(kWheel), wheel}}}}};
}

// Edge cases of the mode, friction, restitution, vehicle, wheels and the
// server mode's solid; an expected text ending in "…" is a prefix.
TEST(Physics, ReaderTable) {
    // Uses the object form, as the string form has no place for a vehicle. A nullptr passed as v
    // becomes a JSON null member.
    auto with = [](const json& v, const char* mode = "server") { return json{{"mode", mode}, {"vehicle", v}}; };
    struct Case {
        const char* name;
        json physics;
        json solid;
        std::string expected;
    };
    // Ends of ranges differ by member. Friction 2 and restitution 1 are accepted, as are damping 0
    // and 1 and steer_max_deg 80, but a wheel radius of exactly 3 and a width of exactly 0.01 or 2
    // are refused. The cases sit on the ends so that a change between < and <= shows.
    const Case cases[] = {
        {"string form gets the defaults", "owner", nullptr, R"(ok {"friction":0.6,"mode":"owner","restitution":0.2})"},
        {"static needs no solid", "static", nullptr, R"(ok {"friction":0.6,"mode":"static","restitution":0.2})"},
        {"null is no physics", nullptr, nullptr, "ok none"},
        {"server without solid", "server", nullptr, "bad_message: physics server needs a solid with convexes"},
        {"server, convexes empty", "server", J(R"({"convexes":[],"mass_kg":1})"),
         "bad_message: physics server needs a solid with convexes"},
        {"server, convexes not a list", "server", J(R"({"convexes":{},"mass_kg":1})"),
         "bad_message: physics server needs a solid with convexes"},
        {"server, mass 0", "server", J(R"({"convexes":[1],"mass_kg":0})"),
         "bad_message: physics server needs solid.mass_kg > 0"},
        {"server, no mass", "server", J(R"({"convexes":[1]})"), "bad_message: physics server needs solid.mass_kg > 0"},
        {"server, mass a string", "server", J(R"({"convexes":[1],"mass_kg":"5"})"),
         "bad_message: physics server needs solid.mass_kg > 0"},
        {"server with a solid", "server", J(kSolid), R"(ok {"friction":0.6,"mode":"server","restitution":0.2})"},
        {"a number", 3, nullptr, "bad_message: physics is a mode name or {mode, friction, restitution}"},
        {"a list", J(R"(["server"])"), nullptr, "bad_message: physics is a mode name or {mode, friction, restitution}"},
        {"object without mode", J(R"({"friction":1})"), nullptr, "bad_message: missing mode"},
        {"mode capital", "Server", nullptr, "bad_message: physics is static, server or owner"},
        {"object mode capital", J(R"({"mode":"Owner"})"), nullptr, "bad_message: physics is static, server or owner"},
        {"friction 2, restitution 1", J(R"({"mode":"owner","friction":2,"restitution":1})"), nullptr,
         R"(ok {"friction":2.0,"mode":"owner","restitution":1.0})"},
        {"friction 2.1", J(R"({"mode":"owner","friction":2.1})"), nullptr, "bad_message: physics friction is 0…2"},
        {"restitution -0.1", J(R"({"mode":"owner","restitution":-0.1})"), nullptr,
         "bad_message: physics restitution is 0…1"},
        {"both out: friction first", J(R"({"mode":"owner","friction":-1,"restitution":2})"), nullptr,
         "bad_message: physics friction is 0…2"},
        {"friction a string", J(R"({"mode":"owner","friction":"1"})"), nullptr, "bad_message: friction is not a number"},
        {"object server without solid", J(R"({"mode":"server","friction":1})"), nullptr,
         "bad_message: physics server needs a solid with convexes"},
        {"two wheels", with(vehicle(2)), J(kSolid), "ok …"},
        {"eight wheels", with(vehicle(8)), J(kSolid), "ok …"},
        {"one wheel", with(vehicle(1)), J(kSolid), "bad_message: a vehicle has 2 … 8 wheels"},
        {"nine wheels", with(vehicle(9)), J(kSolid), "bad_message: a vehicle has 2 … 8 wheels"},
        {"wheels absent", with(json::object()), J(kSolid), "bad_message: a vehicle has 2 … 8 wheels"},
        {"wheels an object", with(J(R"({"wheels":{"a":1,"b":2}})")), J(kSolid), "bad_message: a vehicle has 2 … 8 wheels"},
        {"vehicle a list", with(json::array()), J(kSolid), "bad_message: physics vehicle is an object"},
        {"vehicle null is none", with(nullptr), J(kSolid), "ok …"},
        {"wheel not an object", with_wheel(5), J(kSolid), "bad_message: a wheel is an object"},
        {"wheel without pos", with_wheel(J(R"({"radius":0.3})")), J(kSolid), "bad_message: a wheel needs pos"},
        {"wheel pos null", with_wheel(J(R"({"pos":null})")), J(kSolid), "ok …"},
        {"radius 0.02", with_wheel(J(R"({"pos":[0,0,0],"radius":0.02})")), J(kSolid),
         "bad_message: wheel radius 0.02…3 m, width 0.01…2 m"},
        {"radius 3", with_wheel(J(R"({"pos":[0,0,0],"radius":3})")), J(kSolid),
         "bad_message: wheel radius 0.02…3 m, width 0.01…2 m"},
        {"width 0.01", with_wheel(J(R"({"pos":[0,0,0],"width":0.01})")), J(kSolid),
         "bad_message: wheel radius 0.02…3 m, width 0.01…2 m"},
        {"width 2", with_wheel(J(R"({"pos":[0,0,0],"width":2})")), J(kSolid),
         "bad_message: wheel radius 0.02…3 m, width 0.01…2 m"},
        {"spin_joint a number", with_wheel(J(R"({"pos":[0,0,0],"spin_joint":4})")), J(kSolid),
         "bad_message: a wheel's spin_joint is a node's name"},
        {"joint names before the size check", with_wheel(J(R"({"pos":[0,0,0],"radius":9,"travel_joint":[]})")),
         J(kSolid), "bad_message: a wheel's travel_joint is a node's name"},
        {"steer a number", with_wheel(J(R"({"pos":[0,0,0],"steer":1})")), J(kSolid),
         "bad_message: steer is not true/false"},
        {"rpm_max 100", with(vehicle(2, {{"rpm_max", 100}})), J(kSolid), "bad_message: vehicle numbers out of range"},
        {"travel_m 2", with(vehicle(2, {{"travel_m", 2}})), J(kSolid), "bad_message: vehicle numbers out of range"},
        {"spring_hz 0.1", with(vehicle(2, {{"spring_hz", 0.1}})), J(kSolid), "bad_message: vehicle numbers out of range"},
        {"brake_nm negative", with(vehicle(2, {{"brake_nm", -1}})), J(kSolid), "bad_message: vehicle numbers out of range"},
        {"edges accepted", with(vehicle(2, {{"damping", 0}, {"steer_max_deg", 80}, {"engine_nm", 0}})), J(kSolid), "ok …"},
        {"damping 1, steer 0", with(vehicle(2, {{"damping", 1}, {"steer_max_deg", 0}})), J(kSolid), "ok …"},
        {"owner mode", with(vehicle(2), "owner"), nullptr,
         "bad_message: a vehicle is driven by the server: physics mode server"},
        {"vehicle checks before the mode", with(vehicle(1), "owner"), nullptr,
         "bad_message: a vehicle has 2 … 8 wheels"},
        {"solid checks last", with(vehicle(2)), nullptr, "bad_message: physics server needs a solid with convexes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = read_physics(c.physics, c.solid);
        // The ellipsis takes three bytes in UTF-8, so cutting size() - 3 turns "ok …" into "ok ".
        // Messages such as "physics friction is 0…2" have it inside and not at the end, and are
        // compared whole.
        if (c.expected.ends_with("…"))
            EXPECT_TRUE(wiretest::starts_with(got, c.expected.substr(0, c.expected.size() - 3))) << got;
        else
            EXPECT_EQ(got, c.expected);
    }
}

TEST(Physics, Written) {
    json p = J(R"({"mode":"server","friction":0.5,"restitution":0.1})");
    // engine_nm is given and rpm_max is not, so the output shows one value kept and one default.
    p["vehicle"] = vehicle(2, {{"engine_nm", 250.0}});
    // Set on the second wheel so that the first stays bare for the comparison below.
    p["vehicle"]["wheels"][1]["steer_joint"] = "knuckle";
    const std::string written = read_physics(p);
    // Cuts the three characters of "ok "; what is left is the JSON text. If the physics were
    // refused, the rest of the fault would be no JSON.
    const json out = J(written.substr(3));
    // A wheel without joint names has none of those members.
    EXPECT_EQ(out["vehicle"]["wheels"][0],
              J(R"({"drive":true,"handbrake":false,"pos":[1.0,1.0,0.0],"radius":0.33,"steer":false,"width":0.22})"));
    EXPECT_EQ(out["vehicle"]["wheels"][1]["steer_joint"], "knuckle");
    EXPECT_EQ(out["vehicle"]["engine_nm"], 250.0);
    EXPECT_EQ(out["vehicle"]["rpm_max"], 6000.0);
    // The input vehicle had two members, wheels and engine_nm; the other seven are defaults the
    // writer spells out. A new member that is written changes this count.
    EXPECT_EQ(out["vehicle"].size(), 9u);
}

}  // namespace
