// Map-service replies in cells of 0.1 degree: URLs, cache files, refresh,
// failures, and the power ways and landmarks taken from loaded data tiles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader/map_service.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "structures/map_replies.hpp"

namespace {

namespace fs = std::filesystem;
using loadertest::CacheHomeTest;
using kvo::WorldLoader;

constexpr auto kDay = std::chrono::hours(24);

// A power reply holding the ways with these ids, each a short line in the cell.
std::string power_reply(const std::vector<int>& ids, double lat = 47.35, double lon = 8.55) {
    // Each way lies 0.001 degree north of the one before it and runs 0.002 degree east. The
    // coordinates do not follow the cell a test files the reply under, so tests tell replies apart
    // by their way ids.
    std::string s = R"({"version":0.6,"elements":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The comma goes before each element but the first, so an empty id list still gives valid
        // JSON with an empty elements array.
        if (i) s += ",";
        const std::string a = std::to_string(lat + 0.001 * i), b = std::to_string(lon);
        s += R"({"type":"way","id":)" + std::to_string(ids[i]) +
             R"(,"tags":{"power":"line","voltage":"380000","cables":"6"},"geometry":[{"lat":)" + a +
             R"(,"lon":)" + b + R"(},{"lat":)" + a + R"(,"lon":)" + std::to_string(lon + 0.002) + "}]}";
    }
    return s + "]}";
}

// A landmark reply: a chimney, a church outline and a road with lanes.
std::string landmark_reply(double height) {
    // The height is written as a quoted string such as "80.000000", as map tags are. Two replies
    // with different heights differ in their text, which the memo test needs.
    return R"({"elements":[{"type":"node","id":1,"lat":47.351,"lon":8.551,"tags":{"man_made":"chimney","height":")" +
           std::to_string(height) +
           R"("}},{"type":"way","id":2,"tags":{"building":"church"},"geometry":[{"lat":47.352,"lon":8.552},)"
           R"({"lat":47.3522,"lon":8.552},{"lat":47.3522,"lon":8.5523},{"lat":47.352,"lon":8.5523}]},)"
           R"({"type":"way","id":3,"tags":{"highway":"primary","lanes":"4"},"geometry":[{"lat":47.353,"lon":8.55},)"
           R"({"lat":47.354,"lon":8.56}]}]})";
}

// Makes a tile that carries map replies and nothing else. Tests put it straight into loaded_tiles,
// so no tile file has to be written or loaded.
std::shared_ptr<const WorldLoader::TileData> replies(std::vector<kvo::world_data::QueryCell> power,
                                                     std::vector<kvo::world_data::QueryCell> landmarks = {}) {
    auto t = std::make_shared<WorldLoader::TileData>();
    t->power = std::move(power);
    t->landmarks = std::move(landmarks);
    return t;
}

class MapService : public CacheHomeTest {
protected:
    fs::path root() const { return dir() / "maps"; }
    std::string sources() const { return (dir() / "sources").string(); }
    // extra_entries is spliced in behind the first endpoint inside the JSON array, so it has to
    // begin with a comma.
    std::string endpoint_catalog(const std::string& extra_entries = "") {
        return catalog(R"({"power":[{"id":"pw","url":"file://)" + root().string() + R"(/{layer}/{la}_{lo}.json"})" +
                       extra_entries + "]}");
    }
    // The layer here is the endpoint's id, "pw", while source_reply() takes the {layer} word of
    // the URL, "power". Mixing them up makes a test look in a directory nobody fills.
    fs::path cached(const std::string& layer, int la, int lo) const {
        return dir() / "sources" / layer / kvo::query_cell_file(la, lo);
    }
    void source_reply(const std::string& layer, int la, int lo, const std::string& text) const {
        fs::create_directories(root() / layer);
        zwtest::write_file(root() / layer / kvo::query_cell_file(la, lo), text);
    }
    static std::string text_of(const fs::path& p) {
        const auto b = zwtest::read_file(p);
        return std::string(b.begin(), b.end());
    }
};

