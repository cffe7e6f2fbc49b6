/*
 * Converts text between byte strings and engine Strings, and turns faults into engine warnings.
 * The guards call warn_fault from catch blocks inside noexcept functions, so it swallows its own
 * exceptions; one that escaped would end the program.
 */
#include "native/client_engine.hpp"

#include <cstdint>

namespace kvo::engine_glue {

godot::String from_utf8(std::string_view bytes) {
    return godot::String::utf8(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string to_utf8(const godot::String& text) { return text.utf8().str(); }

godot::String from_latin1(std::string_view bytes) {
    std::u32string points;
    points.reserve(bytes.size());
    // The cast keeps byte 0xE9 at U+00E9; where char is signed, a direct widening would give a
    // huge code point.
    for (const char c : bytes) points.push_back(static_cast<unsigned char>(c));
    return godot::String(std::move(points));
}

godot::String escape_controls(const godot::String& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::u32string out;
    out.reserve(static_cast<std::size_t>(text.length()));
    for (const char32_t c : text.code_points()) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            out += U"\\x";
            // High digit first: U+009B becomes \x9b.
            out += static_cast<char32_t>(digits[(c >> 4) & 0xf]);
            out += static_cast<char32_t>(digits[c & 0xf]);
        } else {
            out += c;
        }
    }
    return godot::String(std::move(out));
}

void warn_fault(const char* where, const char* what) noexcept {
    try {
        godot::UtilityFunctions::push_warning(godot::String(where) + godot::String(": ") +
                                              from_utf8(what ? what : ""));
    } catch (...) {
        // Out of memory while warning: nothing more can be said.
    }
}

}  // namespace kvo::engine_glue
