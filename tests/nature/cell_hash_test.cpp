/*
 * Checks the cell hash and the forest density bit for bit against a second implementation in
 * Python, then against fixed limits. The C++ side writes its queries as text lines, one Python run
 * answers each with one line, and the answers are read back in the same order. Doubles travel as
 * hex floats, so the comparison needs no tolerance. Further tests pin the output range, the
 * agreement with the value noise lattice, the hashing of negative indices and equal results on
 * several threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/noise.hpp"
#include "nature/cell_hash.hpp"
#include "testing/test_support.hpp"

namespace {

// An independent statement of the cell hash, the value noise over it and the
// forest density; prints each value as a float hex string.
const char* kReference = R"PY(
import sys, math
M = 0xFFFFFFFF
def hash01(i, j, s):
    h = ((j * 0xD8163841) ^ (s * 0xCB1AB31F) ^ (i * 0x8DA6B343)) & M
    h ^= h >> 16; h = (h * 0x7FEB352D) & M
    h ^= h >> 15; h = (h * 0x846CA68B) & M
    h ^= h >> 16
    return (h >> 8) * 2.0 ** -24
def wrap(v):
    v &= M
    return v - (1 << 32) if v >= 1 << 31 else v
def noise(x, z, s):
    ix = math.floor(x); iz = math.floor(z)
    fx = x - ix; fz = z - iz
    sx = fx * fx * (3 - 2 * fx); sz = fz * fz * (3 - 2 * fz)
    c00 = hash01(ix, iz, s); c10 = hash01(ix + 1, iz, s)
    c01 = hash01(ix, iz + 1, s); c11 = hash01(ix + 1, iz + 1, s)
    p = c00 + (c10 - c00) * sx; q = c01 + (c11 - c01) * sx
    return p + (q - p) * sz
def density(x, z):
    wx = noise(x / 90, z / 90, 126); wz = noise(x / 90, z / 90, 127)
    X = (wx - 0.5) * 120 + x; Z = (wz - 0.5) * 120 + z
    e = noise((0.891 * X + 0.454 * Z) / 140, (0.891 * Z - 0.454 * X) / 140, 122)
    f = noise((0.819 * X - 0.574 * Z) / 47, (0.819 * Z + 0.574 * X) / 47, 128)
    d = noise(0.25 * x, 0.25 * z, 129)
    return (d - 0.5) * 0.36 + (1.25 * (0.7 * (e - 0.5) + 0.3 * (f - 0.5)) + 0.5)
for line in sys.stdin:
    w = line.split()
    if w[0] == 'h':
        print(hash01(int(w[1]), int(w[2]), int(w[3])).hex())
    else:
        print(density(float.fromhex(w[1]), float.fromhex(w[2])).hex())
)PY";

std::string hex(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

double from_hex(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

TEST(CellHash, MatchesPythonReference) {
    struct H {
        std::int32_t i, j;
        std::uint32_t s;
    };
    // Both ends of the 32-bit range are in the table. The smallest int is written as -2147483647 -
    // 1 because 2147483648 does not fit an int.
    std::vector<H> hashes = {{0, 0, 0},      {0, 0, 1},          {1, 0, 1},        {0, 1, 1},
                             {-1, 0, 7},     {0, -1, 7},         {-1, -1, 130},    {12345, -678, 131},
                             {2147483647, -2147483647 - 1, 4294967295u},            {-2147483647 - 1, 2147483647, 8},
                             {400, 400, 139}, {-3, 17, 5},       {99999, 1, 4},    {5, 5, 3}};
    // The seed product is unsigned and wraps modulo 2^32, while i and j stay within int: k = 39
    // gives i = 158841 and j = -4084400.
    for (int k = 0; k < 40; ++k) hashes.push_back({k * 7919 - 150000, -k * 104729 + 31, static_cast<std::uint32_t>(k * 2654435761u)});
    // -1e-9 must floor to lattice cell -1, where truncation would give 0; -90 falls exactly on a
    // node of the 90 m lattice.
    std::vector<std::pair<double, double>> points = {{0, 0},          {1e-9, -1e-9},   {12.5, -7.25},  {-1234.567, 89.01},
                                                     {4999.9, 4999.9}, {-90, -90},     {90, 140},      {3.3, 47},
                                                     {-1e5, 2.5e5},   {250000.125, -333333.5}};
    for (int k = 0; k < 40; ++k) points.push_back({k * 37.77 - 700, 1500 - k * 53.3});

    std::ostringstream in;
    for (const H& h : hashes) in << "h " << h.i << ' ' << h.j << ' ' << h.s << '\n';
    for (const auto& p : points) in << "d " << hex(p.first) << ' ' << hex(p.second) << '\n';
    const auto r = zwtest::run_python(kReference, {}, in.str());
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    std::string line;
    // The answers carry no key, so these loops must run in the order in which the queries were
    // written.
    for (const H& h : hashes) {
        ASSERT_TRUE(std::getline(out, line));
        EXPECT_EQ(kvo::hash01(h.i, h.j, h.s), from_hex(line)) << h.i << ' ' << h.j << ' ' << h.s;
    }
    for (const auto& p : points) {
        ASSERT_TRUE(std::getline(out, line));
        // Equality is exact, so even regrouping a sum in forest_density can change the last bit
        // and fail here.
        EXPECT_EQ(kvo::forest_density(p.first, p.second), from_hex(line)) << p.first << ' ' << p.second;
    }
}

TEST(CellHash, RangeAndCornerCases) {
    EXPECT_EQ(kvo::hash01(0, 0, 0), 0.0);  // the finaliser of 0 is 0
    int asymmetric = 0;
    for (int i = -60; i < 60; ++i) {
        for (int j = -60; j < 60; ++j) {
            const double v = kvo::hash01(i, j, 17);
            ASSERT_GE(v, 0.0);
            // The hash keeps 24 bits, so the largest value is 16777215 / 2^24 and 1.0 is never
            // reached.
            ASSERT_LE(v, 1.0 - std::ldexp(1.0, -24));
            ASSERT_EQ(v * 16777216.0, std::floor(v * 16777216.0));  // a multiple of 2^-24
            // The value noise lattice hashes its corners the same way.
            ASSERT_EQ(v, kvo::value_noise_corner(i, j, 17));
            if (i != j && v != kvo::hash01(j, i, 17)) ++asymmetric;
        }
    }
    // Of the 120 * 120 = 14400 pairs, 280 - 160 = 120 lie on the diagonal, which leaves 14280; the
    // bound of 13800 allows 480 chance matches.
    EXPECT_GT(asymmetric, 14000 - 200);
    // Negative indices hash their two's-complement patterns.
    std::uint32_t h = (0xFFFFFFFFu * 0x8DA6B343u) ^ (7u * 0xCB1AB31Fu);
    // The product with j is left out above because j = 0 adds nothing to the XOR.
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    EXPECT_EQ(kvo::hash01(-1, 0, 7), (h >> 8) * std::ldexp(1.0, -24));
}

TEST(CellHash, ForestDensityRangeSmoothnessAndThreads) {
    const int n = 120;
    std::vector<double> ref(static_cast<std::size_t>(n * n));
    double sum = 0, lo = 1e9, hi = -1e9, max_step = 0;
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            const double x = a * 13.7 - 800, z = b * 11.3 - 650;
            const double v = kvo::forest_density(x, z);
            ref[static_cast<std::size_t>(a * n + b)] = v;
            sum += v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            // The coarse field (without the 4 m detail) moves little over 0.5 m.
            max_step = std::max(max_step, std::fabs(kvo::forest_density(x + 0.5, z) - v));
        }
    }
    // With each noise in [0, 1], the detail adds at most 0.18 and the coarse part 1.25 * 0.5 =
    // 0.625, so the density stays within 0.5 ± 0.805.
    EXPECT_GE(lo, -0.305);
    EXPECT_LE(hi, 1.305);
    EXPECT_NEAR(sum / (n * n), 0.5, 0.06);
    EXPECT_LT(max_step, 0.2);
    // Same values on every thread.
    std::vector<std::thread> pool;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            // Thread t takes rows t, t + 8, t + 16 and so on, and writes only bad[t], so the
            // threads share nothing but the finished, read-only ref.
            for (int a = t; a < n; a += 8)
                for (int b = 0; b < n; ++b)
                    if (kvo::forest_density(a * 13.7 - 800, b * 11.3 - 650) != ref[static_cast<std::size_t>(a * n + b)])
                        ++bad[static_cast<std::size_t>(t)];
        });
    // The counts may be read only after every thread has joined.
    for (auto& th : pool) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[static_cast<std::size_t>(t)], 0);
}

}  // namespace
