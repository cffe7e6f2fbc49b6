#pragma once
// The geometry step of a tree model: capsules and branch lengths from the
// polylines, the model's bounds, its foliage voxels and its part cells, and the
// two per-point lookups on them. The members are declared on kvo::TreeModel
// (tree_model.hpp); this header names the grid constants the step uses.
#include "nature/tree_model.hpp"

namespace kvo::tree_geometry {

// Foliage voxels are unit_height / 40 on a side, part cells unit_height / 20.
inline constexpr double kVoxelsPerUnit = 40;
inline constexpr double kPartsPerUnit = 20;

}  // namespace kvo::tree_geometry
