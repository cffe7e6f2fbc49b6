#pragma once
// The drive train rules of the body world's wheeled vehicles that do not
// depend on the physics library: how driven wheels pair into axles, the
// tyre friction curves and the engine's torque curve.
#include <vector>

#include "service/body_world.hpp"

namespace kvo::world_physics {

// One differential: wheel indices (right -1 for a lone wheel) and its share
// of the engine torque.
struct Axle {
    int left = -1;
    int right = -1;
    double torque_ratio = 0;
};

// The axles of the driven wheels: sorted by north ascending, a wheel pairs
// with the next one when their norths differ by less than 0.3 m (the smaller
// east is the left wheel; on equal easts the later one), else it forms an
// axle alone. Every axle gets 1 / (number of axles) of the torque.
std::vector<Axle> vehicle_axles(const std::vector<BodyWorld::WheelSpec>& wheels);

// Tyre friction coefficient for a longitudinal slip ratio |s| (rising to 1.2
// at 6 %, settling to 1.0 from 20 % on) and for a slip angle |a| in degrees
// (1.2 at 3 degrees, 1.0 from 20 degrees on).
double longitudinal_friction(double slip);
double lateral_friction(double angle_deg);

// The engine torque as a fraction of its largest, over engine speed as a
// fraction of the highest: (0, 0.8), (0.66, 1.0), (1.0, 0.8); 0 above 1.
double engine_torque_fraction(double rpm_fraction);

}  // namespace kvo::world_physics
