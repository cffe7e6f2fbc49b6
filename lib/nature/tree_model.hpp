#pragma once
// One tree model in its own model space: metres (detailed) or fractions of the
// tree height (simple), y up, the trunk foot at the origin, x east, z = -north.
// A model is built once and shared by every tree of its kind and variant.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kvo {

// A point or direction of model space; all arithmetic is in 64-bit floating point.
struct TreeVec {
    double x = 0, y = 0, z = 0;
    bool operator==(const TreeVec&) const = default;
};

inline TreeVec operator+(const TreeVec& a, const TreeVec& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline TreeVec operator-(const TreeVec& a, const TreeVec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline TreeVec operator-(const TreeVec& a) { return {-a.x, -a.y, -a.z}; }
inline TreeVec operator*(double s, const TreeVec& a) { return {s * a.x, s * a.y, s * a.z}; }
inline TreeVec operator*(const TreeVec& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline TreeVec operator/(const TreeVec& a, double s) { return {a.x / s, a.y / s, a.z / s}; }
inline double dot(const TreeVec& a, const TreeVec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline TreeVec cross(const TreeVec& a, const TreeVec& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double length(const TreeVec& a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

// Trunk, limb or twig as a polyline, base first.
struct TreeBranch {
    std::vector<TreeVec> points;
    std::vector<double> radii;  // one per point
    std::uint8_t fine = 0;      // 1 for a twig
    std::int32_t parent = -1;   // index into the model's branches; -1 for a trunk or free stem
    bool operator==(const TreeBranch&) const = default;
};

// A leaf card (13 values).
struct TreeCard {
    TreeVec center;
    TreeVec axis;    // unit, in the card's plane
    TreeVec normal;  // unit normal of the card's plane
    TreeVec out;     // unit, pointing out of the crown; used by the drawing side
    double size = 0; // metres
    bool operator==(const TreeCard&) const = default;
};

// A parametric primitive of a simple model; heights and radii are fractions
// of the tree height.
struct TreePrim {
    std::int32_t shape = 0;    // 0 = frustum, 1 = ellipsoid
    double y0 = 0;             // frustum base height; ellipsoid centre height
    double r0 = 0;             // frustum base radius; ellipsoid horizontal radius
    double y1 = 0;             // frustum top height; 0 for an ellipsoid
    double r1 = 0;             // frustum top radius; ellipsoid vertical half-height
    std::int32_t sides = 0;    // drawing only
    std::int32_t rings = 0;    // drawing only; 0 for frusta
    double crown_param = 0;    // drawing only
    std::uint8_t foliage = 0;  // 1 for crown primitives, 0 for the trunk
    std::uint8_t capped = 0;   // drawing only
    double trunk_param = 0;    // drawing only
    bool operator==(const TreePrim&) const = default;
};

// A tapered capsule of one polyline segment.
struct TreeCapsule {
    TreeVec a, b;
    double ra = 0, rb = 0;
    std::int32_t branch = 0;  // index of its branch
    double start = 0;         // polyline length from the branch's first point to a
    bool operator==(const TreeCapsule&) const = default;
};

struct TreeModel {
    std::int32_t kind = 0;        // 1..14
    std::int32_t variant = 0;     // 0..2 detailed, 0 simple
    double unit_height = 1.0;     // 1.0 simple, 20.0 detailed
    std::vector<TreeBranch> branches;
    std::vector<TreeCard> cards;  // detailed models only
    std::vector<TreePrim> prims;  // simple models only
    // Derived by build_geometry.
    std::vector<TreeCapsule> capsules;
    std::vector<double> branch_lengths;
    TreeVec voxel_lo;
    double voxel_cell = 0;
    std::array<std::int32_t, 3> voxel_n{0, 0, 0};
    std::vector<std::uint8_t> voxels;  // index ix + nx*(iz + nz*iy)
    double part_cell = 0;
    TreeVec part_lo;
    std::array<std::int32_t, 3> part_n{0, 0, 0};
    std::vector<std::vector<std::uint32_t>> part_cells;  // capsule indices, ascending
    double radius = 0;
    double height = 0;

    // Fills the derived members from unit_height, branches, cards and prims.
    // Defined with the model geometry step.
    void build_geometry();
    // Whether the foliage voxel holding model-space point p is leafy.
    bool leaf_at(const TreeVec& p) const;
    // Capsule indices of the part cell holding p, or null outside the grid.
    const std::vector<std::uint32_t>* parts_in_cell(const TreeVec& p) const;

    bool operator==(const TreeModel&) const;
};

}  // namespace kvo
