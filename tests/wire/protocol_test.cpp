/*
 * Checks the text-level rules of the wire protocol: how a message's envelope is parsed, how single
 * fields are read, and how replies and enum names are written. Most tests turn a call into one
 * string through outcome(), "ok " and the result or the error's code and message, so that accepted
 * and refused input fit the same table. The expected strings therefore fix the exact wording of
 * the errors, and a changed message in the reader needs a changed row here. Size and nesting
 * limits are tested on both sides of their bounds. answer() joins the parts, from request text
 * through the envelope and a field reader to the reply.
 */
#include "wire/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "wire/motion.hpp"
#include "wire/protocol_fixture.hpp"

namespace {

using kvo::wp::Envelope;
using kvo::wp::Limits;
using kvo::wp::parse_message;
using wiretest::J;
using wiretest::json;
using wiretest::outcome;

// Spells out a missing id or re, so an absent id ("no id") cannot be taken for an id of 0
// ("id=0"). An envelope of type t with id 3 and re 4 gives "t id=3 re=4".
std::string envelope_text(const Envelope& e) {
    std::string s = e.type;
    s += e.id ? " id=" + std::to_string(*e.id) : " no id";
    s += e.re ? " re=" + std::to_string(*e.re) : " no re";
    return s;
}

// Gives "ok " and the envelope's text, or "code: message" when the parser refuses the text.
std::string read(const std::string& text, const Limits& limits = {}) {
    return outcome([&] { return envelope_text(parse_message(text, limits)); });
}

// A message whose "a" member nests so that the whole text is `levels` deep.
std::string nested_message(int levels) {
    // The outer object is level 1 and the loop adds levels - 1 more, arrays for odd i and objects
    // for even i, so both kinds count towards the depth. For levels = 3 it makes [0], then
    // {"k":[0]}, and the outer object is the third level.
    std::string inner = "0";
    for (int i = 1; i < levels; ++i) inner = (i % 2 ? "[" : "{\"k\":") + inner + (i % 2 ? "]" : "}");
    return "{\"type\":\"x\",\"a\":" + inner + "}";
}

// An id must be written as an integer: 7.0 and 7e0 are refused although their value is whole, and
// 2^64 is refused while 2^64 - 1 passes. A null id counts as absent, but a null type counts as
// missing and is an error.
TEST(Envelope, EdgeCases) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // a full outcome, or a prefix ending in "…" ("not JSON: …")
    };
    // Rows ending in "…" leave the rest of the message open, as it follows "not JSON: " with the
    // details of the parse error. The nesting row is compared in full.
    const Case cases[] = {
        {"plain", R"({"type":"ping"})", "ok ping no id no re"},
        {"white space around", " \n{\"type\":\"ping\"}\t ", "ok ping no id no re"},
        {"members in any order", R"({"id":3,"re":4,"type":"t"})", "ok t id=3 re=4"},
        {"trailing text", R"({"type":"ping"} x)", "bad_message: not JSON: …"},
        {"second value", R"({"type":"ping"}{})", "bad_message: not JSON: …"},
        {"line comment", "{\"type\":\"ping\"} // note", "bad_message: not JSON: …"},
        {"block comment", "/* c */{\"type\":\"ping\"}", "bad_message: not JSON: …"},
        {"empty text", "", "bad_message: not JSON: …"},
        {"number overflow", R"({"type":"x","n":1e400})", "bad_message: not JSON: …"},
        {"broken UTF-8", "{\"type\":\"\xff\"}", "bad_message: not JSON: …"},
        {"array", "[1,2]", "bad_message: a message is a JSON object"},
        {"string", "\"hello\"", "bad_message: a message is a JSON object"},
        {"no type", "{}", "bad_message: missing type"},
        {"null type", R"({"type":null})", "bad_message: missing type"},
        {"number type", R"({"type":5})", "bad_message: type is not a string"},
        {"empty type", R"({"type":""})", "bad_message: empty type"},
        {"null id is absent", R"({"type":"t","id":null})", "ok t no id no re"},
        {"id 7", R"({"type":"t","id":7})", "ok t id=7 no re"},
        {"largest id", R"({"type":"t","id":18446744073709551615})", "ok t id=18446744073709551615 no re"},
        {"id past 64 bits", R"({"type":"t","id":18446744073709551616})", "bad_message: id is not an unsigned integer"},
        {"negative id", R"({"type":"t","id":-1})", "bad_message: id is not an unsigned integer"},
        {"id 7.0", R"({"type":"t","id":7.0})", "bad_message: id is not an unsigned integer"},
        {"id 7e0", R"({"type":"t","id":7e0})", "bad_message: id is not an unsigned integer"},
        {"string id", R"({"type":"t","id":"7"})", "bad_message: id is not an unsigned integer"},
        {"bad re", R"({"type":"t","re":true})", "bad_message: re is not an unsigned integer"},
        {"type checked before id", R"({"type":"","id":-1})", "bad_message: empty type"},
        {"64 levels", nested_message(64), "ok x no id no re"},
        {"65 levels", nested_message(65), "bad_message: not JSON: nesting deeper than 64 levels"},
    };
    // The trace names the row, so a failure in the loop can be found in the table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = read(c.text);
        // The "…" takes three bytes in UTF-8, hence the 3 in both places. "bad_message: not JSON:
        // …" is cut to "bad_message: not JSON: " and compared as a prefix; a row without the mark
        // must match completely.
        if (c.expected.size() > 3 && c.expected.ends_with("…"))
            EXPECT_TRUE(wiretest::starts_with(got, c.expected.substr(0, c.expected.size() - 3))) << got;
        else
            EXPECT_EQ(got, c.expected);
    }
}

