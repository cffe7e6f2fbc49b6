// Wheeled vehicles of the body world. Bullet has no vehicle with an engine,
// a gearbox and differentials, so the body world steps its own: per wheel a
// cylinder swept along the suspension, a spring and damper, and tyre grip
// solved as friction impulses bounded by the tyre curves; an engine with a
// torque curve, an automatic gearbox and one limited-slip differential per
// axle; brakes, a handbrake and steering.
//
// Constants the vehicle description does not give (the usual figures of a
// passenger car):
//   engine idle 1000 rpm, torque curve (0, 0.8), (0.66, 1.0), (1.0, 0.8);
//   gears 2.66, 1.78, 1.30, 1.00, 0.74, reverse -2.90, shifting up at 4000
//   rpm and down at 2000 rpm, 0.5 s per shift without drive;
//   differential ratio 3.42, left/right split 0.5, limited slip 1.4 (within
//   an axle and between axles);
//   tyre friction 1.2 at 6 % slip and 3 degrees, 1.0 from 20 % and 20
//   degrees on, combined with the ground's friction as sqrt(tyre * ground);
//   wheel inertia 0.9 kg m^2, wheel spin damping 0.2 1/s, shortest
//   suspension 0.02 m.
#include <algorithm>
#include <cmath>

#include "service/body_world_impl.hpp"

namespace kvo::world_physics {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMinLength = 0.02;
constexpr double kWheelInertia = 0.9;
constexpr double kWheelDamping = 0.2;
constexpr double kIdleRpm = 1000;
constexpr double kGears[] = {2.66, 1.78, 1.30, 1.00, 0.74};
constexpr int kTopGear = 5;
constexpr double kReverseGear = -2.90;
constexpr double kShiftUpRpm = 4000;
constexpr double kShiftDownRpm = 2000;
constexpr double kShiftTime = 0.5;
constexpr double kDiffRatio = 3.42;
constexpr double kLimitedSlip = 1.4;
constexpr double kPeakFriction = 1.2;
constexpr double kAxlePairing = 0.3;   // m between the norths of an axle's wheels
constexpr double kTurnSpeed = 1.0;     // m/s: faster, a reversed throttle brakes
constexpr double kSlipFloor = 1.0;     // m/s: slip is measured against at least this speed
constexpr int kIterations = 8;

// Piecewise linear through (x0, y0), (x1, y1), (x2, y2), flat beyond x2.
double curve(double x, double x0, double y0, double x1, double y1, double x2, double y2) {
    if (!(x > x0)) return y0;
    if (x < x1) return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
    if (x < x2) return y1 + (y2 - y1) * (x - x1) / (x2 - x1);
    return y2;
}

double gear_ratio(int gear) {
    if (gear == -1) return kReverseGear;
    if (gear >= 1 && gear <= kTopGear) return kGears[gear - 1];
    return 0;
}


// A dynamic body the wheel stands on, or null.
btRigidBody* dynamic_ground(const btCollisionObject* o) {
    btRigidBody* b = btRigidBody::upcast(const_cast<btCollisionObject*>(o));
    return (b && !b->isStaticOrKinematicObject()) ? b : nullptr;
}

// 1 / effective mass of a body at r along d (0 for no body).
double inverse_effective(const btRigidBody* b, const btVector3& r, const btVector3& d) {
    if (!b) return 0;
    const btVector3 rd = r.cross(d);
    return b->getInvMass() + rd.dot(b->getInvInertiaTensorWorld() * rd);
}

// The wheel sweep meets everything a moving body meets, except its own body.
struct WheelCast : btCollisionWorld::ClosestConvexResultCallback {
    WheelCast(const btVector3& from, const btVector3& to, const btCollisionObject* self)
        : ClosestConvexResultCallback(from, to), self_(self) {
        m_collisionFilterGroup = kGroupDynamic;
        m_collisionFilterMask = kMaskAll;
    }
    bool needsCollision(btBroadphaseProxy* proxy) const override {
        if (proxy->m_clientObject == self_) return false;
        return ClosestConvexResultCallback::needsCollision(proxy);
    }
    const btCollisionObject* self_;
};

// One wheel's friction rows for a step.
struct Grip {
    std::size_t wheel = 0;
    btVector3 r{0, 0, 0}, r2{0, 0, 0};  // contact from the body's and the ground's centre of mass
    btRigidBody* other = nullptr;
    btVector3 along{0, 0, 0}, across{0, 0, 0};
    double k_along = 0, k_across = 0;   // inverse effective masses
    double max_along = 0, max_across = 0;
    bool locked = false;                // braked to a stop: the wheel does not turn
    double brake_cap = 0;               // impulse the brake can still hold, N s
    double along_sum = 0, across_sum = 0;
};

}  // namespace

