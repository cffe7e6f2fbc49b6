// The JSON writer and parser, checked against Python's json module: Python
// holds the documents, we write them, and Python compares our text with its
// own and reads it back; Python also writes the texts we parse, good and bad.
#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_support.hpp"
#include "viewer/engine/engine_fixture.hpp"

namespace {

using godot::Array;
using godot::Dictionary;
using godot::JSON;
using godot::PackedInt32Array;
using godot::PackedStringArray;
using godot::String;
using godot::Variant;
using godot::Vector3;
using zwtest::array;
using zwtest::dict;

// The documents, and a typed one-line form of them that needs no JSON to
// read: n t f i<int> d<float.hex()> s<utf-8 hex> a<count> ... o<count> k v ...
const char* const python_docs = R"PY(
import json, random, sys

DOCS = [
    {"type": "hello", "id": 1, "name": "Zembrat viewer", "roles": ["viewer"], "protocol": "zembrat/world", "version": 2},
    {"quote": 'say "hi"', "back": "a\\b", "ctl": "\b\f\n\r\t\x01\x1f", "slash": "a/b", "del": "\x7f"},
    {"text": "Zürich – 東京 – 😀", "e": "é", "nbsp": "\u00a0\u2028"},
    {"ints": [0, -1, 7, 2**53, -2**63, 2**63 - 1]},
    {"floats": [0.5, -2.25, 1e-05, 100.0, 3.0, -0.0, 0.1, 1.5e-07, 123456.75, 1e+300, 2.5e-300, -1024.125]},
    {"nest": {"b": [1, [2, [3, {}]], []], "a": {"z": None, "y": True, "x": False}}},
    [], {}, [[[]]], "plain", 12, 0.25, None, True,
    {"B": 1, "a": 2, "_": 3, "A": 4, "ab": 5, "a b": 6, "": 7, "é": 8, "z": 9},
    {"entities": [{"entity_id": i, "pose": {"pos": [i * 0.5, -i * 0.25, 2.0], "quat": [1.0, 0.0, 0.0, 0.0]}} for i in range(20)]},
]
rng = random.Random(11)
FULL = [[rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30) for _ in range(50)], [1 / 3, 2 / 3, 0.1 + 0.2, 1e16, 1e22, 5e-324]]

def enc(v):
    if v is None: return "n"
    if v is True: return "t"
    if v is False: return "f"
    if isinstance(v, int): return "i%d" % v
    if isinstance(v, float): return "d" + v.hex()
    if isinstance(v, str): return "s" + v.encode("utf-8").hex()
    if isinstance(v, list): return " ".join(["a%d" % len(v)] + [enc(x) for x in v])
    return " ".join(["o%d" % len(v)] + [enc(k) + " " + enc(x) for k, x in v.items()])
)PY";

// Builds the value of a typed line; ints become floats when as_parsed (the
// parser reads every number as FLOAT).
class Typed {
public:
    // as_parsed must be false for documents to be written, where 1 has to stay an int, and true
    // for comparing with parser results.
    Typed(const std::string& line, bool as_parsed) : in_(line), floats_(as_parsed) {}
    // Reads one value, recursing for its children, all from the same stream. Each call consumes
    // exactly the tokens of its value, so "a2 i1 a1 i2" becomes [1, [2]] without closing marks.
    // Running out of tokens gives Nil.
    Variant next() {
        std::string t;
        in_ >> t;
        if (t.empty()) return Variant();
        const char* p = t.data() + 1;
        const char* end = t.data() + t.size();
        switch (t[0]) {
            case 'n': return Variant();
            case 't': return true;
            case 'f': return false;
            case 'i': {
                int64_t v = 0;
                std::from_chars(p, end, v);
                // As a double, a large int may be rounded: 2**63 - 1 becomes
                // 9223372036854775808.0, the same value the parser should reach from the text.
                return floats_ ? Variant(static_cast<double>(v)) : Variant(v);
            }
            case 'd': {
                // from_chars reads hexadecimal floats without a "0x" prefix, so the sign and the
                // prefix are stepped over by hand. "-0x1.2p+1" leaves "1.2p+1", which is 1.125 * 2
                // = 2.25, and is then negated. Negating at the end also turns 0.0 into -0.0, which
                // a document contains.
                const bool negative = *p == '-';
                if (negative) ++p;
                p += 2;  // "0x"
                double v = 0;
                std::from_chars(p, end, v, std::chars_format::hex);
                return negative ? -v : v;
            }
            case 's': {
                std::string bytes;
                // Two hex digits make one byte, so "c3a9" gives the two bytes of é. A lone "s" is
                // the empty string.
                for (; p + 1 < end; p += 2) bytes += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
                return String::utf8(bytes.data(), static_cast<int64_t>(bytes.size()));
            }
            case 'a': {
                Array a;
                for (int n = std::atoi(p); n > 0; --n) a.push_back(next());
                return a;
            }
            default: {
                Dictionary d;
                for (int n = std::atoi(p); n > 0; --n) {
                    // The key is read in a statement of its own. In d[next()] = next() the
                    // right-hand side would be evaluated first, and key and value would be
                    // swapped.
                    const Variant k = next();
                    d[k] = next();
                }
                return d;
            }
        }
    }

private:
    std::istringstream in_;
    bool floats_;
};

