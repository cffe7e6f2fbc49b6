#include "loader/error_list.hpp"

#include <algorithm>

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

}  // namespace kvo
