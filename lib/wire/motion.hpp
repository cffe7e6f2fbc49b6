#pragma once
// The small records that say where things are and what should happen to
// them: an entity's pose, the four physics commands (force, impulse,
// velocity, drive), the contact event, an input event, a participant's area
// of interest and the parameters of the "interference" camera effect.
//
// Readers take a JSON object (a message body, or the value of a "pose"
// member), read the keys in a fixed order and stop at the first fault, a
// "bad_message" ProtocolError; they return nothing on failure. Writers return
// a JSON object (with "type" where the record is a message of its own) and
// raise nothing. Positions are metres of the session's local frame
// [north, east, down].
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/protocol.hpp"

namespace kvo::wp {

struct Pose {
    Vec3 pos{0.0, 0.0, 0.0};
    Quat quat{1.0, 0.0, 0.0, 0.0};  // [w, x, y, z], unit within 0.001, kept as given

    bool operator==(const Pose&) const = default;
};

// Acts on the body for hold_s seconds, at `at` when given.
struct Force {
    std::uint32_t entity_id = 0;
    Vec3 force{0.0, 0.0, 0.0};
    Vec3 torque{0.0, 0.0, 0.0};
    std::optional<Vec3> at;
    double hold_s = 0.1;  // 0 < hold_s ≤ 5

    bool operator==(const Force&) const = default;
};

struct Impulse {
    std::uint32_t entity_id = 0;
    Vec3 impulse{0.0, 0.0, 0.0};
    std::optional<Vec3> at;

    bool operator==(const Impulse&) const = default;
};

// Linear and angular velocity to set; at least one is present.
struct Velocity {
    std::uint32_t entity_id = 0;
    std::optional<Vec3> vel;
    std::optional<Vec3> rate;

    bool operator==(const Velocity&) const = default;
};

// Vehicle controls: throttle and steer −1…1, brake and handbrake 0…1.
struct Drive {
    std::uint32_t entity_id = 0;
    double throttle = 0.0;
    double steer = 0.0;
    double brake = 0.0;
    double handbrake = 0.0;

    bool operator==(const Drive&) const = default;
};

// A touch of an entity's body; `other` is 0 when no entity is named.
struct Contact {
    std::uint32_t entity_id = 0;
    std::uint32_t other = 0;
    std::string kind;
    Vec3 impulse{0.0, 0.0, 0.0};
    Vec3 at{0.0, 0.0, 0.0};
    double time = 0.0;  // session seconds

    bool operator==(const Contact&) const = default;
};

enum class InputState { press = 0, release = 1, repeat = 2 };

// An input for an entity: exactly one of action, key and axis is not empty.
// `entity_id` may be 0 here; `viewer` is the participant that gave it.
struct Input {
    std::uint32_t entity_id = 0;
    std::uint64_t viewer = 0;
    std::string action;
    std::string key;
    std::string axis;
    InputState state = InputState::press;
    double value = 0.0;

    bool operator==(const Input&) const = default;
};

// The largest radii an interest may ask for, in metres.
inline constexpr double max_interest_radius_m = 20000.0;
inline constexpr double max_far_radius_m = 50000.0;

// A place the participant wants the world around (radii in metres).
struct Interest {
    Vec3 pos{0.0, 0.0, 0.0};
    double radius = 2000.0;    // 0 < radius ≤ max_interest_radius_m
    double far_radius = 0.0;   // 0 ≤ far_radius ≤ max_far_radius_m

    bool operator==(const Interest&) const = default;
};

enum class InterferenceSignal { analog = 0, digital = 1 };

struct Interference {
    double level = 0.0;  // 0…1
    InterferenceSignal signal = InterferenceSignal::analog;

    bool operator==(const Interference&) const = default;
};

// "pose is an object {pos, quat}", then "pos" and "quat".
Pose read_pose(const nlohmann::json& value);
// The "quat" member of `obj`: [1, 0, 0, 0] when absent or null; else four
// numbers whose length is within 0.001 of 1 ("quat needs 4 numbers",
// "quat is not a unit quaternion").
Quat read_quat(const nlohmann::json& obj);
nlohmann::json write_pose(const Pose& pose);

Force read_force(const nlohmann::json& body);
nlohmann::json write_force(const Force& force);

Impulse read_impulse(const nlohmann::json& body);
nlohmann::json write_impulse(const Impulse& impulse);

Velocity read_velocity(const nlohmann::json& body);
nlohmann::json write_velocity(const Velocity& velocity);

Drive read_drive(const nlohmann::json& body);
nlohmann::json write_drive(const Drive& drive);

// "other" above 4294967295 is refused ("other is 0…4294967295").
Contact read_contact(const nlohmann::json& body);
nlohmann::json write_contact(const Contact& contact);

// "entity_id" 0…4294967295 ("entity_id is 0…4294967295" above).
Input read_input(const nlohmann::json& body);
nlohmann::json write_input(const Input& input);

Interest read_interest(const nlohmann::json& body);
nlohmann::json write_interest(const Interest& interest);

// Starts from `base` and changes only the keys that are present.
Interference read_interference(const nlohmann::json& value, const Interference& base);
nlohmann::json write_interference(const Interference& interference);

}  // namespace kvo::wp
