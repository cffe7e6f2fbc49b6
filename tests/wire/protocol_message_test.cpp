// The envelope reader against the JSON library read alone: every text gives
// the same fault, or the same envelope, body (number kinds included) and
// member texts as the library's own parse and compact dump. Beside it the
// NUL byte that the library takes for the end of the text.
#include "wire/protocol_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_depth.hpp"
#include "wire/protocol_fixture.hpp"

namespace {

using kvo::wp::Limits;
using kvo::wp::Message;
using wiretest::json;
using wiretest::outcome;

// The value with the kind of every number written out: the library keeps
// non-negative integers unsigned, negative ones signed, the rest as floats.
std::string typed(const json& v) {
    switch (v.type()) {
    case json::value_t::array: {
        std::string s = "[";
        for (const json& item : v) s += typed(item) + ",";
        return s + "]";
    }
    case json::value_t::object: {
        std::string s = "{";
        for (const auto& [k, item] : v.items()) s += json(k).dump() + ":" + typed(item) + ",";
        return s + "}";
    }
    case json::value_t::number_unsigned: return "u" + v.dump();
    case json::value_t::number_integer: return "i" + v.dump();
    case json::value_t::number_float: return "f" + v.dump();
    default: return v.dump();
    }
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The envelope's type, id, re, typed body and every member's text.
std::string envelope_text(const std::string& type, std::optional<std::uint64_t> id, std::optional<std::uint64_t> re,
                          const json& body, const std::vector<std::string>& member_texts) {
    std::string s = type + (id ? " id=" + std::to_string(*id) : "") + (re ? " re=" + std::to_string(*re) : "");
    s += " " + typed(body);
    for (const auto& t : member_texts) s += " | " + t;
    return s;
}

std::string read(const std::string& text) {
    return outcome([&] {
        Message m(text, Limits{});
        std::vector<std::string> members;
        json keys = json::parse(text, nullptr, false);  // only to know the keys
        if (keys.is_object())
            for (const auto& [k, v] : keys.items()) members.push_back(m.member_text(k).value_or("absent"));
        const std::string type = m.type();
        const auto id = m.id(), re = m.re();
        const auto env = m.take_envelope();
        EXPECT_EQ(env.type, type);
        EXPECT_EQ(env.id, id);
        EXPECT_EQ(env.re, re);
        return envelope_text(type, id, re, env.body, members);
    });
}

// The rules of the envelope with nothing but the JSON library's parse.
std::string reference(const std::string& text) {
    return outcome([&] {
        if (!kvo::json_depth_within(text)) kvo::wp::fail(kvo::wp::ErrorCode::bad_message, "not JSON: nesting deeper than 64 levels");
        json body;
        try {
            body = json::parse(text.begin(), text.end(), nullptr, true, false);
        } catch (const json::exception& e) {
            std::string what = e.what();
            kvo::wp::fail(kvo::wp::ErrorCode::bad_message, "not JSON: " + what.substr(what.find("] ") + 2));
        }
        if (!body.is_object()) kvo::wp::fail(kvo::wp::ErrorCode::bad_message, "a message is a JSON object");
        const std::string type = kvo::wp::need_string(body, "type");
        if (type.empty()) kvo::wp::fail(kvo::wp::ErrorCode::bad_message, "empty type");
        std::optional<std::uint64_t> id, re;
        if (const json& v = kvo::wp::member(body, "id"); !v.is_null()) id = kvo::wp::unsigned_value(v, "id");
        if (const json& v = kvo::wp::member(body, "re"); !v.is_null()) re = kvo::wp::unsigned_value(v, "re");
        std::vector<std::string> members;
        for (const auto& [k, v] : body.items()) members.push_back(dump(v));
        return envelope_text(type, id, re, body, members);
    });
}

TEST(MessageReader, AgreesWithTheJsonLibrary) {
    const std::vector<std::string> texts = {
        // Envelopes of every kind, members in any order, white space.
        R"({"type":"ping"})", " \r\n\t{ \"type\" : \"ping\" , \"id\" : 3 }\n", R"({"re":4,"id":3,"type":"t"})",
        R"({"type":"t","id":null,"re":null})", R"({"type":"t","id":18446744073709551615})",
        R"({"type":"t","id":9223372036854775808})", R"({"type":"t","id":-1})", R"({"type":"t","id":7.0})",
        R"({"type":"t","id":"7"})", R"({"type":"t","re":true})", R"({"type":"t","id":-0})",
        R"({"type":null})", R"({"type":5})", R"({"type":""})", "{}", "[1,2]", "\"hello\"", "7", "null",
        // A key given twice: the last one counts, for the envelope too.
        R"({"type":"a","type":"b","id":1,"id":2,"t":1,"t":[2]})", R"({"type":"ping","type":7})",
        // Member texts: keys out of order, twice and beyond ASCII; strings
        // with escapes; numbers of every kind and size.
        R"({"type":"x","t":{"b":1,"a":{"z":[],"é":{},"A":null,"":true},"b":false}})",
        "{\"type\":\"x\",\"t\":\"q\\\" b\\\\ s\\/ \\b\\f\\n\\r\\t \\u0000\\u0001\\u001f\\u007f \\u00e9 \\ud83d\\ude00 "
        "\xc3\xa9 \xf0\x9f\x98\x80\"}",
        R"({"type":"x","t":[0,-0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808]})",
        R"({"type":"x","t":[0.0,-0.0,0.1,1.5,-2.25,1e21,1e-7,1E2,1e+2,123456789012345680000,5e-324,1e-400,-1e-400]})",
        R"({"type":"x","t":[1.7976931348623157e308,2.2250738585072014e-308,0.30000000000000004,100,1e0,3.14159265358979]})",
        R"({"type":"x","t":[18446744073709551616,-9223372036854775809,123456789012345678901234567890]})",
        R"({"type":"x","t":[[],{},[[]],[{}],{"a":[]}],"u":null,"v":true,"w":"s"})",
        "\xEF\xBB\xBF{\"type\":\"bom\"}", "\xEF\xBB{\"type\":\"half bom\"}",
        // Faults: the library's own texts.
        "", " ", "{oops", R"({"type":"ping"} x)", R"({"type":"ping"}{})", "{\"type\":\"ping\"} // c",
        "/* c */{\"type\":\"ping\"}", R"({"type":"x","n":1e400})", R"({"type":"x","n":-1e309})",
        "{\"type\":\"\xff\"}", "{\"type\":\"\xc0\x80\"}", "{\"type\":\"\xed\xa0\x80\"}", R"({"type":"x",})",
        R"({"type":"x","a":[1,]})", R"({"type":"x","a":01})", R"({"type":"x","a":1.})", R"({"type":"x","a":.5})",
        R"({"type":"x","a":-})", R"({"type":"x","a":tru})", R"({"type":"x","a":nul})", R"({"type":"x","a":1e})",
        R"({"type":"x","a":"\x"})", R"({"type":"x","a":"\u12"})", R"({"type":"x","a":"\ud800"})",
        R"({"type":"x","a":"\udc00"})", R"({"type":"x","a":"\ud800\u0041"})", "{\"type\":\"x\",\"a\":\"\x01\"}",
        "{\"type\":\"x\",\"a\":\"line\nbreak\"}", "{\"type\":\"x\"}\x0c", R"({"type" "x"})", R"({"type":"x" "a":1})",
        R"({"type":"x","a":[1 2]})", R"({1:2})", "{\"type\":\"x\",\n\"a\":\n[1,\n2,\n}",
        R"({"type":"x","a":[123456789012345678901234567890,]})", R"({"type":"x","a":1e-99999999999999999999})",
        R"({"type":"x","a":1e99999999999999999999})", R"({"type":"x","a":0e99999999999999999999})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read(text), reference(text));
    }
}

TEST(MessageReader, LargeArraysAgreeToo) {
    // The shape of the largest messages: one member of many elements (here
    // about 1 MB, past what a reading thread keeps for the next message).
    std::string body = "{\"type\":\"flood\",\"id\":5,\"t\":[";
    for (int i = 0; i < 300'000; ++i) body += i % 3 ? "0," : "-1.5,";
    body.back() = ']';
    body += ",\"u\":[{\"b\":1,\"a\":2},\"s\"]}";
    ASSERT_LE(body.size(), Limits{}.max_message_bytes);
    EXPECT_EQ(read(body), reference(body));
}

TEST(MessageReader, ChosenMembersAreThoseOfTheWholeBody) {
    // A body of some members only: each as the JSON library's whole body
    // holds it (number kinds included), absent ones left out, the last of a
    // key given twice; the same on the library's own path (a long exponent).
    const std::vector<kvo::wp::BodyMember> keys = {"a", "b", "absent"};
    const std::vector<std::string> texts = {
        R"({"type":"x","a":[0,-0,1,-1,{"z":-0}],"b":-0,"c":[-0]})",
        R"({"type":"x","c":[1,2,3],"a":{"y":[18446744073709551616,-9223372036854775809,1]},"b":"s\"-0"})",
        R"({"type":"x","a":1,"b":null,"a":[2],"c":{"a":3}})",
        R"({"type":"x","a":1e-99999999999999999999,"b":[123456789012345678901234567890],"c":0})",
        R"({"type":"x","c":[-0,0,"-0",18446744073709551616],"b":-0.0,"a":-0})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        kvo::wp::MessageScratch scratch;
        Message m(text, Limits{}, &scratch);
        const json chosen = m.take_envelope(keys).body;
        json expected = json::object();
        const json whole = json::parse(text);
        for (const auto& [k, v] : whole.items())
            if (k != "c" && k != "type") expected[k] = v;
        EXPECT_EQ(typed(chosen), typed(expected));
    }
}

TEST(MessageReader, NumbersTheFastReaderTakesApartCostNoLibraryParse) {
    // "-0" (kept signed) and integers past 64 bits (kept as floats) among
    // many numbers: the same values as the library's, made by the fast reader.
    struct Case {
        const char* name;
        std::string item;
    };
    const Case cases[] = {{"negative zero", "-0"}, {"integer past 64 bits", "98765432109876543210"},
                          {"negative integer past 64 bits", "-9223372036854775809"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = R"({"type":"t","t":[)";
        for (int i = 0; i < 20'000; ++i) text += (i % 3 ? "7," : c.item + ",") + "\"" + c.item + "\",";
        text += c.item + "]}";
        kvo::wp::MessageScratch scratch;
        const json body = Message(text, Limits{}, &scratch).take_envelope().body;
        EXPECT_EQ(scratch.library_reads(), 0u);
        EXPECT_EQ(scratch.values_made(), 2u + 40'001u + 1u) << "the body, \"type\", the numbers and strings, the list";
        EXPECT_EQ(typed(body), typed(json::parse(text)));
    }
}

TEST(MessageReader, AScratchServesOneMessageAtATime) {
    // Messages read with one scratch, some alive together, some refused:
    // each keeps its own value whoever holds the buffers.
    std::string large = R"({"type":"large","t":[)";
    for (int i = 0; i < 100'000; ++i) large += "[1,\"x\"],";
    large.back() = ']';
    large += "}";
    const std::string small = R"({"type":"small","id":4,"t":{"b":2,"a":1}})";
    kvo::wp::MessageScratch scratch;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Message a(large, Limits{}, &scratch);
        Message b(small, Limits{}, &scratch);  // the scratch's buffers are out with a
        EXPECT_EQ(outcome([&] { return Message("{\"t\":1}", Limits{}, &scratch).type(); }), "bad_message: missing type");
        EXPECT_EQ(b.member_text("t"), R"({"a":1,"b":2})");
        EXPECT_EQ(a.member_text("t")->size(), large.size() - 21);
        EXPECT_EQ(b.take_envelope().body, json::parse(small));
        EXPECT_EQ(a.take_envelope().body, json::parse(large));
        EXPECT_EQ(Message(small, Limits{}, &scratch).id(), 4u);
    }
}

// Large buffers stay while large messages keep coming and go 10 s after the
// last one, on the clock the scratch is given.
TEST(MessageReader, LargeBuffersGoTenSecondsAfterTheLastLargeMessage) {
    std::string large = R"({"type":"large","t":[)";
    for (int i = 0; i < 200'000; ++i) large += "1,";  // past the 256 KiB always kept
    large.back() = ']';
    large += "}";
    const std::string small = R"({"type":"small"})";
    std::int64_t now = 0;
    kvo::wp::MessageScratch scratch([&now] { return now; });
    (void)Message(large, Limits{}, &scratch).type();
    const std::size_t kept = scratch.kept_bytes();
    // The text's copy, and about 12 times the text for the parser and its document.
    EXPECT_GT(kept, 12 * large.size());
    EXPECT_LT(kept, 16 * large.size());
    now += 9'000'000'000;
    (void)Message(small, Limits{}, &scratch).type();
    EXPECT_EQ(scratch.kept_bytes(), kept);
    now += 2'000'000'000;
    (void)Message(small, Limits{}, &scratch).type();
    EXPECT_EQ(scratch.kept_bytes(), 0u);
}

TEST(MessageReader, NulIsTrailingTextLikeAnyOther) {
    using namespace std::string_literals;
    const std::string ping = R"({"type":"ping","id":1})";
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        // What the library says of any other trailing character, for the NUL.
        {ping + "\0garbage"s,
         "bad_message: not JSON: parse error at line 1, column 23: syntax error while parsing value - invalid "
         "literal; last read: '1}<U+0000>'; expected end of input"},
        {ping + " \n \0"s,
         "bad_message: not JSON: parse error at line 2, column 2: syntax error while parsing value - invalid "
         "literal; last read: '1} <U+000A> <U+0000>'; expected end of input"},
        {"\xEF\xBB\xBF"s + ping + "\0\0"s,
         "bad_message: not JSON: parse error at line 1, column 26: syntax error while parsing value - invalid "
         "literal; last read: '1}<U+0000>'; expected end of input"},
        // Before the value has ended and inside a string, the library's faults.
        {"{\"type\":\"ping\",\"id\":1\0}"s, reference("{\"type\":\"ping\",\"id\":1\0}"s)},
        {"{\"type\":\"pi\0ng\"}"s, reference("{\"type\":\"pi\0ng\"}"s)},
        {"\0{\"type\":\"ping\"}"s, reference("\0{\"type\":\"ping\"}"s)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(outcome([&] { return Message(c.text, Limits{}).type(); }), c.expected);
        EXPECT_EQ(outcome([&] { return kvo::wp::parse_message(c.text, Limits{}).type; }), c.expected);
    }
    EXPECT_TRUE(wiretest::starts_with(reference(ping + "\0garbage"s), "ok ping"))
        << "the JSON library alone takes the NUL for the end of the text";
}

}  // namespace
