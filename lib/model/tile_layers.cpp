/*
 * Converts five kinds of map data between records and byte strings, with one decode and encode
 * pair for each. The decoders run a ByteReader over the section, hold counts to a fixed limit or
 * to the bytes left before sizing vectors by them, and finish with expect_end. The encoders append
 * fields in the order the matching decoder reads them, so a layout change must be made on both
 * sides. The code relies on fail not returning: nothing after a call to it handles the bad value.
 */
#include "model/tile_layers.hpp"

#include <cmath>

namespace kvo::world_data {

namespace {

constexpr std::uint32_t kMaxVectorPieces = 65536;
constexpr std::uint32_t kMaxBuildingCells = 65536;
constexpr std::uint32_t kMaxQueryCells = 4096;
constexpr std::uint32_t kMaxCode = 0xFFFFFFu;

// Degrees to units of 1e-7 degree, halves away from zero.
std::int32_t to_e7(double deg) {
    // 12.34567891 degrees becomes 123456789, and the limits reach about 214.7 degrees either way,
    // so longitudes up to 180 fit. Rounding and testing come before the cast, which is undefined
    // for a value int32 cannot hold.
    const double v = std::round(deg * 1e7);
    // Also refuses NaN: a coordinate outside the i32 range has no stored form.
    if (!(v >= -2147483648.0 && v <= 2147483647.0)) fail("buildings: a coordinate is out of range");
    return static_cast<std::int32_t>(v);
}

}  // namespace

HeightsLayer decode_heights(std::span<const std::uint8_t> bytes) {
    ByteReader r(bytes, "heights layer");
    r.need(4);
    HeightsLayer layer;
    layer.zoom = r.read_u8();
    layer.kind = r.read_u8();
    layer.k = r.read_u16();
    layer.x = r.read_u32();
    layer.y = r.read_u32();
    // k is bounded before its square sizes the vector: at most 64 * 64 = 4096 subtiles.
    if (layer.kind >= 2 || layer.zoom > 24 || layer.k == 0 || layer.k > 64) fail("heights layer: bad header");
    const std::size_t n = static_cast<std::size_t>(layer.k) * layer.k;
    layer.subtiles.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A zero flag byte means an absent subtile: no pixel bytes follow it, and its entry stays
        // an empty vector so that later subtiles keep their places.
        if (r.read_u8() == 0) continue;
        const auto src = r.take(kSubtileBytes);
        std::vector<std::uint32_t>& codes = layer.subtiles[i];
        codes.resize(kSubtileCodes);
        // Three bytes make a code, the highest first: 1, 2, 3 give 65536 + 512 + 3 = 66051.
        const std::uint8_t* p = src.data();
        for (std::size_t c = 0; c < kSubtileCodes; ++c, p += 3)
            codes[c] = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
    }
    r.expect_end();
    return layer;
}

std::vector<std::uint8_t> encode_heights(const HeightsLayer& layer) {
    const std::size_t n = static_cast<std::size_t>(layer.k) * layer.k;
    if (layer.subtiles.size() != n) fail("heights: k\u00b2 subtiles expected");
    // Present subtiles are counted first so that the reserve is exact: k = 2 with two of them
    // takes 12 + 4 + 2 * 196608 = 393232 bytes.
    std::size_t present = 0;
    for (const auto& s : layer.subtiles) present += !s.empty();
    std::vector<std::uint8_t> out;
    out.reserve(12 + n + present * kSubtileBytes);
    put_u8(out, layer.zoom);
    put_u8(out, layer.kind);
    put_u16(out, layer.k);
    put_u32(out, layer.x);
    put_u32(out, layer.y);
    for (const auto& s : layer.subtiles) {
        if (s.empty()) {
            put_u8(out, 0);
            continue;
        }
        if (s.size() != kSubtileCodes) fail("heights: a subtile is 256\u00d7256");
        put_u8(out, 1);
        for (std::uint32_t code : s) {
            // A larger code would lose its top bits in the three bytes written below, so it is
            // refused.
            if (code > kMaxCode) fail("heights: a code is 24 bits");
            out.push_back(static_cast<std::uint8_t>(code >> 16));
            out.push_back(static_cast<std::uint8_t>(code >> 8));
            out.push_back(static_cast<std::uint8_t>(code));
        }
    }
    return out;
}