// The limit is inclusive: a message of exactly max_message_bytes is read, one byte more is refused
// with the code "limit" rather than "bad_message".
TEST(Envelope, SizeIsCheckedBeforeParsing) {
    const Limits limits;  // 4194304 bytes
    // The head is 19 bytes and the closing quote and brace are 2, so the filler is 4194304 - 19 -
    // 2 = 4194283 bytes long.
    const std::string head = R"({"type":"pad","p":")";
    std::string exact = head + std::string(limits.max_message_bytes - head.size() - 2, 'a') + "\"}";
    // Stops the test if the default limit or the sum above changes, since the texts below are
    // built for this very size.
    ASSERT_EQ(exact.size(), 4194304u);
    EXPECT_EQ(read(exact, limits), "ok pad no id no re");

    // One byte more, and not JSON at all: the size alone decides.
    const std::string over(4194305, 'x');
    // A parser that saw this text first would answer "not JSON: " instead, so the code "limit"
    // proves the order of the two checks.
    EXPECT_EQ(read(over, limits), "limit: message of 4194305 bytes, limit 4194304");

    // The same bound with a limit set by the caller, which shows that the parser uses the Limits
    // it is given and not the default.
    Limits small;
    small.max_message_bytes = 15;
    EXPECT_EQ(read(R"({"type":"abc"})", small), "ok abc no id no re");  // 14 bytes
    EXPECT_EQ(read(R"({"type":"abcd"})", small), "ok abcd no id no re");  // exactly 15
    EXPECT_EQ(read(R"({"type":"abcde"})", small), "limit: message of 16 bytes, limit 15");
}

