#pragma once
// xoshiro256**: four words of state and nothing else, so a copied state
// replays the same draws. The tree generators and the viewer's traffic draw
// from it; each seeds or sets its own words.
#include <cstdint>

namespace kvo {

struct Xoshiro256 {
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;

    std::uint64_t next() {
        const std::uint64_t result = rotl(s1 * 5, 7) * 9;
        const std::uint64_t t = s1 << 17;
        s2 ^= s0;
        s3 ^= s1;
        s1 ^= s2;
        s0 ^= s3;
        s2 ^= t;
        s3 = rotl(s3, 45);
        return result;
    }
    // The top 53 bits of next() as an exact double in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    bool operator==(const Xoshiro256&) const = default;

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
};

}  // namespace kvo
