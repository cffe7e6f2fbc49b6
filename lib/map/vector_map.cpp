/*
 * Turns the decoded layers of one map tile into lines, bridges, areas, buildings, platforms and
 * points in local metres, appended to a VectorMap, so repeated calls gather several tiles.
 * add_tile_features picks a path by layer name and geometry type. Lines get a style and are
 * clipped to the tile square, while a building piece is kept whole by the tile that holds its
 * centroid; both rules keep neighbouring tiles from adding the same thing twice. Areas and
 * platforms are projected without clipping.
 */
#include "map/vector_map.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include "model/cover_class.hpp"
#include "model/elevation.hpp"
#include "model/road_class.hpp"

namespace kvo {

namespace {

// Tile units to local metres for one tile and extent (inverse Web Mercator).
struct Projector {
    double n;
    double extent;
    double tile_x;
    double tile_y;
    double lat0;
    double lon0;
    // The cosine of the origin's latitude serves every point, so east distances have one scale
    // across all tiles that share an origin and their lines meet at the borders.
    double cos0;

    explicit Projector(const TileFrame& t)
        : n(std::ldexp(1.0, t.z)),
          extent(static_cast<double>(t.extent)),
          tile_x(t.x),
          tile_y(t.y),
          lat0(t.origin.lat),
          lon0(t.origin.lon),
          cos0(std::cos(t.origin.lat * kPi / 180.0)) {}

