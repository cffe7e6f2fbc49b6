#include "wire/protocol_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_support.hpp"

namespace {

using kvo::wp::ErrorCode;

// The codes in the order of the protocol reference's "Error codes" table.
const ErrorCode kCodes[] = {
    ErrorCode::bad_message, ErrorCode::limit,          ErrorCode::unsupported_version,
    ErrorCode::not_allowed, ErrorCode::unknown_entity, ErrorCode::unknown_template,
    ErrorCode::not_owner,   ErrorCode::unknown_type,   ErrorCode::bad_pose,
};

// The first column of the table under "### Error codes" in docs/protocol.md.
std::vector<std::string> documented_codes() {
    const std::vector<std::uint8_t> bytes = zwtest::read_file(zwtest::source_dir() / "docs" / "protocol.md");
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t start = text.find("### Error codes");
    if (start == std::string::npos) {
        ADD_FAILURE() << "docs/protocol.md has no error codes table";
        return {};
    }
    const std::size_t end = text.find("\n#", start + 1);
    const std::string table = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> codes;
    const std::string row = "\n| `";
    for (std::size_t at = table.find(row); at != std::string::npos; at = table.find(row, at + 1)) {
        const std::size_t from = at + row.size();
        codes.push_back(table.substr(from, table.find('`', from) - from));
    }
    return codes;
}

TEST(ProtocolError, EveryCodeWritesTheTextOfTheReference) {
    std::vector<std::string> texts;
    for (const ErrorCode c : kCodes) texts.push_back(kvo::wp::code_text(c));
    EXPECT_EQ(texts, documented_codes());
}

TEST(ProtocolError, FailCarriesTheCodeAndItsText) {
    try {
        kvo::wp::fail(ErrorCode::not_owner, "entity 3 belongs to another participant");
        FAIL() << "fail returned";
    } catch (const kvo::wp::ProtocolError& e) {
        EXPECT_EQ(e.error, ErrorCode::not_owner);
        EXPECT_EQ(e.code, "not_owner");
        EXPECT_STREQ(e.what(), "entity 3 belongs to another participant");
    }
}

}  // namespace
