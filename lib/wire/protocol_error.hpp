#pragma once
// The session protocol's fault: a runtime error whose text says what is wrong,
// plus a short lower-case code ("bad_message", "limit", "unsupported_version",
// "bad_pose", "not_allowed", "unknown_entity", "unknown_template", "not_owner",
// "unknown_type") that the host copies into its "error" reply.
#include <stdexcept>
#include <string>

namespace kvo::wp {

class ProtocolError : public std::runtime_error {
public:
    ProtocolError(std::string code_text, const std::string& message)
        : std::runtime_error(message), code(std::move(code_text)) {}
    ~ProtocolError() override;

    std::string code;
};

// Raises ProtocolError(code, message); every protocol fault goes through here.
[[noreturn]] void fail(const std::string& code, const std::string& message);

}  // namespace kvo::wp
