#include "server/sample/sample_catalog.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "model/elevation.hpp"
#include "model/geo.hpp"

namespace kvo::server::sample {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The nine zoom-12 tiles of the detailed data: heights at zoom 13, the map
// at zoom 14.
constexpr std::uint32_t kX12 = 2144, kY12 = 1432, kSide12 = 3;
constexpr int kDetailZoom = 13, kMapZoom = 14, kCoarseZoom = 11;
constexpr int kTilePixels = 256;
constexpr std::int32_t kExtent = 4096;  // vector tile units a side
// The coarse heights: the far ground around the first region (46 km a side).
constexpr double kFarSouth = 47.2, kFarNorth = 47.65, kFarWest = 8.2, kFarEast = 8.9;
// The land cover: the degree N47E008 at 1/2400 degree, three reduced copies.
constexpr int kSouth = 47, kWest = 8;
constexpr int kCoverSide = 2400, kCoverTile = 256, kCoverCopies = 3;

void put_file(const fs::path& path, const void* data, std::size_t size, CatalogWritten& written) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (size > 0) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    written.bytes += size;
}
void put_file(const fs::path& path, const Bytes& bytes, CatalogWritten& written) {
    put_file(path, bytes.data(), bytes.size(), written);
}

Bytes deflate(const Bytes& raw, int level) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK)
        throw std::runtime_error("sample catalog: deflate failed");
    out.resize(size);
    return out;
}

// Latitude and longitude of a point given in pixels of a zoom's Web Mercator world.
double mercator_lat(double py, int zoom) {
    const double n = std::ldexp(1.0, zoom) * kTilePixels;
    return std::atan(std::sinh(kPi * (1.0 - 2.0 * py / n))) * 180.0 / kPi;
}
double mercator_lon(double px, int zoom) { return px / (std::ldexp(1.0, zoom) * kTilePixels) * 360.0 - 180.0; }

// ---- Elevation: terrarium PNG ----

void put_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// An 8-bit RGB image as PNG, every row with the Paeth filter.
Bytes encode_png(const Bytes& rgb, int side) {
    const std::size_t row = static_cast<std::size_t>(side) * 3;
    Bytes raw;
    raw.reserve((row + 1) * side);
    for (int r = 0; r < side; ++r) {
        const std::uint8_t* cur = rgb.data() + r * row;
        const std::uint8_t* up = r > 0 ? cur - row : nullptr;
        raw.push_back(4);
        for (std::size_t i = 0; i < row; ++i) {
            const int a = i >= 3 ? cur[i - 3] : 0, b = up ? up[i] : 0, c = up && i >= 3 ? up[i - 3] : 0;
            raw.push_back(static_cast<std::uint8_t>(cur[i] - paeth(a, b, c)));
        }
    }
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes head;
    put_be32(head, static_cast<std::uint32_t>(side));
    put_be32(head, static_cast<std::uint32_t>(side));
    head.insert(head.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filters, no interlace
    png_chunk(png, "IHDR", head);
    png_chunk(png, "IDAT", deflate(raw, 3));
    png_chunk(png, "IEND", {});
    return png;
}

// The ground of one tile at its pixel centres, in terrarium colours: metres
// + 32768 as R * 256 + G + B / 256, kept to a quarter of a metre.
Bytes elevation_tile(int zoom, std::uint32_t x, std::uint32_t y) {
    Bytes rgb(static_cast<std::size_t>(kTilePixels) * kTilePixels * 3);
    for (int r = 0; r < kTilePixels; ++r) {
        const double lat = mercator_lat(y * double(kTilePixels) + r + 0.5, zoom);
        for (int c = 0; c < kTilePixels; ++c) {
            const double lon = mercator_lon(x * double(kTilePixels) + c + 0.5, zoom);
            const double v = std::round((ground_height(lat, lon) + 32768.0) * 4.0) / 4.0;
            const auto whole = static_cast<std::uint32_t>(std::floor(v));
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(r) * kTilePixels + c) * 3];
            p[0] = static_cast<std::uint8_t>(whole >> 8);
            p[1] = static_cast<std::uint8_t>(whole & 0xff);
            p[2] = static_cast<std::uint8_t>((v - whole) * 256.0);
        }
    }
    return encode_png(rgb, kTilePixels);
}

