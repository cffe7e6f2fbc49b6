#pragma once
// The one reader of the process environment. Each caller reads its variable
// when its own rule says (per call, per operation or once per process); this
// helper only makes every read the same: a missing name or an unset variable
// gives none, and the value is copied out at once, so a later change of the
// environment cannot pull it from under the caller.
#include <optional>
#include <string>

namespace kvo {

// The value of the environment variable `name` (possibly empty); none when it
// is not set or `name` is null.
std::optional<std::string> env_value(const char* name);

// True when the variable is set, even to the empty text.
bool env_set(const char* name);

}  // namespace kvo
