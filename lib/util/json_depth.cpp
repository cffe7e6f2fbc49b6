#include "util/json_depth.hpp"

#include <array>

namespace kvo {

namespace {

// Bytes that matter outside a string, and inside one; everything else is
// skipped in a tight loop (most of a large message is numbers and text).
constexpr std::array<bool, 256> marks(bool in_string) {
    std::array<bool, 256> t{};
    t['"'] = true;
    if (in_string) {
        t['\\'] = true;
    } else {
        t['['] = t[']'] = t['{'] = t['}'] = true;
    }
    return t;
}
constexpr std::array<bool, 256> kOutside = marks(false);
constexpr std::array<bool, 256> kInside = marks(true);

}  // namespace

bool json_depth_within(std::string_view text, int limit) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    int depth = 0;
    bool in_string = false;
    while (p < end) {
        const auto& skip = in_string ? kInside : kOutside;
        while (p < end && !skip[*p]) ++p;
        if (p == end) break;
        const unsigned char c = *p++;
        if (in_string) {
            if (c == '\\') {
                if (p < end) ++p;  // the escaped character can be neither a quote nor a bracket
            } else {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) return false;
            break;
        default:
            // An unbalanced closer is the parser's fault to report; never go below 0.
            if (depth > 0) --depth;
            break;
        }
    }
    return true;
}

}  // namespace kvo