std::vector<Axle> vehicle_axles(const std::vector<BodyWorld::WheelSpec>& wheels) {
    std::vector<int> driven;
    for (std::size_t i = 0; i < wheels.size(); ++i)
        if (wheels[i].drive) driven.push_back(static_cast<int>(i));
    std::stable_sort(driven.begin(), driven.end(),
                     [&](int a, int b) { return wheels[a].position[0] < wheels[b].position[0]; });
    std::vector<Axle> axles;
    for (std::size_t i = 0; i < driven.size();) {
        const int a = driven[i];
        if (i + 1 < driven.size() && std::fabs(wheels[driven[i + 1]].position[0] - wheels[a].position[0]) < kAxlePairing) {
            const int b = driven[i + 1];
            const bool b_left = wheels[b].position[1] <= wheels[a].position[1];
            axles.push_back({b_left ? b : a, b_left ? a : b, 0});
            i += 2;
        } else {
            axles.push_back({a, -1, 0});
            i += 1;
        }
    }
    for (Axle& a : axles) a.torque_ratio = 1.0 / static_cast<double>(axles.size());
    return axles;
}

double longitudinal_friction(double slip) { return curve(std::fabs(slip), 0, 0, 0.06, kPeakFriction, 0.2, 1.0); }

double lateral_friction(double angle_deg) { return curve(std::fabs(angle_deg), 0, 0, 3, kPeakFriction, 20, 1.0); }

double engine_torque_fraction(double rpm_fraction) {
    if (!(rpm_fraction <= 1.0)) return 0;
    return curve(rpm_fraction, 0, 0.8, 0.66, 1.0, 1.0, 0.8);
}

VehicleAction::VehicleAction(EntityBody& owner, const BodyWorld::EntitySpec& spec) : owner_(owner) {
    travel_ = std::max(spec.travel_m, kMinLength);
    spring_hz_ = std::max(spec.spring_hz, 0.0);
    damping_ = std::max(spec.damping, 0.0);
    engine_nm_ = std::max(spec.engine_nm, 0.0);
    rpm_max_ = std::max(spec.rpm_max, 0.0);
    brake_nm_ = std::max(spec.brake_nm, 0.0);
    for (const auto& w : spec.wheels) {
        Wheel wh;
        wh.spec = w;
        wh.spec.radius = std::max(w.radius, 0.01);
        wh.spec.width = std::max(w.width, 0.01);
        wh.max_steer = w.steer ? spec.steer_max_deg * kPi / 180.0 : 0.0;
        wh.handbrake_nm = w.handbrake ? std::max(spec.handbrake_nm, 0.0) : 0.0;
        // The cylinder's axis runs across the body (its y axis).
        const double r = wh.spec.radius, half = wh.spec.width / 2;
        wh.cast = std::make_unique<btCylinderShape>(btVector3(r, half, r));
        wh.cast->setMargin(std::min(0.04, 0.5 * std::min(r, half)));
        wh.length = travel_;
        wheels_.push_back(std::move(wh));
    }
    axles_ = vehicle_axles(spec.wheels);
}

VehicleAction::~VehicleAction() = default;

void VehicleAction::set_input(double throttle, double steer, double brake, double handbrake) {
    throttle_ = std::clamp(throttle, -1.0, 1.0);
    steer_ = std::clamp(steer, -1.0, 1.0);
    brake_ = std::clamp(brake, 0.0, 1.0);
    handbrake_ = std::clamp(handbrake, 0.0, 1.0);
}

