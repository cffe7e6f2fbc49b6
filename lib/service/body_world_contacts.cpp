// Contact reports: a new contact manifold in which an entity body approaches
// the other body becomes one record per entity involved, with the impulse
// that a collision of the larger restitution would exchange.
#include <algorithm>

#include "service/body_world_impl.hpp"

namespace kvo::world_physics {

namespace {

double inverse_mass(const btCollisionObject* o) {
    const btRigidBody* b = btRigidBody::upcast(o);
    if (!b || b->isStaticOrKinematicObject()) return 0;
    return b->getInvMass();
}

const char* label(const BodyTag* t) {
    if (!t) return "ground";
    if (t->entity) return "entity";
    return t->kind.empty() ? "ground" : t->kind.c_str();
}

}  // namespace

// Bullet calls this in the narrow phase, before the solver, when a manifold
// gets its first point: velocities are still those of the approach.
void BodyWorld::Impl::contact_started(const btPersistentManifold& m) {
    if (m.getNumContacts() <= 0) return;
    const btCollisionObject* o1 = m.getBody0();
    const btCollisionObject* o2 = m.getBody1();
    const btManifoldPoint& pt = m.getContactPoint(0);
    const btVector3 p = pt.getPositionWorldOnA();
    const btVector3 n = -pt.m_normalWorldOnB;  // from body 1 towards body 2
    const double s = (point_velocity(o1, p) - point_velocity(o2, p)).dot(n);
    if (!(s > 0)) return;
    const double w = inverse_mass(o1) + inverse_mass(o2);
    if (!(w > 0)) return;
    const double k = (1.0 + std::max(o1->getRestitution(), o2->getRestitution())) * s / w;
    const BodyTag* t1 = tag_of(o1);
    const BodyTag* t2 = tag_of(o2);
    auto id = [](const BodyTag* t) -> std::uint64_t { return t && t->entity ? t->id : 0; };
    if (t1 && t1->entity) contacts.push_back({t1->id, id(t2), label(t2), from_bt(p), from_bt(n * -k)});
    if (t2 && t2->entity) contacts.push_back({t2->id, id(t1), label(t1), from_bt(p), from_bt(n * k)});
}

}  // namespace kvo::world_physics
