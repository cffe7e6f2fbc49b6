// The body world: Bullet world set-up, entity bodies, commands, the fixed
// step and the poses read back.
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "service/body_world_impl.hpp"

namespace kvo::world_physics {

namespace {

constexpr double kDamping = 0.05;          // linear and angular, 1/s
constexpr double kSleepLinear = 0.05;      // m/s
constexpr double kSleepAngular = 0.05;     // rad/s
constexpr double kSleepAfter = 0.5;        // s below both
constexpr double kGroundFriction = 0.8;
// Bullet takes mass 0 as immovable, so a simulated body described with zero or negative mass gets
// this one.
constexpr double kMinMass = 0.01;          // kg
// Lower limit for the time a move is spread over, so that a zero or negative time cannot divide by
// zero or reverse the velocity.
constexpr double kMinMoveTime = 0.001;     // s
constexpr double kHoldMax = 5.0;           // s
constexpr double kBounceMin = 1.0;         // m/s of approach below which restitution is 0

// Bullet passes no world to this hook, so the world is found through the one stepping on this
// thread; contacts raised outside a step are dropped.
void contact_started_hook(btPersistentManifold* const& manifold) {
    if (BodyWorld::Impl* w = stepping_world()) w->contact_started(*manifold);
}

// Restitution combines as the larger, friction as the geometric mean.
btScalar combine_restitution(const btCollisionObject* a, const btCollisionObject* b) {
    // World bodies from make_static have restitution 0, and Bullet's usual product would cancel
    // every bounce on them. With the larger value, a body of 0.6 still bounces with 0.6.
    return std::max(a->getRestitution(), b->getRestitution());
}
btScalar combine_friction(const btCollisionObject* a, const btCollisionObject* b) {
    // Frictions 0.5 and 0.8 give about 0.63. The lower limit of 0 keeps a negative product from
    // turning into NaN.
    return std::sqrt(std::max<btScalar>(0, a->getFriction() * b->getFriction()));
}

// Bullet's hooks and the sleeping delay are process-wide: set once.
void library_setup() {
    // Worlds may be constructed more than once, also from different threads; call_once makes the
    // later ones wait until the hooks are in place.
    static std::once_flag once;
    std::call_once(once, [] {
        gContactStartedCallback = contact_started_hook;
        gCalculateCombinedRestitutionCallback = combine_restitution;
        gCalculateCombinedFrictionCallback = combine_friction;
        gDeactivationTime = kSleepAfter;
    });
}

// Runs at the start of every step, before Bullet adds gravity and moves the
// bodies. Kinematic moves carry the velocity of the move over the time the
// caller gave (Bullet would derive it from the step and has just done so).
// Vehicles act here too, so that their impulses and the step's gravity are
// integrated together: a parked vehicle then shows no velocity and sleeps.
void pre_tick(btDynamicsWorld* world, btScalar dt) {
    auto* w = static_cast<BodyWorld::Impl*>(world->getWorldUserInfo());
    for (EntityBody* e : w->moved) {
        // A teleport clears the flag but leaves the entry in the list, so a cancelled move is
        // skipped here.
        if (!e->moved) continue;
        e->body->setLinearVelocity(e->move_linear);
        e->body->setAngularVelocity(e->move_angular);
    }
    for (EntityBody* e : w->driven) e->vehicle->updateAction(world, dt);
}

bool finite(const std::array<double, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}
bool finite(const std::array<double, 4>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]);
}

// A single NaN would spread through the solver to whatever the body touches, so the whole
// description is refused. Vehicle values count only with has_vehicle set; leftovers in an unused
// vehicle do no harm.
bool finite_spec(const BodyWorld::EntitySpec& s) {
    if (!finite(s.position) || !finite(s.rotation)) return false;
    if (!std::isfinite(s.mass_kg) || !std::isfinite(s.friction) || !std::isfinite(s.restitution)) return false;
    for (const auto& h : s.hulls)
        for (const auto& p : h)
            if (!finite(p)) return false;
    if (!s.has_vehicle) return true;
    for (const double v : {s.travel_m, s.spring_hz, s.damping, s.engine_nm, s.rpm_max, s.brake_nm, s.handbrake_nm,
                           s.steer_max_deg})
        if (!std::isfinite(v)) return false;
    for (const auto& w : s.wheels)
        if (!finite(w.position) || !std::isfinite(w.radius) || !std::isfinite(w.width)) return false;
    return true;
}

}  // namespace

