#include "map/vector_tile.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include <zlib.h>

#include "util/leading_number.hpp"
#include "util/number_text.hpp"
#include "model/zlib_stream.hpp"

namespace kvo {

namespace {

constexpr std::uint64_t kMaxExtent = 1048576;
constexpr std::int64_t kMaxCoord = 1000000;
constexpr std::uint64_t kMaxFeaturePoints = 2000000;
// An inflated tile is at most 64 times its gzip stream and 64 MiB.
constexpr std::size_t kInflateRatio = 64;
constexpr std::size_t kInflateCap = std::size_t{64} << 20;
constexpr std::size_t kInflateStep = 65536;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// Wire types and field numbers of the tile format's messages; a key on the
// wire is the field number shifted left by three, or-ed with its wire type.
enum class WireType : unsigned { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };
enum class TileField : std::uint32_t { layers = 3 };
enum class LayerField : std::uint32_t { name = 1, features = 2, keys = 3, values = 4, extent = 5 };
enum class FeatureField : std::uint32_t { tags = 2, type = 3, geometry = 4 };
enum class ValueField : std::uint32_t {
    string_value = 1,
    float_value = 2,
    double_value = 3,
    int_value = 4,
    uint_value = 5,
    sint_value = 6,
    bool_value = 7,
};
// Geometry command ids.
enum GeometryCommand : unsigned { move_to = 1, line_to = 2, close_path = 7 };

template <class Field>
constexpr std::uint64_t tag(Field field, WireType type) {
    return (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type);
}

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Renders one value message to its text; the last recognised field wins.
std::string render_value(std::span<const std::uint8_t> bytes) {
    ProtoReader r(bytes);
    std::string text;
    while (!r.at_end()) {
        std::uint64_t key = r.read_varint();
        switch (key) {
            case tag(ValueField::string_value, WireType::length_delimited):
                text.assign(as_text(r.read_bytes(r.read_varint())));
                break;
            case tag(ValueField::float_value, WireType::fixed32): {
                float f;
                std::memcpy(&f, r.read_bytes(4).data(), 4);
                text = fixed_text(static_cast<double>(f), 6);
                break;
            }
            case tag(ValueField::double_value, WireType::fixed64): {
                double d;
                std::memcpy(&d, r.read_bytes(8).data(), 8);
                text = fixed_text(d, 6);
                break;
            }
            case tag(ValueField::int_value, WireType::varint):
                text = integer_text(static_cast<std::int64_t>(r.read_varint()));
                break;
            case tag(ValueField::uint_value, WireType::varint):
            case tag(ValueField::bool_value, WireType::varint):
                text = integer_text(r.read_varint());
                break;
            case tag(ValueField::sint_value, WireType::varint): {
                std::uint64_t u = r.read_varint();
                std::int64_t s = static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
                text = integer_text(s);
                break;
            }
            default:
                r.skip(static_cast<unsigned>(key & 7));
        }
    }
    return text;
}

// The attribute keys the map conversion reads.
enum Attribute : int {
    kClass,
    kSubclass,
    kSurface,
    kBrunnel,
    kName,
    kService,
    kOneway,
    kLayer,
    kRamp,
    kRenderHeight,
    kRenderMinHeight,
    kHide3d,
    kAttributes,
    kOtherKey = -1,
};

int attribute_of(std::string_view key) {
    static constexpr std::string_view kKeys[kAttributes] = {
        "class", "subclass", "surface", "brunnel", "name", "service",
        "oneway", "layer", "ramp", "render_height", "render_min_height", "hide_3d"};
    for (int a = 0; a < kAttributes; ++a)
        if (key == kKeys[a]) return a;
    return kOtherKey;
}

// The text bytes the features of one tile may keep: 64 times the tile's size
// plus 1 MiB. A small tile whose few long values are tagged on many features
// could otherwise make the decoder hold hundreds of megabytes.
class TextBudget {
public:
    explicit TextBudget(std::size_t tile_size) : left_(64 * static_cast<std::uint64_t>(tile_size) + (1u << 20)) {}
    void take(std::size_t n) {
        if (n > left_) fail("too much text");
        left_ -= n;
    }
    void give_back(std::size_t n) { left_ += n; }

private:
    std::uint64_t left_;
};

std::size_t text_bytes(const TileFeature& f) {
    return f.class_name.size() + f.subclass.size() + f.surface.size() + f.brunnel.size() + f.name.size() +
           f.service.size();
}

// The rendered values of a layer, with the numbers read from them once per
// value rather than once per feature that names it.
class LayerValues {
public:
    std::vector<std::string> texts;