std::vector<CoverWindow> decode_cover(std::span<const std::uint8_t> bytes) {
    ByteReader r(bytes, "cover layer");
    const unsigned count = r.read_u16();
    std::vector<CoverWindow> windows;
    windows.reserve(count);  // at most 65535, a fixed bound
    for (unsigned i = 0; i < count; ++i) {
        CoverWindow w;
        w.name = r.read_blob();
        w.image_width = r.read_u32();
        w.image_height = r.read_u32();
        w.west = r.read_f64();
        w.north = r.read_f64();
        w.pixel_width = r.read_f64();
        w.pixel_height = r.read_f64();
        w.col = r.read_i32();
        w.row = r.read_i32();
        w.width = r.read_i32();
        w.height = r.read_i32();
        // A georeference that is not finite can place no point: damaged.
        if (w.col < 0 || w.row < 0 || w.width < 0 || w.height < 0 || !(w.pixel_width > 0.0) ||
            !(w.pixel_height > 0.0) || !std::isfinite(w.pixel_width) || !std::isfinite(w.pixel_height) ||
            !std::isfinite(w.west) || !std::isfinite(w.north))
            fail("cover layer: bad window");
        // Both factors are non-negative int32 values here, so the 64-bit product cannot overflow.
        // It is compared with the bytes left before it is narrowed to size_t and used to take the
        // pixels.
        const std::uint64_t n = static_cast<std::uint64_t>(w.width) * static_cast<std::uint64_t>(w.height);
        if (n > r.left()) r.cut_short();
        const auto px = r.take(static_cast<std::size_t>(n));
        w.classes.assign(px.begin(), px.end());
        windows.push_back(std::move(w));
    }
    r.expect_end();
    return windows;
}

std::vector<std::uint8_t> encode_cover(const std::vector<CoverWindow>& windows) {
    if (windows.size() > 0xFFFFu) fail("cover: more than 65535 windows");
    std::vector<std::uint8_t> out;
    put_u16(out, static_cast<std::uint16_t>(windows.size()));
    for (const CoverWindow& w : windows) {
        const std::int64_t n = static_cast<std::int64_t>(w.width) * w.height;
        // The signs are tested as well as the product, since a width and height of -2 would give 4
        // and match four classes.
        if (w.width < 0 || w.height < 0 || static_cast<std::int64_t>(w.classes.size()) != n)
            fail("cover: w\u00b7h pixels expected");
        put_blob(out, w.name);
        put_u32(out, w.image_width);
        put_u32(out, w.image_height);
        put_f64(out, w.west);
        put_f64(out, w.north);
        put_f64(out, w.pixel_width);
        put_f64(out, w.pixel_height);
        put_i32(out, w.col);
        put_i32(out, w.row);
        put_i32(out, w.width);
        put_i32(out, w.height);
        out.insert(out.end(), w.classes.begin(), w.classes.end());
    }
    return out;
}

VectorLayer decode_vector(std::span<const std::uint8_t> bytes) {
    ByteReader r(bytes, "vector layer");
    VectorLayer layer;
    layer.zoom = r.read_u8();
    const std::uint32_t count = r.read_u32();
    if (count > kMaxVectorPieces) fail("vector layer: too many pieces");
    // The claimed count alone does not set the allocation: 65536 pieces claimed with 120 bytes
    // left reserve room for 10, and the vector grows only as pieces are read.
    layer.pieces.reserve(std::min<std::size_t>(count, r.left() / 12));  // a piece is at least 12 bytes
    for (std::uint32_t i = 0; i < count; ++i) {
        VectorPiece p;
        p.x = r.read_i32();
        p.y = r.read_i32();
        p.bytes = r.read_blob();
        layer.pieces.push_back(std::move(p));
    }
    r.expect_end();
    return layer;
}

