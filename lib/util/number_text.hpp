#pragma once
// Numbers written as text, the writing side of leading_number.hpp: never
// locale-dependent (no printf, no streams), the same bytes on every machine.
// Each form appends to a string; the *_text forms return a new one.
//
// A double that is not finite is written as std::to_chars writes it ("inf",
// "-inf", "nan", "-nan"); callers that need another text test for it first.
// Nothing here throws but std::bad_alloc.
#include <charconv>
#include <concepts>
#include <string>

namespace kvo {

// An integer in decimal, with a '-' when negative.
template <std::integral T>
void append_integer(std::string& out, T v) {
    char buf[24];  // 20 digits and a sign
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
template <std::integral T>
std::string integer_text(T v) {
    std::string out;
    append_integer(out, v);
    return out;
}

// The shortest text that reads back to the same double ("0.1", "1e+300",
// "-0").
void append_shortest(std::string& out, double v);
std::string shortest_text(double v);

// Fixed notation with `decimals` digits after the point (none and no point
// for 0), correctly rounded; a negative zero keeps its sign ("-0.000").
// Decimals are clamped to 0..30.
void append_fixed(std::string& out, double v, int decimals);
std::string fixed_text(double v, int decimals);

// The "%g" form: `precision` significant digits (clamped to 1..30), fixed or
// scientific by the exponent, trailing zeros dropped ("0.5", "1e+07").
void append_general(std::string& out, double v, int precision);
std::string general_text(double v, int precision);

}  // namespace kvo
