#pragma once
// Small builders shared by the body world's tests: box hulls, flat and
// sloped terrain tiles, a four-wheeled car and stepping for a while.
#include <array>
#include <cmath>
#include <vector>

#include "model/terrain.hpp"
#include "service/body_world.hpp"
#include "service/body_world_probe.hpp"

namespace bwt {

using kvo::world_physics::BodyWorld;
using kvo::world_physics::BodyWorldProbe;
using V3 = std::array<double, 3>;
using Q4 = std::array<double, 4>;

inline constexpr double kDt = 1.0 / 60.0;

// The 8 corners of a box of half extents (hn, he, hd) centred at c.
inline std::vector<V3> box_points(double hn, double he, double hd, V3 c = {0, 0, 0}) {
    std::vector<V3> p;
    for (int i = 0; i < 8; ++i)
        p.push_back({c[0] + ((i & 1) ? hn : -hn), c[1] + ((i & 2) ? he : -he), c[2] + ((i & 4) ? hd : -hd)});
    return p;
}

// A cube entity of side 2*half at `pos`.
inline BodyWorld::EntitySpec cube(double half, V3 pos, int mode = 0) {
    BodyWorld::EntitySpec s;
    s.mode = mode;
    s.hulls = {box_points(half, half, half)};
    s.position = pos;
    return s;
}

inline void run(BodyWorld& w, double seconds) {
    const int n = static_cast<int>(std::lround(seconds / kDt));
    for (int i = 0; i < n; ++i) w.step(kDt);
}

// A tile of size x size nodes `step` apart centred at (n0, e0) whose ground
// lies at d = d0 + slope_n * (north - n0) (slope_n < 0 rises to the north).
inline kvo::Terrain plane_tile(double n0, double e0, double step, int size, double d0, double slope_n = 0) {
    std::vector<double> down(static_cast<std::size_t>(size) * size);
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j) down[i * size + j] = d0 + slope_n * (i - (size - 1) / 2.0) * step;
    return kvo::Terrain(n0, e0, step, size, std::move(down));
}

// A 1,200 kg car 4 m long facing north: four driven wheels at north +-1.2,
// east +-0.8, the front ones steering, the rear ones held by the handbrake.
inline BodyWorld::EntitySpec car(V3 pos, Q4 rot = {1, 0, 0, 0}) {
    BodyWorld::EntitySpec s;
    s.hulls = {box_points(2.0, 0.9, 0.5)};
    s.mass_kg = 1200;
    s.friction = 0.6;
    s.position = pos;
    s.rotation = rot;
    s.has_vehicle = true;
    for (double n : {1.2, -1.2})
        for (double e : {-0.8, 0.8}) {
            BodyWorld::WheelSpec w;
            w.position = {n, e, 0.3};
            w.steer = n > 0;
            w.drive = true;
            w.handbrake = n < 0;
            s.wheels.push_back(w);
        }
    return s;
}

// Heading of a pose in radians from north towards east.
inline double heading(const Q4& q) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double fn = 1 - 2 * (y * y + z * z), fe = 2 * (x * y + w * z);
    return std::atan2(fe, fn);
}

inline double norm(const V3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace bwt