// Thread-local, so worlds stepping at the same time on different threads each find their own. It
// returns a reference because step assigns through it.
BodyWorld::Impl*& stepping_world() {
    thread_local BodyWorld::Impl* current = nullptr;
    return current;
}

btQuaternion to_bt_rotation(const std::array<double, 4>& q) {
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Written as a negated comparison so that a NaN length also ends in the identity rotation, as
    // a zero quaternion does. Bullet's constructor takes x, y, z, w, while the arrays here start
    // with w.
    if (!(len > 1e-12) || !std::isfinite(len)) return btQuaternion::getIdentity();
    return btQuaternion(q[1] / len, q[2] / len, q[3] / len, q[0] / len);
}

std::array<double, 4> from_bt_rotation(const btQuaternion& q) {
    // q and -q are the same rotation; choosing w >= 0 keeps the reported quaternion from flipping
    // its sign between two equal poses.
    const double s = q.w() < 0 ? -1.0 : 1.0;
    return {s * q.w(), s * q.x(), s * q.y(), s * q.z()};
}

BodyWorld::Impl::Impl() {
    // The third axis points down, so gravity is positive.
    world.setGravity(btVector3(0, 0, 9.81));
    // Slow impacts do not bounce (Bullet's own threshold is 0.2 m/s).
    world.getSolverInfo().m_restitutionVelocityThreshold = kBounceMin;
    // Static bodies never move on their own; only moved bodies need new bounds.
    world.setForceUpdateAllAabbs(false);
    // The last argument asks for the call before the step rather than after it; the second becomes
    // the world user info that pre_tick reads back.
    world.setInternalTickCallback(pre_tick, this, true);
}

// Bullet's world keeps raw pointers to the bodies, so each is taken out before the owning
// containers free it, and vehicles go before the bodies they act on.
BodyWorld::Impl::~Impl() {
    driven.clear();
    for (auto& kv : entities) kv.second->vehicle.reset();
    for (auto& kv : entities) world.removeRigidBody(kv.second->body.get());
    for (auto& kv : solids) world.removeRigidBody(kv.second->body.get());
    for (auto& kv : tiles) world.removeRigidBody(kv.second->body.get());
    if (ground) world.removeRigidBody(ground->body.get());
}

EntityBody* BodyWorld::Impl::find(std::uint64_t id) const {
    const auto it = entities.find(id);
    return it == entities.end() ? nullptr : it->second.get();
}

// Makes an immovable body that collides with simulated ones only. It owns neither shape nor tag,
// so both must outlive it; the result is null when there is no room.
std::unique_ptr<btRigidBody> BodyWorld::Impl::make_static(btCollisionShape* shape, const btTransform& at,
                                                          double friction, const BodyTag* tag) {
    if (!room()) return nullptr;
    btRigidBody::btRigidBodyConstructionInfo info(0, nullptr, shape);
    info.m_startWorldTransform = at;
    info.m_friction = friction;
    info.m_restitution = 0;
    auto body = std::make_unique<btRigidBody>(info);
    body->setUserPointer(const_cast<BodyTag*>(tag));
    world.addRigidBody(body.get(), kGroupStatic, kGroupDynamic);
    return body;
}

// Only takes the body out of the world. The object stays with its owner, which may free it
// afterwards.
void BodyWorld::Impl::drop_static(StaticBody& s) {
    if (s.body) world.removeRigidBody(s.body.get());
}