TEST(MapServiceTexts, CellsBoxesLayersAndUrls) {
    // A cell index is its south-west corner in tenths of a degree: 5 and -1 give south 0.5 and
    // west -0.1, and one more tenth gives north 0.6 and east 0.0, written without a minus sign.
    EXPECT_EQ(kvo::query_box_text(5, -1), "(0.5,-0.1,0.6,0.0)");
    EXPECT_EQ(kvo::query_box_text(473, 85), "(47.3,8.5,47.4,8.6)");
    // Whole-number division takes -1 / 10 to 0 and loses the sign, so indices just below zero need
    // a check of their own.
    EXPECT_EQ(kvo::query_box_text(-1, -12), "(-0.1,-1.2,0.0,-1.1)");
    EXPECT_EQ(kvo::query_cell_file(5, -1), "5_-1.json");
    EXPECT_EQ(kvo::query_cell_file(-1, -12), "-1_-12.json");
    EXPECT_EQ(kvo::landmark_layer_id(""), "landmarks");
    EXPECT_EQ(kvo::landmark_layer_id("power_lines"), "landmarks");
    EXPECT_EQ(kvo::landmark_layer_id("pw"), "pw-landmarks");
    // A template without {query} simply leaves the query out. The flag picks the {layer} word:
    // true gives power, false gives landmarks.
    EXPECT_EQ(kvo::query_url("file:///maps/{layer}/{la}_{lo}.json", "q", true, 473, 85),
              "file:///maps/power/473_85.json");
    EXPECT_EQ(kvo::query_url("file:///maps/{layer}/{la}_{lo}.json", "q", false, 473, 85),
              "file:///maps/landmarks/473_85.json");

    // The query's escaping equals Python's quote with the unreserved characters kept.
    const std::string tmpl = "file:///q/{layer}/{la}/{lo}?data={query}&again={query}&{layer}";
    // The template names {query} and {layer} twice. Only the first {query} is filled in and the
    // second stays as literal text, whereas both {layer} marks are replaced; the Python side does
    // the same with its count of 1.
    for (const char* query : {kvo::kPowerLineQuery, kvo::kLandmarkQuery}) {
        std::string q = query;
        // The box text must be that of cell (5, -1), the cell passed to query_url below. The 5 is
        // the length of "{box}", and the loop ends because the replacement holds no new mark.
        for (std::size_t at; (at = q.find("{box}")) != std::string::npos;) q.replace(at, 5, "(0.5,-0.1,0.6,0.0)");
        // Python's quote leaves "/" unescaped unless safe is given, so passing safe without a
        // slash makes it escape that too. The empty end keeps a newline out of the exact
        // comparison.
        const auto r = zwtest::run_python(
            "import sys, urllib.parse\n"
            "t, q = sys.argv[1], sys.argv[2]\n"
            "u = t.replace('{query}', urllib.parse.quote(q, safe='-._~'), 1)\n"
            "print(u.replace('{layer}', 'power').replace('{la}', '5').replace('{lo}', '-1'), end='')\n",
            {tmpl, q});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kvo::query_url(tmpl, q, true, 5, -1), r.out);
    }
}

