/*
 * Checks the JSON readers and writers of the motion records from both directions. A table feeds
 * JSON text to a named reader, passes the result to the matching writer and compares the dumped
 * text, or the error text, with an expected string. A second test starts from filled records,
 * writes them and reads them back, so a field lost or swapped on either side shows up as
 * inequality. The two tests share no state, and each row of the table stands alone.
 */
#include "wire/motion.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wire/protocol_fixture.hpp"

namespace {

using namespace kvo::wp;
using kvo::Vec3;
using wiretest::J;
using wiretest::json;
using wiretest::outcome;

// Reads `body` with the named reader and gives the record as its writer
// writes it (without "type"), so a row shows both what was kept and what a
// write then leaves out.
std::string read_as(const std::string& reader, const std::string& body) {
    // The reader and writer both run inside the callable given to outcome, so a refused body comes
    // back as text such as "bad_message: missing pos" and a kept one as "ok " followed by the
    // dump. Each row can therefore be a plain string comparison, with no separate path for errors.
    return outcome([&] {
        const json in = J(body);
        json out;
        // The name picks a reader together with its own writer. A new record needs a branch here
        // before rows can use it; an unknown name returns a text that matches no expected value,
        // so a mistyped row fails instead of passing.
        if (reader == "pose") out = write_pose(read_pose(in));
        else if (reader == "force") out = write_force(read_force(in));
        else if (reader == "impulse") out = write_impulse(read_impulse(in));
        else if (reader == "velocity") out = write_velocity(read_velocity(in));
        else if (reader == "drive") out = write_drive(read_drive(in));
        else if (reader == "contact") out = write_contact(read_contact(in));
        else if (reader == "input") out = write_input(read_input(in));
        else if (reader == "interest") out = write_interest(read_interest(in));
        else if (reader == "interference digital")
            out = write_interference(read_interference(in, {0.25, InterferenceSignal::digital}));
        else return std::string("no such reader");
        // Erasing by key does nothing when the key is absent, so this line also serves pose and
        // interference, whose writers add no "type".
        out.erase("type");
        return out.dump();
    });
}

// One row: the reader's name, the JSON text given to it and the full text expected back. The
// pointers refer to string literals, so copying a row is cheap and nothing has to be freed.
struct Case {
    const char* reader;
    const char* body;
    const char* expected;
};

// Runs the half-open range of rows, so an empty range checks nothing.
void run(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
        // The trace names the reader and body in a failure message. Without it, a failing row
        // could be told only by its two result strings, since the rows share one EXPECT line.
        SCOPED_TRACE(std::string(c->reader) + " " + c->body);
        // EXPECT lets the remaining rows run after a mismatch. The left side is a std::string, so
        // the comparison is by content and not by pointer.
        EXPECT_EQ(read_as(c->reader, c->body), c->expected);
    }
}

