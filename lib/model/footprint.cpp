/*
 * Geometry on polygons with holes: bounds, containment, nearest edge, area and centroid. contains
 * rejects by the stored bounds first, and nearest_edge calls contains for points on an edge, so
 * update_bounds must have run after the last change to the rings. The edge loops start with p at
 * the last point, which closes each ring without a repeated first point.
 */
#include "model/footprint.hpp"

#include <cmath>
#include <cstddef>

namespace kvo {

void Footprint::update_bounds() {
    // Inverted limits: with no points they stay so, and contains then rejects every point.
    min_x = 1e18;
    max_x = -1e18;
    min_y = 1e18;
    max_y = -1e18;
    for (const auto& ring : rings) {
        if (ring.size() < 2) continue;
        for (std::size_t i = 0; i + 1 < ring.size(); i += 2) {
            const double x = ring[i], y = ring[i + 1];
            if (x < min_x) min_x = x;
            if (x > max_x) max_x = x;
            if (y < min_y) min_y = y;
            if (y > max_y) max_y = y;
        }
    }
}

bool Footprint::contains(double x, double y) const {
    // Written as negated comparisons so a NaN point is outside.
    if (!(x >= min_x && x <= max_x && y >= min_y && y <= max_y)) return false;
    bool inside = false;
    for (const auto& ring : rings) {
        const std::size_t pts = ring.size() / 2;
        if (pts == 0) continue;
        std::size_t p = pts - 1;
        for (std::size_t i = 0; i < pts; p = i++) {
            const double xi = ring[2 * i], yi = ring[2 * i + 1];
            const double xp = ring[2 * p], yp = ring[2 * p + 1];
            // Counts edges crossed going towards greater y. Having one strict test for both ends
            // counts a shared corner once and rules out xp == xi, so the division is sound. In a
            // 10 m square with a hole from 4 to 6, the point (5, 5) crosses at 6 and at 10: two
            // flips, outside.
            if ((x < xi) != (x < xp) && y < yi + (x - xi) * (yp - yi) / (xp - xi)) inside = !inside;
        }
    }
    return inside;
}

double Footprint::nearest_edge(double x, double y, double& dir_x, double& dir_y) const {
    double best = -1.0;  // squared distance of the closest point so far
    double cx = 0, cy = 0, ex = 0, ey = 0;
    for (const auto& ring : rings) {
        const std::size_t pts = ring.size() / 2;
        if (pts == 0) continue;
        std::size_t p = pts - 1;
        for (std::size_t i = 0; i < pts; p = i++) {
            const double ax = ring[2 * p], ay = ring[2 * p + 1];
            const double vx = ring[2 * i] - ax, vy = ring[2 * i + 1] - ay;
            const double len2 = vx * vx + vy * vy;
            // Skips edges too short to give a direction, such as those between repeated points.
            if (!(len2 >= 1e-9)) continue;
            double t = ((x - ax) * vx + (y - ay) * vy) / len2;
            // Clamping t keeps the closest point on the segment instead of on the line through it.
            if (!(t > 0)) t = 0;
            if (t > 1) t = 1;
            const double px = ax + t * vx, py = ay + t * vy;
            const double d2 = (px - x) * (px - x) + (py - y) * (py - y);
            if (best < 0 || d2 < best) {
                best = d2;
                cx = px;
                cy = py;
                ex = vx;
                ey = vy;
            }
        }
    }
    // The direction outputs are left untouched here.
    if (best < 0) return 1e9;
    const double d = std::sqrt(best);
    if (d > 1e-6) {
        dir_x = (cx - x) / d;
        dir_y = (cy - y) / d;
    } else {
        // On the edge the offset has no usable direction, so a perpendicular of the edge is taken.
        // Either winding is possible, so a probe 0.01 m along it decides whether to flip it
        // outwards.
        const double len = std::sqrt(ex * ex + ey * ey);
        dir_x = ey / len;
        dir_y = -ex / len;
        if (contains(x + dir_x * 0.01, y + dir_y * 0.01)) {
            dir_x = -dir_x;
            dir_y = -dir_y;
        }
    }
    return d;
}

namespace {
double ring_area(const std::vector<float>& ring) {
    const std::size_t pts = ring.size() / 2;
    if (pts == 0) return 0.0;
    double s = 0.0;
    std::size_t p = pts - 1;
    for (std::size_t i = 0; i < pts; p = i++)
        s += static_cast<double>(ring[2 * p]) * ring[2 * i + 1] - static_cast<double>(ring[2 * i]) * ring[2 * p + 1];
    // The sign of the sum depends on the winding, which is dropped so that holes subtract either
    // way round.
    return std::fabs(s) * 0.5;
}
}  // namespace

double Footprint::area() const {
    if (rings.empty()) return 0.0;
    double a = ring_area(rings[0]);
    for (std::size_t r = 1; r < rings.size(); ++r) a -= ring_area(rings[r]);
    return a;
}

void Footprint::centroid(double& x, double& y) const {
    x = 0.0;
    y = 0.0;
    if (rings.empty()) return;
    const auto& ring = rings[0];
    const std::size_t pts = ring.size() / 2;
    if (pts < 3) return;
    // Working relative to the first point keeps the products small and limits rounding far from
    // the origin.
    const double x0 = ring[0], y0 = ring[1];
    double sum = 0, sx = 0, sy = 0;
    std::size_t p = pts - 1;
    for (std::size_t i = 0; i < pts; p = i++) {
        const double px = ring[2 * p] - x0, py = ring[2 * p + 1] - y0;
        const double qx = ring[2 * i] - x0, qy = ring[2 * i + 1] - y0;
        const double c = px * qy - py * qx;
        sum += c;
        sx += (px + qx) * c;
        sy += (py + qy) * c;
    }
    // An outline with almost no area would divide by nearly zero; its first point stands in.
    if (std::fabs(sum) < 1e-9) {
        x = x0;
        y = y0;
        return;
    }
    // sum is twice the signed area, so 3 * sum is the usual 6A and the winding cancels. A 2 m
    // square from (0, 0) has sum 8 and sx 24, giving x = 1.
    x = x0 + sx / (3 * sum);
    y = y0 + sy / (3 * sum);
}

}  // namespace kvo
