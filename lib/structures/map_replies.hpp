#pragma once
// Readers of the map service's JSON replies: power ways, and landmarks with
// the lane counts of main roads. A reply that is not a map reply fails the
// call; a single malformed element in a good reply is only skipped.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "map/map_extras.hpp"
#include "model/geo.hpp"
#include "model/power_way.hpp"

namespace kvo {

// Appends the overhead power lines ("power" = "line" or "minor_line") of a
// reply to `ways`. False with "power lines: not a map reply" when the text is
// not a JSON object with an "elements" array; `ways` then keeps what it held.
bool parse_power_lines(const std::string& reply, std::vector<PowerWay>& ways, std::string& error);

// The leading number of a text tag, as strtod reads it in the "C" locale;
// 0 when the key is absent, the value is no text, or the number is not finite.
double tag_number(const nlohmann::json& tags, const std::string& key);

// Tag key -> text value; the empty text for a missing or non-text tag.
using TagLookup = std::function<std::string_view(std::string_view)>;

// Decides whether an element is a landmark and of which kind. `item` comes in
// with its position and outline radius; the call sets `kind` and may change
// `height`, `radius`, `denomination` and `roof_colour`.
bool classify_landmark(const TagLookup& tags, Landmark& item);

// Appends the landmark items and lane counts of a reply to `out`, positions in
// metres from `origin`. False with "landmarks: not a map reply" when the text
// is not a JSON object with an "elements" array.
bool parse_extras(const std::string& text, const GeoPoint& origin, MapExtras& out, std::string& error);

}  // namespace kvo
