#pragma once
// The boundary between the session host and rigid-body physics: the body the
// host describes for an entity, the commands it passes on, and the states and
// contacts it collects once per host turn.
//
// Frame and units: metres in the session's north-east-down frame (gravity
// along +down), rotations as unit quaternions [w, x, y, z], velocities in m/s,
// times in seconds of simulated time.
//
// Threads: the host calls every operation from its own thread only; an
// implementation accepts each at any time while its simulation runs and never
// blocks on a simulation step. A command for an entity without a body is
// ignored without a report.
//
// Faults: an operation throws only a std::exception, and only when it could
// not take the command at all (out of memory); the command is then not
// applied and the simulation is as before. A fault inside a simulation step
// or while a taken command is applied belongs to the implementation, which
// reports it through its own fault log and goes on; it never reaches the host.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geometry/plane.hpp"
#include "geometry/vec.hpp"
#include "wire/entity_physics.hpp"
#include "wire/motion.hpp"

namespace kvo::world_host {

// Who moves a body. Its numbers run the other way round from the wire's
// physics modes (static 0, server 1, owner 2), so the two are kept apart.
enum class BodyMode : std::int32_t {
    simulated = 0,     // integrated under gravity, contacts, forces and commands
    owner_driven = 1,  // moved kinematically to the poses its owner sends
    static_ = 2,       // never moves; so is every value other than 0 and 1
};

// The mode a body is treated with: anything but simulated or owner-driven is static.
constexpr BodyMode effective_mode(BodyMode mode) {
    return mode == BodyMode::simulated || mode == BodyMode::owner_driven ? mode : BodyMode::static_;
}

class IBodyPhysics {
public:
    // The description of one body.
    struct Body {
        using Plane = kvo::Plane;  // [a, b, c, d] of the wire: a*n + b*e + c*d <= d inside
        using Convex = std::vector<Plane>;

        BodyMode mode = BodyMode::static_;
        std::vector<Convex> convexes;  // the solid is the union of the pieces
        double mass_kg = 10.0;
        double friction = 0.6;
        double restitution = 0.2;
        wp::Pose pose;                       // where the body starts
        std::optional<wp::Vehicle> vehicle;  // present for a wheeled vehicle
    };

    // The state of one simulated body after a physics turn.
    struct BodyState {
        std::uint64_t entity_id = 0;
        Vec3 pos{0.0, 0.0, 0.0};                         // the entity's origin [n, e, d]
        std::array<double, 4> quat{1.0, 0.0, 0.0, 0.0};  // [w, x, y, z]
        std::array<float, 3> vel{0.0f, 0.0f, 0.0f};      // m/s [n, e, d]
        std::array<float, 3> rate{0.0f, 0.0f, 0.0f};     // rad/s about the body's own axes
        bool asleep = false;
        // Per wheel, in the order of the vehicle's wheels: suspension length
        // (m), steer angle (rad), angular velocity (rad/s).
        std::vector<std::array<float, 3>> wheel_joints;
    };

    // One contact a body made.
    struct ContactEvent {
        std::uint64_t entity_id = 0;
        std::uint64_t other = 0;  // the other body's entity, 0 when it is none
        // "entity", the kind of the static world body ("tree", "house",
        // "building", "pylon", "structure", "prop", "rock") or "ground".
        std::string kind;
        Vec3 at{0.0, 0.0, 0.0};       // contact point [n, e, d]
        Vec3 impulse{0.0, 0.0, 0.0};  // [n, e, d]
    };

    virtual ~IBodyPhysics() = default;

    // Simulated seconds per real second (1 normal, 0 paused), for the next
    // turns. Base: ignored, for an implementation without a time rate.
    virtual void set_rate(double rate) { (void)rate; }
    // Simulated seconds to run on top of the rate; calls add up. Base: ignored.
    virtual void step(double seconds) { (void)seconds; }
    // Makes the body of an entity; the host removes an old one first. A
    // description that gives no body leaves the entity without one.
    virtual void add(std::uint64_t entity_id, const Body& body) = 0;
    // Drops the body and everything kept for it, an uncollected state included.
    virtual void remove(std::uint64_t entity_id) = 0;
    // The owner's latest pose of an owner-driven body, moved towards on every step.
    virtual void owner_pose(std::uint64_t entity_id, const wp::Pose& pose) = 0;
    // At the pose at once, velocities cleared.
    virtual void teleport(std::uint64_t entity_id, const wp::Pose& pose) = 0;
    virtual void force(const wp::Force& force) = 0;
    virtual void impulse(const wp::Impulse& impulse) = 0;
    virtual void velocity(const wp::Velocity& velocity) = 0;
    virtual void drive(const wp::Drive& drive) = 0;
    // The latest state of every simulated body recorded since the previous
    // call, by entity id ascending; each state is delivered once.
    virtual std::vector<BodyState> states() = 0;
    // Every contact since the previous call, oldest first.
    virtual std::vector<ContactEvent> take_events() = 0;
};

}  // namespace kvo::world_host