    // Appends north first, then east, the pair order used throughout. Tile y grows southwards: ty
    // = 0 gives about 85.05 degrees north and ty = n / 2 gives the equator. The origin is
    // subtracted in double, before the narrowing to float, so that small distances keep their
    // precision.
    void to_local(double px, double py, std::vector<float>& out) const {
        const double tx = tile_x + px / extent;
        const double ty = tile_y + py / extent;
        const double lat = std::atan(std::sinh(kPi * (1.0 - 2.0 * ty / n))) * 180.0 / kPi;
        const double lon = 360.0 * tx / n - 180.0;
        out.push_back(static_cast<float>((lat - lat0) * kMetresPerDegree));
        out.push_back(static_cast<float>((lon - lon0) * kMetresPerDegree * cos0));
    }
};

// Twice the signed area in tile units (positive for outer rings as the tile
// format orients them). Exact: coordinates are bounded by the decoder.
std::int64_t ring_area2(std::span<const TilePoint> r) {
    std::int64_t a = 0;
    const std::size_t n = r.size();
    for (std::size_t i = 0; i < n; ++i) {
        const TilePoint& p = r[i];
        // The last point joins back to the first, so the ring need not repeat it. The square
        // (0,0), (10,0), (10,10), (0,10) gives 200, twice its area, and the reverse order gives
        // -200.
        const TilePoint& q = r[i + 1 == n ? 0 : i + 1];
        a += std::int64_t(p.x) * q.y - std::int64_t(p.y) * q.x;
    }
    return a;
}

// ---------------------------------------------------------------------------
// Line class, width and flags.

struct LineStyle {
    std::uint8_t road_class = 0;
    float width = 0.0f;
    std::uint8_t lanes = 0;
    std::uint8_t oneway = 0;
    // Waterways and aeroways keep the default 0, which is also the value of a plain rail line, so
    // this field has meaning only together with road_class.
    std::uint8_t track_kind = 0;
};

// The surface is tested before the ramp flag, so an unpaved ramp gets the unpaved width and its
// own oneway value. A paved ramp is one lane and one-way whatever its oneway says. The result is
// true in each case, which lets line_style return the call directly.
bool style_main_road(const TileFeature& f, bool paved, float width, float ramp_width, float unpaved_width,
                     LineStyle& s) {
    const std::uint8_t ow = f.oneway != 0 ? 1 : 0;
    s.track_kind = 8;
    if (!paved) {
        s.road_class = road_class::unpaved;
        s.width = unpaved_width;
        s.oneway = ow;
    } else if (f.ramp) {
        s.road_class = road_class::paved;
        s.width = ramp_width;
        s.lanes = 1;
        s.oneway = 1;
    } else {
        s.road_class = road_class::main;
        s.width = width;
        s.lanes = 2;
        s.oneway = ow;
    }
    return true;
}

// Returns false for a line that is not to be drawn. The branches set just the fields that differ
// from the defaults, so the caller must pass a fresh LineStyle.
bool line_style(std::string_view layer, const TileFeature& f, LineStyle& s) {
    const std::string_view c = f.class_name;
    if (layer == "waterway") {
        s.road_class = road_class::waterway;
        s.width = c == "river" ? 8.0f : c == "canal" ? 5.0f : c == "stream" ? 2.5f : 1.5f;
        return true;
    }
    if (layer == "aeroway") {
        if (c == "runway") s.width = 30.0f;
        else if (c == "taxiway") s.width = 12.0f;
        else return false;
        s.road_class = road_class::paved;
        return true;
    }
    if (layer != "transportation") return false;
    if (c == "rail") {
        s.road_class = road_class::rail;
        s.width = 3.6f;
        const std::string_view sv = f.service;
        // A known service value decides first, and the subclass is consulted only without one: a
        // yard track gets 2 even when its subclass is "rail".
        s.track_kind = sv == "siding" ? 1 : sv == "yard" ? 2 : sv == "spur" ? 3 : sv == "crossover" ? 4
                       : f.subclass == "rail" ? 0 : 8;
        return true;
    }
    if (c == "transit") {
        // Transit lines with a negative layer are dropped here, in addition to the tunnel test in
        // add_tile_features.
        if (f.layer < 0) return false;
        s.road_class = road_class::rail;
        s.width = f.subclass == "subway" ? 3.6f : 3.0f;
        s.track_kind = 8;
        return true;
    }
    if (c == "path") {
        if (f.subclass == "platform") return false;
        s.road_class = road_class::path;
        s.width = f.subclass == "cycleway" || f.subclass == "pedestrian" ? 2.5f : 1.6f;
        s.track_kind = 8;
        return true;
    }
    // A missing surface counts as paved for these roads. Tracks take the opposite default further
    // down and are paved only when the surface says so.
    const bool paved = f.surface != "unpaved";
    // Both 1 and -1 become the flag 1; the direction of -1 is settled by add_lines, which has the
    // points reversed.
    const std::uint8_t ow = f.oneway != 0 ? 1 : 0;
    if (c == "motorway" || c == "trunk") return style_main_road(f, paved, 10.5f, 6.75f, 8.0f, s);
    if (c == "primary") return style_main_road(f, paved, 8.5f, 5.0f, 8.0f, s);
    if (c == "secondary" || c == "raceway") return style_main_road(f, paved, 8.0f, 4.5f, 8.0f, s);
    if (c == "tertiary") return style_main_road(f, paved, 7.0f, 3.75f, 7.0f, s);
    if (c == "minor" || c == "busway" || c == "service") {
        const bool service = c == "service";
        s.road_class = paved ? road_class::paved : road_class::unpaved;
        s.width = service ? (ow ? 3.5f : 4.0f) : (ow ? 4.5f : 5.5f);
        s.oneway = ow;
        s.track_kind = 8;
        return true;
    }
    if (c == "track") {
        s.road_class = f.surface == "paved" ? road_class::paved : road_class::unpaved;
        s.width = 3.0f;
        s.oneway = ow;
        s.track_kind = 8;
        return true;
    }
    return false;
}

// Clips one part to the tile square and files each kept piece as a line.
void add_line_part(std::span<const TilePoint> part, const Projector& proj, double extent,
                   const LineStyle& style, bool reverse, std::uint8_t bridge_layer,
                   std::vector<RoadLine>& out) {
    std::vector<double> piece;  // px, py, ... in tile units
    auto flush = [&] {
        // A piece needs two points, that is four numbers. The first kept segment also calls this
        // with an empty piece.
        if (piece.size() < 4) {
            piece.clear();
            return;
        }
        RoadLine line;
        line.road_class = style.road_class;
        line.width = style.width;
        line.lanes = style.lanes;
        line.oneway = style.oneway;
        line.bridge_layer = bridge_layer;
        line.track_kind = style.track_kind;
        line.points.reserve(piece.size());
        for (std::size_t i = 0; i + 1 < piece.size(); i += 2) proj.to_local(piece[i], piece[i + 1], line.points);
        // Reversing after the projection makes the points of a line tagged against its drawing
        // direction run the way of travel, so a plain one-way flag is enough.
        if (reverse) {
            const std::size_t m = line.points.size() / 2;
            for (std::size_t i = 0; i < m / 2; ++i) {
                std::swap(line.points[2 * i], line.points[2 * (m - 1 - i)]);
                std::swap(line.points[2 * i + 1], line.points[2 * (m - 1 - i) + 1]);
            }
        }
        out.push_back(std::move(line));
        piece.clear();
    };
    // True while the previous segment was kept right up to its end point, which is then already
    // the last point of the piece.
    bool prev_to_end = false;
    for (std::size_t i = 0; i + 1 < part.size(); ++i) {
        const double p0[2] = {double(part[i].x), double(part[i].y)};
        const double d[2] = {double(part[i + 1].x) - p0[0], double(part[i + 1].y) - p0[1]};
        double t0 = 0.0, t1 = 1.0;
        bool keep = true;
        // Narrows the kept part t0 to t1 of the segment by one axis at a time.
        for (int a = 0; a < 2 && keep; ++a) {
            if (d[a] == 0.0) {
                // A segment along an edge belongs to the tile only on the
                // edges 0, so that two neighbouring tiles never both keep it.
                keep = p0[a] >= 0.0 && p0[a] < extent;
            } else {
                // The parameters where the segment crosses the two edges. With extent 4096, going
                // from x = -100 to 300 gives 0.25 and 10.49, so t0 becomes 0.25 and t1 stays 1:
                // the kept part starts at x = 0.
                const double c0 = (0.0 - p0[a]) / d[a];
                const double c1 = (extent - p0[a]) / d[a];
                t0 = std::max(t0, std::min(c0, c1));
                t1 = std::min(t1, std::max(c0, c1));
            }
        }
        // An empty range means the segment misses the tile or merely touches it at a point. Either
        // way the next kept segment has to start a new piece.
        if (!keep || !(t0 < t1)) {
            prev_to_end = false;
            continue;
        }
        // Comparing with exactly 0.0 and 1.0 works because max and min leave the starting values
        // untouched when no edge cuts the segment. A continued piece gets just the new end point,
        // which avoids doubling the shared one.
        if (prev_to_end && t0 == 0.0) {
            piece.push_back(p0[0] + t1 * d[0]);
            piece.push_back(p0[1] + t1 * d[1]);
        } else {
            flush();
            piece.push_back(p0[0] + t0 * d[0]);
            piece.push_back(p0[1] + t0 * d[1]);
            piece.push_back(p0[0] + t1 * d[0]);
            piece.push_back(p0[1] + t1 * d[1]);
        }
        prev_to_end = t1 == 1.0;
    }
    flush();
}

// Styles one feature and files each of its parts separately, so a feature with several parts, or
// one that leaves the tile and returns, becomes several lines.
void add_lines(VectorMap& map, std::string_view layer, const TileFeature& f, const TileFrame& tile,
               const Projector& proj) {
    LineStyle style;
    if (!line_style(layer, f, style)) return;
    std::uint8_t bridge_layer = 0;
    std::vector<RoadLine>* out = &map.lines;
    if (layer == "transportation" && f.brunnel == "bridge") {
        // Bridges get a layer from 1 to 5, so 0 remains the mark of a line that is no bridge:
        // layer 0 or -1 becomes 1, and 7 becomes 5.
        bridge_layer = static_cast<std::uint8_t>(std::clamp(f.layer, 1, 5));
        out = &map.bridges;
    }
    const bool reverse = f.oneway < 0;
    for (const auto& part : f.rings)
        if (part.size() >= 2) add_line_part(part, proj, double(tile.extent), style, reverse, bridge_layer, *out);
}

// ---------------------------------------------------------------------------
// Places of worship.

constexpr std::string_view kChurchWords[] = {
    "Храм", "храм", "Собор", "собор", "Свят", "свят", "Церква", "Церковь", "церква", "церковь",
    "Костел", "Костёл", "Church", "Cathedral", "Chapel", "Каплиця", "Часовня", "Монастир", "монастир"};
// Matching is by exact bytes and so depends on case. Several entries therefore lack their first
// letter: "аптист" is found in both "Баптист" and "баптист".
constexpr std::string_view kChurchExclusions[] = {
    "вангел", "аптист", "овоапостол", "двентист", "Hillsong", "життя", "Життя", "ристиянськ", "ристианск",
    "Христа Спасителя ЄХБ", "Вефіл", "Дім", "Dream", "Baptist", "Bible", "Біблі", "Слово"};

// Needs at least one word from the first list and none from the second, so an exclusion outweighs
// any number of matches.
bool church_name(std::string_view name) {
    if (name.empty()) return false;
    bool word = false;
    for (auto w : kChurchWords)
        if (name.find(w) != std::string_view::npos) {
            word = true;
            break;
        }
    if (!word) return false;
    for (auto x : kChurchExclusions)
        if (name.find(x) != std::string_view::npos) return false;
    return true;
}

// Takes the first point of the first part, so a feature with several points yields one. p is left
// untouched when there is none.
bool first_point(const TileFeature& f, TilePoint& p) {
    if (f.rings.empty() || f.rings.front().empty()) return false;
    p = f.rings.front().front();
    return true;
}

void add_point(std::vector<std::array<float, 2>>& out, const TilePoint& p, const Projector& proj) {
    // The projector appends to a flat float vector, so a scratch one receives the north and east
    // pair.
    std::vector<float> ne;
    ne.reserve(2);
    proj.to_local(p.x, p.y, ne);
    out.push_back({ne[0], ne[1]});
}

// ---------------------------------------------------------------------------
// Areas and buildings.

std::uint8_t area_class(std::string_view layer, const TileFeature& f) {
    using namespace cover_class;
    const std::string_view c = f.class_name;
    // The layer is tested before the classes, so every water feature is settled here and the
    // checks below apply to the other layer.
    if (layer == "water") return c != "swimming_pool" && f.brunnel != "tunnel" ? water : none;
    if (c == "wood") return trees;
    if (c == "wetland") return wetland;
    if (c == "sand" || c == "rock") return bare;
    if (c == "ice") return snow;
    if (c == "farmland") return cropland;
    if (c == "grass") {
        const std::string_view s = f.subclass;
        if (s == "scrub" || s == "heath") return shrubs;
        // Parks, gardens and the like yield no area at all, while a grass feature with an unlisted
        // subclass still counts as grass.
        if (s == "park" || s == "allotments" || s == "garden" || s == "recreation_ground") return none;
        return grass;
    }
    return none;
}

void add_area(VectorMap& map, std::string_view layer, const TileFeature& f, const TileFrame& tile) {
    const std::uint8_t cls = area_class(layer, f);
    if (cls == cover_class::none) return;
    MapArea area;
    area.cover_class = cls;
    // Rings with fewer than three points enclose nothing and are skipped; the others keep their
    // order, and an area left without rings is not added.
    for (const auto& ring : f.rings)
        if (ring.size() >= 3) area.rings.push_back(ring_to_local(ring, tile));
    if (!area.rings.empty()) map.areas.push_back(std::move(area));
}

void add_buildings(VectorMap& map, const TileFeature& f, const TileFrame& tile) {
    const double h = f.render_height;
    // The tests are written in the negative so that a NaN height or minimum height is refused too.
    // A minimum equal to the height is refused as well, since nothing would stand between them.
    if (f.hide_3d || !(h > 1.0 && h <= 1000.0) || !(f.render_min_height < h)) return;
    std::vector<std::span<const TilePoint>> polygon;
    for (const std::span<const TilePoint> ring : f.rings) {
        if (ring.size() < 3) continue;
        const std::int64_t a = ring_area2(ring);
        // An outer ring closes the polygon gathered so far and starts the next; negative rings are
        // its holes. Rings signed +, -, + give one building with a hole and then a second one. A
        // ring of zero area is ignored.
        if (a > 0) {
            add_tile_building(map, polygon, f, tile);
            polygon.push_back(ring);
        } else if (a < 0) {
            polygon.push_back(ring);
        }
    }
    // No further outer ring follows the last polygon, so it is handed over here.
    add_tile_building(map, polygon, f, tile);
}

}  // namespace

std::vector<float> ring_to_local(std::span<const TilePoint> ring, const TileFrame& tile) {
    const Projector proj(tile);
    std::vector<float> out;
    out.reserve(ring.size() * 2);
    for (const TilePoint& p : ring) proj.to_local(p.x, p.y, out);
    return out;
}

// Consumes the polygon: it comes back empty even when the building is rejected, which
// add_buildings relies on to start the next one. An empty polygon is accepted and does nothing.
void add_tile_building(VectorMap& map, std::vector<std::span<const TilePoint>>& polygon,
                       const TileFeature& feature, const TileFrame& tile) {
    if (polygon.empty()) return;
    Footprint fp;
    fp.rings.reserve(polygon.size());
    for (const auto& ring : polygon) fp.rings.push_back(ring_to_local(ring, tile));
    polygon.clear();
    fp.update_bounds();
    double cn = 0.0, ce = 0.0;
    fp.centroid(cn, ce);
    double fx = 0.0, fy = 0.0;
    // Projects the centroid back to fractional tile numbers at the same zoom. A centroid at 100.7
    // belongs to tile 100, so the copy in tile 101 is dropped. A negative zoom is raised to 0
    // before the cast to unsigned.
    tile_xy(local_lat(tile.origin, cn), local_lon(tile.origin, ce), static_cast<unsigned>(std::max(tile.z, 0)), fx, fy);
    // The tile that holds the centroid of a piece keeps it.
    if (!std::isfinite(fx) || !std::isfinite(fy) || safe_floor_i64(fx) != tile.x || safe_floor_i64(fy) != tile.y)
        return;
    // Leaves out footprints under 4 square metres and those whose area is NaN. It has to come
    // before the move below, after which fp must no longer be read.
    if (!(fp.area() >= 4.0)) return;
    Building b;
    b.outline = std::make_shared<const Footprint>(std::move(fp));
    b.height = static_cast<float>(feature.render_height);
    b.min_height = static_cast<float>(std::max(feature.render_min_height, 0.0));
    map.buildings.push_back(std::move(b));
}

void add_tile_features(VectorMap& map, const GeoPoint& origin, int z, int x, int y,
                       const std::vector<TileLayer>& layers) {
    for (const TileLayer& layer : layers) {
        // The projector divides by the extent, so a layer with extent 0 cannot be placed.
        if (layer.features.empty() || layer.extent < 1) continue;
        const TileFrame tile{origin, z, x, y, layer.extent};
        // Built per layer, since each layer brings its own extent.
        const Projector proj(tile);
        const std::string_view name = layer.name;
        const bool area_layer = name == "landcover" || name == "water";
        for (const TileFeature& f : layer.features) {
            // Each named case ends in continue, so its features cannot fall through to the line
            // and area handling at the bottom.
            if (name == "building") {
                if (f.type == tile_geometry::polygon) add_buildings(map, f, tile);
                continue;
            }
            if (name == "poi") {
                TilePoint p;
                if (f.type != tile_geometry::point || !first_point(f, p)) continue;
                if (f.class_name == "railway") {
                    add_point(map.stations, p, proj);
                } else if (f.subclass == "christian" && church_name(f.name)) {
                    add_point(map.worship_points, p, proj);
                }
                continue;
            }
            // Platforms have class "path", so they must be caught before the general line branch.
            // Polygon outlines and open lines alike are stored as plain point lists, which is why
            // two points are enough.
            if (name == "transportation" && f.class_name == "path" && f.subclass == "platform" &&
                f.brunnel != "tunnel" && (f.type == tile_geometry::line || f.type == tile_geometry::polygon)) {
                for (const auto& part : f.rings)
                    if (part.size() >= 2) map.platforms.push_back(ring_to_local(part, tile));
                continue;
            }
            if (f.type == tile_geometry::line) {
                // Lines in the landcover and water layers are skipped, as are tunnels in every
                // layer.
                if (!area_layer && f.brunnel != "tunnel") add_lines(map, name, f, tile, proj);
                continue;
            }
            if (area_layer && f.type == tile_geometry::polygon) add_area(map, name, f, tile);
        }
    }
}

// Swapping with an empty temporary gives the memory back at once, whereas clear() would keep the
// capacity. The four kinds of vectors treated here end up empty and can be filled again.
void destroy_area_list(AreaList& list) {
    for (auto& fp : list.footprints) std::vector<std::vector<float>>().swap(fp.rings);
    std::vector<Footprint>().swap(list.footprints);
    std::vector<RoadLine>().swap(list.lines);
    std::vector<RoadLine>().swap(list.bridges);
}

}  // namespace kvo