// Every reader's edge cases, in the order of the records.
TEST(MotionRecords, ReaderTable) {
    // Expected objects list their keys alphabetically, the order in which dump gives them, and the
    // real-valued fields print as 0.0 even when the input was an integer. Rows with two faults fix
    // the order of checks: entity_id 0 with hold_s 9 reports entity_id, and a short torque is
    // reported before hold_s 9. Null is not the same as absent: impulse gives zeros for null but
    // refuses a missing key, while a null "at" in force is dropped. The lower end of hold_s and of
    // the interest radius is excluded, so 0 is refused while 5 and 20000 are kept.
    const Case cases[] = {
        {"pose", "{}", R"(ok {"pos":[0.0,0.0,0.0],"quat":[1.0,0.0,0.0,0.0]})"},
        {"pose", R"({"pos":null,"quat":null})", R"(ok {"pos":[0.0,0.0,0.0],"quat":[1.0,0.0,0.0,0.0]})"},
        {"pose", "[1,2,3]", "bad_message: pose is an object {pos, quat}"},
        {"pose", "null", "bad_message: pose is an object {pos, quat}"},
        // Length about 1.0008: kept exactly as given, not normalised.
        {"pose", R"({"quat":[1,0,0,0.04]})", R"(ok {"pos":[0.0,0.0,0.0],"quat":[1.0,0.0,0.0,0.04]})"},
        {"pose", R"({"quat":[1,0,0,0.05]})", "bad_message: quat is not a unit quaternion"},
        {"pose", R"({"quat":[0,0,0,0]})", "bad_message: quat is not a unit quaternion"},
        {"pose", R"({"quat":[1e200,0,0,0]})", "bad_message: quat is not a unit quaternion"},
        {"pose", R"({"quat":[1,0,0]})", "bad_message: quat needs 4 numbers"},
        {"pose", R"({"quat":{"w":1}})", "bad_message: quat needs 4 numbers"},
        {"pose", R"({"quat":[1,0,0,"0"]})", "bad_message: quat is not a number"},
        {"pose", R"({"pos":[1,2],"quat":[1,0,0]})", "bad_message: pos needs 3 numbers"},
        {"force", R"({"entity_id":3})",
         R"(ok {"entity_id":3,"force":[0.0,0.0,0.0],"hold_s":0.1,"torque":[0.0,0.0,0.0]})"},
        {"force", R"({"entity_id":3,"force":[1,2,3],"at":[0,0,-1],"hold_s":5})",
         R"(ok {"at":[0.0,0.0,-1.0],"entity_id":3,"force":[1.0,2.0,3.0],"hold_s":5.0,"torque":[0.0,0.0,0.0]})"},
        {"force", R"({"entity_id":3,"at":null})",
         R"(ok {"entity_id":3,"force":[0.0,0.0,0.0],"hold_s":0.1,"torque":[0.0,0.0,0.0]})"},
        {"force", R"({"entity_id":3,"hold_s":0})", "bad_message: force hold_s is 0…5 s"},
        {"force", R"({"entity_id":3,"hold_s":5.01})", "bad_message: force hold_s is 0…5 s"},
        {"force", R"({"entity_id":0,"hold_s":9})", "bad_message: entity_id is 1…4294967295"},
        {"force", R"({"entity_id":3,"torque":[1],"hold_s":9})", "bad_message: torque needs 3 numbers"},
        {"impulse", R"({"entity_id":3})", "bad_message: missing impulse"},
        {"impulse", R"({"entity_id":3,"impulse":null})", R"(ok {"entity_id":3,"impulse":[0.0,0.0,0.0]})"},
        {"impulse", R"({"entity_id":3,"impulse":[1,0,0],"at":[1,1,1]})",
         R"(ok {"at":[1.0,1.0,1.0],"entity_id":3,"impulse":[1.0,0.0,0.0]})"},
        {"velocity", R"({"entity_id":3,"rate":[0,0,1]})", R"(ok {"entity_id":3,"rate":[0.0,0.0,1.0]})"},
        {"velocity", R"({"entity_id":3,"vel":[1,0,0],"rate":[0,0,1]})",
         R"(ok {"entity_id":3,"rate":[0.0,0.0,1.0],"vel":[1.0,0.0,0.0]})"},
        {"velocity", R"({"entity_id":3})", "bad_message: velocity needs vel or rate"},
        {"velocity", R"({"entity_id":3,"vel":null})", "bad_message: velocity needs vel or rate"},
        {"velocity", R"({"entity_id":3,"vel":[1,2]})", "bad_message: vel needs 3 numbers"},
        {"drive", R"({"entity_id":3})",
         R"(ok {"brake":0.0,"entity_id":3,"handbrake":0.0,"steer":0.0,"throttle":0.0})"},
        {"drive", R"({"entity_id":3,"throttle":-1,"brake":1,"steer":1,"handbrake":0})",
         R"(ok {"brake":1.0,"entity_id":3,"handbrake":0.0,"steer":1.0,"throttle":-1.0})"},
        {"drive", R"({"entity_id":3,"steer":1.5})", "bad_message: drive: throttle and steer −1…1, brake and handbrake 0…1"},
        {"drive", R"({"entity_id":3,"brake":-0.1})", "bad_message: drive: throttle and steer −1…1, brake and handbrake 0…1"},
        // All four are read before the range check.
        {"drive", R"({"entity_id":3,"steer":2,"handbrake":"x"})", "bad_message: handbrake is not a number"},
        {"contact", R"({"entity_id":3,"other":0,"kind":"ground","impulse":[0,0,-5],"at":[1,2,3]})",
         R"(ok {"at":[1.0,2.0,3.0],"entity_id":3,"impulse":[0.0,0.0,-5.0],"kind":"ground","other":0,"time":0.0})"},
        {"contact", R"({"entity_id":3,"other":4294967295,"kind":"","impulse":null,"at":null,"time":12.5})",
         R"(ok {"at":[0.0,0.0,0.0],"entity_id":3,"impulse":[0.0,0.0,0.0],"kind":"","other":4294967295,"time":12.5})"},
        {"contact", R"({"entity_id":3,"other":4294967296,"kind":"k","impulse":[0,0,0],"at":[0,0,0]})",
         "bad_message: other is 0…4294967295"},
        {"contact", R"({"entity_id":3,"other":-1,"kind":"k","impulse":[0,0,0],"at":[0,0,0]})",
         "bad_message: other is not an unsigned integer"},
        {"contact", R"({"entity_id":3,"kind":"k","impulse":[0,0,0],"time":1})", "bad_message: missing at"},
        {"contact", R"({"entity_id":3,"impulse":[0,0,0],"at":[0,0,0]})", "bad_message: missing kind"},
        {"input", R"({"entity_id":0,"action":"fire"})", R"(ok {"action":"fire","entity_id":0,"state":"press","value":0.0})"},
        {"input", R"({"entity_id":4294967295,"key":"W","state":"release","value":1,"viewer":7})",
         R"(ok {"entity_id":4294967295,"key":"W","state":"release","value":1.0,"viewer":7})"},
        {"input", R"({"entity_id":4294967296,"action":"fire"})", "bad_message: entity_id is 0…4294967295"},
        {"input", R"({"action":"fire"})", "bad_message: entity_id is not an unsigned integer"},
        {"input", R"({"entity_id":1,"axis":"x","action":"","key":"","viewer":0,"state":"repeat"})",
         R"(ok {"axis":"x","entity_id":1,"state":"repeat","value":0.0})"},
        {"input", R"({"entity_id":1,"action":"a","key":"k"})", "bad_message: input needs exactly one of action, key, axis"},
        {"input", R"({"entity_id":1,"action":"","key":""})", "bad_message: input needs exactly one of action, key, axis"},
        {"input", R"({"entity_id":1})", "bad_message: input needs exactly one of action, key, axis"},
        {"input", R"({"entity_id":1,"key":"k","state":"hold"})", "bad_message: input state is press, release or repeat"},
        {"input", R"({"entity_id":1,"key":"k","viewer":1.5})", "bad_message: viewer is not an unsigned integer"},
        {"interest", R"({"pos":[1,2,3]})", R"(ok {"far_radius":0.0,"pos":[1.0,2.0,3.0],"radius":2000.0})"},
        {"interest", R"({"radius":5})", "bad_message: missing pos"},
        {"interest", R"({"pos":[0,0,0],"radius":0})", "bad_message: interest radius is 0…20000 m"},
        {"interest", R"({"pos":[0,0,0],"radius":20000,"far_radius":50000})",
         R"(ok {"far_radius":50000.0,"pos":[0.0,0.0,0.0],"radius":20000.0})"},
        {"interest", R"({"pos":[0,0,0],"radius":20001})", "bad_message: interest radius is 0…20000 m"},
        {"interest", R"({"pos":[0,0,0],"far_radius":-1})", "bad_message: interest far_radius is 0…50000 m"},
        {"interference digital", R"({"level":0.5})", R"(ok {"level":0.5,"signal":"digital"})"},
        {"interference digital", "{}", R"(ok {"level":0.25,"signal":"digital"})"},
        {"interference digital", R"({"signal":"analog","other":1})", R"(ok {"level":0.25,"signal":"analog"})"},
        {"interference digital", R"({"signal":"DIGITAL"})", "bad_message: interference signal is analog or digital"},
        {"interference digital", R"({"signal":null})", "bad_message: missing signal"},
        {"interference digital", R"({"level":null})", "bad_message: level is not a number"},
        {"interference digital", R"({"level":1.01})", "bad_message: interference level is 0…1"},
        {"interference digital", "[0.5]", "bad_message: interference parameters are an object {level, signal}"},
    };
    // The bounds come from the array itself, so rows can be added or removed without keeping a
    // count in step.
    run(std::begin(cases), std::end(cases));
}

