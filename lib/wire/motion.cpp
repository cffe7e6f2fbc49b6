/*
 * Converts motion and control records to and from JSON, keeping no state between calls. The
 * readers build a record with its defaults, fill it through the member helpers of the wire
 * protocol and check ranges before returning, so a caller receives a whole record or an error.
 * None of them looks at "type", so the caller must already have chosen the reader. The writers do
 * not repeat the range checks: a record that breaks a rule is still written, and the matching
 * reader refuses it.
 */
#include "wire/motion.hpp"

#include <cmath>
#include <limits>

namespace kvo::wp {

namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// An optional vector: read only when the member is there and not null.
std::optional<Vec3> optional_vec3(const json& obj, std::string_view key) {
    // Without this test an absent member could not be told from an explicit [0, 0, 0], which is
    // also the fallback passed below.
    if (member(obj, key).is_null()) return std::nullopt;
    return vec3_or(obj, key, Vec3{});
}

// An empty optional leaves the key out altogether, which optional_vec3 reads back as empty.
void put_optional(json& out, const char* key, const std::optional<Vec3>& v) {
    if (v) out[key] = vec3_json(*v);
}

// An unsigned member that must fit 32 bits; 0 stays allowed. Larger values
// are refused so they never wrap onto another entity's id.
std::uint32_t u32_of(const json& value, const std::string& name) {
    const std::uint64_t v = unsigned_value(value, name);
    // The comparison is made in 64 bits before the cast: 4294967296 would otherwise narrow to 0.
    if (v > kMaxU32) fail(ErrorCode::bad_message, name + " is 0…4294967295");
    return static_cast<std::uint32_t>(v);
}

// Both ends are included. NaN fails both comparisons, so callers testing !within(...) refuse it
// too.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

std::string_view state_name(InputState s) {
    switch (s) {
    case InputState::press: return "press";
    case InputState::release: return "release";
    case InputState::repeat: return "repeat";
    }
    // Reached only by a value outside the three enumerators; the fallback is a name that
    // read_input accepts.
    return "press";
}

}  // namespace

Quat read_quat(const json& obj) {
    const json& v = member(obj, "quat");
    if (v.is_null()) return {1.0, 0.0, 0.0, 0.0};
    if (!v.is_array() || v.size() != 4) fail(ErrorCode::bad_message, "quat needs 4 numbers");
    const Quat q{number_value(v[0], "quat"), number_value(v[1], "quat"), number_value(v[2], "quat"),
                 number_value(v[3], "quat")};
    // An overflowing sum gives an infinite length, which is refused too.
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Written as a negated "within" so that a NaN length is refused. A length of 1.0005 passes and
    // 1.002 does not; the accepted numbers are returned without normalising.
    if (!(std::fabs(len - 1.0) <= 0.001)) fail(ErrorCode::bad_message, "quat is not a unit quaternion");
    return q;
}

Pose read_pose(const json& value) {
    if (!value.is_object()) fail(ErrorCode::bad_message, "pose is an object {pos, quat}");
    Pose p;
    p.pos = vec3_or(value, "pos", p.pos);
    // The whole pose object is passed, because read_quat looks up the "quat" key itself.
    p.quat = read_quat(value);
    return p;
}

json write_pose(const Pose& pose) { return {{"pos", vec3_json(pose.pos)}, {"quat", quat_json(pose.quat)}}; }

Force read_force(const json& body) {
    Force f;
    f.entity_id = entity_id_of(body);
    f.force = vec3_or(body, "force", f.force);
    f.torque = vec3_or(body, "torque", f.torque);
    f.at = optional_vec3(body, "at");
    f.hold_s = number_or(body, "hold_s", f.hold_s);
    // Zero and NaN are refused, while exactly 5 is accepted. A missing hold_s takes the struct's
    // default of 0.1, which passes.
    if (!(f.hold_s > 0.0 && f.hold_s <= 5.0)) fail(ErrorCode::bad_message, "force hold_s is 0…5 s");
    return f;
}

json write_force(const Force& f) {
    json out = {{"type", "force"},
                {"entity_id", f.entity_id},
                {"force", vec3_json(f.force)},
                {"torque", vec3_json(f.torque)},
                {"hold_s", f.hold_s}};
    // "at" stays out of the literal above because it must be missing, not zero, when no point was
    // given.
    put_optional(out, "at", f.at);
    return out;
}

Impulse read_impulse(const json& body) {
    Impulse i;
    i.entity_id = entity_id_of(body);
    // The impulse vector is required, whereas read_force falls back to zero for its force and
    // torque.
    i.impulse = need_vec3(body, "impulse");
    i.at = optional_vec3(body, "at");
    return i;
}

json write_impulse(const Impulse& i) {
    json out = {{"type", "impulse"}, {"entity_id", i.entity_id}, {"impulse", vec3_json(i.impulse)}};
    put_optional(out, "at", i.at);
    return out;
}

Velocity read_velocity(const json& body) {
    Velocity v;
    v.entity_id = entity_id_of(body);
    v.vel = optional_vec3(body, "vel");
    v.rate = optional_vec3(body, "rate");
    // A null member counts as absent, so {"vel": null} on its own is refused.
    if (!v.vel && !v.rate) fail(ErrorCode::bad_message, "velocity needs vel or rate");
    return v;
}

json write_velocity(const Velocity& v) {
    // With neither vector set, the message would carry only its type and entity_id, and
    // read_velocity would refuse it.
    json out = {{"type", "velocity"}, {"entity_id", v.entity_id}};
    put_optional(out, "vel", v.vel);
    put_optional(out, "rate", v.rate);
    return out;
}

