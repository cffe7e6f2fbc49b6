#include "map/vector_tile.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace kvo {

namespace {

constexpr std::uint64_t kMaxExtent = 1048576;
constexpr std::int64_t kMaxCoord = 1000000;
constexpr std::uint64_t kMaxFeaturePoints = 2000000;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Fixed-point text with six decimals, independent of the process locale.
std::string fixed6(double v) {
    char buf[400];  // the largest double needs 309 integer digits
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    if (r.ec != std::errc()) return {};
    return std::string(buf, r.ptr);
}

template <class T>
std::string decimal(T v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Renders one value message to its text; the last recognised field wins.
std::string render_value(std::span<const std::uint8_t> bytes) {
    ProtoReader r(bytes);
    std::string text;
    while (!r.at_end()) {
        std::uint64_t key = r.read_varint();
        switch (key) {
            case 10:
                text.assign(as_text(r.read_bytes(r.read_varint())));
                break;
            case 21: {
                float f;
                std::memcpy(&f, r.read_bytes(4).data(), 4);
                text = fixed6(static_cast<double>(f));
                break;
            }
            case 25: {
                double d;
                std::memcpy(&d, r.read_bytes(8).data(), 8);
                text = fixed6(d);
                break;
            }
            case 32:
                text = decimal(static_cast<std::int64_t>(r.read_varint()));
                break;
            case 40:
            case 56:
                text = decimal(r.read_varint());
                break;
            case 48: {
                std::uint64_t u = r.read_varint();
                std::int64_t s = static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
                text = decimal(s);
                break;
            }
            default:
                r.skip(static_cast<unsigned>(key & 7));
        }
    }
    return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading decimal integer after white space and an optional sign; 0 when
// there is none. Values beyond the i32 range saturate.
std::int32_t leading_int(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    std::int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i++] - '0');
        if (v > std::int64_t(1) << 32) v = std::int64_t(1) << 32;
    }
    if (neg) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Longest leading floating-point number after white space; 0 when there is none.
double leading_double(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && s[i] == '+') {
        ++i;
    } else if (i < s.size() && s[i] == '-') {
        neg = true;
        ++i;
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) return 0.0;
    double v = 0.0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument) return 0.0;
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves v alone on overflow or underflow; keep the usual
        // text-to-number answers (infinity or zero).
        std::string_view digits(s.data() + i, static_cast<std::size_t>(r.ptr - (s.data() + i)));
        std::size_t e = digits.find_first_of("eE");
        bool big;
        if (e == std::string_view::npos || e + 1 >= digits.size()) {
            std::size_t dot = digits.find('.');
            big = digits.substr(0, dot).find_first_of("123456789") != std::string_view::npos;
        } else {
            big = digits[e + 1] != '-';
        }
        v = big ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return neg ? -v : v;
}

void set_attribute(TileFeature& f, std::string_view key, const std::string& value) {
    if (key == "class") f.class_name = value;
    else if (key == "subclass") f.subclass = value;
    else if (key == "surface") f.surface = value;
    else if (key == "brunnel") f.brunnel = value;
    else if (key == "name") f.name = value;
    else if (key == "service") f.service = value;
    else if (key == "oneway") f.oneway = leading_int(value);
    else if (key == "layer") f.layer = leading_int(value);
    else if (key == "ramp") f.ramp = value != "0";
    else if (key == "render_height") f.render_height = leading_double(value);
    else if (key == "render_min_height") f.render_min_height = leading_double(value);
    else if (key == "hide_3d") f.hide_3d = value == "1" || value == "true";
}

void decode_tags(std::span<const std::uint8_t> tags, const std::vector<std::string_view>& keys,
                 const std::vector<std::string>& values, TileFeature& f) {
    ProtoReader r(tags);
    while (!r.at_end()) {
        std::uint64_t k = r.read_varint();
        std::uint64_t v = r.read_varint();
        if (k >= keys.size() || v >= values.size()) fail("bad tag");
        set_attribute(f, keys[k], values[v]);
    }
}

// The varint at data[pos], advancing pos; inline for the geometry loop, and
// the body of ProtoReader::read_varint.
inline std::uint64_t geom_varint(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= size) fail("truncated");
        std::uint8_t b = data[pos++];
        if (i == 9) {
            if (b & 0x80) fail("bad varint");
            return v | (std::uint64_t(b & 1) << 63);
        }
        v |= std::uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    return v;  // not reached
}

