#pragma once
// Constants and small helpers shared by the tree kind generators. The
// generators themselves are members of kvo::TreeBuilder (tree_toolkit.hpp).
// The constants are used exactly as written so that every process grows the
// same models.
#include "model/geo.hpp"
#include "nature/tree_toolkit.hpp"

namespace kvo::tree_kinds {

using kvo::kPi;
using kvo::kTwoPi;
// Some generators turn degrees into radians with π/180 rounded to one double
// (not · kPi / 180).
inline constexpr double kRadiansPerDegree = 0.017453292519943295;
// The spiral step of crowns: this constant, not the exact golden angle.
inline constexpr double kSpiral = 2.39996;

// The top of the trunk: the last point of branch 0.
inline TreeVec trunk_top(const TreeBuilder& b) { return b.branches.front().points.back(); }

// The point at height h on the straight line from the trunk foot to the top
// T, whose height is taken as H.
inline TreeVec on_trunk_line(const TreeVec& T, double h, double H) {
    return {h * T.x / H, h, h * T.z / H};
}

}  // namespace kvo::tree_kinds