    void push(std::string text) {
        texts.push_back(std::move(text));
        ints_.push_back(0);
        doubles_.push_back(0.0);
        read_.push_back(0);
    }
    std::size_t size() const { return texts.size(); }
    std::int32_t int_of(std::size_t v) {
        if (!(read_[v] & kInt)) {
            ints_[v] = leading_int(texts[v]);
            read_[v] |= kInt;
        }
        return ints_[v];
    }
    double double_of(std::size_t v) {
        if (!(read_[v] & kDouble)) {
            doubles_[v] = leading_double(texts[v]);
            read_[v] |= kDouble;
        }
        return doubles_[v];
    }

private:
    static constexpr std::uint8_t kInt = 1, kDouble = 2;
    std::vector<std::int32_t> ints_;
    std::vector<double> doubles_;
    std::vector<std::uint8_t> read_;
};

// The tags of one feature. A later pair for the same key wins, so each key
// keeps only the index of its last value, and each kept text is copied once:
// a pair repeated many times costs no more than once.
void decode_tags(std::span<const std::uint8_t> tags, const std::vector<int>& key_attribute, LayerValues& values,
                 TileFeature& f, TextBudget& budget) {
    constexpr std::uint64_t kUnset = ~std::uint64_t{0};
    std::uint64_t chosen[kAttributes];
    std::fill(std::begin(chosen), std::end(chosen), kUnset);
    ProtoReader r(tags);
    while (!r.at_end()) {
        std::uint64_t k = r.read_varint();
        std::uint64_t v = r.read_varint();
        if (k >= key_attribute.size() || v >= values.size()) fail("bad tag");
        const int a = key_attribute[static_cast<std::size_t>(k)];
        if (a != kOtherKey) chosen[a] = v;
    }
    const auto value = [&](int a) -> const std::string* {
        return chosen[a] == kUnset ? nullptr : &values.texts[static_cast<std::size_t>(chosen[a])];
    };
    const auto index = [&](int a) { return static_cast<std::size_t>(chosen[a]); };
    std::string* const texts[] = {&f.class_name, &f.subclass, &f.surface, &f.brunnel, &f.name, &f.service};
    for (int a = kClass; a <= kService; ++a) {
        if (const std::string* t = value(a)) {
            budget.take(t->size());
            *texts[a] = *t;
        }
    }
    if (chosen[kOneway] != kUnset) f.oneway = values.int_of(index(kOneway));
    if (chosen[kLayer] != kUnset) f.layer = values.int_of(index(kLayer));
    if (const std::string* t = value(kRamp)) f.ramp = *t != "0";
    if (chosen[kRenderHeight] != kUnset) f.render_height = values.double_of(index(kRenderHeight));
    if (chosen[kRenderMinHeight] != kUnset) f.render_min_height = values.double_of(index(kRenderMinHeight));
    if (const std::string* t = value(kHide3d)) f.hide_3d = *t == "1" || *t == "true";
}

// The varint at data[pos], advancing pos; inline for the geometry loop, and
// the body of ProtoReader::read_varint.
inline std::uint64_t geom_varint(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
    if (pos < size && data[pos] < 0x80) return data[pos++];  // most varints of a tile are one byte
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
        if (id == close_path) continue;
        if (id != move_to && id != line_to) fail("bad geometry");
        if (id == line_to && f.rings.empty() && count > 0) fail("bad geometry");
        if (id == line_to && count > 0) {
            // Each point takes at least two bytes, so the bytes left bound the
            // reservation; growing at least twofold keeps a part of many short
            // LineTo commands from being copied again at every command.
            auto& ring = f.rings.back();
            const std::size_t need =
                ring.size() + static_cast<std::size_t>(std::min<std::uint64_t>(count, (size - pos) / 2));
            if (need > ring.capacity()) ring.reserve(std::max(need, 2 * ring.capacity()));
        }
        // The next point of the part: the cursor moved by the next delta.
        const auto next = [&]() {
            const std::int64_t dx = zigzag(geom_varint(data, size, pos));
            const std::int64_t dy = zigzag(geom_varint(data, size, pos));
            // Bound the deltas first so the cursor sums cannot overflow; as
            // unsigned sums, each bound is one comparison.
            constexpr auto m = static_cast<std::uint64_t>(kMaxCoord);
            if (static_cast<std::uint64_t>(dx) + 2 * m > 4 * m || static_cast<std::uint64_t>(dy) + 2 * m > 4 * m)
                fail("bad geometry");
            x += dx;
            y += dy;
            if (static_cast<std::uint64_t>(x) + m > 2 * m || static_cast<std::uint64_t>(y) + m > 2 * m)
                fail("bad geometry");
            if (++points > kMaxFeaturePoints) fail("bad geometry");
            return TilePoint{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
        };
        if (id == move_to) {
            for (std::uint64_t i = 0; i < count; ++i) {
                std::vector<TilePoint>& ring = f.rings.emplace_back();
                const TilePoint p = next();
                // A part is its MoveTo point and the LineTo command that
                // follows: room for all of it at once, bounded as below.
                std::size_t room = 1;
                if (i + 1 == count && pos < size) {
                    std::size_t peek = pos;
                    const std::uint64_t line = geom_varint(data, size, peek);
                    if ((line & 7) == line_to)
                        room += static_cast<std::size_t>(std::min<std::uint64_t>(line >> 3, (size - peek) / 2));
                }
                ring.reserve(room);
                ring.push_back(p);
            }
        } else if (count > 0) {  // a LineTo with points has a part before it (checked above)
            std::vector<TilePoint>& ring = f.rings.back();
            for (std::uint64_t i = 0; i < count; ++i) ring.push_back(next());
        }
    }
}

void decode_feature(std::span<const std::uint8_t> bytes, const std::vector<int>& key_attribute, LayerValues& values,
                    TileFeature& f, TextBudget& budget) {
    ProtoReader r(bytes);
    std::span<const std::uint8_t> tags, geom;
    while (!r.at_end()) {
        std::uint64_t key = r.read_varint();
        switch (key) {
            case tag(FeatureField::tags, WireType::length_delimited):
                tags = r.read_bytes(r.read_varint());
                break;
            case tag(FeatureField::type, WireType::varint):
                f.type = static_cast<std::uint32_t>(r.read_varint());
                break;
            case tag(FeatureField::geometry, WireType::length_delimited):
                geom = r.read_bytes(r.read_varint());
                break;
            default:
                r.skip(static_cast<unsigned>(key & 7));
        }
    }
    decode_tags(tags, key_attribute, values, f, budget);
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

TileLayer decode_layer(std::span<const std::uint8_t> bytes, TextBudget& budget) {
    TileLayer layer;
    ProtoReader r(bytes);
    std::uint64_t extent = 4096;
    std::vector<std::span<const std::uint8_t>> feature_bytes;
    std::vector<std::string_view> keys;
    LayerValues values;
    while (!r.at_end()) {
        std::uint64_t key = r.read_varint();
        switch (key) {
            case tag(LayerField::name, WireType::length_delimited):
                layer.name.assign(as_text(r.read_bytes(r.read_varint())));
                break;
            case tag(LayerField::features, WireType::length_delimited):
                feature_bytes.push_back(r.read_bytes(r.read_varint()));
                break;
            case tag(LayerField::keys, WireType::length_delimited):
                keys.push_back(as_text(r.read_bytes(r.read_varint())));
                break;
            case tag(LayerField::values, WireType::length_delimited):
                values.push(render_value(r.read_bytes(r.read_varint())));
                break;
            case tag(LayerField::extent, WireType::varint): {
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
    std::vector<int> key_attribute(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) key_attribute[k] = attribute_of(keys[k]);
    const bool poi = layer.name == "poi";
    if (!poi) layer.features.reserve(feature_bytes.size());
    for (auto fb : feature_bytes) {
        // Decoded in its place in the layer: a feature is too large to move cheaply.
        TileFeature& f = layer.features.emplace_back();
        try {
            decode_feature(fb, key_attribute, values, f, budget);
        } catch (...) {
            destroy_tile_feature(f);
            throw;
        }
        if (poi && !keep_poi(f)) {
            budget.give_back(text_bytes(f));  // a dropped feature keeps nothing
            layer.features.pop_back();
        }
    }
    return layer;
}

bool is_gzip(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

// Tile files as tile writers leave them are gzip members (a web server would
// have undone that encoding for the fetch). Members one after the other are
// one stream, as gzip reads them; anything else, or more output than the
// caps allow, is a bad stream.
void gunzip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    const std::size_t cap = std::min(kInflateCap, kInflateRatio * in.size());
    // 15 + 16: a gzip header and trailer, nothing else.
    ZStream st(ZStream::Kind::inflate, 15 + 16);
    z_stream* z = st.get();
    if (!z) fail("bad gzip stream");
    // The caller checked that the size fits zlib's 32-bit count.
    z->next_in = const_cast<Bytef*>(in.data());
    z->avail_in = static_cast<uInt>(in.size());
    for (;;) {
        // At the cap, room for one byte more tells a stream that ends there
        // from one that goes on.
        std::uint8_t beyond = 0;
        const bool full = out.size() == cap;
        if (full) {
            z->next_out = &beyond;
            z->avail_out = 1;
        } else {
            const std::size_t at = out.size(), want = std::min(cap, at + kInflateStep);
            // Grown in steps that never pass the cap.
            if (want > out.capacity()) out.reserve(std::min(cap, std::max(want, 2 * out.capacity())));
            out.resize(want);
            z->next_out = out.data() + at;
            z->avail_out = static_cast<uInt>(want - at);
        }
        const int rc = inflate(z, Z_NO_FLUSH);
        if (full && z->avail_out == 0) fail("bad gzip stream");
        if (!full) out.resize(out.size() - z->avail_out);
        if (rc == Z_OK) continue;
        if (rc != Z_STREAM_END) fail("bad gzip stream");
        if (z->avail_in == 0) return;
        // Another member follows.
        if (!st.reset()) fail("bad gzip stream");
    }
}

}  // namespace

std::uint64_t ProtoReader::read_long_varint() { return geom_varint(data, size, position); }

std::span<const std::uint8_t> ProtoReader::read_bytes(std::uint64_t n) {
    if (n > size - position) fail("truncated");
    std::span<const std::uint8_t> out(data + position, static_cast<std::size_t>(n));
    position += n;
    return out;
}

void ProtoReader::skip(unsigned wire_type) {
    switch (static_cast<WireType>(wire_type)) {
        case WireType::varint:
            read_varint();
            break;
        case WireType::fixed64:
            read_bytes(8);
            break;
        case WireType::length_delimited:
            read_bytes(read_varint());
            break;
        case WireType::fixed32:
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
        // The texts' budget follows the bytes given, so a stream that inflates
        // well buys no more text than it costs.
        TextBudget budget(bytes.size());
        std::vector<std::uint8_t> inflated;
        if (is_gzip(bytes)) {
            if (bytes.size() > UINT_MAX) fail("bad gzip stream");  // zlib counts its input in 32 bits
            gunzip(bytes, inflated);
            bytes = inflated;
        }
        ProtoReader r(bytes);
        while (!r.at_end()) {
            std::uint64_t key = r.read_varint();
            if (key == tag(TileField::layers, WireType::length_delimited))
                out.push_back(decode_layer(r.read_bytes(r.read_varint()), budget));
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
