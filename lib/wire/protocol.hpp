#pragma once
// What every text message of the session protocol shares: the envelope
// reader, the "result" and "error" replies, the field rules that each message
// reader applies (each with its fixed fault text), the JSON form of vectors
// and quaternions, and the names of roles and physics modes.
//
// Every fault is a ProtocolError (wire/protocol_error.hpp); the field rules
// raise "bad_message" only. Nothing here keeps state between calls: the two
// shared constants (the null of an absent member, the empty list of an
// absent list) are made once, thread-safely, and never change, so every
// function may run on any thread.
//
// JSON objects list their members in ascending byte order of the keys when
// they are dumped (the JSON library keeps objects sorted); writers put 64-bit
// floats in as JSON floats and ids, seeds, limits and versions as integers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "geometry/vec.hpp"
#include "wire/protocol_error.hpp"

namespace kvo::wp {

// Points and directions of the session's local frame are the model's Vec3
// (geometry/vec.hpp), [north, east, down] on the wire.
// An orientation: [w, x, y, z].
using Quat = std::array<double, 4>;

// The session limits a host announces in its welcome. The envelope reader
// takes max_message_bytes; the entity reader max_joints and max_cameras; the
// pose-frame reader max_joints.
struct Limits {
    std::uint32_t max_entities = 10000;
    std::uint32_t max_message_bytes = 4194304;  // 4 MiB
    std::uint32_t max_joints = 64;
    std::uint32_t max_cameras = 16;
    double max_pose_rate_hz = 120.0;

    bool operator==(const Limits&) const = default;
};

// Work one world question ("height", "raycast" or "ground") may take against
// the entities' solids, counted as its answer is made: past either count it
// is refused with "limit".
inline constexpr std::uint64_t max_question_plane_tests = 4'000'000;
inline constexpr std::uint64_t max_question_box_tests = 4'000'000;
// Convex planes in all the solids of a session's entities: a spawn or update
// past it is refused with "limit".
inline constexpr std::uint64_t max_session_planes = 262'144;

// One parsed text message; `body` is the whole object, `type` never empty.
struct Envelope {
    std::string type;
    std::optional<std::uint64_t> id;
    std::optional<std::uint64_t> re;
    nlohmann::json body;
};

// Reads one text message. The size is checked against
// limits.max_message_bytes before anything is parsed ("limit"); then the
// nesting depth (at most 64 levels), strict JSON, an object, a non-empty
// string "type", and "id"/"re" as unsigned integers when present and not
// null ("bad_message"). Text after the value, a NUL byte included, is refused
// as JSON. wire/protocol_message.hpp reads the envelope without making the
// body's value until it is needed.
Envelope parse_message(std::string_view text, const Limits& limits);

// The "result" reply to request `id`: the payload object (anything else
// gives an empty one) with "type" = "result" and "re" = id set over it.
nlohmann::json make_result(std::uint64_t id, nlohmann::json payload);

// The "error" reply {"type", "code", "message"} plus "re" when the failing
// request's id is known.
nlohmann::json write_error(const std::string& code, const std::string& message,
                           std::optional<std::uint64_t> re = std::nullopt);

// ---- Field rules ---------------------------------------------------------
// Absent, null, and a lookup in something that is not an object all count as
// absent (except for need_vec3, where a present null reads as [0, 0, 0]). A
// present value of the wrong kind is refused even where a default exists.
// Fault texts join the key (or name) and a fixed text, without quotes.

// The member's value, or a shared null when the key is absent or `obj` is not
// an object.
const nlohmann::json& member(const nlohmann::json& obj, std::string_view key);

// A required string: "missing <key>", "<key> is not a string". The reference
// points into `obj`.
const std::string& need_string(const nlohmann::json& obj, std::string_view key);

// An optional string: "<key> is not a string".
std::string string_or(const nlohmann::json& obj, std::string_view key, std::string_view fallback);

// An optional truth value: "<key> is not true/false".
bool bool_or(const nlohmann::json& obj, std::string_view key, bool fallback);

// An optional list, returned as it is, or a shared empty array when absent:
// "<key> is not a list".
const nlohmann::json& list_of(const nlohmann::json& obj, std::string_view key);

// Any JSON number as a 64-bit float: "<name> is not a number" (null and
// every other kind), "<name> is not finite".
double number_value(const nlohmann::json& value, std::string_view name);

// An optional number, read as number_value with the key as name.
double number_or(const nlohmann::json& obj, std::string_view key, double fallback);

// An optional vector of exactly three numbers: "<key> needs 3 numbers", and
// number_value's faults with the key as name.
Vec3 vec3_or(const nlohmann::json& obj, std::string_view key, const Vec3& fallback);

// A required vector: "missing <key>" when the key is not there; a present
// null reads as [0, 0, 0]; otherwise as vec3_or.
Vec3 need_vec3(const nlohmann::json& obj, std::string_view key);

// A JSON integer from 0 to 2^64 − 1; floats are refused even when whole
// (3.0, 1e3): "<name> is not an unsigned integer".
std::uint64_t unsigned_value(const nlohmann::json& value, std::string_view name);

// "entity_id" of `obj` as an id from 1 to 4294967295:
// "entity_id is not an unsigned integer" (absent included),
// "entity_id is 1…4294967295".
std::uint32_t entity_id_of(const nlohmann::json& obj);

// JSON arrays of three and four floats in record order.
nlohmann::json vec3_json(const Vec3& v);
nlohmann::json quat_json(const Quat& q);

// ---- Roles and physics modes --------------------------------------------

enum class Role { publisher = 0, viewer = 1, physics = 2, observer = 3 };

// How an entity's body is moved. `static_` is "static" on the wire (the
// word is taken in C++).
enum class PhysicsMode { static_ = 0, server = 1, owner = 2 };

// "publisher", "viewer", "physics", "observer"; empty for a value outside the
// enumeration.
std::string_view role_name(Role role);
// "static", "server", "owner"; empty for a value outside the enumeration.
std::string_view physics_mode_name(PhysicsMode mode);
// The exact, case-sensitive names; anything else:
// "physics is static, server or owner".
PhysicsMode parse_physics_mode(std::string_view name);

}  // namespace kvo::wp
