#pragma once
// The entry of a segment into one convex part given by its bounding planes.
// The world raycast (static solids) and the host's world questions (the
// solids of posed entities) both clip through this one function, so both
// answer a segment against a part the same way, to the last bit.
//
// Frame: any; the planes and the segment share it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "geometry/plane.hpp"
#include "geometry/vec.hpp"
#include "structures/solid_source.hpp"

namespace kvo {

struct HullEntry {
    double t = 0.0;  // fraction of the segment, 0…1
    // The normal of the plane entered through, as stored (not made unit);
    // -d when the segment starts inside the part.
    Vec3 normal;
};

namespace detail {

template <class P>
std::optional<HullEntry> enter_planes(std::span<const P> planes, const Vec3& p0, const Vec3& d, std::uint64_t* tests) {
    double enter = 0.0, leave = 1.0;
    Vec3 normal = -d;
    for (const Plane& pl : planes) {
        if (tests) ++*tests;
        const Vec3 n = vec3(pl.nx, pl.ny, pl.nz);
        const double den = dot(n, d);
        const double dist = pl.d - dot(n, p0);
        if (std::fabs(den) < 1e-12) {
            if (dist < 0.0) return std::nullopt;  // parallel and outside
            continue;
        }
        const double t = dist / den;
        if (den < 0.0) {
            if (t > enter) {
                enter = t;
                normal = n;
            }
        } else {
            leave = std::min(leave, t);
        }
        if (enter > leave) return std::nullopt;
    }
    return HullEntry{enter, normal};
}

}  // namespace detail

// Where the segment p0 + t d, t in 0…1, first lies inside every plane
// (n . p <= d for each), and the plane it crosses there; none when it misses
// the part. A plane the segment runs parallel to (|n . d| < 1e-12) is passed
// when p0 lies inside it and misses the part otherwise. No planes: the whole
// segment is inside (t 0). Planes are looked at in order up to the first that
// shows a miss; `tests`, when given, is raised by one for each looked at.
// The same clip for bare planes and for the solids' planes with their faces.
inline std::optional<HullEntry> enter_hull(std::span<const Plane> planes, const Vec3& p0, const Vec3& d,
                                           std::uint64_t* tests = nullptr) {
    return detail::enter_planes(planes, p0, d, tests);
}
inline std::optional<HullEntry> enter_hull(std::span<const HullPlane> planes, const Vec3& p0, const Vec3& d,
                                           std::uint64_t* tests = nullptr) {
    return detail::enter_planes(planes, p0, d, tests);
}

}  // namespace kvo