std::vector<std::array<float, 3>> VehicleAction::wheel_states() const {
    std::vector<std::array<float, 3>> out;
    out.reserve(wheels_.size());
    for (const Wheel& w : wheels_)
        out.push_back({static_cast<float>(w.length), static_cast<float>(w.steer), static_cast<float>(w.omega)});
    return out;
}

// Gear choice and engine torque onto the driven wheels' spin. A throttle
// against the direction of travel brakes instead (returned in `brake`).
void VehicleAction::drive_train(double dt, double forward_speed, double& brake) {
    double drive = 0;
    if (throttle_ > 0) {
        if (forward_speed < -kTurnSpeed) {
            brake = throttle_;
        } else {
            drive = throttle_;
            if (gear_ < 1) {
                gear_ = 1;
                shift_left_ = 0;
            }
        }
    } else if (throttle_ < 0) {
        if (forward_speed > kTurnSpeed) {
            brake = -throttle_;
        } else {
            drive = -throttle_;
            if (gear_ != -1) {
                gear_ = -1;
                shift_left_ = 0;
            }
        }
    }
    if (axles_.empty()) return;
    auto axle_speed = [&](const Axle& a) {
        double s = wheels_[a.left].omega;
        if (a.right >= 0) s = (s + wheels_[a.right].omega) / 2;
        return s;
    };
    // Engine speed follows the slowest driven axle: a spinning wheel does not
    // shift the gearbox up.
    double slow = std::fabs(axle_speed(axles_[0]));
    for (const Axle& a : axles_) slow = std::min(slow, std::fabs(axle_speed(a)));
    const double ratio = gear_ratio(gear_) * kDiffRatio;
    const double rpm = std::max(kIdleRpm, slow * std::fabs(ratio) * 60.0 / (2 * kPi));
    if (shift_left_ > 0) {
        shift_left_ -= dt;
    } else if (gear_ >= 1) {
        if (rpm > kShiftUpRpm && gear_ < kTopGear) {
            ++gear_;
            shift_left_ = kShiftTime;
        } else if (rpm < kShiftDownRpm && gear_ > 1) {
            --gear_;
            shift_left_ = kShiftTime;
        }
    }
    if (!(drive > 0) || shift_left_ > 0 || gear_ == 0 || !(rpm_max_ > 0)) return;
    const double torque = drive * engine_nm_ * engine_torque_fraction(rpm / rpm_max_) * gear_ratio(gear_) * kDiffRatio;
    // Between axles: past the slip limit all torque goes to the slowest one.
    std::size_t slowest = 0, fastest = 0;
    for (std::size_t i = 1; i < axles_.size(); ++i) {
        if (std::fabs(axle_speed(axles_[i])) < std::fabs(axle_speed(axles_[slowest]))) slowest = i;
        if (std::fabs(axle_speed(axles_[i])) > std::fabs(axle_speed(axles_[fastest]))) fastest = i;
    }
    const double lo = std::fabs(axle_speed(axles_[slowest])), hi = std::fabs(axle_speed(axles_[fastest]));
    const bool axle_slip = axles_.size() > 1 && hi > 1.0 && hi > kLimitedSlip * lo;
    for (std::size_t i = 0; i < axles_.size(); ++i) {
        const Axle& a = axles_[i];
        const double share = axle_slip ? (i == slowest ? 1.0 : 0.0) : a.torque_ratio;
        const double t = torque * share;
        if (a.right < 0) {
            wheels_[a.left].omega += t * dt / kWheelInertia;
            continue;
        }
        double& l = wheels_[a.left].omega;
        double& r = wheels_[a.right].omega;
        double left_share = 0.5;
        const double fl = std::fabs(l), fr = std::fabs(r);
        if (std::max(fl, fr) > 1.0 && std::max(fl, fr) > kLimitedSlip * std::min(fl, fr)) left_share = fl < fr ? 1.0 : 0.0;
        l += t * left_share * dt / kWheelInertia;
        r += t * (1 - left_share) * dt / kWheelInertia;
    }
}

