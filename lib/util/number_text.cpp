#include "util/number_text.hpp"

#include <algorithm>

namespace kvo {

namespace {

// Fits any finite double in fixed notation with 30 decimals: 309 integer
// digits, a sign, the point and the decimals.
constexpr std::size_t kBufSize = 400;

// The text one of the append forms writes, as a new string.
template <class... A>
std::string text_of(void (*append)(std::string&, A...), A... args) {
    std::string out;
    append(out, args...);
    return out;
}

}  // namespace

void append_shortest(std::string& out, double v) {
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string shortest_text(double v) { return text_of(&append_shortest, v); }

void append_fixed(std::string& out, double v, int decimals) {
    char buf[kBufSize];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, std::clamp(decimals, 0, 30));
    out.append(buf, r.ptr);
}

std::string fixed_text(double v, int decimals) { return text_of(&append_fixed, v, decimals); }

void append_general(std::string& out, double v, int precision) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, std::clamp(precision, 1, 30));
    out.append(buf, r.ptr);
}

std::string general_text(double v, int precision) { return text_of(&append_general, v, precision); }

}  // namespace kvo
