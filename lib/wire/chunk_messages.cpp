/*
 * Converts chunk indexes, "want" lists and region replies between JSON and records. The functions
 * in wp work on parsed JSON and throw on faults; those in kvo work on message text for the viewer.
 * read_region_reply joins the two: it checks and parses the text, reads the extents itself, passes
 * the same message to read_chunk_index and turns an exception into an empty result. Nothing is
 * kept between calls.
 */
#include "wire/chunk_messages.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "util/json_depth.hpp"
#include "wire/chunk_frame.hpp"
#include "wire/motion.hpp"
#include "wire/protocol.hpp"

namespace kvo::wp {

namespace {

using nlohmann::json;

// A key value as the level check sees it: negative integers wrap, so -1 is
// refused as a level like any other value above 1.
std::uint64_t as_unsigned(const json& v) {
    // The caller must have checked is_number_integer, which holds for signed and unsigned values
    // alike; without that check a 1.7 would be cut to 1 here and pass as a level.
    return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// Takes unsigned values in their own branch because a large one would wrap when read as signed:
// 18446744073709551615 would become -1 and count as in range.
bool chunk_index_in_range(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max_chunk_index);
    const std::int64_t x = v.get<std::int64_t>();
    return x >= -max_chunk_index && x <= max_chunk_index;
}

// Checks shape, then integer type, then range, and only then narrows the numbers, so the casts
// further down rely on the checks above them.
ChunkIndexItem read_item(const json& entry) {
    if (!entry.is_object()) fail(ErrorCode::bad_message, "chunk index item is {key, hash, bytes}");
    const json& key = member(entry, "key");
    if (!key.is_array() || key.size() != 3) fail(ErrorCode::bad_message, "chunk key is [level, i, j]");
    for (const json& v : key)
        if (!v.is_number_integer()) fail(ErrorCode::bad_message, "chunk key holds integers");
    ChunkIndexItem item;
    if (as_unsigned(key[0]) > 1) fail(ErrorCode::bad_message, "chunk level is 0 or 1");
    if (!chunk_index_in_range(key[1]) || !chunk_index_in_range(key[2]))
        fail(ErrorCode::bad_message, "chunk index out of range");
    item.level = static_cast<std::uint8_t>(as_unsigned(key[0]));
    // Lossless: the range check has limited the value to 1048576 either way, well inside 32 bits.
    item.i = static_cast<std::int32_t>(key[1].get<std::int64_t>());
    item.j = static_cast<std::int32_t>(key[2].get<std::int64_t>());
    item.hash = parse_hash_hex(need_string(entry, "hash"));
    const json& bytes = member(entry, "bytes");
    // A null size is accepted and leaves `bytes` at 0.
    if (!bytes.is_null()) item.bytes = static_cast<std::uint32_t>(unsigned_value(bytes, "bytes"));
    return item;
}

}  // namespace

nlohmann::json write_chunk_index(const std::vector<ChunkIndexItem>& items) {
    // Made an array explicitly, so that an empty index is written as [] and not as null.
    json list = json::array();
    for (const ChunkIndexItem& item : items) {
        json key = json::array();
        key.push_back(static_cast<std::uint64_t>(item.level));
        key.push_back(static_cast<std::int64_t>(item.i));
        key.push_back(static_cast<std::int64_t>(item.j));
        list.push_back({{"key", std::move(key)}, {"hash", hash_hex(item.hash)}, {"bytes", std::uint64_t{item.bytes}}});
    }
    // The JSON library turns a braced list of pairs into an object when the first element of each
    // pair is a string; otherwise it would be an array.
    return {{"type", "chunks"}, {"chunks", std::move(list)}};
}

std::vector<ChunkIndexItem> read_chunk_index(const nlohmann::json& message) {
    const json& list = list_of(message, "chunks");
    std::vector<ChunkIndexItem> out;
    out.reserve(list.size());
    // A single bad entry throws out of the loop, so the caller gets the whole index or none of it.
    for (const json& entry : list) out.push_back(read_item(entry));
    return out;
}

nlohmann::json write_want(const std::vector<Hash128>& hashes) {
    json list = json::array();
    for (const Hash128& h : hashes) list.push_back(hash_hex(h));
    return {{"type", "want"}, {"hashes", std::move(list)}};
}

std::vector<Hash128> read_want(const nlohmann::json& message) {
    const json& list = list_of(message, "hashes");
    if (list.size() > max_want_hashes)
        fail(ErrorCode::limit, "want asks for " + std::to_string(list.size()) + " chunks, limit 256");
    std::vector<Hash128> out;
    out.reserve(list.size());
    for (const json& entry : list) {
        // Checked first because get_ref on a value of another type throws the JSON library's own
        // error and not a ProtocolError.
        if (!entry.is_string()) fail(ErrorCode::bad_message, "want hashes are strings");
        out.push_back(parse_hash_hex(entry.get_ref<const std::string&>()));
    }
    return out;
}

}  // namespace kvo::wp

