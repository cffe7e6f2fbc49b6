// What the host's text reader says it keeps between messages is what it
// holds, counted by the allocator, and large buffers go back whole.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "alloc_count.hpp"
#include "wire/protocol_message.hpp"

namespace {

using kvo::wp::Limits;
using kvo::wp::Message;
using kvo::wp::MessageScratch;

std::string spawn_like(std::size_t numbers) {
    std::string text = R"({"type":"spawn","id":7,"mesh":[)";
    for (std::size_t i = 0; i < numbers; ++i) text += std::to_string(i % 1000) + ",";
    text.back() = ']';
    text += "}";
    return text;
}

// The reader's buffers, after one message, as the allocator counts them:
// within a few kilobytes (the allocator's own rounding and the parser's
// small parts) of what kept_bytes reports.
void expect_kept_is_held(const MessageScratch& scratch, std::int64_t held_before, const char* when) {
    SCOPED_TRACE(when);
    const std::int64_t held = hostfix::alloc::held() - held_before;
    const auto kept = static_cast<std::int64_t>(scratch.kept_bytes());
    EXPECT_LE(std::llabs(held - kept), 4096) << "held " << held << ", kept_bytes " << kept;
}

TEST(TextReaderMemory, KeptBytesAreWhatTheBuffersHoldAndGoBackAfterTenSeconds) {
    const std::string large = spawn_like(150'000);  // about 560 KB
    const std::string small = R"({"type":"ping","id":1})";
    ASSERT_GT(large.size(), 500'000u);
    std::int64_t now = 0;
    MessageScratch scratch([&now] { return now; });
    const std::int64_t before = hostfix::alloc::held();

    (void)Message(small, Limits{}, &scratch).type();
    expect_kept_is_held(scratch, before, "after a small message");
    const std::size_t small_level = scratch.kept_bytes();
    EXPECT_LT(small_level, 64u * 1024);

    (void)Message(large, Limits{}, &scratch).take_envelope();
    expect_kept_is_held(scratch, before, "after a large message");
    EXPECT_GT(scratch.kept_bytes(), 12 * large.size()) << "the parser's and its document's bytes";

    // Kept while large messages keep coming, and past them by up to 10 s.
    now += 9'000'000'000;
    (void)Message(large, Limits{}, &scratch).type();
    now += 9'000'000'000;
    (void)Message(small, Limits{}, &scratch).type();
    expect_kept_is_held(scratch, before, "9 s after the last large message");
    EXPECT_GT(scratch.kept_bytes(), 12 * large.size());

    // Then all of it goes back: text, parser and document.
    now += 2'000'000'000;
    (void)Message(small, Limits{}, &scratch).type();
    EXPECT_EQ(scratch.kept_bytes(), 0u);
    expect_kept_is_held(scratch, before, "11 s after the last large message");
    (void)Message(small, Limits{}, &scratch).type();
    EXPECT_EQ(scratch.kept_bytes(), small_level);
    expect_kept_is_held(scratch, before, "a small message after that");
}

}  // namespace
