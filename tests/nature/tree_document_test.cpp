/*
 * Pins the JSON text made by kvo::tree_models_json, from the spelling of one number up to the
 * whole document. The number tests call append_number and round4 directly, while the later ones
 * share one stored text through doc(). That text is checked from three sides: its fixed beginning
 * and end, a Python program that must write the same bytes again, and a value by value comparison
 * with the tree libraries.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nature/tree_document.hpp"
#include "nature/tree_library.hpp"
#include "testing/test_support.hpp"
#include "testing/comma_locale.hpp"

namespace {

// The text is made on first use and then kept, so TwoCallsGiveIdenticalBytes compares a fresh one
// with this stored one.
const std::string& doc() {
    static const std::string text = kvo::tree_models_json();
    return text;
}

// append_number adds to the end of a string, so it starts from an empty one. Rounding is a
// separate step before it, because the document holds both unrounded values (simple trees) and
// values cut to four decimals (detailed trees).
std::string number(double v, bool rounded) {
    std::string s;
    kvo::tree_document::append_number(s, rounded ? kvo::tree_document::round4(v) : v);
    return s;
}

TEST(TreeDocumentNumbers, TextTable) {
    struct Case {
        double v;
        bool rounded;
        const char* text;
    };
    // Rounded halves go away from zero: -0.00005 becomes -0.0001, while -0.00004 becomes zero but
    // keeps its sign. Unrounded values take the shortest text that reads back as the same double,
    // spelled as Python does: whole numbers keep .0, and exponents are used from 1e16 up and below
    // 0.0001. NaN has no JSON form and becomes null.
    const Case cases[] = {
        {1.23456, true, "1.2346"},  {-0.00004, true, "-0.0"},  {0.00005, true, "0.0001"},
        {-0.00005, true, "-0.0001"}, {2.5e-5, true, "0.0"},     {0.12345, true, "0.1235"},
        {-1.99995, true, "-2.0"},    {20.0, false, "20.0"},     {0.0, false, "0.0"},
        {-0.0, false, "-0.0"},       {5.0, false, "5.0"},       {1.3, false, "1.3"},
        {0.018, false, "0.018"},     {123456.0, false, "123456.0"}, {0.1 + 0.2, false, "0.30000000000000004"},
        {1e-5, false, "1e-05"},      {1.5e-7, false, "1.5e-07"}, {0.0001, false, "0.0001"},
        {1e16, false, "1e+16"},      {1e15, false, "1000000000000000.0"}, {-2.5e20, false, "-2.5e+20"},
        {1.7976931348623157e308, false, "1.7976931348623157e+308"}, {5e-324, false, "5e-324"},
        {NAN, false, "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(number(c.v, c.rounded), c.text) << c.v;
}

TEST(TreeDocumentNumbers, SameTextUnderACommaLocale) {
    zwtest::CommaLocale comma(LC_NUMERIC);
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma installed";
    // Both texts must be made while the comma locale is active. A writer that followed it would
    // give 1,2346, which inside a JSON array reads as two numbers.
    const std::string a = number(1.23456, true), b = number(1e-5, false);
    // The former locale is put back before the checks, so they and their messages do not run under
    // the comma.
    comma.restore();
    EXPECT_EQ(a, "1.2346");
    EXPECT_EQ(b, "1e-05");
}

TEST(TreeDocument, FramingAndFirstPrimitives) {
    const std::string& t = doc();
    // rfind with position 0 can match only at the very start. Keys are in alphabetical order, so
    // bush_widen opens the text and version closes it.
    EXPECT_EQ(t.rfind("{\"bush_widen\":1.3,\"detailed\":[{\"branches\":[{\"fine\":false,\"p\":[", 0), 0u);
    const std::string tail = "],\"spacing\":5.0,\"variants\":3,\"version\":1}";
    ASSERT_GT(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    EXPECT_NE(t.find("],\"format\":\"zembrat/trees\",\"simple\":[{\"kind\":1,\"prims\":"
                     "[[0,0.0,0.018,0.3,0.012,6,0,0.0,false,false,0.0],"
                     "[0,0.1,0.2,0.45,0.0,9,0,0.0,true,true,0.0],"),
              std::string::npos);
    EXPECT_EQ(t.find(' '), std::string::npos);
    EXPECT_EQ(t.find('\n'), std::string::npos);
}

TEST(TreeDocument, TwoCallsGiveIdenticalBytes) { EXPECT_EQ(kvo::tree_models_json(), doc()); }

// Python's own reader and writer: it parses the text, finds the structure, and
// writing it back compactly with sorted keys gives our bytes exactly (key
// order and shortest number text included).
TEST(TreeDocument, PythonReadsAndRewritesTheSameBytes) {
    // Since json.dumps writes floats in their shortest form, one digit too many already breaks the
    // rewrite. An integer in place of a float would survive it, 5 coming back as 5, hence the
    // separate type checks. Python's round sends halves to the even side, but values that already
    // have four decimals leave no halves, so four() is not affected.
    const std::string program = R"PY(
import json, sys
t = sys.stdin.read()
d = json.loads(t)
assert json.dumps(d, separators=(',', ':'), sort_keys=True, ensure_ascii=False) == t, "rewrite differs"
assert list(d) == ["bush_widen", "detailed", "format", "simple", "spacing", "variants", "version"]
assert d["format"] == "zembrat/trees" and d["version"] == 1 and d["variants"] == 3
assert d["spacing"] == 5.0 and d["bush_widen"] == 1.3
assert [m["kind"] for m in d["simple"]] == list(range(1, 15))
for m in d["simple"]:
    assert list(m) == ["kind", "prims", "unit_height"] and m["unit_height"] == 1.0
    for p in m["prims"]:
        assert len(p) == 11 and all(type(p[i]) is int for i in (0, 5, 6))
        assert all(type(p[i]) is float for i in (1, 2, 3, 4, 7, 10))
        assert all(type(p[i]) is bool for i in (8, 9))
assert [(m["kind"], m["variant"]) for m in d["detailed"]] == [(k, v) for k in range(1, 15) for v in range(3)]
def four(v):
    return type(v) is float and v == round(v * 10000) / 10000
n = 0
for m in d["detailed"]:
    assert list(m) == ["branches", "cards", "kind", "unit_height", "variant"] and m["unit_height"] == 20.0
    assert m["branches"] and m["cards"]
    for b in m["branches"]:
        assert list(b) == ["fine", "p", "r"] and type(b["fine"]) is bool
        assert len(b["p"]) == 3 * len(b["r"]), "p holds three numbers per radius"
        assert all(four(v) for v in b["p"]) and all(four(v) for v in b["r"])
        n += len(b["r"])
    for c in m["cards"]:
        assert len(c) == 13 and all(four(v) for v in c)
print("OK", n)
)PY";
    // A failed assert ends Python with a non-zero status and leaves its message in r.err.
    const auto r = zwtest::run_python(program, {}, doc());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("OK ", 0), 0u) << r.out << r.err;
}

TEST(TreeDocument, ValuesFollowTheLibraries) {
    const auto d = nlohmann::json::parse(doc());
    // Argument 1 gives the simple trees and 2 the detailed ones. The document keeps the library
    // order, so index i means the same model on both sides.
    const auto simple = kvo::build_tree_library(1);
    const auto detailed = kvo::build_tree_library(2);
    ASSERT_EQ(d["simple"].size(), simple.size());
    ASSERT_EQ(d["detailed"].size(), detailed.size());
    for (std::size_t i = 0; i < simple.size(); ++i) {
        const auto& prims = d["simple"][i]["prims"];
        ASSERT_EQ(prims.size(), simple[i].prims.size());
        for (std::size_t j = 0; j < prims.size(); ++j) {
            // A primitive is a plain array, so position carries the meaning: 2 is r0, 7 is
            // crown_param and 8 is foliage turned into a boolean.
            const auto& p = simple[i].prims[j];
            EXPECT_EQ(prims[j][2].get<double>(), p.r0);  // unrounded
            EXPECT_EQ(prims[j][7].get<double>(), p.crown_param);
            EXPECT_EQ(prims[j][8].get<bool>(), p.foliage != 0);
        }
    }
    using kvo::tree_document::round4;
    for (std::size_t i = 0; i < detailed.size(); ++i) {
        const auto& m = detailed[i];
        const auto& jm = d["detailed"][i];
        // The sizes are asserted because the loops below index the JSON arrays by the counts of
        // the library.
        ASSERT_EQ(jm["branches"].size(), m.branches.size());
        ASSERT_EQ(jm["cards"].size(), m.cards.size());
        for (std::size_t b = 0; b < m.branches.size(); ++b) {
            const auto& jb = jm["branches"][b];
            const auto& br = m.branches[b];
            ASSERT_EQ(jb["r"].size(), br.radii.size());
            ASSERT_EQ(jb["p"].size(), 3 * br.points.size());
            EXPECT_EQ(jb["fine"].get<bool>(), br.fine != 0);
            // p is flat: point k fills entries 3k to 3k + 2, while its radius is entry k of r.
            // Exact comparison works because the short number text reads back as the same double.
            for (std::size_t k = 0; k < br.points.size(); ++k) {
                EXPECT_EQ(jb["p"][3 * k].get<double>(), round4(br.points[k].x));
                EXPECT_EQ(jb["p"][3 * k + 1].get<double>(), round4(br.points[k].y));
                EXPECT_EQ(jb["p"][3 * k + 2].get<double>(), round4(br.points[k].z));
                EXPECT_EQ(jb["r"][k].get<double>(), round4(br.radii[k]));
            }
        }
        for (std::size_t c = 0; c < m.cards.size(); ++c) {
            const auto& card = m.cards[c];
            // The 13 numbers of a card carry no names, so this order is part of the format:
            // centre, axis, normal, out, size.
            const double want[13] = {card.center.x, card.center.y, card.center.z, card.axis.x,   card.axis.y,
                                     card.axis.z,   card.normal.x, card.normal.y, card.normal.z, card.out.x,
                                     card.out.y,    card.out.z,    card.size};
            for (int k = 0; k < 13; ++k) EXPECT_EQ(jm["cards"][c][k].get<double>(), round4(want[k]));
        }
    }
}

}  // namespace
