#pragma once
// Writer of protocol buffers and Mapbox Vector Tiles, the counterpart of
// map/vector_tile.hpp's reader: the sample catalog's map tiles, and the
// tiles (also deliberately broken ones) of tests, fuzz seeds and benchmarks.
// It is written straight from the wire format, apart from the decoder.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kvo::mvt {

// One message's bytes, built field by field.
struct Pb {
    std::vector<std::uint8_t> b;

    Pb& raw(std::initializer_list<std::uint8_t> bytes) {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Pb& varint(std::uint64_t v) {
        while (v >= 0x80) {
            b.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Pb& key(unsigned field, unsigned wire) { return varint((field << 3) | wire); }
    Pb& u(unsigned field, std::uint64_t v) { return key(field, 0).varint(v); }
    Pb& bytes(unsigned field, const std::vector<std::uint8_t>& v) {
        key(field, 2).varint(v.size());
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Pb& bytes(unsigned field, const Pb& v) { return bytes(field, v.b); }
    Pb& str(unsigned field, const std::string& s) {
        return bytes(field, std::vector<std::uint8_t>(s.begin(), s.end()));
    }
    // Fixed-width fields are little-endian, as the host's bytes are here.
    Pb& f32(unsigned field, float f) {
        key(field, 5);
        std::uint8_t t[4];
        std::memcpy(t, &f, 4);
        b.insert(b.end(), t, t + 4);
        return *this;
    }
    Pb& f64(unsigned field, double d) {
        key(field, 1);
        std::uint8_t t[8];
        std::memcpy(t, &d, 8);
        b.insert(b.end(), t, t + 8);
        return *this;
    }
    Pb& packed(unsigned field, const std::vector<std::uint64_t>& vs) {
        Pb inner;
        for (auto v : vs) inner.varint(v);
        return bytes(field, inner);
    }
};

inline std::uint64_t zz(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::uint64_t cmd(unsigned id, std::uint64_t count) { return (count << 3) | id; }

// Geometry command stream from absolute points: each part is MoveTo + LineTo,
// followed by ClosePath when `close` is set.
struct GeomWriter {
    std::vector<std::uint64_t> v;
    std::int64_t cx = 0, cy = 0;
    GeomWriter& part(const std::vector<std::pair<std::int64_t, std::int64_t>>& pts, bool close) {
        if (pts.empty()) return *this;
        v.push_back(cmd(1, 1));
        v.push_back(zz(pts[0].first - cx));
        v.push_back(zz(pts[0].second - cy));
        cx = pts[0].first;
        cy = pts[0].second;
        if (pts.size() > 1) {
            v.push_back(cmd(2, pts.size() - 1));
            for (std::size_t i = 1; i < pts.size(); ++i) {
                v.push_back(zz(pts[i].first - cx));
                v.push_back(zz(pts[i].second - cy));
                cx = pts[i].first;
                cy = pts[i].second;
            }
        }
        if (close) v.push_back(cmd(7, 1));
        return *this;
    }
    // Points of a narrower integer type.
    template <class T>
    GeomWriter& part(const std::vector<std::pair<T, T>>& pts, bool close) {
        return part(std::vector<std::pair<std::int64_t, std::int64_t>>(pts.begin(), pts.end()), close);
    }
};

// Value messages.
inline Pb vstr(const std::string& s) { return Pb().str(1, s); }
inline Pb vfloat(float f) { return Pb().f32(2, f); }
inline Pb vdouble(double d) { return Pb().f64(3, d); }
inline Pb vint(std::int64_t i) { return Pb().u(4, static_cast<std::uint64_t>(i)); }
inline Pb vuint(std::uint64_t i) { return Pb().u(5, i); }
inline Pb vsint(std::int64_t i) { return Pb().u(6, zz(i)); }
inline Pb vbool(bool t) { return Pb().u(7, t ? 1 : 0); }

// Builds one layer: attributes are deduplicated by key and by value bytes.
struct LayerWriter {
    std::string name;
    long extent = -1;  // -1: no extent field
    std::vector<std::string> keys;
    std::vector<std::vector<std::uint8_t>> values;
    std::vector<Pb> features;

    explicit LayerWriter(std::string n, long e = -1) : name(std::move(n)), extent(e) {}

    std::uint64_t key_index(const std::string& k) {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == k) return i;
        keys.push_back(k);
        return keys.size() - 1;
    }
    std::uint64_t value_index(const Pb& v) {
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i] == v.b) return i;
        values.push_back(v.b);
        return values.size() - 1;
    }
    // A feature of the given id; the tags and geometry fields are left out
    // when empty.
    LayerWriter& feature(std::uint64_t id, unsigned type, const std::vector<std::pair<std::string, Pb>>& attrs,
                         const std::vector<std::uint64_t>& geom) {
        std::vector<std::uint64_t> tags;
        for (auto& [k, v] : attrs) {
            tags.push_back(key_index(k));
            tags.push_back(value_index(v));
        }
        Pb f;
        f.u(1, id);
        if (!tags.empty()) f.packed(2, tags);
        f.u(3, type);
        if (!geom.empty()) f.packed(4, geom);
        features.push_back(f);
        return *this;
    }
    // A feature numbered by its place in the layer, from 1.
    LayerWriter& feature(unsigned type, const std::vector<std::pair<std::string, Pb>>& attrs,
                         const std::vector<std::uint64_t>& geom) {
        return feature(features.size() + 1, type, attrs, geom);
    }
    Pb build() const {
        Pb l;
        l.u(15, 2);  // version
        l.str(1, name);
        for (auto& f : features) l.bytes(2, f);
        for (auto& k : keys) l.str(3, k);
        for (auto& v : values) l.bytes(4, v);
        if (extent >= 0) l.u(5, static_cast<std::uint64_t>(extent));
        return l;
    }
};

inline std::vector<std::uint8_t> tile_of(const std::vector<Pb>& layers) {
    Pb t;
    for (auto& l : layers) t.bytes(3, l);
    return t.b;
}

}  // namespace kvo::mvt
