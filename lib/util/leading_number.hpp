#pragma once
// Numbers at the start of a text, read the way the C library's atoi and
// strtod read them but without their faults: never locale-dependent, never
// overflowing, never reading past the text.
#include <cstdint>
#include <string_view>

namespace kvo {

// Leading white space (" \t\n\v\f\r"), an optional sign, then the leading
// decimal digits; 0 when there are none. Values beyond the i32 range saturate.
std::int32_t leading_int(std::string_view text);

// Leading white space, an optional sign, then the longest decimal
// floating-point number (or "inf", "nan"); 0 when there is none. A value too
// large for a double gives an infinity, one too small zero.
double leading_double(std::string_view text);

}  // namespace kvo
