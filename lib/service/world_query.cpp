/*
 * Meets a segment with the plane z = 0 by linear interpolation, after rejecting unusable
 * endpoints.
 */
#include "service/world_query.hpp"

#include <cmath>

namespace kvo::world_service {

namespace {

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

std::optional<RayHit> flat_raycast(const Vec3& from, const Vec3& to) {
    if (!finite(from) || !finite(to)) return std::nullopt;
    if (!(from.z < 0 && to.z >= 0)) return std::nullopt;
    // The sign test keeps the divisor below zero; from.z = -2 and to.z = 6 give t = 0.25.
    const double t = from.z / (from.z - to.z);
    return RayHit{t, vec3(from.x + t * (to.x - from.x), from.y + t * (to.y - from.y), 0.0), vec3(0, 0, -1),
                  "ground"};
}

}  // namespace kvo::world_service
