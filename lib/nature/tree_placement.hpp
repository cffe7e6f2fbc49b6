#pragma once
// Tree placement on the 5 m tree grid: whether a tree stands in a cell, of
// which kind, how tall, where in the cell, turned how and of which model
// variant, as a pure function of the cell indices and the region's cover,
// climate zone and road raster.
#include <cstdint>

namespace kvo {

struct WorldPatch;

struct TreeCell {
    std::int32_t kind = 0;  // 0 no tree, else 1..14
    double height = 0.0;    // metres; 0 without a tree
    double x = 0.0;         // east, metres (the frame of WorldPatch::cover_at)
    double z = 0.0;         // south (minus north), metres
    double yaw = 0.0;       // radians, 0 <= yaw < 2 pi
    double extra = 0.0;     // a further uniform number in [0, 1) for drawing
    std::int32_t variant = 0;  // 0..2, the model variant
};

// Cell size of the tree grid, metres: cell (i, j) covers x from 5i to 5i + 5
// and z from 5j to 5j + 5; its tree lies within 2 m of the centre on each axis.
inline constexpr double kTreeCell = 5.0;

// The tree of cell (i, j). Position, yaw, extra and variant are filled for
// every cell, also without a tree. Pure; any thread, any order.
TreeCell tree_at_cell(const WorldPatch& patch, std::int32_t i, std::int32_t j);

}  // namespace kvo
