// The engine's value types: containers, strings, conversions, slerp.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "viewer/engine/engine_fixture.hpp"

namespace {

using godot::Array;
using godot::Dictionary;
using godot::Object;
using godot::PackedByteArray;
using godot::PackedFloat32Array;
using godot::Quaternion;
using godot::String;
using godot::Variant;
using godot::Vector3;
using zwtest::array;
using zwtest::dict;

std::u32string code_points(const String& s) { return s.code_points(); }

// Order follows the first insertion of a key, not the last write. Erasing forgets the place, so
// "a" comes back at the end.
TEST(EngineDictionary, KeepsInsertionOrderAndTypeStrictKeys) {
    Dictionary d;
    d["b"] = 1;
    d["a"] = 2;
    d[3] = 3;
    d["b"] = 4;  // an existing key keeps its place
    EXPECT_EQ(d.keys(), array({"b", "a", 3}));
    EXPECT_EQ(d.values(), array({4, 2, 3}));
    EXPECT_TRUE(d.erase("a"));
    EXPECT_FALSE(d.erase("a"));
    d["a"] = 5;
    EXPECT_EQ(d.keys(), array({"b", 3, "a"}));

    Dictionary k;
    // The int 1, the float 1.0, the string "1" and true are four separate keys, because the type
    // is part of the key. The size of 4 would drop if any two were merged.
    k[1] = "int";
    k[1.0] = "float";
    k["1"] = "string";
    k[true] = "bool";
    EXPECT_EQ(k.size(), 4);
    EXPECT_EQ(k[1], Variant("int"));
    EXPECT_EQ(k.get(1.0, "?"), Variant("float"));
    EXPECT_EQ(k.get("1", "?"), Variant("string"));
    EXPECT_FALSE(k.has(2));
    const Dictionary& ck = k;
    EXPECT_EQ(ck[2], Variant());  // reading through const inserts nothing
    EXPECT_EQ(k.size(), 4);
    // NaN differs from itself under ordinary float comparison, so a plain == on keys would add a
    // second entry on the second write. Four keys plus NaN plus zero make the 6 below.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    k[nan] = 1;
    k[nan] = 2;
    k[-0.0] = "zero";
    EXPECT_EQ(k.size(), 6);  // NaN is one key; -0.0 is the key 0.0
    EXPECT_EQ(k.get(0.0, "?"), Variant("zero"));
}

TEST(EngineDictionary, LargeDictionariesKeepOrderThroughErasures) {
    // Past the scanned size lookups go through the index, erasures leave
    // holes that are compacted: order and lookups must survive all of it.
    std::vector<int> keys(1000);
    // Shuffled so that insertion order differs from numeric order; a dictionary that sorted its
    // keys would fail. The fixed seed keeps the order the same from run to run.
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    Dictionary d;
    for (int k : keys) d[k] = k * 2;
    // Taken before 200 more insertions, so storage that moved its values while growing would leave
    // this reference dangling.
    Variant& held = d[keys[0]];
    for (int i = 0; i < 200; ++i) d[String::utf8(("k" + std::to_string(i)).c_str())] = i;
    EXPECT_EQ(held, Variant(keys[0] * 2));  // references survive insertions
    std::vector<int> kept;
    // Drops every third key in insertion order: 334 go and 666 stay. With the 200 string keys, 866
    // entries are live in the first round.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i % 3 == 0) EXPECT_TRUE(d.erase(keys[i]));
        else kept.push_back(keys[i]);
    }
    // The same checks run twice, first with scattered holes and then after the mass erasure. The
    // string keys were inserted last, so the surviving ints fill the front of the order. The
    // fallback -1 cannot be mistaken for a stored value, as those are zero or more.
    for (int round = 0; round < 2; ++round) {
        const Array order = d.keys();
        ASSERT_EQ(order.size(), static_cast<int64_t>(kept.size() + 200));
        for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(order[i], Variant(kept[i]));
        for (int k : kept) ASSERT_EQ(d.get(k, -1), Variant(k * 2));
        for (std::size_t i = 0; i < keys.size(); i += 3) ASSERT_FALSE(d.has(keys[i]));
        // Erase most of the rest so that the holes outnumber the live entries.
        if (round == 0) {
            // Erases 656 of the 666 and keeps the last ten, so round two expects 210 entries.
            // Writing i + 10 on the left avoids an unsigned subtraction that would wrap for a
            // short list.
            for (std::size_t i = 0; i + 10 < kept.size(); ++i) d.erase(kept[i]);
            kept.erase(kept.begin(), kept.end() - 10);
        }
    }
    // keys[0] went in the first erasure, index 0 being a multiple of 3, so it counts as a new key
    // and must land last.
    d[keys[0]] = "back";
    EXPECT_EQ(d.keys()[d.size() - 1], Variant(keys[0]));
}

