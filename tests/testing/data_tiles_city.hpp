#pragma once
// The synthetic city of the map-stage tests as the warm source caches of a
// loader, so that the loader makes the nine zoom-12 data tiles around the
// place from them as it would from downloaded data: zoom-13 elevation tiles
// (PNG, terrarium) of the city's heights, the land-cover archive's cell
// N45E006 decoded in the loader's records, zoom-14 vector tiles of the map
// (roads, railways with bridges and platforms, waterways, water, land areas,
// stations, churches and the buildings that are not imported), one building
// pack of the imported buildings, and map-service replies in 0.1-degree
// cells (three power lines, the landmarks and the lane counts). For the
// benchmarks of the data-tile road; the place is the centre of zoom-12 tile
// (2145, 1434), the city around it.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "loader/building_packs.hpp"
#include "loader/cache_files.hpp"
#include "testing/png_image.hpp"
#include "testing/synthetic_city.hpp"
#include "loader/world_loader.hpp"
#include "testing/vector_tile_writer.hpp"
#include "model/data_tile.hpp"
#include "model/elevation.hpp"
#include "model/geo.hpp"
#include "testing/gzip_text.hpp"

namespace zwtest::tile_city {

namespace fs = std::filesystem;

inline constexpr double kLat = 47.36859434521338;
inline constexpr double kLon = 8.5693359375;
inline constexpr std::uint32_t kX12 = 2144, kY12 = 1433;  // north-west of the nine tiles
inline constexpr double kBaseHeight = 400.0;              // metres above sea of the city's 0
// The land-cover archive's image: cell N45E006 at 1/12000 degree, 256-pixel tiles.
inline constexpr std::int32_t kCoverSide = 36000, kCoverTile = 256;
inline constexpr double kCoverPixel = 3.0 / kCoverSide;

// The catalog naming the sources whose caches this writes; their locations
// are never read.
inline std::string catalog_text() {
    return R"({"elevation":[{"id":"dem","url":"file:///nowhere/{z}/{x}/{y}.png","encoding":"terrarium"}],)"
           R"("landcover":[{"id":"lc","url":"file:///nowhere/{cell}.tif"}],)"
           R"("vector":[{"id":"vt","url":"file:///nowhere/{z}/{x}/{y}.pbf","zoom":14}],)"
           R"("buildings":[{"id":"bd","url":"file:///nowhere/index.csv"}],)"
           R"("power":[{"id":"power_lines","url":"file:///nowhere/{layer}/{la}_{lo}.json"}]})";
}

inline std::vector<kvo::world_data::TileKey> keys() {
    std::vector<kvo::world_data::TileKey> out;
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) out.push_back({12, kX12 + x, kY12 + y});
    return out;
}

struct Written {
    std::size_t elevation_tiles = 0, vector_tiles = 0, vector_bytes = 0, map_buildings = 0, outlines = 0, lines = 0,
                replies = 0;
};

