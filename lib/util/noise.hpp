#pragma once
// Lattice value noise and the chunk-lattice snap. Pure functions: no tables,
// no allocation, only integer mixing, so they can run per cell on any thread.
#include <cmath>
#include <cstdint>
#include <limits>

namespace kvo {

namespace detail {
// Floor of x as a lattice index; non-finite or out-of-range values are pinned
// instead of overflowing the conversion.
template <class Int>
inline Int lattice_floor(double x) {
    double f = std::floor(x);
    if (!(f >= static_cast<double>(std::numeric_limits<Int>::min()))) return std::isnan(f) ? 0 : std::numeric_limits<Int>::min();
    if (!(f < -static_cast<double>(std::numeric_limits<Int>::min()))) return std::numeric_limits<Int>::max();
    return static_cast<Int>(f);
}

inline double corner32(std::uint32_t i, std::uint32_t j, std::uint32_t seed) {
    std::uint32_t v = (seed * 0xcb1ab31fu) ^ (i * 0x8da6b343u) ^ (j * 0xd8163841u);
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    return static_cast<double>(((v >> 8) ^ (v >> 24)) & 0xffffffu) * (1.0 / 16777216.0);  // 24 bits over 2^24
}

inline double corner64(std::uint64_t i, std::uint64_t j, std::uint64_t seed) {
    std::uint64_t v = seed ^ (i * 0x9e3779b97f4a7c15ull) ^ (j * 0xc2b2ae3d27d4eb4full);
    v ^= v >> 31;
    v *= 0xbf58476d1ce4e5b9ull;
    return static_cast<double>(((v >> 11) ^ (v >> 40)) & ((1ull << 53) - 1)) * (1.0 / 9007199254740992.0);  // 2^53
}

// Value noise over the 64-bit hashed lattice with the whole 64-bit seed word:
// value_noise64 passes its seed as it is, cover_value_noise in the upper half.
inline double lattice_noise64(double x, double y, std::uint64_t seed) {
    const double fx0 = std::floor(x), fy0 = std::floor(y);
    double fx = x - fx0, fy = y - fy0;
    if (!(fx >= 0 && fx <= 1)) fx = 0;  // non-finite or beyond the lattice range
    if (!(fy >= 0 && fy <= 1)) fy = 0;
    const auto i = static_cast<std::uint64_t>(lattice_floor<std::int64_t>(x));
    const auto j = static_cast<std::uint64_t>(lattice_floor<std::int64_t>(y));
    const double sx = fx * fx * (3 - 2 * fx);
    const double sy = fy * fy * (3 - 2 * fy);
    const double h00 = corner64(i, j, seed), h10 = corner64(i + 1, j, seed);
    const double h01 = corner64(i, j + 1, seed), h11 = corner64(i + 1, j + 1, seed);
    return (h00 * (1 - sx) + h10 * sx) * (1 - sy) + (h01 * (1 - sx) + h11 * sx) * sy;
}
}  // namespace detail

// The 32-bit lattice hash of value_noise at corner (i, j); exposed for tests
// and for callers that need the raw corner value.
inline double value_noise_corner(std::int32_t i, std::int32_t j, std::uint32_t seed) {
    return detail::corner32(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), seed);
}

// Value noise in [0, 1) over a 32-bit hashed lattice, smoothstep-interpolated.
inline double value_noise(double x, double y, std::uint32_t seed) {
    const std::int32_t ix = detail::lattice_floor<std::int32_t>(x);
    const std::int32_t iy = detail::lattice_floor<std::int32_t>(y);
    double fx = x - ix, fy = y - iy;
    if (!(fx >= 0 && fx <= 1)) fx = 0;  // non-finite or beyond the lattice range
    if (!(fy >= 0 && fy <= 1)) fy = 0;
    const double sx = fx * fx * (3 - 2 * fx);
    const double sy = fy * fy * (3 - 2 * fy);
    const auto ux = static_cast<std::uint32_t>(ix), uy = static_cast<std::uint32_t>(iy);
    const double h00 = detail::corner32(ux, uy, seed), h10 = detail::corner32(ux + 1, uy, seed);
    const double h01 = detail::corner32(ux, uy + 1, seed), h11 = detail::corner32(ux + 1, uy + 1, seed);
    const double a = h00 + (h10 - h00) * sx;
    const double b = h01 + (h11 - h01) * sx;
    return a + (b - a) * sy;
}

// The 64-bit lattice hash of value_noise64 at corner (i, j).
inline double value_noise64_corner(std::int64_t i, std::int64_t j, std::uint32_t seed) {
    return detail::corner64(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j), seed);
}

// Value noise in [0, 1) over a 64-bit hashed lattice; not interchangeable with value_noise.
inline double value_noise64(double x, double y, std::uint32_t seed) { return detail::lattice_noise64(x, y, seed); }

// Nearest multiple of the 960 m chunk size, halves rounded away from zero.
inline double snap_to_chunk(double x) { return std::round(x / 960.0) * 960.0; }

}  // namespace kvo
