#include "model/json_depth.hpp"

namespace kvo {

bool json_depth_within(std::string_view text, int limit) noexcept {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character can be neither a quote nor a bracket
            else if (c == '"')
                in_string = false;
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
        case ']':
        case '}':
            // An unbalanced closer is the parser's fault to report; never go below 0.
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

}  // namespace kvo