TEST_F(MapService, PrefetchFillsTheCellFilesAndReadingTakesThemAsTheyAre) {
    // A box of 0.25 degree starting on a cell edge: 3 by 3 cells.
    for (int la = 5; la <= 7; ++la)
        for (int lo = -1; lo <= 1; ++lo) source_reply("power", la, lo, power_reply({la * 10 + lo}));
    WorldLoader loader(endpoint_catalog(), sources());
    const auto accept_all = [](const std::string&) { return true; };
    // The last argument asks for prefetch: replies go to the cache files and the returned list
    // stays empty. North 0.5 to 0.75 touches rows 5 to 7, east -0.1 to 0.15 touches columns -1 to
    // 1.
    auto cells = loader.query_cells("pw", kvo::kPowerLineQuery, 20, accept_all, 0.5, 0.75, -0.1, 0.15, true);
    EXPECT_TRUE(cells.empty());
    EXPECT_TRUE(loader.new_data);
    EXPECT_EQ(loader.failures, 0);
    // Cell (5, -1) was given way 5 * 10 - 1 = 49; the nine ids all differ, so a reply stored under
    // the wrong cell would show.
    EXPECT_EQ(text_of(cached("pw", 5, -1)), power_reply({49}));

    cells = loader.query_cells("pw", kvo::kPowerLineQuery, 20, accept_all, 0.5, 0.75, -0.1, 0.15, false);
    ASSERT_EQ(cells.size(), 9u);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Cells come back row by row from the south, west to east within a row. Index 5 is row 5 +
        // 5 / 3 = 6 and column -1 + 5 % 3 = 1.
        const int la = 5 + static_cast<int>(i) / 3, lo = -1 + static_cast<int>(i) % 3;
        EXPECT_EQ(cells[i].la, la);
        EXPECT_EQ(cells[i].lo, lo);
        EXPECT_EQ(cells[i].reply, power_reply({la * 10 + lo}));
    }
    // A box inside one cell asks that cell; a cached file of any age is read.
    fs::last_write_time(cached("pw", 5, -1), fs::file_time_type::clock::now() - 400 * kDay);
    // West -0.05 is half a cell below zero and must round down to column -1; cutting off the
    // fraction would give column 0.
    cells = loader.query_cells("pw", kvo::kPowerLineQuery, 20, accept_all, 0.55, 0.56, -0.05, -0.04, false);
    ASSERT_EQ(cells.size(), 1u);
    // Both indices are checked in one number, 4999 for row 5 and column -1.
    EXPECT_EQ(cells[0].la * 1000 + cells[0].lo, 5 * 1000 - 1);
    // A missing cell is skipped and nothing is fetched.
    fs::remove(cached("pw", 6, 0));
    EXPECT_EQ(loader.query_cells("pw", kvo::kPowerLineQuery, 20, accept_all, 0.5, 0.75, -0.1, 0.15, false).size(), 8u);
    EXPECT_FALSE(fs::exists(cached("pw", 6, 0)));
}

TEST_F(MapService, RefreshAfterNinetyDaysAndEndpointsInOrder) {
    source_reply("power", 473, 85, power_reply({1}));
    // A second endpoint, tried when the first gives no usable reply.
    fs::create_directories(dir() / "second" / "power");
    // The second endpoint has only cell 473_86, so the refresh cases on 473_85 below can be
    // answered by the first endpoint alone.
    zwtest::write_file(dir() / "second" / "power" / "473_86.json", power_reply({2}));
    // The file exists and its transfer succeeds, so only the accept function can turn this answer
    // down.
    source_reply("power", 473, 86, "not a map reply");
    WorldLoader loader(endpoint_catalog(R"(,{"id":"two","url":"file://)" + (dir() / "second").string() +
                                        R"(/{layer}/{la}_{lo}.json"})"),
                       sources());
    const auto accept = [](const std::string& t) {
        std::vector<kvo::PowerWay> ways;
        std::string e;
        return kvo::parse_power_lines(t, ways, e);
    };
    struct Case {
        // The young case keeps two seconds of slack because the clock runs on between setting the
        // file time and the loader's check; without it the file could cross the ninety days
        // meanwhile.
        std::chrono::seconds age;
        bool refreshed;
    } const cases[] = {{90 * kDay - std::chrono::seconds(2), false}, {90 * kDay + std::chrono::seconds(1), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age.count());
        fs::create_directories(cached("pw", 473, 85).parent_path());
        zwtest::write_file(cached("pw", 473, 85), std::string("older copy"));
        // The time is set after the write, since writing gives the file a new time. The young
        // "older copy" stays although accept would refuse its text: age alone decides about a file
        // already cached.
        fs::last_write_time(cached("pw", 473, 85), fs::file_time_type::clock::now() - c.age);
        loader.query_cells("pw", kvo::kPowerLineQuery, 20, accept, 47.35, 47.36, 8.55, 8.56, true);
        EXPECT_EQ(text_of(cached("pw", 473, 85)), c.refreshed ? power_reply({1}) : "older copy");
    }
    // The first endpoint's answer is refused by accept: the second one's is kept.
    loader.query_cells("pw", kvo::kPowerLineQuery, 20, accept, 47.35, 47.36, 8.65, 8.66, true);
    // The second endpoint's reply is stored under "pw", the id the query was made with, not under
    // "two". A refused answer does not count as a failure once a later endpoint delivers.
    EXPECT_EQ(text_of(cached("pw", 473, 86)), power_reply({2}));
    EXPECT_EQ(loader.failures, 0);
}