void VehicleAction::updateAction(btCollisionWorld* world, btScalar dt) {
    btRigidBody& body = *owner_.body;
    if (!body.isActive() || !(dt > 0) || wheels_.empty()) return;
    const btTransform origin = owner_.origin();
    const btMatrix3x3& basis = origin.getBasis();
    const btVector3 down = basis * btVector3(0, 0, 1);
    const btVector3 up = -down;
    double brake = 0;
    drive_train(dt, body.getLinearVelocity().dot(basis.getColumn(0)), brake);
    brake = std::max(brake, brake_);

    // Where each wheel meets the ground.
    for (Wheel& w : wheels_) {
        w.steer = steer_ * w.max_steer;
        const btMatrix3x3 wb = basis * btMatrix3x3(btQuaternion(btVector3(0, 0, 1), w.steer));
        const btVector3 attach = origin * to_bt(w.spec.position);
        const btVector3 to = attach + down * travel_;
        WheelCast cast(attach, to, &body);
        world->convexSweepTest(w.cast.get(), btTransform(wb, attach), btTransform(wb, to), cast);
        w.contact = false;
        w.load = 0;
        w.length = travel_;
        if (!cast.hasHit()) continue;
        btVector3 n = cast.m_hitNormalWorld;
        if (n.dot(up) < 0) n = -n;
        if (!(n.dot(up) > 0.1)) continue;
        w.contact = true;
        w.normal = n.normalized();
        w.point = cast.m_hitPointWorld;
        w.ground = cast.m_hitCollisionObject;
        w.length = std::max(kMinLength, cast.m_closestHitFraction * travel_);
    }

    // Springs and dampers, each wheel carrying its share of the mass.
    const double mass = body.getInvMass() > 0 ? 1.0 / body.getInvMass() : 0.0;
    const double share = mass / static_cast<double>(wheels_.size());
    const double k = share * std::pow(2 * kPi * spring_hz_, 2);
    const double c = 2 * damping_ * std::sqrt(k * share);
    const btVector3 com = body.getCenterOfMassPosition();
    for (Wheel& w : wheels_) {
        if (!w.contact) continue;
        const btVector3 rel = body.getVelocityInLocalPoint(w.point - com) - point_velocity(w.ground, w.point);
        const double force = std::max(0.0, k * (travel_ - w.length) + c * rel.dot(down));
        w.load = force * dt;
        body.applyImpulse(w.normal * w.load, w.point - com);
        if (btRigidBody* g = dynamic_ground(w.ground)) {
            g->applyImpulse(-w.normal * w.load, w.point - g->getCenterOfMassPosition());
            g->activate(true);
        }
    }
    grip(dt, brake, body.getGravity());
}

