#pragma once
// Inside the body world: the Bullet world and the records that tie its bodies
// to entities, world solids and terrain tiles. Only the body world's own
// sources include this header; every one of them is compiled with Bullet's
// double-precision flags (mixing precisions breaks the one-definition rule).
//
// Bullet keeps a body's transform at its centre of mass. Entity shapes are
// placed in their principal frame; `offset` is that frame within the entity's
// origin frame, so origin = com * offset^-1.
#include <btBulletDynamicsCommon.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/body_world.hpp"
#include "service/body_world_vehicle.hpp"

#ifndef BT_USE_DOUBLE_PRECISION
#error "the body world is built against Bullet's double-precision library"
#endif

namespace kvo::world_physics {

// Collision groups standing in for the two layers: static and kinematic
// bodies meet only dynamic ones, dynamic bodies meet everything.
inline constexpr int kGroupDynamic = 1;
inline constexpr int kGroupStatic = 2;
inline constexpr int kGroupKinematic = 4;
inline constexpr int kMaskAll = kGroupDynamic | kGroupStatic | kGroupKinematic;

inline constexpr int kMaxBodies = 65536;

// What a body stands for; every body's user pointer points at one.
struct BodyTag {
    bool entity = false;
    std::uint64_t id = 0;  // the entity id when `entity`
    std::string kind;      // a world solid's kind; empty for the ground
};

inline const BodyTag* tag_of(const btCollisionObject* o) {
    return o ? static_cast<const BodyTag*>(o->getUserPointer()) : nullptr;
}

// Velocity of a body's material point at p (0 for static bodies).
inline btVector3 point_velocity(const btCollisionObject* o, const btVector3& p) {
    const btRigidBody* b = btRigidBody::upcast(o);
    if (!b || b->isStaticObject()) return btVector3(0, 0, 0);
    return b->getVelocityInLocalPoint(p - b->getCenterOfMassPosition());
}

// Mass properties of a uniform solid of density 1: volume, first moment and
// the second-moment (covariance) matrix, all about the shape frame's origin.
struct Moments {
    double volume = 0;
    btVector3 first{0, 0, 0};
    btMatrix3x3 second{0, 0, 0, 0, 0, 0, 0, 0, 0};
    void add(const Moments& o);
};

}  // namespace kvo::world_physics

namespace kvo::world_physics {

// The corners next to each corner of a hull along its edges: those of
// corner i are links[first[i]] to links[first[i + 1]] (exclusive). Empty:
// not known.
struct HullEdges {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> links;
    bool empty() const { return first.empty(); }
};

struct ConvexHull {
    std::vector<btVector3> points;  // shrunk hull corners, relative to the origin given
    btScalar margin = 0;            // the rounding that puts the surface back on the faces
    Moments moments;                // of the unshrunk hull
    HullEdges edges;                // between the points, when known
    std::unique_ptr<btConvexHullShape> shape;
};

// A hull whose support point (the corner farthest along a direction, what
// every collision test asks for many times a step) is found by climbing
// from corner to farther neighbouring corner: on a convex hull a corner no
// neighbour of which lies farther is the farthest. The climb starts at the
// answer for the nearest of 384 directions (a cube map, 8 x 8 cells a
// face), so a hull of 2,000 corners needs a few looks instead of 2,000.
// Bullet walks every corner of its own hull shape type in its collision
// code without a virtual call, so this one goes by Bullet's custom
// polyhedral type, for which Bullet asks the shape.
class ClimbingHullShape : public btConvexHullShape {
public:
    ClimbingHullShape(const std::vector<btVector3>& points, HullEdges edges);
    btVector3 localGetSupportingVertexWithoutMargin(const btVector3& dir) const override;
    btVector3 localGetSupportingVertex(const btVector3& dir) const override;
    void batchedUnitVectorGetSupportingVertexWithoutMargin(const btVector3* dirs, btVector3* out,
                                                           int count) const override;
    const char* getName() const override { return "ClimbingHull"; }
    // The index of the farthest corner along dir.
    int farthest(const btVector3& dir) const;

private:
    static constexpr int kCells = 8;  // per side of a cube face
    static int cell_of(const btVector3& dir);
    int climb(int from, const btVector3& dir) const;

    HullEdges edges_;
    std::vector<std::uint32_t> starts_;  // the farthest corner for each cell's centre direction
};

// Corners from which climbing pays: fewer are walked.
inline constexpr std::size_t kClimbFrom = 32;

// A hull shape of the given corners (already shrunk), with its margin; one
// that climbs when the edges are given and the corners many.
std::unique_ptr<btConvexHullShape> hull_shape(const std::vector<btVector3>& points, btScalar margin,
                                              const HullEdges& edges = {});

class VehicleAction;

struct EntityBody {
    BodyTag tag;
    std::int32_t mode = 0;
    std::vector<std::unique_ptr<btCollisionShape>> shapes;  // owned shapes; the body's is last
    btTransform offset = btTransform::getIdentity();
    std::unique_ptr<btRigidBody> body;
    std::unique_ptr<VehicleAction> vehicle;
    // A kinematic move waiting for the next step: the velocities it implies.
    bool moved = false;
    btVector3 move_linear{0, 0, 0};
    btVector3 move_angular{0, 0, 0};

