/*
 * Pins how kvo::json_depth_within counts nesting and how two readers act when a text goes past 64
 * levels. The table test pairs a text with a limit and expects brackets and braces inside strings
 * to be ignored. The reader test puts the same deep value into a manifest and a terrain patch, and
 * checks both the exception type and its exact text. The helper nested builds the deep inputs for
 * both.
 */
#include "util/json_depth.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "model/manifest.hpp"
#include "model/terrain.hpp"
#include "model/data_tile.hpp"

namespace {

// Alternates arrays and objects from the outside in, so nested(3) gives [{"k":[0]}], and closes
// them in reverse to keep the text balanced. With zero levels the result is inner alone.
std::string nested(int levels, const std::string& inner = "0") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += (i % 2 == 0) ? "[" : "{\"k\":";
    s += inner;
    for (int i = levels - 1; i >= 0; --i) s += (i % 2 == 0) ? "]" : "}";
    return s;
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
    struct Case {
        const char* name;
        std::string text;
        int limit;
        bool within;
    };
    const Case cases[] = {
        {"scalar", "42", 0, true},
        {"one level at limit 1", "[1]", 1, true},
        {"two levels at limit 1", "[[1]]", 1, false},
        {"brackets inside a string", "[\"[[[[{{{{\"]", 1, true},
        {"escaped quote keeps the string open", "[\"\\\"[[[\"]", 1, true},
        {"escaped backslash closes the string", "[\"\\\\\",[2]]", 1, false},
        {"siblings do not add up", "[[1],[2],[3]]", 2, true},
        {"unbalanced closers never go below zero", "]]]][[", 2, true},
        {"64 levels", nested(64), 64, true},
        {"65 levels", nested(65), 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kvo::json_depth_within(c.text, c.limit), c.within);
    }
}

TEST(JsonDepth, FourMegabytesOfOpeningBracketsStopEarly) {
    const std::string text(4u << 20, '[');
    EXPECT_FALSE(kvo::json_depth_within(text));
}

TEST(JsonDepth, LandedReadersRefuseSixtyFiveLevels) {
    // The manifest and terrain readers report their own fault texts.
    const std::string deep_manifest = "{\"format\":\"zembrat/world-data\",\"x\":" + nested(64) + "}";
    // The outer object counts as one level, so nested(64) under x makes 65. FAIL returns from the
    // test, so the terrain half runs only once the manifest was refused.
    try {
        (void)kvo::world_data::read_manifest(deep_manifest);
        FAIL() << "manifest accepted";
    } catch (const kvo::world_data::DataError& e) {
        EXPECT_STREQ(e.what(), "bad world data manifest: nesting deeper than 64 levels");
    }
    const std::string deep_terrain = "{\"n0\":0,\"e0\":0,\"step\":1,\"size\":2,\"down\":[0,0,0,0],\"x\":" + nested(64) + "}";
    try {
        (void)kvo::terrain_from_json(deep_terrain);
        FAIL() << "terrain accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "terrain patch: nesting deeper than 64 levels");
    }
    // 63 levels inside the outer object are still read as before.
    const std::string ok_terrain = "{\"n0\":0,\"e0\":0,\"step\":1,\"size\":2,\"down\":[0,0,0,0],\"x\":" + nested(63) + "}";
    EXPECT_EQ(kvo::terrain_from_json(ok_terrain).size, 2);
}

}  // namespace
