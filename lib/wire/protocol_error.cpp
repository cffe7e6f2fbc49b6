#include "wire/protocol_error.hpp"

namespace kvo::wp {

const char* code_text(ErrorCode code) {
    switch (code) {
        case ErrorCode::bad_message: return "bad_message";
        case ErrorCode::limit: return "limit";
        case ErrorCode::unsupported_version: return "unsupported_version";
        case ErrorCode::not_allowed: return "not_allowed";
        case ErrorCode::unknown_entity: return "unknown_entity";
        case ErrorCode::unknown_template: return "unknown_template";
        case ErrorCode::not_owner: return "not_owner";
        case ErrorCode::unknown_type: return "unknown_type";
        case ErrorCode::bad_pose: return "bad_pose";
    }
    return "bad_message";  // not a code: the catch-all fault
}

// Out of line so the class has one home for its vtable.
ProtocolError::~ProtocolError() = default;

void fail(ErrorCode code, const std::string& message) { throw ProtocolError(code, message); }

}  // namespace kvo::wp