// An unknown id is ignored, so callers can use this before every add. The lists driven and moved
// hold raw pointers to the entity, so they and the Bullet world must let go of it before the map
// entry is erased and the object freed.
void BodyWorld::Impl::remove_entity(std::uint64_t id) {
    const auto it = entities.find(id);
    if (it == entities.end()) return;
    EntityBody& e = *it->second;
    // The vehicle goes first: it acts on the body.
    driven.erase(std::remove(driven.begin(), driven.end(), &e), driven.end());
    e.vehicle.reset();
    world.removeRigidBody(e.body.get());
    moved.erase(std::remove(moved.begin(), moved.end(), &e), moved.end());
    entities.erase(it);
    forces.erase(id);
}

void BodyWorld::Impl::ensure_ground_box() {
    if (!tiles.empty() || ground || !room()) return;
    auto g = std::make_unique<StaticBody>();
    auto box = std::make_unique<btBoxShape>(btVector3(20000, 20000, 10));
    // The box is 20 m thick and centred at 10 m down, so its top face lies at height 0. It stands
    // in while there are no terrain tiles.
    box->setMargin(0.05);
    g->shape = box.get();
    g->shapes.push_back(std::move(box));
    g->body = make_static(g->shape, btTransform(btQuaternion::getIdentity(), btVector3(0, 0, 10)),
                          kGroundFriction, &g->tag);
    if (g->body) ground = std::move(g);
}

void BodyWorld::Impl::wake_entities() {
    // Bullet does not integrate a sleeping body, so one resting on something that has changed
    // would stay where it is until woken.
    for (auto& kv : entities)
        if (kv.second->mode != 2) kv.second->body->activate(true);
}

// A discrete step only tests where a body ends up: a small body falling a few
// tens of metres moves more than its own thickness per 1/60 s step and can
// pass through a terrain tile's triangles. Bullet's swept test (a sphere
// inside the body, cast along the step's motion) stops it at the first
// surface whenever it moves farther than that sphere's radius in one step.
void BodyWorld::Impl::enable_sweep(btRigidBody& body) {
    btVector3 lo, hi;
    body.getCollisionShape()->getAabb(btTransform::getIdentity(), lo, hi);
    const btVector3 half = (hi - lo) * 0.5;
    // The thinnest half-extent decides: a 2 x 1 x 0.4 m body gives 0.2 m, so the sweep starts
    // above 0.2 m per step (12 m/s at 1/60 s) with a sphere of 0.18 m.
    const double inner = std::min(half.x(), std::min(half.y(), half.z()));
    if (!(inner > 0)) return;
    body.setCcdMotionThreshold(inner);
    body.setCcdSweptSphereRadius(0.9 * inner);
}

BodyWorld::BodyWorld() {
    library_setup();
    impl_ = std::make_unique<Impl>();
}

BodyWorld::~BodyWorld() = default;

// Uses no state of the world, so the shapes can be prepared separately and handed to add_entity
// later. Returns null for non-finite values or when entity_shape gives no result.
std::shared_ptr<BodyWorld::Shapes> BodyWorld::make_shapes(const EntitySpec& spec, const std::stop_token& stop) {
    if (!finite_spec(spec)) return nullptr;
    // The same lower limit as in add_entity, so that the inertia computed here fits the mass the
    // body gets there.
    const double mass = spec.mass_kg > kMinMass ? spec.mass_kg : kMinMass;
    auto s = std::make_shared<Shapes>();
    if (!entity_shape(spec.hulls, spec.pieces, mass, s->shapes, s->offset, s->inertia, stop)) return nullptr;
    return s;
}

bool BodyWorld::add_entity(std::uint64_t id, const EntitySpec& spec, const std::stop_token& stop) {
    // The old body goes even if the new one then fails. Room is checked before the shapes are
    // built, to spare that work when the body could not be added anyway.
    impl_->remove_entity(id);
    if (!impl_->room()) return false;
    return add_entity(id, spec, make_shapes(spec, stop));
}

