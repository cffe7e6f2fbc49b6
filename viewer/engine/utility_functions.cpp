/*
 * Joins the arguments' text forms into one line; errors go to the error record, warnings to the
 * runtime's list while it is active and to stderr otherwise.
 */
#include <cstdio>

#include "engine/runtime.hpp"

namespace godot {

void UtilityFunctions::push(bool error, const Variant* args, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += detail::to_utf8(args[i].stringify());
    if (error) {
        detail::record_error(std::move(text));
        return;
    }
    auto& rt = detail::runtime();
    {
        kvo::MutexLock lock(rt.record_mutex);
        if (rt.active) {
            rt.warnings.push_back(std::move(text));
            return;
        }
    }
    // Reached with record_mutex already released, so printing holds up no other thread.
    std::fprintf(stderr, "WARNING: %s\n", text.c_str());
}

}  // namespace godot
