/*
 * Reads the physics an entity asks for, with its optional vehicle and wheels, and writes it back
 * in object form. Numbers start from the struct defaults, are replaced by those given and are then
 * range-checked, so a fault ends the read before a Physics is returned. Server mode also needs a
 * suitable solid. That rule is kept in one place and reached both when physics is read and when
 * physics already held meets a new solid, in either of the two forms a solid can take.
 */
#include "wire/entity_physics.hpp"

#include <cmath>

namespace kvo::wp {

using nlohmann::json;

Wheel::Wheel() = default;
Wheel::Wheel(const Wheel&) = default;
Wheel::Wheel(Wheel&&) noexcept = default;
Wheel& Wheel::operator=(const Wheel&) = default;
Wheel& Wheel::operator=(Wheel&&) noexcept = default;
Wheel::~Wheel() = default;

namespace {

// Position i here and in joint_field must mean the same field, since read_wheel and wheel_json
// pair the two by index.
constexpr const char* kJointKeys[] = {"travel_joint", "steer_joint", "spin_joint"};

// Maps 0 to travel, 1 to steer and anything else to spin, so callers keep i within 0 to 2.
std::string* joint_field(Wheel& w, int i) { return i == 0 ? &w.travel_joint : i == 1 ? &w.steer_joint : &w.spin_joint; }
const std::string& joint_field(const Wheel& w, int i) {
    return i == 0 ? w.travel_joint : i == 1 ? w.steer_joint : w.spin_joint;
}

Wheel read_wheel(const json& value) {
    if (!value.is_object()) fail(ErrorCode::bad_message, "a wheel is an object");
    // Asked for separately because the read below has a fallback and would otherwise turn a
    // missing position into the origin.
    if (!value.contains("pos")) fail(ErrorCode::bad_message, "a wheel needs pos");
    Wheel w;
    w.pos = vec3_or(value, "pos", Vec3{0.0, 0.0, 0.0});
    w.radius = number_or(value, "radius", w.radius);
    w.width = number_or(value, "width", w.width);
    w.steer = bool_or(value, "steer", w.steer);
    w.drive = bool_or(value, "drive", w.drive);
    w.handbrake = bool_or(value, "handbrake", w.handbrake);
    for (int i = 0; i < 3; ++i) {
        const json& name = member(value, kJointKeys[i]);
        // A null joint name counts as not given and leaves the field empty.
        if (name.is_null()) continue;
        if (!name.is_string()) fail(ErrorCode::bad_message, std::string("a wheel's ") + kJointKeys[i] + " is a node's name");
        *joint_field(w, i) = name.get_ref<const std::string&>();
    }
    // The bounds themselves are excluded: a radius of 0.02 fails and 0.021 passes. The test runs
    // on the final values, defaults included.
    if (!(w.radius > 0.02 && w.radius < 3.0 && w.width > 0.01 && w.width < 2.0))
        fail(ErrorCode::bad_message, "wheel radius 0.02…3 m, width 0.01…2 m");
    return w;
}

Vehicle read_vehicle(const json& value) {
    if (!value.is_object()) fail(ErrorCode::bad_message, "physics vehicle is an object");
    const json& wheels = member(value, "wheels");
    // The count is checked before any wheel is read, so the reserve below is for 8 wheels at most.
    if (!wheels.is_array() || wheels.size() < 2 || wheels.size() > 8)
        fail(ErrorCode::bad_message, "a vehicle has 2 … 8 wheels");
    Vehicle v;
    v.wheels.reserve(wheels.size());
    for (const json& w : wheels) v.wheels.push_back(read_wheel(w));
    v.travel_m = number_or(value, "travel_m", v.travel_m);
    v.spring_hz = number_or(value, "spring_hz", v.spring_hz);
    v.damping = number_or(value, "damping", v.damping);
    v.engine_nm = number_or(value, "engine_nm", v.engine_nm);
    v.rpm_max = number_or(value, "rpm_max", v.rpm_max);
    v.brake_nm = number_or(value, "brake_nm", v.brake_nm);
    v.handbrake_nm = number_or(value, "handbrake_nm", v.handbrake_nm);
    v.steer_max_deg = number_or(value, "steer_max_deg", v.steer_max_deg);
    // Stated as what must hold, so a NaN makes its comparison false and is refused. The torques
    // have a lower bound only; rpm_max must be above 100, so exactly 100 fails.
    const bool ok = v.travel_m > 0.0 && v.travel_m < 2.0 && v.spring_hz > 0.1 && v.spring_hz < 20.0 &&
                    v.damping >= 0.0 && v.damping <= 1.0 && v.engine_nm >= 0.0 && v.rpm_max > 100.0 &&
                    v.brake_nm >= 0.0 && v.handbrake_nm >= 0.0 && v.steer_max_deg >= 0.0 &&
                    v.steer_max_deg <= 80.0;
    if (!ok) fail(ErrorCode::bad_message, "vehicle numbers out of range");
    return v;
}

// A body the server moves needs a shape and a mass.
void check_server_solid(bool has_convexes, const json& mass) {
    if (!has_convexes) fail(ErrorCode::bad_message, "physics server needs a solid with convexes");
    // The type is tested first because get<double> on a string would throw the JSON library's own
    // exception instead of this fault. The finite test is needed as well, since infinity is above
    // 0.
    if (!mass.is_number() || !(mass.get<double>() > 0.0) || !std::isfinite(mass.get<double>()))
        fail(ErrorCode::bad_message, "physics server needs solid.mass_kg > 0");
}

// An empty list of convexes is refused just like a missing one.
void check_server_solid(const json& solid) {
    const json& convexes = member(solid, "convexes");
    check_server_solid(convexes.is_array() && !convexes.empty(), member(solid, "mass_kg"));
}

// The same rule for the compact form, asked through Solid's own queries so that the solid need not
// be turned back into JSON.
void check_server_solid(const Solid& solid) {
    check_server_solid(solid.has_convex_list() && solid.part_count() > 0, solid.member("mass_kg"));
}

// The physics member with the solid it is checked against.
template <class SolidValue>
Physics read_physics_over(const json& value, const SolidValue& solid) {
    Physics p;
    // The short form gives the mode only; friction stays 0.6, restitution 0.2, and there is no
    // vehicle.
    if (value.is_string()) {
        p.mode = parse_physics_mode(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        p.mode = parse_physics_mode(need_string(value, "mode"));
        p.friction = number_or(value, "friction", p.friction);
        p.restitution = number_or(value, "restitution", p.restitution);
        if (!(p.friction >= 0.0 && p.friction <= 2.0)) fail(ErrorCode::bad_message, "physics friction is 0…2");
        if (!(p.restitution >= 0.0 && p.restitution <= 1.0)) fail(ErrorCode::bad_message, "physics restitution is 0…1");
        if (const json& vehicle = member(value, "vehicle"); !vehicle.is_null()) {
            p.vehicle = read_vehicle(vehicle);
            // Comes after the vehicle is read, so a bad wheel is reported before a wrong mode.
            if (p.mode != PhysicsMode::server)
                fail(ErrorCode::bad_message, "a vehicle is driven by the server: physics mode server");
        }
    } else {
        fail(ErrorCode::bad_message, "physics is a mode name or {mode, friction, restitution}");
    }
    // Checked last, after the physics' own faults. The type of `solid` picks the overload.
    if (p.mode == PhysicsMode::server) check_server_solid(solid);
    return p;
}

// Writes each number and flag even when it equals the default; a joint name appears only when it
// is not empty.
json wheel_json(const Wheel& w) {
    json out = {{"pos", vec3_json(w.pos)}, {"radius", w.radius},   {"width", w.width},
                {"steer", w.steer},        {"drive", w.drive},     {"handbrake", w.handbrake}};
    for (int i = 0; i < 3; ++i)
        if (!joint_field(w, i).empty()) out[kJointKeys[i]] = joint_field(w, i);
    return out;
}

}  // namespace

namespace detail {

Physics read_physics(const json& value, const json& solid) { return read_physics_over(value, solid); }
Physics read_physics(const json& value, const Solid& solid) { return read_physics_over(value, solid); }

// Looks at the solid only for mode server, so physics in another mode accepts a null solid.
void check_physics_solid(const Physics& physics, const json& solid) {
    if (physics.mode == PhysicsMode::server) check_server_solid(solid);
}
void check_physics_solid(const Physics& physics, const Solid& solid) {
    if (physics.mode == PhysicsMode::server) check_server_solid(solid);
}

// Friction and restitution are always written, so physics received as a bare mode name comes back
// as an object.
json write_physics(const Physics& p) {
    json out = {{"mode", physics_mode_name(p.mode)}, {"friction", p.friction}, {"restitution", p.restitution}};
    if (p.vehicle) {
        const Vehicle& v = *p.vehicle;
        // Started as an explicit list, so it is written as a JSON array even if it holds no
        // wheels.
        json wheels = json::array();
        for (const Wheel& w : v.wheels) wheels.push_back(wheel_json(w));
        out["vehicle"] = {{"wheels", std::move(wheels)},
                          {"travel_m", v.travel_m},
                          {"spring_hz", v.spring_hz},
                          {"damping", v.damping},
                          {"engine_nm", v.engine_nm},
                          {"rpm_max", v.rpm_max},
                          {"brake_nm", v.brake_nm},
                          {"handbrake_nm", v.handbrake_nm},
                          {"steer_max_deg", v.steer_max_deg}};
    }
    return out;
}

}  // namespace detail

}  // namespace kvo::wp
