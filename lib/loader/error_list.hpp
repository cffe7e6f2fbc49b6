#pragma once
// The error text of one build holds every distinct message of it, not only
// the last: a damaged tile's message must not hide behind another tile's.
// Messages are kept in the order they came, "; " between them, at most
// kMaxErrors of them; each names its own tile or file.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvo {

inline constexpr std::size_t kMaxErrors = 8;

// The messages of an error text, split at "; "; none for an empty text.
std::vector<std::string> error_messages(std::string_view text);

// Appends `message` to the error text unless it is empty, the text already
// holds it, or the text holds kMaxErrors messages.
void add_error(std::string& io_error, const std::string& message);

// The error text as if the messages of `late` had been added when the text
// was `before` (work that ran beside the text's owner): they stand after
// the messages `before` held and before those added since, under the same
// rules as add_error. A text that no longer begins with `before` gets them
// at its end.
void add_errors_at(std::string& io_error, const std::string& before, const std::string& late);

}  // namespace kvo
