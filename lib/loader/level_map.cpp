/*
 * Turns the records of a level's data around a local point into the vector map, landmarks and
 * power lines of a world patch. Control runs from add_level_water through add to read, which
 * queries each layer in its own box of degrees and hands the records to small converters that
 * return nothing for a record the map does not draw. Coordinates become metres from the origin,
 * stored north first and east second, so x is north and y is east throughout. The map is applied
 * to the region first, and power lines are built last on a terrain made from that region.
 */
#include "loader/level_map.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>
#include <utility>

#include "loader/region_build.hpp"
#include "loader/world_loader.hpp"
#include "model/cover_class.hpp"
#include "model/feature_kinds.hpp"
#include "util/parallel.hpp"
#include "model/road_class.hpp"
#include "model/terrain.hpp"
#include "structures/power_set.hpp"

namespace kvo {

namespace level_map {

namespace {

namespace wf = world_format;

// Degrees to local metres with the longitude factor of the origin's latitude
// computed once; grouped as geo_to_local groups it, so the result is the same
// to the bit.
struct LocalFrame {
    GeoPoint origin;
    double lon_metres;

    explicit LocalFrame(const GeoPoint& o) : origin(o), lon_metres(kMetresPerDegree * std::cos(o.lat * kPi / 180.0)) {}
    double north(double lat) const { return (lat - origin.lat) * kMetresPerDegree; }
    double east(double lon) const { return (lon - origin.lon) * lon_metres; }
    // Inverse of north and east: metres back to degrees. The refine callback set in read depends
    // on these undoing the forward conversion with the same longitude factor.
    double lat(double north_m) const { return origin.lat + north_m / kMetresPerDegree; }
    double lon(double east_m) const { return origin.lon + east_m / lon_metres; }

