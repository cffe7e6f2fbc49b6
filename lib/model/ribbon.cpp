/*
 * Widens a polyline into closed rings by offsetting each point to both sides. Directions per
 * segment come first, then one offset per point, which both sides and adjoining pieces share. A
 * final pass cuts the line wherever an offset side would reverse.
 */
#include "model/ribbon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kvo {

namespace {
Point2 operator+(Point2 a, Point2 b) { return {a.x + b.x, a.y + b.y}; }
Point2 operator-(Point2 a, Point2 b) { return {a.x - b.x, a.y - b.y}; }
Point2 operator*(Point2 a, double s) { return {a.x * s, a.y * s}; }
double dot(Point2 a, Point2 b) { return a.x * b.x + a.y * b.y; }
double length(Point2 a) { return std::hypot(a.x, a.y); }
}  // namespace

std::vector<std::vector<Point2>> polyline_ribbon(const std::vector<Point2>& p, double h) {
    std::vector<std::vector<Point2>> rings;
    const std::size_t n = p.size();
    if (n < 2) return rings;

    // Unit direction per segment; a zero-length segment keeps the previous one.
    std::vector<Point2> d(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const Point2 diff = p[k + 1] - p[k];
        const double len = length(diff);
        if (len > 1e-9)
            d[k] = diff * (1.0 / len);
        else
            d[k] = k == 0 ? Point2{1.0, 0.0} : d[k - 1];
    }

    // Mitred offset per point, the miter capped at twice the half width.
    std::vector<Point2> o(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point2 a = d[i == 0 ? 0 : i - 1];
        const Point2 b = d[std::min(i, n - 2)];
        const Point2 s = a + b;
        const double sl = length(s);
        const Point2 u = sl < 1e-6 ? b : s * (1.0 / sl);  // a line turning back uses its way out
        // The cosine of half the turn; dividing by it keeps the sides h away from the line. A
        // right angle gives 0.707 and an offset of 1.41 h; the cap takes over for turns beyond 120
        // degrees.
        const double c = dot(b, u);
        o[i] = Point2{-u.y, u.x} * (h / std::max(0.5, c));
    }

    std::size_t start = 0;
    auto append_ribbon_side = [&](std::size_t e) {
        if (start >= e) return;
        std::vector<Point2> ring;
        ring.reserve(2 * (e - start + 1));
        for (std::size_t i = start; i <= e; ++i) ring.push_back(p[i] + o[i]);
        // Counts down from e to start without the unsigned index wrapping when start is 0.
        for (std::size_t i = e + 1; i-- > start;) ring.push_back(p[i] - o[i]);
        rings.push_back(std::move(ring));
    };

    for (std::size_t k = 1; k < n; ++k) {
        const Point2 dk = d[k - 1];
        const double left = dot((p[k] + o[k]) - (p[k - 1] + o[k - 1]), dk);
        const double right = dot((p[k] - o[k]) - (p[k - 1] - o[k - 1]), dk);
        if (left <= 0 || right <= 0) {
            // An offset side runs backwards here: this segment stands alone.
            append_ribbon_side(k - 1);
            // With five points and a reversal at k = 2, the rings cover points 0-1, 1-2 and 2-4.
            start = k - 1;
            append_ribbon_side(k);
            start = k;
        }
    }
    // Adds nothing when the last segment already stood alone.
    append_ribbon_side(n - 1);
    return rings;
}

}  // namespace kvo
