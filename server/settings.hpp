#pragma once
// The settings of one run of zembrat-world-server and the reading of its
// command line.
//
// The reader never prints and never exits: it answers whether start-up goes
// on and, when it does not, the exit status and the texts for standard
// output and standard error, so the tests call it directly and `main` only
// writes what it got. Numbers are read without the locale (a host locale with
// a decimal comma changes nothing); a number that is not finite is a parse
// error, and a status interval above 1e9 s counts as 1e9 s.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/world_host.hpp"

namespace kvo::server {

inline constexpr const char* kVersionLine = "zembrat-world-server 0.2.0\n";
inline constexpr const char* kRefusalLine =
    "this build takes world data from its own files only (no --prefetch, no --pack)\n";

// The usage text, 26 lines, each ended by a newline (UTF-8).
const std::string& usage_text();

struct ServerSettings {
    std::string listen = "127.0.0.1";
    std::int32_t port = 9110;
    world_host::WorldHost::Config config;
    bool place_given = false;
    bool exact_origin = false;
    bool data_version_given = false;
    std::int32_t max_regions = 6;
    double status_interval_s = 10.0;
    std::string providers;   // the data-source catalog
    bool providers_given = false;  // --providers: the world comes from the catalog unless --levels
    std::string data_dir;    // world data tiles; empty: the service's default
    // Level data in use: --levels, else (without --providers either) the
    // default levels folder when it holds level data; empty: the world is
    // made from the catalog's sources.
    std::string levels_dir;
    bool levels_given = false;  // --levels with a folder (not an empty argument)
    // The default levels folder when it was looked at (neither --levels nor
    // --providers): the folder the start-up failure without any height
    // source names. Empty otherwise.
    std::string default_levels_dir;
    double area_radius_km = 0.0;  // > 0 once a valid --prefetch or --pack was seen
    // Web page origins ("http://host:port") whose pages may join; pages of
    // any other origin are refused at the upgrade.
    std::vector<std::string> allowed_origins;
};

// The session settings of a run before its command line: session id "s-"
// and the milliseconds since the epoch given, the default origin, seed,
// data version, weather, spawn, chunk sizes and limits.
world_host::WorldHost::Config default_config(std::int64_t start_ms);

// The catalog next to the program (program_dir/data/maps/providers.json);
// when the program directory is empty or nothing is found there,
// fallback_data_dir + "/maps/providers.json".
std::string default_providers(const std::filesystem::path& program_dir, const std::string& fallback_data_dir);

// All defaults of a run: default_config, and the catalog next to the running
// program or else in the repository's data folder fixed by the build.
ServerSettings default_settings(std::int64_t start_ms);

struct ParseOutcome {
    bool run = false;  // go on with start-up; otherwise exit with `status`
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// Reads the arguments after the program name into `settings` (filled with
// the defaults beforehand). When start-up goes on and neither a levels
// directory (or only an empty one) nor a catalog was given, it looks at the
// default levels folder (data_dir()/world/w2) and takes it only when it holds
// level data. `--allow-origin` adds to the allowed origins, in order.
ParseOutcome parse_command_line(const std::vector<std::string>& args, ServerSettings* settings);

// True when `dir` itself holds level heights the level-data reader accepts (a
// level file or a detail block); files found elsewhere do not count.
bool holds_level_data(const std::string& dir);

// Doubles as the console writes them: 6 significant digits, the shorter of
// fixed and scientific, trailing zeros dropped ("47.4", "-44.5276", "1.5e+06").
std::string console_number(double v);

}  // namespace kvo::server
