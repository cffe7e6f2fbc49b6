#pragma once
// Read-only looks into a body world for its tests and benchmark: what the
// physics library holds, without exposing the library.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/body_world.hpp"

namespace kvo::world_physics {

class BodyWorldProbe {
public:
    struct RayHit {
        double fraction = 1.0;             // along the segment
        std::array<double, 3> point{};
        std::array<double, 3> normal{};
        bool entity = false;               // an entity's body
        std::uint64_t id = 0;              // its entity id
        std::string kind;                  // a world solid's kind; empty for the ground
    };
    struct MassInfo {
        double mass = 0;                          // 0 for bodies that are not dynamic
        std::array<double, 3> centre{};           // centre of mass, entity frame
        std::array<std::array<double, 3>, 3> inertia{};  // about the centre, entity frame axes
    };

    // What a hull holds: its (shrunk) corners, the margin that rounds them,
    // and the volume, centroid and second moment (about the origin, density
    // 1) of the unshrunk piece.
    struct HullInfo {
        std::vector<std::array<double, 3>> points;
        double margin = 0;
        double volume = 0;
        std::array<double, 3> centroid{};
        std::array<std::array<double, 3>, 3> second{};
    };
    static HullInfo hull(const ConvexHull& h);
    // The farthest point of the hull's surface along the unit vector `u`:
    // the support of its corners plus the margin, as Bullet's shape gives it.
    static double support(const ConvexHull& h, const std::array<double, 3>& u);
    // Whether the hull's shape finds its support by climbing its edges.
    static bool climbs(const ConvexHull& h);

    // Every body of the library's world (terrain tiles and the ground box included).
    static std::size_t library_bodies(const BodyWorld& w);
    static bool ground_box(const BodyWorld& w);
    // The nearest body the segment meets, as a moving body would meet it.
    static std::optional<RayHit> cast_ray(const BodyWorld& w, const std::array<double, 3>& from,
                                          const std::array<double, 3>& to);
    static std::optional<MassInfo> mass(const BodyWorld& w, std::uint64_t id);
    // A vehicle's stored inputs: throttle, steer, brake, handbrake.
    static std::optional<std::array<double, 4>> driver_input(const BodyWorld& w, std::uint64_t id);
};

}  // namespace kvo::world_physics
