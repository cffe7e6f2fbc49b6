#pragma once
// What the viewer's engine classes share at the engine boundary: text
// conversions and the guard that keeps exceptions away from the engine.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine.hpp"

namespace kvo::engine_glue {

// UTF-8 bytes into an engine String (invalid bytes become U+FFFD), and back.
godot::String from_utf8(std::string_view bytes);
std::string to_utf8(const godot::String& text);
// One character per byte, embedded zero bytes included.
godot::String from_latin1(std::string_view bytes);

// A peer's text made safe to print: C0 controls, DEL and the C1 controls
// (U+0080 to U+009F) become \xNN with two lowercase hex digits.
godot::String escape_controls(const godot::String& text);

// Prints the engine warning "<where>: <what>"; never throws.
void warn_fault(const char* where, const char* what) noexcept;

// Runs the body of a bound method. Whatever it throws becomes the engine
// warning "<where>: <text>" and the method gives `fallback`: no exception
// ever reaches the engine.
template <class R, class F>
R guarded(const char* where, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        warn_fault(where, e.what());
    } catch (...) {
        warn_fault(where, "unknown error");
    }
    return fallback;
}

template <class F>
void guarded(const char* where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        warn_fault(where, e.what());
    } catch (...) {
        warn_fault(where, "unknown error");
    }
}

// For methods whose empty answer means success: a fault is printed as
// above and answered with its text, never with the empty answer.
template <class F>
godot::String guarded_reason(const char* where, F&& body) noexcept {
    const char* what = "unknown error";
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        what = e.what();
        warn_fault(where, what);
        try {
            return from_utf8(what);
        } catch (...) {
        }
    } catch (...) {
        warn_fault(where, what);
    }
    return godot::String("?");
}

}  // namespace kvo::engine_glue
