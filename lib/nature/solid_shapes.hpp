#pragma once
// The shared shapes of the solid feed: trees and rocks are many copies of few
// models, so each model travels once under a short key ("t<level>_<kind>_<model>",
// "r<variant>") and every item names it. Also the plane list, the JSON form
// of one convex part that rock shapes and solid items share.
//
// Rounding is in 64-bit floating point; the number text is that of the JSON
// serializer (locale-independent).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nature/tree_model.hpp"
#include "structures/solid_source.hpp"

namespace kvo {

// round(v * 10000) / 10000, halves away from zero, the sign of zero kept.
double feed_r4(double v);
// round(v * 1000) / 1000, likewise.
double feed_r3(double v);
// round(v * 100 * 10000) / 10000 / 100, evaluated in this order (normal components).
double feed_q6(double v);

// "t" + level + "_" + kind + "_" + model index.
std::string tree_shape_key(std::int32_t level, std::int32_t kind, std::int64_t model_index);
// "r" + variant.
std::string rock_shape_key(std::int32_t variant);

// The plane list of one convex part relative to `origin` (north, east, down):
// [q(nx), q(ny), q(nz), r4(d - n . origin)], with a fifth element 1 for a
// joined plane.
nlohmann::json planes_json(const std::vector<HullPlane>& planes, const std::array<double, 3>& origin);

// The tree shape of a model: {"branches", "capsules", "foliage", "name"},
// coordinates north, east, down in model units.
nlohmann::json tree_json(const TreeModel& model, const std::string& key);

// The rock shape of a rock library model: {"convexes": [planes], "name": "r<variant>"}.
// The variant must name a model of the library (the rock source only makes such rocks).
nlohmann::json rock_shape_json(std::int32_t variant);

}  // namespace kvo
