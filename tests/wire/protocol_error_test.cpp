/*
 * Holds the error codes to the protocol reference and checks what a raised fault carries. The
 * expected texts are read from the documentation table at run time, so renaming or reordering a
 * code on one side alone fails the test.
 */
#include "wire/protocol_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/doc_table.hpp"

namespace {

using kvo::wp::ErrorCode;

// The codes in the order of the protocol reference's "Error codes" table.
const ErrorCode kCodes[] = {
    ErrorCode::bad_message, ErrorCode::limit,          ErrorCode::unsupported_version,
    ErrorCode::not_allowed, ErrorCode::unknown_entity, ErrorCode::unknown_template,
    ErrorCode::not_owner,   ErrorCode::unknown_type,   ErrorCode::bad_pose,
};

// The first column of the table under "### Error codes" in docs/protocol.md,
// without its backticks.
std::vector<std::string> documented_codes() {
    std::vector<std::string> codes;
    for (const std::vector<std::string>& row : zwtest::protocol_doc_table("### Error codes")) {
        if (row.empty()) continue;
        const std::string& cell = row[0];
        // The size test keeps a lone backtick from serving as both ends. A cell `limit` becomes
        // limit; a cell without the pair is kept as it is.
        codes.push_back(cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' ? cell.substr(1, cell.size() - 2)
                                                                                       : cell);
    }
    return codes;
}

TEST(ProtocolError, EveryCodeWritesTheTextOfTheReference) {
    std::vector<std::string> texts;
    for (const ErrorCode c : kCodes) texts.push_back(kvo::wp::code_text(c));
    // Compares order and length as well as text. A code absent from both kCodes and the table goes
    // unnoticed.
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
