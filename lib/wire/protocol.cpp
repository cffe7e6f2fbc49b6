/*
 * Holds the shared rules for taking typed fields out of JSON messages and for building replies.
 * Most readers look their key up through member, which folds an absent key, a null and a
 * non-object into one null; optional readers answer that with the fallback, required ones with a
 * fault. A value that is there is checked for its kind before it is converted, and a fault leaves
 * by exception, so callers need no result checks. Parsing of the envelope is handed to Message.
 */
#include "wire/protocol.hpp"

#include <cmath>
#include <limits>

#include "wire/protocol_cursor.hpp"
#include "wire/protocol_message.hpp"

namespace kvo::wp {

namespace {

using nlohmann::json;

// Being noreturn lets value-returning readers such as unsigned_value end in a call to it.
[[noreturn]] void bad(std::string_view subject, const char* rest) {
    std::string message(subject);
    message += rest;
    fail(ErrorCode::bad_message, message);
}

[[noreturn]] void missing(std::string_view key) { fail(ErrorCode::bad_message, "missing " + std::string(key)); }

// member returns a reference, so the null it hands out has to outlive the call.
const json& shared_null() {
    static const json value;
    return value;
}

const json& shared_empty_list() {
    static const json value = json::array();
    return value;
}

// Elements are checked under the key of the whole vector: [1, null, 3] faults as "<key> is not a
// number".
Vec3 vec3_from(const json& v, std::string_view key) {
    if (!v.is_array() || v.size() != 3) bad(key, " needs 3 numbers");
    return {number_value(v[0], key), number_value(v[1], key), number_value(v[2], key)};
}

}  // namespace

Envelope parse_message(std::string_view text, const Limits& limits) {
    // Each thread keeps its own scratch across calls, so parallel parses do not share it.
    thread_local MessageScratch scratch;
    return Message(text, limits, &scratch).take_envelope();
}

json make_result(std::uint64_t id, json payload) {
    json reply = payload.is_object() ? std::move(payload) : json::object();
    // Set after the payload is in place, so its own "type" or "re" is overwritten: {"h": 5,
    // "type": "x"} for id 7 becomes {"h": 5, "re": 7, "type": "result"}.
    reply["type"] = "result";
    reply["re"] = id;
    return reply;
}

json write_error(const std::string& code, const std::string& message, std::optional<std::uint64_t> re) {
    json reply = {{"type", "error"}, {"code", code}, {"message", message}};
    if (re) reply["re"] = *re;
    return reply;
}

const json& member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return shared_null();
    // find is used because the const operator[] of the JSON library must not be given an absent
    // key. The result points into obj and is good only as long as obj is.
    const auto it = obj.find(key);
    return it == obj.end() ? shared_null() : *it;
}

const std::string& need_string(const json& obj, std::string_view key) {
    const json& v = member(obj, key);
    // A present null counts as missing, but an empty string passes.
    if (v.is_null()) missing(key);
    if (!v.is_string()) bad(key, " is not a string");
    return v.get_ref<const std::string&>();
}

std::string string_or(const json& obj, std::string_view key, std::string_view fallback) {
    const json& v = member(obj, key);
    if (v.is_null()) return std::string(fallback);
    if (!v.is_string()) bad(key, " is not a string");
    return v.get_ref<const std::string&>();
}

bool bool_or(const json& obj, std::string_view key, bool fallback) {
    const json& v = member(obj, key);
    if (v.is_null()) return fallback;
    if (!v.is_boolean()) bad(key, " is not true/false");
    return v.get<bool>();
}

const json& list_of(const json& obj, std::string_view key) {
    const json& v = member(obj, key);
    if (v.is_null()) return shared_empty_list();
    if (!v.is_array()) bad(key, " is not a list");
    return v;
}

double number_value(const json& value, std::string_view name) {
    if (!value.is_number()) bad(name, " is not a number");
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    const double d = value.get<double>();
    if (!std::isfinite(d)) bad(name, " is not finite");
    return d;
}

double number_or(const json& obj, std::string_view key, double fallback) {
    const json& v = member(obj, key);
    // The fallback is returned unchecked, so it need not be finite.
    return v.is_null() ? fallback : number_value(v, key);
}

Vec3 vec3_or(const json& obj, std::string_view key, const Vec3& fallback) {
    const json& v = member(obj, key);
    return v.is_null() ? fallback : vec3_from(v, key);
}

Vec3 need_vec3(const json& obj, std::string_view key) {
    // Looks the key up itself because member would make an absent key and a present null look the
    // same.
    if (!obj.is_object()) missing(key);
    const auto it = obj.find(key);
    if (it == obj.end()) missing(key);
    return it->is_null() ? Vec3{0, 0, 0} : vec3_from(*it, key);
}

std::uint64_t unsigned_value(const json& value, std::string_view name) {
    // Parsed non-negative integers are unsigned; values built in code may be
    // signed and are taken when not negative.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A negative integer falls through to the fault below, and a float fails both tests.
    if (value.is_number_integer()) {
        const std::int64_t i = value.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    bad(name, " is not an unsigned integer");
}

std::uint32_t entity_id_of(const json& obj) {
    const std::uint64_t id = unsigned_value(member(obj, "entity_id"), "entity_id");
    // The range is tested on the 64-bit value, before the cast could turn 4294967296 into 0.
    if (id == 0 || id > std::numeric_limits<std::uint32_t>::max())
        fail(ErrorCode::bad_message, "entity_id is 1…4294967295");
    return static_cast<std::uint32_t>(id);
}

json vec3_json(const Vec3& v) { return json::array({v.x, v.y, v.z}); }

json quat_json(const Quat& q) { return json::array({q[0], q[1], q[2], q[3]}); }

std::string_view role_name(Role role) {
    // There is no default case, so compilers that warn about unhandled enumerators can point out a
    // role added without a name.
    switch (role) {
    case Role::publisher: return "publisher";
    case Role::viewer: return "viewer";
    case Role::physics: return "physics";
    case Role::observer: return "observer";
    }
    return {};
}

std::string_view physics_mode_name(PhysicsMode mode) {
    switch (mode) {
    case PhysicsMode::static_: return "static";
    case PhysicsMode::server: return "server";
    case PhysicsMode::owner: return "owner";
    }
    return {};
}

void ByteCursor::cut_short() const { fail(ErrorCode::bad_message, std::string(what_) + " is cut short"); }

// Inverse of physics_mode_name; a new mode needs its word in both, and in the fault text.
PhysicsMode parse_physics_mode(std::string_view name) {
    if (name == "static") return PhysicsMode::static_;
    if (name == "server") return PhysicsMode::server;
    if (name == "owner") return PhysicsMode::owner;
    fail(ErrorCode::bad_message, "physics is static, server or owner");
}

}  // namespace kvo::wp
