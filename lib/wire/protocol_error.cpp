#include "wire/protocol_error.hpp"

namespace kvo::wp {

// Out of line so the class has one home for its vtable.
ProtocolError::~ProtocolError() = default;

void fail(const std::string& code, const std::string& message) { throw ProtocolError(code, message); }

}  // namespace kvo::wp