namespace detail {

inline std::uint64_t hash(std::uint64_t a, std::uint64_t b) {
    std::uint64_t x = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

inline constexpr std::uint8_t kNoiseClasses[] = {10, 20, 30, 40, 50, 60};

using zwtest::gzip;

// The city's grids at a local point: bilinear heights (metres above sea) and
// the class of the nearest node; the edge values beyond the region.
struct Grids {
    const kvo::WorldPatch& region;
    double half() const { return (region.size - 1) * region.step / 2.0; }
    void cell(double n, double e, double& r, double& c) const {
        r = std::clamp((n - (region.n0 - half())) / region.step, 0.0, region.size - 1.0);
        c = std::clamp((e - (region.e0 - half())) / region.step, 0.0, region.size - 1.0);
    }
    double height(double n, double e) const {
        double r = 0, c = 0;
        cell(n, e, r, c);
        const int r0 = std::min(static_cast<int>(r), region.size - 2),
                  c0 = std::min(static_cast<int>(c), region.size - 2);
        const double fr = r - r0, fc = c - c0;
        const auto up = [&](int rr, int cc) { return -region.down[static_cast<std::size_t>(rr) * region.size + cc]; };
        return kBaseHeight + (1 - fr) * ((1 - fc) * up(r0, c0) + fc * up(r0, c0 + 1)) +
               fr * ((1 - fc) * up(r0 + 1, c0) + fc * up(r0 + 1, c0 + 1));
    }
    std::uint8_t cover(double n, double e) const {
        double r = 0, c = 0;
        cell(n, e, r, c);
        return region.cover[static_cast<std::size_t>(std::lround(r)) * region.size + std::lround(c)];
    }
};

// Local metres to fractional zoom-14 tile coordinates.
struct Mercator {
    kvo::GeoPoint origin;
    void at(double n, double e, double& x, double& y) const {
        kvo::tile_xy(kvo::local_lat(origin, n), kvo::local_lon(origin, e), 14, x, y);
    }
};

using Tile = std::pair<std::uint32_t, std::uint32_t>;

struct Layers {
    LayerWriter transportation{"transportation", 4096}, waterway{"waterway", 4096}, water{"water", 4096},
        landcover{"landcover", 4096}, building{"building", 4096}, poi{"poi", 4096};
};

inline std::vector<std::pair<int, int>> tile_points(const Mercator& m, const std::vector<float>& pts, const Tile& t) {
    std::vector<std::pair<int, int>> out;
    for (std::size_t i = 0; i + 1 < pts.size(); i += 2) {
        double x = 0, y = 0;
        m.at(pts[i], pts[i + 1], x, y);
        out.emplace_back(static_cast<int>(std::lround((x - t.first) * 4096)),
                         static_cast<int>(std::lround((y - t.second) * 4096)));
    }
    return out;
}

// A ring as the decoder takes an outer one: positive sum of x_i y_{i+1} - y_i x_{i+1}.
inline std::vector<std::pair<int, int>> outer(std::vector<std::pair<int, int>> ring) {
    std::int64_t a = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const auto& p = ring[i];
        const auto& q = ring[(i + 1) % ring.size()];
        a += std::int64_t{p.first} * q.second - std::int64_t{p.second} * q.first;
    }
    if (a < 0) std::reverse(ring.begin(), ring.end());
    return ring;
}

inline Tile tile_at(const Mercator& m, double n, double e) {
    double x = 0, y = 0;
    m.at(n, e, x, y);
    return {static_cast<std::uint32_t>(std::floor(x)), static_cast<std::uint32_t>(std::floor(y))};
}

// The text of a map-service element, positions in degrees.
inline std::string geometry_json(const kvo::GeoPoint& o, const std::vector<float>& pts) {
    std::string s = "[";
    char buf[80];
    for (std::size_t i = 0; i + 1 < pts.size(); i += 2) {
        std::snprintf(buf, sizeof buf, "%s{\"lat\":%.7f,\"lon\":%.7f}", i ? "," : "", kvo::local_lat(o, pts[i]),
                      kvo::local_lon(o, pts[i + 1]));
        s += buf;
    }
    return s + "]";
}

}  // namespace detail

