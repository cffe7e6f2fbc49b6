/*
 * Turns plane coordinates into packed 64-bit hash keys and vets region geometry before it is used.
 * Both key builders pack two 32-bit halves, one from half-metre rounding, the other from integer
 * cells that cell_of yields. The functions share no state; the readers replace bad input with
 * empty lists or NaN.
 */
#include "traffic/traffic_common.hpp"

#include <cmath>
#include <limits>

namespace kvo {

namespace {

// lround kept inside the 32-bit range the key holds; region geometry is
// checked to stay far inside it, this only keeps odd callers defined.
std::uint32_t round_half_cell(double v) {
    const double w = 2.0 * v;
    if (!std::isfinite(w)) return 0;
    const double lim = 2147483647.0;
    // Clamping comes before lround because long may be only 32 bits wide. For example, v = 1.2
    // gives w = 2.4 and r = 2, while v = -0.25 gives -1, stored as 0xFFFFFFFF.
    const long r = std::lround(std::fmax(-lim, std::fmin(lim, w)));
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(r));
}

}  // namespace

std::int64_t lane_node_key(double x, double y) {
    const std::uint64_t hi = round_half_cell(x);
    const std::uint64_t lo = round_half_cell(y);
    return static_cast<std::int64_t>((hi << 32) | lo);
}

std::int64_t cell_key(std::int64_t cx, std::int64_t cy) {
    const std::uint64_t hi = static_cast<std::uint32_t>(cx);
    // Narrowing first matters for negatives: -1 widened directly would set all 64 bits and wipe
    // out hi in the OR.
    const std::uint64_t lo = static_cast<std::uint32_t>(cy);
    return static_cast<std::int64_t>((hi << 32) | lo);
}

std::int64_t cell_of(double v, double size) {
    // Floor keeps cells equally wide across zero: v = -3 with size 10 gives -1, where truncation
    // would give 0.
    const double c = std::floor(v / size);
    if (!std::isfinite(c)) return 0;
    const double lim = 4611686018427387904.0;  // 2^62
    return static_cast<std::int64_t>(std::fmax(-lim, std::fmin(lim, c)));
}

SegmentNearest nearest_on_segment(double px, double py, double ax, double ay, double bx, double by) {
    const double ex = bx - ax;
    const double ey = by - ay;
    const double len2 = ex * ex + ey * ey;
    double t = 0.0;
    if (len2 > 0.0) {
        t = ((px - ax) * ex + (py - ay) * ey) / len2;
        // Written negated so that a NaN t also becomes 0.
        if (!(t > 0.0)) t = 0.0;
        if (t > 1.0) t = 1.0;
    }
    const double qx = ax + t * ex;
    const double qy = ay + t * ey;
    return {t, std::hypot(px - qx, py - qy)};
}

bool read_polyline(const std::vector<float>& flat, std::vector<double>& xs, std::vector<double>& ys) {
    xs.clear();
    ys.clear();
    const std::size_t n = flat.size() / 2;
    xs.reserve(n);
    ys.reserve(n);
    double length = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double x = flat[2 * k];
        const double y = flat[2 * k + 1];
        if (!std::isfinite(x) || !std::isfinite(y) || std::hypot(x, y) > kMaxGeometryDistance) {
            xs.clear();
            ys.clear();
            return false;
        }
        // Must run before the push, while back() is still the previous point.
        if (k > 0) length += std::hypot(x - xs.back(), y - ys.back());
        xs.push_back(x);
        ys.push_back(y);
    }
    if (length > kMaxLineLength) {
        xs.clear();
        ys.clear();
        return false;
    }
    return true;
}

std::vector<double> read_heights(const std::vector<double>& heights, std::size_t count) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With a different count, heights cannot be matched to points, so none are kept.
    if (heights.size() != count) return std::vector<double>(count, nan);
    std::vector<double> out(heights);
    for (double& h : out)
        if (!std::isfinite(h)) h = nan;
    return out;
}

}  // namespace kvo