// The newline at the end of the text adds no extra entry, but an empty line in between is kept.
// The empty string among the bad texts arrives as such a line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Hex keeps any text on one line of a pipe, whatever newlines, tabs or spaces it has. The bytes
// are read as unsigned because a negative char would index in front of the digits.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The reverse of hex(), for the texts Python prints. An empty line gives an empty String.
String from_hex(const std::string& h) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) bytes += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return String::utf8(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string text(const String& s) { return s.utf8().str(); }

// Equal values with objects in the same key order, all the way down.
bool same_in_order(const Variant& a, const Variant& b) {
    // Comparing types first keeps an int apart from a float of equal value, so a parser that
    // returned 7 for 7.0 would be caught.
    if (a.get_type() != b.get_type()) return false;
    if (a.get_type() == Variant::ARRAY) {
        const Array x = a, y = b;
        if (x.size() != y.size()) return false;
        for (int64_t i = 0; i < x.size(); ++i)
            if (!same_in_order(x[i], y[i])) return false;
        return true;
    }
    if (a.get_type() == Variant::DICTIONARY) {
        const Dictionary x = a, y = b;
        const Array kx = x.keys(), ky = y.keys();
        // The keys are compared as arrays, so the same keys in another order count as different.
        // After that, one index serves both key lists.
        if (!(kx == ky)) return false;
        for (int64_t i = 0; i < kx.size(); ++i)
            if (!same_in_order(x[kx[i]], y[ky[i]])) return false;
        return true;
    }
    return a == b;
}

// Runs the program with the shared documents in front of it. A non-zero exit is a non-fatal
// failure and the output is returned anyway, so callers assert the number of lines before using
// them.
std::string python(const std::string& program, const std::string& input = {}) {
    const auto r = zwtest::run_python(std::string(python_docs) + program, {}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(EngineJson, StringifyWritesTheHelloExactly) {
    // The keys are given out of alphabetical order on purpose, so the exact text below also proves
    // that they are sorted.
    const Dictionary hello = dict({{"type", "hello"},
                                   {"protocol", "zembrat/world"},
                                   {"version", 2},
                                   {"name", "Zembrat viewer"},
                                   {"roles", array({"viewer"})},
                                   {"id", 1}});
    // The arguments after the value are the indent, whether to sort keys, and whether to write
    // floats with full precision.
    EXPECT_EQ(text(JSON::stringify(hello, "", true, false)),
              R"({"id":1,"name":"Zembrat viewer","protocol":"zembrat/world","roles":["viewer"],"type":"hello","version":2})");
}

TEST(EngineJson, StringifyMatchesPythonAndPythonReadsItBack) {
    const auto typed = lines(python("for d in DOCS + FULL: print(enc(d))\n"));
    // 16 documents and the 2 lists of FULL. The Python program below relies on this order to tell
    // them apart by row number.
    ASSERT_EQ(typed.size(), 18u);
    std::string ours;
    for (const auto& line : typed) {
        const Variant doc = Typed(line, false).next();
        // One line per document with three hex fields: compact, indented by tabs, and compact with
        // full precision. The indented text contains newlines, so it could not be sent as it is.
        ours += hex(text(JSON::stringify(doc, "", true, false))) + " " + hex(text(JSON::stringify(doc, "\t"))) + " " +
                hex(text(JSON::stringify(doc, "", true, true))) + "\n";
    }
    // For the 16 documents the compact and the indented text must equal Python's own byte for
    // byte, and the compact one must read back with floats within a relative 1e-15. The FULL rows
    // skip those checks. Every row, though, must read back exactly from its full-precision text.
    const std::string out = python(R"PY(
def close(a, b):
    if type(a) is not type(b): return False
    if isinstance(a, float): return a == b or abs(a - b) <= 1e-15 * max(abs(a), abs(b))
    if isinstance(a, list): return len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, dict): return a.keys() == b.keys() and all(close(a[k], b[k]) for k in a)
    return a == b
bad = 0
for i, line in enumerate(sys.stdin):
    compact, indented, full = (bytes.fromhex(x).decode("utf-8") for x in line.split(" "))
    if i < len(DOCS):
        doc = DOCS[i]
        want = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        if compact != want: print("compact", i, repr(compact), repr(want)); bad += 1
        want = json.dumps(doc, sort_keys=True, indent="\t", ensure_ascii=False)
        if indented != want: print("indented", i, repr(indented), repr(want)); bad += 1
        if not close(json.loads(compact), doc): print("read back", i); bad += 1
    else:
        doc = FULL[i - len(DOCS)]
    if json.loads(full) != doc: print("full precision", i, full); bad += 1
print("checked", i + 1, "bad", bad)
)PY",
                                   ours);
    // Comparing the whole output also checks how many rows Python saw, so input cut short cannot
    // pass as "bad 0".
    EXPECT_EQ(out, "checked " + std::to_string(typed.size()) + " bad 0\n");
}

TEST(EngineJson, ParseReadsPythonTextsInTextOrderWithFloats) {
    const auto rows = lines(python(R"PY(
for d in DOCS:
    for t in (json.dumps(d), json.dumps(d, ensure_ascii=False, indent=2), json.dumps(d, separators=(",", ":"))):
        print(enc(d) + "\t" + t.encode("utf-8").hex())
)PY"));
    // 16 documents in three layouts each: Python's default with non-ASCII characters escaped,
    // indented with them written out, and without spaces. None sorts its keys, so the objects
    // stand in document order.
    ASSERT_EQ(rows.size(), 48u);
    for (const auto& row : rows) {
        // The typed form separates its tokens with spaces and contains no tab, so the first tab is
        // the border to the hex text.
        const auto tab = row.find('\t');
        const String source = from_hex(row.substr(tab + 1));
        SCOPED_TRACE(text(source));
        const Variant got = JSON::parse_string(source);
        // The comparison includes key order, so the parser must keep objects as the text has them
        // and may not sort.
        EXPECT_TRUE(same_in_order(got, Typed(row.substr(0, tab), true).next())) << text(got.stringify());
    }
}

TEST(EngineJson, ParseGivesNilForEveryBadText) {
    const auto rows = lines(python(R"PY(
BAD = ['{"a": 1', '[1, 2', '"abc', '{"a" 1}', '{"a":}', '[1,]', '{"a":1,}', '[1 2]', '{1: 2}', "{'a': 1}",
       '[1] x', '{} {}', '1 2', '', '   ', 'nul', 'tru', 'nulll',
       '"\\x"', '"\\u12"', '"\\uZZZZ"', '"\\', '"\\ud800"', '"\\udc00"', '"\\ud800\\u0041"', '"\\ud800x"',
       '"a\x01b"', '"tab\there"', '"new\nline"',
       '1e400', '-1e400', '01', '1.', '.5', '-', '+1', '1e', '1e+', '0x10', 'NaN', 'Infinity', '-Infinity',
       '\ufeff{}', '[' * 100000 + ']' * 100000, '{"a":' * 100000 + '1' + '}' * 100000, '[' * 100000]
for t in BAD: print(t.encode("utf-8").hex())
)PY"));
    // The count makes sure the empty text was not lost on the way, as its row is an empty line.
    ASSERT_EQ(rows.size(), 46u);
    for (const auto& row : rows) {
        const String source = from_hex(row);
        // Some of these texts run to hundreds of thousands of characters, so the trace shows just
        // the start.
        SCOPED_TRACE(text(source).substr(0, 40));
        // For the very deep texts, returning at all is part of the test: the parser has to stop at
        // its depth limit and not recurse until the stack is used up.
        EXPECT_EQ(JSON::parse_string(source).get_type(), Variant::NIL);
    }
}

TEST(EngineJson, ParseDetails) {
    auto parse = [](const char* s) { return JSON::parse_string(String::utf8(s)); };
    // The limit is exact: 512 nested arrays are accepted and 513 are refused.
    std::string deep = std::string(512, '[') + std::string(512, ']');
    EXPECT_EQ(parse(deep.c_str()).get_type(), Variant::ARRAY);
    deep = std::string(513, '[') + std::string(513, ']');
    EXPECT_EQ(parse(deep.c_str()).get_type(), Variant::NIL);
    std::string objects;
    // 511 objects around one array make 512 levels, which must still parse, so a mixture of both
    // kinds is held to the same limit.
    for (int i = 0; i < 511; ++i) objects += "{\"k\":";
    objects += "[]" + std::string(511, '}');
    EXPECT_EQ(parse(objects.c_str()).get_type(), Variant::DICTIONARY);

    // With a repeated key the later value wins, so "a" is 3, but the key keeps the place of its
    // first appearance, as the key list in the next check shows.
    EXPECT_EQ(parse("{\"a\":1,\"b\":2,\"a\":3}"), Variant(dict({{"a", 3.0}, {"b", 2.0}})));
    EXPECT_EQ(static_cast<Dictionary>(parse("{\"a\":1,\"b\":2,\"a\":3}")).keys(), array({"a", "b"}));
    EXPECT_EQ(parse("7"), Variant(7.0));
    EXPECT_EQ(parse("-0"), Variant(-0.0));
    EXPECT_EQ(parse("1e-400"), Variant(0.0));  // too small reads as zero, as Python does
    // Larger than the greatest 64-bit integer, 9223372036854775807, so it must be read as a float
    // directly and not by way of an int.
    EXPECT_EQ(parse("12345678901234567890"), Variant(12345678901234567890.0));
    EXPECT_EQ(parse(" \t\r\n[ true , null ] \n"), Variant(array({true, Variant()})));
    EXPECT_EQ(parse("\"\\u00e9\\ud83d\\ude00\\/\""), Variant(String::utf8("é😀/")));
}

// Too deep a value is reported as an engine error, so this test needs the fixture that collects
// them; the tests above use none of it.
class EngineJsonTest : public zwtest::EngineTest {};

TEST_F(EngineJsonTest, StringifyOfOtherTypesAndTooDeepValues) {
    const Dictionary d = dict({{10, 1}, {9, 2}, {"b", std::nan("")}, {"v", Vector3(1, 2, 3)},
                               {"p", PackedInt32Array{1, 2}}, {"s", PackedStringArray{"x"}}});
    // Keys are turned into text before sorting, so "10" comes before "9". NaN has no JSON form and
    // is written as null, a Vector3 becomes its text in quotes, and packed arrays are written like
    // ordinary ones.
    EXPECT_EQ(text(JSON::stringify(d)), R"J({"10":1,"9":2,"b":null,"p":[1,2],"s":["x"],"v":"(1.0, 2.0, 3.0)"})J");
    // With sorting off, the keys keep the order in which they were inserted: v now stands before p
    // and s.
    EXPECT_EQ(text(JSON::stringify(d, "", false)), R"J({"10":1,"9":2,"b":null,"v":"(1.0, 2.0, 3.0)","p":[1,2],"s":["x"]})J");
    // Empty containers stay closed on one line even when an indent is given.
    EXPECT_EQ(text(JSON::stringify(dict({{"a", array({})}, {"b", Dictionary()}}), "  ")), "{\n  \"a\": [],\n  \"b\": {}\n}");

    Array cycle;
    // Arrays are shared handles, so the array now contains itself and writing it would never end
    // without the depth limit.
    cycle.push_back(cycle);
    const std::string written = text(JSON::stringify(cycle));
    // 512 brackets are opened, the array one level deeper is replaced by null, and every bracket
    // is closed again, so the text is still valid JSON.
    EXPECT_EQ(written, std::string(512, '[') + "null" + std::string(512, ']'));
    EXPECT_TRUE(took_error("JSON.stringify: nesting deeper than 512 levels"));
    cycle.clear();  // breaks the cycle so that it can be freed
}

}  // namespace
