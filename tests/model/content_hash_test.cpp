/*
 * Checks the 128-bit content hash by known digests, by equality between the two namespaces that
 * offer it, and against a second implementation run in Python. Digests are compared as hex text,
 * and a round trip through the hex parser ties that text back to the raw value.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "model/content_hash.hpp"
#include "testing/test_support.hpp"

namespace {

TEST(ContentHash, PublishedVectors) {
    EXPECT_EQ(kvo::world_format::hash_hex(kvo::world_format::content_hash(nullptr, 0)),
              "f52a15e9a9b5e89b7232fcf3caa898c4");
    EXPECT_EQ(kvo::world_format::hash_hex(kvo::world_format::content_hash("abc", 3)),
              "9ddd0b206061ad94d9eecb4922e15a9a");
}

TEST(ContentHash, NamespacesAgreeAndHexRoundTrips) {
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // The lengths cover empty input, both sides of an 8-byte word and the last byte of the buffer.
    for (std::size_t n : {0u, 1u, 7u, 8u, 999u, 1000u}) {
        std::span<const std::uint8_t> s(data.data(), n);
        const auto a = kvo::world_format::content_hash(s);
        const auto b = kvo::world_data::content_hash(s);
        EXPECT_EQ(a, b);
        kvo::Hash128 back{};
        ASSERT_TRUE(kvo::hash_from_hex(kvo::world_format::hash_hex(a), back));
        EXPECT_EQ(back, a);
    }
    kvo::Hash128 h{};
    EXPECT_FALSE(kvo::hash_from_hex("xyz", h));
    // This one has the right length of 32 and fails only on its last digit, whereas "xyz" is also
    // too short.
    EXPECT_FALSE(kvo::hash_from_hex(std::string(31, 'a') + "g", h));
}

TEST(ContentHash, MatchesIndependentPythonReference) {
    auto r = zwtest::run_python(R"(
import sys
M = (1 << 64) - 1
def mix(z):
    z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & M
    z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & M
    return z ^ (z >> 31)
def h(data):
    n = len(data); a = 0xcbf29ce484222325; b = n ^ 0x84222325cbf29ce4
    for c in data:
        a = ((a ^ c) * 0x100000001b3) & M
        t = (c ^ 0x5c) & 0xff
        v = ((t ^ b) * 0x100000001b3) & M
        b = ((v << 5) | (v >> 59)) & M
    h1 = mix(n ^ a); h2 = mix((b + h1) & M)
    return h1.to_bytes(8, 'big').hex() + h2.to_bytes(8, 'big').hex()
data = sys.stdin.buffer.read()
for n in (0, 1, 2, 100, 4096, len(data)):
    print(h(data[:n]))
)",
                                {}, std::string(5000, '\0'));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string input(5000, '\0');
    std::istringstream in(r.out);
    // The lengths must stay in the order of the script's loop, since output lines are matched by
    // position.
    for (std::size_t n : {0u, 1u, 2u, 100u, 4096u, 5000u}) {
        // Declared inside the loop so that a missing output line compares as empty and fails.
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(kvo::world_format::hash_hex(kvo::world_format::content_hash(input.data(), n)), line) << n;
    }
}

}  // namespace
