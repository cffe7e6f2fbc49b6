// The protocol reference's Limits table against the constants the code
// keeps: every row's numbers are those of its constant, and every row the
// code has a constant for is in the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/world_host.hpp"
#include "host/ws_frame.hpp"
#include "host/ws_server.hpp"
#include "util/json_depth.hpp"
#include "testing/doc_table.hpp"
#include "wire/chunk_messages.hpp"
#include "wire/motion.hpp"
#include "wire/protocol.hpp"

namespace {

using kvo::world_host::WorldHost;
using kvo::world_host::WsServer;

// The rows of the table under "## Limits" in docs/protocol.md: the first
// column, and the numbers of the second (thousands separators dropped, "MiB"
// taken as 2^20).
std::map<std::string, std::vector<double>> documented_limits() {
    std::map<std::string, std::vector<double>> rows;
    for (const std::vector<std::string>& row : zwtest::protocol_doc_table("## Limits")) {
        if (row.size() < 2) continue;
        const std::string& value = row[1];
        std::vector<double> numbers;
        // i moves on inside the body: by one over a character that is not a digit, or past a whole
        // number. A decimal point ends a number, so "2.5" would give 2 and 5.
        for (std::size_t i = 0; i < value.size();) {
            if (value[i] < '0' || value[i] > '9') {
                ++i;
                continue;
            }
            double n = 0;
            // The i++ in the if steps past the character, so the digit is then value[i - 1].
            // "1,024" builds up as 1, 10, 102, 1024, with the comma skipped.
            while (i < value.size() && ((value[i] >= '0' && value[i] <= '9') || value[i] == ','))
                if (value[i++] != ',') n = n * 10 + (value[i - 1] - '0');
            // i may equal the length here, which compare accepts and finds unequal. With the unit,
            // "16 MiB" becomes 16 * 1048576 = 16777216.
            if (value.compare(i, 4, " MiB") == 0) n *= 1048576;
            numbers.push_back(n);
        }
        // A row without digits keeps an empty list, which matches no entry of the code's table. If
        // a first column repeats, the last row wins.
        rows[row[0]] = numbers;
    }
    return rows;
}

TEST(ProtocolReference, TheLimitsTableHoldsTheCodesConstants) {
    // One documented number covers both bounds. If they ever differ the build stops here, since
    // the entry below checks only the plane one.
    static_assert(kvo::wp::max_question_plane_tests == kvo::wp::max_question_box_tests);
    const kvo::wp::Limits limits;
    // Keys repeat the first column character for character, backticks included, and numbers stand
    // in the order the second column gives them. Whole numbers up to 2^53 are exact as double, so
    // plain equality is enough.
    const std::map<std::string, std::vector<double>> code = {
        {"text or binary message, one frame payload", {double(limits.max_message_bytes)}},
        {"queued output per connection", {double(WsServer::kOutputCap)}},
        {"queued output, unfinished messages and unread input of all connections", {double(WsServer::kMemoryBudget)}},
        {"upgrade request head", {double(WsServer::kRequestCap)}},
        {"time to finish the upgrade", {WsServer::kUpgradeSeconds}},
        {"connections waiting to upgrade", {double(WsServer::kMaxWaiting)}},
        {"payload of a close, ping or pong frame", {double(kvo::world_host::kWsControlMax)}},
        {"a fragmented message that stops growing", {WsServer::kFragmentIdleSeconds}},
        {"JSON nesting", {double(kvo::json_depth_limit)}},
        {"entities in the session", {double(limits.max_entities)}},
        {"joints per entity, joint values per pose", {double(limits.max_joints)}},
        {"cameras per entity", {double(limits.max_cameras)}},
        {"planes of one convex part of a solid", {double(WorldHost::kMaxConvexPlanes)}},
        {"planes of all the entities' solids in the session", {double(kvo::wp::max_session_planes)}},
        {"templates per participant", {double(WorldHost::kMaxTemplates)}},
        {"hashes per `want`", {double(kvo::wp::max_want_hashes)}},
        {"points per `height`", {double(WorldHost::kMaxQuestionPoints)}},
        {"plane tests, box tests of one `height`, `raycast` or `ground`",
         {double(kvo::wp::max_question_plane_tests)}},  // "each": the two bounds are one number
        {"rays per `raycast`", {double(WorldHost::kMaxQuestionRays)}},
        {"interest radius, far radius", {kvo::wp::max_interest_radius_m, kvo::wp::max_far_radius_m}},
        {"queued output before the next chunk frame", {double(WorldHost::kChunkQueueLimit)}},
    };
    // Map equality works both ways: a row only in the document, an entry only in the code or a
    // differing number fails.
    EXPECT_EQ(documented_limits(), code);
}

}  // namespace
