#pragma once
// Polyline ribbons: closed rings covering a band of a given half width around
// a polyline, with mitred joints. Water lines that must become areas go through
// here (in grid units for the far ground, in metres for the map stages).
#include <vector>

namespace kvo {

// A point of the plane, in the caller's units.
struct Point2 {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Point2&) const = default;
};

// The rings, in the order closed, that cover the band of half width
// `half_width` around `line`. A joint's miter is capped at twice the half
// width; where an offset side would run backwards along a segment, that
// segment becomes a piece of its own. Fewer than two points give no ring.
std::vector<std::vector<Point2>> polyline_ribbon(const std::vector<Point2>& line, double half_width);

}  // namespace kvo
