/*
 * Turns the program's arguments into the settings of a run, or into an exit status with the text
 * to print. The defaults must be filled in first, because an option that is not given leaves its
 * field alone. parse_command_line walks the arguments once, looks each option up in a table and
 * lets apply convert and store its value. Checks on the line as a whole, such as the port range,
 * the refused data commands and the default levels folder, wait until the last argument has been
 * read. The number readers work on pointer ranges and ignore text after a number.
 */
#include "server/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "model/dirs.hpp"
#include "model/level_data.hpp"
#include "util/number_text.hpp"

#ifndef ZW_REPO_DATA_DIR
#error "the build names the repository's data folder (ZW_REPO_DATA_DIR)"
#endif

namespace kvo::server {

namespace fs = std::filesystem;

namespace {

// White space as the C locale has it, whatever the process locale says.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Blank text gives `end`; the readers need no test for that, since from_chars reports an error on
// an empty range.
const char* skip_space(const char* p, const char* end) {
    while (p != end && is_space(*p)) ++p;
    return p;
}

// A leading '+' is taken like the C conversions take it; from_chars takes
// only '-'. A second sign after it is no number.
const char* skip_plus(const char* p, const char* end) {
    // nullptr means a plus sign with the end of the text or another sign after it, and callers
    // must test for it before from_chars. Text without a plus, even empty text, comes back where
    // it started: "+5" goes on at "5", "+" and "+-5" are refused.
    if (p != end && *p == '+') {
        ++p;
        if (p == end || *p == '-' || *p == '+') return nullptr;
    }
    return p;
}

// One decimal number at `*at`: white space, a sign and the longest valid
// prefix; `*at` moves past it. False when no number starts there or the value
// is out of the range of a double.
bool read_double(const char** at, const char* end, double* out) {
    // Works on a copy, so a failed read leaves `*at` where it was.
    const char* p = skip_plus(skip_space(*at, end), end);
    if (!p) return false;
    // The general format takes "12.5" and "1.25e1" but no hexadecimal: "0x10" reads as 0 and stops
    // at the x. It also takes "inf" and "nan", which is why the callers test for finite values
    // themselves.
    const auto r = std::from_chars(p, end, *out, std::chars_format::general);
    if (r.ec != std::errc()) return false;
    *at = r.ptr;
    return true;
}

// A single number option's value: the rest of the text after the number is
// ignored. Not finite is a parse error.
bool parse_double(const std::string& text, double* out) {
    const char* p = text.data();
    return read_double(&p, text.data() + text.size(), out) && std::isfinite(*out);
}

// Takes the leading whole number and ignores the rest, so "9110abc" gives 9110 and "1.9" gives 1.
// When no number starts the text or the value needs more than 32 bits, the answer is false and
// `*out` keeps what it held.
bool parse_int32(const std::string& text, std::int32_t* out) {
    const char* end = text.data() + text.size();
    const char* p = skip_plus(skip_space(text.data(), end), end);
    if (!p) return false;
    return std::from_chars(p, end, *out, 10).ec == std::errc();
}

// The minus sign is taken off by hand because from_chars accepts none for an unsigned type, and
// "-0" would fail otherwise. Only one sign is read: "-+5" still fails in from_chars.
bool parse_uint64(const std::string& text, std::uint64_t* out) {
    const char* end = text.data() + text.size();
    const char* p = skip_space(text.data(), end);
    bool negative = false;
    if (p != end && *p == '-') {
        negative = true;
        ++p;
    } else {
        p = skip_plus(p, end);
        if (!p) return false;
    }
    std::uint64_t v = 0;
    if (std::from_chars(p, end, v, 10).ec != std::errc()) return false;
    // Below 0 is outside the type; "-0" is 0.
    if (negative && v != 0) return false;
    *out = v;
    return true;
}

// Up to `max` comma-separated numbers; answers how many were read, or -1
// when one of them is not finite.
int parse_list(const std::string& text, double* out, int max) {
    const char* p = text.data();
    const char* end = p + text.size();
    int count = 0;
    // Each turn tries `q` and moves `p` only after a comma and a whole number, so a bad tail ends
    // the list but keeps what came before. With `max` 4, "10,20,x" gives 2. "10 ,20" gives 1,
    // since white space is skipped after a comma but not before it. Text after `max` numbers is
    // not looked at.
    while (count < max) {
        const char* q = p;
        if (count > 0) {
            if (q == end || *q != ',') break;
            ++q;
        }
        double v = 0.0;
        if (!read_double(&q, end, &v)) break;
        if (!std::isfinite(v)) return -1;
        out[count++] = v;
        p = q;
    }
    return count;
}

// The options that take a value. A new one needs a row in kValueOptions to be found and a case in
// apply to have an effect.
enum class Opt {
    listen,
    port,
    place,
    origin,
    seed,
    data_version,
    status,
    spawn,
    max_regions,
    prefetch,
    pack,
    out,
    levels,
    providers,
    data,
    allow_origin
};

struct ValueOption {
    std::string_view name;
    Opt opt;
};

// "--exact-origin" and "--version" are absent because parse_command_line handles them before the
// lookup: the first takes no value, the second only when something follows it.
constexpr ValueOption kValueOptions[] = {
    {"--listen", Opt::listen},     {"--port", Opt::port},
    {"--place", Opt::place},       {"--origin", Opt::origin},
    {"--seed", Opt::seed},         {"--data-version", Opt::data_version},
    {"--status", Opt::status},     {"--spawn", Opt::spawn},
    {"--max-regions", Opt::max_regions}, {"--prefetch", Opt::prefetch},
    {"--pack", Opt::pack},         {"--out", Opt::out},
    {"--levels", Opt::levels},     {"--providers", Opt::providers},
    {"--data", Opt::data},         {"--allow-origin", Opt::allow_origin},
};

// Largest status interval: its conversion to nanoseconds stays in range.
constexpr double kMaxStatusSeconds = 1e9;

// Applies one option with its value; false for a parse error or an invalid value.
bool apply(Opt opt, const std::string& value, ServerSettings& s) {
    wp::Session& session = s.config.session;
    // Lists are read into this scratch array first, so a refused list leaves the session as it
    // was.
    double n[4] = {0, 0, 0, 0};
    switch (opt) {
        case Opt::listen:
            s.listen = value;
            return true;
        case Opt::port:
            return parse_int32(value, &s.port);
        case Opt::place: {
            const int count = parse_list(value, n, 2);
            if (count != 2) return false;
            session.origin.lat = n[0];
            session.origin.lon = n[1];
            s.place_given = true;
            return true;
        }
        case Opt::origin: {
            const int count = parse_list(value, n, 3);
            // The altitude may be left out and then stays as it was, 488 with the defaults.
            if (count < 2) return false;
            session.origin.lat = n[0];
            session.origin.lon = n[1];
            if (count > 2) session.origin.alt = n[2];
            return true;
        }
        case Opt::seed:
            return parse_uint64(value, &session.world_seed);
        case Opt::data_version:
            session.data_version = value;
            s.data_version_given = true;
            return true;
        case Opt::status: {
            double v = 0.0;
            if (!parse_double(value, &v)) return false;
            // 1e9 s is 1e18 ns, below the signed 64-bit limit of about 9.2e18. So 5e9 is stored as
            // 1e9; there is no lower bound.
            s.status_interval_s = std::min(v, kMaxStatusSeconds);
            return true;
        }
        case Opt::spawn: {
            const int count = parse_list(value, n, 4);
            // Numbers left out keep their values: "5,-3" starts viewers 5 m north and 3 m west of
            // the place at the height and heading already set.
            if (count < 2) return false;
            session.spawn.n = n[0];
            session.spawn.e = n[1];
            if (count > 2) session.spawn.agl_m = n[2];
            if (count > 3) session.spawn.yaw_deg = n[3];
            return true;
        }
        case Opt::max_regions: {
            std::int32_t k = 0;
            if (!parse_int32(value, &k)) return false;
            // Counts outside the range are moved to its edge, not refused: 0 becomes 1 and 100
            // becomes 64.
            s.max_regions = std::clamp<std::int32_t>(k, 1, 64);
            return true;
        }
        case Opt::prefetch:
        case Opt::pack: {
            // Only the validity counts: this program neither fetches nor packs.
            const double limit = opt == Opt::prefetch ? 200.0 : 500.0;
            // All three numbers are needed. A radius of 300 passes as --pack and fails as
            // --prefetch. Failing here leads to the usage text, while a stored radius leads to the
            // refusal line.
            if (parse_list(value, n, 3) != 3 || !(n[2] > 0.0 && n[2] <= limit)) return false;
            s.area_radius_km = n[2];
            return true;
        }
        // Two names for one field; the later one on the command line counts.
        case Opt::out:
        case Opt::data:
            s.data_dir = value;
            return true;
        case Opt::levels:
            s.levels_dir = value;
            // An empty argument undoes an earlier --levels, and the default folder is then
            // considered as if the option were absent.
            s.levels_given = !value.empty();
            return true;
        case Opt::providers:
            s.providers = value;
            s.providers_given = true;
            return true;
        case Opt::allow_origin:
            s.allowed_origins.push_back(value);
            return true;
    }
    // Each case returns, so only a value outside the enumerators gets here.
    return false;
}

// Builds an answer that ends start-up. The usage text goes to `out` even with status 2; the
// refusal line is what uses `err`.
ParseOutcome finish(int status, std::string out, std::string err = {}) {
    ParseOutcome o;
    o.run = false;
    o.status = status;
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
}

}  // namespace

// Built at the first call and kept, so the reference stays valid. The defaults it quotes are plain
// text and must be changed by hand along with ServerSettings and default_config.
const std::string& usage_text() {
    static const std::string text =
        "usage: zembrat-world-server [--listen ADDR] [--port P] [--place LAT,LON | --origin LAT,LON,ALT] [--seed N]\n"
        "                            [--data-version S] [--status S] [--spawn N,E[,AGL[,YAW]]] [--max-regions K]\n"
        "       zembrat-world-server --prefetch LAT,LON,RADIUS_KM [--providers FILE] [--data DIR]\n"
        "  --listen ADDR   listen address (default 127.0.0.1; 0.0.0.0 = other computers)\n"
        "  --port P        WebSocket port (default 9110)\n"
        "  --allow-origin O a web page origin that may join (repeatable; none by default)\n"
        "  --place LAT,LON the session place with its real world (terrain, map, buildings, trees): height and\n"
        "                  raycast answer from it; the server starts listening once the first region is built\n"
        "  --origin ...    session origin without a world (flat ground): degrees, degrees, metres above sea level\n"
        "  --seed N        world seed (placement and traffic)\n"
        "  --spawn ...     where viewers start: metres north, east of the place, metres above ground, heading\n"
        "                  degrees (default 0,0,2,0); the first region is built there\n"
        "  --exact-origin  the session origin is the place itself; by default it is the nearest point of a 0.1 "
        "degree\n"
        "                  lattice, so sessions around one place share one frame and one chunk cache, and the\n"
        "                  place becomes the spawn point\n"
        "  --max-regions K regions of the world held at once, for participants far apart (default 6)\n"
        "  --status S      print participants and entities every S seconds (0 = never)\n"
        "  --prefetch ...  put the world data of a circle on disk (exercises without internet, a closed\n"
        "                  network), then exit\n"
        "  --pack LAT,LON,KM --out DIR [--version V]  our data server: the tiles of a circle and their manifest\n"
        // The ellipsis is U+2026, three bytes in UTF-8.
        "  --levels DIR    the world from format 2 levels in DIR alone (DIR/level0/*.zmb \xE2\x80\xA6"
        "), no network (lesson 131)\n"
        "                  in DIR (zmbd1/...), ready to be served as static files and named in providers.json\n"
        "                  \"mirror\": {\"url\"}; run it again to add circles to the same set\n"
        "  --version       print the version and exit\n"
        "  --providers F   data sources (default: data/maps/providers.json next to the program)\n"
        "  --data DIR      where the world data tiles go (default ~/.cache/zembrat/data)\n";
    return text;
}

// The braces fill members by position, so reordering the members of these types would shift the
// defaults without a word. Two runs with the same `start_ms` get the same session id.
world_host::WorldHost::Config default_config(std::int64_t start_ms) {
    world_host::WorldHost::Config c;
    wp::Session& s = c.session;
    s.id = "s-" + std::to_string(start_ms);
    s.origin = {47.3977, 8.5456, 488.0};
    s.time = 0.0;
    s.world_seed = 1;
    s.data_version = "dev";
    s.weather = wp::Weather{1013.25, 15.0, 0.0, 0.0, 0.0};
    s.spawn = {0.0, 0.0, 2.0, 0.0};
    s.chunks = {960.0, 3840.0};
    s.credits.clear();
    s.rate = 1.0;
    s.paused = false;
    c.limits = wp::Limits{10000, 4194304, 64, 16, 120.0};
    return c;
}

std::string default_providers(const fs::path& program_dir, const std::string& fallback_data_dir) {
    // An empty folder must be left out: joined with it, the path would be relative and would look
    // in the working directory.
    if (!program_dir.empty()) {
        const fs::path p = program_dir / "data" / "maps" / "providers.json";
        std::error_code ec;
        // A failed status query counts as absent.
        if (fs::exists(p, ec) && !ec) return p.string();
    }
    // Handed back without a look at the disk, so the file may be absent.
    return fallback_data_dir + "/maps/providers.json";
}

ServerSettings default_settings(std::int64_t start_ms) {
    ServerSettings s;
    s.config = default_config(start_ms);
    s.providers = default_providers(program_path().parent_path(), ZW_REPO_DATA_DIR);
    return s;
}

// `settings` must not be null. It changes while the arguments are read, so after a refusal it
// still holds the options before the bad one. The first problem decides: "--port x --help" ends
// with status 2, not 0.
ParseOutcome parse_command_line(const std::vector<std::string>& args, ServerSettings* settings) {
    ServerSettings& s = *settings;
    const std::size_t n = args.size();
    for (std::size_t i = 0; i < n;) {
        const std::string& a = args[i];
        if (a == "--exact-origin") {
            s.exact_origin = true;
            ++i;
            continue;
        }
        if (a == "--version") {
            // Prints only as the last argument; "--version 3 --port 9000" skips the 3 and goes on
            // with the port.
            if (i + 1 == n) return finish(0, kVersionLine);
            // The data-set version of a pack: packs are refused, the value is dropped.
            i += 2;
            continue;
        }
        // The argument after an option is its value whatever it starts with, which lets "--spawn
        // -5,3" work.
        const ValueOption* match = nullptr;
        for (const ValueOption& o : kValueOptions)
            if (o.name == a) match = &o;
        // "--help" is no option of the table either: it ends here with status 0.
        if (!match || i + 1 == n) return finish(a == "--help" ? 0 : 2, usage_text());
        if (!apply(match->opt, args[i + 1], s)) return finish(2, usage_text());
        i += 2;
    }
    // Also every negative port, taken as unsigned.
    if (static_cast<std::uint32_t>(s.port) > 65535) return finish(2, usage_text());
    // Coming after the loop, this yields to a wrong option later on the line, which ends with the
    // usage text instead.
    if (s.area_radius_km > 0.0) return finish(2, {}, kRefusalLine);
    // A catalog given without level data is the world's source; the default
    // level folder is read only when neither was named.
    if (s.levels_dir.empty() && !s.providers_given) {
        // Recorded before the check, so the name remains even when the folder holds no level data.
        s.default_levels_dir = (data_dir() / "world" / "w2").string();
        if (holds_level_data(s.default_levels_dir)) s.levels_dir = s.default_levels_dir;
    }
    ParseOutcome o;
    o.run = true;
    return o;
}

bool holds_level_data(const std::string& dir) {
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return false;
    // The reader also takes files beside the program: only those inside the folder count.
    const LevelData levels(dir);
    // Both paths are made absolute and normal before they are compared, because `dir` may be
    // relative or contain "..". The comparison is on text alone and follows no links.
    const fs::path root = fs::absolute(dir, ec).lexically_normal();
    const auto inside = [&](const LevelData::Layer& layer) {
        const fs::path p = fs::absolute(layer.path, ec).lexically_normal();
        const auto rel = p.lexically_relative(root);
        // With root /d/w2, /d/w2/level0/a gives "level0/a" and counts, while /d/x/a gives "../x/a"
        // and does not. The empty test comes first because an empty path has no first element to
        // read.
        return !rel.empty() && *rel.begin() != "..";
    };
    return std::any_of(levels.hgt_levels.begin(), levels.hgt_levels.end(), inside) ||
           std::any_of(levels.hgt_blocks.files.begin(), levels.hgt_blocks.files.end(), inside);
}

std::string console_number(double v) {
    return general_text(v, 6);
}

}  // namespace kvo::server
