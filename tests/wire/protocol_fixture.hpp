#pragma once
// Helpers for the message tests: the outcome of a reader as one comparable
// text, so that each edge case is one row of a table.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/protocol_error.hpp"

namespace wiretest {

using nlohmann::json;

// "ok" followed by what the call returned, or "<code>: <message>" for a
// protocol fault, or "other: ..." for any other exception (always a fault of
// the code under test).
template <class F>
std::string outcome(F&& f) {
    try {
        return "ok " + f();
    } catch (const kvo::wp::ProtocolError& e) {
        return e.code + ": " + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// A JSON value from test text.
inline json J(const std::string& text) { return json::parse(text); }

// True when `text` starts with `prefix`.
inline bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace wiretest