// ---- Land cover: tiled GeoTIFF ----

struct CoverImage {
    int side = 0;
    Bytes pixels;  // row 0 north
};

struct TiffLevel {
    int side = 0;
    std::vector<Bytes> tiles;  // deflated, row by row
};

TiffLevel tiff_level(const CoverImage& image) {
    TiffLevel level;
    level.side = image.side;
    const int across = (image.side + kCoverTile - 1) / kCoverTile;
    for (int tr = 0; tr < across; ++tr)
        for (int tc = 0; tc < across; ++tc) {
            // Past the image's edge a tile is padded with class 0.
            Bytes tile(static_cast<std::size_t>(kCoverTile) * kCoverTile, 0);
            for (int r = 0; r < kCoverTile && tr * kCoverTile + r < image.side; ++r) {
                const int row = tr * kCoverTile + r;
                const int cols = std::min(kCoverTile, image.side - tc * kCoverTile);
                std::memcpy(&tile[static_cast<std::size_t>(r) * kCoverTile],
                            &image.pixels[static_cast<std::size_t>(row) * image.side + tc * kCoverTile],
                            static_cast<std::size_t>(cols));
            }
            level.tiles.push_back(deflate(tile, 6));
        }
    return level;
}

struct TiffWriter {
    Bytes out;
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    }
    void f64(double d) {
        std::uint64_t u = 0;
        std::memcpy(&u, &d, 8);
        for (int s = 0; s < 64; s += 8) out.push_back(static_cast<std::uint8_t>(u >> s));
    }
};

// One directory entry; values of up to four bytes sit in the entry, longer
// ones at `offset`.
struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;  // 3 SHORT, 4 LONG, 12 DOUBLE
    std::uint32_t count = 0;
    std::uint32_t inline_value = 0;
    Bytes external;  // little-endian values when longer than four bytes
};

Bytes le32s(const std::vector<std::uint32_t>& vs) {
    TiffWriter w;
    for (auto v : vs) w.u32(v);
    return w.out;
}

