/*
 * Checks the world data manifest's JSON text in both directions. A fixed sample record is written
 * and compared byte for byte with what Python's json.dumps produces for the same data, then read
 * back and compared member by member. Further tests feed hand-written documents to the reader, to
 * show which members may be absent and how each kind of bad input is reported. The sample exists
 * twice, as a C++ record and as a Python dictionary inside the writer test, so the two must be
 * changed together.
 */
#include "model/manifest.hpp"

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace wd = kvo::world_data;

namespace {

// Only DataError is caught, so a JSON library exception that read_manifest let through unwrapped
// would escape and fail the calling test. Accepted text yields "(no error)", which matches no
// expected message.
std::string error_of(const std::string& text) {
    try {
        wd::read_manifest(text);
    } catch (const wd::DataError& e) {
        return e.what();
    }
    return "(no error)";
}

wd::Manifest sample() {
    wd::Manifest m;
    // Mixes characters that JSON must escape (quote, backslash, tab, 0x01) with ones json.dumps
    // leaves raw here (0x7f, the slash, and two- and four-byte UTF-8).
    m.version = "2024-06 \"beta\" \\ \u00e9t\u00e9 \U0001F30D\t\x01\x7f/";
    // In the file these four values appear under "source", "credit", "license" and "date". HGT is
    // added before CLS although the output lists CLS first, so the sorting is exercised.
    m.layers["HGT"] = {"Terrain Tiles", "\u00a9 Mapzen", "https://example.org/terms", "2024-01-02"};
    m.layers["CLS"] = {"WorldCover", "\u00a9 ESA", "CC-BY-4.0", ""};
    // A non-ASCII key sorts after the ASCII ones, and its four empty strings are still written
    // out, not dropped.
    m.layers["\u00c5"] = {"", "", "", ""};
    // This size is 2^64 - 1, which a double cannot hold exactly, so a detour through floating
    // point on writing or reading would show up.
    m.tiles["12/2145/1434"] = {"0123456789abcdef0123456789abcdef", 18446744073709551615ull};
    m.tiles["12/2145/1435"] = {"f52a15e9a9b5e89b7232fcf3caa898c4", 0};
    // Tile keys sort as text, so "9/268/179" comes after "12/2145/1435".
    m.tiles["9/268/179"] = {"00000000000000000000000000000000", 123456};
    return m;
}

// Equal sizes plus every key of a being found in b mean the key sets are equal. The ASSERT on
// count also keeps the at() calls below it from throwing.
void expect_same(const wd::Manifest& a, const wd::Manifest& b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.tile_format, b.tile_format);
    ASSERT_EQ(a.layers.size(), b.layers.size());
    for (const auto& [k, v] : a.layers) {
        ASSERT_TRUE(b.layers.count(k)) << k;
        const auto& w = b.layers.at(k);
        EXPECT_EQ(v.title, w.title);
        EXPECT_EQ(v.credit, w.credit);
        EXPECT_EQ(v.terms, w.terms);
        EXPECT_EQ(v.date, w.date);
    }
    ASSERT_EQ(a.tiles.size(), b.tiles.size());
    for (const auto& [k, v] : a.tiles) {
        ASSERT_TRUE(b.tiles.count(k)) << k;
        EXPECT_EQ(v.hash, b.tiles.at(k).hash);
        EXPECT_EQ(v.bytes, b.tiles.at(k).bytes);
    }
}

}  // namespace

