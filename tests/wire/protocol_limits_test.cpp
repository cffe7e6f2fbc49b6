// The protocol reference's "Limits" table holds the values the code uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/test_support.hpp"
#include "wire/chunk_messages.hpp"
#include "wire/protocol.hpp"

namespace {

// The rows of the table under "## Limits" in docs/protocol.md: first
// column -> second column.
std::map<std::string, std::string> documented_limits() {
    const std::vector<std::uint8_t> bytes = zwtest::read_file(zwtest::source_dir() / "docs" / "protocol.md");
    const std::string text(bytes.begin(), bytes.end());
    // The leading newline ties the match to the start of a line, so a mention inside a sentence is
    // not taken for the heading.
    const std::size_t start = text.find("\n## Limits");
    if (start == std::string::npos) {
        ADD_FAILURE() << "docs/protocol.md has no limits table";
        return {};
    }
    // Searching from start + 1 steps over the newline of the heading itself. The section ends at
    // the next heading of any level, or with the text.
    const std::size_t end = text.find("\n#", start + 1);
    const std::string table = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::map<std::string, std::string> rows;
    for (std::size_t at = table.find("\n| "); at != std::string::npos; at = table.find("\n| ", at + 1)) {
        const std::size_t first = at + 3;
        const std::size_t bar = table.find(" | ", first);
        // The second cell must be followed by " | ", so the table needs a third column. If bar is
        // npos, bar + 3 wraps to 2, and the result is thrown away by the check below.
        const std::size_t second_end = table.find(" | ", bar + 3);
        if (bar == std::string::npos || second_end == std::string::npos) continue;
        rows[table.substr(first, bar - first)] = table.substr(bar + 3, second_end - bar - 3);
    }
    return rows;
}

// 4000000 as the reference writes it: 4,000,000.
std::string grouped(std::uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes in where the digits left are a multiple of three: for 4000000 at k = 1 and
        // k = 4. The test k > 0 keeps 100000 from starting with one.
        if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

TEST(ProtocolLimits, TheReferenceListsTheLimitsOfTheCode) {
    const kvo::wp::Limits welcome;
    const std::map<std::string, std::string> rows = documented_limits();
    struct Row {
        const char* limit;
        std::string value;
    };
    const Row expected[] = {
        {"entities in the session", grouped(welcome.max_entities) + " (`max_entities`)"},
        {"joints per entity, joint values per pose", grouped(welcome.max_joints) + " (`max_joints`)"},
        {"cameras per entity", grouped(welcome.max_cameras) + " (`max_cameras`)"},
        {"hashes per `want`", grouped(kvo::wp::max_want_hashes)},
        {"planes of all the entities' solids in the session", grouped(kvo::wp::max_session_planes)},
        {"plane tests, box tests of one `height`, `raycast` or `ground`",
         grouped(kvo::wp::max_question_plane_tests) + " each"},
    };
    // One row of the reference states a single number for both kinds of test, so the two constants
    // have to stay equal.
    static_assert(kvo::wp::max_question_plane_tests == kvo::wp::max_question_box_tests);
    for (const Row& r : expected) {
        SCOPED_TRACE(r.limit);
        const auto it = rows.find(r.limit);
        // Ends the test at a missing row, because the next line dereferences the iterator.
        ASSERT_NE(it, rows.end());
        EXPECT_EQ(it->second, r.value);
    }
}

}  // namespace