bool BodyWorld::add_entity(std::uint64_t id, const EntitySpec& spec, std::shared_ptr<Shapes> made) {
    Impl& w = *impl_;
    w.remove_entity(id);
    if (!made || made->shapes.empty() || !finite_spec(spec) || !w.room()) return false;
    const std::int32_t mode = (spec.mode == 0 || spec.mode == 1) ? spec.mode : 2;
    const double mass = spec.mass_kg > kMinMass ? spec.mass_kg : kMinMass;
    auto e = std::make_unique<EntityBody>();
    // The shapes are moved out of made, so one Shapes serves one entity; a second use finds it
    // empty and returns false.
    e->shapes = std::move(made->shapes);
    e->offset = made->offset;
    const btVector3 inertia = made->inertia;
    e->mode = mode;
    e->tag.entity = true;
    e->tag.id = id;
    const btTransform origin(to_bt_rotation(spec.rotation), to_bt(spec.position));
    // Bullet needs mass 0 for bodies it must not push, so owner-moved and static ones get no mass
    // or inertia.
    btRigidBody::btRigidBodyConstructionInfo info(mode == 0 ? mass : 0, nullptr, e->shapes.back().get(),
                                                  mode == 0 ? inertia : btVector3(0, 0, 0));
    // Bullet places a body by its centre of mass. The offset leads there from the entity's origin,
    // and move_kinematic and teleport must apply the same one.
    info.m_startWorldTransform = origin * e->offset;
    info.m_friction = spec.friction;
    info.m_restitution = spec.restitution;
    info.m_linearDamping = kDamping;
    info.m_angularDamping = kDamping;
    info.m_linearSleepingThreshold = kSleepLinear;
    info.m_angularSleepingThreshold = kSleepAngular;
    e->body = std::make_unique<btRigidBody>(info);
    e->body->setUserPointer(&e->tag);
    if (mode == 0) Impl::enable_sweep(*e->body);
    int group = kGroupDynamic, mask = kMaskAll;
    if (mode == 1) {
        // Mass 0 has made Bullet mark the body static; the flag is exchanged for the kinematic one
        // before the body joins the world, which sorts bodies by it.
        e->body->setCollisionFlags((e->body->getCollisionFlags() & ~btCollisionObject::CF_STATIC_OBJECT) |
                                   btCollisionObject::CF_KINEMATIC_OBJECT);
        group = kGroupKinematic;
        // Both sides' masks must agree for a pair to be tested, so a kinematic body meets
        // simulated bodies but neither static nor other kinematic ones.
        mask = kGroupDynamic;
    } else if (mode == 2) {
        group = kGroupStatic;
        mask = kGroupDynamic;
    }
    w.world.addRigidBody(e->body.get(), group, mask);
    if (mode != 2) e->body->activate(true);
    // The entity lives on the heap, so this reference, the tag pointer and the pointers in driven
    // and moved stay valid when ownership passes to the map.
    EntityBody& placed = *e;
    w.entities.emplace(id, std::move(e));
    if (spec.has_vehicle && mode == 0) {
        placed.vehicle = std::make_unique<VehicleAction>(placed, spec);
        w.driven.push_back(&placed);
    }
    return true;
}

void BodyWorld::remove(std::uint64_t id) { impl_->remove_entity(id); }

bool BodyWorld::has(std::uint64_t id) const { return impl_->entities.count(id) != 0; }

void BodyWorld::move_kinematic(std::uint64_t id, const std::array<double, 3>& position,
                               const std::array<double, 4>& rotation, double dt) {
    EntityBody* e = impl_->find(id);
    // A NaN dt would pass through std::max below and end up in the velocities, so it is refused
    // here.
    if (!e || e->mode == 2 || !finite(position) || !finite(rotation) || std::isnan(dt)) return;
    const btTransform target = btTransform(to_bt_rotation(rotation), to_bt(position)) * e->offset;
    const btTransform now = e->body->getCenterOfMassTransform();
    btVector3 linear, angular;
    // A move of 1 m with dt = 0.1 gives 10 m/s; with dt = 0 the time is raised to 1 ms and the
    // result is 1000 m/s.
    btTransformUtil::calculateVelocity(now, target, std::max(dt, kMinMoveTime), linear, angular);
    if (e->mode == 0) {
        // A simulated body is given the velocities that carry it there.
        e->body->setLinearVelocity(linear);
        e->body->setAngularVelocity(angular);
        e->body->activate(true);
        return;
    }
    // A kinematic body stands at the target during the coming step.
    e->body->setWorldTransform(target);
    // With both transforms equal, Bullet derives no velocity of its own from the jump; pre_tick
    // puts in the one stored below.
    e->body->setInterpolationWorldTransform(target);
    // Several moves before a step normally queue the body once, and the last one wins.
    if (!e->moved) impl_->moved.push_back(e);
    e->moved = true;
    e->move_linear = linear;
    e->move_angular = angular;
    e->body->activate(true);
}

