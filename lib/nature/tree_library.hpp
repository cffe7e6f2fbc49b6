#pragma once
// The two tree model libraries: "simple" (level 1, 14 parametric models in
// fractions of the tree height) and "detailed" (level 2, 42 grown models of a
// 20 m tree, three variants per kind). Every placed tree is one of these
// shared models, scaled, turned and moved.
#include <cstdint>
#include <utility>
#include <vector>

#include "nature/tree_model.hpp"

namespace kvo {

// Level 1: the simple models of kinds 1..14; level 2: the detailed models,
// kind-major (kind 1 variants 0, 1, 2, then kind 2, ...); any other level: none.
// Pure: the same models on every call, thread and process.
std::vector<TreeModel> build_tree_library(std::int32_t level);

// Position of a kind's model in the library of a level.
std::int32_t tree_model_index(std::int32_t level, std::int32_t kind, std::int32_t variant);

// (density, twigs) of a kind's foliage; (0, 0) for an unknown kind.
std::pair<double, double> foliage_of_kind(std::int32_t kind);

}  // namespace kvo