std::vector<std::uint8_t> encode_vector(const VectorLayer& layer) {
    // The count is stored in 32 bits, so a larger one would be cut by the cast below.
    if (layer.pieces.size() > 0xFFFFFFFFu) fail("vector: too many pieces");
    std::vector<std::uint8_t> out;
    put_u8(out, layer.zoom);
    put_u32(out, static_cast<std::uint32_t>(layer.pieces.size()));
    for (const VectorPiece& p : layer.pieces) {
        put_i32(out, p.x);
        put_i32(out, p.y);
        put_blob(out, p.bytes);
    }
    return out;
}

std::vector<BuildingCell> decode_buildings(std::span<const std::uint8_t> bytes) {
    ByteReader r(bytes, "buildings layer");
    const std::uint32_t count = r.read_u32();
    if (count > kMaxBuildingCells) fail("buildings layer: too many cells");
    std::vector<BuildingCell> cells;
    cells.reserve(std::min<std::size_t>(count, r.left() / 12));  // a cell is at least 12 bytes
    for (std::uint32_t i = 0; i < count; ++i) {
        BuildingCell cell;
        cell.x = r.read_u32();
        cell.y = r.read_u32();
        const std::uint32_t nb = r.read_u32();
        // A building takes at least 8 bytes, its height and its point count, so 80 bytes left
        // allow at most 10. Dividing the bytes left avoids the overflow that nb * 8 could have,
        // and the test must come before the resize.
        if (nb > r.left() / 8) fail("buildings layer: cut short");
        cell.buildings.resize(nb);
        for (RawBuilding& b : cell.buildings) {
            const float h = r.read_f32();
            // A height that is not finite is no known height.
            b.height = std::isfinite(h) ? static_cast<double>(h) : -1.0;
            const std::uint32_t np = r.read_u32();
            // A point is two int32 values, 8 bytes, hence the same divisor.
            if (np > r.left() / 8) fail("buildings layer: cut short");
            b.ring.resize(np);
            for (GeoPoint& p : b.ring) {
                p.lat = r.read_i32() * 1e-7;
                p.lon = r.read_i32() * 1e-7;
            }
        }
        cells.push_back(std::move(cell));
    }
    r.expect_end();
    return cells;
}

std::vector<std::uint8_t> encode_buildings(const std::vector<BuildingCell>& cells) {
    std::vector<std::uint8_t> out;
    put_u32(out, static_cast<std::uint32_t>(cells.size()));
    for (const BuildingCell& cell : cells) {
        put_u32(out, cell.x);
        put_u32(out, cell.y);
        put_u32(out, static_cast<std::uint32_t>(cell.buildings.size()));
        for (const RawBuilding& b : cell.buildings) {
            put_f32(out, static_cast<float>(b.height));
            put_u32(out, static_cast<std::uint32_t>(b.ring.size()));
            for (const GeoPoint& p : b.ring) {
                // Reverses the 1e-7 scaling of decode_buildings; the rounding absorbs its
                // floating-point error, so decoded coordinates are written back as the same
                // integers.
                put_i32(out, to_e7(p.lat));
                put_i32(out, to_e7(p.lon));
            }
        }
    }
    return out;
}

std::vector<QueryCell> decode_query(std::span<const std::uint8_t> bytes) {
    ByteReader r(bytes, "query layer");
    const std::uint32_t count = r.read_u32();
    if (count > kMaxQueryCells) fail("query layer: too many cells");
    std::vector<QueryCell> cells;
    // The count is at most 4096 here, so reserving for it directly stays small even when the
    // section holds fewer cells.
    cells.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        QueryCell c;
        c.la = r.read_i32();
        c.lo = r.read_i32();
        c.reply = r.read_blob();
        cells.push_back(std::move(c));
    }
    r.expect_end();
    return cells;
}

// Each reply is written as an opaque blob after la and lo, the order in which decode_query reads
// them.
std::vector<std::uint8_t> encode_query(const std::vector<QueryCell>& cells) {
    std::vector<std::uint8_t> out;
    put_u32(out, static_cast<std::uint32_t>(cells.size()));
    for (const QueryCell& c : cells) {
        put_i32(out, c.la);
        put_i32(out, c.lo);
        put_blob(out, c.reply);
    }
    return out;
}

}  // namespace kvo::world_data