TEST_F(MapService, OneFailedCellStopsAllLaterFetching) {
    source_reply("power", 473, 86, power_reply({2}));  // 473_85 is missing at both ends
    WorldLoader loader(endpoint_catalog(), sources());
    const auto accept_all = [](const std::string&) { return true; };
    int asked = 0;
    loader.progress = [&](const char* stage, double fraction) {
        // Calls with an empty stage name are not counted. Returning true lets the loader go on.
        if (stage[0]) {
            EXPECT_STREQ(stage, "prefetch");
            EXPECT_EQ(fraction, 0.0);
            ++asked;
        }
        return true;
    };
    // The box spans columns 85 and 86. Column 85 comes first and fails, so 86 is not fetched
    // although the source has it.
    loader.query_cells("pw", kvo::kPowerLineQuery, 20, accept_all, 47.35, 47.36, 8.55, 8.66, true);
    EXPECT_EQ(loader.failures, 1);
    EXPECT_EQ(asked, 2);  // before the cell, and after its one endpoint failed
    EXPECT_FALSE(fs::exists(cached("pw", 473, 86)));
    // Later queries fetch nothing, even cells the source has.
    loader.query_cells("pw", kvo::kPowerLineQuery, 20, accept_all, 47.35, 47.36, 8.65, 8.66, true);
    EXPECT_FALSE(fs::exists(cached("pw", 473, 86)));
    // The count stands still: with a failure on record the loader does not even report a prefetch
    // stage.
    EXPECT_EQ(asked, 2);
    // Clearing the counter by hand is enough to make the same query fetch again, so failures
    // itself is the gate.
    loader.failures = 0;
    loader.query_cells("pw", kvo::kPowerLineQuery, 20, accept_all, 47.35, 47.36, 8.65, 8.66, true);
    EXPECT_TRUE(fs::exists(cached("pw", 473, 86)));

    // A cancel before the fetch ends the call without a failure.
    WorldLoader cancelled(endpoint_catalog(), sources());
    cancelled.progress = [](const char*, double) { return false; };
    // The cell is at the source and not in the cache, so a fetch is due and the refusing callback
    // is the one thing that holds it back.
    source_reply("power", 473, 87, power_reply({3}));
    cancelled.query_cells("pw", kvo::kPowerLineQuery, 20, accept_all, 47.35, 47.36, 8.75, 8.76, true);
    EXPECT_EQ(cancelled.failures, 0);
    EXPECT_FALSE(fs::exists(cached("pw", 473, 87)));
}

