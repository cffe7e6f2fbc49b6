/*
 * Turns JSON map replies into power ways, landmarks and lane counts. Both parsers check nesting
 * depth, parse without exceptions and demand an object with an "elements" array, then walk the
 * elements and skip those they cannot use. parse_power_lines keeps latitudes and longitudes as
 * they come, while parse_extras converts points to metres from the origin, splits off roads and
 * hands the remaining elements to classify_landmark through a tag lookup. The text views passed
 * between these steps point into the parsed JSON, so they must not outlive it.
 */
#include "structures/map_replies.hpp"

#include "util/json_depth.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <stdlib.h>

namespace kvo {

namespace {

using json = nlohmann::json;

// Tag texts are read as numbers the way strtod reads them, but always with
// '.' as the decimal point: the library may run inside a host process whose
// locale uses a comma.
locale_t c_locale() {
    // Made on the first call, then shared and never freed. newlocale may fail and give null, which
    // the callers have to test.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Reads the leading number and ignores what follows, so "110 kV" gives 110 and a text without a
// number gives 0. If the C locale could not be made, the process locale decides what the decimal
// point is.
double c_strtod(const std::string& text) {
    const locale_t loc = c_locale();
    return loc ? strtod_l(text.c_str(), nullptr, loc) : std::strtod(text.c_str(), nullptr);
}

// Stops at the first character that is no hex digit, so a damaged colour gives the value of its
// leading digits, or 0.
long c_strtol16(const std::string& text) {
    const locale_t loc = c_locale();
    return loc ? strtol_l(text.c_str(), nullptr, 16, loc) : std::strtol(text.c_str(), nullptr, 16);
}

// The text of a string member; a value of another type is told apart from a
// missing key, since it makes the element malformed.
enum class TextField { absent, text, wrong_type };

// On success `out` views the string inside `obj` and stays valid only while that JSON value lives
// unchanged. In the other two cases it is empty, so a caller that treats absent and empty alike
// needs to test for wrong_type only.
TextField read_text(const json& obj, const char* key, std::string_view& out) {
    out = {};
    const auto it = obj.find(key);
    if (it == obj.end()) return TextField::absent;
    if (!it->is_string()) return TextField::wrong_type;
    out = it->get_ref<const std::string&>();
    return TextField::text;
}

// A usable latitude and longitude pair of a point object.
bool read_lat_lon(const json& p, const char* lat_key, const char* lon_key, double& lat, double& lon) {
    if (!p.is_object()) return false;
    const auto a = p.find(lat_key);
    const auto b = p.find(lon_key);
    if (a == p.end() || b == p.end() || !a->is_number() || !b->is_number()) return false;
    lat = a->get<double>();
    lon = b->get<double>();
    // A number too large for a double arrives as infinity: damaged input.
    return std::isfinite(lat) && std::isfinite(lon);
}

// The element id as an unsigned number; false for a value that is no number
// or cannot be an id (negative, non-finite or beyond 64 bits).
bool read_id(const json& element, std::uint64_t& id) {
    // A missing id is accepted and reads as 0; only an id of an unusable kind or value rejects the
    // element.
    id = 0;
    const auto it = element.find("id");
    if (it == element.end()) return true;
    if (it->is_number_unsigned()) {
        id = it->get<std::uint64_t>();
        return true;
    }
    // The parser stores whole numbers without a minus sign as unsigned, so parsed text gets here
    // with negative values.
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v < 0) return false;
        id = static_cast<std::uint64_t>(v);
        return true;
    }
    // Whole numbers too large for 64 bits are parsed as floating point. The bound is 2^64, the
    // first value whose cast would be undefined, and the negated test also turns NaN away.
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!(v >= 0 && v < 18446744073709551616.0)) return false;
        id = static_cast<std::uint64_t>(v);
        return true;
    }
    return false;
}

