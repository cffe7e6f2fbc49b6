#pragma once
// Per-cell determinism: everything placed per grid cell draws its numbers from
// the cell's indices and a seed constant, never from a stored random state, so
// every process and thread derives the same objects for the same cell.
#include <cstdint>

namespace kvo {

// Uniform number in [0, 1), a multiple of 2^-24, for cell (i, j) and a seed.
// The lowbias32 finaliser over the mixed indices; value_noise hashes its
// lattice corners the same way, so a seed must not be shared between a noise
// field and a cell draw meant to be independent of it.
inline double hash01(std::int32_t i, std::int32_t j, std::uint32_t seed) {
    std::uint32_t h = (static_cast<std::uint32_t>(j) * 0xD8163841u) ^ (seed * 0xCB1AB31Fu) ^
                      (static_cast<std::uint32_t>(i) * 0x8DA6B343u);
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return static_cast<double>(h >> 8) * (1.0 / 16777216.0);
}

// Smooth, domain-warped density field in metres (x and z as WorldPatch::cover_at
// takes them); 0.5 on average, bounded to -0.305..1.305, mostly within 0..1.
double forest_density(double x, double z);

}  // namespace kvo
