#pragma once
// Rigid-body physics an entity asks for: how its body is moved, friction and
// restitution, and for a wheeled vehicle (moved by the server only) its
// wheels and drive train. The entity reader and writer (wire/entity.hpp) are
// the only users of the functions here; every fault is "bad_message".
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/entity_solid.hpp"
#include "wire/protocol.hpp"

namespace kvo::wp {

struct Wheel {
    Vec3 pos{0.0, 0.0, 0.0};  // required on the wire
    double radius = 0.33;     // 0.02 < radius < 3 m
    double width = 0.22;      // 0.01 < width < 2 m
    bool steer = false;
    bool drive = true;
    bool handbrake = false;
    // Node names of the joints that carry the wheel's travel, steering and
    // spin; empty when not given, not looked up among the nodes.
    std::string travel_joint;
    std::string steer_joint;
    std::string spin_joint;

    Wheel();
    Wheel(const Wheel&);
    Wheel(Wheel&&) noexcept;
    Wheel& operator=(const Wheel&);
    Wheel& operator=(Wheel&&) noexcept;
    ~Wheel();

    bool operator==(const Wheel&) const = default;
};

struct Vehicle {
    std::vector<Wheel> wheels;   // 2 to 8
    double travel_m = 0.25;      // 0 < travel_m < 2
    double spring_hz = 1.5;      // 0.1 < spring_hz < 20
    double damping = 0.5;        // 0…1
    double engine_nm = 400.0;    // ≥ 0
    double rpm_max = 6000.0;     // > 100
    double brake_nm = 1500.0;    // ≥ 0
    double handbrake_nm = 4000.0;  // ≥ 0
    double steer_max_deg = 35.0;   // 0…80

    bool operator==(const Vehicle&) const = default;
};

struct Physics {
    PhysicsMode mode = PhysicsMode::static_;
    double friction = 0.6;     // 0…2
    double restitution = 0.2;  // 0…1
    std::optional<Vehicle> vehicle;  // only with the mode server

    bool operator==(const Physics&) const = default;
};

namespace detail {

// Reads a present, non-null "physics" value (a mode name or an object) and,
// for the server mode, checks the entity's kept `solid` (non-empty
// "convexes", positive "mass_kg").
Physics read_physics(const nlohmann::json& value, const nlohmann::json& solid);
Physics read_physics(const nlohmann::json& value, const Solid& solid);

// The check read_physics makes of the solid for the server mode, for a
// physics already read that is kept over a new solid; nothing for the other
// modes.
void check_physics_solid(const Physics& physics, const nlohmann::json& solid);
void check_physics_solid(const Physics& physics, const Solid& solid);

// Always the object form {"mode", "friction", "restitution"[, "vehicle"]}.
nlohmann::json write_physics(const Physics& physics);

}  // namespace detail

}  // namespace kvo::wp
