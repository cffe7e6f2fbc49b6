#include "map/vector_tile.hpp"

#include <algorithm>
#include <array>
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

// Renders one value message to its text at the end of `out`; the last
// recognised field wins.
void render_value(std::span<const std::uint8_t> bytes, std::string& out) {
    ProtoReader r(bytes);
    const std::size_t start = out.size();
    while (!r.at_end()) {
        std::uint64_t key = r.read_varint();
        switch (key) {
            case tag(ValueField::string_value, WireType::length_delimited): {
                const std::string_view text = as_text(r.read_bytes(r.read_varint()));
                out.resize(start);
                out.append(text);
                break;
            }
            case tag(ValueField::float_value, WireType::fixed32): {
                float f;
                std::memcpy(&f, r.read_bytes(4).data(), 4);
                out.resize(start);
                append_fixed(out, static_cast<double>(f), 6);
                break;
            }
            case tag(ValueField::double_value, WireType::fixed64): {
                double d;
                std::memcpy(&d, r.read_bytes(8).data(), 8);
                out.resize(start);
                append_fixed(out, d, 6);
                break;
            }
            case tag(ValueField::int_value, WireType::varint): {
                const auto v = static_cast<std::int64_t>(r.read_varint());
                out.resize(start);
                append_integer(out, v);
                break;
            }
            case tag(ValueField::uint_value, WireType::varint):
            case tag(ValueField::bool_value, WireType::varint): {
                const std::uint64_t v = r.read_varint();
                out.resize(start);
                append_integer(out, v);
                break;
            }
            case tag(ValueField::sint_value, WireType::varint): {
                std::uint64_t u = r.read_varint();
                std::int64_t v = static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
                out.resize(start);
                append_integer(out, v);
                break;
            }
            default:
                r.skip(static_cast<unsigned>(key & 7));
        }
    }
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

// The bytes the features of one tile may cost in records and geometry room:
// 128 times the tile's size plus 32 MiB. A feature message of two bytes costs
// a record of its own, so a gzip tile of empty features that inflates well
// could otherwise ask for gigabytes; real tiles stay well within (a z14 city
// tile of tens of thousands of features fits the fixed part alone).
class FeatureBudget {
public:
    explicit FeatureBudget(std::size_t tile_size)
        : left_(128 * static_cast<std::uint64_t>(tile_size) + (std::uint64_t{32} << 20)) {}
    void take(std::uint64_t n) {
        if (n > left_) fail("too many features");
        left_ -= n;
    }

private:
    std::uint64_t left_;
};

// What each feature message costs before its geometry: its bytes' view, its
// record and its geometry's first room.
constexpr std::uint64_t kFeatureCost =
    sizeof(std::span<const std::uint8_t>) + sizeof(TileFeature) + sizeof(TilePoint) + sizeof(std::uint32_t);

std::size_t text_bytes(const TileFeature& f) {
    return f.class_name.size() + f.subclass.size() + f.surface.size() + f.brunnel.size() + f.name.size() +
           f.service.size();
}

// The rendered values of a layer, with the numbers read from them once per
// value rather than once per feature that names it. The texts are rendered
// one after the other into one buffer and seen through views once all are
// there.
class LayerValues {
public:
    std::vector<std::string_view> texts;

    void clear() {
        ends_.clear();
        texts.clear();
        ints_.clear();
        doubles_.clear();
        read_.clear();
    }
    // The value rendered last ends at `end` of the buffer.
    void close(std::size_t end) { ends_.push_back(end); }
    std::size_t size() const { return ends_.size(); }
    // Views into the buffer that now holds the texts, in their order.
    void view(const std::string& buffer) {
        texts.resize(ends_.size());
        ints_.assign(ends_.size(), 0);
        doubles_.assign(ends_.size(), 0.0);
        read_.assign(ends_.size(), 0);
        std::size_t start = 0;
        for (std::size_t v = 0; v < ends_.size(); ++v) {
            texts[v] = std::string_view(buffer.data() + start, ends_[v] - start);
            start = ends_[v];
        }
    }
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
    std::vector<std::size_t> ends_;
    std::vector<std::int32_t> ints_;
    std::vector<double> doubles_;
    std::vector<std::uint8_t> read_;
};

// A varint of more than one byte, or one at the end of the bytes: its value
// and the index past it. Out of line, and given the index by value, so that
// the loops keep their own index in a register.
struct Varint {
    std::uint64_t value;
    std::size_t end;
};
[[gnu::noinline]] Varint long_varint(const std::uint8_t* data, std::size_t size, std::size_t pos) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= size) fail("truncated");
        std::uint8_t b = data[pos++];
        if (i == 9) {
            if (b & 0x80) fail("bad varint");
            return {v | (std::uint64_t(b & 1) << 63), pos};
        }
        v |= std::uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) return {v, pos};
    }
    return {v, pos};  // not reached
}