// Opens the land-cover archive's cell N45E006 in the loader's records with
// every tile over the nine tiles decoded, as after a first read of them.
inline void fill_cover(kvo::WorldLoader& loader, const CityInputs& city) {
    const kvo::GeoPoint origin{kLat, kLon, 0.0};
    const detail::Grids grids{city.region};
    {
        kvo::WorldLoader::CoverFile& rec = loader.cover_files["N45E006"];
        rec.open = true;
        kvo::GeoTiff& t = rec.tiff;
        t.width = t.height = kCoverSide;
        t.tile_width = t.tile_height = kCoverTile;
        const std::size_t across = static_cast<std::size_t>(t.tiles_across());
        t.tile_offsets.assign(across * across, 0);
        t.tile_sizes.assign(across * across, 0);
        t.west = 6.0;
        t.north = 48.0;
        t.pixel_width = t.pixel_height = kCoverPixel;
        const kvo::world_data::GeoBox nw = kvo::world_data::TileKey{12, kX12, kY12}.bounds();
        const kvo::world_data::GeoBox se = kvo::world_data::TileKey{12, kX12 + 2, kY12 + 2}.bounds();
        const auto col = [](double lon) { return static_cast<std::int32_t>((lon - 6.0) / kCoverPixel); };
        const auto row = [](double lat) { return static_cast<std::int32_t>((48.0 - lat) / kCoverPixel); };
        for (std::int32_t tr = row(nw.north) / kCoverTile; tr <= row(se.south) / kCoverTile; ++tr)
            for (std::int32_t tc = col(nw.west) / kCoverTile; tc <= col(se.east) / kCoverTile; ++tc) {
                std::vector<std::uint8_t> px(static_cast<std::size_t>(kCoverTile) * kCoverTile);
                for (int r = 0; r < kCoverTile; ++r) {
                    const double lat = 48.0 - (tr * kCoverTile + r + 0.5) * kCoverPixel;
                    for (int c = 0; c < kCoverTile; ++c) {
                        const double lon = 6.0 + (tc * kCoverTile + c + 0.5) * kCoverPixel;
                        double n = 0, e = 0;
                        kvo::geo_to_local(origin, lat, lon, n, e);
                        // One pixel in eight of a neighbouring class, as classified imagery has.
                        const std::uint64_t h = detail::hash(tr * kCoverTile + r, tc * kCoverTile + c);
                        px[static_cast<std::size_t>(r) * kCoverTile + c] =
                            h % 8 == 0 ? detail::kNoiseClasses[(h >> 8) % 6] : grids.cover(n, e);
                    }
                }
                rec.tiles[static_cast<std::int32_t>(tr * static_cast<std::int32_t>(across) + tc)] = std::move(px);
            }
    }
}

