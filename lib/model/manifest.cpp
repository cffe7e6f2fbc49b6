/*
 * Converts a data set's manifest between its JSON text and the in-memory struct. Reading checks
 * the nesting depth and the format name first, then the tile format and zoom, and only then
 * collects layers and tiles. Faults reported by the JSON library are caught at the public entry
 * point and raised again with a common prefix. Writing uses the same key names and the same fixed
 * zoom, so a key changed on one side must change on the other.
 */
#include "model/manifest.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/json_depth.hpp"

namespace kvo::world_data {

namespace {

using json = nlohmann::json;

// The library's integer conversion of a number or truth value (a fraction is
// truncated toward zero). A value outside the int range has no such
// conversion; `ok` is false then, and `text` holds the number as written.
// Anything else raises the library's type error.
long long json_int(const json& v, bool& ok, std::string& text) {
    ok = true;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bounds lie one outside the int range because the fraction is cut off afterwards:
        // 2147483647.9 becomes 2147483647, while 2147483648.0 is refused.
        if (!(std::isfinite(d) && d > -2147483649.0 && d < 2147483648.0)) {
            ok = false;
            text = v.dump();
            return 0;
        }
        return static_cast<long long>(d);
    }
    // This test must come before the signed one, because is_number_integer() is also true for
    // unsigned values; 18446744073709551615 read as signed would become -1.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            ok = false;
            text = std::to_string(u);
            return 0;
        }
        return static_cast<long long>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
            ok = false;
            text = std::to_string(i);
            return 0;
        }
        return i;
    }
    return v.get<int>();  // a truth value, or the library's type error
}

std::uint64_t json_u64(const json& v, const std::string& tile) {
    if (v.is_number_float()) {
        // Only a value in range converts; any other would be undefined.
        const double d = v.get<double>();
        // Truncation takes -0.5 to 0, hence the open lower bound of -1. The upper bound is 2^64,
        // which a double holds exactly; 2^64 - 1 would round up to it.
        if (!(d > -1.0 && d < 18446744073709551616.0))
            fail("bad world data manifest: bytes of tile " + tile + " out of range");
    }
    return v.get<std::uint64_t>();
}

// The library's own type fault for a value that must be an object.
void need_object(const json& v) {
    // items() also walks arrays, using the indices as names, so without this check a list of tiles
    // would be taken as tiles "0", "1" and so on.
    if (!v.is_object())
        throw json::type_error::create(302, std::string("type must be object, but is ") + v.type_name(), &v);
}

Manifest parse(std::string_view text) {
    // The depth is checked on the raw text, before the parser builds anything from it.
    if (!json_depth_within(text)) fail("bad world data manifest: nesting deeper than 64 levels");
    const json doc = json::parse(text.begin(), text.end());
    Manifest m;
    // A missing format gives an empty string, which cannot match. A document that is not an object
    // raises a type error here, so the lookups below work on an object.
    if (doc.value("format", std::string()) != kManifestFormat) fail("not a world data manifest");
    // at() makes the key required: its absence raises a library exception. The tile format, zoom,
    // layers and tiles may be left out.
    m.version = doc.at("version").get<std::string>();
    if (auto it = doc.find("tile_format"); it != doc.end()) {
        bool ok;
        std::string raw;
        const long long v = json_int(*it, ok, raw);
        if (!ok) fail("manifest for tile format " + raw);
        m.tile_format = static_cast<std::int32_t>(v);
        if (v != kTileFormat) fail("manifest for tile format " + std::to_string(v));
    }
    if (auto it = doc.find("zoom"); it != doc.end()) {
        bool ok;
        std::string raw;
        const long long v = json_int(*it, ok, raw);
        if (!ok || v != 12) fail("manifest for another tile zoom");
    }
    const json layers = doc.value("layers", json::object());
    need_object(layers);
    for (const auto& [name, value] : layers.items()) {
        need_object(value);
        SourceCredit c;
        c.title = value.value("source", std::string());
        c.credit = value.value("credit", std::string());
        // The JSON key differs from the field name, as it does for the title, which is stored
        // under "source".
        c.terms = value.value("license", std::string());
        c.date = value.value("date", std::string());
        m.layers.emplace(name, std::move(c));
    }
    const json tiles = doc.value("tiles", json::object());
    need_object(tiles);
    for (const auto& [name, value] : tiles.items()) {
        need_object(value);
        ManifestTile t;
        t.hash = value.at("hash").get<std::string>();
        t.bytes = json_u64(value.at("bytes"), name);
        m.tiles.emplace(name, std::move(t));
    }
    return m;
}

}  // namespace

Manifest read_manifest(std::string_view text) {
    try {
        return parse(text);
    } catch (const json::exception& e) {
        fail(std::string("bad world data manifest: ") + e.what());
    }
}

std::string write_manifest(const Manifest& manifest) {
    json doc = json::object();
    doc["format"] = std::string(kManifestFormat);
    doc["version"] = manifest.version;
    // Written as the manifest holds it, though read_manifest accepts only kTileFormat.
    doc["tile_format"] = static_cast<std::int64_t>(manifest.tile_format);
    doc["zoom"] = 12;
    json layers = json::object();
    for (const auto& [name, c] : manifest.layers)
        layers[name] = json{{"source", c.title}, {"credit", c.credit}, {"license", c.terms}, {"date", c.date}};
    doc["layers"] = std::move(layers);
    json tiles = json::object();
    for (const auto& [name, t] : manifest.tiles) tiles[name] = json{{"hash", t.hash}, {"bytes", t.bytes}};
    doc["tiles"] = std::move(tiles);
    // The last argument turns off ASCII escaping.
    return doc.dump(1, ' ', false);
}

}  // namespace kvo::world_data
