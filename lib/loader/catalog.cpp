/*
 * Turns the JSON catalog into the provider entries, mirror location and dates that a loader works
 * with. read_catalog reads the file and hands its text to read_catalog_text, which parses it once,
 * runs that document through section_entries for each section and picks entries with first_usable.
 * read_catalog_section takes the same route for a single section. Failures travel as a discarded
 * JSON value or an empty result, with the reason in Catalog::error where the caller asks for it.
 * catalog_location_problems runs on a finished Catalog and only reports.
 */
#include "loader/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "loader/elevation_tiles.hpp"
#include "loader/fetch.hpp"
#include "model/elevation.hpp"
#include "util/json_depth.hpp"

namespace kvo {

namespace {

using json = nlohmann::json;
using Provider = WorldLoader::Provider;

// Every section fills fields of its own in Catalog, so this order does not change the result; a
// section left out here would stay without a source.
constexpr CatalogSection kSectionOrder[] = {CatalogSection::elevation, CatalogSection::landcover,
                                            CatalogSection::vector, CatalogSection::buildings,
                                            CatalogSection::power};

// The file's text, or nothing with `why` saying what kept it from being read.
std::optional<std::string> read_text_file(const std::string& path, std::string* why) {
    const auto refuse = [&](const std::string& text) -> std::optional<std::string> {
        if (why) *why = text;
        return std::nullopt;
    };
    int fd;
    // A signal can interrupt open before it finishes; that is no fault of the file, so the call is
    // repeated.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return refuse(std::string("cannot be read: ") + std::strerror(errno));
    // Closes the descriptor on every return below. It is set up only after the check above, so it
    // never holds a failed descriptor.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(std::string("cannot be read: ") + std::strerror(errno));
    // Opening a folder read-only succeeds on POSIX systems and only the later read fails, so it is
    // caught here to give a clearer reason.
    if (S_ISDIR(st.st_mode)) return refuse("is a folder, not a file");
    std::string text;
    char buf[65536];
    // One read may return less than the buffer holds, so the loop goes on until read returns 0,
    // the end of the file. The size from fstat is not relied on.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(std::string("cannot be read: ") + std::strerror(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The parser's own text without the library's bracketed tag, e.g. "parse
// error at line 3, column 5: syntax error while parsing object key - ...".
std::string parse_error_text(const char* what) {
    std::string text = what;
    if (!text.empty() && text.front() == '[') {
        // The library's text looks like "[json.exception.parse_error.101] parse error at ...";
        // everything through "] " is cut. A text without that closing part is kept whole.
        const std::size_t close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

// The document, or a discarded value for anything that is not JSON (with
// `why` saying where the text stops being JSON). The depth bound is checked on
// the raw text so a hostile file never drives the parser's recursion.
json parse_document(std::string_view text, std::string* why = nullptr) {
    if (!json_depth_within(text)) {
        if (why) *why = "nests deeper than " + std::to_string(json_depth_limit) + " levels";
        return json(json::value_t::discarded);
    }
    try {
        // Exceptions are left on because the position of the error is only in the exception's
        // text; with them off, a bad document would give a discarded value and no reason.
        return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        if (why) *why = "is not JSON: " + parse_error_text(e.what());
    }
    return json(json::value_t::discarded);
}

// A number cut toward zero and pinned to the signed 32-bit range, so no value
// outside it reaches the integer conversion.
std::int32_t clamp_to_i32(double v) {
    // NaN fails every comparison, so it would slip past both range checks below and reach the
    // cast; it becomes 0 here. Otherwise -2.7 gives -2 and 1e12 gives 2147483647.
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(t);
}

// Field readers: an absent key keeps the default; false for a value of the
// wrong JSON type, which ends the section.
bool read_text(const json& entry, const char* key, std::string& out) {
    const auto it = entry.find(key);
    if (it == entry.end()) return true;
    if (!it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
}

// Takes any JSON number and also true or false, as 1 or 0. Values beyond 32 bits are pinned to the
// nearest limit instead of wrapping; a text such as "14" or a null is a wrong type.
bool read_number(const json& entry, const char* key, std::int32_t& out) {
    const auto it = entry.find(key);
    if (it == entry.end()) return true;
    switch (it->type()) {
    case json::value_t::boolean:
        out = it->get<bool>() ? 1 : 0;
        return true;
    case json::value_t::number_integer: {
        const std::int64_t v = it->get<std::int64_t>();
        out = v > std::numeric_limits<std::int32_t>::max()   ? std::numeric_limits<std::int32_t>::max()
              : v < std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::min()
                                                             : static_cast<std::int32_t>(v);
        return true;
    }
    // The parser stores integers without a minus sign as unsigned, so a plain 14 arrives here and
    // -3 in the case above. Only the upper limit needs a check.
    case json::value_t::number_unsigned: {
        const std::uint64_t v = it->get<std::uint64_t>();
        out = v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                  ? std::numeric_limits<std::int32_t>::max()
                  : static_cast<std::int32_t>(v);
        return true;
    }
    case json::value_t::number_float:
        out = clamp_to_i32(it->get<double>());
        return true;
    default:
        return false;
    }
}

bool read_flag(const json& entry, const char* key, bool& out) {
    const auto it = entry.find(key);
    if (it == entry.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// One entry with its section's defaults; false when a field has the wrong type.
bool read_entry(const json& entry, CatalogSection section, Provider& p) {
    // Starts from a fresh entry, since the readers leave a field alone when its key is absent.
    // Sections without a number key end with zoom 0.
    p = Provider{};
    p.zoom = 0;
    const char* extra_key = nullptr;
    const char* number_key = nullptr;
    if (section == CatalogSection::elevation) {
        // `extra` and `zoom` are shared fields whose JSON keys depend on the section: "encoding"
        // and "max_zoom" here, "tilejson" and "zoom" for vector. In the other sections neither is
        // read.
        p.extra = "terrarium";
        p.zoom = 15;
        extra_key = "encoding";
        number_key = "max_zoom";
    } else if (section == CatalogSection::vector) {
        p.zoom = 14;
        extra_key = "tilejson";
        number_key = "zoom";
    }
    if (!read_text(entry, "id", p.id) || !read_text(entry, "name", p.name) || !read_text(entry, "url", p.url) ||
        !read_text(entry, "attribution", p.attribution) || !read_text(entry, "terms", p.terms))
        return false;
    if (extra_key && !read_text(entry, extra_key, p.extra)) return false;
    if (number_key && !read_number(entry, number_key, p.zoom)) return false;
    return read_flag(entry, "needs_key", p.needs_key);
}

std::vector<Provider> section_entries(const json& doc, CatalogSection section) {
    std::vector<Provider> out;
    // A discarded document is not an object either, so a failed parse ends here with no entries.
    if (!doc.is_object()) return out;
    const auto it = doc.find(catalog_section_key(section));
    if (it == doc.end()) return out;
    // Pointers let arrays and objects share the loop below without copying elements. They point
    // into `doc`, which must outlive this call's use of them.
    std::vector<const json*> elements;
    if (it->is_array()) {
        for (const json& e : *it) elements.push_back(&e);
    } else if (it->is_object()) {
        // Member values in ascending key order (the library keeps objects sorted).
        for (const auto& item : it->items()) elements.push_back(&item.value());
    } else if (!it->is_null()) {
        return out;  // a lone value is an element that is not an object
    }
    for (const json* e : elements) {
        Provider p;
        if (!e->is_object() || !read_entry(*e, section, p)) break;
        out.push_back(std::move(p));
    }
    return out;
}

void read_mirror_and_dates(const json& doc, Catalog& cat) {
    if (!doc.is_object()) return;
    const auto m = doc.find("mirror");
    if (m != doc.end() && m->is_object()) {
        const auto url = m->find("url");
        // A "url" that is not a text gives no mirror.
        if (url != m->end() && url->is_string()) {
            // A text made only of slashes ends up empty.
            std::string text = url->get<std::string>();
            while (!text.empty() && text.back() == '/') text.pop_back();
            cat.mirror = std::move(text);
        }
    }
    // Goes through every top-level array, not just the known sections, and takes entries that are
    // not chosen as sources too. Sections written as objects give no dates. When an id appears
    // twice, the later date replaces the earlier one.
    for (const auto& member : doc.items()) {
        if (!member.value().is_array()) continue;
        for (const json& e : member.value()) {
            if (!e.is_object()) continue;
            const auto id = e.find("id");
            const auto date = e.find("date");
            if (id == e.end() || date == e.end() || !id->is_string() || !date->is_string()) continue;
            cat.dates[id->get<std::string>()] = date->get<std::string>();
        }
    }
}

// The id becomes part of cache paths, so an entry whose id cannot name a folder is passed over,
// like one that needs a key.
bool usable(const Provider& p) { return !p.needs_key && catalog_id_usable(p.id); }

// File order is the order of preference. An elevation entry without a url still qualifies through
// its default "terrarium" in `extra`. An empty id passes usable() as well, and later steps take
// such an entry as no source.
Provider first_usable(const std::vector<Provider>& entries) {
    for (const Provider& p : entries)
        if (usable(p) && (!p.url.empty() || !p.extra.empty())) return p;
    return Provider{};
}

}  // namespace

const char* catalog_section_key(CatalogSection section) {
    switch (section) {
    case CatalogSection::elevation:
        return "elevation";
    case CatalogSection::landcover:
        return "landcover";
    case CatalogSection::vector:
        return "vector";
    case CatalogSection::buildings:
        return "buildings";
    case CatalogSection::power:
        return "power";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

// The slash is not among the allowed characters, so an id stays a single path component. The ".."
// test applies anywhere in the text: "a..b" is refused, "a.b" is accepted.
bool catalog_id_usable(std::string_view id) {
    if (id == ".") return false;
    if (id.find("..") != std::string_view::npos) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<Provider> read_catalog_section(const std::string& path, CatalogSection section) {
    // The reason is dropped here, so callers cannot tell an unreadable file from an empty section.
    const std::optional<std::string> text = read_text_file(path, nullptr);
    if (!text) return {};
    return section_entries(parse_document(*text), section);
}

Catalog read_catalog_text(std::string_view text) {
    Catalog cat;
    const json doc = parse_document(text, &cat.error);
    // A failed parse also gives a value that is not an object; testing for an empty error first
    // keeps the parser's more exact reason.
    if (cat.error.empty() && !doc.is_object()) cat.error = "is not a JSON object";
    read_mirror_and_dates(doc, cat);
    for (const CatalogSection section : kSectionOrder) {
        const std::vector<Provider> entries = section_entries(doc, section);
        switch (section) {
        case CatalogSection::elevation:
            cat.elevation = first_usable(entries);
            break;
        case CatalogSection::landcover:
            cat.landcover = first_usable(entries);
            break;
        case CatalogSection::vector:
            cat.vector = first_usable(entries);
            break;
        case CatalogSection::buildings:
            cat.buildings = first_usable(entries);
            break;
        // Unlike the other kinds, all usable entries with a url are kept. `power` is a copy of the
        // first of them.
        case CatalogSection::power:
            for (const Provider& p : entries)
                if (usable(p) && !p.url.empty()) cat.power_sources.push_back(p);
            if (!cat.power_sources.empty()) cat.power = cat.power_sources.front();
            break;
        }
    }
    // A zoom outside 10..16 switches the vector source off; later entries are not tried.
    if (cat.vector.zoom < 10 || cat.vector.zoom > 16) cat.vector = Provider{};
    if (!cat.elevation.id.empty()) {
        // An encoding name the parser rejects switches the whole elevation source off, rather than
        // leaving its tiles to be read with the wrong encoding.
        try {
            cat.elevation_encoding = static_cast<std::int32_t>(parse_elevation_encoding(cat.elevation.extra));
        } catch (const std::invalid_argument&) {
            cat.elevation = Provider{};
            cat.elevation_encoding = 0;
        }
    }
    return cat;
}

Catalog read_catalog(const std::string& path) {
    std::string why;
    const std::optional<std::string> text = read_text_file(path, &why);
    if (!text) {
        Catalog cat;
        cat.error = std::move(why);
        return cat;
    }
    return read_catalog_text(*text);
}

std::vector<std::string> catalog_location_problems(const Catalog& cat) {
    std::vector<std::string> out;
    // Reports at most one problem per source: the form of the location first, then the network
    // gate, then the folder. Each check needs the one before it to have passed.
    const auto look = [&](const char* kind, const Provider& p) {
        if (p.id.empty() || p.url.empty()) return;
        const std::string source = std::string("the ") + kind + " source \"" + p.id + "\" ";
        if (p.url.find("://") == std::string::npos) {
            std::string text = source + "has the location " + p.url + ", which is no URL: locations are file:// URLs";
            if (p.url.front() == '/') text += " (file://" + p.url + ")";
            out.push_back(std::move(text));
            return;
        }
        // The fixed part of a template, up to its first placeholder.
        const std::string fixed = p.url.substr(0, p.url.find('{'));
        std::string refusal;
        if (!refuse_network(fixed, refusal)) {
            out.push_back(source + "cannot be read: " + refusal);
            return;
        }
        const std::filesystem::path folder = file_location_folder(fixed);
        // With an error code is_directory does not throw; a folder that cannot be examined counts
        // as missing.
        std::error_code ec;
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
            out.push_back(source + "reads " + p.url + ", but the folder " + folder.string() + " does not exist");
    };
    look("elevation", cat.elevation);
    look("land cover", cat.landcover);
    look("vector", cat.vector);
    look("buildings", cat.buildings);
    // `cat.power` is the first of this list, so it needs no look of its own.
    for (const Provider& p : cat.power_sources) look("power", p);
    return out;
}

}  // namespace kvo