TEST_F(MapService, WithoutAUsableEndpointNothingIsRead) {
    // The only entry is marked needs_key and the test sets up no key, which leaves no endpoint to
    // use.
    WorldLoader loader(catalog(R"({"power":[{"id":"pw","url":"file:///x/{la}","needs_key":true}]})"), sources());
    fs::create_directories(cached("pw", 473, 85).parent_path());
    zwtest::write_file(cached("pw", 473, 85), power_reply({1}));
    // Good replies wait both in the cache file and in the loaded tile, so the empty answers below
    // come from the endpoint check and not from a lack of data.
    loader.loaded_tiles = {replies({{473, 85, power_reply({1})}}, {{473, 85, landmark_reply(80)}})};
    const auto accept_all = [](const std::string&) { return true; };
    EXPECT_TRUE(loader.query_cells("pw", kvo::kPowerLineQuery, 20, accept_all, 47.35, 47.36, 8.55, 8.56, false)
                    .empty());
    EXPECT_TRUE(loader.power_ways(47.3, 47.4, 8.5, 8.6, false).empty());
    const kvo::MapExtras extras = loader.extras(47.3, 47.4, 8.5, 8.6, false);
    EXPECT_TRUE(extras.landmarks.empty() && extras.lane_counts.empty());
}

TEST_F(MapService, PowerWaysFromLoadedTilesListEachWayOnce) {
    WorldLoader loader(endpoint_catalog(), sources());
    // The first tile lists column 86 before 85 to show that the answer is sorted by cell. Row 480
    // lies outside the box, so way 99 must not appear, and way 77 loses to the first tile's copy
    // of its cell.
    loader.loaded_tiles = {
        replies({{473, 86, power_reply({12, 13})}, {473, 85, power_reply({11, 12})}, {480, 85, power_reply({99})}}),
        // A cell the first tile holds already, and one of its own.
        replies({{473, 85, power_reply({77})}, {474, 85, power_reply({14, 11})}}),
    };
    std::vector<std::uint64_t> ids;
    // The box covers rows 473 and 474 and columns 85 and 86. Way 11 turns up again in row 474 and
    // is dropped there.
    for (const kvo::PowerWay& w : loader.power_ways(47.3, 47.49, 8.5, 8.69, false)) ids.push_back(w.id);
    // Cell order (473,85), (473,86), (474,85); way 12 keeps its first place.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{11, 12, 13, 14}));
    // With prefetch the answer is empty.
    EXPECT_TRUE(loader.power_ways(47.3, 47.49, 8.5, 8.69, true).empty());
}

TEST_F(MapService, ExtrasAreMemoisedByTheRepliesInOrder) {
    WorldLoader loader(endpoint_catalog(), sources());
    loader.origin = {47.35, 8.55, 400.0};
    loader.loaded_tiles = {replies({}, {{473, 85, landmark_reply(80)}, {473, 86, landmark_reply(120)},
                                        {473, 87, "not a map reply"}})};
    // The two good replies hold the same ids at the same places, yet nothing is merged across
    // cells, so the counts double. The third cell's text fails to parse and adds nothing, which is
    // why two replies are accepted below.
    const kvo::MapExtras first = loader.extras(47.3, 47.39, 8.5, 8.79, false);
    ASSERT_EQ(first.landmarks.size(), 4u);  // a chimney and a church from each of two cells
    ASSERT_EQ(first.lane_counts.size(), 2u);
    EXPECT_EQ(loader.accepted_landmarks.size(), 2u);
    EXPECT_NE(loader.landmark_key, 0u);

    // The same replies in the same order: the memo is answered, unparsed.
    loader.landmark_memo.landmarks.push_back({});
    EXPECT_EQ(loader.extras(47.3, 47.39, 8.5, 8.79, false).landmarks.size(), 5u);
    // The same replies in another order give another key and are parsed again.
    loader.loaded_tiles = {replies({}, {{473, 85, landmark_reply(120)}, {473, 86, landmark_reply(80)}})};
    const kvo::MapExtras swapped = loader.extras(47.3, 47.39, 8.5, 8.79, false);
    // Four again means that the planted entry went with the old memo. The height of 120 comes from
    // column 85, so landmarks follow cell order.
    EXPECT_EQ(swapped.landmarks.size(), 4u);
    EXPECT_EQ(swapped.landmarks[0].height, 120.0);
    // No replies: the memo is emptied.
    loader.loaded_tiles.clear();
    EXPECT_TRUE(loader.extras(47.3, 47.39, 8.5, 8.79, false).landmarks.empty());
    // Key 0 goes with an empty memo, which is why the filled one above is checked to be nonzero.
    EXPECT_EQ(loader.landmark_key, 0u);
}

}  // namespace
