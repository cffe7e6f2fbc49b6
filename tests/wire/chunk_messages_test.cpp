/*
 * Pins the JSON texts that host and viewer exchange about chunks: the chunk index, the want list
 * and the region reply. Small builders make message texts, and printers turn what a reader returns
 * into one line, so a table case can check either the decoded values or the exact fault. The fault
 * text also shows which check comes first when an input breaks several rules. The writers are held
 * to their exact output, which is then read back. Bad input gives a fault from the index and want
 * readers, but an empty result from the region reply reader.
 */
#include "wire/chunk_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/chunk_frame.hpp"
#include "wire/protocol_fixture.hpp"

namespace {

using kvo::wp::ChunkIndexItem;
using wiretest::J;
using wiretest::json;
using wiretest::outcome;

// The first two bytes, 0011, are what the index cases show of this hash.
const std::string kHash = "00112233445566778899aabbccddeeff";

// Prints the item count and then each item as level, i, j, the first four hash digits and the byte
// size. One item at (0, 3, 4) without a size reads "1[0 3 4 0011 0]".
std::string index_text(const std::vector<ChunkIndexItem>& items) {
    std::string s;
    for (const auto& it : items)
        s += "[" + std::to_string(it.level) + " " + std::to_string(it.i) + " " + std::to_string(it.j) + " " +
             kvo::wp::hash_hex(it.hash).substr(0, 4) + " " + std::to_string(it.bytes) + "]";
    return std::to_string(items.size()) + s;
}

// The parsing happens inside the call handed to outcome, so the result is "ok" with the printed
// index or the fault's code and text.
std::string read_index(const std::string& text) {
    return outcome([&] { return index_text(kvo::wp::read_chunk_index(J(text))); });
}

// The text in rest follows the key directly and so must begin with its own comma. By default it
// adds a valid hash and no size; an empty rest leaves the hash out.
std::string entry(const std::string& key, const std::string& rest = R"(, "hash": ")" + kHash + R"(")") {
    return R"({"type": "chunks", "chunks": [{"key": )" + key + rest + "}]}";
}

// A missing or null list is an empty index, while another type is a fault. Indices may reach
// 1048576 (2 to the 20th) either way, both ends included. The level is checked before the range,
// so [2, 2000000, 0] is reported for its level. The index 18446744073709551615 would become -1 if
// it were cast to a signed 64-bit integer first, and must be refused. A size keeps its low 32
// bits: 4294967297 is 2 to the 32nd plus 1 and reads as 1.
TEST(ChunkIndex, ReaderCases) {
    const struct {
        std::string text, want;
    } cases[] = {
        {R"({"type": "chunks"})", "ok 0"},
        {R"({"chunks": null})", "ok 0"},
        {R"({"chunks": {}})", "bad_message: chunks is not a list"},
        {R"({"chunks": "x"})", "bad_message: chunks is not a list"},
        {R"({"chunks": [1]})", "bad_message: chunk index item is {key, hash, bytes}"},
        {R"({"chunks": [{"hash": ")" + kHash + R"("}]})", "bad_message: chunk key is [level, i, j]"},
        {entry("[0, 1]"), "bad_message: chunk key is [level, i, j]"},
        {entry("[0, 1, 2, 3]"), "bad_message: chunk key is [level, i, j]"},
        {entry(R"({"level": 0})"), "bad_message: chunk key is [level, i, j]"},
        {entry("[0, 3, 4.0]"), "bad_message: chunk key holds integers"},
        {entry(R"([0, "3", 4])"), "bad_message: chunk key holds integers"},
        {entry("[2, 0, 0]"), "bad_message: chunk level is 0 or 1"},
        {entry("[-1, 0, 0]"), "bad_message: chunk level is 0 or 1"},
        {entry("[2, 2000000, 0]"), "bad_message: chunk level is 0 or 1"},
        {entry("[0, 1048576, -1048576]"), "ok 1[0 1048576 -1048576 0011 0]"},
        {entry("[0, 1048577, 0]"), "bad_message: chunk index out of range"},
        {entry("[1, 0, -1048577]"), "bad_message: chunk index out of range"},
        {entry("[0, 18446744073709551615, 0]"), "bad_message: chunk index out of range"},
        {entry("[1, -5, 7]", ""), "bad_message: missing hash"},
        {entry("[1, -5, 7]", R"(, "hash": 5)"), "bad_message: hash is not a string"},
        {entry("[1, -5, 7]", R"(, "hash": "0011")"), "bad_message: chunk hash is 32 hex digits"},
        {entry("[1, -5, 7]", R"(, "hash": ")" + kHash + R"(", "bytes": null)"), "ok 1[1 -5 7 0011 0]"},
        {entry("[1, -5, 7]", R"(, "hash": ")" + kHash + R"(", "bytes": -1)"), "bad_message: bytes is not an unsigned integer"},
        {entry("[1, -5, 7]", R"(, "hash": ")" + kHash + R"(", "bytes": 12.0)"), "bad_message: bytes is not an unsigned integer"},
        {entry("[1, -5, 7]", R"(, "hash": ")" + kHash + R"(", "bytes": 4294967297)"), "ok 1[1 -5 7 0011 1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_index(c.text), c.want);
    }
}

TEST(ChunkIndex, WriteReadKeepsOrderAndDuplicates) {
    std::vector<ChunkIndexItem> items(3);
    items[0] = {0, -4, 3, kvo::wp::parse_hash_hex(kHash), 33000};
    // The empty hash must be written as 32 zeros, and the size is the largest that 32 bits hold,
    // which a signed conversion would turn into -1.
    items[1] = {1, 12, -12, {}, 4294967295u};
    // A repeat of the first item shows that neither side sorts the list or merges equal entries.
    items[2] = items[0];
    const json msg = kvo::wp::write_chunk_index(items);
    // The JSON library keeps object keys sorted, so "bytes" comes before "hash" and "key", and the
    // whole text can be compared.
    EXPECT_EQ(msg.dump(),
              R"({"chunks":[{"bytes":33000,"hash":")" + kHash + R"(","key":[0,-4,3]},)"
              R"({"bytes":4294967295,"hash":"00000000000000000000000000000000","key":[1,12,-12]},)"
              R"({"bytes":33000,"hash":")" + kHash + R"(","key":[0,-4,3]}],"type":"chunks"})");
    EXPECT_EQ(kvo::wp::read_chunk_index(msg), items);
    // Reading the parsed text as well matters because the parser may store a number as another
    // integer type than the writer did.
    EXPECT_EQ(kvo::wp::read_chunk_index(J(msg.dump())), items);
}

TEST(ChunkWant, ReaderCases) {
    // Builds a want with n copies of one hash. Copies count towards the limit like different
    // hashes would.
    const auto hashes = [](int n, const std::string& h = kHash) {
        json list = json::array();
        for (int k = 0; k < n; ++k) list.push_back(h);
        return json{{"type", "want"}, {"hashes", list}};
    };
    // Prints the number of hashes and the last one, with a guard because back() on an empty list
    // is undefined.
    const auto read = [](const json& m) {
        return outcome([&] {
            const auto got = kvo::wp::read_want(m);
            return std::to_string(got.size()) + (got.empty() ? "" : " " + kvo::wp::hash_hex(got.back()));
        });
    };
    // One hash past the limit of 256, with a number and a malformed string among the entries.
    // Getting the limit fault proves that the count is checked before the entries are looked at.
    json mixed = hashes(257);
    mixed["hashes"][3] = 7;
    mixed["hashes"][9] = "nope";
    json upper = hashes(1, "00112233445566778899AABBCCDDEEFF");
    json number = hashes(2);
    number["hashes"][1] = 5;
    EXPECT_EQ(read(J(R"({"type": "want"})")), "ok 0");
    EXPECT_EQ(read(J(R"({"type": "want", "hashes": {}})")), "bad_message: hashes is not a list");
    EXPECT_EQ(read(mixed), "limit: want asks for 257 chunks, limit 256") << "the count comes before any entry";
    EXPECT_EQ(read(hashes(256)), "ok 256 " + kHash);
    EXPECT_EQ(read(upper), "ok 1 " + kHash) << "upper-case digits give the same bytes";
    EXPECT_EQ(read(number), "bad_message: want hashes are strings");
    EXPECT_EQ(read(hashes(1, "00112233")), "bad_message: chunk hash is 32 hex digits");

    // An all-zero hash and a repeated one must both come back in their places.
    std::vector<kvo::Hash128> list = {kvo::wp::parse_hash_hex(kHash), {}, kvo::wp::parse_hash_hex(kHash)};
    const json w = kvo::wp::write_want(list);
    EXPECT_EQ(w["type"], "want");
    EXPECT_EQ(kvo::wp::read_want(w), list);
}

TEST(ChunkViewerTexts, CompactWantAndInterest) {
    // Whole numbers are passed in but the text must show them as floats, and the far radius is
    // written as 0.0 when it is not given.
    EXPECT_EQ(kvo::make_interest(100, -200, 3840),
              R"({"far_radius":0.0,"pos":[100.0,-200.0,0.0],"radius":3840.0,"type":"interest"})");
    EXPECT_EQ(kvo::make_want({}), R"({"hashes":[],"type":"want"})");
    // The "X" passes through unchanged: the writer does not check hashes, that is left to the
    // reader.
    EXPECT_EQ(kvo::make_want({kHash, "X"}), R"({"hashes":[")" + kHash + R"(","X"],"type":"want"})");
    // What the viewer writes, the host reads.
    EXPECT_EQ(kvo::wp::read_want(J(kvo::make_want({kHash}))).size(), 1u);
}

// Prints rev, i0, j0 and count, then the far square's i0, j0 and count, then the index entries. A
// reply with no far square shows "far 0 0 0", and a refused reply is "none".
std::string reply(const std::string& text) {
    const auto r = kvo::read_region_reply(text);
    if (!r) return "none";
    std::string s = std::to_string(r->rev) + " " + std::to_string(r->i0) + " " + std::to_string(r->j0) + " " +
                    std::to_string(r->count) + " far " + std::to_string(r->far_i0) + " " + std::to_string(r->far_j0) +
                    " " + std::to_string(r->far_count);
    for (const auto& c : r->chunks)
        s += " [" + std::to_string(c.level) + " " + std::to_string(c.i) + " " + std::to_string(c.j) + " " + c.hash + "]";
    return s;
}

std::string region_message(const std::string& region, const std::string& rest = "") {
    return R"({"type": "chunks", "region": )" + region + rest + "}";
}

// Values are cut towards zero, so i0 -4.9 gives -4 and count 8.5 gives 8, but a value outside its
// integer type refuses the reply: 2147483647 is taken for i0 and 2147483648 is not. A rev of
// 1.8446744073709552e19 is exactly 2 to the 64th, one past the largest. A faulty far square or a
// single bad index entry also refuses the whole reply.
TEST(RegionReply, EdgeCases) {
    // The fields n, e and size_m may be absent: several accepted cases below leave them out.
    const std::string good = R"({"i0": -4, "j0": 3, "count": 8, "n": 1.5, "e": 2.5, "size_m": 960.0, "rev": 7})";
    const std::string one = R"(, "chunks": [{"key": [1, 2, -3], "hash": ")" + kHash + R"(", "bytes": 10}])";
    // A message nested `levels` deep in all (the outer object is level 1).
    const auto nested = [&](int levels) {
        // The outer object is one level and each bracket adds one, so 64 levels need 63 brackets.
        // That depth is accepted and one more is refused.
        return region_message(good, R"(, "x": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']'));
    };
    const struct {
        const char* name;
        std::string text, want;
    } cases[] = {
        {"region only", region_message(good), "7 -4 3 8 far 0 0 0"},
        {"index and far", region_message(good, one + R"(, "far": {"i0": -6, "j0": -5, "count": 12, "size_m": 3840.0})"),
         "7 -4 3 8 far -6 -5 12 [1 2 -3 " + kHash + "]"},
        {"upper-case hash comes back lower", region_message(good, R"(, "chunks": [{"key": [0, 0, 0], "hash": "00112233445566778899AABBCCDDEEFF"}])"),
         "7 -4 3 8 far 0 0 0 [0 0 0 " + kHash + "]"},
        {"far inside region counts as none",
         region_message(R"({"i0": 1, "j0": 2, "count": 8, "rev": 1, "far": {"i0": 5, "j0": 5, "count": 5}})"),
         "1 1 2 8 far 0 0 0"},
        {"fraction cut off", region_message(R"({"i0": -4.9, "j0": 3.9, "count": 8.5, "rev": 7.7})"), "7 -4 3 8 far 0 0 0"},
        {"largest values", region_message(R"({"i0": 2147483647, "j0": -2147483648, "count": 0, "rev": 18446744073709551615})"),
         "18446744073709551615 2147483647 -2147483648 0 far 0 0 0"},
        {"no region", R"({"type": "chunks", "far": {"i0": 1, "j0": 1, "count": 1}})", "none"},
        {"region not an object", region_message("5"), "none"},
        {"rev missing", region_message(R"({"i0": 1, "j0": 2, "count": 8})"), "none"},
        {"count a string", region_message(R"({"i0": 1, "j0": 2, "count": "8", "rev": 1})"), "none"},
        {"rev negative", region_message(R"({"i0": 1, "j0": 2, "count": 8, "rev": -1})"), "none"},
        {"rev past 64 bits", region_message(R"({"i0": 1, "j0": 2, "count": 8, "rev": 1.8446744073709552e19})"), "none"},
        {"i0 past 32 bits", region_message(R"({"i0": 2147483648, "j0": 2, "count": 8, "rev": 1})"), "none"},
        {"j0 below 32 bits", region_message(R"({"i0": 0, "j0": -2147483649, "count": 8, "rev": 1})"), "none"},
        {"count a huge float", region_message(R"({"i0": 0, "j0": 0, "count": 1e300, "rev": 1})"), "none"},
        {"far without count", region_message(good, R"(, "far": {"i0": 1, "j0": 1})"), "none"},
        {"index key of level 2", region_message(good, R"(, "chunks": [{"key": [2, 0, 0], "hash": ")" + kHash + R"("}])"), "none"},
        {"not JSON", "{\"region\": ", "none"},
        {"a comment", region_message(good) + " // x", "none"},
        {"an array", "[1]", "none"},
        {"64 levels", nested(64), "7 -4 3 8 far 0 0 0"},
        {"65 levels", nested(65), "none"},
        {"a flood of brackets", std::string(1 << 20, '['), "none"},
    };
    // The last case is a megabyte of opening brackets. It has to end in "none" like the others,
    // which a parser recursing once per bracket might not survive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply(c.text), c.want);
    }
}

}  // namespace
