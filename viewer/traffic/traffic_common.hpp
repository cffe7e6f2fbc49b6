#pragma once
// What the cars and the trains share: their random source, the 0.5 m node
// key, small plane helpers, and the reading of region geometry, which may come
// from a remote server's chunks and is therefore checked point by point.
//
// Frame: region-local metres, x north, y east.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/xoshiro.hpp"

namespace kvo {

// Cars and trains each start from fixed words on every publish and advance
// only where their simulation draws, so the same calls replay the same traffic.
using TrafficRng = Xoshiro256;

// Key of the 0.5 m cell of (x, y): lround(2x) as a 32-bit value in the high
// half, the low 32 bits of lround(2y) in the low half (halves round away from
// zero). Built in unsigned arithmetic; a non-finite coordinate counts as 0.
std::int64_t lane_node_key(double x, double y);

// The node of the 0.5 m cell of (x, y): looked up in `keys`, or appended to
// `nodes` with that point (a node keeps the first point of its cell).
template <class Node>
std::int32_t node_of_cell(std::unordered_map<std::int64_t, std::int32_t>& keys, std::vector<Node>& nodes, double x,
                          double y) {
    const auto [it, fresh] = keys.try_emplace(lane_node_key(x, y), static_cast<std::int32_t>(nodes.size()));
    if (fresh) {
        Node node;
        node.x = x;
        node.y = y;
        nodes.push_back(std::move(node));
    }
    return it->second;
}

// One 64-bit key for the integer cell (cx, cy) of a spatial index, injective
// for cells within the signed 32-bit range (region geometry is checked to lie
// within 1e8 m, so cells of 10 m or more always are).
std::int64_t cell_key(std::int64_t cx, std::int64_t cy);
// floor(v / size) as an integer cell; a non-finite v counts as cell 0.
std::int64_t cell_of(double v, double size);

struct TrafficPoint {
    double x = 0.0;
    double y = 0.0;
};

// Nearest point of the segment a-b to p: the parameter clamped to [0, 1]
// (0 for a zero-length segment) and the distance.
struct SegmentNearest {
    double t = 0.0;
    double distance = 0.0;
};
SegmentNearest nearest_on_segment(double px, double py, double ax, double ay, double bx, double by);

// Geometry read from a region. Points beyond this distance from the origin,
// and lines longer than kMaxLineLength, are left out: no region comes near
// either, and both the lanes and the tracks resample every 8 m, so one long
// record would otherwise become millions of points.
inline constexpr double kMaxGeometryDistance = 1e8;
inline constexpr double kMaxLineLength = 1e5;

// Reads a flat list north, east, ... as floor(n / 2) points into xs, ys.
// False, with both lists empty, when a coordinate is not finite, a point lies
// farther than kMaxGeometryDistance from the origin, or the line is longer
// than kMaxLineLength.
bool read_polyline(const std::vector<float>& flat, std::vector<double>& xs, std::vector<double>& ys);

// One height per point: the given list when it holds exactly `count` values,
// else all NaN; a value that is not finite counts as no height (NaN).
std::vector<double> read_heights(const std::vector<double>& heights, std::size_t count);

}  // namespace kvo
