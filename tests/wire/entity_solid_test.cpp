// The solid's held form: the value written back in the JSON library's very
// bytes, the views of its parts, sharing between copies, equality, and what
// a plane costs.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "wire/entity_solid.hpp"

namespace {

using kvo::wp::Solid;
using nlohmann::json;

// The expected bytes are the dump of the parsed value and not the text, because the library
// already respells numbers: 1e5 is dumped as 100000.0.
TEST(EntitySolid, WritesBackTheValueItWasMadeFrom) {
    // The rows mix lists of four numbers, which are held as planes, with shapes that are not:
    // three or five elements, strings, null, nested lists, and convexes that is itself no list.
    // Among the numbers are integers a double cannot hold, such as 9007199254740993 (2^53 + 1),
    // and the smallest positive double, 5e-324.
    const char* texts[] = {
        R"({"convexes":[[[1e5,-0,0.1,1],[-0.0,1E+2,1.5e-7,0.30000000000000004],[1.0,100,-7,2.50]]],"mass_kg":1e3})",
        R"({"convexes":[[[18446744073709551615,-9223372036854775808,9007199254740993,123456789012345678901]]]})",
        R"({"convexes":[[[9223372036854775807,-9007199254740993,18446744073709551614,-1],[1e308,5e-324,2.5e-320,-1.7976931348623157e308]]]})",
        R"({"convexes":[[[1,2,3],"x",{"k":[1e5,-0]},[],[0,0,1,1],[[1,2],3,4,5],null,[1,"2",3,4],[1,2,3,4,5]],[],5,{"planes":[[1,0,0,1]]},[[0,0,-1,1.0]]]})",
        R"({"zeta":[-0,1e5],"convexes":[[[0,0,1,1]]],"alpha":{"b":"t","a":null},"mass_kg":4.5,"name":"x"})",
        R"({"convexes":{"a":[1,0,0,1]},"mass_kg":1})",
        R"({"convexes":"none"})",
        R"({"convexes":[]})",
        R"({"mass_kg":-0,"hull":"round"})",
        R"({})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const json value = json::parse(text);
        const Solid solid(value);
        EXPECT_EQ(solid.to_json().dump(), value.dump());
        EXPECT_TRUE(solid == value);
    }
    // Values made in code hold every integer kind at its ends, and numbers
    // no text gives (written as the library writes them: null).
    json extremes = json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::uint64_t>::max(), std::int64_t{5}});
    // NaN equals nothing, itself included, so this value is checked by its dump and not by ==.
    json odd = json::array({std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), -0.0,
                            std::uint64_t{0}});
    const json made = {{"convexes", json::array({json::array({extremes, odd})})}};
    EXPECT_EQ(Solid(made).to_json().dump(), made.dump());
    // dump() writes a signed 5 and an unsigned 5 alike, so the kinds are checked on their own.
    // Parsing the text 5 would give an unsigned number; this one was made signed.
    EXPECT_EQ(Solid(made).to_json()["convexes"][0][0][3].type(), json::value_t::number_integer);
    EXPECT_EQ(Solid(made).to_json()["convexes"][0][1][3].type(), json::value_t::number_unsigned);

    // Null is allowed and stays null; a list or a number is refused at construction.
    EXPECT_TRUE(Solid(json()).is_null());
    EXPECT_TRUE(Solid(json()).to_json().is_null());
    EXPECT_THROW(Solid(json::array()), std::invalid_argument);
    EXPECT_THROW(Solid(json(3)), std::invalid_argument);
}

TEST(EntitySolid, PartsHoldTheirPlanesAndTheOtherElementsInPlace) {
    // The first part has planes at positions 0, 2 and 4 and other elements at 1 and 3. After it
    // come a bare number, an empty list, and a list whose first element has four members but a
    // string among them.
    const Solid solid(json::parse(
        R"({"convexes":[[[1,0,0,1],"x",[0,1,0,2.5],[1,2,3],[0,0,-1,3]],7,[],[[1,"a",2,3],[0,0,1,1]]],"mass_kg":12})"));
    ASSERT_TRUE(solid.has_convex_list());
    ASSERT_EQ(solid.part_count(), 4u);
    EXPECT_TRUE(solid.contains("convexes"));
    EXPECT_TRUE(solid.contains("mass_kg"));
    EXPECT_FALSE(solid.contains("name"));
    EXPECT_EQ(solid.member("mass_kg"), 12);
    EXPECT_TRUE(solid.member("convexes").is_null()) << "the list is read through its parts";
    // Counts the planes over the parts: 3 + 0 + 0 + 1 = 4.
    EXPECT_EQ(solid.planes().size(), 4u);

    const Solid::Part first = solid.part(0);
    EXPECT_TRUE(first.list);
    ASSERT_EQ(first.planes.size(), 3u);
    EXPECT_EQ(first.planes[1].ny, 1.0);
    EXPECT_EQ(first.planes[1].d, 2.5);
    EXPECT_EQ(first.planes[2].nz, -1.0);
    ASSERT_EQ(first.others.size(), 2u);
    EXPECT_EQ(first.others[0].at, 1u);
    EXPECT_EQ(first.others[1].at, 3u);
    std::string order;
    // each() brings planes and other elements back into their original order, which the positions
    // 1 and 3 in others make possible.
    first.each([&](const kvo::Plane&) { order += 'p'; }, [&](const json&) { order += 'o'; });
    EXPECT_EQ(order, "popop");

    const Solid::Part number = solid.part(1);
    EXPECT_FALSE(number.list);
    // A part that is no list is kept as a single other element; list is false to tell it from a
    // list holding 7.
    ASSERT_EQ(number.others.size(), 1u);
    EXPECT_EQ(number.others[0].value, 7);
    EXPECT_EQ(solid.part(2).elements(), 0u);
    EXPECT_EQ(solid.part(3).planes.size(), 1u) << "four elements not all numbers are no plane";
    EXPECT_EQ(solid.part(3).others[0].at, 0u);

    const Solid not_a_list(json::parse(R"({"convexes":{"a":1}})"));
    EXPECT_FALSE(not_a_list.has_convex_list());
    EXPECT_TRUE(not_a_list.contains("convexes"));
    EXPECT_EQ(not_a_list.member("convexes"), json::parse(R"({"a":1})"));
    EXPECT_EQ(not_a_list.part_count(), 0u);
}