void BodyWorld::teleport(std::uint64_t id, const std::array<double, 3>& position,
                         const std::array<double, 4>& rotation) {
    Impl& w = *impl_;
    EntityBody* e = w.find(id);
    if (!e || !finite(position) || !finite(rotation)) return;
    const btTransform target = btTransform(to_bt_rotation(rotation), to_bt(position)) * e->offset;
    btRigidBody& b = *e->body;
    b.setCenterOfMassTransform(target);
    // The interpolation state has to jump along with the body, or Bullet could read the jump as
    // motion.
    b.setInterpolationWorldTransform(target);
    b.setLinearVelocity(btVector3(0, 0, 0));
    b.setAngularVelocity(btVector3(0, 0, 0));
    b.setInterpolationLinearVelocity(btVector3(0, 0, 0));
    b.setInterpolationAngularVelocity(btVector3(0, 0, 0));
    b.clearForces();
    // Cancels the velocity of a move still waiting for the next step. Held forces are kept and go
    // on acting.
    e->moved = false;
    if (e->mode != 2) b.activate(true);
    // The world refreshes bounds by itself for active bodies only, so a static body would
    // otherwise still collide at its old place.
    w.world.updateSingleAabb(&b);
}

void BodyWorld::add_force(std::uint64_t id, const std::array<double, 3>& force, const std::array<double, 3>& torque,
                          const std::optional<std::array<double, 3>>& point, double hold) {
    Impl& w = *impl_;
    if (!w.find(id) || !finite(force) || !finite(torque) || (point && !finite(*point)) || std::isnan(hold)) return;
    HeldForce h;
    h.force = force;
    h.torque = torque;
    h.has_point = point.has_value();
    if (point) h.point = *point;
    // The hold is limited to 0 to 5 s: 12 becomes 5 and -1 becomes 0. As step drops a force only
    // once the time is past its end, a hold of 0 still acts for one step.
    h.end = w.time + std::min(kHoldMax, std::max(hold, 0.0));
    // One force is kept per entity; a new one replaces the old instead of adding to it.
    w.forces[id] = h;
}

// Changes the velocities at once, without waiting for a step. The point is given in world
// coordinates while Bullet wants the arm from the centre of mass; away from the centre the impulse
// also adds spin.
void BodyWorld::add_impulse(std::uint64_t id, const std::array<double, 3>& impulse,
                            const std::optional<std::array<double, 3>>& point) {
    EntityBody* e = impl_->find(id);
    if (!e || e->mode != 0 || !finite(impulse) || (point && !finite(*point))) return;
    btRigidBody& b = *e->body;
    if (point)
        b.applyImpulse(to_bt(impulse), to_bt(*point) - b.getCenterOfMassPosition());
    else
        b.applyCentralImpulse(to_bt(impulse));
    b.activate(true);
}

void BodyWorld::set_velocity(std::uint64_t id, const std::optional<std::array<double, 3>>& velocity,
                             const std::optional<std::array<double, 3>>& rate) {
    EntityBody* e = impl_->find(id);
    if (!e || (velocity && !finite(*velocity)) || (rate && !finite(*rate))) return;
    btRigidBody& b = *e->body;
    if (velocity) b.setLinearVelocity(to_bt(*velocity));
    // The rate comes in about the body's own axes and Bullet keeps it in world axes; pose turns it
    // back.
    if (rate) b.setAngularVelocity(e->origin().getBasis() * to_bt(*rate));
    if (e->mode != 2) b.activate(true);
}