// Array and Dictionary are handles on shared contents, also after a trip through a Variant; packed
// arrays are values, and each hand-over makes an independent one.
TEST(EngineContainers, ArraysAndDictionariesShareWhilePackedArraysCopy) {
    Array a;
    Array b = a;
    b.push_back(1);
    Variant va = a;
    Array c = va;
    c.push_back(2);
    EXPECT_EQ(a, array({1, 2}));
    // Equal contents would not prove sharing; is_same asks whether both handles lead to one array.
    EXPECT_TRUE(a.is_same(c));
    // The deep copy has a nested array of its own. inner is a handle on it, so the push shows up
    // in deep without being written back.
    Array deep = array({array({1})}).duplicate(true);
    Array inner = deep[0];
    inner.push_back(2);
    EXPECT_EQ(deep, array({array({1, 2})}));

    Dictionary d;
    Dictionary e = Variant(d);
    e["x"] = 1;
    EXPECT_TRUE(d.has("x"));
    Dictionary copy = d.duplicate();
    copy["y"] = 2;
    EXPECT_FALSE(d.has("y"));

    // Four holders in a row: p, q, vp and r. The pushes to q and r must reach neither p nor the
    // array held by the Variant.
    PackedByteArray p{1};
    PackedByteArray q = p;
    q.push_back(2);
    Variant vp = p;
    PackedByteArray r = vp;
    r.push_back(3);
    EXPECT_EQ(p, PackedByteArray{1});
    EXPECT_EQ(static_cast<PackedByteArray>(vp), PackedByteArray{1});

    Array self_push = array({"x"});
    // The argument may refer into the storage that the push is about to grow, so the value has to
    // survive a move of that storage.
    self_push.push_back(self_push[0]);  // an element of the array itself
    EXPECT_EQ(self_push, array({"x", "x"}));
}

// The fixture supplies took_error, with which the test below reads the reported errors.
class EngineValuesTest : public zwtest::EngineTest {};

// Each bad access is followed by its own took_error, which ties the message to that access. A bad
// read yields null, and a bad write is dropped without growing the container.
TEST_F(EngineValuesTest, IndexOutsideAContainerIsAnErrorNotACrash) {
    Array a = array({1});
    EXPECT_EQ(a[1], Variant());
    EXPECT_TRUE(took_error("index 1 outside a container of size 1"));
    PackedFloat32Array f;
    f[-1] = 2.0f;
    EXPECT_TRUE(took_error("index -1 outside a container of size 0"));
    EXPECT_EQ(f.size(), 0);
    a.remove_at(4);
    EXPECT_TRUE(took_error("index 4"));
}