// The little-endian TIFF of the levels: the directories and their long
// values first (so a head read of the file's start holds every directory),
// then the tiles; the first level with the georeference (EPSG:4326), the
// others marked as reduced copies.
Bytes encode_geotiff(const std::vector<TiffLevel>& levels, double west, double north, double pixel) {
    struct Dir {
        std::vector<TiffEntry> entries;
        std::uint32_t offset = 0;
    };
    std::vector<Dir> dirs(levels.size());
    const auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        TiffEntry e;
        e.tag = tag;
        e.type = type;
        e.count = 1;
        e.inline_value = value;
        return e;
    };
    for (std::size_t l = 0; l < levels.size(); ++l) {
        auto& es = dirs[l].entries;
        const auto side = static_cast<std::uint32_t>(levels[l].side);
        if (l > 0) es.push_back(entry(254, 4, 1));
        es.push_back(entry(256, 4, side));
        es.push_back(entry(257, 4, side));
        es.push_back(entry(258, 3, 8));
        es.push_back(entry(259, 3, 8));  // deflate
        es.push_back(entry(262, 3, 1));  // black is zero
        es.push_back(entry(277, 3, 1));
        es.push_back(entry(284, 3, 1));
        es.push_back(entry(322, 3, kCoverTile));
        es.push_back(entry(323, 3, kCoverTile));
        TiffEntry offsets = entry(324, 4, 0), sizes = entry(325, 4, 0);
        offsets.count = sizes.count = static_cast<std::uint32_t>(levels[l].tiles.size());
        std::vector<std::uint32_t> byte_counts;
        for (const Bytes& t : levels[l].tiles) byte_counts.push_back(static_cast<std::uint32_t>(t.size()));
        sizes.external = le32s(byte_counts);
        offsets.external.assign(sizes.external.size(), 0);  // filled once the layout is known
        es.push_back(std::move(offsets));
        es.push_back(std::move(sizes));
        es.push_back(entry(339, 3, 1));  // unsigned integers
        if (l == 0) {
            TiffWriter scale, tie, keys;
            for (double d : {pixel, pixel, 0.0}) scale.f64(d);
            for (double d : {0.0, 0.0, 0.0, west, north, 0.0}) tie.f64(d);
            // Version 1.1.0, three keys: geographic model, pixel is area, WGS 84.
            for (std::uint16_t k : {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326}) keys.u16(k);
            TiffEntry s = entry(33550, 12, 0), t = entry(33922, 12, 0), g = entry(34735, 3, 0);
            s.count = 3;
            s.external = scale.out;
            t.count = 6;
            t.external = tie.out;
            g.count = 16;
            g.external = keys.out;
            es.push_back(std::move(s));
            es.push_back(std::move(t));
            es.push_back(std::move(g));
        }
    }
    // Layout: header, then each directory followed by its long values, then the tiles.
    std::uint32_t at = 8;
    std::vector<std::vector<std::uint32_t>> value_at(dirs.size());
    for (std::size_t l = 0; l < dirs.size(); ++l) {
        dirs[l].offset = at;
        at += 2 + 12 * static_cast<std::uint32_t>(dirs[l].entries.size()) + 4;
        for (const TiffEntry& e : dirs[l].entries) {
            value_at[l].push_back(e.external.size() > 4 ? at : 0);
            if (e.external.size() > 4) at += static_cast<std::uint32_t>(e.external.size());
        }
    }
    for (std::size_t l = 0; l < dirs.size(); ++l) {
        std::vector<std::uint32_t> tile_at;
        for (const Bytes& t : levels[l].tiles) {
            tile_at.push_back(at);
            at += static_cast<std::uint32_t>(t.size());
        }
        for (TiffEntry& e : dirs[l].entries)
            if (e.tag == 324) e.external = le32s(tile_at);
    }
    TiffWriter w;
    w.out.insert(w.out.end(), {'I', 'I'});
    w.u16(42);
    w.u32(dirs.empty() ? 0 : dirs[0].offset);
    for (std::size_t l = 0; l < dirs.size(); ++l) {
        w.u16(static_cast<std::uint16_t>(dirs[l].entries.size()));
        for (std::size_t i = 0; i < dirs[l].entries.size(); ++i) {
            const TiffEntry& e = dirs[l].entries[i];
            w.u16(e.tag);
            w.u16(e.type);
            w.u32(e.count);
            if (e.external.size() > 4) {
                w.u32(value_at[l][i]);
            } else if (!e.external.empty()) {
                Bytes v = e.external;
                v.resize(4, 0);
                w.out.insert(w.out.end(), v.begin(), v.end());
            } else if (e.type == 3) {
                w.u16(static_cast<std::uint16_t>(e.inline_value));
                w.u16(0);
            } else {
                w.u32(e.inline_value);
            }
        }
        w.u32(l + 1 < dirs.size() ? dirs[l + 1].offset : 0);
        for (const TiffEntry& e : dirs[l].entries)
            if (e.external.size() > 4) w.out.insert(w.out.end(), e.external.begin(), e.external.end());
    }
    for (const TiffLevel& level : levels)
        for (const Bytes& t : level.tiles) w.out.insert(w.out.end(), t.begin(), t.end());
    return w.out;
}

Bytes land_cover_file() {
    CoverImage main;
    main.side = kCoverSide;
    main.pixels.resize(static_cast<std::size_t>(kCoverSide) * kCoverSide);
    for (int r = 0; r < kCoverSide; ++r) {
        const double lat = kSouth + 1.0 - (r + 0.5) / kCoverSide;
        for (int c = 0; c < kCoverSide; ++c)
            main.pixels[static_cast<std::size_t>(r) * kCoverSide + c] =
                ground_cover(lat, kWest + (c + 0.5) / kCoverSide);
    }
    std::vector<TiffLevel> levels{tiff_level(main)};
    // Reduced copies by the nearest pixel of the full image.
    for (int k = 1; k <= kCoverCopies; ++k) {
        const int f = 1 << k;
        CoverImage copy;
        copy.side = kCoverSide / f;
        copy.pixels.resize(static_cast<std::size_t>(copy.side) * copy.side);
        for (int r = 0; r < copy.side; ++r)
            for (int c = 0; c < copy.side; ++c)
                copy.pixels[static_cast<std::size_t>(r) * copy.side + c] =
                    main.pixels[static_cast<std::size_t>(r * f + f / 2) * kCoverSide + c * f + f / 2];
        levels.push_back(tiff_level(copy));
    }
    return encode_geotiff(levels, kWest, kSouth + 1.0, 1.0 / kCoverSide);
}