void BodyWorld::drive(std::uint64_t id, double throttle, double steer, double brake, double handbrake) {
    EntityBody* e = impl_->find(id);
    if (!e || !e->vehicle) return;
    if (std::isnan(throttle) || std::isnan(steer) || std::isnan(brake) || std::isnan(handbrake)) return;
    e->vehicle->set_input(throttle, steer, brake, handbrake);
    // All-zero input does not wake the body, so a parked vehicle can sleep while such commands
    // keep coming.
    if (throttle != 0 || steer != 0 || brake != 0 || handbrake != 0) e->body->activate(true);
}

void BodyWorld::step(double dt) {
    Impl& w = *impl_;
    w.ensure_ground_box();
    // The negated test also catches NaN. A dt of 0 leaves the time and the held forces untouched.
    if (!(dt > 0) || !std::isfinite(dt)) return;
    // Bullet clears applied forces after each step, so held ones are applied again every time.
    // With dt = 0.02, a force set at 2.00 s with a hold of 0.05 acts in the steps starting at
    // 2.00, 2.02 and 2.04 and is dropped at 2.06.
    for (auto it = w.forces.begin(); it != w.forces.end();) {
        EntityBody* e = w.find(it->first);
        if (!e || w.time > it->second.end) {
            it = w.forces.erase(it);
            continue;
        }
        const HeldForce& h = it->second;
        btRigidBody& b = *e->body;
        if (e->mode == 0) {
            if (h.has_point)
                b.applyForce(to_bt(h.force), to_bt(h.point) - b.getCenterOfMassPosition());
            else
                b.applyCentralForce(to_bt(h.force));
            b.applyTorque(to_bt(h.torque));
            b.activate(true);
        }
        ++it;
    }
    // Names this world for the contact hook during the step; the destructor clears it again even
    // if the step throws.
    struct Stepping {
        explicit Stepping(BodyWorld::Impl* w) { stepping_world() = w; }
        ~Stepping() { stepping_world() = nullptr; }
    } stepping(&w);
    // One step of exactly dt: no substeps, no interpolation.
    w.world.stepSimulation(dt, 0, dt);
    // A stored move velocity lasts for one step, so a body whose owner stops sending poses does
    // not keep pushing what it touches.
    for (EntityBody* e : w.moved) e->moved = false;
    w.moved.clear();
    // Time advances after the step, so the expiry test above compares against the time at which a
    // step starts.
    w.time += dt;
}

std::optional<BodyWorld::BodyPose> BodyWorld::pose(std::uint64_t id) const {
    const EntityBody* e = impl_->find(id);
    if (!e) return std::nullopt;
    const btRigidBody& b = *e->body;
    const btTransform origin = e->origin();
    BodyPose p;
    p.id = id;
    p.position = from_bt(origin.getOrigin());
    p.rotation = from_bt_rotation(origin.getRotation());
    // This is the velocity of the centre of mass, whereas the position above is the entity's
    // origin.
    p.velocity = from_bt(b.getLinearVelocity());
    // The transpose of a rotation is its inverse, so this takes the world-axis rate back to the
    // body's own axes.
    p.rate = from_bt(origin.getBasis().transpose() * b.getAngularVelocity());
    p.sleeping = e->mode == 2 || !b.isActive();
    if (e->vehicle) p.wheels = e->vehicle->wheel_states();
    return p;
}

std::vector<BodyWorld::BodyPose> BodyWorld::poses() const {
    std::vector<BodyPose> out;
    for (const auto& kv : impl_->entities)
        if (kv.second->mode == 0) out.push_back(*pose(kv.first));
    return out;
}

std::vector<BodyWorld::Contact> BodyWorld::take_contacts() {
    std::vector<Contact> out;
    // Swapping hands over the whole list and leaves an empty one behind, so each contact is
    // delivered once.
    out.swap(impl_->contacts);
    return out;
}

std::uint64_t BodyWorld::body_count() const { return impl_->entities.size() + impl_->solids.size(); }

}  // namespace kvo::world_physics