// The number rule of landmark tags: ',' read as '.', then strtod; empty,
// non-finite and values outside (0, 2000) count as absent.
double tag_measure(std::string_view value) {
    // The result 0 means "no measure" to the callers. "12,5 m" gives 12.5, while "2000", "-3" and
    // "tall" give 0.
    if (value.empty()) return 0;
    std::string t(value);
    std::replace(t.begin(), t.end(), ',', '.');
    const double v = c_strtod(t);
    if (!std::isfinite(v) || !(v > 0) || !(v < 2000)) return 0;
    return v;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// First letters are left out, so that a capital and a small letter both match.
constexpr std::string_view kChurchFragments[] = {
    "рам", "ерк", "обор", "остел", "остьол", "остёл", "апли", "асовн",
    "звіниц", "локольн", "hurch", "athedral", "hapel", "асилік", "азилік",
};
// Looked at only after a church fragment has matched, and a hit here overrules it. The search
// compares bytes, so a word needs its capital form listed too unless its first letter is left out.
constexpr std::string_view kExcludedFragments[] = {
    "корпус", "Корпус", "Фундамент", "елії", "елии", "алерея", "двентист", "аптист", "вангел",
};

// Returns -1 when no colour class fits. Names are tried before the "#rrggbb" form, and "green" may
// stand anywhere in the text, so "darkgreen" gives 5.
std::int32_t roof_colour_code(std::string_view c) {
    if (c == "gold" || c == "yellow") return 4;
    if (c == "blue") return 8;
    if (contains(c, "green")) return 5;
    if (c.size() == 7 && c[0] == '#') {
        const auto v = static_cast<unsigned long>(c_strtol16(std::string(c.substr(1))));
        const int r = static_cast<int>((v >> 16) & 0xff);
        const int g = static_cast<int>((v >> 8) & 0xff);
        const int b = static_cast<int>(v & 0xff);
        // Channels within 24 of each other have no clear hue. "#c8a028" is 200, 160, 40 with a
        // spread of 160, so it passes and gives 4 below; "#2040a0" is 32, 64, 160 and gives 8.
        if (std::max({r, g, b}) - std::min({r, g, b}) <= 24) return -1;  // grey
        if (r >= g && g > b) return 4;
        if (g >= b) return 5;
        return 8;
    }
    return -1;
}

// Appends the local (north, east) of a point, or nothing when it does not fit
// the f32 coordinates of the records.
void add_local(std::vector<float>& pts, double lat, double lon, const GeoPoint& origin) {
    // A flat projection: a degree of longitude shrinks with the cosine of the origin's latitude,
    // not the point's own, so the scale is the same for all points of a reply.
    const double north = (lat - origin.lat) * kMetresPerDegree;
    const double east = (lon - origin.lon) * kMetresPerDegree * std::cos(kPi * origin.lat / 180.0);
    // Written as negated comparisons so that NaN is dropped as well. Both coordinates are stored
    // or neither, which keeps `pts` a list of whole pairs.
    if (!(std::fabs(north) <= FLT_MAX) || !(std::fabs(east) <= FLT_MAX)) return;
    pts.push_back(static_cast<float>(north));
    pts.push_back(static_cast<float>(east));
}

}  // namespace

// Unlike tag_measure this keeps negative and large values and does not turn a comma into a point,
// so a voltage list such as "110000;35000" reads as its first entry, 110000.
double tag_number(const json& tags, const std::string& key) {
    if (!tags.is_object()) return 0;
    const auto it = tags.find(key);
    if (it == tags.end() || !it->is_string()) return 0;
    const double v = c_strtod(it->get_ref<const std::string&>());
    return std::isfinite(v) ? v : 0;
}

bool parse_power_lines(const std::string& reply, std::vector<PowerWay>& ways, std::string& error) {
    // Text nested too deeply never reaches the parser and becomes a null value. Broken JSON
    // becomes a discarded value, as exceptions are off. Neither is an object, so the next test
    // catches both.
    const json root = json_depth_within(reply) ? json::parse(reply, nullptr, false) : json();
    if (!root.is_object()) {
        error = "power lines: not a map reply";
        return false;
    }
    const auto elements = root.find("elements");
    if (elements == root.end() || !elements->is_array()) {
        error = "power lines: not a map reply";
        return false;
    }
    for (const json& e : *elements) {
        if (!e.is_object()) continue;
        std::string_view type;
        if (read_text(e, "type", type) == TextField::wrong_type || type != "way") continue;
        const auto tags = e.find("tags");
        const auto geometry = e.find("geometry");
        if (tags == e.end() || geometry == e.end() || !geometry->is_array() || !tags->is_object()) continue;
        std::string_view power, location;
        if (read_text(*tags, "power", power) == TextField::wrong_type) continue;
        if (power != "line" && power != "minor_line") continue;
        // An absent location leaves the view empty and the way counts as overhead; a location that
        // is not text drops the way.
        if (read_text(*tags, "location", location) == TextField::wrong_type) continue;
        if (location == "underground" || location == "underwater") continue;

        PowerWay way;
        std::uint64_t id = 0;
        if (!read_id(e, id)) continue;
        way.id = id;
        way.minor = (power == "minor_line");
        way.voltage = tag_number(*tags, "voltage");
        const double c = tag_number(*tags, "cables");
        // Clamped before the cast, so a huge tag value cannot overflow the integer. 0 stands for
        // an unknown count, and "3" stays 3.
        way.cables = static_cast<std::int32_t>(std::min(12.0, std::max(0.0, c)));
        for (const json& p : *geometry) {
            double lat = 0, lon = 0;
            // A damaged point is left out and its neighbours become joined directly; the way
            // itself survives.
            if (!read_lat_lon(p, "lat", "lon", lat, lon)) continue;
            GeoPoint g;
            g.lat = lat;
            g.lon = lon;
            g.height = 0;
            way.points.push_back(g);
        }
        // One point gives no line to draw, so a way needs two usable points.
        if (way.points.size() >= 2) ways.push_back(std::move(way));
    }
    return true;
}

