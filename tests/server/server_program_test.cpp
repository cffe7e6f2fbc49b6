// The server program itself: its exit statuses and texts for the command
// line, and whole sessions driven by a Python websockets client (flat ground,
// the sample world and the sample catalog the build writes).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/level_data.hpp"
#include "server/sample/sample_world.hpp"
#include "server/session.hpp"
#include "server/settings.hpp"
#include "testing/test_support.hpp"

namespace {

// Checks the server from outside as a child process, and its origin snapping by direct call. The
// command line cases compare exit status and both output streams exactly. The session cases go
// through run_case, which starts the Python client with the program path, the sample world folder
// and a JSON text of arguments, and takes the client's exit status and output as the verdict.
// Where a session needs expected heights or credits, the test reads them from the same level data
// in C++ and passes them along in that JSON. One case first writes a much larger level set of its
// own.
const std::string kProgram = ZW_SERVER_PROGRAM;
const std::string kSample = ZW_SAMPLE_WORLD;

std::string script() { return (zwtest::source_dir() / "tests" / "server" / "server_session.py").string(); }

// One case of the Python client; its last line says "ok" or what failed.
void run_case(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    // The arguments are positional: case name, program, sample folder, then the JSON as one text.
    // A case without arguments passes "{}", because the default is an empty object and not null.
    const auto r = zwtest::run({ZW_PYTHON, script(), name, kProgram, kSample, args.dump()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Both checks are needed: a client that exits with 0 before printing its ok line still fails
    // here.
    EXPECT_NE(r.out.find("ok\n"), std::string::npos) << r.out << r.err;
    // The client's output goes to the test log on success too. It is passed through "%s" so that a
    // percent sign in it is not read as a format.
    std::printf("%s", r.out.c_str());
}

// Each row must make the program end by itself, as run hands back a finished status. Usage goes to
// standard output even with status 2, while the refusal line goes to standard error and leaves
// standard output empty.
TEST(ServerProgram, CommandLineStatusesAndTexts) {
    const std::string usage = kvo::server::usage_text();
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"--port", "1", "--help", "--port", "abc"}, 0, usage, ""},
        {{"--version"}, 0, "zembrat-world-server 0.2.0\n", ""},
        {{"--port", "70000"}, 2, usage, ""},
        {{"--port", "-1"}, 2, usage, ""},
        {{"--port", "abc"}, 2, usage, ""},
        {{"--max-regions", "x"}, 2, usage, ""},
        {{"--place", "47.5"}, 2, usage, ""},
        {{"--spawn", "100"}, 2, usage, ""},
        {{"--prefetch", "47,8,0"}, 2, usage, ""},
        {{"--pack", "47,8,600"}, 2, usage, ""},
        {{"--prefetch", "47,8,3"}, 2, "", kvo::server::kRefusalLine},
        {{"--pack", "47,8,3"}, 2, "", kvo::server::kRefusalLine},
        {{"--port", "70000", "--prefetch", "47,8,3"}, 2, usage, ""},
        {{"--listen"}, 2, usage, ""},
        {{"--status", "nan"}, 2, usage, ""},
        {{"--place", "nan,8"}, 2, usage, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Reads args[0] unchecked, so a row needs at least one argument. The trace then reads like
        // "--port 70000".
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const auto r = zwtest::run(argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The usage text read as UTF-8 by Python, against the golden file.
TEST(ServerProgram, UsageAsUtf8) {
    run_case("usage", {{"golden", (zwtest::source_dir() / "tests" / "server" / "usage.txt").string()}});
}

TEST(ServerSession, OriginOnTheLattice) {
    const struct {
        double lat, lon, spawn_n;
        double lat0, lon0, n, e;
    } cases[] = {
        {47.43, 8.56, 0.0, 47.4, 8.6, 3339.58, -3013.98},
        {47.4, 8.6, 0.0, 47.4, 8.6, 0.0, 0.0},
        {-33.45, 8.6, 0.0, -33.5, 8.6, 5565.97, 0.0},
        {47.43, 8.56, 100.0, 47.4, 8.6, 3439.58, -3013.98},
        {0.05, -0.05, 0.0, 0.1, -0.1, -5565.97, 5565.97},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lat) + ", " + std::to_string(c.lon));
        auto config = kvo::server::default_config(1);
        config.session.origin = {c.lat, c.lon, 488.0};
        config.session.spawn.n = c.spawn_n;
        kvo::server::snap_origin(&config);
        // Compared exactly: the snapped value must be the very double that the literal 47.4 gives,
        // not a neighbour left over from a multiplication.
        EXPECT_EQ(config.session.origin.lat, c.lat0);
        EXPECT_EQ(config.session.origin.lon, c.lon0);
        EXPECT_EQ(config.session.origin.alt, 488.0);
        // Compared as console text, which rounds to six significant digits, so the table can give
        // metres to the centimetre.
        EXPECT_EQ(kvo::server::console_number(config.session.spawn.n), kvo::server::console_number(c.n));
        EXPECT_EQ(kvo::server::console_number(config.session.spawn.e), kvo::server::console_number(c.e));
        EXPECT_EQ(config.session.spawn.agl_m, 2.0);
    }
}

TEST(ServerSession, FlatGroundStoppedBySigint) { run_case("flat", {{"signal", "SIGINT"}}); }

// Moved by --origin, still without a world.
TEST(ServerSession, FlatGroundElsewhereStoppedBySigterm) {
    // The nested braces become a JSON object because each element is a pair that starts with a
    // string; the two numbers become the array [46.0, 7.0].
    run_case("flat", {{"signal", "SIGTERM"}, {"origin", {46.0, 7.0}}});
}

TEST(ServerSession, StatusIntervals) { run_case("statuses"); }

TEST(ServerSession, SampleWorld) {
    const kvo::LevelData levels(kSample);
    nlohmann::json credits = nlohmann::json::array();
    for (const auto& row : levels.credits()) credits.push_back({row[0], row[1], row[2]});
    // 47.4, 8.6 is the lattice point that the place 47.43, 8.56 snaps to. Its height is passed
    // twice, as console text and as the plain number.
    const double origin = levels.height(47.4, 8.6);
    run_case("sample", {{"origin_ground", kvo::server::console_number(origin)},
                        {"origin_alt", origin},
                        {"place_ground", levels.height(47.43, 8.56)},
                        {"credits", credits}});
}

// Feed threads end before the program does: no sanitizer report at the stop.
TEST(ServerSession, SolidsSubscriberStoppedBySigint) { run_case("solids"); }

// The sample with a town of 40,000 houses and 400 streets around the place:
// its first region takes seconds to build.
std::string big_level_set() {
    namespace sample = kvo::server::sample;
    sample::SampleMap map = sample::sample_map();
    const sample::Local v = sample::local_of(sample::kPlaceLat, sample::kPlaceLon);
    constexpr int kSide = 200;
    constexpr double kStep = 30.0;
    // One counter serves houses and streets, so no two added features share an id: the houses take
    // 1,000,000 to 1,039,999 and the streets go on from there.
    std::uint64_t id = 1'000'000;
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j) {
            // The grid runs from -3000 m (i = 0) to +2970 m (i = 199) around the place on both
            // axes.
            const double n = v.n + (i - kSide / 2) * kStep, e = v.e + (j - kSide / 2) * kStep;
            map.buildings.push_back(
                {id++, sample::kind::kHouse, {{n - 6, e - 5}, {n + 6, e - 5}, {n + 6, e + 5}, {n - 6, e + 5}}, 8.0f});
        }
    const double half = kSide * kStep / 2;
    for (int i = 0; i <= kSide; ++i) {
        // Half a step off the house rows, from -3015 m to +2985 m, so a street runs 15 m from the
        // nearest house centres and does not cut through a footprint. The loop includes kSide,
        // which puts a street on both outer sides of the grid.
        const double at = (i - kSide / 2) * kStep - kStep / 2;
        map.roads.push_back({id++, sample::kind::kResidential, {{v.n + at, v.e - half}, {v.n + at, v.e + half}}, 0, 1});
        map.roads.push_back({id++, sample::kind::kResidential, {{v.n - half, v.e + at}, {v.n + half, v.e + at}}, 0, 1});
    }
    const auto dir = zwtest::temp_dir("big-level-set") / "world";
    sample::write_sample_world(dir, map);
    return dir.string();
}

// The level set is written while the arguments are evaluated, so its cost falls before the client
// and the server start.
TEST(ServerSession, StopWhileTheFirstRegionIsBuilt) { run_case("early_stop", {{"levels", big_level_set()}}); }

// No --levels and no default level folder: the world from the sample catalog.
TEST(ServerSession, CatalogWithoutLevelData) {
    run_case("catalog", {{"catalog", (std::filesystem::path(ZW_SAMPLE_CATALOG) / "providers.json").string()}});
}

TEST(ServerSession, NoLevelDataAndNoHeightSource) { run_case("no_world"); }

std::string sample_catalog() { return (std::filesystem::path(ZW_SAMPLE_CATALOG) / "providers.json").string(); }

TEST(ServerSession, StartLinesNameWhatIsWrong) { run_case("start_lines", {{"catalog", sample_catalog()}}); }

TEST(ServerSession, SecondSignalEndsAWaitingStop) { run_case("second_stop", {{"catalog", sample_catalog()}}); }

TEST(ServerSession, PagesOfAllowedOriginsJoin) { run_case("origins"); }

TEST(ServerSession, PlacesOnAndOffTheLatticeAndOutsideTheSample) { run_case("places"); }

}  // namespace
