#pragma once
// The rigid-body world behind the physics service: entity bodies (dynamic,
// kinematic or static, made of convex pieces, optionally a wheeled vehicle),
// static bodies for world solids and terrain tiles, a provisional ground box,
// held forces, fixed steps, poses read back and contact reports.
//
// Frame: the session's north-east-down frame in metres, gravity (0, 0, +9.81)
// m/s^2. Positions are [n, e, d]; rotations [w, x, y, z] (normalised on the
// way in; a rotation of length 0 counts as the identity). A body's position is
// its entity's origin (the origin of its hull points), not its centre of mass.
//
// Threads: a world has no lock and no thread; one thread at a time calls every
// operation and the destructor. Contact reports are made inside `step` on the
// calling thread.
//
// Failures are silent: unknown ids and keys are ignored, a description that
// gives no shape makes no body, and a command or description holding a
// non-finite number is ignored. Only out-of-memory exceptions pass through.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "geometry/plane_corners.hpp"

namespace kvo {
class Terrain;
struct SolidObject;
}  // namespace kvo

namespace kvo::world_physics {

// A convex hull shape ready for a body; opaque outside the body world.
struct ConvexHull;

// The convex hull of `points` moved by -`origin`, with a 1 cm rounding of
// edges that keeps the surface on the faces. Null for fewer than 4 points,
// a non-finite point, or points that span no volume.
std::shared_ptr<const ConvexHull> make_convex_hull(const std::vector<std::array<double, 3>>& points,
                                                   const std::array<double, 3>& origin);

// The same hull for the convex region bounded by `planes` (moved by
// -`origin`), made from the planes themselves: the corners by the corner
// search, the mass properties from the faces on the planes, and the rounding
// by moving every plane in by it (which is what shrinking the region's hull
// does), so in about P log P work for P planes. A region that is not closed
// takes the hull of its corners. Null for a non-finite number, fewer than 4
// corners or no volume.
std::shared_ptr<const ConvexHull> make_plane_hull(const std::vector<Plane>& planes,
                                                  const std::array<double, 3>& origin);

class BodyWorld {
public:
    // One wheel of a vehicle, in the body's own frame.
    struct WheelSpec {
        std::array<double, 3> position{};  // attachment point [n, e, d]
        double radius = 0.33;              // m
        double width = 0.22;               // m
        bool steer = false;                // the wheel steers
        bool drive = false;                // the engine drives it
        bool handbrake = false;            // the handbrake holds it
    };

    // What add_entity needs. Hull points are in the body's own frame
    // (relative to the entity's origin, before its rotation).
    struct EntitySpec {
        std::int32_t mode = 0;  // 0 dynamic, 1 kinematic, 2 static (any other value: static)
        std::vector<std::vector<std::array<double, 3>>> hulls;
        // Convex pieces by their bounding planes (in the same frame), each
        // made by make_plane_hull; they join the hulls of points.
        std::vector<std::vector<Plane>> pieces;
        double mass_kg = 10.0;  // dynamic bodies weigh max(mass_kg, 0.01)
        double friction = 0.6;
        double restitution = 0.2;
        std::array<double, 3> position{};
        std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};
        // Read only when has_vehicle is true and mode is 0.
        std::vector<WheelSpec> wheels;
        double travel_m = 0.25;       // longest suspension length, m
        double spring_hz = 1.5;       // suspension frequency, Hz
        double damping = 0.5;         // suspension damping ratio
        double engine_nm = 400.0;     // largest engine torque, N m
        double rpm_max = 6000.0;      // highest engine speed, rpm
        double brake_nm = 1500.0;     // brake torque of each wheel, N m
        double handbrake_nm = 4000.0; // handbrake torque of each held wheel, N m
        double steer_max_deg = 35.0;  // largest angle of each steering wheel, degrees
        bool has_vehicle = false;
    };

    // A force held on a body for a while (an entity holds at most one).
    struct HeldForce {
        std::array<double, 3> force{};   // N, world axes
        std::array<double, 3> torque{};  // N m, world axes
        std::array<double, 3> point{};   // world point where the force acts
        bool has_point = false;          // false: through the centre of mass
        double end = 0.0;                // simulated time after which it stops, s
    };

