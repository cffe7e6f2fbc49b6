// Readers of the map service's replies: power ways, landmarks, lane counts.
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "structures/map_replies.hpp"
#include "testing/test_support.hpp"

namespace {

using kvo::GeoPoint;
using kvo::Landmark;
using kvo::MapExtras;
using kvo::PowerWay;

// The elements are pasted in as they are, so a caller with several must supply the commas. An
// empty string gives a valid reply with an empty list.
std::string reply(const std::string& elements) { return R"({"elements":[)" + elements + "]}"; }

// A power way with the given tags (a JSON object text) and two good points.
std::string power_way(const std::string& tags, const std::string& extra = "") {
    // The text in extra lands directly after the tags object, so it has to begin with a comma to
    // keep the JSON valid.
    return R"({"type":"way","id":7,"tags":)" + tags + extra +
           R"(,"geometry":[{"lat":47.0,"lon":8.0},{"lat":47.001,"lon":8.002}]})";
}

// The error text starts with a marker, which shows that a successful parse leaves the caller's
// string alone rather than clearing it.
std::vector<PowerWay> parse_ok(const std::string& text) {
    std::vector<PowerWay> ways;
    std::string err = "untouched";
    EXPECT_TRUE(kvo::parse_power_lines(text, ways, err)) << text;
    EXPECT_EQ(err, "untouched");
    return ways;
}

TEST(MapReplyPower, NotAMapReplyKeepsEarlierWays) {
    // One way is stored first, so that each failing parse below can be seen to keep what an
    // earlier reply delivered.
    std::vector<PowerWay> ways = parse_ok(reply(power_way(R"({"power":"line"})")));
    ASSERT_EQ(ways.size(), 1u);
    // The texts cover a wrong top-level type, an elements value that is no array, cut-off JSON,
    // and a complete object followed by stray text. They share one message, so callers cannot tell
    // broken JSON from a wrong layout.
    for (const char* text : {"{}", "[]", R"({"elements":{}})", R"({"elements":[]} x)", "", "not json",
                             R"({"elements":[)", R"({"elements":5})", "null"}) {
        std::string err;
        EXPECT_FALSE(kvo::parse_power_lines(text, ways, err)) << text;
        EXPECT_EQ(err, "power lines: not a map reply") << text;
        EXPECT_EQ(ways.size(), 1u);
    }
}

TEST(MapReplyPower, EmptyElementsAndAppendAcrossReplies) {
    std::vector<PowerWay> ways;
    std::string err;
    EXPECT_TRUE(kvo::parse_power_lines(R"({"elements":[]})", ways, err));
    EXPECT_TRUE(ways.empty());
    // Both calls use the same vector. The parser appends, so several replies can be gathered into
    // one list, and a caller wanting a fresh list must empty it first.
    EXPECT_TRUE(kvo::parse_power_lines(reply(power_way(R"({"power":"line"})")), ways, err));
    EXPECT_TRUE(kvo::parse_power_lines(reply(power_way(R"({"power":"minor_line"})")), ways, err));
    ASSERT_EQ(ways.size(), 2u);
    EXPECT_FALSE(ways[0].minor);
    EXPECT_TRUE(ways[1].minor);
    EXPECT_EQ(ways[0].id, 7u);
    ASSERT_EQ(ways[0].points.size(), 2u);
    // Exact comparison works because the reply text and the literal here are the same decimal and
    // round to the same double.
    EXPECT_EQ(ways[0].points[1].lat, 47.001);
    EXPECT_EQ(ways[0].points[1].lon, 8.002);
    // The reply carries no height for a point, so the field stays at zero.
    EXPECT_EQ(ways[0].points[1].height, 0.0);
}

TEST(MapReplyPower, WhichElementsAreTaken) {
    struct Case {
        const char* name;
        std::string element;
        bool taken;
    };
    // A bad point is dropped on its own, but a way needs two good points to be kept. With the
    // latitude "2" given as text, one point is left and the whole way goes.
    const std::vector<Case> cases = {
        {"line", power_way(R"({"power":"line"})"), true},
        {"other power value", power_way(R"({"power":"cable"})"), false},
        {"no power tag", power_way(R"({"name":"x"})"), false},
        {"underground", power_way(R"({"power":"line","location":"underground"})"), false},
        {"underwater", power_way(R"({"power":"line","location":"underwater"})"), false},
        {"overhead", power_way(R"({"power":"line","location":"overhead"})"), true},
        {"node", R"({"type":"node","tags":{"power":"line"},"geometry":[{"lat":1,"lon":1},{"lat":2,"lon":2}]})",
         false},
        {"no type", R"({"tags":{"power":"line"},"geometry":[{"lat":1,"lon":1},{"lat":2,"lon":2}]})", false},
        {"no geometry", R"({"type":"way","tags":{"power":"line"}})", false},
        {"geometry not array", R"({"type":"way","tags":{"power":"line"},"geometry":{}})", false},
        {"tags not object", R"({"type":"way","tags":"power","geometry":[{"lat":1,"lon":1},{"lat":2,"lon":2}]})",
         false},
        {"text latitude leaves one point",
         R"({"type":"way","tags":{"power":"line"},"geometry":[{"lat":1,"lon":1},{"lat":"2","lon":2}]})", false},
        {"integer and unsigned numbers",
         R"({"type":"way","tags":{"power":"line"},"geometry":[{"lat":-1,"lon":1},{"lat":2,"lon":2.5}]})", true},
        // Malformed fields skip their element instead of failing the reply.
        {"type of wrong kind", R"({"type":5,"tags":{"power":"line"},"geometry":[{"lat":1,"lon":1},{"lat":2,"lon":2}]})",
         false},
        {"power of wrong kind", power_way(R"({"power":1})"), false},
        {"location of wrong kind", power_way(R"({"power":"line","location":[]})"), false},
        {"id of wrong kind",
         R"({"type":"way","id":"9","tags":{"power":"line"},"geometry":[{"lat":1,"lon":1},{"lat":2,"lon":2}]})",
         false},
        {"negative id",
         R"({"type":"way","id":-9,"tags":{"power":"line"},"geometry":[{"lat":1,"lon":1},{"lat":2,"lon":2}]})",
         false},
    };
    for (const Case& c : cases) {
        // Each case sits between two good ways, which must survive it.
        const std::string text = reply(power_way(R"({"power":"line"})") + "," + c.element + ",5,\"x\"," +
                                       power_way(R"({"power":"line"})"));
        // The text also holds a bare number and a bare string after the tested element, so entries
        // that are no objects are covered in every case.
        std::vector<PowerWay> ways;
        std::string err;
        // Starting from false means that a throw, which would skip the assignment, also fails the
        // check on the result.
        bool ok = false;
        EXPECT_NO_THROW(ok = kvo::parse_power_lines(text, ways, err)) << c.name;
        EXPECT_TRUE(ok) << c.name;
        // The two good ways always count, so a taken element makes 3 and a skipped one 2. Fewer
        // than 2 would mean that the bad element had stopped the loop or damaged its neighbours.
        EXPECT_EQ(ways.size(), c.taken ? 3u : 2u) << c.name;
    }
}

TEST(MapReplyPower, NumberBeyondDoubleIsNoJson) {
    // The JSON reader refuses a number too large for a double, so no infinity
    // reaches the records: the reply as a whole is not a map reply.
    std::vector<PowerWay> ways;
    std::string err;
    // One oversized number rejects everything, unlike a field of the wrong kind, which costs only
    // its own element. The difference is that this failure happens while the JSON is read, before
    // any element is looked at.
    EXPECT_FALSE(kvo::parse_power_lines(
        reply(R"({"type":"way","tags":{"power":"line"},"geometry":[{"lat":1e999,"lon":1},{"lat":2,"lon":2}]})"),
        ways, err));
    EXPECT_EQ(err, "power lines: not a map reply");
}

TEST(MapReplyPower, IdsFromTheReply) {
    const auto ways = parse_ok(reply(
        R"({"type":"way","id":18446744073709551615,"tags":{"power":"line"},"geometry":[{"lat":1,"lon":1},{"lat":2,"lon":2}]},)"
        R"({"type":"way","tags":{"power":"line"},"geometry":[{"lat":1,"lon":1},{"lat":2,"lon":2}]})"));
    ASSERT_EQ(ways.size(), 2u);
    // This is the largest unsigned 64-bit value. Reading ids through a signed integer or a double
    // would change it.
    EXPECT_EQ(ways[0].id, 18446744073709551615ull);
    // An absent id is accepted and becomes 0, while an id that is text or negative drops the way,
    // as the table above shows. Ids are therefore not unique when replies leave them out.
    EXPECT_EQ(ways[1].id, 0u);
}

TEST(MapReplyPower, VoltageAndCablesTags) {
    struct Case {
        const char* tags;
        double voltage;
        int cables;
    };
    // The leading number of the text counts and the rest is ignored: "380000;220000" gives 380000
    // and "3;6" gives 3. Cable counts are cut to whole numbers, so "2.9" gives 2, and held between
    // 0 and 12, so "100" gives 12 and "-2" gives 0. Zero also stands for an absent or unreadable
    // tag.
    const Case cases[] = {
        {R"({"power":"line","voltage":"380000;220000","cables":"6"})", 380000, 6},
        {R"({"power":"line","voltage":"high","cables":"3;6"})", 0, 3},
        {R"({"power":"line","voltage":110000,"cables":4})", 0, 0},  // JSON numbers are not tag texts
        {R"({"power":"line","voltage":"  20000 V","cables":"100"})", 20000, 12},
        {R"({"power":"line","cables":"-2"})", 0, 0},
        {R"({"power":"line","cables":"2.9"})", 0, 2},
        {R"({"power":"line","voltage":"1e999","cables":"inf"})", 0, 0},  // not finite: absent
        {R"({"power":"line","voltage":"nan","cables":"nan"})", 0, 0},
        {R"({"power":"line","voltage":"0x10"})", 16, 0},  // strtod's hexadecimal form
        {R"({"power":"line"})", 0, 0},
    };
    for (const Case& c : cases) {
        const auto ways = parse_ok(reply(power_way(c.tags)));
        ASSERT_EQ(ways.size(), 1u) << c.tags;
        EXPECT_EQ(ways[0].voltage, c.voltage) << c.tags;
        EXPECT_EQ(ways[0].cables, c.cables) << c.tags;
    }
}

TEST(MapReplyPower, TagNumberReadsOnlyTexts) {
    // Reading stops at the first character that does not belong to the number, so "12.5kV" gives
    // 12.5. A JSON number, an empty text, null and a key that is not there all come out as 0, so
    // callers cannot tell them from a written zero.
    const auto tags = nlohmann::json::parse(R"({"a":"12.5kV","b":12,"c":"","d":"-3","e":null})");
    EXPECT_EQ(kvo::tag_number(tags, "a"), 12.5);
    EXPECT_EQ(kvo::tag_number(tags, "b"), 0.0);
    EXPECT_EQ(kvo::tag_number(tags, "c"), 0.0);
    EXPECT_EQ(kvo::tag_number(tags, "d"), -3.0);
    EXPECT_EQ(kvo::tag_number(tags, "e"), 0.0);
    EXPECT_EQ(kvo::tag_number(tags, "missing"), 0.0);
}

// ---- Landmarks and lane counts

GeoPoint equator_origin() {
    // At latitude 0 the cosine is 1, so north and east use the same 111319.49 metres per degree
    // and expected positions can be written as plain metres.
    GeoPoint o;
    o.lat = 0;
    o.lon = 0;
    o.height = 0;
    return o;
}

// Latitude / longitude of a local point near the equator origin (cos = 1).
std::string pt(double north, double east) {
    // Seventeen significant digits are enough to restore a double exactly, so the text adds no
    // error of its own. Two such numbers with sign and exponent and the fixed text stay well below
    // 96 characters.
    char buf[96];
    std::snprintf(buf, sizeof buf, R"({"lat":%.17g,"lon":%.17g})", north / 111319.49, east / 111319.49);
    return buf;
}

MapExtras extras_ok(const std::string& text, const GeoPoint& origin = equator_origin()) {
    // Starts from an empty record on each call. Malformed fields must not escape as exceptions, so
    // the call is checked for throwing as well as for its result.
    MapExtras out;
    std::string err = "untouched";
    bool ok = false;
    EXPECT_NO_THROW(ok = kvo::parse_extras(text, origin, out, err)) << text;
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(err, "untouched");
    return out;
}

TEST(MapReplyExtras, NotAMapReply) {
    for (const char* text : {"{}", "[]", R"({"elements":[)", R"({"elements":{}})", R"({"elements":[]} //)",
                             "", R"({"elements":[]}})"}) {
        MapExtras out;
        std::string err;
        EXPECT_FALSE(kvo::parse_extras(text, equator_origin(), out, err)) << text;
        EXPECT_EQ(err, "landmarks: not a map reply") << text;
        // A refused reply must not leave landmarks behind.
        EXPECT_TRUE(out.landmarks.empty());
    }
    const MapExtras empty = extras_ok(R"({"elements":[]})");
    EXPECT_TRUE(empty.landmarks.empty());
    EXPECT_TRUE(empty.lane_counts.empty());
}

TEST(MapReplyExtras, ChimneyNodeWithoutSizes) {
    GeoPoint o;
    o.lat = 47.0;
    o.lon = 8.0;
    // The origin is away from the equator here, so this case also checks the scaling of longitude.
    const auto ex = extras_ok(reply(R"({"type":"node","lat":47.001,"lon":8.002,"tags":{"man_made":"chimney"}})"), o);
    ASSERT_EQ(ex.landmarks.size(), 1u);
    const Landmark& l = ex.landmarks[0];
    EXPECT_EQ(l.kind, 0);
    // A single position encloses no area and there is no diameter tag, so the radius stays 0.
    EXPECT_EQ(l.radius, 0.0);
    EXPECT_EQ(l.height, 0.0);
    EXPECT_EQ(l.denomination, 0);
    EXPECT_EQ(l.roof_colour, -1);
    // Positions are stored as f32 of the 64-bit local metres.
    EXPECT_EQ(l.x, static_cast<float>((47.001 - 47.0) * 111319.49));
    // Degrees of longitude shrink with the cosine of the origin's latitude: 0.002 degrees at 47
    // north is about 151.8 m, against 222.6 m at the equator. The cast matches the rounding of the
    // stored value, which makes exact comparison possible.
    EXPECT_EQ(l.y, static_cast<float>((8.002 - 8.0) * 111319.49 * std::cos(3.141592653589793 * 47.0 / 180.0)));
}

TEST(MapReplyExtras, ClosedWayCentreIsTheMeanOfAllPoints) {
    const auto ex = extras_ok(reply(R"({"type":"way","tags":{"man_made":"silo"},"geometry":[)" + pt(0, 0) + "," +
                                    pt(10, 0) + "," + pt(10, 10) + "," + pt(0, 10) + "," + pt(0, 0) + "]}"));
    ASSERT_EQ(ex.landmarks.size(), 1u);
    EXPECT_EQ(ex.landmarks[0].kind, 4);
    // The closing point repeats the first one and is averaged with the others: (0 + 10 + 10 + 0 +
    // 0) / 5 = 4, not the true middle of 5.
    EXPECT_NEAR(ex.landmarks[0].x, 4.0, 1e-5);
    EXPECT_NEAR(ex.landmarks[0].y, 4.0, 1e-5);
    // The radius is that of a circle with the outline's area: sqrt(100 / pi) is about 5.64. The
    // repeated point adds an edge of no length and so no area.
    EXPECT_NEAR(ex.landmarks[0].radius, std::sqrt(100 / 3.141592653589793), 1e-5);
}

TEST(MapReplyExtras, PointSourcesInOrderOfPreference) {
    // Bounds corners when there is no geometry: a 20 x 40 box.
    char box[128];
    std::snprintf(box, sizeof box, R"("bounds":{"minlat":0,"minlon":0,"maxlat":%.17g,"maxlon":%.17g})",
                  20 / 111319.49, 40 / 111319.49);
    const std::string bounds = box;
    auto ex = extras_ok(reply(R"({"type":"way","tags":{"man_made":"storage_tank"},)" + bounds + "}"));
    ASSERT_EQ(ex.landmarks.size(), 1u);
    // The box corners serve as the outline: their mean is (10, 20), and 20 x 40 = 800 m2 gives a
    // radius of about 15.96.
    EXPECT_NEAR(ex.landmarks[0].x, 10.0, 1e-3);
    EXPECT_NEAR(ex.landmarks[0].y, 20.0, 1e-3);
    EXPECT_NEAR(ex.landmarks[0].radius, std::sqrt(800 / 3.141592653589793), 1e-3);

    // Geometry wins over bounds and over the element's own position.
    ex = extras_ok(reply(R"({"type":"way","lat":1,"lon":1,"tags":{"man_made":"silo"},)" + bounds +
                         R"(,"geometry":[)" + pt(5, 6) + "]}"));
    // The element's own position of 1 degree would lie some 111 km away and the middle of the
    // bounds at (10, 20), so (5, 6) can only come from the geometry.
    ASSERT_EQ(ex.landmarks.size(), 1u);
    EXPECT_NEAR(ex.landmarks[0].x, 5.0, 1e-4);
    EXPECT_NEAR(ex.landmarks[0].y, 6.0, 1e-4);

    // An empty geometry array gives no point, even with bounds present.
    ex = extras_ok(reply(R"({"type":"way","lat":1,"lon":1,"tags":{"man_made":"silo"},)" + bounds +
                         R"(,"geometry":[{"lat":"1","lon":1}]})"));
    EXPECT_TRUE(ex.landmarks.empty());

    // Bounds with a missing key keep the corners that are whole.
    ex = extras_ok(reply(R"({"type":"way","tags":{"man_made":"silo"},"bounds":{"minlat":0,"minlon":0,"maxlat":"x"}})"));
    // Only the corner at (0, 0) can be read. One point is enough for a position but encloses
    // nothing, hence the zero radius.
    ASSERT_EQ(ex.landmarks.size(), 1u);
    EXPECT_EQ(ex.landmarks[0].radius, 0.0);
}

TEST(MapReplyExtras, MalformedElementsAreSkipped) {
    const std::string good = R"({"type":"node","lat":0,"lon":0,"tags":{"man_made":"chimney"}})";
    // Most entries break a single field of the good element. 1e300 degrees is still a finite
    // double after scaling to metres, but far above the float limit of about 3.4e38, so it needs a
    // range check of its own.
    const std::string bad[] = {
        R"({"type":7,"lat":0,"lon":0,"tags":{"man_made":"chimney"}})",  // type of the wrong kind
        R"({"type":"node","lat":"0","lon":0,"tags":{"man_made":"chimney"}})",
        R"({"type":"node","lat":0,"lon":0,"tags":["man_made"]})",
        R"({"type":"node","lat":0,"lon":0})",
        R"({"type":"node","lat":0,"lon":0,"tags":{"man_made":5}})",  // a tag that is no text
        R"({"type":"node","lat":1e300,"lon":0,"tags":{"man_made":"chimney"}})",  // beyond f32 metres
        R"("text")",
        R"([1,2])",
    };
    std::string elements = good;
    for (const auto& b : bad) elements += "," + b;
    // A good element stands at each end. If a bad one ended the loop early, the last would be lost
    // and the count would be 1.
    elements += "," + good;
    const auto ex = extras_ok(reply(elements));
    EXPECT_EQ(ex.landmarks.size(), 2u);
}

TEST(MapReplyExtras, LaneCounts) {
    struct Case {
        const char* name;
        std::string element;
        int lanes;  // 0: no lane count
    };
    // Three points with distinct coordinates, so that a swap of north and east or a lost point
    // would show in the checks below.
    const std::string line = R"("geometry":[)" + pt(0, 0) + "," + pt(0, 50) + "," + pt(3, 100) + "]";
    const auto way = [&](const std::string& tags) { return R"({"type":"way","tags":)" + tags + "," + line + "}"; };
    // Counts from 8 to 12 are lowered to 7, while 13 is treated as no count at all. Only the
    // leading number is read, so "2,5" gives 2: the comma is not taken as a decimal sign here,
    // unlike in the diameter tag tested further down.
    const std::vector<Case> cases = {
        {"eight", way(R"({"highway":"primary","lanes":"8"})"), 7},
        {"nine", way(R"({"highway":"primary","lanes":"9"})"), 7},
        {"twelve", way(R"({"highway":"primary","lanes":"12"})"), 7},
        {"two", way(R"({"highway":"primary","lanes":"2"})"), 2},
        {"comma", way(R"({"highway":"primary","lanes":"2,5"})"), 2},
        {"leading number", way(R"({"highway":"primary","lanes":"3;2"})"), 3},
        {"thirteen", way(R"({"highway":"primary","lanes":"13"})"), 0},
        {"zero", way(R"({"highway":"primary","lanes":"0"})"), 0},
        {"text", way(R"({"highway":"primary","lanes":"x"})"), 0},
        {"number value", way(R"({"highway":"primary","lanes":4})"), 0},
        {"no lanes", way(R"({"highway":"primary"})"), 0},
        {"node", R"({"type":"node","lat":0,"lon":0,"tags":{"highway":"primary","lanes":"2"}})", 0},
        {"one point", R"({"type":"way","tags":{"highway":"primary","lanes":"2"},"geometry":[)" + pt(0, 0) + "]}", 0},
        {"empty highway", way(R"({"highway":"","lanes":"2"})"), 0},
    };
    for (const Case& c : cases) {
        const auto ex = extras_ok(reply(c.element));
        EXPECT_TRUE(ex.landmarks.empty()) << c.name;
        if (c.lanes == 0) {
            EXPECT_TRUE(ex.lane_counts.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(ex.lane_counts.size(), 1u) << c.name;
        EXPECT_EQ(ex.lane_counts[0].lanes, c.lanes) << c.name;
        // Points are stored as flat north, east pairs, so three points make six floats. Index 3 is
        // the east value of the second point and index 4 the north value of the third.
        ASSERT_EQ(ex.lane_counts[0].points.size(), 6u) << c.name;
        EXPECT_NEAR(ex.lane_counts[0].points[3], 50.0f, 1e-3) << c.name;
        EXPECT_NEAR(ex.lane_counts[0].points[4], 3.0f, 1e-3) << c.name;
    }
    // A highway is never a landmark, whatever else it carries.
    const auto ex = extras_ok(reply(way(R"({"highway":"primary","man_made":"tower"})")));
    // The way has a tag that would make it a landmark on its own, but the highway tag is decided
    // first. It has no lanes tag either, so nothing at all is recorded.
    EXPECT_TRUE(ex.landmarks.empty());
    EXPECT_TRUE(ex.lane_counts.empty());
}

// ---- Classification

using Tags = std::map<std::string, std::string>;

struct Classified {
    bool landmark = false;
    Landmark item;
};

// The radius is filled in beforehand, because the classifier replaces it only when a usable
// diameter tag is present. That makes it visible whether the outline's radius survived.
Classified classify(const Tags& tags, double outline_radius = 3.0) {
    Classified c;
    c.item.radius = outline_radius;
    // An absent key gives an empty view, so absent and empty tags look the same to the classifier.
    // The views point into the caller's map, which outlives the call; returning a view of a local
    // copy would leave it dangling.
    const kvo::TagLookup lookup = [&tags](std::string_view key) -> std::string_view {
        const auto it = tags.find(std::string(key));
        return it == tags.end() ? std::string_view() : std::string_view(it->second);
    };
    c.landmark = kvo::classify_landmark(lookup, c.item);
    return c;
}

TEST(MapReplyClassify, KindsAndSizes) {
    struct Case {
        const char* name;
        Tags tags;
        bool landmark;
        int kind;
        double height;
        double radius;
    };
    // A diameter is halved, with a comma read as the decimal sign: "12,5" gives 6.25. Values of 0
    // or 2000 are refused and the outline's 3 stays. Levels count 3.2 m each, so 4 give 12.8, but
    // a height tag wins over them, just as 40 wins over the 25 assumed for a lighting tower.
    // Refused heights such as 2500 or -5 end as 0, meaning unknown.
    const std::vector<Case> cases = {
        {"chimney", {{"man_made", "chimney"}}, true, 0, 0, 3},
        {"cooling by tower type", {{"man_made", "tower"}, {"tower:type", "cooling"}}, true, 1, 0, 3},
        {"cooling tower", {{"man_made", "cooling_tower"}, {"height", "120"}}, true, 1, 120, 3},
        {"water tower", {{"man_made", "water_tower"}}, true, 2, 0, 3},
        {"storage tank", {{"man_made", "storage_tank"}, {"diameter", "12,5"}}, true, 3, 0, 6.25},
        {"silo diameter 0 keeps outline", {{"man_made", "silo"}, {"diameter", "0"}}, true, 4, 0, 3},
        {"diameter 2000 keeps outline", {{"man_made", "silo"}, {"diameter", "2000"}}, true, 4, 0, 3},
        {"mast", {{"man_made", "mast"}, {"height", "85.5 m"}}, true, 5, 85.5, 3},
        {"communications tower", {{"man_made", "communications_tower"}}, true, 5, 0, 3},
        {"plain tower", {{"man_made", "tower"}}, true, 5, 0, 3},
        {"radar tower", {{"man_made", "tower"}, {"tower:type", "radar"}}, true, 5, 0, 3},
        {"lighting tower", {{"man_made", "tower"}, {"tower:type", "lighting"}}, true, 5, 25, 3},
        {"lighting tower tall", {{"man_made", "tower"}, {"tower:type", "lighting"}, {"height", "40"}}, true, 5, 40, 3},
        {"observation tower", {{"man_made", "tower"}, {"tower:type", "observation"}}, false, 0, 0, 3},
        {"observation church tower",
         {{"man_made", "tower"}, {"tower:type", "observation"}, {"building", "church"}}, true, 6, 0, 3},
        {"height 2500 is absent", {{"man_made", "chimney"}, {"height", "2500"}}, true, 0, 0, 3},
        {"negative height", {{"man_made", "chimney"}, {"height", "-5"}}, true, 0, 0, 3},
        {"levels", {{"man_made", "silo"}, {"building", "yes"}, {"building:levels", "4"}}, true, 4, 12.8, 3},
        {"levels with height", {{"man_made", "silo"}, {"building", "yes"}, {"building:levels", "4"}, {"height", "9"}},
         true, 4, 9, 3},
        {"church levels ignored", {{"building", "church"}, {"building:levels", "4"}}, true, 6, 0, 3},
        {"cathedral", {{"building", "cathedral"}}, true, 6, 0, 3},
        {"chapel", {{"building", "chapel"}}, true, 6, 0, 3},
        {"temple", {{"building", "temple"}}, true, 6, 0, 3},
        {"house", {{"building", "house"}}, false, 0, 0, 3},
        {"case-sensitive", {{"man_made", "Chimney"}}, false, 0, 0, 3},
        {"nothing", {}, false, 0, 0, 3},
    };
    for (const Case& c : cases) {
        const Classified r = classify(c.tags);
        EXPECT_EQ(r.landmark, c.landmark) << c.name;
        // For a refused element the kind, height and radius carry no meaning, so they are not
        // compared.
        if (!c.landmark) continue;
        EXPECT_EQ(r.item.kind, c.kind) << c.name;
        EXPECT_NEAR(r.item.height, c.height, 1e-12) << c.name;
        EXPECT_EQ(r.item.radius, c.radius) << c.name;
    }
}

TEST(MapReplyClassify, PlacesOfWorship) {
    struct Case {
        const char* name;
        Tags tags;
        bool landmark;
        int denomination;
    };
    // An absent name is accepted, but a name that is present must contain one of the known
    // fragments, compared with case: "old church" passes and "CHURCH" does not. An excluded word
    // beats a matching fragment, as in the name with both "Храм" and "корпус". Some denominations
    // are refused outright, some give code 1, and orthodox gives 0, the same as no denomination.
    const std::vector<Case> cases = {
        {"no name", {{"building", "church"}}, true, 0},
        {"lutheran", {{"building", "church"}, {"denomination", "lutheran"}}, true, 1},
        {"roman catholic", {{"building", "church"}, {"denomination", "roman_catholic"}}, true, 1},
        {"orthodox", {{"building", "church"}, {"denomination", "orthodox"}}, true, 0},
        {"baptist", {{"building", "church"}, {"denomination", "baptist"}}, false, 0},
        {"mormon", {{"building", "church"}, {"denomination", "mormon"}}, false, 0},
        {"St. Mary Church", {{"building", "church"}, {"name", "St. Mary Church"}}, true, 0},
        {"small church", {{"building", "church"}, {"name", "old church"}}, true, 0},
        {"Cathedral", {{"building", "cathedral"}, {"name", "Cathedral of Saint John"}}, true, 0},
        {"Храм", {{"building", "church"}, {"name", "Храм Христа"}}, true, 0},
        {"церква", {{"building", "church"}, {"name", "Церква святого Миколая"}}, true, 0},
        {"дзвіниця", {{"building", "church"}, {"name", "Дзвіниця"}}, true, 0},
        {"костёл", {{"building", "church"}, {"name", "Костёл"}}, true, 0},
        {"name without fragment", {{"building", "church"}, {"name", "St. Mary"}}, false, 0},
        {"Фундамент", {{"building", "church"}, {"name", "Фундамент церкви"}}, false, 0},
        {"корпус", {{"building", "church"}, {"name", "Храм, корпус 2"}}, false, 0},
        {"evangelical name", {{"building", "church"}, {"name", "Евангелическая церковь"}}, false, 0},
        {"case of fragment", {{"building", "church"}, {"name", "CHURCH"}}, false, 0},
    };
    for (const Case& c : cases) {
        const Classified r = classify(c.tags);
        EXPECT_EQ(r.landmark, c.landmark) << c.name;
        if (!c.landmark) continue;
        EXPECT_EQ(r.item.kind, 6) << c.name;
        EXPECT_EQ(r.item.denomination, c.denomination) << c.name;
    }
}

TEST(MapReplyClassify, RoofColours) {
    // Colour words must match in lower case, while hex digits may be either case. A hex value
    // needs exactly six digits, so five or seven give -1. Greys have no leading channel; with red
    // and green at 160, a blue of 184 is still refused and 185 is enough for code 8.
    const std::pair<const char*, int> cases[] = {
        {"gold", 4},     {"yellow", 4},   {"blue", 8},     {"green", 5},   {"dark green", 5},
        {"Gold", -1},    {"red", -1},     {"#808080", -1}, {"#c0a020", 4}, {"#20a040", 5},
        {"#2040c0", 8},  {"#C0A020", 4},  {"#zzzzzz", -1}, {"#80808", -1}, {"#8080800", -1},
        {"#a0a0b8", -1}, {"#a0a0b9", 8},  {"", -1},
    };
    for (const auto& [value, code] : cases) {
        Tags tags = {{"building", "church"}};
        // The empty entry leaves the tag out, so it tests a church without a roof colour.
        if (*value) tags["roof:colour"] = value;
        const Classified r = classify(tags);
        // An unknown colour must not cost the church its place; only the colour code falls back to
        // -1.
        ASSERT_TRUE(r.landmark) << value;
        EXPECT_EQ(r.item.roof_colour, code) << value;
    }
    // Only places of worship take a roof colour.
    EXPECT_EQ(classify({{"man_made", "chimney"}, {"roof:colour", "gold"}}).item.roof_colour, -1);
}

TEST(MapReplyClassify, ThroughTheParser) {
    // The first element passes by its name and takes its denomination, colour and height from the
    // tags. The second is refused by its denomination, so the lighting tower ends up at index 1.
    const auto ex = extras_ok(reply(
        R"({"type":"node","lat":0,"lon":0,"tags":{"building":"church","name":"St. Mary Church","denomination":"anglican","roof:colour":"#20a040","height":"31"}},)"
        R"({"type":"node","lat":0,"lon":0,"tags":{"building":"church","denomination":"baptist"}},)"
        R"({"type":"node","lat":0,"lon":0,"tags":{"man_made":"tower","tower:type":"lighting","diameter":3}})"));
    ASSERT_EQ(ex.landmarks.size(), 2u);
    EXPECT_EQ(ex.landmarks[0].kind, 6);
    EXPECT_EQ(ex.landmarks[0].denomination, 1);
    EXPECT_EQ(ex.landmarks[0].roof_colour, 5);
    EXPECT_EQ(ex.landmarks[0].height, 31.0);
    EXPECT_EQ(ex.landmarks[1].kind, 5);
    EXPECT_EQ(ex.landmarks[1].height, 25.0);
    EXPECT_EQ(ex.landmarks[1].radius, 0.0);  // a numeric diameter is no tag text
}

}  // namespace

// ---- Cross-check with an independent reader

namespace {

TEST(MapReplyExtras, MatchesPythonReading) {
    // Python writes a reply of random outlines and, reading it back with its
    // own JSON reader, the local centres and equal-area radii of the landmarks.
    const char* program = R"PY(
import json, math, random, struct, sys
random.seed(7)
lat0, lon0 = 51.2, -0.4
f32 = lambda v: struct.unpack('f', struct.pack('f', v))[0]
els = []
for i in range(12):
    clat, clon = lat0 + random.uniform(-0.03, 0.03), lon0 + random.uniform(-0.03, 0.03)
    n = random.randint(1, 9)
    geom = [{"lat": clat + random.uniform(-3e-4, 3e-4), "lon": clon + random.uniform(-3e-4, 3e-4)} for _ in range(n)]
    els.append({"type": "way", "id": i, "tags": {"man_made": "storage_tank"}, "geometry": geom})
text = json.dumps({"elements": els})
out = []
for e in json.loads(text)["elements"]:
    pts = [(f32((p["lat"] - lat0) * 111319.49), f32((p["lon"] - lon0) * 111319.49 * math.cos(math.pi * lat0 / 180.0)))
           for p in e["geometry"]]
    cx = sum(p[0] for p in pts) / len(pts)
    cy = sum(p[1] for p in pts) / len(pts)
    r = 0.0
    if len(pts) >= 3:
        s = 0.0
        for i in range(len(pts)):
            j = (i + 1) % len(pts)
            s += (pts[j][1] - cy) * (pts[i][0] - cx) - (pts[j][0] - cx) * (pts[i][1] - cy)
        r = math.sqrt(0.5 * abs(s) / math.pi)
    out.append("%r %r %r" % (cx, cy, r))
sys.stdout.write(text + "\n" + "\n".join(out) + "\n")
)PY";
    // The program seeds its random generator, so each run compares the same twelve outlines. It
    // rounds every point to a 32-bit float before averaging, as the reader does; without that step
    // the centres would differ by more than the tolerance used below.
    const zwtest::RunResult py = zwtest::run_python(program);
    ASSERT_EQ(py.status, 0) << py.err;
    // The JSON text is written on one line, so the first line break separates the reply from the
    // expected values.
    const std::size_t nl = py.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    GeoPoint origin;
    origin.lat = 51.2;
    origin.lon = -0.4;
    const MapExtras ex = extras_ok(py.out.substr(0, nl), origin);
    // The counts must agree before the lines are paired up, since landmarks and result lines are
    // matched purely by order.
    ASSERT_EQ(ex.landmarks.size(), 12u);
    std::size_t pos = nl + 1;
    for (const Landmark& l : ex.landmarks) {
        double cx = 0, cy = 0, r = 0;
        ASSERT_EQ(std::sscanf(py.out.c_str() + pos, "%lf %lf %lf", &cx, &cy, &r), 3);
        // Moves to the start of the next line. The output ends with a line break, so the search
        // succeeds for the last landmark too.
        pos = py.out.find('\n', pos) + 1;
        EXPECT_EQ(l.kind, 3);
        EXPECT_NEAR(l.x, cx, 1e-9);
        EXPECT_NEAR(l.y, cy, 1e-9);
        // Outlines of one or two points have radius 0 on both sides. For the others Python sums
        // the area relative to the centre, which keeps rounding small.
        EXPECT_NEAR(l.radius, r, 1e-9);
    }
}

}  // namespace

namespace {

// A reply whose one element nests `levels` levels in all, counting the reply
// object, its element list and the element.
std::string reply_nested(int levels) {
    // The reply object, its list and the element make three levels, so 65 levels need 62 arrays in
    // the tags. The argument must be at least 3, because a negative count would turn into a huge
    // string length.
    const int arrays = levels - 3;
    return reply("{\"type\":\"way\",\"tags\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
}

TEST(MapReplyDepth, SixtyFiveLevelsAreNotAMapReply) {
    const std::string text = reply_nested(65);
    std::vector<PowerWay> ways;
    std::string error;
    // The text is well-formed JSON, so the refusal comes from its depth alone. Both parsers must
    // apply the limit, each under its own message.
    EXPECT_FALSE(kvo::parse_power_lines(text, ways, error));
    EXPECT_EQ(error, "power lines: not a map reply");
    MapExtras extras;
    error.clear();
    EXPECT_FALSE(kvo::parse_extras(text, GeoPoint{47.0, 8.0, 0.0}, extras, error));
    EXPECT_EQ(error, "landmarks: not a map reply");
    // One level less is a reply (whose malformed element is skipped).
    error.clear();
    // At 64 levels the reply is accepted. Its tags are an array instead of an object, so the
    // element is passed over and success here means only that the reply was readable.
    EXPECT_TRUE(kvo::parse_power_lines(reply_nested(64), ways, error)) << error;
    EXPECT_TRUE(kvo::parse_extras(reply_nested(64), GeoPoint{47.0, 8.0, 0.0}, extras, error)) << error;
}

}  // namespace