// A plain char pointer is read as Latin-1, one character per byte, while String::utf8 decodes. The
// é is thus one byte going in and two coming out, which makes the encoded length 5.
TEST(EngineStrings, Latin1AndUtf8Conversions) {
    const String latin1("caf\xe9");
    EXPECT_EQ(code_points(latin1), (std::u32string{U'c', U'a', U'f', 0xE9}));
    EXPECT_EQ(latin1.utf8().str(), "caf\xc3\xa9");
    EXPECT_EQ(latin1.utf8().length(), 5);

    struct Case {
        std::string bytes;
        std::u32string want;
    };
    const char32_t bad = 0xFFFD;
    // A malformed sequence gives one U+FFFD per byte, not one per sequence: the two bytes of a
    // cut-off euro sign give two. The literal "a\xff" "b" is split because a hex escape would
    // otherwise swallow the b.
    const Case cases[] = {
        {"caf\xc3\xa9", U"caf\u00e9"},
        {"\xe2\x82\xac", U"\u20ac"},
        {"\xf0\x9f\x98\x80", U"\U0001F600"},
        {"a\xff" "b", {U'a', bad, U'b'}},
        {"\x80", {bad}},
        {"\xe2\x82", {bad, bad}},                 // cut short
        {"\xc0\x80", {bad, bad}},                 // overlong
        {"\xed\xa0\x80", {bad, bad, bad}},        // a surrogate
        {"\xf4\x90\x80\x80", {bad, bad, bad, bad}},  // above U+10FFFF
        {std::string("a\0b", 3), {U'a', 0, U'b'}},   // with an explicit length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(code_points(String::utf8(c.bytes.data(), static_cast<int64_t>(c.bytes.size()))), c.want);
    }
    // Without a length the text ends at the first zero byte; the last table row keeps its zero
    // because the length is passed.
    EXPECT_EQ(code_points(String::utf8("ab\0cd")), U"ab");

    // The length counts code points, not bytes or UTF-16 units: 6 for the first word, 3 for spaces
    // and dash, 2 for the second word, 3 again, and 1 for the emoji.
    const String round = String::utf8("Zürich – 東京 – 😀");
    EXPECT_EQ(round.length(), 15);
    EXPECT_EQ(String::utf8(round.utf8().get_data()), round);
    // A surrogate on its own has no UTF-8 form, so encoding writes the three bytes of U+FFFD. The
    // trailing 0 ends the text, as no length is given.
    const char32_t lone[] = {U'x', 0xD800, 0};
    EXPECT_EQ(String(lone).utf8().str(), "x\xef\xbf\xbd");
}