TEST(Manifest, WriterMatchesPythonJsonDumps) {
    // In a raw string the backslash escapes reach Python untouched, and Python decodes them. The
    // script writes bytes to stdout.buffer, so no text-mode encoding or newline conversion can
    // alter the output.
    const char* prog = R"(
import json, sys
m = {
 "format": "zembrat/world-data",
 "version": "2024-06 \"beta\" \\ \u00e9t\u00e9 \U0001F30D\t\x01\x7f/",
 "tile_format": 1,
 "zoom": 12,
 "layers": {
  "HGT": {"source": "Terrain Tiles", "credit": "\u00a9 Mapzen", "license": "https://example.org/terms", "date": "2024-01-02"},
  "CLS": {"source": "WorldCover", "credit": "\u00a9 ESA", "license": "CC-BY-4.0", "date": ""},
  "\u00c5": {"source": "", "credit": "", "license": "", "date": ""},
 },
 "tiles": {
  "12/2145/1434": {"hash": "0123456789abcdef0123456789abcdef", "bytes": 18446744073709551615},
  "12/2145/1435": {"hash": "f52a15e9a9b5e89b7232fcf3caa898c4", "bytes": 0},
  "9/268/179": {"hash": "00000000000000000000000000000000", "bytes": 123456},
 },
}
empty = {"format": "zembrat/world-data", "version": "", "tile_format": 1, "zoom": 12, "layers": {}, "tiles": {}}
out = sys.stdout.buffer
out.write(json.dumps(m, indent=1, sort_keys=True, ensure_ascii=False).encode('utf-8'))
out.write(b'\0')
out.write(json.dumps(empty, indent=1, sort_keys=True, ensure_ascii=False).encode('utf-8'))
)";
    const auto r = zwtest::run_python(prog);
    ASSERT_EQ(r.status, 0) << r.err;
    // JSON escapes control characters inside strings, so the first NUL byte can only be the
    // separator between the two documents.
    const auto nul = r.out.find('\0');
    ASSERT_NE(nul, std::string::npos);
    const std::string full = wd::write_manifest(sample());
    EXPECT_EQ(full, r.out.substr(0, nul));
    EXPECT_EQ(wd::write_manifest(wd::Manifest{}), r.out.substr(nul + 1));
    expect_same(wd::read_manifest(full), sample());
    expect_same(wd::read_manifest(wd::write_manifest(wd::Manifest{})), wd::Manifest{});
}

TEST(Manifest, DefaultRecordText) {
    // Pins the layout without needing Python: sorted keys, one space of indent, empty maps as {}
    // on one line, and no newline at the end.
    EXPECT_EQ(wd::write_manifest(wd::Manifest{}),
              "{\n \"format\": \"zembrat/world-data\",\n \"layers\": {},\n \"tile_format\": 1,\n"
              " \"tiles\": {},\n \"version\": \"\",\n \"zoom\": 12\n}");
}

TEST(Manifest, ReadsMinimalAndOptionalMembers) {
    const wd::Manifest m = wd::read_manifest(R"({"format": "zembrat/world-data", "version": "dev"})");
    EXPECT_EQ(m.version, "dev");
    EXPECT_EQ(m.tile_format, 1);
    EXPECT_TRUE(m.layers.empty());
    EXPECT_TRUE(m.tiles.empty());
    // Fractions are cut towards zero before the check, so 1.9 passes as tile format 1 and 12.5 as
    // zoom 12. Unknown members are ignored at every level.
    const wd::Manifest n = wd::read_manifest(R"({"format": "zembrat/world-data", "version": "v", "tile_format": 1.9,
        "zoom": 12.5, "extra": [1], "layers": {"MVT": {"credit": "c", "other": 5}},
        "tiles": {"12/1/2": {"hash": "ab", "bytes": 17, "more": null}}})");
    EXPECT_EQ(n.tile_format, 1);
    ASSERT_EQ(n.layers.count("MVT"), 1u);
    EXPECT_EQ(n.layers.at("MVT").credit, "c");
    // Members absent from a layer read as empty strings, whereas a tile must have both of its
    // members, as the refused documents below show.
    EXPECT_EQ(n.layers.at("MVT").title, "");
    EXPECT_EQ(n.layers.at("MVT").date, "");
    EXPECT_EQ(n.tiles.at("12/1/2").hash, "ab");
    EXPECT_EQ(n.tiles.at("12/1/2").bytes, 17u);
}

