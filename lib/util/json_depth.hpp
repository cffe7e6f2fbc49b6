#pragma once
// Nesting bound for JSON text from outside: checked on the raw text before the
// JSON library builds a value, so a hostile document of a few megabytes of
// opening brackets is refused at once and never drives a deep recursion (in
// the parser, in copying or in writing the value back).
#include <string_view>

namespace kvo {

// Deepest nesting every reader of outside JSON accepts; the outermost array or
// object is level 1.
inline constexpr int json_depth_limit = 64;

// True when no array or object in `text` nests deeper than `limit` levels.
// Brackets inside strings do not count. Says nothing about whether the text is
// valid JSON: the parser that runs next decides that. Linear in the text,
// stops at the first level past the limit.
bool json_depth_within(std::string_view text, int limit = json_depth_limit) noexcept;

}  // namespace kvo