inline std::int64_t zigzag(std::uint64_t u) {
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

void decode_geometry(std::span<const std::uint8_t> geom, TileFeature& f) {
    const std::uint8_t* data = geom.data();
    const std::size_t size = geom.size();
    std::size_t pos = 0;
    std::int64_t x = 0, y = 0;
    std::uint64_t points = 0;
    while (pos < size) {
        std::uint64_t cmd = geom_varint(data, size, pos);
        unsigned id = static_cast<unsigned>(cmd & 7);
        std::uint64_t count = cmd >> 3;
        if (id == 7) continue;
        if (id != 1 && id != 2) fail("bad geometry");
        if (id == 2 && f.rings.empty() && count > 0) fail("bad geometry");
        if (id == 2 && count > 0) {
            // Each point takes at least two bytes, so the bytes left bound the reservation.
            auto& ring = f.rings.back();
            ring.reserve(ring.size() + static_cast<std::size_t>(std::min<std::uint64_t>(count, (size - pos) / 2)));
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            std::int64_t dx = zigzag(geom_varint(data, size, pos));
            std::int64_t dy = zigzag(geom_varint(data, size, pos));
            // Bound the deltas first so the cursor sums cannot overflow.
            if (dx > 2 * kMaxCoord || dx < -2 * kMaxCoord || dy > 2 * kMaxCoord || dy < -2 * kMaxCoord)
                fail("bad geometry");
            x += dx;
            y += dy;
            if (x > kMaxCoord || x < -kMaxCoord || y > kMaxCoord || y < -kMaxCoord) fail("bad geometry");
            if (++points > kMaxFeaturePoints) fail("bad geometry");
            TilePoint p{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
            if (id == 1) f.rings.emplace_back().push_back(p);
            else f.rings.back().push_back(p);
        }
    }
}

void decode_feature(std::span<const std::uint8_t> bytes, const std::vector<std::string_view>& keys,
                    const std::vector<std::string>& values, TileFeature& f) {
    ProtoReader r(bytes);
    std::span<const std::uint8_t> tags, geom;
    while (!r.at_end()) {
        std::uint64_t key = r.read_varint();
        switch (key) {
            case 18:
                tags = r.read_bytes(r.read_varint());
                break;
            case 24:
                f.type = static_cast<std::uint32_t>(r.read_varint());
                break;
            case 34:
                geom = r.read_bytes(r.read_varint());
                break;
            default:
                r.skip(static_cast<unsigned>(key & 7));
        }
    }
    decode_tags(tags, keys, values, f);
    decode_geometry(geom, f);
}

bool is_taken_layer(std::string_view n) {
    return n == "water" || n == "waterway" || n == "landcover" || n == "aeroway" ||
           n == "building" || n == "transportation" || n == "poi";
}

bool keep_poi(const TileFeature& f) {
    if (f.class_name == "place_of_worship") return true;
    return f.class_name == "railway" && (f.subclass == "station" || f.subclass == "halt");
}

TileLayer decode_layer(std::span<const std::uint8_t> bytes) {
    TileLayer layer;
    ProtoReader r(bytes);
    std::uint64_t extent = 4096;
    std::vector<std::span<const std::uint8_t>> feature_bytes;
    std::vector<std::string_view> keys;
    std::vector<std::string> values;
    while (!r.at_end()) {
        std::uint64_t key = r.read_varint();
        switch (key) {
            case 10:
                layer.name.assign(as_text(r.read_bytes(r.read_varint())));
                break;
            case 18:
                feature_bytes.push_back(r.read_bytes(r.read_varint()));
                break;
            case 26:
                keys.push_back(as_text(r.read_bytes(r.read_varint())));
                break;
            case 34:
                values.push_back(render_value(r.read_bytes(r.read_varint())));
                break;
            case 40: {
                std::uint64_t e = r.read_varint();
                extent = e > kMaxExtent ? kMaxExtent : e;
                break;
            }
            default:
                r.skip(static_cast<unsigned>(key & 7));
        }
    }
    if (extent < 1) fail("bad extent");
    layer.extent = static_cast<std::int32_t>(extent);
    if (!is_taken_layer(layer.name)) return layer;
    const bool poi = layer.name == "poi";
    if (!poi) layer.features.reserve(feature_bytes.size());
    for (auto fb : feature_bytes) {
        TileFeature f;
        try {
            decode_feature(fb, keys, values, f);
        } catch (...) {
            destroy_tile_feature(f);
            throw;
        }
        if (poi && !keep_poi(f)) continue;
        layer.features.push_back(std::move(f));
    }
    return layer;
}

}  // namespace

std::uint64_t ProtoReader::read_varint() { return geom_varint(data, size, position); }

std::span<const std::uint8_t> ProtoReader::read_bytes(std::uint64_t n) {
    if (n > size - position) fail("truncated");
    std::span<const std::uint8_t> out(data + position, static_cast<std::size_t>(n));
    position += n;
    return out;
}

void ProtoReader::skip(unsigned wire_type) {
    switch (wire_type) {
        case 0:
            read_varint();
            break;
        case 1:
            read_bytes(8);
            break;
        case 2:
            read_bytes(read_varint());
            break;
        case 5:
            read_bytes(4);
            break;
        default:
            fail("bad wire type");
    }
}

void destroy_tile_feature(TileFeature& f) {
    std::vector<std::vector<TilePoint>>().swap(f.rings);
    std::string().swap(f.class_name);
    std::string().swap(f.subclass);
    std::string().swap(f.surface);
    std::string().swap(f.brunnel);
    std::string().swap(f.name);
    std::string().swap(f.service);
}

bool decode_vector_tile(std::span<const std::uint8_t> bytes, std::vector<TileLayer>& out,
                        std::string& error) {
    out.clear();
    try {
        ProtoReader r(bytes);
        while (!r.at_end()) {
            std::uint64_t key = r.read_varint();
            if (key == 26) out.push_back(decode_layer(r.read_bytes(r.read_varint())));
            else r.skip(static_cast<unsigned>(key & 7));
        }
    } catch (const std::exception& e) {
        out.clear();
        error = std::string("vector tile: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace kvo