TEST(Manifest, RefusedDocuments) {
    const std::string bad = "bad world data manifest: ";
    // Errors raised while parsing or converting values carry the common prefix, but a wrong
    // format, tile format or zoom has its own bare message. Where the JSON library words the rest,
    // only its exception id is compared. The tile format is shown after truncation, so -7.9 is
    // reported as -7, while 1e300 is printed as 1e+300.
    struct Case {
        const char* text;
        std::string message;  // exact, or a prefix when `prefix` is set
        bool prefix;
    } cases[] = {
        {R"({"format": "zembrat/world-data"})", bad + "[json.exception.out_of_range.403] key 'version' not found",
         false},
        {"", bad + "[json.exception.parse_error.101]", true},
        {R"({"format": "zembrat/world-data", "version": "v"} x)", bad + "[json.exception.parse_error.101]", true},
        {"[1, 2]", bad + "[json.exception.type_error.306]", true},
        {R"({"format": "Zembrat/world-data", "version": "v"})", "not a world data manifest", false},
        {R"({"format": "zembrat/world-data ", "version": "v"})", "not a world data manifest", false},
        {R"({"version": "v"})", "not a world data manifest", false},
        {R"({"format": 5, "version": "v"})", bad + "[json.exception.type_error.302]", true},
        {R"({"format": "zembrat/world-data", "version": 3})", bad + "[json.exception.type_error.302]", true},
        {R"({"format": "zembrat/world-data", "version": "v", "tile_format": 2})", "manifest for tile format 2", false},
        {R"({"format": "zembrat/world-data", "version": "v", "tile_format": -7.9})", "manifest for tile format -7",
         false},
        {R"({"format": "zembrat/world-data", "version": "v", "tile_format": 1e300})",
         "manifest for tile format 1e+300", false},
        {R"({"format": "zembrat/world-data", "version": "v", "tile_format": "1"})",
         bad + "[json.exception.type_error.302]", true},
        {R"({"format": "zembrat/world-data", "version": "v", "zoom": 9})", "manifest for another tile zoom", false},
        {R"({"format": "zembrat/world-data", "version": "v", "zoom": 1e300})", "manifest for another tile zoom",
         false},
        {R"({"format": "zembrat/world-data", "version": "v", "zoom": null})", bad + "[json.exception.type_error.302]",
         true},
        {R"({"format": "zembrat/world-data", "version": "v", "layers": {"HGT": "x"}})",
         bad + "[json.exception.type_error.", true},
        {R"({"format": "zembrat/world-data", "version": "v", "layers": {"HGT": {"date": 5}}})",
         bad + "[json.exception.type_error.302]", true},
        {R"({"format": "zembrat/world-data", "version": "v", "layers": []})", bad + "[json.exception.type_error.",
         true},
        {R"({"format": "zembrat/world-data", "version": "v", "tiles": {"12/1/2": 5}})",
         bad + "[json.exception.type_error.", true},
        {R"({"format": "zembrat/world-data", "version": "v", "tiles": {"12/1/2": {"bytes": 5}}})",
         bad + "[json.exception.out_of_range.403] key 'hash' not found", false},
        {R"({"format": "zembrat/world-data", "version": "v", "tiles": {"12/1/2": {"hash": "h"}}})",
         bad + "[json.exception.out_of_range.403] key 'bytes' not found", false},
        {R"({"format": "zembrat/world-data", "version": "v", "tiles": {"12/1/2": {"hash": "h", "bytes": "5"}}})",
         bad + "[json.exception.type_error.302]", true},
        {R"({"format": "zembrat/world-data", "version": "v", "tiles": {"12/1/2": {"hash": "h", "bytes": -1.5}}})",
         bad + "bytes of tile 12/1/2 out of range", false},
        {R"({"format": "zembrat/world-data", "version": "v", "tiles": {"12/1/2": {"hash": "h", "bytes": 1e30}}})",
         bad + "bytes of tile 12/1/2 out of range", false},
    };
    for (const Case& c : cases) {
        const std::string e = error_of(c.text);
        if (c.prefix)
            EXPECT_EQ(e.substr(0, c.message.size()), c.message) << c.text << " -> " << e;
        else
            EXPECT_EQ(e, c.message) << c.text;
    }
}

TEST(Manifest, WriterRefusesInvalidUtf8) {
    wd::Manifest m;
    // The byte 0xff never occurs in valid UTF-8. The writer must throw here, but unlike the reader
    // it is not held to a particular exception type.
    m.version = "\xff";
    EXPECT_ANY_THROW(wd::write_manifest(m));
}