// Tyre grip as friction impulses along and across each wheel, solved over
// all wheels together. Velocities include the gravity of the coming step, so
// a vehicle held on a slope does not creep.
void VehicleAction::grip(double dt, double brake, const btVector3& gravity) {
    btRigidBody& body = *owner_.body;
    const btMatrix3x3 basis = owner_.origin().getBasis();
    const btVector3 com = body.getCenterOfMassPosition();
    const btVector3 ahead = gravity * dt;
    std::vector<Grip> rows;
    for (std::size_t i = 0; i < wheels_.size(); ++i) {
        Wheel& w = wheels_[i];
        const double radius = w.spec.radius;
        const double torque = brake * brake_nm_ + handbrake_ * w.handbrake_nm;
        w.omega *= std::max(0.0, 1.0 - kWheelDamping * dt);
        // The brake first stops the wheel's own spin; what it has left holds
        // the wheel against the ground.
        bool locked = false;
        double cap = 0;
        if (torque > 0) {
            const double capacity = torque * dt, spin = std::fabs(w.omega) * kWheelInertia;
            if (spin <= capacity) {
                w.omega = 0;
                locked = true;
                cap = (capacity - spin) / radius;
            } else {
                w.omega -= std::copysign(capacity / kWheelInertia, w.omega);
            }
        }
        if (!w.contact || !(w.load > 0)) continue;
        Grip g;
        g.wheel = i;
        g.locked = locked;
        g.brake_cap = cap;
        g.r = w.point - com;
        g.other = dynamic_ground(w.ground);
        if (g.other) g.r2 = w.point - g.other->getCenterOfMassPosition();
        const btMatrix3x3 wb = basis * btMatrix3x3(btQuaternion(btVector3(0, 0, 1), w.steer));
        const btVector3 fw = wb.getColumn(0);
        g.along = (fw - w.normal * w.normal.dot(fw)).normalized();
        g.across = g.along.cross(w.normal);
        g.k_along = inverse_effective(&body, g.r, g.along) + inverse_effective(g.other, g.r2, g.along);
        g.k_across = inverse_effective(&body, g.r, g.across) + inverse_effective(g.other, g.r2, g.across);
        if (!locked) g.k_along += radius * radius / kWheelInertia;
        // Friction limits from the slip before the solve.
        btVector3 v = body.getVelocityInLocalPoint(g.r) + ahead - point_velocity(w.ground, w.point);
        if (g.other) v -= ahead;
        const double v_along = v.dot(g.along), v_across = v.dot(g.across);
        const double ref = std::max(std::fabs(v_along), kSlipFloor);
        const double slip = (w.omega * radius - v_along) / ref;
        const double angle = std::atan2(std::fabs(v_across), ref) * 180.0 / kPi;
        const double mu_along = std::fabs(slip) <= 0.06 ? kPeakFriction : longitudinal_friction(slip);
        const double mu_across = angle <= 3 ? kPeakFriction : lateral_friction(angle);
        const double ground = std::max<btScalar>(0, w.ground->getFriction());
        g.max_along = std::sqrt(mu_along * ground) * w.load;
        g.max_across = std::sqrt(mu_across * ground) * w.load;
        rows.push_back(g);
    }
    for (int it = 0; it < kIterations; ++it) {
        for (Grip& g : rows) {
            Wheel& w = wheels_[g.wheel];
            btVector3 v = body.getVelocityInLocalPoint(g.r) + ahead;
            if (g.other) v -= g.other->getVelocityInLocalPoint(g.r2) + ahead;
            else v -= point_velocity(w.ground, w.point);
            const double spin = g.locked ? 0.0 : w.omega * w.spec.radius;
            double along = g.along_sum - (v.dot(g.along) - spin) / g.k_along;
            double across = g.across_sum - v.dot(g.across) / g.k_across;
            if (g.max_along > 0 && g.max_across > 0) {
                const double e = std::pow(along / g.max_along, 2) + std::pow(across / g.max_across, 2);
                if (e > 1) {
                    const double s = 1 / std::sqrt(e);
                    along *= s;
                    across *= s;
                }
            } else {
                along = across = 0;
            }
            if (g.locked) along = std::clamp(along, -g.brake_cap, g.brake_cap);
            const double d_along = along - g.along_sum, d_across = across - g.across_sum;
            g.along_sum = along;
            g.across_sum = across;
            const btVector3 j = g.along * d_along + g.across * d_across;
            body.applyImpulse(j, g.r);
            if (g.other) {
                g.other->applyImpulse(-j, g.r2);
                g.other->activate(true);
            }
            if (!g.locked) w.omega -= d_along * w.spec.radius / kWheelInertia;
        }
    }
    // A wheel whose brake gave way turns with the ground.
    for (const Grip& g : rows) {
        if (!g.locked || std::fabs(g.along_sum) < g.brake_cap * (1 - 1e-9) || g.brake_cap >= g.max_along) continue;
        Wheel& w = wheels_[g.wheel];
        btVector3 v = body.getVelocityInLocalPoint(g.r) - point_velocity(w.ground, w.point);
        w.omega = v.dot(g.along) / w.spec.radius;
    }
}

}  // namespace kvo::world_physics
