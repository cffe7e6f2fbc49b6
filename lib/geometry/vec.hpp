#pragma once
// The vector of the local frame and its operators: every folder that works
// with 3-D points (solid parts, bridge decks, rock models, building hulls,
// the session protocol's positions and forces) uses these, so a dot product
// or a cross product is computed the same way, in the same order of
// operations, everywhere. The wire reads and writes it as the JSON array
// [x, y, z]. (The tree models work y-up in their own frame and keep their
// own TreeVec.)
#include <array>
#include <cmath>

namespace kvo {

// A point or direction of the local frame: north, east and down in metres.
struct Vec3 {
    double x = 0.0;  // north
    double y = 0.0;  // east
    double z = 0.0;  // down

    bool operator==(const Vec3&) const = default;
};

inline Vec3 vec3(double x, double y, double z) { return Vec3{x, y, z}; }

inline Vec3 operator+(const Vec3& a, const Vec3& b) { return vec3(a.x + b.x, a.y + b.y, a.z + b.z); }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return vec3(a.x - b.x, a.y - b.y, a.z - b.z); }
inline Vec3 operator-(const Vec3& a) { return vec3(-a.x, -a.y, -a.z); }
inline Vec3 operator*(const Vec3& a, double k) { return vec3(a.x * k, a.y * k, a.z * k); }
inline Vec3 operator*(double k, const Vec3& a) { return a * k; }

inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return vec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
inline double length(const Vec3& a) { return std::sqrt(dot(a, a)); }

// v rotated by the quaternion q = [w, x, y, z] (the wire's quaternion type),
// or by its conjugate when `inverse` is set. q is used as given (not
// normalised), so only a unit quaternion keeps lengths.
inline Vec3 rotate(const std::array<double, 4>& q, const Vec3& v, bool inverse) {
    const double w = q[0];
    const double s = inverse ? -1.0 : 1.0;
    const Vec3 u{s * q[1], s * q[2], s * q[3]};
    const Vec3 t = 2.0 * cross(u, v);
    return v + w * t + cross(u, t);
}

}  // namespace kvo