// Writes the caches of `loader` (whose catalog is catalog_text()) and fills
// its land-cover records; the loader's origin is set to the place.
inline Written write_city_sources(kvo::WorldLoader& loader, const CityInputs& city) {
    using namespace detail;
    const kvo::GeoPoint origin{kLat, kLon, 0.0};
    loader.origin = origin;
    const Grids grids{city.region};
    const Mercator merc{origin};
    Written w;

    // Elevation: the zoom-13 tiles of the nine zoom-12 tiles.
    std::vector<std::uint8_t> rgb(256 * 256 * 3);
    for (std::uint32_t ty = 2 * kY12; ty < 2 * kY12 + 6; ++ty)
        for (std::uint32_t tx = 2 * kX12; tx < 2 * kX12 + 6; ++tx) {
            for (int r = 0; r < 256; ++r) {
                const double py = ty + (r + 0.5) / 256.0;
                const double lat = std::atan(std::sinh(kvo::kPi * (1 - 2 * py / 8192.0))) * 180 / kvo::kPi;
                for (int c = 0; c < 256; ++c) {
                    const double lon = (tx + (c + 0.5) / 256.0) / 8192.0 * 360 - 180;
                    double n = 0, e = 0;
                    kvo::geo_to_local(origin, lat, lon, n, e);
                    // A noisy low byte, as measured terrain has.
                    const double noise = static_cast<double>(hash(ty * 256 + r, tx * 256 + c) % 64) / 256.0;
                    const double v = std::floor((grids.height(n, e) + noise) * 256.0) / 256.0 + 32768.0;
                    unsigned char* p = &rgb[(static_cast<std::size_t>(r) * 256 + c) * 3];
                    p[0] = static_cast<unsigned char>(static_cast<int>(v) / 256);
                    p[1] = static_cast<unsigned char>(static_cast<int>(v) % 256);
                    p[2] = static_cast<unsigned char>((v - std::floor(v)) * 256);
                }
            }
            kvo::write_cache_file(
                loader.elevation_tile_path(13, static_cast<std::int32_t>(tx), static_cast<std::int32_t>(ty)),
                zwtest::stb_png(rgb, 256, 256));
            ++w.elevation_tiles;
        }

    fill_cover(loader, city);

    // Vector tiles: every line in each tile its bounds touch (the decoder
    // clips it), every area and building in one tile.
    std::map<Tile, Layers> tiles;
    for (std::uint32_t y = 4 * kY12; y < 4 * kY12 + 12; ++y)
        for (std::uint32_t x = 4 * kX12; x < 4 * kX12 + 12; ++x) tiles[{x, y}];
    const auto line_into = [&](const kvo::RoadLine& l, bool bridge) {
        if (l.points.size() < 4) return;
        double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
        for (std::size_t i = 0; i + 1 < l.points.size(); i += 2) {
            double x = 0, y = 0;
            merc.at(l.points[i], l.points[i + 1], x, y);
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        std::vector<std::pair<std::string, Pb>> attrs;
        LayerWriter Layers::*layer = &Layers::transportation;
        switch (l.road_class) {
            case kvo::road_class::main:
                attrs = {{"class", vstr("primary")}};
                break;
            case kvo::road_class::unpaved:
                attrs = {{"class", vstr("track")}, {"surface", vstr("unpaved")}};
                break;
            case kvo::road_class::path:
                attrs = {{"class", vstr("path")}, {"subclass", vstr("footway")}};
                break;
            case kvo::road_class::rail:
                attrs = {{"class", vstr("rail")},
                         {"subclass", vstr("rail")},
                         {"service", vstr(l.track_kind == 1 ? "siding" : "")}};
                break;
            case kvo::road_class::waterway:
                attrs = {{"class", vstr("river")}};
                layer = &Layers::waterway;
                break;
            default:
                attrs = {{"class", vstr("minor")}};
                break;
        }
        if (bridge) {
            attrs.push_back({"brunnel", vstr("bridge")});
            attrs.push_back({"layer", vint(1)});
        }
        for (auto& [t, layers] : tiles) {
            if (t.first + 1 < x0 || t.first > x1 || t.second + 1 < y0 || t.second > y1) continue;
            (layers.*layer).feature(2, attrs, GeomWriter().part(tile_points(merc, l.points, t), false).v);
            ++w.lines;
        }
    };
    for (const kvo::RoadLine& l : city.map.lines) line_into(l, false);
    for (const kvo::RoadLine& l : city.map.bridges) line_into(l, true);
    for (const std::vector<float>& p : city.map.platforms) {
        const Tile t = tile_at(merc, p[0], p[1]);
        if (!tiles.count(t)) continue;
        tiles[t].transportation.feature(2, {{"class", vstr("path")}, {"subclass", vstr("platform")}},
                                        GeomWriter().part(tile_points(merc, p, t), false).v);
    }
    for (const kvo::MapArea& a : city.map.areas) {
        if (a.rings.empty() || a.rings[0].size() < 6) continue;
        const Tile t = tile_at(merc, a.rings[0][0], a.rings[0][1]);
        if (!tiles.count(t)) continue;
        GeomWriter g;
        for (std::size_t i = 0; i < a.rings.size(); ++i) {
            auto ring = outer(tile_points(merc, a.rings[i], t));
            if (i > 0) std::reverse(ring.begin(), ring.end());  // holes run the other way
            g.part(ring, true);
        }
        const char* cls = a.cover_class == 10   ? "wood"
                          : a.cover_class == 40 ? "farmland"
                          : a.cover_class == 60 ? "rock"
                          : a.cover_class == 90 ? "wetland"
                                                : "grass";
        if (a.cover_class == 80)
            tiles[t].water.feature(3, {{"class", vstr("lake")}}, g.v);
        else
            tiles[t].landcover.feature(
                3, {{"class", vstr(cls)}, {"subclass", vstr(a.cover_class == 20 ? "scrub" : "")}}, g.v);
    }
    for (const auto& p : city.map.stations) {
        const Tile t = tile_at(merc, p[0], p[1]);
        if (tiles.count(t))
            tiles[t].poi.feature(1, {{"class", vstr("railway")}, {"subclass", vstr("station")}},
                                 GeomWriter().part(tile_points(merc, {p[0], p[1]}, t), false).v);
    }
    for (const auto& p : city.map.worship_points) {
        const Tile t = tile_at(merc, p[0], p[1]);
        if (tiles.count(t))
            tiles[t].poi.feature(1,
                                 {{"class", vstr("place_of_worship")},
                                  {"subclass", vstr("christian")},
                                  {"name", vstr("St. Mary Church")}},
                                 GeomWriter().part(tile_points(merc, {p[0], p[1]}, t), false).v);
    }
    // The imported buildings become outlines of the pack, the others map buildings.
    std::string features;
    char buf[96];
    for (const kvo::Building& b : city.map.buildings) {
        if (!b.outline || b.outline->rings.empty() || b.outline->rings[0].size() < 6) continue;
        const std::vector<float>& ring = b.outline->rings[0];
        if (b.imported) {
            std::snprintf(buf, sizeof buf, R"({"type":"Feature","properties":{"height":%.1f},)", b.height);
            features += buf;
            features += R"("geometry":{"type":"Polygon","coordinates":[[)";
            for (std::size_t i = 0; i <= ring.size(); i += 2) {
                const std::size_t k = i % ring.size();
                std::snprintf(buf, sizeof buf, "%s[%.7f,%.7f]", i ? "," : "", kvo::local_lon(origin, ring[k + 1]),
                              kvo::local_lat(origin, ring[k]));
                features += buf;
            }
            features += "]]}}\n";
            ++w.outlines;
            continue;
        }
        double cn = 0, ce = 0;
        b.outline->centroid(cn, ce);
        const Tile t = tile_at(merc, cn, ce);
        if (!tiles.count(t)) continue;
        tiles[t].building.feature(3,
                                  {{"render_height", vdouble(b.height)}, {"render_min_height", vdouble(b.min_height)}},
                                  GeomWriter().part(outer(tile_points(merc, ring, t)), true).v);
        ++w.map_buildings;
    }
    for (auto& [t, layers] : tiles) {
        const std::vector<std::uint8_t> bytes =
            zwtest::tile_of({layers.transportation.build(), layers.waterway.build(), layers.water.build(),
                             layers.landcover.build(), layers.building.build(), layers.poi.build()});
        kvo::write_cache_file(
            loader.vector_tile_path(14, static_cast<std::int32_t>(t.first), static_cast<std::int32_t>(t.second)),
            std::span<const std::uint8_t>(bytes));
        ++w.vector_tiles;
        w.vector_bytes += bytes.size();
    }
    // The pack of zoom-9 tile (268, 179), which holds the nine tiles.
    {
        const fs::path pack = loader.pack_path(268, 179);
        fs::create_directories(pack.parent_path());
        std::string error;
        kvo::write_building_pack(gzip(features), 268, 179, pack, nullptr, error);
    }

    // Map-service replies: each item in the cell of its first point, every
    // cell of the nine tiles answered.
    std::map<std::pair<int, int>, std::vector<std::string>> power, marks;
    const auto cell = [&](double n, double e) {
        return std::pair{static_cast<int>(std::floor(kvo::local_lat(origin, n) * 10)),
                         static_cast<int>(std::floor(kvo::local_lon(origin, e) * 10))};
    };
    const double half = grids.half();
    const double lines[3][4] = {{-0.95, -0.95, 0.95, 0.9}, {-0.97, 0.75, 0.97, 0.8}, {-0.85, -0.9, -0.8, 0.6}};
    for (int i = 0; i < 3; ++i) {
        std::vector<float> pts;
        for (int k = 0; k <= 20; ++k) {
            const double f = k / 20.0;
            pts.push_back(static_cast<float>(half * (lines[i][0] + (lines[i][2] - lines[i][0]) * f)));
            pts.push_back(static_cast<float>(half * (lines[i][1] + (lines[i][3] - lines[i][1]) * f)));
        }
        power[cell(pts[0], pts[1])].push_back(R"({"type":"way","id":)" + std::to_string(7000 + i) +
                                              R"(,"tags":{"power":"line","voltage":")" + (i == 2 ? "20000" : "110000") +
                                              R"(","cables":"3"},"geometry":)" + geometry_json(origin, pts) + "}");
    }
    static const char* const kinds[] = {"chimney", "cooling_tower", "water_tower", "storage_tank", "silo", "mast"};
    int id = 8000;
    for (const kvo::Landmark& lm : city.extras.landmarks) {
        std::snprintf(buf, sizeof buf, R"(,"tags":{"man_made":"%s","height":"%.0f"}})", kinds[lm.kind % 6], lm.height);
        marks[cell(lm.x, lm.y)].push_back(R"({"type":"node","id":)" + std::to_string(id++) + R"(,"lat":)" +
                                          std::to_string(kvo::local_lat(origin, lm.x)) + R"(,"lon":)" +
                                          std::to_string(kvo::local_lon(origin, lm.y)) + buf);
    }
    for (const kvo::LaneCount& lc : city.extras.lane_counts)
        marks[cell(lc.points[0], lc.points[1])].push_back(
            R"({"type":"way","id":)" + std::to_string(id++) + R"(,"tags":{"highway":"primary","lanes":")" +
            std::to_string(lc.lanes) + R"("},"geometry":)" + geometry_json(origin, lc.points) + "}");
    for (int la = 472; la <= 474; ++la)
        for (int lo = 84; lo <= 87; ++lo)
            for (auto* layer : {&power, &marks}) {
                std::string body = R"({"version":0.6,"elements":[)";
                const auto& items = (*layer)[{la, lo}];
                for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
                body += "]}";
                const fs::path p = fs::path(loader.source_cache_dir) / (layer == &power ? "power_lines" : "landmarks") /
                                   (std::to_string(la) + "_" + std::to_string(lo) + ".json");
                kvo::write_cache_file(p, body);
                ++w.replies;
            }
    return w;
}

