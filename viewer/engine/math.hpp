#pragma once
// The engine's small vector types: Vector3 (three f32) and Quaternion
// (x, y, z, w as f32, the identity by default).
#include <cmath>

#include "engine/gdextension.hpp"

namespace godot {

struct ZMB_ENGINE_API Vector3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;

    constexpr Vector3() = default;
    constexpr Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    constexpr Vector3 operator+(const Vector3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Vector3 operator-(const Vector3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Vector3 operator-() const { return {-x, -y, -z}; }
    constexpr Vector3 operator*(float s) const { return {x * s, y * s, z * s}; }
    constexpr Vector3 operator/(float s) const { return {x / s, y / s, z / s}; }
    Vector3& operator+=(const Vector3& o) { return *this = *this + o; }
    Vector3& operator-=(const Vector3& o) { return *this = *this - o; }
    constexpr bool operator==(const Vector3& o) const = default;

    constexpr float dot(const Vector3& o) const { return x * o.x + y * o.y + z * o.z; }
    float length() const { return std::sqrt(dot(*this)); }
};

struct ZMB_ENGINE_API Quaternion {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;

    constexpr Quaternion() = default;
    constexpr Quaternion(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}

    constexpr Quaternion operator+(const Quaternion& o) const { return {x + o.x, y + o.y, z + o.z, w + o.w}; }
    constexpr Quaternion operator-(const Quaternion& o) const { return {x - o.x, y - o.y, z - o.z, w - o.w}; }
    constexpr Quaternion operator-() const { return {-x, -y, -z, -w}; }
    constexpr Quaternion operator*(float s) const { return {x * s, y * s, z * s, w * s}; }
    constexpr bool operator==(const Quaternion& o) const = default;

    constexpr float dot(const Quaternion& o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }
    float length() const { return std::sqrt(dot(*this)); }

    // Spherical interpolation towards `to` by `weight` along the shorter arc
    // (the target is negated when the dot product is negative). Within 1e-5 of
    // parallel (1 - cos <= 1e-5) it blends linearly instead. Inputs are not
    // normalised: unit inputs give a unit result, others are left as they are.
    Quaternion slerp(const Quaternion& to, float weight) const;
};

}  // namespace godot
