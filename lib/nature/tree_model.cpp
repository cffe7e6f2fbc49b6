#include "nature/tree_model.hpp"

namespace kvo {

// Value-for-value equality over every member: two builds of the same library
// must match exactly, derived grids included.
bool TreeModel::operator==(const TreeModel&) const = default;

}  // namespace kvo
