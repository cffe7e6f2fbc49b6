/*
 * Wraps std::getenv so that a null name counts as unset and never reaches the C library.
 */
#include "util/env.hpp"

#include <cstdlib>

namespace kvo {

std::optional<std::string> env_value(const char* name) {
    if (!name) return std::nullopt;
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool env_set(const char* name) { return name && std::getenv(name) != nullptr; }

}  // namespace kvo
