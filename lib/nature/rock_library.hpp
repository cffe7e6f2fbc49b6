#pragma once
// The twelve rock models every rock of the world is an instance of: convex
// polyhedra cut from an ellipsoid by jittered planes. Fixed shapes, built once
// per process from cell hashes only.
//
// Model frame: x north, y east, z down, metres at unit scale, the origin at the
// centre of the ellipsoid the model is cut from.
#include <array>
#include <vector>

#include "structures/solid_source.hpp"

namespace kvo {

using RockPoint = std::array<double, 3>;
using RockTriangle = std::array<RockPoint, 3>;

struct RockModel {
    // Every plane of the construction (n . p <= d inside; joined always 0),
    // also those that touch the solid in fewer than three vertices.
    std::vector<HullPlane> planes;
    // The faces, fanned; each triangle winds counter-clockwise about its
    // outward normal.
    std::vector<RockTriangle> triangles;
    // The outward unit normal of each triangle's face (its plane's normal).
    std::vector<RockPoint> normals;
    double top = 0;     // largest -z of the face vertices, at least 0
    double bottom = 0;  // largest z of the face vertices, at least 0
    double radius = 0;  // largest hypot(x, y) of the face vertices, at least 0
};

inline constexpr int kRockModels = 12;

// The twelve models, index 0 to 11: 0-5 rounded boulders, 6-8 flat slabs,
// 9-11 blocks with vertical sides and a flat top. Built on the first call
// (thread-safe); every later call returns the same vector.
const std::vector<RockModel>& rock_library();

// The build of one model (0..11) as rock_library holds it; exposed for tests.
RockModel build_rock_model(int index);

}  // namespace kvo