// The varint at data[pos], advancing pos; inline for the geometry and tag
// loops, and the body of ProtoReader::read_varint.
inline std::uint64_t geom_varint(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
    if (pos < size && data[pos] < 0x80) return data[pos++];  // most varints of a tile are one byte
    if (pos + 1 < size && data[pos + 1] < 0x80) {  // most others two (commands, lengths, first points)
        const std::uint64_t v = (data[pos] & 0x7fu) | (std::uint64_t{data[pos + 1]} << 7);
        pos += 2;
        return v;
    }
    const Varint v = long_varint(data, size, pos);
    pos = v.end;
    return v.value;
}

// The two varints at data[pos] (a tag's key and value, a point's deltas),
// advancing pos; most pairs are one byte each.
[[gnu::always_inline]] inline void varint_pair(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                                               std::uint64_t& a, std::uint64_t& b) {
    if (pos + 1 < size && (data[pos] | data[pos + 1]) < 0x80) {
        a = data[pos];
        b = data[pos + 1];
        pos += 2;
    } else {
        a = geom_varint(data, size, pos);
        b = geom_varint(data, size, pos);
    }
}

// The tags of one feature. A later pair for the same key wins, so each key
// keeps only the index of its last value: a pair repeated many times costs
// no more than once.
void decode_tags(std::span<const std::uint8_t> tags, const std::vector<int>& key_attribute, LayerValues& values,
                 TileFeature& f, TextBudget& budget) {
    constexpr std::uint64_t kUnset = ~std::uint64_t{0};
    std::uint64_t chosen[kAttributes];
    std::fill(std::begin(chosen), std::end(chosen), kUnset);
    const std::uint8_t* data = tags.data();
    const std::size_t size = tags.size();
    std::size_t pos = 0;
    const std::uint64_t keys = key_attribute.size(), value_count = values.size();
    while (pos < size) {
        std::uint64_t k, v;
        varint_pair(data, size, pos, k, v);
        if (k >= keys || v >= value_count) fail("bad tag");
        const int a = key_attribute[static_cast<std::size_t>(k)];
        if (a != kOtherKey) chosen[a] = v;
    }
    const auto value = [&](int a) -> const std::string_view* {
        return chosen[a] == kUnset ? nullptr : &values.texts[static_cast<std::size_t>(chosen[a])];
    };
    const auto index = [&](int a) { return static_cast<std::size_t>(chosen[a]); };
    std::string_view* const texts[] = {&f.class_name, &f.subclass, &f.surface, &f.brunnel, &f.name, &f.service};
    for (int a = kClass; a <= kService; ++a) {
        if (const std::string_view* t = value(a)) {
            budget.take(t->size());
            *texts[a] = *t;
        }
    }
    if (chosen[kOneway] != kUnset) f.oneway = values.int_of(index(kOneway));
    if (chosen[kLayer] != kUnset) f.layer = values.int_of(index(kLayer));
    if (const std::string_view* t = value(kRamp)) f.ramp = *t != "0";
    if (chosen[kRenderHeight] != kUnset) f.render_height = values.double_of(index(kRenderHeight));
    if (chosen[kRenderMinHeight] != kUnset) f.render_min_height = values.double_of(index(kRenderMinHeight));
    if (const std::string_view* t = value(kHide3d)) f.hide_3d = *t == "1" || *t == "true";
}