namespace kvo {

namespace {

using nlohmann::json;

// A required number of a region reply in the range of T, a fraction cut off;
// nothing when absent, not a number or out of range (never an undefined
// conversion of a float that does not fit).
template <class T>
std::optional<T> whole_number(const json& obj, const char* key) {
    const json& v = wp::member(obj, key);
    // For a 32-bit T the bounds are -2147483648 and 2147483647; for an unsigned T the lower bound
    // is 0, which is what refuses negative input.
    constexpr long double lo = static_cast<long double>(std::numeric_limits<T>::min());
    constexpr long double hi = static_cast<long double>(std::numeric_limits<T>::max());
    // Has to come before the integer branch: is_number_integer is true for unsigned values too,
    // and reading a large one as signed would wrap it.
    if (v.is_number_unsigned()) {
        const std::uint64_t x = v.get<std::uint64_t>();
        if (static_cast<long double>(x) > hi) return std::nullopt;
        return static_cast<T>(x);
    }
    if (v.is_number_integer()) {
        const std::int64_t x = v.get<std::int64_t>();
        if (static_cast<long double>(x) < lo || static_cast<long double>(x) > hi) return std::nullopt;
        return static_cast<T>(x);
    }
    if (v.is_number_float()) {
        // The fraction goes before the range test, so for a 32-bit T 2147483647.9 is accepted as
        // 2147483647 while 2147483648.0 is refused. The negated test also refuses NaN.
        const long double x = std::trunc(static_cast<long double>(v.get<double>()));
        if (!(x >= lo && x <= hi)) return std::nullopt;
        return static_cast<T>(x);
    }
    return std::nullopt;
}

struct Extent {
    std::int32_t i0 = 0, j0 = 0, count = 0;
};

// All three numbers must be readable; one bad number voids the extent, and with it the whole
// reply.
std::optional<Extent> extent_of(const json& obj) {
    const auto i0 = whole_number<std::int32_t>(obj, "i0");
    const auto j0 = whole_number<std::int32_t>(obj, "j0");
    const auto count = whole_number<std::int32_t>(obj, "count");
    if (!i0 || !j0 || !count) return std::nullopt;
    return Extent{*i0, *j0, *count};
}

std::string compact(const json& value) {
    // Text that is not UTF-8 cannot go into JSON; it is replaced, not thrown.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<RegionReply> read_region_reply(std::string_view text) {
    try {
        // Runs before the parse, so text nested too deeply does not get built into a tree.
        if (!json_depth_within(text)) return std::nullopt;
        // With the last argument false a syntax error gives a discarded value instead of an
        // exception; the next line tests for it.
        const json message = json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("region")) return std::nullopt;
        // `message` is const, and operator[] on a const object needs an existing key, hence the
        // contains test before it. The same holds for "far" below.
        const json& region = message["region"];
        RegionReply reply;
        const auto rev = whole_number<std::uint64_t>(region, "rev");
        const auto near = extent_of(region);
        if (!rev || !near) return std::nullopt;
        reply.rev = *rev;
        reply.i0 = near->i0;
        reply.j0 = near->j0;
        reply.count = near->count;
        // Without "far" the three far fields keep their zeros, but a "far" that is there and
        // cannot be read refuses the whole message.
        if (message.contains("far")) {
            const auto far = extent_of(message["far"]);
            if (!far) return std::nullopt;
            reply.far_i0 = far->i0;
            reply.far_j0 = far->j0;
            reply.far_count = far->count;
        }
        // The hash goes from text to bytes and back, so upper-case digits in the message come out
        // in lower case.
        for (const wp::ChunkIndexItem& item : wp::read_chunk_index(message))
            reply.chunks.push_back({item.level, item.i, item.j, wp::hash_hex(item.hash)});
        return reply;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string make_want(const std::vector<std::string>& hashes) {
    json list = json::array();
    // The texts are not parsed as hashes here, unlike in write_want, which starts from binary
    // hashes.
    for (const std::string& h : hashes) list.push_back(h);
    return compact(json{{"type", "want"}, {"hashes", std::move(list)}});
}

std::string make_interest(double north, double east, double radius) {
    wp::Interest interest;
    interest.pos = {north, east, 0.0};
    interest.radius = radius;
    interest.far_radius = 0.0;
    json message = wp::write_interest(interest);
    message["type"] = "interest";
    return compact(message);
}

}  // namespace kvo