TEST(EntitySolid, CopiesShareAndEqualityIsTheValues) {
    json value = json::parse(R"({"convexes":[[[1,0,0,1],[-1,0,0,1.5],"x"]],"mass_kg":3})");
    const Solid a(value);
    const Solid copy = a;
    // The same address shows that the copy shares the storage and the planes were not duplicated.
    EXPECT_EQ(copy.planes().data(), a.planes().data());
    EXPECT_TRUE(copy == a);

    struct Case {
        const char* name;
        const char* text;
        bool equal;
    };
    // The unequal rows also guard against comparing flattened data: "the element elsewhere" has
    // the same planes and the same "x", moved from position 2 to 1, and "parts split" has the same
    // sequence cut into two parts.
    const Case cases[] = {
        {"the same", R"({"convexes":[[[1,0,0,1],[-1,0,0,1.5],"x"]],"mass_kg":3})", true},
        {"numbers of another kind", R"({"convexes":[[[1.0,0,0,1],[-1,0,0,1.5],"x"]],"mass_kg":3.0})", true},
        {"a number", R"({"convexes":[[[1,0,0,1],[-1,0,0,1.25],"x"]],"mass_kg":3})", false},
        {"another element", R"({"convexes":[[[1,0,0,1],[-1,0,0,1.5],"y"]],"mass_kg":3})", false},
        {"the element elsewhere", R"({"convexes":[[[1,0,0,1],"x",[-1,0,0,1.5]]],"mass_kg":3})", false},
        {"a member", R"({"convexes":[[[1,0,0,1],[-1,0,0,1.5],"x"]],"mass_kg":4})", false},
        {"parts split", R"({"convexes":[[[1,0,0,1]],[[-1,0,0,1.5],"x"]],"mass_kg":3})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json other = json::parse(c.text);
        EXPECT_EQ(Solid(other) == a, c.equal);
        EXPECT_EQ(other == value, c.equal) << "as the JSON library compares";
    }
    // Integers a double rounds alike still differ.
    const char* big = R"({"convexes":[[[9007199254740993,0,0,1]]]})";
    // As doubles both numbers would be 9007199254740992 (2^53), so comparing rounded plane numbers
    // alone would call the two solids equal.
    const char* near = R"({"convexes":[[[9007199254740992,0,0,1]]]})";
    EXPECT_FALSE(Solid(json::parse(big)) == Solid(json::parse(near)));
    EXPECT_TRUE(Solid(json::parse(big)) == Solid(json::parse(big)));
    EXPECT_FALSE(Solid() == a);
    EXPECT_TRUE(Solid() == Solid());
}

TEST(EntitySolid, APlaneCostsLittleMoreThanItsNumbers) {
    json part = json::array();
    for (int k = 0; k < 1024; ++k) part.push_back({0.001 * k, -0.5, 0.25 * k, 1.0 + k});
    const json value = {{"convexes", json::array({part, part, part, part})}, {"mass_kg", 1}};
    const Solid solid(value);
    ASSERT_EQ(solid.planes().size(), 4096u);
    // Four doubles are 32 bytes. This bound allows 2 bytes more for each plane plus 1024 for the
    // rest: 4096 * 34 + 1024 = 140288. The lower bound, 4096 * 33 = 135168, keeps held_bytes()
    // from leaving out what is stored beside the numbers.
    EXPECT_LE(solid.held_bytes(), 4096u * 34u + 1024u);
    EXPECT_GE(solid.held_bytes(), 4096u * 33u);
}

}  // namespace