    btTransform origin() const { return body->getCenterOfMassTransform() * offset.inverse(); }
};

struct BodyWorld::Shapes {
    std::vector<std::unique_ptr<btCollisionShape>> shapes;  // the body's is last
    btTransform offset = btTransform::getIdentity();        // principal frame within the origin frame
    btVector3 inertia{0, 0, 0};                              // principal moments for the body's mass
};

struct StaticBody {
    BodyTag tag;
    btCollisionShape* shape = nullptr;                      // the body's shape
    std::vector<std::unique_ptr<btCollisionShape>> shapes;  // owned shapes
    std::vector<std::shared_ptr<const ConvexHull>> hulls;   // shared hull shapes it uses
    std::vector<btScalar> heights;                          // a height field's samples
    std::unique_ptr<btRigidBody> body;
};

struct BodyWorld::Impl {
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher{&config};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};

    std::map<std::uint64_t, std::unique_ptr<EntityBody>> entities;
    std::map<std::uint64_t, std::unique_ptr<StaticBody>> solids;
    std::map<std::uint64_t, std::unique_ptr<StaticBody>> tiles;
    std::unique_ptr<StaticBody> ground;
    std::map<std::uint64_t, HeldForce> forces;
    std::vector<Contact> contacts;
    double time = 0;
    std::vector<EntityBody*> moved;   // kinematic bodies moved since the last step
    std::vector<EntityBody*> driven;  // bodies with a vehicle

    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool room() const { return world.getNumCollisionObjects() < kMaxBodies; }
    EntityBody* find(std::uint64_t id) const;
    // Adds a static body (mass 0) of `shape` at `at`; null when the world is full.
    static void enable_sweep(btRigidBody& body);
    std::unique_ptr<btRigidBody> make_static(btCollisionShape* shape, const btTransform& at, double friction,
                                             const BodyTag* tag);
    void drop_static(StaticBody& s);
    void remove_entity(std::uint64_t id);
    void ensure_ground_box();
    void wake_entities();
    // The contact-started hook of one manifold (runs inside step).
    void contact_started(const btPersistentManifold& m);
};

// The world stepping on this thread (the contact hook's way back).
BodyWorld::Impl*& stepping_world();

// The body of an entity shape made of hulls, placed in its principal frame
// (mass max(mass, 0.01) for dynamic bodies): the owned shapes (the body's
// last) and the principal frame within the origin frame. False when no hull
// gives a shape, and when `stop` is asked for before the last hull is made.
bool entity_shape(const std::vector<std::vector<std::array<double, 3>>>& hulls,
                  const std::vector<std::vector<Plane>>& pieces, double mass,
                  std::vector<std::unique_ptr<btCollisionShape>>& shapes, btTransform& offset,
                  btVector3& inertia, const std::stop_token& stop);

// The shape of one world solid relative to its position; false when it gives none.
bool solid_shape(const kvo::SolidObject& solid, StaticBody& out);

// Conversions at the interface.
inline btVector3 to_bt(const std::array<double, 3>& v) { return btVector3(v[0], v[1], v[2]); }
inline std::array<double, 3> from_bt(const btVector3& v) { return {v.x(), v.y(), v.z()}; }
// [w, x, y, z] normalised; a rotation of length 0 is the identity.
btQuaternion to_bt_rotation(const std::array<double, 4>& q);
// [w, x, y, z] with w >= 0.
std::array<double, 4> from_bt_rotation(const btQuaternion& q);

}  // namespace kvo::world_physics

namespace kvo::world_physics {

// A wheeled vehicle on one entity body: an action stepped at the start of
// each world step, before gravity and the solver. Each wheel sweeps a cylinder along its
// suspension, pushes the body with a spring and damper, and grips the ground
// through friction impulses limited by the tyre curves.
class VehicleAction : public btActionInterface {
public:
    VehicleAction(EntityBody& owner, const BodyWorld::EntitySpec& spec);
    ~VehicleAction() override;

    void updateAction(btCollisionWorld* world, btScalar dt) override;
    void debugDraw(btIDebugDraw*) override {}

    // Clamped driver inputs.
    void set_input(double throttle, double steer, double brake, double handbrake);
    std::array<double, 4> input() const { return {throttle_, steer_, brake_, handbrake_}; }
    std::vector<std::array<float, 3>> wheel_states() const;

    struct Wheel {
        BodyWorld::WheelSpec spec;
        double max_steer = 0;      // rad
        double handbrake_nm = 0;
        std::unique_ptr<btCylinderShape> cast;
        double length = 0;         // suspension length, m
        double steer = 0;          // rad, positive to the right
        double omega = 0;          // rad/s, positive rolling forward
        // This step's contact.
        bool contact = false;
        btVector3 point{0, 0, 0};
        btVector3 normal{0, 0, 0};
        const btCollisionObject* ground = nullptr;
        double load = 0;           // normal impulse of the step, N s
    };

private:
    void drive_train(double dt, double forward_speed, double& brake);
    void grip(double dt, double brake, const btVector3& gravity);

    EntityBody& owner_;
    std::vector<Wheel> wheels_;
    std::vector<Axle> axles_;
    double travel_ = 0, spring_hz_ = 0, damping_ = 0, engine_nm_ = 0, rpm_max_ = 0, brake_nm_ = 0;
    double throttle_ = 0, steer_ = 0, brake_ = 0, handbrake_ = 0;
    int gear_ = 0;             // -1 reverse, 0 neutral, 1..5
    double shift_left_ = 0;    // s of the gear change under way
};

}  // namespace kvo::world_physics
