// The viewer's reader of "chunks" messages, and the host's readers of the
// chunk index and of "want" on the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_depth.hpp"
#include "wire/chunk_messages.hpp"
#include "wire/protocol_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto reply = kvo::read_region_reply(text)) {
        std::vector<std::string> hashes;
        for (const auto& c : reply->chunks) {
            if (c.hash.size() != 32 || c.level > 1) std::abort();
            hashes.push_back(c.hash);
        }
        // This runs outside a try block, so a ProtocolError on hashes from an accepted reply
        // escapes as a crash. Equal sizes also mean a repeated hash must be counted each time.
        // Lists longer than 256 skip the check.
        if (hashes.size() <= 256 && kvo::wp::read_want(nlohmann::json::parse(kvo::make_want(hashes))).size() != hashes.size())
            std::abort();
    }
    if (!kvo::json_depth_within(text)) return 0;
    // With exceptions off, malformed text comes back as a discarded value instead of a throw.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded()) return 0;
    // Separate try blocks let read_want run even when read_chunk_index refuses the message.
    try {
        (void)kvo::wp::read_chunk_index(message);
    } catch (const kvo::wp::ProtocolError&) {
    }
    try {
        (void)kvo::wp::read_want(message);
    } catch (const kvo::wp::ProtocolError&) {
    }
    return 0;
}
