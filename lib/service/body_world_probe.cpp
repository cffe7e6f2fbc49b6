/*
 * Copies what Bullet holds for a hull, body, ray hit or vehicle into plain numbers and arrays, so
 * callers need no Bullet types. The hull queries read one hull by itself, while the others reach
 * the world through its private `impl_`. An entity that is not found, or a ray that meets nothing,
 * gives an empty optional.
 */
#include "service/body_world_probe.hpp"

#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>

#include "service/body_world_impl.hpp"

namespace kvo::world_physics {

BodyWorldProbe::HullInfo BodyWorldProbe::hull(const ConvexHull& h) {
    HullInfo info;
    for (const btVector3& p : h.points) info.points.push_back(from_bt(p));
    info.margin = h.margin;
    info.volume = h.moments.volume;
    // First moment over volume; hulls are only made with a volume above 1e-9 m^3, so this does not
    // divide by zero.
    info.centroid = from_bt(h.moments.first / h.moments.volume);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) info.second[i][j] = h.moments.second[i][j];
    return info;
}

double BodyWorldProbe::support(const ConvexHull& h, const std::array<double, 3>& u) {
    const btVector3 d = to_bt(u);
    // `u` must have length 1: a longer one would scale the corner's distance but not the margin.
    return h.shape->localGetSupportingVertexWithoutMargin(d).dot(d) + h.shape->getMargin();
}

bool BodyWorldProbe::climbs(const ConvexHull& h) { return dynamic_cast<const ClimbingHullShape*>(h.shape.get()); }

std::size_t BodyWorldProbe::library_bodies(const BodyWorld& w) {
    return static_cast<std::size_t>(w.impl_->world.getNumCollisionObjects());
}

bool BodyWorldProbe::ground_box(const BodyWorld& w) { return w.impl_->ground != nullptr; }

std::optional<BodyWorldProbe::RayHit> BodyWorldProbe::cast_ray(const BodyWorld& w, const std::array<double, 3>& from,
                                                               const std::array<double, 3>& to) {
    btCollisionWorld::ClosestRayResultCallback cb(to_bt(from), to_bt(to));
    // The ray poses as a dynamic body, since static and kinematic bodies meet only that group.
    cb.m_collisionFilterGroup = kGroupDynamic;
    cb.m_collisionFilterMask = kMaskAll;
    // The exact ray against convex shapes, not Bullet's faster estimate.
    cb.m_flags = btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;
    w.impl_->world.rayTest(to_bt(from), to_bt(to), cb);
    if (!cb.hasHit()) return std::nullopt;
    RayHit h;
    h.fraction = cb.m_closestHitFraction;
    h.point = from_bt(cb.m_hitPointWorld);
    h.normal = from_bt(cb.m_hitNormalWorld);
    // Without a tag the hit keeps its defaults: no entity, id 0, empty kind.
    if (const BodyTag* t = tag_of(cb.m_collisionObject)) {
        h.entity = t->entity;
        h.id = t->id;
        h.kind = t->kind;
    }
    return h;
}

std::optional<BodyWorldProbe::MassInfo> BodyWorldProbe::mass(const BodyWorld& w, std::uint64_t id) {
    const EntityBody* e = w.impl_->find(id);
    if (!e) return std::nullopt;
    MassInfo m;
    const btRigidBody& b = *e->body;
    m.mass = b.getInvMass() > 0 ? 1.0 / b.getInvMass() : 0.0;
    m.centre = from_bt(e->offset.getOrigin());
    // The principal moments turned back into the entity frame.
    const btMatrix3x3& axes = e->offset.getBasis();
    const btVector3 inv = b.getInvInertiaDiagLocal();
    // An inverse moment of 0 stands for no turning about that axis, so it stays 0 instead of being
    // divided by.
    btMatrix3x3 diag(inv.x() > 0 ? 1 / inv.x() : 0, 0, 0, 0, inv.y() > 0 ? 1 / inv.y() : 0, 0, 0, 0,
                     inv.z() > 0 ? 1 / inv.z() : 0);
    // The offset's basis takes principal axes to entity axes, hence R D R^T: with a quarter turn
    // about z, moments (1, 2, 3) become (2, 1, 3).
    const btMatrix3x3 t = axes * diag * axes.transpose();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m.inertia[i][j] = t[i][j];
    return m;
}

std::optional<std::array<double, 4>> BodyWorldProbe::driver_input(const BodyWorld& w, std::uint64_t id) {
    const EntityBody* e = w.impl_->find(id);
    if (!e || !e->vehicle) return std::nullopt;
    return e->vehicle->input();
}

}  // namespace kvo::world_physics