// A scratch folder (removed at exit) holding the catalog, the warm caches
// and, in "data", the nine complete data tiles that a loader made from them.
// Sets XDG_CACHE_HOME to the folder, so loaders keep out of the user's cache.
struct CityData {
    fs::path dir;
    std::string catalog;
    CityInputs city;
    Written written;
    std::size_t tile_bytes = 0;  // of the nine tile files
};

inline char g_city_scratch[] = "/tmp/zw-city-tiles-XXXXXX";

inline const CityData& city_data() {
    static const CityData d = [] {
        CityData out;
        out.dir = mkdtemp(g_city_scratch);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(g_city_scratch, ec);
        });
        setenv("XDG_CACHE_HOME", (out.dir / "cache").c_str(), 1);
        fs::create_directories(out.dir / "data" / "maps");
        out.catalog = (out.dir / "data" / "maps" / "providers.json").string();
        kvo::write_cache_file(out.catalog, catalog_text());
        out.city = synthetic_city();
        kvo::WorldLoader maker(out.catalog, (out.dir / "sources").string());
        maker.data_dir = (out.dir / "data").string();
        out.written = write_city_sources(maker, out.city);
        for (const kvo::world_data::TileKey& key : keys()) {
            bool complete = false;
            std::string error;
            maker.get_tile(key, false, false, complete, error);
            if (!complete)
                std::fprintf(stderr, "city tile %s incomplete: %s\n", kvo::world_data::tile_name(key).c_str(),
                             error.c_str());
            out.tile_bytes += fs::file_size(maker.tile_path(key, false));
        }
        return out;
    }();
    return d;
}

// A loader over the city's caches and data tiles, its land-cover records
// filled, placed at the city's place.
inline std::unique_ptr<kvo::WorldLoader> city_loader() {
    const CityData& d = city_data();
    auto l = std::make_unique<kvo::WorldLoader>(d.catalog, (d.dir / "sources").string());
    l->data_dir = (d.dir / "data").string();
    l->origin = kvo::GeoPoint{kLat, kLon, 0.0};
    fill_cover(*l, d.city);
    return l;
}

}  // namespace zwtest::tile_city
