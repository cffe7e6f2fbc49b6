#pragma once
// The engine's warning and error prints. Both may be called from any thread;
// the arguments' text forms are joined without separators.
#include <cstddef>

#include "engine/variant.hpp"

namespace godot {

class ZMB_ENGINE_API UtilityFunctions {
public:
    template <class... Args>
    static void push_warning(const Variant& first, const Args&... rest) {
        const Variant list[] = {first, Variant(rest)...};
        push(false, list, 1 + sizeof...(Args));
    }
    template <class... Args>
    static void push_error(const Variant& first, const Args&... rest) {
        const Variant list[] = {first, Variant(rest)...};
        push(true, list, 1 + sizeof...(Args));
    }

private:
    static void push(bool error, const Variant* args, std::size_t count);
};

}  // namespace godot