// The next point of a geometry at data[pos], written at w: the cursor (x, y)
// moved by the next two zigzag deltas. The cursor runs as unsigned sums: a
// point is taken only when both coordinates lie within the bound, which also
// bounds the delta that led there. Inlined into the loops so that their state
// stays in registers.
[[gnu::always_inline]] inline void read_point(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                                              std::uint64_t& x, std::uint64_t& y, TilePoint*& w) {
    std::uint64_t zx, zy;
    varint_pair(data, size, pos, zx, zy);
    x += (zx >> 1) ^ (0 - (zx & 1));
    y += (zy >> 1) ^ (0 - (zy & 1));
    constexpr auto m = static_cast<std::uint64_t>(kMaxCoord);
    if (std::max(x + m, y + m) > 2 * m) fail("bad geometry");
    ::new (static_cast<void*>(w++)) TilePoint{static_cast<std::int32_t>(static_cast<std::int64_t>(x)),
                                              static_cast<std::int32_t>(static_cast<std::int64_t>(y))};
}

// The zigzag delta of each one-byte varint.
constexpr auto kOneByteDelta = [] {
    std::array<std::int8_t, 128> d{};
    for (int b = 0; b < 128; ++b) d[static_cast<std::size_t>(b)] = static_cast<std::int8_t>((b >> 1) ^ -(b & 1));
    return d;
}();

// |v| of a cursor coordinate held as an unsigned sum (within the bound).
inline std::uint64_t magnitude(std::uint64_t v) {
    const auto s = static_cast<std::int64_t>(v);
    return static_cast<std::uint64_t>(s < 0 ? -s : s);
}

// The geometry of one feature, written at the layer's next points and part
// ends (the room for them is made by decode_layer); both cursors move past
// what the feature takes.
void decode_geometry(std::span<const std::uint8_t> geom, TilePoint*& next_point, std::uint32_t*& next_end,
                     TileFeature& f) {
    const std::uint8_t* const data = geom.data();
    const std::size_t size = geom.size();
    TilePoint* const out = next_point;
    TilePoint* w = out;
    std::uint32_t* const ends = next_end;
    std::uint32_t* e = ends;
    ::new (static_cast<void*>(e++)) std::uint32_t(0);
    std::size_t pos = 0;
    std::uint32_t parts = 0;
    std::uint64_t x = 0, y = 0;
    while (pos < size) {
        const std::uint64_t cmd = geom_varint(data, size, pos);
        const unsigned id = static_cast<unsigned>(cmd & 7);
        const std::uint64_t count = cmd >> 3;
        if (id == close_path) continue;
        if (id != move_to && id != line_to) fail("bad geometry");
        if (count == 0) continue;
        if (id == line_to && parts == 0) fail("bad geometry");
        const auto points = [&] { return static_cast<std::uint64_t>(w - out); };
        if (id == move_to) {
            for (std::uint64_t i = 0; i < count; ++i) {
                if (parts > 0) ::new (static_cast<void*>(e++)) std::uint32_t(static_cast<std::uint32_t>(points()));
                ++parts;
                read_point(data, size, pos, x, y, w);
                if (points() > kMaxFeaturePoints) fail("bad geometry");
            }
        } else if (count <= kMaxFeaturePoints - points()) {
            // Within the feature's point bound: no count check per point.
            std::uint64_t left = count;
            while (left > 0) {
                // A stretch of one-byte deltas (each moves the cursor by at
                // most 64) that cannot take it past the bound: no check per
                // point but the delta's length.
                const std::uint64_t far = std::max(magnitude(x), magnitude(y));
                const std::uint64_t k = std::min({left, (size - pos) / 2, (kMaxCoord - far) / 64});
                std::uint64_t i = 0;
                for (; i < k; ++i) {
                    const std::uint8_t a = data[pos], b = data[pos + 1];
                    if ((a | b) & 0x80) break;
                    x += static_cast<std::uint64_t>(kOneByteDelta[a]);
                    y += static_cast<std::uint64_t>(kOneByteDelta[b]);
                    ::new (static_cast<void*>(w++)) TilePoint{static_cast<std::int32_t>(static_cast<std::int64_t>(x)),
                                                              static_cast<std::int32_t>(static_cast<std::int64_t>(y))};
                    pos += 2;
                }
                left -= i;
                if (left == 0) break;
                read_point(data, size, pos, x, y, w);  // a longer delta, or near the end or the bound
                --left;
            }
        } else {
            for (std::uint64_t i = 0; i < count; ++i) {
                read_point(data, size, pos, x, y, w);
                if (points() > kMaxFeaturePoints) fail("bad geometry");
            }
        }
    }
    if (parts > 0) ::new (static_cast<void*>(e++)) std::uint32_t(static_cast<std::uint32_t>(w - out));
    f.rings = TileRings(out, ends, parts);
    next_point = w;
    next_end = e;
}