    // Flat list of north, east pairs, so point i sits at 2i and 2i + 1. The difference from the
    // origin is taken in double and only the result is narrowed to float, which keeps precision
    // that degrees held as float would lose.
    std::vector<float> ring(const LevelData::Ring& points) const {
        std::vector<float> out;
        out.reserve(points.size() * 2);
        for (const auto& [la, lo] : points) {
            out.push_back(static_cast<float>(north(la)));
            out.push_back(static_cast<float>(east(lo)));
        }
        return out;
    }
    // The same conversion kept in double, for the steps that go on calculating with the points:
    // the water test and the ribbon of a wide river.
    std::vector<Point2> plane(const LevelData::Ring& points) const {
        std::vector<Point2> out;
        out.reserve(points.size());
        for (const auto& [la, lo] : points) out.push_back({north(la), east(lo)});
        return out;
    }
    Footprint footprint(const std::vector<LevelData::Ring>& rings) const {
        Footprint fp;
        fp.rings.reserve(rings.size());
        for (const auto& r : rings) fp.rings.push_back(ring(r));
        // Bounds are computed from the rings, so this has to follow the loop that fills them.
        fp.update_bounds();
        return fp;
    }
};

// The box of degrees between the points d metres south-west and north-east
// of a local point.
struct DegreeBox {
    double south, north, west, east;
};
// n and e are metres from the origin and d is half a side, so the box spans 2d metres each way
// around the point.
DegreeBox box_around(const GeoPoint& origin, double n, double e, double d) {
    const GeoPoint sw = geo_offset(origin, n - d, e - d);
    const GeoPoint ne = geo_offset(origin, n + d, e + d);
    return {sw.lat, ne.lat, sw.lon, ne.lon};
}

// A kind outside the unsigned 32-bit range gets an empty name instead of being wrapped onto some
// other kind. An empty name matches no group and no table entry, so callers need no separate
// check.
std::string_view name_of(std::int64_t kind) {
    if (kind < 0 || kind > static_cast<std::int64_t>(UINT32_MAX)) return {};
    return wf::kind_name(static_cast<std::uint32_t>(kind));
}

// The group itself ("rail") or one of its sub-kinds ("rail.tram").
bool in_group(std::string_view name, std::string_view group) {
    // The dot after the group is required, so "railway" would not count as part of "rail".
    return name == group ||
           (name.size() > group.size() && name.compare(0, group.size(), group) == 0 && name[group.size()] == '.');
}

// Roads with lanes: width per lane and without lanes, and the widths of a
// link and of an unpaved record.
struct LanedRoad {
    std::string_view name;
    double per_lane, base, link, unpaved;
};
// Widths are in metres. Each link width equals one lane plus the base, for example 3.75 + 3.0 =
// 6.75 for a motorway, so a ramp is as wide as a single-lane road of its rank.
constexpr LanedRoad kLanedRoads[] = {
    {"road.motorway", 3.75, 3.0, 6.75, 8.0}, {"road.trunk", 3.75, 3.0, 6.75, 8.0},
    {"road.primary", 3.5, 1.5, 5.0, 8.0},    {"road.secondary", 3.5, 1.0, 4.5, 8.0},
    {"road.tertiary", 3.25, 0.5, 3.75, 7.0},
};

// Lane count of a laned road: the record's, at most 7, and 2 when not given.
std::uint8_t lanes_of(std::uint8_t lanes) { return lanes == 0 ? 2 : std::min<std::uint8_t>(lanes, 7); }

// Class, width, lanes and one-way mark of a record of the road group; false
// for a kind the road table does not list.
bool road_row(const LevelData::Road& road, std::string_view name, RoadLine& line) {
    // A negative value also means one-way, but against the point order. Only the mark is set here;
    // road_line reverses the points afterwards.
    const bool oneway = road.oneway != 0;
    line.oneway = oneway ? 1 : 0;
    line.lanes = 0;
    double width = 0.0;
    const LanedRoad* laned = nullptr;
    for (const LanedRoad& r : kLanedRoads)
        if (r.name == name) laned = &r;
    if (laned) {
        // A ramp ignores the record's lane count and one-way value: it is one lane, one-way and
        // never of the main class.
        if (road.ramp) {
            line.road_class = road_class::paved;
            line.lanes = 1;
            line.oneway = 1;
            width = laned->link;
        } else {
            const std::uint8_t L = lanes_of(road.lanes);
            // The class follows from the width, not from the rank. A tertiary road with 2 lanes
            // gives 3.25 * 2 + 0.5 = 7.0 and is just main; with 1 lane it gives 3.75 and is paved.
            width = laned->per_lane * L + laned->base;
            line.road_class = width >= 7.0 ? road_class::main : road_class::paved;
            line.lanes = L;
        }
    } else if (name == "road" || name == "road.residential" || name == "road.unclassified" ||
               name == "road.living_street") {
        line.road_class = road_class::paved;
        width = oneway ? 4.5 : 5.5;
    } else if (name == "road.service") {
        line.road_class = road_class::paved;
        width = oneway ? 3.5 : 4.0;
    } else if (name == "road.track") {
        // A track counts as unpaved unless its record says surface 1, the reverse of the other
        // roads, which are paved unless it says 2.
        line.road_class = road.surface == 1 ? road_class::paved : road_class::unpaved;
        width = 3.0;
    } else {
        return false;
    }
    // Unpaved roads carry no lanes, whatever their rank.
    if (road.surface == 2) {
        line.road_class = road_class::unpaved;
        line.lanes = 0;
        // A ramp was marked one-way above whatever its record says; once unpaved it goes back to
        // the record's own value.
        line.oneway = oneway ? 1 : 0;
        if (laned) width = laned->unpaved;
    }
    line.width = static_cast<float>(width);
    return true;
}

}  // namespace

// ---- Water ----

WaterPolygons::WaterPolygons(std::vector<std::vector<Point2>> rings) {
    rings_.reserve(rings.size());
    for (auto& pts : rings) {
        if (pts.empty()) continue;
        // The bounds start inverted, so the first point replaces all four. Empty rings were
        // skipped before this, since their bounds would stay inverted.
        Ring r{std::move(pts), 1e300, -1e300, 1e300, -1e300};
        for (const Point2& p : r.points) {
            r.min_n = std::min(r.min_n, p.x);
            r.max_n = std::max(r.max_n, p.x);
            r.min_e = std::min(r.min_e, p.y);
            r.max_e = std::max(r.max_e, p.y);
        }
        rings_.push_back(std::move(r));
    }
}

// Even-odd test over all rings together: each edge crossed on the ray towards greater east flips
// the answer. A hole therefore needs no marking, because a point in it lies inside two rings and
// flips back to false.
bool WaterPolygons::inside(double north, double east) const {
    if (!std::isfinite(north) || !std::isfinite(east)) return false;
    bool in = false;
    for (const Ring& r : rings_) {
        // A point outside a ring's bounds crosses it an even number of times.
        if (north < r.min_n || north > r.max_n || east < r.min_e || east > r.max_e) continue;
        const std::vector<Point2>& p = r.points;
        // j starts at the last point, so the closing edge is tested whether or not the ring
        // repeats its first point. The strict comparison on both ends counts a shared vertex once
        // and rules out edges of constant north, which keeps the division below away from zero.
        for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
            if ((north < p[i].x) != (north < p[j].x) &&
                east < p[i].y + (north - p[i].x) * (p[j].y - p[i].y) / (p[j].x - p[i].x))
                in = !in;
        }
    }
    return in;
}

// True on water and also near it. It samples instead of measuring distance: 16 probes in eight
// directions, so a small pond lying between them goes unnoticed.
bool WaterPolygons::test(double north, double east) const {
    if (inside(north, east)) return true;
    static constexpr int kDirections[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    // The diagonal steps are not normalised, so those probes lie farther out: 1500 m on both axes
    // is about 2121 m away.
    for (const double d : {700.0, 1500.0})
        for (const auto& dir : kDirections)
            if (inside(north + d * dir[0], east + d * dir[1])) return true;
    return false;
}

WaterPolygons water_polygons(const std::vector<LevelData::Water>& records, const GeoPoint& origin) {
    const LocalFrame local(origin);
    std::vector<std::vector<Point2>> rings;
    for (const LevelData::Water& w : records) {
        // Only still water drawn as an area takes part in the test. Rivers and other kinds are
        // left out here, although add_water still draws them.
        if (!w.area) continue;
        const std::string_view name = name_of(w.kind);
        if (name != "water.lake" && name != "water.reservoir" && name != "water.pond") continue;
        // Rings of all records go into one flat list, outer rings and holes alike; the even-odd
        // rule in inside sorts them out.
        for (const LevelData::Ring& part : w.parts) rings.push_back(local.plane(part));
    }
    return WaterPolygons(std::move(rings));
}

void add_water(VectorMap& map, const std::vector<LevelData::Water>& records, const GeoPoint& origin) {
    const LocalFrame local(origin);
    for (const LevelData::Water& w : records) {
        if (w.area) {
            MapArea area{cover_class::water, {}};
            area.rings.reserve(w.parts.size());
            for (const LevelData::Ring& part : w.parts) area.rings.push_back(local.ring(part));
            map.areas.push_back(std::move(area));
            continue;
        }
        for (const LevelData::Ring& part : w.parts) {
            // Narrow watercourses stay lines, at least 2.5 m wide. Wider ones become water areas,
            // built by the ribbon below from half the width to each side.
            if (w.width <= kWidestWaterLine) {
                RoadLine line;
                line.road_class = road_class::waterway;
                line.width = std::max(2.5f, w.width);
                line.points = local.ring(part);
                // The same value road_line gives to lines that have no railway service code.
                line.track_kind = 8;
                map.lines.push_back(std::move(line));
                continue;
            }
            for (const std::vector<Point2>& ring : polyline_ribbon(local.plane(part), w.width * 0.5)) {
                std::vector<float> flat;
                flat.reserve(ring.size() * 2);
                for (const Point2& p : ring) {
                    flat.push_back(static_cast<float>(p.x));
                    flat.push_back(static_cast<float>(p.y));
                }
                // Every ribbon ring becomes an area of its own rather than a further ring of one
                // shared area.
                map.areas.push_back(MapArea{cover_class::water, {std::move(flat)}});
            }
        }
    }
}

// ---- Roads, buildings, ground areas, landmarks ----

std::optional<RoadLine> road_line(const LevelData::Road& road, const GeoPoint& origin) {
    if (road.tunnel) return std::nullopt;
    const std::string_view name = name_of(road.kind);
    RoadLine line;
    // Only railways keep a service code of their own.
    line.track_kind = 8;
    if (in_group(name, "rail")) {
        line.road_class = road_class::rail;
        if (name == "rail") {
            line.width = 3.6f;
            // Only the plain "rail" kind passes its service code on; sub-kinds such as "rail.tram"
            // keep the 8 set above.
            line.track_kind = road.service;
        } else {
            line.width = name == "rail.subway" ? 3.6f : 3.0f;
        }
    } else if (in_group(name, "path")) {
        line.road_class = road_class::path;
        if (road.width > 0)
            line.width = std::min(road.width, 4.0f);
        else
            line.width = name == "path.cycleway" ? 2.5f : 1.6f;
    } else if (in_group(name, "road") && (road.kind & 0xffff) <= 10) {
        if (!road_row(road, name, line)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The layer is raised to at least 1, so a bridge recorded on layer 0 still has a non-zero
    // bridge_layer. read relies on that to put it among the bridges instead of the lines.
    if (road.bridge) line.bridge_layer = static_cast<std::uint8_t>(std::clamp<int>(road.layer, 1, 5));
    const LocalFrame local(origin);
    line.points = local.ring(road.points);
    // A negative value means travel against the point order. Reversing the points lets the one-way
    // mark mean "along the points" everywhere.
    if (road.oneway < 0) {
        std::vector<float>& p = line.points;
        const std::size_t n = p.size() / 2;
        // North and east move together as a pair, so the layout survives. With three points only
        // the outer two are swapped and the middle one stays.
        for (std::size_t i = 0; i < n / 2; ++i) {
            std::swap(p[2 * i], p[2 * (n - 1 - i)]);
            std::swap(p[2 * i + 1], p[2 * (n - 1 - i) + 1]);
        }
    }
    return line;
}

std::optional<Building> building(const LevelData::BuildingShape& shape, const GeoPoint& origin) {
    auto fp = std::make_shared<Footprint>(LocalFrame(origin).footprint(shape.rings));
    const double area = fp->area();
    // Written as a negated range so that an area that is not a number is rejected too.
    if (!(area >= 4.0 && area <= 400000.0)) return std::nullopt;
    const std::string_view name = name_of(shape.kind);
    Building b;
    if (in_group(name, "building")) b.kind = static_cast<std::uint8_t>(shape.kind & 0xffff);
    double h;
    // Height comes from the first source that applies: a plausible recorded height, then the level
    // count (4 levels give 3.0 * 4 + 1.0 = 13 m), then the kind, then the footprint's area.
    if (shape.height > 1.0f && shape.height < 1000.0f)
        h = shape.height;
    else if (shape.levels > 0)
        h = 3.0 * shape.levels + 1.0;
    else if (name == "building.garage")
        h = 2.7;
    else if (name == "building.shed")
        h = 2.4;
    else if (name == "building.greenhouse")
        h = 3.5;
    else if (name == "building.roof")
        h = 4.5;
    else
        h = area < 60.0 ? 3.2 : (area < 250.0 ? 5.0 : 7.0);
    // A recorded lower edge is used only when it lies below the top, so the building keeps a
    // positive thickness.
    const double m = shape.min_height;
    double min_height = 0.0;
    if (m > 0.0 && m < h)
        min_height = m;
    else if (name == "building.roof" && h <= 12.0)
        min_height = std::min(h - 0.2, std::max(h - 0.4, 2.0));  // drawn as a thin roof slab
    b.outline = std::move(fp);
    b.height = static_cast<float>(h);
    b.min_height = static_cast<float>(min_height);
    b.imported = shape.from_pack ? 1 : 0;
    return b;
}

// Direction of the longest edge as a number from 0 to 7, in steps of 22.5 degrees counted from
// east towards north. Among equal edges the first wins, and fewer than two points give 0.
std::uint8_t parking_orientation(const std::vector<float>& ring) {
    const std::size_t n = ring.size() / 2;
    if (n < 2) return 0;
    double best = -1.0, dn = 0.0, de = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = (i + 1) % n;
        const double a = static_cast<double>(ring[2 * j]) - ring[2 * i];
        const double b = static_cast<double>(ring[2 * j + 1]) - ring[2 * i + 1];
        // Squared length is enough, as it is only compared.
        const double len = a * a + b * b;
        if (len > best) {
            best = len;
            dn = a;
            de = b;
        }
    }
    double angle = std::atan2(dn, de);
    // An edge has no front or back, so opposite directions are folded onto one half circle: -90
    // degrees becomes 90 and gives 4.
    if (angle < 0) angle += kPi;
    // Angles near 180 degrees round to 8, and the mask turns that into 0, the same direction as
    // east.
    return static_cast<std::uint8_t>(std::lround(8.0 * angle / kPi) & 7);
}

std::optional<GroundArea> ground_area(const LevelData::GroundShape& shape, const GeoPoint& origin) {
    const std::string_view name = name_of(shape.kind);
    GroundArea g;
    if (name == "paved_area.parking")
        g.ground_class = ground_class::parking;
    else if (name == "area.pitch")
        g.ground_class = ground_class::pitch;
    else if (name == "area.pool")
        g.ground_class = ground_class::pool;
    else
        return std::nullopt;
    g.footprint = LocalFrame(origin).footprint(shape.rings);
    const double area = g.footprint.area();
    if (!(area >= 6.0 && area <= 400000.0)) return std::nullopt;
    // For parking, aux is the orientation derived from the first ring; for a pitch or pool it is
    // the low three bits of the record's own value.
    g.aux = g.ground_class == ground_class::parking && !g.footprint.rings.empty()
                ? parking_orientation(g.footprint.rings[0])
                : static_cast<std::uint8_t>(shape.aux & 7);
    return g;
}

std::optional<Landmark> landmark(const LevelData::Structure& structure, const GeoPoint& origin) {
    struct Kind {
        std::string_view name;
        LandmarkKind kind;
    };
    // Towers and masts share one landmark kind. A structure whose name is not in this table gives
    // no landmark.
    static constexpr Kind kKinds[] = {
        {"structure.chimney", LandmarkKind::chimney},
        {"structure.cooling_tower", LandmarkKind::cooling_tower},
        {"structure.water_tower", LandmarkKind::water_tower},
        {"structure.tank", LandmarkKind::storage_tank},
        {"structure.silo", LandmarkKind::silo},
        {"structure.tower", LandmarkKind::mast},
        {"structure.mast", LandmarkKind::mast},
        {"structure.church", LandmarkKind::worship},
    };
    const std::string_view name = name_of(structure.kind);
    for (const Kind& k : kKinds) {
        if (k.name != name) continue;
        const LocalFrame local(origin);
        Landmark lm;
        lm.kind = static_cast<std::int32_t>(k.kind);
        lm.x = local.north(structure.lat);
        lm.y = local.east(structure.lon);
        lm.radius = structure.radius;
        lm.height = structure.height;
        lm.denomination = structure.denomination;
        lm.roof_colour = structure.roof_colour;
        return lm;
    }
    return std::nullopt;
}

// ---- The whole map ----

bool has_class_layers(const LevelData& level) { return !level.cls_levels.empty() || !level.cls_blocks.files.empty(); }

LevelMap read(const std::shared_ptr<const LevelData>& level, const GeoPoint& origin, double north, double east,
              int threads, StageTimer& timer) {
    LevelMap out;
    const LevelData& ld = *level;
    VectorMap& map = out.map;
    {
        // Lakes outside this box are unknown to the water test, so the reach has to cover the
        // points it will be asked about plus its farthest probe.
        const DegreeBox b = box_around(origin, north, east, kWaterTestReach);
        auto polygons = std::make_shared<const WaterPolygons>(
            water_polygons(ld.water(b.south, b.north, b.west, b.east, 1), origin));
        // The lambda holds the polygons by shared pointer, so they outlive this function and
        // copies of the lambda share one set.
        map.water_test = [polygons](double n, double e) { return polygons->test(n, e); };
    }
    // This box serves both drawn water and roads; the wide one further down serves buildings and
    // ground areas.
    const DegreeBox near = box_around(origin, north, east, kMapReach);
    add_water(map, ld.water(near.south, near.north, near.west, near.east, 0), origin);
    timer.lap("read: water");

    if (!ld.road_blocks.files.empty()) {
        for (const LevelData::Road& road : ld.roads(near.south, near.north, near.west, near.east)) {
            std::optional<RoadLine> line = road_line(road, origin);
            if (!line) continue;
            (line->bridge_layer != 0 ? map.bridges : map.lines).push_back(std::move(*line));
        }
    }
    timer.lap("read: roads");

    const DegreeBox wide = box_around(origin, north, east, kBuildingReach);
    if (!ld.bldg_blocks.files.empty()) {
        const std::vector<LevelData::BuildingShape> shapes = ld.buildings(wide.south, wide.north, wide.west, wide.east);
        timer.lap("read: buildings' cells");
        // One slot per record lets the threads write without a lock, since each row touches only
        // its own. Gathering the filled slots afterwards keeps the records' order, whatever the
        // number of threads.
        std::vector<std::optional<Building>> slots(shapes.size());
        const int rows = static_cast<int>(std::min<std::size_t>(shapes.size(), INT_MAX));
        parallel_rows(rows, threads, [&](int i) {
            const auto at = static_cast<std::size_t>(i);
            slots[at] = building(shapes[at], origin);
        });
        map.buildings.reserve(slots.size());
        for (auto& b : slots)
            if (b) map.buildings.push_back(std::move(*b));
    }
    timer.lap("read: buildings");

    if (!ld.grnd_blocks.files.empty()) {
        for (const LevelData::GroundShape& shape : ld.ground_areas(wide.south, wide.north, wide.west, wide.east))
            if (std::optional<GroundArea> g = ground_area(shape, origin)) map.ground_areas.push_back(std::move(*g));
    }

    // refine is set only together with this flag; without class layers it stays unset.
    out.class_grids = has_class_layers(ld);
    if (out.class_grids) {
        // Capturing the shared pointer keeps the level data alive for as long as refine is held,
        // even after the caller has let go of it.
        out.refine = [level, local = LocalFrame(origin)](double n, double e) {
            return level->cover_class(local.lat(n), local.lon(e));
        };
    }

    if (!ld.stru_blocks.files.empty()) {
        const DegreeBox b = box_around(origin, north, east, kLandmarkReach);
        for (const LevelData::Structure& s : ld.structures(b.south, b.north, b.west, b.east))
            if (std::optional<Landmark> lm = landmark(s, origin)) out.extras.landmarks.push_back(*lm);
    }
    timer.lap("read: ground areas, landmarks");
    return out;
}

// Reads the map around the point and applies it to the region. Without level data the region is
// left as it was.
void add(const WorldLoader& loader, WorldPatch& region, double north, double east, int threads) {
    if (!loader.level_data) return;
    StageTimer timer;
    const LevelData& ld = *loader.level_data;
    LevelMap m = read(loader.level_data, loader.origin, north, east, threads, timer);
    // The map and extras are moved out, but class_grids and refine are separate members and stay
    // valid for this call.
    apply_vector_map(region, std::move(m.map), std::move(m.extras), m.class_grids, -loader.reference_height, m.refine,
                     threads);
    timer.lap("apply (sum of the map: lines)");

    // From here on only power lines are handled; a level without them leaves region.power
    // untouched.
    if (ld.powr_blocks.files.empty()) return;
    const DegreeBox b = box_around(loader.origin, north, east, kMapReach);
    const std::vector<PowerWay> lines = ld.power_lines(b.south, b.north, b.west, b.east);
    if (lines.empty()) return;
    // Built after the map has been applied, so the power lines are placed on the region as that
    // step left it.
    const Terrain terrain(region.n0, region.e0, region.step, region.size, region.down);
    region.power =
        std::make_shared<const PowerSet>(PowerSet::build(lines, loader.origin, terrain, north, east, kPowerHalfSide));
}

}  // namespace level_map

void WorldLoader::add_level_water(WorldPatch& region, double north, double east) const {
    level_map::add(*this, region, north, east, env.worker_threads());
}

}  // namespace kvo