// ---- Map: Mapbox Vector Tiles ----

struct Pb {
    Bytes b;
    Pb& varint(std::uint64_t v) {
        while (v >= 0x80) {
            b.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Pb& key(unsigned field, unsigned wire) { return varint(field << 3 | wire); }
    Pb& uint(unsigned field, std::uint64_t v) { return key(field, 0).varint(v); }
    Pb& bytes(unsigned field, const Bytes& v) {
        key(field, 2).varint(v.size());
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Pb& text(unsigned field, const std::string& s) { return bytes(field, Bytes(s.begin(), s.end())); }
    Pb& packed(unsigned field, const std::vector<std::uint64_t>& vs) {
        Pb inner;
        for (auto v : vs) inner.varint(v);
        return bytes(field, inner.b);
    }
};

std::uint64_t zigzag(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63); }

// A value message: text, or a double.
Bytes text_value(const std::string& s) { return Pb().text(1, s).b; }
Bytes number_value(double d) {
    Pb p;
    p.key(3, 1);
    std::uint64_t u = 0;
    std::memcpy(&u, &d, 8);
    for (int s = 0; s < 64; s += 8) p.b.push_back(static_cast<std::uint8_t>(u >> s));
    return p.b;
}

using Attributes = std::vector<std::pair<std::string, Bytes>>;
using TilePoints = std::vector<std::pair<std::int64_t, std::int64_t>>;

enum : unsigned { kPoint = 1, kLine = 2, kPolygon = 3 };

struct LayerWriter {
    explicit LayerWriter(std::string n) : name(std::move(n)) {}

    std::string name;
    std::vector<std::string> keys;
    std::vector<Bytes> values;
    std::vector<Bytes> features;

    std::uint64_t index_of(std::vector<std::string>& list, const std::string& k) {
        const auto it = std::find(list.begin(), list.end(), k);
        if (it != list.end()) return static_cast<std::uint64_t>(it - list.begin());
        list.push_back(k);
        return list.size() - 1;
    }
    std::uint64_t value_index(const Bytes& v) {
        const auto it = std::find(values.begin(), values.end(), v);
        if (it != values.end()) return static_cast<std::uint64_t>(it - values.begin());
        values.push_back(v);
        return values.size() - 1;
    }
    // MoveTo the first point, LineTo the others, ClosePath for a polygon.
    void feature(std::uint64_t id, unsigned type, const Attributes& attributes, const TilePoints& points) {
        std::vector<std::uint64_t> tags, geometry;
        for (const auto& [k, v] : attributes) {
            tags.push_back(index_of(keys, k));
            tags.push_back(value_index(v));
        }
        std::int64_t cx = 0, cy = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (i == 0) geometry.push_back(1 | 1 << 3);
            if (i == 1) geometry.push_back(2 | (points.size() - 1) << 3);
            geometry.push_back(zigzag(points[i].first - cx));
            geometry.push_back(zigzag(points[i].second - cy));
            cx = points[i].first;
            cy = points[i].second;
        }
        if (type == kPolygon) geometry.push_back(7 | 1 << 3);
        Pb f;
        f.uint(1, id).packed(2, tags).uint(3, type).packed(4, geometry);
        features.push_back(std::move(f.b));
    }
    Bytes build() const {
        Pb l;
        l.uint(15, 2).text(1, name);
        for (const Bytes& f : features) l.bytes(2, f);
        for (const std::string& k : keys) l.text(3, k);
        for (const Bytes& v : values) l.bytes(4, v);
        l.uint(5, kExtent);
        return l.b;
    }
};

struct MapTile {
    LayerWriter transportation{"transportation"}, waterway{"waterway"}, water{"water"}, building{"building"},
        poi{"poi"};
};

using TileKey = std::pair<std::uint32_t, std::uint32_t>;

struct MapTiles {
    std::map<TileKey, MapTile> tiles;

    static void position(const Local& p, double& x, double& y) { tile_xy(lat_of(p), lon_of(p), kMapZoom, x, y); }

