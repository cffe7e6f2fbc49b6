/*
 * Checks sha1, base64_encode and ws_accept_key against fixed vectors, and the two hashing
 * functions also against Python. The Python scripts print one result per line in input order and
 * the tests read them back with getline, so both sides must walk the same inputs in the same
 * order. The exit status is asserted first, so a failed script is not reported as wrong digests.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "host/ws_handshake.hpp"
#include "testing/test_support.hpp"

namespace {

using namespace kvo::world_host;

// Writes the high half of each byte first, so 0xa9 becomes "a9".
std::string hex(const std::array<std::uint8_t, 20>& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

TEST(Sha1, StandardVectors) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(sha1(c.input)), c.digest) << c.input.size() << " bytes";
    // The padding edges of one and two blocks against Python's hashlib.
    const auto r = zwtest::run_python(
        "import hashlib\nfor n in (55, 56, 63, 64, 65, 119, 120):\n    print(hashlib.sha1(b'x' * n).hexdigest())\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    // Must match the list in the script. Padding needs at least 9 bytes: 55 + 9 fills one block of
    // 64, 56 spills into a second, and 119 + 9 fills two.
    for (int n : {55, 56, 63, 64, 65, 119, 120}) {
        std::string want;
        std::getline(lines, want);
        EXPECT_EQ(hex(sha1(std::string(n, 'x'))), want) << n << " bytes";
    }
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
    // The explicit length keeps the zero byte, where a plain C string would end.
    EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00\x80", 4)), "//4AgA==");
}

TEST(WsAcceptKey, RfcSampleAndPythonForRandomKeys) {
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Keys of every length 0..299 with printable bytes, checked by hashlib and base64.
    std::mt19937 rng(45);
    std::string input;
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) {
        std::string k;
        // Gives '!' to '~', never a newline, so each key stays on its own line.
        for (int j = 0; j < i; ++j) k += static_cast<char>('!' + rng() % 94);
        keys.push_back(k);
        // The key of length 0 becomes an empty line; the script drops only the piece after the
        // last newline.
        input += k + "\n";
    }
    const auto r = zwtest::run_python(
        "import base64, hashlib, sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    d = hashlib.sha1(line.encode() + b'258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest()\n"
        "    print(base64.b64encode(d).decode())\n",
        {}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (const auto& k : keys) {
        std::string want;
        std::getline(lines, want);
        const std::string got = ws_accept_key(k);
        EXPECT_EQ(got, want) << "key of " << k.size() << " bytes";
        // A digest of 20 bytes encodes to seven groups of four characters.
        EXPECT_EQ(got.size(), 28u);
    }
}

}  // namespace