// Length-delimited bytes at data[pos], advancing pos past them.
inline std::span<const std::uint8_t> delimited(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
    const std::uint64_t n = geom_varint(data, size, pos);
    if (n > size - pos) fail("truncated");
    const std::span<const std::uint8_t> out(data + pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return out;
}

void decode_feature(std::span<const std::uint8_t> bytes, const std::vector<int>& key_attribute, LayerValues& values,
                    TilePoint*& next_point, std::uint32_t*& next_end, TileFeature& f, TextBudget& budget) {
    const std::uint8_t* const data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t pos = 0;
    std::span<const std::uint8_t> tags, geom;
    while (pos < size) {
        const std::uint64_t key = geom_varint(data, size, pos);
        switch (key) {
            case tag(FeatureField::tags, WireType::length_delimited):
                tags = delimited(data, size, pos);
                break;
            case tag(FeatureField::type, WireType::varint):
                f.type = static_cast<std::uint32_t>(geom_varint(data, size, pos));
                break;
            case tag(FeatureField::geometry, WireType::length_delimited):
                geom = delimited(data, size, pos);
                break;
            default:
                if ((key & 7) == static_cast<unsigned>(WireType::varint)) {
                    geom_varint(data, size, pos);  // the feature id, mostly
                } else {
                    ProtoReader r(bytes);
                    r.position = pos;
                    r.skip(static_cast<unsigned>(key & 7));
                    pos = static_cast<std::size_t>(r.position);
                }
        }
    }
    decode_tags(tags, key_attribute, values, f, budget);
    decode_geometry(geom, next_point, next_end, f);
}

bool is_taken_layer(std::string_view n) {
    return n == "water" || n == "waterway" || n == "landcover" || n == "aeroway" ||
           n == "building" || n == "transportation" || n == "poi";
}

bool keep_poi(const TileFeature& f) {
    if (f.class_name == "place_of_worship") return true;
    return f.class_name == "railway" && (f.subclass == "station" || f.subclass == "halt");
}

// What decoding a layer needs besides the layer itself, kept from one layer
// of a tile to the next.
struct LayerScratch {
    std::vector<std::span<const std::uint8_t>> feature_bytes;
    std::vector<std::string_view> keys;
    std::vector<int> key_attribute;
    LayerValues values;
    std::string texts;  // the values' texts until a taken layer's storage holds them
};

// Decodes one layer message into `layer`, whose storage (when it has one
// that nothing else holds) is emptied and reused.
void decode_layer(std::span<const std::uint8_t> bytes, TextBudget& budget, FeatureBudget& feature_budget,
                  LayerScratch& sc, TileLayer& layer) {
    ProtoReader r(bytes);
    std::uint64_t extent = 4096;
    sc.feature_bytes.clear();
    sc.keys.clear();
    sc.values.clear();
    sc.texts.clear();
    while (!r.at_end()) {
        std::uint64_t key = r.read_varint();
        switch (key) {
            case tag(LayerField::name, WireType::length_delimited):
                layer.name.assign(as_text(r.read_bytes(r.read_varint())));
                break;
            case tag(LayerField::features, WireType::length_delimited):
                feature_budget.take(kFeatureCost);
                sc.feature_bytes.push_back(r.read_bytes(r.read_varint()));
                break;
            case tag(LayerField::keys, WireType::length_delimited):
                sc.keys.push_back(as_text(r.read_bytes(r.read_varint())));
                break;
            case tag(LayerField::values, WireType::length_delimited):
                render_value(r.read_bytes(r.read_varint()), sc.texts);
                sc.values.close(sc.texts.size());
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
    if (!is_taken_layer(layer.name)) return;
    if (!layer.storage || layer.storage.use_count() != 1) layer.storage = std::make_shared<TileLayerStorage>();
    TileLayerStorage& st = *layer.storage;
    // The views of the features point into the storage, so it never moves
    // once they are made: room for the most points and part ends the feature
    // messages can hold (a point takes at least two bytes), cut to what they
    // took at the end.
    std::size_t room = 0;
    for (auto fb : sc.feature_bytes) room += fb.size() / 2 + 1;
    // The first room of each feature is in its cost already.
    feature_budget.take((room - sc.feature_bytes.size()) * (sizeof(TilePoint) + sizeof(std::uint32_t)));
    st.points.clear();
    st.ring_ends.clear();
    TilePoint* next_point = st.points.make_room(room);
    std::uint32_t* next_end = st.ring_ends.make_room(room);
    st.texts.swap(sc.texts);
    sc.values.view(st.texts);
    sc.key_attribute.resize(sc.keys.size());
    for (std::size_t k = 0; k < sc.keys.size(); ++k) sc.key_attribute[k] = attribute_of(sc.keys[k]);
    const bool poi = layer.name == "poi";
    if (!poi) layer.features.reserve(sc.feature_bytes.size());
    for (auto fb : sc.feature_bytes) {
        TileFeature& f = layer.features.emplace_back();
        TilePoint* const points = next_point;
        std::uint32_t* const ends = next_end;
        decode_feature(fb, sc.key_attribute, sc.values, next_point, next_end, f, budget);
        if (poi && !keep_poi(f)) {
            budget.give_back(text_bytes(f));  // a dropped feature keeps nothing
            layer.features.pop_back();
            next_point = points;
            next_end = ends;
        }
    }
    st.points.take_up_to(next_point);
    st.ring_ends.take_up_to(next_end);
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

void TileFeature::set_rings(const std::vector<std::vector<TilePoint>>& parts) {
    auto st = std::make_shared<TileLayerStorage>();
    st->ring_ends.push_back(0);
    for (const auto& part : parts) {
        for (const TilePoint& p : part) st->points.push_back(p);
        st->ring_ends.push_back(static_cast<std::uint32_t>(st->points.size()));
    }
    rings = TileRings(st->points.data(), st->ring_ends.data(), static_cast<std::uint32_t>(parts.size()));
    own_rings = std::move(st);
}

void destroy_tile_feature(TileFeature& f) {
    f.rings = TileRings();
    f.own_rings.reset();
    f.class_name = f.subclass = f.surface = f.brunnel = f.name = f.service = {};
}

bool decode_vector_tile(std::span<const std::uint8_t> bytes, std::vector<TileLayer>& out,
                        std::string& error) {
    // The previous layers lend their storage, in order, to the new ones.
    std::vector<TileLayer> previous;
    previous.swap(out);
    try {
        // The texts' budget follows the bytes given, so a stream that inflates
        // well buys no more text than it costs.
        TextBudget budget(bytes.size());
        FeatureBudget feature_budget(bytes.size());
        std::vector<std::uint8_t> inflated;
        if (is_gzip(bytes)) {
            if (bytes.size() > UINT_MAX) fail("bad gzip stream");  // zlib counts its input in 32 bits
            gunzip(bytes, inflated);
            bytes = inflated;
        }
        LayerScratch scratch;
        std::size_t lent = 0;
        ProtoReader r(bytes);
        while (!r.at_end()) {
            std::uint64_t key = r.read_varint();
            if (key == tag(TileField::layers, WireType::length_delimited)) {
                const std::span<const std::uint8_t> layer_bytes = r.read_bytes(r.read_varint());
                TileLayer& layer = out.emplace_back();
                if (lent < previous.size()) {
                    TileLayer& old = previous[lent++];
                    layer.features.swap(old.features);
                    layer.features.clear();
                    layer.storage = std::move(old.storage);
                }
                decode_layer(layer_bytes, budget, feature_budget, scratch, layer);
            } else {
                r.skip(static_cast<unsigned>(key & 7));
            }
        }
    } catch (const std::exception& e) {
        out.clear();
        error = std::string("vector tile: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace kvo
