/*
 * Blends two quaternions along the shorter arc, weighting each by a sine of the angle between
 * them, or linearly when they nearly coincide.
 */
#include "engine/math.hpp"

#include <algorithm>

namespace godot {

Quaternion Quaternion::slerp(const Quaternion& to, float weight) const {
    // Worked in double: the f32 result then stays unit to within its own rounding.
    double cosom = double(x) * to.x + double(y) * to.y + double(z) * to.z + double(w) * to.w;
    double tx = to.x, ty = to.y, tz = to.z, tw = to.w;
    if (cosom < 0.0) {
        cosom = -cosom;
        tx = -tx, ty = -ty, tz = -tz, tw = -tw;
    }
    const double t = weight;
    double scale0 = 1.0 - t, scale1 = t;
    // Nearly parallel inputs would divide by a sine close to zero, so they keep the linear
    // weights. With omega at 90 degrees and t = 0.5, both weights come to about 0.707.
    if (1.0 - cosom > 1e-5) {
        const double omega = std::acos(std::min(cosom, 1.0));
        const double sinom = std::sin(omega);
        scale0 = std::sin((1.0 - t) * omega) / sinom;
        scale1 = std::sin(t * omega) / sinom;
    }
    return Quaternion(static_cast<float>(scale0 * x + scale1 * tx), static_cast<float>(scale0 * y + scale1 * ty),
                      static_cast<float>(scale0 * z + scale1 * tz), static_cast<float>(scale0 * w + scale1 * tw));
}

}  // namespace godot