    static TilePoints in_tile(const Points& points, const TileKey& t) {
        TilePoints out;
        for (const Local& p : points) {
            double x = 0, y = 0;
            position(p, x, y);
            const std::pair<std::int64_t, std::int64_t> q{std::llround((x - t.first) * kExtent),
                                                          std::llround((y - t.second) * kExtent)};
            if (out.empty() || out.back() != q) out.push_back(q);
        }
        return out;
    }

    // A line goes into every tile its bounds touch (the reader clips it there).
    void line(LayerWriter MapTile::*layer, std::uint64_t id, const Attributes& attributes, const Points& points) {
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (const Local& p : points) {
            double x = 0, y = 0;
            position(p, x, y);
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        for (auto& [key, tile] : tiles) {
            if (key.first + 1.0 < x0 || key.first > x1 || key.second + 1.0 < y0 || key.second > y1) continue;
            const TilePoints pts = in_tile(points, key);
            if (pts.size() >= 2) (tile.*layer).feature(id, kLine, attributes, pts);
        }
    }

    // A ring goes into the one tile that holds its middle, outer way round
    // as the reader takes it (a positive shoelace sum in tile units).
    void ring(LayerWriter MapTile::*layer, std::uint64_t id, const Attributes& attributes, const Points& ring) {
        Local mid;
        for (const Local& p : ring) mid.n += p.n / ring.size(), mid.e += p.e / ring.size();
        double x = 0, y = 0;
        position(mid, x, y);
        const auto it = tiles.find({static_cast<std::uint32_t>(std::floor(x)), static_cast<std::uint32_t>(std::floor(y))});
        if (it == tiles.end()) return;
        TilePoints pts = in_tile(ring, it->first);
        std::int64_t area = 0;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const auto& p = pts[i];
            const auto& q = pts[(i + 1) % pts.size()];
            area += p.first * q.second - p.second * q.first;
        }
        if (area < 0) std::reverse(pts.begin(), pts.end());
        if (pts.size() >= 3) (it->second.*layer).feature(id, kPolygon, attributes, pts);
    }