TEST(Envelope, BracketFloodIsRefusedAtOnce) {
    // 4 MiB of "[" is within the size limit; the depth bound refuses it after
    // 65 bytes, before the JSON library could recurse into it.
    const std::string flood(4194304, '[');
    // A steady clock, so a change of the system time during the test cannot alter the measured
    // span.
    const auto t0 = std::chrono::steady_clock::now();
    // The same message as for the well-formed text of 65 levels: the depth is judged before the
    // missing closing brackets are noticed.
    EXPECT_EQ(read(flood), "bad_message: not JSON: nesting deeper than 64 levels");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// The host's rule for "re" on an error reply: it can name the request only
// when the envelope was read.
json answer(const std::string& text) {
    // Declared outside the try so that the handler can see it. It stays empty if parse_message
    // throws and is set before the body is read, so a fault in the body finds the id in place.
    std::optional<std::uint64_t> id;
    try {
        const Envelope env = parse_message(text, Limits{});
        id = env.id;
        // The force itself is dropped; what matters is whether reading it throws.
        kvo::wp::read_force(env.body);
        return kvo::wp::make_result(env.id.value_or(0), nullptr);
    } catch (const kvo::wp::ProtocolError& e) {
        // Passes the optional on as it is: empty leaves "re" out of the reply, a value puts it in.
        return kvo::wp::write_error(e.code, e.what(), id);
    }
}

// The three requests fail in the envelope, fail in the body, and succeed. In the first the number
// 7.0 is no valid id, so nothing can be echoed; in the second id 9 was read before entity_id 0 was
// refused.
TEST(Envelope, ErrorReplyCarriesReOnlyAfterTheEnvelope) {
    EXPECT_EQ(answer(R"({"type":"force","id":7.0,"entity_id":1})"),
              J(R"({"type":"error","code":"bad_message","message":"id is not an unsigned integer"})"));
    EXPECT_EQ(answer(R"({"type":"force","id":9,"entity_id":0})"),
              J(R"({"type":"error","code":"bad_message","message":"entity_id is 1…4294967295","re":9})"));
    // The entity id alone makes a readable force message; its vectors may be left out.
    EXPECT_EQ(answer(R"({"type":"force","id":9,"entity_id":1})"), J(R"({"type":"result","re":9})"));
}

// The reply's own members win: a "type" or "re" in the given body does not replace them, and the
// other members are kept. A body that is null or a list adds nothing.
TEST(Replies, ResultAndError) {
    using kvo::wp::make_result;
    EXPECT_EQ(make_result(5, nullptr), J(R"({"type":"result","re":5})"));
    EXPECT_EQ(make_result(5, J("[1,2]")), J(R"({"type":"result","re":5})"));
    EXPECT_EQ(make_result(5, J(R"({"type":"x","re":1,"height":2.5})")), J(R"({"type":"result","re":5,"height":2.5})"));
    // This value does not fit a signed 64-bit integer, so "re" has to stay unsigned on its way
    // into the JSON.
    EXPECT_TRUE(make_result(18446744073709551615u, nullptr)["re"].is_number_unsigned());
    EXPECT_EQ(kvo::wp::write_error("limit", "too big"), J(R"({"type":"error","code":"limit","message":"too big"})"));
    // An id of 0 is a given id and is written; only the call without one, above, leaves "re" out.
    EXPECT_EQ(kvo::wp::write_error("limit", "too big", 0),
              J(R"({"type":"error","code":"limit","message":"too big","re":0})"));
}

// Applies one field rule to `value` with the key (or name) "k" and gives the
// result as JSON text.
std::string rule(const std::string& name, const json& value) {
    using namespace kvo::wp;
    // The branches return strings, string literals and converted numbers, so the lambda states its
    // return type. The defaults passed here ("dflt", true, 9.5 and 7, 8, 9) differ from the values
    // the table's accepted rows supply, so a result shows whether the default was used.
    return outcome([&]() -> std::string {
        if (name == "member") return member(value, "k").dump();
        if (name == "need_string") return need_string(value, "k");
        if (name == "string_or") return string_or(value, "k", "dflt");
        if (name == "bool_or") return bool_or(value, "k", true) ? "true" : "false";
        if (name == "list_of") return list_of(value, "k").dump();
        // Printing through json shows the kind of the number as well as its value: an integer 3
        // read as a double comes out as "3.0".
        if (name == "number_value") return json(number_value(value, "k")).dump();
        if (name == "number_or") return json(number_or(value, "k", 9.5)).dump();
        if (name == "vec3_or") return vec3_json(vec3_or(value, "k", {7, 8, 9})).dump();
        if (name == "need_vec3") return vec3_json(need_vec3(value, "k")).dump();
        if (name == "unsigned_value") return std::to_string(unsigned_value(value, "k"));
        // Takes no key, as the function looks up "entity_id" by itself.
        if (name == "entity_id_of") return std::to_string(entity_id_of(value));
        // A misspelt rule name gives "ok no such rule", which no row expects, so the row fails
        // instead of passing unnoticed.
        return "no such rule";
    });
}

// Absent and null are mostly treated alike, with need_vec3 as the exception: a missing key is an
// error, while null gives the zero vector. A value of the wrong kind is refused even where a
// default exists.
TEST(FieldRules, Table) {
    struct Case {
        const char* rule;
        json value;
        std::string expected;
    };
    // JSON text has no infinity, so the rows for non-finite numbers build their json value from a
    // double instead of parsing it.
    const double inf = std::numeric_limits<double>::infinity();
    // Integers beyond 2^53 may lose digits as doubles: 18446744073709551615 reads as
    // 1.8446744073709552e+19. unsigned_value keeps all 64 bits, and it also accepts a 5 stored as
    // a signed integer, because the sign of the value counts and not its storage type.
    const Case cases[] = {
        {"member", J(R"({"k":1})"), "ok 1"},
        {"member", J(R"({})"), "ok null"},
        {"member", J("[1]"), "ok null"},
        {"need_string", J(R"({"k":"a"})"), "ok a"},
        {"need_string", J(R"({"k":""})"), "ok "},
        {"need_string", J(R"({})"), "bad_message: missing k"},
        {"need_string", J(R"({"k":null})"), "bad_message: missing k"},
        {"need_string", J("[\"k\"]"), "bad_message: missing k"},
        {"need_string", J(R"({"k":1})"), "bad_message: k is not a string"},
        {"string_or", J(R"({"k":"a"})"), "ok a"},
        {"string_or", J(R"({"k":null})"), "ok dflt"},
        {"string_or", J("7"), "ok dflt"},
        {"string_or", J(R"({"k":1})"), "bad_message: k is not a string"},
        {"bool_or", J(R"({"k":false})"), "ok false"},
        {"bool_or", J(R"({})"), "ok true"},
        {"bool_or", J(R"({"k":1})"), "bad_message: k is not true/false"},
        {"bool_or", J(R"({"k":"true"})"), "bad_message: k is not true/false"},
        {"list_of", J(R"({"k":[1,{}]})"), "ok [1,{}]"},
        {"list_of", J(R"({"k":null})"), "ok []"},
        {"list_of", J(R"({"k":{}})"), "bad_message: k is not a list"},
        {"list_of", J(R"({"k":"ab"})"), "bad_message: k is not a list"},
        {"number_value", J("3"), "ok 3.0"},
        {"number_value", J("-3"), "ok -3.0"},
        {"number_value", J("2.5e-3"), "ok 0.0025"},
        {"number_value", J("18446744073709551615"), "ok 1.8446744073709552e+19"},
        {"number_value", J("1.7976931348623157e308"), "ok 1.7976931348623157e+308"},
        {"number_value", J("null"), "bad_message: k is not a number"},
        {"number_value", J("\"1\""), "bad_message: k is not a number"},
        {"number_value", J("true"), "bad_message: k is not a number"},
        {"number_value", json(inf), "bad_message: k is not finite"},
        {"number_value", json(-inf), "bad_message: k is not finite"},
        {"number_value", json(std::nan("")), "bad_message: k is not finite"},
        {"number_or", J(R"({})"), "ok 9.5"},
        {"number_or", J(R"({"k":null})"), "ok 9.5"},
        {"number_or", J(R"({"k":4})"), "ok 4.0"},
        {"number_or", J(R"({"k":"4"})"), "bad_message: k is not a number"},
        {"vec3_or", J(R"({"k":[1,2,3.5]})"), "ok [1.0,2.0,3.5]"},
        {"vec3_or", J(R"({"k":null})"), "ok [7.0,8.0,9.0]"},
        {"vec3_or", J(R"({})"), "ok [7.0,8.0,9.0]"},
        {"vec3_or", J(R"({"k":[1,2]})"), "bad_message: k needs 3 numbers"},
        {"vec3_or", J(R"({"k":[1,2,3,4]})"), "bad_message: k needs 3 numbers"},
        {"vec3_or", J(R"({"k":{"n":1}})"), "bad_message: k needs 3 numbers"},
        {"vec3_or", J(R"({"k":[1,"a",3]})"), "bad_message: k is not a number"},
        {"vec3_or", J(R"({"k":[1,null,3]})"), "bad_message: k is not a number"},
        {"need_vec3", J(R"({"k":[1,2,3]})"), "ok [1.0,2.0,3.0]"},
        {"need_vec3", J(R"({"k":null})"), "ok [0.0,0.0,0.0]"},
        {"need_vec3", J(R"({})"), "bad_message: missing k"},
        {"need_vec3", J("[1,2,3]"), "bad_message: missing k"},
        {"need_vec3", J(R"({"k":[1,2]})"), "bad_message: k needs 3 numbers"},
        {"unsigned_value", J("0"), "ok 0"},
        {"unsigned_value", J("18446744073709551615"), "ok 18446744073709551615"},
        {"unsigned_value", json(std::int64_t{5}), "ok 5"},
        {"unsigned_value", json(std::int64_t{-5}), "bad_message: k is not an unsigned integer"},
        {"unsigned_value", J("-1"), "bad_message: k is not an unsigned integer"},
        {"unsigned_value", J("3.0"), "bad_message: k is not an unsigned integer"},
        {"unsigned_value", J("1e3"), "bad_message: k is not an unsigned integer"},
        {"unsigned_value", J("null"), "bad_message: k is not an unsigned integer"},
        {"unsigned_value", J("\"3\""), "bad_message: k is not an unsigned integer"},
        {"entity_id_of", J(R"({"entity_id":1})"), "ok 1"},
        {"entity_id_of", J(R"({"entity_id":4294967295})"), "ok 4294967295"},
        {"entity_id_of", J(R"({"entity_id":0})"), "bad_message: entity_id is 1…4294967295"},
        {"entity_id_of", J(R"({"entity_id":4294967296})"), "bad_message: entity_id is 1…4294967295"},
        {"entity_id_of", J(R"({})"), "bad_message: entity_id is not an unsigned integer"},
        {"entity_id_of", J(R"({"entity_id":2.0})"), "bad_message: entity_id is not an unsigned integer"},
    };
    for (const Case& c : cases) {
        // The JSON library prints non-finite numbers as null, so the trace of those rows reads
        // "number_value on null".
        SCOPED_TRACE(std::string(c.rule) + " on " + c.value.dump());
        EXPECT_EQ(rule(c.rule, c.value), c.expected);
    }
}

// Whole values must keep their ".0", so that a reader that tells integers from floats sees a
// float.
TEST(FieldRules, VectorWriters) {
    EXPECT_EQ(kvo::wp::vec3_json({1, -2, 2000}).dump(), "[1.0,-2.0,2000.0]");
    EXPECT_EQ(kvo::wp::quat_json({1, 0, 0, 0}).dump(), "[1.0,0.0,0.0,0.0]");
}

// The names are part of the wire text, so each is compared as a literal.
TEST(Names, RolesAndPhysicsModes) {
    using kvo::wp::PhysicsMode;
    using kvo::wp::Role;
    EXPECT_EQ(kvo::wp::role_name(Role::publisher), "publisher");
    EXPECT_EQ(kvo::wp::role_name(Role::viewer), "viewer");
    EXPECT_EQ(kvo::wp::role_name(Role::physics), "physics");
    EXPECT_EQ(kvo::wp::role_name(Role::observer), "observer");
    // Fixes the number of the last enumerator; an implicit value inserted before it would shift it
    // and fail here.
    EXPECT_EQ(static_cast<int>(Role::observer), 3);
    // Each mode must come back from its own name, which ties the writer's table to the parser's.
    for (const PhysicsMode m : {PhysicsMode::static_, PhysicsMode::server, PhysicsMode::owner})
        EXPECT_EQ(kvo::wp::parse_physics_mode(kvo::wp::physics_mode_name(m)), m);
    EXPECT_EQ(kvo::wp::physics_mode_name(PhysicsMode::static_), "static");
    EXPECT_EQ(static_cast<int>(PhysicsMode::owner), 2);
    // Names match exactly: another case, an empty name or a trailing space is refused, with no
    // trimming or folding.
    for (const char* bad : {"Static", "SERVER", "", "owner "}) {
        SCOPED_TRACE(bad);
        // The parsed mode is turned back into a name, so a wrongly accepted text shows in the
        // failure as the mode it was taken for.
        EXPECT_EQ(outcome([&] { return std::string(kvo::wp::physics_mode_name(kvo::wp::parse_physics_mode(bad))); }),
                  "bad_message: physics is static, server or owner");
    }
}

}  // namespace