Drive read_drive(const json& body) {
    Drive d;
    d.entity_id = entity_id_of(body);
    // A control left out reads as 0, not as its previous value, so each message states the full
    // set of controls.
    d.throttle = number_or(body, "throttle", 0.0);
    d.steer = number_or(body, "steer", 0.0);
    d.brake = number_or(body, "brake", 0.0);
    d.handbrake = number_or(body, "handbrake", 0.0);
    if (!within(d.throttle, -1, 1) || !within(d.steer, -1, 1) || !within(d.brake, 0, 1) ||
        !within(d.handbrake, 0, 1))
        fail(ErrorCode::bad_message, "drive: throttle and steer −1…1, brake and handbrake 0…1");
    return d;
}

json write_drive(const Drive& d) {
    return {{"type", "drive"},    {"entity_id", d.entity_id}, {"throttle", d.throttle},
            {"steer", d.steer},   {"brake", d.brake},         {"handbrake", d.handbrake}};
}

Contact read_contact(const json& body) {
    Contact c;
    c.entity_id = entity_id_of(body);
    // Absent or null leaves the default 0, meaning no entity is named. write_contact writes that 0
    // out, and u32_of accepts it on the way back.
    if (const json& other = member(body, "other"); !other.is_null()) c.other = u32_of(other, "other");
    c.kind = need_string(body, "kind");
    c.impulse = need_vec3(body, "impulse");
    c.at = need_vec3(body, "at");
    c.time = number_or(body, "time", 0.0);
    return c;
}

json write_contact(const Contact& c) {
    return {{"type", "contact"},
            {"entity_id", c.entity_id},
            {"other", c.other},
            {"kind", c.kind},
            {"impulse", vec3_json(c.impulse)},
            {"at", vec3_json(c.at)},
            {"time", c.time}};
}

Input read_input(const json& body) {
    Input in;
    // u32_of is used here because it lets 0 through.
    in.entity_id = u32_of(member(body, "entity_id"), "entity_id");
    // The viewer is a 64-bit participant number, so the 32-bit limit of entity ids does not apply.
    if (const json& viewer = member(body, "viewer"); !viewer.is_null()) in.viewer = unsigned_value(viewer, "viewer");
    in.action = string_or(body, "action", "");
    in.key = string_or(body, "key", "");
    in.axis = string_or(body, "axis", "");
    // An empty string counts as not given: a filled action with an empty key gives 1 and passes,
    // while a filled action and key give 2 and are refused.
    const int given = int(!in.action.empty()) + int(!in.key.empty()) + int(!in.axis.empty());
    if (given != 1) fail(ErrorCode::bad_message, "input needs exactly one of action, key, axis");
    // A missing state means press; the comparison with the three names is exact, including case.
    const std::string state = string_or(body, "state", "press");
    if (state == "press")
        in.state = InputState::press;
    else if (state == "release")
        in.state = InputState::release;
    else if (state == "repeat")
        in.state = InputState::repeat;
    else
        fail(ErrorCode::bad_message, "input state is press, release or repeat");
    in.value = number_or(body, "value", 0.0);
    return in;
}

json write_input(const Input& in) {
    json out = {{"type", "input"}, {"entity_id", in.entity_id}, {"state", state_name(in.state)}, {"value", in.value}};
    // Left out when 0, which is what read_input assumes for a missing viewer.
    if (in.viewer != 0) out["viewer"] = in.viewer;
    if (!in.action.empty()) out["action"] = in.action;
    if (!in.key.empty()) out["key"] = in.key;
    if (!in.axis.empty()) out["axis"] = in.axis;
    return out;
}

Interest read_interest(const json& body) {
    Interest i;
    i.pos = need_vec3(body, "pos");
    i.radius = number_or(body, "radius", i.radius);
    i.far_radius = number_or(body, "far_radius", i.far_radius);
    // The radius must be above 0, while far_radius may be 0, its default. The two are checked
    // separately and not against each other.
    if (!(i.radius > 0.0 && i.radius <= max_interest_radius_m))
        fail(ErrorCode::bad_message, "interest radius is 0…20000 m");
    if (!within(i.far_radius, 0.0, max_far_radius_m)) fail(ErrorCode::bad_message, "interest far_radius is 0…50000 m");
    return i;
}

json write_interest(const Interest& i) {
    return {{"type", "interest"}, {"pos", vec3_json(i.pos)}, {"radius", i.radius}, {"far_radius", i.far_radius}};
}

Interference read_interference(const json& value, const Interference& base) {
    if (!value.is_object()) fail(ErrorCode::bad_message, "interference parameters are an object {level, signal}");
    Interference out = base;
    // Presence is tested with find, so a null level is handed to number_value instead of being
    // skipped as the optional vectors are.
    if (const auto it = value.find("level"); it != value.end()) {
        out.level = number_value(*it, "level");
        if (!within(out.level, 0.0, 1.0)) fail(ErrorCode::bad_message, "interference level is 0…1");
    }
    if (value.contains("signal")) {
        const std::string& signal = need_string(value, "signal");
        if (signal == "analog")
            out.signal = InterferenceSignal::analog;
        else if (signal == "digital")
            out.signal = InterferenceSignal::digital;
        else
            fail(ErrorCode::bad_message, "interference signal is analog or digital");
    }
    return out;
}

json write_interference(const Interference& i) {
    // Any value other than digital is written as analog.
    return {{"level", i.level}, {"signal", i.signal == InterferenceSignal::digital ? "digital" : "analog"}};
}

}  // namespace kvo::wp