TEST(EngineVariant, ConversionRulesCaseByCase) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Variant value;
        int64_t as_int;
        double as_float;
        bool as_bool;
        std::string as_text;
    };
    // Floats truncate toward zero; NaN and values outside int64 read as 0, so 2^63 gives 0 while
    // -2^63 still fits. Strings are read from their leading number: "12abc" is 12, but a plus sign
    // or a space in front gives 0. "1e400" is 1 as an int, because reading stops at the e, and 0.0
    // as a float. A string is true when it is not empty. The smallest int64 is written as a
    // subtraction because its positive literal does not fit.
    const Case cases[] = {
        {Variant(), 0, 0.0, false, "<null>"},
        {true, 1, 1.0, true, "true"},
        {false, 0, 0.0, false, "false"},
        {42, 42, 42.0, true, "42"},
        {0, 0, 0.0, false, "0"},
        {int64_t{-9223372036854775807 - 1}, -9223372036854775807 - 1, -9.223372036854775808e18, true,
         "-9223372036854775808"},
        {2.9, 2, 2.9, true, "2.9"},
        {-2.9, -2, -2.9, true, "-2.9"},
        {3.0, 3, 3.0, true, "3.0"},
        {0.1 + 0.2, 0, 0.30000000000000004, true, "0.3"},
        {nan, 0, nan, false, "nan"},
        {1e300, 0, 1e300, true, "1e+300"},
        {-1e300, 0, -1e300, true, "-1e+300"},
        {9223372036854775808.0, 0, 9223372036854775808.0, true, "9.22337203685478e+18"},
        {-9223372036854775808.0, -9223372036854775807 - 1, -9223372036854775808.0, true, "-9.22337203685478e+18"},
        {std::numeric_limits<double>::infinity(), 0, std::numeric_limits<double>::infinity(), true, "inf"},
        {"12abc", 12, 12.0, true, "12abc"},
        {"-7", -7, -7.0, true, "-7"},
        {"2.5", 2, 2.5, true, "2.5"},
        {"abc", 0, 0.0, true, "abc"},
        {"", 0, 0.0, false, ""},
        {"+5", 0, 0.0, true, "+5"},
        {" 5", 0, 0.0, true, " 5"},
        {"-", 0, 0.0, true, "-"},
        {"99999999999999999999", 0, 1e20, true, "99999999999999999999"},
        {"-9223372036854775808", -9223372036854775807 - 1, -9.223372036854775808e18, true, "-9223372036854775808"},
        {"1e400", 1, 0.0, true, "1e400"},
        {"inf", 0, 0.0, true, "inf"},
        {Vector3(1, 2.5f, -3), 0, 0.0, true, "(1.0, 2.5, -3.0)"},
        {Vector3(), 0, 0.0, false, "(0.0, 0.0, 0.0)"},
        {Quaternion(), 0, 0.0, true, "(0.0, 0.0, 0.0, 1.0)"},
        {Quaternion(0, 0, 0, 0), 0, 0.0, false, "(0.0, 0.0, 0.0, 0.0)"},
        {Dictionary(), 0, 0.0, false, "{}"},
        {dict({{"a", 1}}), 0, 0.0, true, "{\"a\": 1}"},
        {array({1, "x"}), 0, 0.0, true, "[1, \"x\"]"},
        {Array(), 0, 0.0, false, "[]"},
        {PackedFloat32Array{0.5f}, 0, 0.0, true, "[0.5]"},
        {Variant(static_cast<Object*>(nullptr)), 0, 0.0, false, "<Object#null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.as_text);
        EXPECT_EQ(static_cast<int64_t>(c.value), c.as_int);
        // NaN never equals itself, so that row needs isnan where the others compare exactly.
        const double f = c.value;
        if (std::isnan(c.as_float)) EXPECT_TRUE(std::isnan(f));
        else EXPECT_EQ(f, c.as_float);
        EXPECT_EQ(static_cast<bool>(c.value), c.as_bool);
        EXPECT_EQ(c.value.stringify().utf8().str(), c.as_text);
    }
    // int32 is the low 32 bits of the int reading.
    EXPECT_EQ(static_cast<int32_t>(Variant(int64_t{5000000000})), 705032704);
    // NaN reads as the int 0 first, so its low half is 0 as well.
    EXPECT_EQ(static_cast<int32_t>(Variant(nan)), 0);
}

// Asking a Variant for an unrelated type gives that type's default, which for a Quaternion is the
// identity and not all zeros.
TEST(EngineVariant, OtherTypesReadAsEmptyOrIdentityAndEqualityIsTypeStrict) {
    const Variant five = 5;
    EXPECT_TRUE(static_cast<Dictionary>(five).is_empty());
    EXPECT_TRUE(static_cast<Array>(five).is_empty());
    EXPECT_EQ(static_cast<Vector3>(five), Vector3());
    EXPECT_EQ(static_cast<Quaternion>(five), Quaternion());
    EXPECT_EQ(static_cast<Object*>(five), nullptr);
    EXPECT_TRUE(static_cast<PackedByteArray>(five).is_empty());
    EXPECT_EQ(static_cast<Vector3>(Variant(Vector3(1, 2, 3))), Vector3(1, 2, 3));

    EXPECT_FALSE(Variant(1) == Variant(1.0));
    EXPECT_FALSE(Variant(1) == Variant("1"));
    EXPECT_FALSE(Variant(1) == Variant(true));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Departs from float comparison on purpose of the key rule: a NaN key can only be found again
    // if NaN equals itself.
    EXPECT_TRUE(Variant(nan) == Variant(nan));
    EXPECT_TRUE(Variant(-0.0) == Variant(0.0));
    // Dictionaries compare by content whatever the insertion order; arrays compare position by
    // position.
    EXPECT_TRUE(Variant(dict({{"a", 1}, {"b", 2}})) == Variant(dict({{"b", 2}, {"a", 1}})));
    EXPECT_FALSE(Variant(array({1, 2})) == Variant(array({2, 1})));
    EXPECT_EQ(Variant::get_type_name(Variant::PACKED_VECTOR3_ARRAY), String("PackedVector3Array"));
}