// The order of the tests decides the kind when tags disagree. A false result may leave `item`
// partly changed, with kind or denomination already set, so the caller has to discard it.
bool classify_landmark(const TagLookup& tags, Landmark& item) {
    const double diameter = tag_measure(tags("diameter"));
    // A tagged diameter replaces the radius taken from the outline; without one the outline's
    // radius stays.
    if (diameter > 0) item.radius = 0.5 * diameter;
    item.height = tag_measure(tags("height"));
    const std::string_view man_made = tags("man_made");
    const std::string_view tower_type = tags("tower:type");
    const std::string_view building = tags("building");
    // Storeys stand in for a missing height at 3.2 m each, so 5 levels give 16 m. This applies to
    // the plain "yes" value only.
    if (item.height <= 0 && building == "yes") item.height = 3.2 * tag_measure(tags("building:levels"));

    // Comes first, so an element tagged both as a chimney and with the cooling tower type becomes
    // a cooling tower.
    if (tower_type == "cooling" || man_made == "cooling_tower") {
        item.kind = static_cast<std::int32_t>(LandmarkKind::cooling_tower);
        return true;
    }
    if (man_made == "chimney") {
        item.kind = static_cast<std::int32_t>(LandmarkKind::chimney);
        return true;
    }
    if (man_made == "water_tower") {
        item.kind = static_cast<std::int32_t>(LandmarkKind::water_tower);
        return true;
    }
    if (man_made == "storage_tank") {
        item.kind = static_cast<std::int32_t>(LandmarkKind::storage_tank);
        return true;
    }
    if (man_made == "silo") {
        item.kind = static_cast<std::int32_t>(LandmarkKind::silo);
        return true;
    }
    // A tower without a type counts as a mast. One of another type, such as a bell tower, goes on
    // to the church test below and is judged by its building tag.
    const bool mast = man_made == "mast" || man_made == "communications_tower" ||
                      (man_made == "tower" && (tower_type.empty() || tower_type == "communication" ||
                                               tower_type == "lighting" || tower_type == "radar"));
    if (mast) {
        item.kind = static_cast<std::int32_t>(LandmarkKind::mast);
        if (tower_type == "lighting" && item.height <= 0) item.height = 25;
        return true;
    }
    if (building != "church" && building != "cathedral" && building != "chapel" && building != "temple") return false;

    item.kind = static_cast<std::int32_t>(LandmarkKind::worship);
    const std::string_view denomination = tags("denomination");
    if (denomination == "roman_catholic" || denomination == "lutheran" || denomination == "anglican" ||
        denomination == "catholic" || denomination == "protestant")
        item.denomination = 1;
    // These denominations are refused before the name is looked at, so no name can bring them
    // back.
    if (denomination == "baptist" || denomination == "pentecostal" || denomination == "evangelical" ||
        denomination == "adventist" || denomination == "seventh_day_adventist" || denomination == "mormon")
        return false;
    const std::string_view name = tags("name");
    // A church without a name is accepted on its building tag alone. With a name, it must hold a
    // church fragment and no excluded one: "Собор, корпус 2" matches "обор" but is refused for
    // "корпус".
    if (!name.empty()) {
        bool church = false;
        for (std::string_view f : kChurchFragments) {
            if (contains(name, f)) {
                church = true;
                break;
            }
        }
        if (!church) return false;
        for (std::string_view f : kExcludedFragments)
            if (contains(name, f)) return false;
    }
    item.roof_colour = roof_colour_code(tags("roof:colour"));
    return true;
}

