// The server's command line: the reader called directly over a table of
// argument lists, the defaults of a run, the catalog's default location and
// the console's number text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/dirs.hpp"
#include "server/settings.hpp"
#include "testing/comma_locale.hpp"
#include "testing/test_support.hpp"

namespace {

using kvo::server::ParseOutcome;
using kvo::server::ServerSettings;

// Exercises the command line reader in this process, without starting a server. A table row holds
// the arguments, the expected outcome and an optional check of the settings; the loop parses each
// row into fresh defaults, compares the outcome and then runs the check. DataHome points
// XDG_DATA_HOME at a test folder, and must stay alive through parsing and checking because the
// default levels folder is derived from that variable. Further tests cover the choice of that
// folder, independence from the locale, the default session and catalog, and the console's number
// text.
struct Case {
    const char* name;
    std::vector<std::string> args;
    bool run;
    int status;  // when not run
    // What standard output and standard error hold when the reader ends the program.
    enum Text { none, usage, version, refusal } out = none, err = none;
    // Called only for rows that expect the program to run; rows that end it leave this empty.
    std::function<void(const ServerSettings&)> check = {};
};

// Gives the full text a stream must hold. The value none gives an empty string, so a row that
// names no text requires silence on that stream.
std::string text_of(Case::Text t) {
    switch (t) {
        case Case::usage:
            return kvo::server::usage_text();
        case Case::version:
            return kvo::server::kVersionLine;
        case Case::refusal:
            return kvo::server::kRefusalLine;
        case Case::none:
            break;
    }
    return {};
}

// Points the data directory at a folder of the test for its lifetime and
// puts the variable back.
class DataHome {
public:
    // Saves the old value before changing the variable. The text is copied into old_ because the
    // pointer from getenv may no longer be valid after setenv.
    explicit DataHome(const std::filesystem::path& dir) {
        const char* v = std::getenv("XDG_DATA_HOME");
        had_ = v != nullptr;
        if (v) old_ = v;
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    // An unset variable and one set to an empty text are different states, so had_ decides between
    // setting the old value again and removing the variable.
    ~DataHome() {
        if (had_)
            ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

private:
    bool had_ = false;
    std::string old_;
};

// Worked out anew at each call from the current XDG_DATA_HOME, so it names the test's folder only
// while a DataHome is alive.
std::string default_levels() { return (kvo::data_dir() / "world" / "w2").string(); }

TEST(ServerCommandLine, Table) {
    // No level data in the default levels folder.
    const DataHome home(zwtest::temp_dir("server-data-home"));
    // A row lists name, arguments, run, status, standard output, standard error and check; what is
    // left out means no text and no check. Several rules show only in the rows. Whole numbers may
    // have a leading space or plus and trailing text, so "9110abc" is 9110 and " +0" is 0. A port
    // out of range is refused, but --max-regions is clamped: 0 becomes 1 and 1000 becomes 64. An
    // option that takes a value takes the next argument even if it looks like an option, and fails
    // when none follows.
    const Case cases[] = {
        {"no arguments", {}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             EXPECT_EQ(s.listen, "127.0.0.1");
             EXPECT_EQ(s.port, 9110);
             EXPECT_FALSE(s.place_given);
             EXPECT_EQ(s.max_regions, 6);
             EXPECT_EQ(s.status_interval_s, 10.0);
             EXPECT_EQ(s.data_dir, "");
             EXPECT_EQ(s.levels_dir, "");
             // The folder that was looked at is reported even though it holds no level data, while
             // levels_dir stays empty.
             EXPECT_EQ(s.default_levels_dir, default_levels());
             // The reader leaves the origin as it is; moving it to the lattice is the separate
             // step snap_origin.
             EXPECT_EQ(s.config.session.origin.lat, 47.3977);
             EXPECT_EQ(s.config.session.origin.alt, 488.0);
         }},
        {"--help first", {"--help", "--port", "abc"}, false, 0, Case::usage},
        {"--help after options, wrong ones after it", {"--seed", "5", "--help", "--bogus"}, false, 0, Case::usage},
        {"--help as a value is a value", {"--listen", "--help"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.listen, "--help"); }},
        {"--version alone", {"--version"}, false, 0, Case::version},
        {"--version consumes its value", {"--version", "x", "--port", "9000"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.port, 9000); }},
        {"unknown option", {"--bogus"}, false, 2, Case::usage},
        {"--port 70000", {"--port", "70000"}, false, 2, Case::usage},
        {"--port -1", {"--port", "-1"}, false, 2, Case::usage},
        {"--port abc", {"--port", "abc"}, false, 2, Case::usage},
        {"--port beyond 32 bits", {"--port", "99999999999"}, false, 2, Case::usage},
        {"--port 9110abc", {"--port", "9110abc"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.port, 9110); }},
        {"--port with space and plus", {"--port", " +0"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.port, 0); }},
        {"--max-regions 0", {"--max-regions", "0"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.max_regions, 1); }},
        {"--max-regions 1000", {"--max-regions", "1000"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.max_regions, 64); }},
        {"--place one number", {"--place", "47.5"}, false, 2, Case::usage},
        {"--place keeps the altitude", {"--place", "47.5,8.5,400"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             EXPECT_TRUE(s.place_given);
             EXPECT_EQ(s.config.session.origin.lat, 47.5);
             EXPECT_EQ(s.config.session.origin.lon, 8.5);
             // The third number of --place, 400 here, is dropped and the default altitude stays.
             // Only --origin can change it.
             EXPECT_EQ(s.config.session.origin.alt, 488.0);
         }},
        {"--place nan,8", {"--place", "nan,8"}, false, 2, Case::usage},
        {"--place 47,inf", {"--place", "47,inf"}, false, 2, Case::usage},
        {"--origin two numbers", {"--origin", "46,7"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             EXPECT_FALSE(s.place_given);
             EXPECT_EQ(s.config.session.origin.lat, 46.0);
             EXPECT_EQ(s.config.session.origin.lon, 7.0);
             // With two numbers --origin leaves the default altitude alone.
             EXPECT_EQ(s.config.session.origin.alt, 488.0);
         }},
        {"--origin three numbers", {"--origin", "46, 7,1200.5"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.config.session.origin.alt, 1200.5); }},
        {"--place then --origin", {"--place", "47,8", "--origin", "46,7"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             // Both options write the same origin, so the later one sets the coordinates, but
             // place_given stays true once --place was seen.
             EXPECT_TRUE(s.place_given);
             EXPECT_EQ(s.config.session.origin.lat, 46.0);
         }},
        {"--spawn one number", {"--spawn", "100"}, false, 2, Case::usage},
        {"--spawn a space before the comma", {"--spawn", "100 ,5"}, false, 2, Case::usage},
        {"--spawn two numbers", {"--spawn", "100,-50"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             const auto& sp = s.config.session.spawn;
             EXPECT_EQ(sp.n, 100.0);
             EXPECT_EQ(sp.e, -50.0);
             // Numbers left out keep their defaults, here 2 for agl_m and 0 for yaw_deg.
             EXPECT_EQ(sp.agl_m, 2.0);
             EXPECT_EQ(sp.yaw_deg, 0.0);
         }},
        {"--spawn four numbers", {"--spawn", "1,2,3,4,5"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             // The third and fourth numbers land in agl_m and yaw_deg; the fifth is ignored.
             EXPECT_EQ(s.config.session.spawn.agl_m, 3.0);
             EXPECT_EQ(s.config.session.spawn.yaw_deg, 4.0);
         }},
        {"--prefetch radius 0", {"--prefetch", "47,8,0"}, false, 2, Case::usage},
        {"--prefetch radius 250", {"--prefetch", "47,8,250"}, false, 2, Case::usage},
        {"--prefetch two numbers", {"--prefetch", "47,8"}, false, 2, Case::usage},
        {"--pack 600 km", {"--pack", "47,8,600"}, false, 2, Case::usage},
        {"--prefetch valid", {"--prefetch", "47,8,3"}, false, 2, Case::none, Case::refusal},
        {"--prefetch 200 km", {"--prefetch", "47,8,200"}, false, 2, Case::none, Case::refusal},
        {"--pack valid", {"--pack", "47,8,3", "--out", "D", "--version", "v1"}, false, 2, Case::none, Case::refusal},
        {"port before the refusal", {"--port", "70000", "--prefetch", "47,8,3"}, false, 2, Case::usage},
        {"--out", {"--out", "D"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.data_dir, "D"); }},
        {"--data", {"--data", "D"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.data_dir, "D"); }},
        {"--levels empty", {"--levels", ""}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             // An empty value counts as no --levels at all, so the default folder is looked at as
             // usual.
             EXPECT_EQ(s.levels_dir, "");
             EXPECT_EQ(s.default_levels_dir, default_levels());
         }},
        // Given, it is used whatever it holds (here nothing at all).
        {"--levels given", {"--levels", "/x/y"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             EXPECT_EQ(s.levels_dir, "/x/y");
             // Empty because the default folder is not considered once --levels names one.
             EXPECT_EQ(s.default_levels_dir, "");
         }},
        {"--listen last", {"--listen"}, false, 2, Case::usage},
        {"--exact-origin needs no value", {"--exact-origin"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_TRUE(s.exact_origin); }},
        {"--status nan", {"--status", "nan"}, false, 2, Case::usage},
        {"--status inf", {"--status", "inf"}, false, 2, Case::usage},
        {"--status 1e999", {"--status", "1e999"}, false, 2, Case::usage},
        {"--status above 1e9", {"--status", "5e12"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.status_interval_s, 1e9); }},
        {"--status 0.05s", {"--status", "0.05s"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.status_interval_s, 0.05); }},
        {"--seed", {"--seed", "18446744073709551615"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.config.session.world_seed, 18446744073709551615ull); }},
        {"--seed negative", {"--seed", "-1"}, false, 2, Case::usage},
        {"--seed beyond 64 bits", {"--seed", "18446744073709551616"}, false, 2, Case::usage},
        {"--data-version", {"--data-version", "v7"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             EXPECT_TRUE(s.data_version_given);
             EXPECT_EQ(s.config.session.data_version, "v7");
         }},
        // A catalog named without --levels is the world's source: the default
        // level folder is not looked at.
        {"--providers", {"--providers", "/p.json"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             EXPECT_EQ(s.providers, "/p.json");
             EXPECT_TRUE(s.providers_given);
             EXPECT_EQ(s.levels_dir, "");
             EXPECT_EQ(s.default_levels_dir, "");
         }},
        {"--providers with --levels", {"--levels", "/x/y", "--providers", "/p.json"}, true, 0, Case::none,
         Case::none,
         [](const ServerSettings& s) {
             EXPECT_EQ(s.levels_dir, "/x/y");
             EXPECT_TRUE(s.levels_given);
         }},
        {"no origin allowed by default", {}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_TRUE(s.allowed_origins.empty()); }},
        {"--allow-origin repeated",
         {"--allow-origin", "http://localhost:8000", "--allow-origin", "--port", "--allow-origin",
          "http://localhost:8000"},
         true, 0, Case::none, Case::none,
         [](const ServerSettings& s) {
             // Values are kept in the order given, duplicates included, and "--port" is stored as
             // a value and not read as an option.
             EXPECT_EQ(s.allowed_origins,
                       (std::vector<std::string>{"http://localhost:8000", "--port", "http://localhost:8000"}));
         }},
        {"--allow-origin last", {"--allow-origin"}, false, 2, Case::usage},
        {"later option wins", {"--port", "1", "--port", "2"}, true, 0, Case::none, Case::none,
         [](const ServerSettings& s) { EXPECT_EQ(s.port, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh defaults for each row, so an option set by one row cannot reach the next.
        ServerSettings s = kvo::server::default_settings(1234);
        const ParseOutcome o = kvo::server::parse_command_line(c.args, &s);
        EXPECT_EQ(o.run, c.run);
        // The status counts only when the reader ends the program; rows that run carry a 0 that is
        // not compared.
        if (!c.run) {
            EXPECT_EQ(o.status, c.status);
        }
        // Texts are compared for running rows too: a command line that is accepted must print
        // nothing.
        EXPECT_EQ(o.out, text_of(c.out));
        EXPECT_EQ(o.err, text_of(c.err));
        // Settings are not looked at after a refused command line. The test of c.check is needed
        // because calling an empty std::function throws.
        if (c.run && c.check) c.check(s);
    }
}

// Without --levels the default levels folder is taken only when it holds
// level heights of its own.
TEST(ServerCommandLine, DefaultLevelsFolderOnlyWithLevelData) {
    namespace fs = std::filesystem;
    const fs::path data = zwtest::temp_dir("server-levels");
    const DataHome home(data);
    // Spelled out here and not taken from default_levels(), so the comparison below also pins the
    // layout under XDG_DATA_HOME.
    const fs::path levels = data / "zembrat" / "world" / "w2";
    // Parses with neither --levels nor --providers, the case in which the default folder is
    // considered. Each call looks at the folder as it is at that moment.
    const auto parsed = [] {
        ServerSettings s = kvo::server::default_settings(1);
        EXPECT_TRUE(kvo::server::parse_command_line({"--place", "47.43,8.56"}, &s).run);
        return s;
    };
    // The rows build on each other in one folder and must keep their order: each make changes what
    // the row before it left behind.
    const struct {
        const char* name;
        std::function<void()> make;
        bool holds;
    } cases[] = {
        {"no folder", [] {}, false},
        {"empty folder", [&] { fs::create_directories(levels); }, false},
        {"classes only",
         [&] {
             // Only the class layer is put in place, which shows that a level file without heights
             // is not enough.
             fs::create_directories(levels / "level1");
             fs::copy_file(fs::path(ZW_SAMPLE_WORLD) / "level1" / "CLS.zmb", levels / "level1" / "CLS.zmb");
         },
         false},
        {"damaged heights", [&] { zwtest::write_file(levels / "level1" / "HGT.zmb", std::string(64, 'x')); }, false},
        {"a detail block",
         [&] {
             // The damaged level1/HGT.zmb of the row before is still there, so one readable block
             // of heights is enough even beside a broken coarse level.
             fs::create_directories(levels / "blocks" / "N47E008");
             fs::copy_file(fs::path(ZW_SAMPLE_WORLD) / "blocks" / "N47E008" / "HGT.zmb",
                           levels / "blocks" / "N47E008" / "HGT.zmb");
         },
         true},
        {"the whole sample",
         [&] {
             // The folder must go first: fs::copy without an overwrite option fails on files that
             // already exist, such as level1/CLS.zmb.
             fs::remove_all(levels);
             fs::copy(ZW_SAMPLE_WORLD, levels, fs::copy_options::recursive);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to run before both checks below, since each of them reads the folder from disk.
        c.make();
        EXPECT_EQ(kvo::server::holds_level_data(levels.string()), c.holds);
        const ServerSettings s = parsed();
        EXPECT_EQ(s.default_levels_dir, levels.string());
        // The default folder is always reported, but becomes the levels folder only when it holds
        // heights.
        EXPECT_EQ(s.levels_dir, c.holds ? levels.string() : "");
    }
    EXPECT_FALSE(kvo::server::holds_level_data(""));
    // The file exists and is sound by now, copied from the sample, yet the answer is false: the
    // path must name the folder of a level set.
    EXPECT_FALSE(kvo::server::holds_level_data((levels / "level1" / "HGT.zmb").string()));

    // Level data in the default folder do not win over a catalog named on
    // the command line.
    ServerSettings s = kvo::server::default_settings(1);
    // The default folder still holds the whole sample from the last row, so the empty levels_dir
    // below comes from --providers and not from a lack of data.
    EXPECT_TRUE(kvo::server::parse_command_line({"--place", "47.43,8.56", "--providers", "/p.json"}, &s).run);
    EXPECT_EQ(s.levels_dir, "");
    EXPECT_EQ(s.default_levels_dir, "");
}

// Number text does not follow the process locale (a decimal comma changes nothing).
TEST(ServerCommandLine, NumbersIgnoreTheLocale) {
    zwtest::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
    // Reading and writing numbers both happen under the comma locale. A reader that followed it
    // would stop at the point and take 47.43 as 47, and the console text would come out as
    // "-3013,98".
    ServerSettings s = kvo::server::default_settings(1);
    const ParseOutcome o = kvo::server::parse_command_line({"--place", "47.43,8.56", "--status", "0.5"}, &s);
    const std::string text = kvo::server::console_number(-3013.98);
    // The results are held in locals, so the locale can be put back before any check runs or
    // prints.
    comma.restore();
    // Stops the test here on a refused command line, as the settings would then say nothing about
    // number reading.
    ASSERT_TRUE(o.run);
    EXPECT_EQ(s.config.session.origin.lat, 47.43);
    EXPECT_EQ(s.config.session.origin.lon, 8.56);
    EXPECT_EQ(s.status_interval_s, 0.5);
    EXPECT_EQ(text, "-3013.98");
}

TEST(ServerCommandLine, UsageTextEqualsTheGoldenFile) {
    const auto golden = zwtest::read_file(zwtest::source_dir() / "tests" / "server" / "usage.txt");
    // Compares every byte, line ends and the final newline included, so a change to the usage text
    // needs the same change in usage.txt.
    EXPECT_EQ(kvo::server::usage_text(), std::string(golden.begin(), golden.end()));
}

TEST(ServerDefaults, SessionConfig) {
    // The number passed in becomes the tail of the session id, which keeps the id predictable in a
    // test.
    const auto c = kvo::server::default_config(1700000000123);
    const auto& s = c.session;
    EXPECT_EQ(s.id, "s-1700000000123");
    EXPECT_EQ(s.origin.lat, 47.3977);
    EXPECT_EQ(s.origin.lon, 8.5456);
    EXPECT_EQ(s.origin.alt, 488.0);
    EXPECT_EQ(s.world_seed, 1u);
    EXPECT_EQ(s.data_version, "dev");
    EXPECT_EQ(s.weather, (kvo::wp::Weather{1013.25, 15.0, 0.0, 0.0, 0.0}));
    // The 2.0 is the agl_m that a --spawn with two numbers leaves in place.
    EXPECT_EQ(s.spawn, (kvo::wp::Session::Spawn{0.0, 0.0, 2.0, 0.0}));
    EXPECT_EQ(s.chunks, (kvo::wp::Session::Chunks{960.0, 3840.0}));
    EXPECT_TRUE(s.credits.empty());
    EXPECT_EQ(s.rate, 1.0);
    EXPECT_FALSE(s.paused);
    EXPECT_EQ(c.limits, (kvo::wp::Limits{10000, 4194304, 64, 16, 120.0}));
}

TEST(ServerDefaults, CatalogNextToTheProgramElseTheRepository) {
    // The folder exists but has no catalog yet, so the first call must fall back to the repository
    // path.
    const auto dir = zwtest::temp_dir("server-catalog");
    EXPECT_EQ(kvo::server::default_providers(dir, "/repo/data"), "/repo/data/maps/providers.json");
    // An empty program folder also falls back to the repository.
    EXPECT_EQ(kvo::server::default_providers({}, "/repo/data"), "/repo/data/maps/providers.json");
    std::filesystem::create_directories(dir / "data" / "maps");
    // The same call now answers differently, so the file is looked for at each call. A bare "{}"
    // is enough for it to be chosen.
    zwtest::write_file(dir / "data" / "maps" / "providers.json", std::string("{}"));
    EXPECT_EQ(kvo::server::default_providers(dir, "/repo/data"), (dir / "data" / "maps" / "providers.json").string());
    // The test program has no catalog beside it: the repository's is the default.
    EXPECT_EQ(kvo::server::default_settings(1).providers,
              (zwtest::source_dir() / "data" / "maps" / "providers.json").string());
}

// Six significant digits in the manner of printf's %g: 3339.5847 becomes 3339.58, trailing zeros
// go (488.0 is "488"), and very large or small values switch to an exponent, as 1.5e6 to
// "1.5e+06".
TEST(ServerConsole, Numbers) {
    const std::pair<double, const char*> cases[] = {
        {47.4, "47.4"}, {-44.52763, "-44.5276"}, {1.5e6, "1.5e+06"}, {488.0, "488"},
        {3339.5847, "3339.58"}, {-3013.9847, "-3013.98"}, {0.0, "0"}, {1e-5, "1e-05"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(kvo::server::console_number(v), text) << v;
}

}  // namespace