// Compares components, not rotations: q and -q turn a vector alike but are far apart here. A
// tolerance of 0 demands equal components, and a NaN fails at any tolerance.
bool near(const Quaternion& a, const Quaternion& b, float tol) {
    return std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol && std::fabs(a.z - b.z) <= tol &&
           std::fabs(a.w - b.w) <= tol;
}

// A quaternion holds half the rotation angle. Sine and cosine are taken in double and rounded to
// float once, which keeps the error below the tight tolerances used here.
Quaternion about_z(double angle) {
    return Quaternion(0, 0, static_cast<float>(std::sin(angle / 2)), static_cast<float>(std::cos(angle / 2)));
}

// b and -b are the same rotation, so slerp must give the same result for both. The angle runs
// evenly from 0.3 to 2.0: t = 0.5 must give 1.15.
TEST(EngineQuaternion, SlerpTakesTheShorterArcAndKeepsUnitLength) {
    const Quaternion a = about_z(0.3), b = about_z(2.0);
    for (float t : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(near(a.slerp(b, t), a.slerp(-b, t), 0.0f));
        EXPECT_TRUE(near(a.slerp(b, t), about_z(0.3 + 1.7 * t), 2e-7f));
    }
    EXPECT_EQ(a.slerp(b, 0.0f), a);
    EXPECT_TRUE(near(a.slerp(b, 1.0f), b, 1e-7f));

    std::mt19937 rng(3);
    std::normal_distribution<double> n;
    // Four normal draws scaled to length 1 give directions spread evenly over all rotations. The
    // braced list fixes the order of the draws, so the seed reproduces the same pairs.
    auto unit = [&] {
        double v[4] = {n(rng), n(rng), n(rng), n(rng)};
        const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
        return Quaternion(float(v[0] / len), float(v[1] / len), float(v[2] / len), float(v[3] / len));
    };
    for (int i = 0; i < 500; ++i) {
        const Quaternion p = unit(), q = unit();
        const float t = std::uniform_real_distribution<float>(0, 1)(rng);
        EXPECT_NEAR(p.slerp(q, t).length(), 1.0f, 1e-6f);
    }
}

TEST(EngineQuaternion, SlerpBlendsLinearlyWithin1e5OfParallel) {
    const Quaternion a = about_z(0.4);
    // 1 - cos = 5e-6 between the two: the linear branch, which does not
    // normalise, so the middle is shorter than 1 by about t(1-t)(1-cos).
    const Quaternion b = about_z(0.4 + 2 * std::acos(1 - 5e-6));
    // The middle is where t(1-t) peaks, so the shortfall in length is easiest to see here.
    const Quaternion mid = a.slerp(b, 0.5f);
    EXPECT_TRUE(near(mid, (a + b) * 0.5f, 1e-7f));
    // Expects 1 - 1.25e-6. The tolerance is smaller than that shortfall, so a result normalised to
    // 1 would fail.
    EXPECT_NEAR(mid.length(), 1.0 - 0.25 * 5e-6, 3e-7);
    // 1 - cos = 2e-5: spherical, unit length.
    const Quaternion c = about_z(0.4 + 2 * std::acos(1 - 2e-5));
    // Linear blending would fall short by about 5e-6 here, far outside the tolerance, so this pins
    // the switch between the two step sizes.
    EXPECT_NEAR(a.slerp(c, 0.5f).length(), 1.0f, 2e-7f);
    // Inputs that are not unit are left as they are.
    EXPECT_EQ((a * 2.0f).slerp(b * 2.0f, 0.0f), a * 2.0f);
}

}  // namespace
