#pragma once
// The session protocol's fault: a runtime error whose text says what is wrong,
// plus one of the protocol's error codes, whose short lower-case text
// ("bad_message", "limit", …) the host copies into its "error" reply.
#include <stdexcept>
#include <string>

namespace kvo::wp {

// Every code an "error" reply may carry; code_text gives its text on the wire.
enum class ErrorCode {
    bad_message,
    limit,
    unsupported_version,
    not_allowed,
    unknown_entity,
    unknown_template,
    not_owner,
    unknown_type,
    bad_pose,
};

// The code's text as the "error" reply writes it; never null.
const char* code_text(ErrorCode code);

class ProtocolError : public std::runtime_error {
public:
    ProtocolError(ErrorCode which, const std::string& message)
        : std::runtime_error(message), error(which), code(code_text(which)) {}
    ~ProtocolError() override;

    ErrorCode error;
    std::string code;  // code_text(error)
};

// Raises ProtocolError(code, message); every protocol fault goes through here.
[[noreturn]] void fail(ErrorCode code, const std::string& message);

}  // namespace kvo::wp
