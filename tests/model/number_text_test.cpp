/*
 * Compares the text made from integers and doubles with exact strings. One table covers the
 * functions that return a new string, from the ends of the integer ranges to signed zero, ties and
 * out-of-range precisions. A second test covers those that append to a string the caller owns, and
 * reads the longest result back as a number to check the digits.
 */
#include "util/number_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "util/leading_number.hpp"

namespace {

TEST(NumberText, WritesEachForm) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 2.5 is exact in binary, so with no decimals it is a true tie and goes to the even 2.
    // Decimals of -4 count as 0, so 7.75 gives 8.
    const Case cases[] = {
        {"int64 min", kvo::integer_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"uint64 max", kvo::integer_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"int zero", kvo::integer_text(0), "0"},
        {"shortest tenth", kvo::shortest_text(0.1), "0.1"},
        {"shortest sum", kvo::shortest_text(0.1 + 0.2), "0.30000000000000004"},
        {"shortest negative zero", kvo::shortest_text(-0.0), "-0"},
        {"shortest large", kvo::shortest_text(1e300), "1e+300"},
        {"shortest infinity", kvo::shortest_text(-inf), "-inf"},
        {"fixed rounds an exact tie to even", kvo::fixed_text(2.5, 0), "2"},
        {"fixed three", kvo::fixed_text(-1.23456, 3), "-1.235"},
        {"fixed negative zero", kvo::fixed_text(-0.0, 3), "-0.000"},
        {"fixed negative decimals clamp to 0", kvo::fixed_text(7.75, -4), "8"},
        {"fixed one", kvo::fixed_text(-12.0 / 10.0, 1), "-1.2"},
        {"general six", kvo::general_text(1234567.0, 6), "1.23457e+06"},
        {"general drops zeros", kvo::general_text(0.5, 6), "0.5"},
        {"general zero precision clamps to 1", kvo::general_text(0.26, 0), "0.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(NumberText, LargestDoubleFitsAndAppends) {
    const double max = std::numeric_limits<double>::max();
    std::string out = "x=";
    kvo::append_fixed(out, max, 30);
    // The prefix takes 2 characters, the integer part 309, the point 1 and the decimals 30: 342 in
    // all.
    ASSERT_EQ(out.size(), 2u + 309u + 1u + 30u);
    EXPECT_EQ(out.substr(0, 7), "x=17976");
    EXPECT_EQ(out.substr(out.size() - 31), "." + std::string(30, '0'));
    EXPECT_EQ(kvo::leading_double(out.substr(2)), max);

    out = "a";
    kvo::append_integer(out, -5);
    kvo::append_shortest(out, 2.0);
    kvo::append_general(out, 1e-7, 3);
    // The appenders put no separator between values: a, -5, 2 and 1e-07 run together.
    EXPECT_EQ(out, "a-521e-07");
}

}  // namespace
