#pragma once
// Shared geometry of one building for its solids and the viewer's building
// meshes, so that what is seen and what is collided with agree: the main axis
// of the footprint, the six points of a gable roof, a roof hull plane and the
// boxes standing on a flat roof. All are pure functions of the building.
#include <array>
#include <cstdint>
#include <vector>

#include "model/building.hpp"
#include "model/geo.hpp"
#include "structures/solid_source.hpp"

namespace kvo {

// One box on a flat roof.
struct RoofBox {
    double x = 0;            // centre of the box's foot, north
    double y = 0;            // east
    double z = 0;            // the building's eaves z (the flat roof level)
    Vec3 axis{1, 0, 0};      // unit main axis of the footprint, z = 0
    double half_length = 0;  // along the axis
    double half_width = 0;   // across it
    double height = 0;       // metres above the roof
};

// Unit vector of the first longest edge of the outer ring, z = 0; (1, 0, 0)
// without a usable edge.
Vec3 building_box_axes(const Building& b);

// Points A, B, C, D (the first four ring points at the eaves, AB the longer of
// the first two edges) and E, F (midpoints of BC and AD, raised by the roof
// rise). A ring of fewer than four points repeats its points cyclically; a
// building without points gets all six at the origin of the plane.
std::array<Vec3, 6> building_frame(const Building& b);

// Appends the plane through p0, p1, p2 facing away from q lifted by 0.3 of the
// roof rise. Returns false, appending nothing, when the points are coincident
// or collinear (no plane through them).
bool add_hull_plane(const Vec3& q, const Building& b, std::vector<HullPlane>& planes, const Vec3& p0,
                    const Vec3& p1, const Vec3& p2);

// The boxes on a flat roof, drawn from a generator started at the building's seed.
std::vector<RoofBox> roof_boxes(const Building& b);

// One step of the roof generator and its draw in [0, 1).
constexpr std::uint32_t roof_step(std::uint32_t s) { return s * 1664525u + 1013904223u; }
constexpr double roof_draw(std::uint32_t v) { return static_cast<double>(v >> 8) * (1.0 / 16777216.0); }

}  // namespace kvo