bool parse_extras(const std::string& text, const GeoPoint& origin, MapExtras& out, std::string& error) {
    const json root = json_depth_within(text) ? json::parse(text, nullptr, false) : json();
    const auto fail = [&] {
        error = "landmarks: not a map reply";
        return false;
    };
    if (!root.is_object()) return fail();
    const auto elements = root.find("elements");
    if (elements == root.end() || !elements->is_array()) return fail();

    for (const json& e : *elements) {
        if (!e.is_object()) continue;
        const auto tags = e.find("tags");
        if (tags == e.end() || !tags->is_object()) continue;
        // A missing type is tolerated here, since only the lane counts require a way.
        std::string_view type;
        if (read_text(e, "type", type) == TextField::wrong_type) continue;
        const bool is_way = (type == "way");

        std::vector<float> pts;
        const auto geometry = e.find("geometry");
        const auto bounds = e.find("bounds");
        // The first source present wins: the outline, then the bounding box, then the element's
        // own position. An outline array without a usable point does not fall back to the box; the
        // element is skipped.
        if (geometry != e.end() && geometry->is_array()) {
            for (const json& p : *geometry) {
                double lat = 0, lon = 0;
                if (read_lat_lon(p, "lat", "lon", lat, lon)) add_local(pts, lat, lon, origin);
            }
        } else if (bounds != e.end() && bounds->is_object()) {
            // The corners run round the box in order. The area sum below needs this, as a crossed
            // order would cancel out.
            static const char* const corners[4][2] = {
                {"minlat", "minlon"}, {"minlat", "maxlon"}, {"maxlat", "maxlon"}, {"maxlat", "minlon"}};
            for (const auto& c : corners) {
                double lat = 0, lon = 0;
                if (read_lat_lon(*bounds, c[0], c[1], lat, lon)) add_local(pts, lat, lon, origin);
            }
        } else {
            double lat = 0, lon = 0;
            if (read_lat_lon(e, "lat", "lon", lat, lon)) add_local(pts, lat, lon, origin);
        }
        if (pts.empty()) continue;

        // Captures the tags iterator by reference, so it must not be kept beyond this element. The
        // views it returns point into `root`.
        const TagLookup lookup = [&tags](std::string_view key) -> std::string_view {
            const auto it = tags->find(key);
            if (it == tags->end() || !it->is_string()) return {};
            return it->get_ref<const std::string&>();
        };

        if (!lookup("highway").empty()) {
            // A road: a lane count at most, never a landmark. A missing or
            // non-text "lanes" reads as the empty text, which is no count.
            const double v = tag_measure(lookup("lanes"));
            if (!(v > 0)) continue;
            const int n = static_cast<int>(v);
            // A fraction is cut off, so "2.5" gives 2 and "0.5" gives 0, which is refused. Four
            // floats are two points, the least that make a road. Counts from 8 to 12 are kept but
            // stored as 7.
            if (n < 1 || n > 12 || !is_way || pts.size() < 4) continue;
            LaneCount lc;
            lc.lanes = std::min(n, 7);
            lc.points = std::move(pts);
            out.lane_counts.push_back(std::move(lc));
            continue;
        }

        // The centre is the mean of the vertices, not the centroid of the area, so a closed ring
        // counts its repeated first point twice.
        const std::size_t n = pts.size() / 2;
        double cx = 0, cy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            cx += pts[2 * i];
            cy += pts[2 * i + 1];
        }
        cx /= static_cast<double>(n);
        cy /= static_cast<double>(n);
        double radius = 0;
        if (n >= 3) {
            // Twice the signed area, summed about the centre. The modulo closes an open outline,
            // and a repeated first point adds nothing.
            double s = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t j = (i + 1) % n;
                const double xi = pts[2 * i], yi = pts[2 * i + 1];
                const double xj = pts[2 * j], yj = pts[2 * j + 1];
                s += (yj - cy) * (xi - cx) - (xj - cx) * (yi - cy);
            }
            // The radius of the circle with the same area, whichever way the outline turns. A 20 m
            // by 20 m square gives a sum of 800, an area of 400 and a radius of about 11.3 m.
            radius = std::sqrt(0.5 * std::fabs(s) / kPi);
        }
        Landmark item;
        item.kind = 0;
        item.x = cx;
        item.y = cy;
        item.height = 0;
        item.radius = radius;
        item.denomination = 0;
        // -1 means no known colour and stays for kinds other than worship, whose colour tag is not
        // read.
        item.roof_colour = -1;
        if (classify_landmark(lookup, item)) out.landmarks.push_back(item);
    }
    return true;
}

}  // namespace kvo
