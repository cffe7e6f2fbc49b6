/*
 * Parses a number by hand-skipping white space and sign, then reading digits; trailing text is
 * ignored. Integers are accumulated in 64 bits and saturated at the end, while doubles go through
 * std::from_chars.
 */
#include "util/leading_number.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace kvo {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::int32_t leading_int(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    std::int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i++] - '0');
        // The cap keeps v * 10 + 9 within 64 bits however many digits follow, yet stays outside
        // the i32 range for either sign.
        if (v > std::int64_t(1) << 32) v = std::int64_t(1) << 32;
    }
    if (neg) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

double leading_double(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && s[i] == '+') {
        ++i;
    } else if (i < s.size() && s[i] == '-') {
        neg = true;
        ++i;
    }
    // from_chars accepts a minus sign itself, so without this test "+-5" would read as -5.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) return 0.0;
    double v = 0.0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument) return 0.0;
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves v alone on overflow or underflow; keep the usual
        // text-to-number answers (infinity or zero).
        std::string_view digits(s.data() + i, static_cast<std::size_t>(r.ptr - (s.data() + i)));
        std::size_t e = digits.find_first_of("eE");
        bool big;
        // Without an exponent, a non-zero digit before the point means too large: 400 nines give
        // infinity, while "0." with 400 zeros and a 1 gives zero.
        if (e == std::string_view::npos || e + 1 >= digits.size()) {
            std::size_t dot = digits.find('.');
            big = digits.substr(0, dot).find_first_of("123456789") != std::string_view::npos;
        } else {
            big = digits[e + 1] != '-';
        }
        v = big ? std::numeric_limits<double>::infinity() : 0.0;
    }
    // The sign is applied last, so "-1e999" gives minus infinity and "-0" keeps its negative zero.
    return neg ? -v : v;
}

}  // namespace kvo
