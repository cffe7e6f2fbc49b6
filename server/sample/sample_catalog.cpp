#include "server/sample/sample_catalog.hpp"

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
#include "model/geotiff_writer.hpp"
#include "model/png_writer.hpp"
#include "model/vector_tile_writer.hpp"
#include "model/zlib_stream.hpp"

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

// Latitude and longitude of a point given in pixels of a zoom's Web Mercator world.
double mercator_lat(double py, int zoom) {
    const double n = std::ldexp(1.0, zoom) * kTilePixels;
    return std::atan(std::sinh(kPi * (1.0 - 2.0 * py / n))) * 180.0 / kPi;
}
double mercator_lon(double px, int zoom) { return px / (std::ldexp(1.0, zoom) * kTilePixels) * 360.0 - 180.0; }

// ---- Elevation: terrarium PNG ----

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
    return encode_png(rgb, kTilePixels, kTilePixels);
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
            level.tiles.push_back(zlib_compress(tile, 6));
        }
    return level;
}

// The little-endian TIFF of the levels: the directories and their long
// values first (so a head read of the file's start holds every directory),
// then the tiles; the first level with the georeference (EPSG:4326), the
// others marked as reduced copies.
Bytes encode_geotiff(const std::vector<TiffLevel>& levels, double west, double north, double pixel) {
    std::vector<std::vector<TiffEntry>> dirs(levels.size());
    for (std::size_t l = 0; l < levels.size(); ++l) {
        auto& es = dirs[l];
        const auto side = static_cast<std::uint32_t>(levels[l].side);
        if (l > 0) es.push_back(tiff_longs(254, {1}));
        es.push_back(tiff_longs(256, {side}));
        es.push_back(tiff_longs(257, {side}));
        es.push_back(tiff_shorts(258, {8}));
        es.push_back(tiff_shorts(259, {8}));  // deflate
        es.push_back(tiff_shorts(262, {1}));  // black is zero
        es.push_back(tiff_shorts(277, {1}));
        es.push_back(tiff_shorts(284, {1}));
        es.push_back(tiff_shorts(322, {kCoverTile}));
        es.push_back(tiff_shorts(323, {kCoverTile}));
        std::vector<std::uint32_t> byte_counts;
        for (const Bytes& t : levels[l].tiles) byte_counts.push_back(static_cast<std::uint32_t>(t.size()));
        es.push_back(tiff_longs(324, std::vector<std::uint32_t>(byte_counts.size(), 0)));  // filled below
        es.push_back(tiff_longs(325, byte_counts));
        es.push_back(tiff_shorts(339, {1}));  // unsigned integers
        if (l == 0) {
            es.push_back(tiff_doubles(33550, {pixel, pixel, 0.0}));
            es.push_back(tiff_doubles(33922, {0.0, 0.0, 0.0, west, north, 0.0}));
            // Version 1.1.0, three keys: geographic model, pixel is area, WGS 84.
            es.push_back(tiff_shorts(34735, {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326}));
        }
    }
    // The tiles follow the directories, whose size the zero offsets already give.
    auto at = static_cast<std::uint32_t>(write_tiff(dirs).size());
    for (std::size_t l = 0; l < levels.size(); ++l) {
        std::vector<std::uint32_t> tile_at;
        for (const Bytes& t : levels[l].tiles) {
            tile_at.push_back(at);
            at += static_cast<std::uint32_t>(t.size());
        }
        for (TiffEntry& e : dirs[l])
            if (e.tag == 324) e = tiff_longs(324, tile_at);
    }
    Bytes out = write_tiff(dirs);
    for (const TiffLevel& level : levels)
        for (const Bytes& t : level.tiles) out.insert(out.end(), t.begin(), t.end());
    return out;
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

using mvt::LayerWriter;
using mvt::Pb;
using mvt::vstr;
using Attributes = std::vector<std::pair<std::string, Pb>>;
using TilePoints = std::vector<std::pair<std::int64_t, std::int64_t>>;

enum : unsigned { kPoint = 1, kLine = 2, kPolygon = 3 };

// MoveTo the first point, LineTo the others, ClosePath for a polygon.
void add_feature(LayerWriter& layer, std::uint64_t id, unsigned type, const Attributes& attributes,
                 const TilePoints& points) {
    layer.feature(id, type, attributes, mvt::GeomWriter().part(points, type == kPolygon).v);
}

struct MapTile {
    LayerWriter transportation{"transportation", kExtent}, waterway{"waterway", kExtent}, water{"water", kExtent},
        building{"building", kExtent}, poi{"poi", kExtent};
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
            if (pts.size() >= 2) add_feature(tile.*layer, id, kLine, attributes, pts);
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
        if (pts.size() >= 3) add_feature(it->second.*layer, id, kPolygon, attributes, pts);
    }

    void point(LayerWriter MapTile::*layer, std::uint64_t id, const Attributes& attributes, const Local& at) {
        double x = 0, y = 0;
        position(at, x, y);
        const auto it = tiles.find({static_cast<std::uint32_t>(std::floor(x)), static_cast<std::uint32_t>(std::floor(y))});
        if (it != tiles.end()) add_feature(it->second.*layer, id, kPoint, attributes, in_tile({at}, it->first));
    }
};

Attributes road_attributes(const Road& r) {
    using namespace kind;
    if (r.kind == kPrimary) return {{"class", vstr("primary")}};
    if (r.kind == kRail) return {{"class", vstr("rail")}, {"subclass", vstr("rail")}};
    if (r.kind == kTrack) return {{"class", vstr("track")}, {"surface", vstr("unpaved")}};
    if (r.kind == kFootway) return {{"class", vstr("path")}, {"subclass", vstr("footway")}};
    return {{"class", vstr("minor")}};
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
            t.ring(&MapTile::water, w.id, {{"class", vstr("lake")}}, w.points);
        else
            t.line(&MapTile::waterway, w.id, {{"class", vstr("river")}}, w.points);
    }
    for (const Outline& b : map.buildings)
        t.ring(&MapTile::building, b.id, {{"render_height", mvt::vdouble(b.height)}}, b.ring);
    for (const Structure& s : map.structures)
        if (s.kind == kind::kChurch)
            t.point(&MapTile::poi, s.id,
                    {{"class", vstr("place_of_worship")},
                     {"subclass", vstr("christian")},
                     {"name", vstr("St. Martin Church")}},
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
