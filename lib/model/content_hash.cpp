/*
 * Hashes a byte string in one pass through two 64-bit lanes, which are then mixed into 16 output
 * bytes, and converts such hashes to and from hexadecimal text. The results are stored in files,
 * so changing a constant, a step or the byte order makes existing hashes mismatch.
 */
#include "model/content_hash.hpp"

namespace kvo {

namespace {
constexpr std::uint64_t kPrime = 0x100000001b3ull;

inline std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
// k must lie in 1..63, since a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t v, int k) { return (v << k) | (v >> (64 - k)); }
}  // namespace

Hash128 compute_content_hash(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t n = static_cast<std::uint64_t>(size);
    std::uint64_t a = 0xcbf29ce484222325ull;
    // The length enters this lane at the start and the other one at the end.
    std::uint64_t b = n ^ 0x84222325cbf29ce4ull;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = data[i];
        a = (a ^ c) * kPrime;
        const std::uint64_t t = static_cast<std::uint8_t>(c ^ 0x5c);
        b = rotl((t ^ b) * kPrime, 5);
    }
    const std::uint64_t h1 = mix(n ^ a);
    // The second half also takes in h1, so it depends on both lanes.
    const std::uint64_t h2 = mix(b + h1);
    Hash128 out{};
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h1 >> (56 - 8 * i));
        out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(h2 >> (56 - 8 * i));
    }
    return out;
}

std::string hash_to_hex(const Hash128& h) {
    static const char digits[] = "0123456789abcdef";
    std::string s(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        s[2 * i] = digits[h[i] >> 4];
        s[2 * i + 1] = digits[h[i] & 15];
    }
    return s;
}

bool hash_from_hex(std::string_view text, Hash128& out) {
    if (text.size() != 32) return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Hash128 h{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        h[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    // Assigned only after all 32 digits have passed, so a failed parse leaves out unchanged.
    out = h;
    return true;
}

}  // namespace kvo