// Compares whole records with their own equality. The JSON value goes from writer to reader
// without passing through text, so numbers such as 1e-9 and 9.81 must come back exactly, with no
// allowance for rounding.
TEST(MotionRecords, WriteThenRead) {
    // The quaternion has to be of unit length or the reader refuses it: four squares of 0.25 add
    // up to 1. Its one negative component would reveal a lost sign.
    const Pose pose{{1.5, -2.25, 1e-9}, {0.5, 0.5, -0.5, 0.5}};
    EXPECT_EQ(read_pose(write_pose(pose)), pose);
    // Here the optional point is set, while the impulse below leaves it empty, so both the written
    // and the omitted form are covered. The last value, 2.5, is inside the range the reader
    // accepts for hold_s.
    const Force force{7, {1, 2, 3}, {-4, 5, 6}, Vec3{0.5, 0, 0}, 2.5};
    EXPECT_EQ(read_force(write_force(force)), force);
    // The id is the largest a 32-bit unsigned integer holds, so a reader or writer that went
    // through a signed 32-bit type would not return it.
    const Impulse impulse{4294967295u, {0, 0, 9.81}, std::nullopt};
    EXPECT_EQ(read_impulse(write_impulse(impulse)), impulse);
    // One of the two vectors may be empty but not both, because the reader refuses a velocity that
    // has neither.
    const Velocity velocity{9, Vec3{1, 2, 3}, std::nullopt};
    EXPECT_EQ(read_velocity(write_velocity(velocity)), velocity);
    const Drive drive{2, -0.5, 1.0, 0.25, 1.0};
    EXPECT_EQ(read_drive(write_drive(drive)), drive);
    const Contact contact{3, 77, "wheel", {0, 0, -1}, {2, 3, 4}, 1234.5};
    EXPECT_EQ(read_contact(write_contact(contact)), contact);
    // Exactly one of the three names is filled, as the reader demands. The empty ones must come
    // back as empty strings although the writer leaves them out. Entity id 0 is allowed here,
    // unlike in force.
    const Input input{0, 5, "", "", "throttle", InputState::repeat, -0.75};
    EXPECT_EQ(read_input(write_input(input)), input);
    const Interest interest{{100, 200, 0}, 1500.5, 30000};
    EXPECT_EQ(read_interest(write_interest(interest)), interest);
    const Interference interference{0.75, InterferenceSignal::digital};
    // The second argument supplies values for absent keys. The writer gives both level and signal,
    // so the result must not depend on the defaults passed here.
    EXPECT_EQ(read_interference(write_interference(interference), Interference{}), interference);

    // The table strips "type" before comparing, so its presence is checked here. Force and contact
    // carry it, while pose and interference are written without one.
    EXPECT_EQ(write_force(force)["type"], "force");
    EXPECT_EQ(write_contact(contact)["type"], "contact");
    EXPECT_FALSE(write_pose(pose).contains("type"));
    EXPECT_FALSE(write_interference(interference).contains("type"));
}

}  // namespace
