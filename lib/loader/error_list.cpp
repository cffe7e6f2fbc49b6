#include "loader/error_list.hpp"

#include <algorithm>
#include <utility>

namespace kvo {

namespace {

constexpr std::string_view kBetween = "; ";

}  // namespace

std::vector<std::string> error_messages(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t at = text.find(kBetween);
        out.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + kBetween.size());
    }
    return out;
}

void add_error(std::string& io_error, const std::string& message) {
    if (message.empty()) return;
    const std::vector<std::string> held = error_messages(io_error);
    if (held.size() >= kMaxErrors || std::find(held.begin(), held.end(), message) != held.end()) return;
    if (!io_error.empty()) io_error += kBetween;
    io_error += message;
}

void add_errors_at(std::string& io_error, const std::string& before, const std::string& late) {
    if (late.empty()) return;
    if (io_error.compare(0, before.size(), before) != 0) {
        for (const std::string& m : error_messages(late)) add_error(io_error, m);
        return;
    }
    std::string_view since = std::string_view(io_error).substr(before.size());
    if (!before.empty()) {
        if (!since.empty() && !since.starts_with(kBetween)) {
            // `before` ended inside a message: not a text it grew from.
            for (const std::string& m : error_messages(late)) add_error(io_error, m);
            return;
        }
        if (!since.empty()) since.remove_prefix(kBetween.size());
    }
    std::string merged = before;
    for (const std::string& m : error_messages(late)) add_error(merged, m);
    for (const std::string& m : error_messages(since)) add_error(merged, m);
    io_error = std::move(merged);
}

}  // namespace kvo