    void point(LayerWriter MapTile::*layer, std::uint64_t id, const Attributes& attributes, const Local& at) {
        double x = 0, y = 0;
        position(at, x, y);
        const auto it = tiles.find({static_cast<std::uint32_t>(std::floor(x)), static_cast<std::uint32_t>(std::floor(y))});
        if (it != tiles.end()) (it->second.*layer).feature(id, kPoint, attributes, in_tile({at}, it->first));
    }
};

Attributes road_attributes(const Road& r) {
    using namespace kind;
    if (r.kind == kPrimary) return {{"class", text_value("primary")}};
    if (r.kind == kRail) return {{"class", text_value("rail")}, {"subclass", text_value("rail")}};
    if (r.kind == kTrack) return {{"class", text_value("track")}, {"surface", text_value("unpaved")}};
    if (r.kind == kFootway) return {{"class", text_value("path")}, {"subclass", text_value("footway")}};
    return {{"class", text_value("minor")}};
}

// The map's tiles, each a vector tile of the layers holding features; a
// tile without any is an empty file.
std::map<TileKey, Bytes> map_tiles(const SampleMap& map) {
    MapTiles t;
    const std::uint32_t per = 1u << (kMapZoom - 12);
    for (std::uint32_t y = kY12 * per; y < (kY12 + kSide12) * per; ++y)
        for (std::uint32_t x = kX12 * per; x < (kX12 + kSide12) * per; ++x) t.tiles[{x, y}];

    for (const Road& r : map.roads) t.line(&MapTile::transportation, r.id, road_attributes(r), r.points);
    for (const WaterWay& w : map.water) {
        if (w.area)
            t.ring(&MapTile::water, w.id, {{"class", text_value("lake")}}, w.points);
        else
            t.line(&MapTile::waterway, w.id, {{"class", text_value("river")}}, w.points);
    }
    for (const Outline& b : map.buildings)
        t.ring(&MapTile::building, b.id, {{"render_height", number_value(b.height)}}, b.ring);
    for (const Structure& s : map.structures)
        if (s.kind == kind::kChurch)
            t.point(&MapTile::poi, s.id,
                    {{"class", text_value("place_of_worship")},
                     {"subclass", text_value("christian")},
                     {"name", text_value("St. Martin Church")}},
                    s.at);

    std::map<TileKey, Bytes> out;
    for (const auto& [key, tile] : t.tiles) {
        Pb bytes;
        for (const LayerWriter* l : {&tile.transportation, &tile.waterway, &tile.water, &tile.building, &tile.poi})
            if (!l->features.empty()) bytes.bytes(3, l->build());
        out[key] = std::move(bytes.b);
    }
    return out;
}

// ---- The catalog ----

// A file location for the catalog: every byte of the path but letters,
// digits and "-._~/" percent-encoded, so no character of the path is taken
// for URL syntax or a template's brace.
std::string file_url(const fs::path& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const unsigned char ch : path.generic_string()) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (plain || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

std::string catalog_text(const fs::path& dir) {
    const std::string attribution = "synthetic sample data of zembrat-world";
    return "{\n"
           "  \"elevation\": [{\"id\": \"sample-terrain\", \"name\": \"Sample terrain\", \"url\": \"" +
           file_url(dir / "elevation") + "/{z}/{x}/{y}.png\", \"encoding\": \"terrarium\", \"max_zoom\": " +
           std::to_string(kDetailZoom) + ", \"attribution\": \"" + attribution +
           "\"}],\n"
           "  \"landcover\": [{\"id\": \"sample-cover\", \"name\": \"Sample land cover\", \"url\": \"" +
           file_url(dir / "landcover") + "/{cell}.tif\", \"attribution\": \"" + attribution +
           "\"}],\n"
           "  \"vector\": [{\"id\": \"sample-map\", \"name\": \"Sample map\", \"url\": \"" + file_url(dir / "tiles") +
           "/{z}/{x}/{y}.pbf\", \"zoom\": " + std::to_string(kMapZoom) + ", \"attribution\": \"" + attribution +
           "\"}],\n"
           "  \"buildings\": [],\n"
           "  \"power\": [],\n"
           "  \"mirror\": {}\n"
           "}\n";
}

std::string process_suffix() { return std::to_string(static_cast<long long>(::getpid())); }

}  // namespace

CatalogWritten write_sample_catalog(const fs::path& dir_in) {
    const fs::path dir = fs::absolute(dir_in).lexically_normal();
    const fs::path work = dir.parent_path() / (dir.filename().string() + ".part-" + process_suffix());
    fs::remove_all(work);
    fs::create_directories(work);
    CatalogWritten written;

    const auto elevation = [&](int zoom, std::uint32_t x, std::uint32_t y) {
        put_file(work / "elevation" / std::to_string(zoom) / std::to_string(x) / (std::to_string(y) + ".png"),
                 elevation_tile(zoom, x, y), written);
        ++written.elevation_tiles;
    };
    for (std::uint32_t y = 2 * kY12; y < 2 * (kY12 + kSide12); ++y)
        for (std::uint32_t x = 2 * kX12; x < 2 * (kX12 + kSide12); ++x) elevation(kDetailZoom, x, y);
    // The coarse tiles that touch the far ground around the first region.
    double fx0 = 0, fy0 = 0, fx1 = 0, fy1 = 0;
    tile_xy(kFarNorth, kFarWest, kCoarseZoom, fx0, fy0);
    tile_xy(kFarSouth, kFarEast, kCoarseZoom, fx1, fy1);
    for (auto y = static_cast<std::uint32_t>(fy0); y < static_cast<std::uint32_t>(std::ceil(fy1)); ++y)
        for (auto x = static_cast<std::uint32_t>(fx0); x < static_cast<std::uint32_t>(std::ceil(fx1)); ++x)
            elevation(kCoarseZoom, x, y);

    put_file(work / "landcover" / "N45E006.tif", land_cover_file(), written);

    const SampleMap map = sample_map();
    for (const auto& [key, bytes] : map_tiles(map)) {
        put_file(work / "tiles" / std::to_string(kMapZoom) / std::to_string(key.first) /
                     (std::to_string(key.second) + ".pbf"),
                 bytes, written);
        ++written.vector_tiles;
    }
    written.roads = map.roads.size();
    written.buildings = map.buildings.size();

    const std::string text = catalog_text(dir);
    put_file(work / "providers.json", text.data(), text.size(), written);

    // The finished folder takes the old one's place.
    fs::remove_all(dir);
    fs::rename(work, dir);
    return written;
}

}  // namespace kvo::server::sample