    // The state of one entity body.
    struct BodyPose {
        std::uint64_t id = 0;
        std::array<double, 3> position{};           // the entity's origin
        std::array<double, 3> velocity{};           // of the centre of mass, m/s, world axes
        std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};  // [w, x, y, z], w >= 0
        std::array<double, 3> rate{};               // rad/s about the body's own axes
        bool sleeping = false;
        // Per wheel of the body's vehicle: suspension length (m), steer angle
        // (rad, positive to the right), angular velocity (rad/s, positive
        // rolling forward).
        std::vector<std::array<float, 3>> wheels;
    };

    // One contact report: an entity's body met another body.
    struct Contact {
        std::uint64_t entity_id = 0;
        std::uint64_t other = 0;        // entity id of the other body, 0 for none
        std::string kind;               // "entity", a world solid's kind, or "ground"
        std::array<double, 3> at{};     // contact point, world
        std::array<double, 3> impulse{};  // estimated impulse on this entity's body, N s
    };

    BodyWorld();
    ~BodyWorld();
    BodyWorld(const BodyWorld&) = delete;
    BodyWorld& operator=(const BodyWorld&) = delete;

    // Replaces any body of `id`; false when no body was made (then id has none).
    // Once `stop` is asked for, the hulls not made yet are not made and no
    // body is made.
    bool add_entity(std::uint64_t id, const EntitySpec& spec, const std::stop_token& stop = {});

    // The shapes of an entity body (its hulls in its principal frame, with
    // its mass properties), made ahead of add_entity: they touch no world,
    // so any thread makes them, several at once. Null when the description gives no
    // shape or holds a non-finite number, and when `stop` is asked for
    // before the last hull is made. Only out-of-memory exceptions pass.
    struct Shapes;
    static std::shared_ptr<Shapes> make_shapes(const EntitySpec& spec, const std::stop_token& stop = {});
    // add_entity with shapes made ahead from this description (its pieces and hulls
    // are not read again); null shapes make no body (and id then has none).
    bool add_entity(std::uint64_t id, const EntitySpec& spec, std::shared_ptr<Shapes> shapes);
    void remove(std::uint64_t id);
    bool has(std::uint64_t id) const;

    // Kinematic bodies stand at the target during the next step, moving at the
    // velocity that covers the move in max(dt, 0.001) s.
    void move_kinematic(std::uint64_t id, const std::array<double, 3>& position,
                        const std::array<double, 4>& rotation, double dt);
    // At the pose at once, at rest, awake.
    void teleport(std::uint64_t id, const std::array<double, 3>& position, const std::array<double, 4>& rotation);

    // Holds the force (and torque) from the next step for min(5, max(hold, 0))
    // s of simulated time, replacing the entity's held force.
    void add_force(std::uint64_t id, const std::array<double, 3>& force, const std::array<double, 3>& torque,
                   const std::optional<std::array<double, 3>>& point, double hold);
    void add_impulse(std::uint64_t id, const std::array<double, 3>& impulse,
                     const std::optional<std::array<double, 3>>& point);
    // `rate` is about the body's own axes. Wakes the body.
    void set_velocity(std::uint64_t id, const std::optional<std::array<double, 3>>& velocity,
                      const std::optional<std::array<double, 3>>& rate);
    // Driver inputs of a vehicle: throttle and steer clamped to [-1, 1] (steer
    // positive to the right), brake and handbrake to [0, 1]; kept until the
    // next drive. Non-zero inputs wake the body.
    void drive(std::uint64_t id, double throttle, double steer, double brake, double handbrake);

    // A height-field body over the terrain's grid; replaces the tile of `key`.
    // A grid of 3 or fewer samples per side builds nothing (the old tile still
    // goes). The first tile removes the ground box; every add wakes all bodies.
    void add_terrain_tile(std::uint64_t key, const kvo::Terrain& terrain);
    void remove_terrain_tile(std::uint64_t key);
    bool has_terrain_tile(std::uint64_t key) const;

    // A static body for one world solid, named `kind` in contact reports. A key
    // that already has a body keeps it.
    void add_static_solids(std::uint64_t key, const kvo::SolidObject& solid, const std::string& kind);
    void remove_static_solids(std::uint64_t key);
    bool has_static_solids(std::uint64_t key) const;
    std::vector<std::uint64_t> static_solid_keys() const;  // ascending

    // One step of exactly dt seconds (nothing for dt <= 0 or not finite).
    // Before it: the ground box (top face d = 0) when no terrain tile is held,
    // and the held forces.
    void step(double dt);

    std::optional<BodyPose> pose(std::uint64_t id) const;
    // Dynamic entity bodies only, ascending id.
    std::vector<BodyPose> poses() const;
    // The queued contact reports, oldest first; the queue is left empty.
    std::vector<Contact> take_contacts();
    // Entity bodies plus static solids bodies.
    std::uint64_t body_count() const;

    struct Impl;

private:
    friend class BodyWorldProbe;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvo::world_physics
