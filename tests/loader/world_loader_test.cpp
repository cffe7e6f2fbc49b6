/*
 * Checks a loader's summary text, its decision that missing map tiles are due for another try, its
 * default values, the metre-to-degree offset and the joined error text. Loaders are made from a
 * small catalog in the test's scratch folder, and public fields are then set directly, so the
 * expected results follow from known values and no build has to run first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "loader/error_list.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "testing/comma_locale.hpp"

namespace {

using loadertest::CacheHomeTest;

// The start figure is 0 although the default origin height is 488: it comes from reference_height,
// which is still zero.
const char kFreshSummary[] =
    "real terrain at 47.39770, 8.54560, start 0 m above sea; centre n 0 e 0; tiles 0 (+0 downloaded, 0 failed) - ; "
    "land cover tiles 0 (+0 downloaded); map tiles 0 (+0 downloaded, 0 missing), 0 roads, 0 buildings (0 from "
    "imagery)";

TEST_F(CacheHomeTest, FreshLoaderSummaryUnderEveryLocale) {
    const kvo::WorldLoader loader(catalog("{}"), (dir() / "sources").string());
    EXPECT_EQ(loader.summary(), kFreshSummary);
    EXPECT_FALSE(loader.refresh_due());
    // A summary that followed the process locale would now print 47,39770. The checks above come
    // before the skip, so they count even where no such locale exists.
    zwtest::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma here";
    EXPECT_EQ(loader.summary(), kFreshSummary);
}

TEST_F(CacheHomeTest, SummaryFillsEveryField) {
    kvo::WorldLoader loader(catalog(R"({"elevation":[{"id":"dem","name":"Mapzen terrain","url":"u"}]})"),
                            (dir() / "sources").string());
    loader.origin = {-33.8688, 151.2093, 58.0};
    // Printed as 58, rounded to whole metres.
    loader.reference_height = 57.6;
    loader.centre_north = -1920.0;
    loader.centre_east = 960.0;
    // Indexing alone creates an entry, and the summary counts entries: two here, one in
    // map_tile_store below.
    loader.height_tiles[{1, 2}];
    loader.height_tiles[{1, 3}];
    loader.heights_downloaded = 3;
    loader.heights_failed = 1;
    loader.cover_tiles = 4;
    loader.cover_downloads = 5;
    loader.map_tile_store[{7, 8}];
    loader.map_downloaded = 6;
    loader.map_missing = 2;
    loader.map_roads = 1234;
    loader.map_buildings = 567;
    loader.imagery_buildings = 89;
    EXPECT_EQ(loader.summary(),
              "real terrain at -33.86880, 151.20930, start 58 m above sea; centre n -1920 e 960; tiles 2 (+3 "
              "downloaded, 1 failed) - Mapzen terrain; land cover tiles 4 (+5 downloaded); map tiles 1 (+6 "
              "downloaded, 2 missing), 1234 roads, 567 buildings (89 from imagery)");
}

TEST_F(CacheHomeTest, RefreshDueNeedsAMissingTileWhoseOwnRetryTimeHasCome) {
    kvo::WorldLoader loader(catalog("{}"), (dir() / "sources").string());
    // Retry times are read on the session env's clock.
    constexpr std::int64_t now = 3'600'000'000'000, second = 1'000'000'000;
    loader.env.clock = [] { return now; };
    using Tile = kvo::WorldLoader::TileZXY;
    const Tile a{14, 1, 2}, b{14, 1, 3};
    // A missing tile makes a refresh due when it has fewer than four misses in a row and no retry
    // time still ahead. One such tile is enough: in "one of two", a must wait 60 s, but b has two
    // misses and no retry time.
    struct Case {
        const char* name;
        std::vector<std::pair<Tile, std::int32_t>> missing;  // with their misses in a row
        std::map<Tile, std::int64_t> retry;
        bool due;
    } const cases[] = {
        {"nothing missing", {}, {{a, now - 3600 * second}}, false},
        {"never failed a read", {{a, 1}}, {}, true},
        {"retry time come", {{a, 3}}, {{a, now - second}}, true},
        {"retry time to come", {{a, 1}}, {{a, now + 60 * second}}, false},
        {"missed four times", {{a, 4}}, {}, false},
        {"another tile's time", {{a, 1}}, {{b, now - second}, {a, now + 60 * second}},
         false},
        {"one of two", {{a, 1}, {b, 2}}, {{a, now + 60 * second}}, true},
        {"neither of two", {{a, 1}, {b, 7}}, {{a, now + 60 * second}}, false},
    };
    for (const Case& c : cases) {
        loader.map_missing_tiles = c.missing;
        loader.map_tile_retry = c.retry;
        EXPECT_EQ(loader.refresh_due(), c.due) << c.name;
    }
}

TEST_F(CacheHomeTest, DefaultsAndGeoOffset) {
    const kvo::WorldLoader loader(catalog("{}"), (dir() / "sources").string());
    EXPECT_EQ(loader.origin.lat, 47.3977);
    EXPECT_EQ(loader.origin.lon, 8.5456);
    EXPECT_EQ(loader.origin.height, 488.0);
    EXPECT_EQ(loader.height_zoom, 13);
    EXPECT_EQ(loader.reference_height, 0.0);
    EXPECT_FALSE(loader.use_level_data);
    EXPECT_FALSE(loader.manifest.has_value());
    EXPECT_EQ(loader.height_tile(0, 0), nullptr);

    const kvo::GeoPoint o{60.0, 10.0, 123.5};
    // 111319.49 m north is one degree. The same distance east, divided by 0.5, is two degrees; the
    // cosine at latitude 61 would give about 2.06.
    const kvo::GeoPoint p = kvo::geo_offset(o, 111319.49, 2 * 55659.745);
    EXPECT_DOUBLE_EQ(p.lat, 61.0);
    EXPECT_NEAR(p.lon, 12.0, 1e-9);  // cos 60 = 0.5: the origin's latitude, not the point's
    EXPECT_EQ(p.height, 123.5);
}

// A build's error text keeps each distinct message once, in order, up to
// eight; the console is told each message once per loader.
TEST_F(CacheHomeTest, ErrorTextsKeepEveryDistinctMessageUpToEight) {
    std::string text;
    for (const std::string m : {"map: tile 14/1/1: a", "", "tile 12/1/1: b", "map: tile 14/1/1: a"})
        kvo::add_error(text, m);
    EXPECT_EQ(text, "map: tile 14/1/1: a; tile 12/1/1: b");
    // Two messages are already held, so k = 0 to 5 fill the eight places and the last four are
    // dropped.
    for (int k = 0; k < 10; ++k) kvo::add_error(text, "map: tile 14/2/" + std::to_string(k) + ": c");
    const std::vector<std::string> messages = kvo::error_messages(text);
    ASSERT_EQ(messages.size(), kvo::kMaxErrors);
    EXPECT_EQ(messages[1], "tile 12/1/1: b");
    EXPECT_EQ(messages.back(), "map: tile 14/2/5: c");
    EXPECT_TRUE(kvo::error_messages("").empty());

    // Messages of work that ran beside the text stand where they began.
    struct Late {
        // The text when the work began, the text when it ended, and the messages the work brings.
        std::string before, now, late, want;
    };
    // The result is before, then late, then the rest of now, without repeats: "a; b", "c; d" and
    // "c" give "a; b; c; d". This needs now to start with before as whole messages, so "ab" does
    // not match "a".
    for (const Late& c : std::vector<Late>{
             {"a", "a; c", "b", "a; b; c"},
             {"", "c; d", "b", "b; c; d"},
             {"a", "a", "b; a", "a; b"},
             {"a; b", "a; b; c", "c; d", "a; b; c; d"},
             {"a", "x; c", "b", "x; c; b"},  // replaced meanwhile: at the end
             {"a", "ab; c", "b", "ab; c; b"},
             {"a", "a; c", "", "a; c"},
         }) {
        std::string text = c.now;
        kvo::add_errors_at(text, c.before, c.late);
        EXPECT_EQ(text, c.want) << c.before << " | " << c.now << " | " << c.late;
    }
    std::string full;
    for (int k = 0; k < 8; ++k) kvo::add_error(full, "m" + std::to_string(k));
    // The text is full, yet the late message still takes third place, so one already held gives
    // way.
    kvo::add_errors_at(full, "m0; m1", "late");
    EXPECT_EQ(kvo::error_messages(full)[2], "late");
    EXPECT_EQ(kvo::error_messages(full).size(), kvo::kMaxErrors);

    kvo::WorldLoader loader(catalog("{}"), (dir() / "sources").string());
    // Capture has to start before the first call. The second call repeats one message, and only
    // its new one is printed.
    testing::internal::CaptureStderr();
    loader.tell_errors("tile 12/1/1: b; map: tile 14/1/1: a");
    loader.tell_errors("map: tile 14/1/1: a; map: tile 14/1/2: d");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tile 12/1/1: b\nmap: tile 14/1/1: a\nmap: tile 14/1/2: d\n");
}

}  // namespace
