#pragma once
// A small level-data directory for the level-map and region-build tests,
// together with the tables of what its records must become. The map blocks
// are made by flatc from JSON over the checked-in schemas (an independent
// writer of the block format); heights and classes are grid cells written by
// the project's container writer.
//
// Layout in metres north and east of the origin (47.3977 N, 8.5456 E):
// - a lake n -3000..-1000, e -4000..-2000; a pond 40 m square around
//   (3000, 3000); a river area n -3000..-2500, e 3000..3500;
// - waterway lines from e -1000 to 1000: 30 m wide at n 1200, 31 m at n 1500,
//   1 m (a stream) at n 1800;
// - road record k from (2000 + 30 k, 200) to (2000 + 30 k, 300);
// - building k a rectangle centred on (2000 + 40 k, -1500), the last one
//   (700 m a side) centred on (-2000, 1000);
// - ground area k centred on (-500 - 40 k, 1500); structure k at
//   (-500 - 40 k, 2500);
// - one power line from (-3000, -4000) to (5000, 4000);
// - on request, a residential street from (1990, -1480) to (2900, -1480)
//   past the buildings' yards, so that street props are placed along it;
// - heights within a few metres of 450 m; classes 10 north of
//   the origin, 40 south of it, none more than 3000 m east of it.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/level_city.hpp"
#include "model/geo.hpp"
#include "model/level_blocks_cells.hpp"

namespace leveltest {

namespace wf = kvo::world_format;
using zwtest::level_city::BlockFrame;

inline const kvo::GeoPoint kOrigin{47.3977, 8.5456, 0.0};
inline const BlockFrame kFrame{47, 8, 4};

// Nearly flat, so that the water bodies are kept when the map stages level them.
inline double fixture_height(double lat, double lon) {
    return 450.0 + 40.0 * (lon - 8.5) + 0.5 * std::sin(lat * 900.0) + 0.5 * std::cos(lon * 700.0);
}
inline std::uint8_t fixture_class(double lat, double lon) {
    double n = 0, e = 0;
    kvo::geo_to_local(kOrigin, lat, lon, n, e);
    if (e > 3000.0) return 0;
    return n >= 0 ? 10 : 40;
}

// One road record and the line it must give (class 0: no line at all).
struct RoadRow {
    const char* what;
    std::uint32_t kind;
    std::uint8_t lanes;
    float width;
    std::uint8_t surface;
    std::int8_t oneway;
    std::int8_t layer;
    bool bridge, tunnel, ramp;
    std::uint8_t service;
    // The line:
    std::uint8_t cls;
    float out_width;
    std::uint8_t out_lanes, out_oneway, bridge_layer, track;
};
inline constexpr std::uint32_t kRoad = 0x00020000, kMotorway = 0x00020001, kTrunk = 0x00020002, kPrimary = 0x00020003,
                               kSecondary = 0x00020004, kTertiary = 0x00020005, kResidential = 0x00020006,
                               kService = 0x00020007, kTrack = 0x00020008, kUnclassified = 0x00020009,
                               kLiving = 0x0002000A;
// clang-format off
inline const RoadRow kRoads[] = {
    // what                         kind        ln  width s  dir lay  brg    tun    ramp   svc  cls width ln  ow bl trk
    {"rail keeps its service",      0x00030000, 0,  0.0f, 0, 0,  0,   false, false, false, 1,   4, 3.6f, 0, 0, 0, 1},
    {"subway",                      0x00030002, 0,  0.0f, 0, 1,  0,   false, false, false, 2,   4, 3.6f, 0, 0, 0, 8},
    {"tram",                        0x00030001, 0,  0.0f, 0, 0,  0,   false, false, false, 3,   4, 3.0f, 0, 0, 0, 8},
    {"footway without width",       0x00040001, 0,  0.0f, 0, 0,  0,   false, false, false, 0,   3, 1.6f, 0, 0, 0, 8},
    {"cycleway without width",      0x00040002, 0,  0.0f, 0, 0,  0,   false, false, false, 0,   3, 2.5f, 0, 0, 0, 8},
    {"path width capped",           0x00040000, 0,  6.0f, 0, 0,  0,   false, false, false, 0,   3, 4.0f, 0, 0, 0, 8},
    {"path width kept",             0x00040004, 0,  2.2f, 0, 1,  0,   false, false, false, 0,   3, 2.2f, 0, 0, 0, 8},
    {"motorway 0 lanes",            kMotorway,  0,  0.0f, 1, 0,  0,   false, false, false, 0,   8, 10.5f, 2, 0, 0, 8},
    {"motorway 1 lane",             kMotorway,  1,  0.0f, 1, 0,  0,   false, false, false, 0,   1, 6.75f, 1, 0, 0, 8},
    {"trunk 9 lanes one-way",       kTrunk,     9,  0.0f, 1, 1,  0,   false, false, false, 0,   8, 29.25f, 7, 1, 0, 8},
    {"primary 1 lane",              kPrimary,   1,  0.0f, 1, 0,  0,   false, false, false, 0,   1, 5.0f, 1, 0, 0, 8},
    {"primary 0 lanes",             kPrimary,   0,  0.0f, 1, 0,  0,   false, false, false, 0,   8, 8.5f, 2, 0, 0, 8},
    {"secondary 2 lanes",           kSecondary, 2,  0.0f, 1, 0,  0,   false, false, false, 0,   8, 8.0f, 2, 0, 0, 8},
    {"tertiary 2 lanes is 7 m",     kTertiary,  2,  0.0f, 1, 0,  0,   false, false, false, 0,   8, 7.0f, 2, 0, 0, 8},
    {"tertiary 1 lane",             kTertiary,  1,  0.0f, 1, 0,  0,   false, false, false, 0,   1, 3.75f, 1, 0, 0, 8},
    {"road one-way",                kRoad,      3,  0.0f, 1, 1,  0,   false, false, false, 0,   1, 4.5f, 0, 1, 0, 8},
    {"residential",                 kResidential, 0, 9.0f, 1, 0, 0,   false, false, false, 0,   1, 5.5f, 0, 0, 0, 8},
    {"unclassified against points", kUnclassified, 0, 0.0f, 1, -1, 0, false, false, false, 0,   1, 4.5f, 0, 1, 0, 8},
    {"living street",               kLiving,    0,  0.0f, 1, 0,  0,   false, false, false, 0,   1, 5.5f, 0, 0, 0, 8},
    {"service",                     kService,   0,  0.0f, 1, 0,  0,   false, false, false, 0,   1, 4.0f, 0, 0, 0, 8},
    {"service one-way",             kService,   0,  0.0f, 1, 1,  0,   false, false, false, 0,   1, 3.5f, 0, 1, 0, 8},
    {"track paved",                 kTrack,     0,  0.0f, 1, 0,  0,   false, false, false, 0,   1, 3.0f, 0, 0, 0, 8},
    {"track unknown surface",       kTrack,     0,  0.0f, 0, 1,  0,   false, false, false, 0,   2, 3.0f, 0, 1, 0, 8},
    {"motorway link",               kMotorway,  3,  0.0f, 1, 0,  0,   false, false, true,  0,   1, 6.75f, 1, 1, 0, 8},
    {"trunk link",                  kTrunk,     3,  0.0f, 1, 0,  0,   false, false, true,  0,   1, 6.75f, 1, 1, 0, 8},
    {"primary link",                kPrimary,   0,  0.0f, 1, 0,  0,   false, false, true,  0,   1, 5.0f, 1, 1, 0, 8},
    {"secondary link",              kSecondary, 0,  0.0f, 1, 0,  0,   false, false, true,  0,   1, 4.5f, 1, 1, 0, 8},
    {"tertiary link",               kTertiary,  0,  0.0f, 1, 0,  0,   false, false, true,  0,   1, 3.75f, 1, 1, 0, 8},
    {"unpaved motorway",            kMotorway,  4,  0.0f, 2, 0,  0,   false, false, false, 0,   2, 8.0f, 0, 0, 0, 8},
    {"unpaved secondary",           kSecondary, 2,  0.0f, 2, 1,  0,   false, false, false, 0,   2, 8.0f, 0, 1, 0, 8},
    {"unpaved tertiary",            kTertiary,  2,  0.0f, 2, 0,  0,   false, false, false, 0,   2, 7.0f, 0, 0, 0, 8},
    {"unpaved residential one-way", kResidential, 0, 0.0f, 2, 1, 0,   false, false, false, 0,   2, 4.5f, 0, 1, 0, 8},
    {"unpaved living street",       kLiving,    0,  0.0f, 2, 0,  0,   false, false, false, 0,   2, 5.5f, 0, 0, 0, 8},
    {"unpaved service",             kService,   0,  0.0f, 2, 0,  0,   false, false, false, 0,   2, 4.0f, 0, 0, 0, 8},
    {"unpaved track",               kTrack,     0,  0.0f, 2, 0,  0,   false, false, false, 0,   2, 3.0f, 0, 0, 0, 8},
    {"bridge layer 9",              kPrimary,   2,  0.0f, 1, 0,  9,   true,  false, false, 0,   8, 8.5f, 2, 0, 5, 8},
    {"bridge layer 0",              kResidential, 0, 0.0f, 1, 0, 0,   true,  false, false, 0,   1, 5.5f, 0, 0, 1, 8},
    {"bridge layer -2",             0x00030000, 0,  0.0f, 0, 0,  -2,  true,  false, false, 0,   4, 3.6f, 0, 0, 1, 0},
    {"layer without bridge mark",   kResidential, 0, 0.0f, 1, 0, 3,   false, false, false, 0,   1, 5.5f, 0, 0, 0, 8},
    {"tunnel skipped",              kPrimary,   2,  0.0f, 1, 0,  -1,  false, true,  false, 0,   0, 0.0f, 0, 0, 0, 0},
    {"water kind skipped",          0x00010004, 0,  5.0f, 0, 0,  0,   false, false, false, 0,   0, 0.0f, 0, 0, 0, 0},
};
// clang-format on
inline double road_north(std::size_t k) { return 2000.0 + 30.0 * static_cast<double>(k); }

// One building shape and the building it must give.
struct BuildingRow {
    const char* what;
    std::uint32_t kind;
    double side_n, side_e;  // rectangle, metres
    float height, min_height;
    std::uint8_t levels;
    bool pack;
    bool kept;
    float out_height, out_min;
    std::uint8_t out_kind;
};
inline constexpr std::uint32_t kHouse = 0x00070001, kGarage = 0x00070003, kShed = 0x00070004, kGreenhouse = 0x0007000A,
                               kRoof = 0x0007000B, kTemple = 0x0007000E;
// clang-format off
inline const BuildingRow kBuildings[] = {
    // what                          kind        n     e     h        min    lv pack  kept   h      min   kind
    {"height given",                 kHouse,     10,   10,   12.5f,   0.0f,  0, false, true, 12.5f, 0.0f, 1},
    {"height 1 is not given",        0x00070000, 10,   10,   1.0f,    0.0f,  0, false, true, 5.0f,  0.0f, 0},
    {"height 1000 is not given",     kHouse,     20,   15,   1000.0f, 0.0f,  0, false, true, 7.0f,  0.0f, 1},
    {"below 60 m2",                  kHouse,     5,    5,    0.0f,    0.0f,  0, false, true, 3.2f,  0.0f, 1},
    {"100 m2",                       0x00070007, 10,   10,   0.0f,    0.0f,  0, false, true, 5.0f,  0.0f, 7},
    {"4 levels",                     kHouse,     10,   10,   0.0f,    0.0f,  4, false, true, 13.0f, 0.0f, 1},
    {"levels before the kind",       kGarage,    5,    5,    0.0f,    0.0f,  2, false, true, 7.0f,  0.0f, 3},
    {"garage",                       kGarage,    5,    5,    0.0f,    0.0f,  0, false, true, 2.7f,  0.0f, 3},
    {"shed",                         kShed,      5,    5,    0.0f,    0.0f,  0, false, true, 2.4f,  0.0f, 4},
    {"greenhouse",                   kGreenhouse, 10,  10,   0.0f,    0.0f,  0, false, true, 3.5f,  0.0f, 10},
    {"roof default 4.5",             kRoof,      10,   10,   0.0f,    0.0f,  0, false, true, 4.5f,  4.1f, 11},
    {"roof slab 3 m",                kRoof,      10,   10,   3.0f,    0.0f,  0, false, true, 3.0f,  2.6f, 11},
    {"roof slab 2 m",                kRoof,      10,   10,   2.0f,    0.0f,  0, false, true, 2.0f,  1.8f, 11},
    {"roof 15 m",                    kRoof,      10,   10,   15.0f,   0.0f,  0, false, true, 15.0f, 0.0f, 11},
    {"roof minimum kept",            kRoof,      10,   10,   3.0f,    1.0f,  0, false, true, 3.0f,  1.0f, 11},
    {"minimum kept",                 kHouse,     10,   10,   10.0f,   2.0f,  0, false, true, 10.0f, 2.0f, 1},
    {"minimum not below the height", kHouse,     10,   10,   10.0f,   10.0f, 0, false, true, 10.0f, 0.0f, 1},
    {"from a pack",                  kHouse,     10,   10,   6.0f,    0.0f,  0, true,  true, 6.0f,  0.0f, 1},
    {"temple",                       kTemple,    10,   10,   8.0f,    0.0f,  0, false, true, 8.0f,  0.0f, 14},
    {"another group",                0x00090004, 10,   10,   0.0f,    0.0f,  0, false, true, 5.0f,  0.0f, 0},
    {"below 4 m2",                   kHouse,     1,    1,    5.0f,    0.0f,  0, false, false, 0, 0, 0},
    {"above 400000 m2",              kHouse,     700,  700,  5.0f,    0.0f,  0, false, false, 0, 0, 0},
};
// clang-format on
inline void building_centre(std::size_t k, double& n, double& e) {
    const bool huge = kBuildings[k].side_n > 100;
    n = huge ? -2000.0 : 2000.0 + 40.0 * static_cast<double>(k);
    e = huge ? 1000.0 : -1500.0;
}

// One ground-area record and the ground area it must give (class 0: none).
struct GroundRow {
    const char* what;
    std::uint32_t kind;
    double side_n, side_e;
    std::uint8_t aux;
    std::uint8_t cls, out_aux;
};
// clang-format off
inline const GroundRow kGround[] = {
    {"parking along north",  0x00050001, 30, 10, 5, 10, 4},
    {"parking along east",   0x00050001, 10, 30, 3, 10, 0},
    {"pitch",                0x00060013, 30, 20, 9, 11, 1},
    {"pool",                 0x00060014, 8,  4,  3, 12, 3},
    {"parking below 6 m2",   0x00050001, 2,  2,  0, 0,  0},
    {"square is no ground",  0x00050002, 20, 20, 0, 0,  0},
};
// clang-format on
inline double ground_north(std::size_t k) { return -500.0 - 40.0 * static_cast<double>(k); }

// One structure record and the landmark kind it must give (-1: none).
struct StructureRow {
    std::uint32_t kind;
    int landmark;
};
inline const StructureRow kStructures[] = {
    {0x00090002, 0}, {0x00090003, 1}, {0x00090006, 2}, {0x00090008, 3},  {0x00090009, 4},
    {0x00090004, 5}, {0x00090005, 5}, {0x0009000A, 6}, {0x00090001, -1}, {0x00090007, -1},
};
inline double structure_north(std::size_t k) { return -500.0 - 40.0 * static_cast<double>(k); }

// Water bodies of the fixture, metres: south, north, west, east.
struct Rect {
    double s, n, w, e;
};
inline constexpr Rect kLake{-3000, -1000, -4000, -2000};
inline constexpr Rect kPond{2980, 3020, 2980, 3020};
inline constexpr Rect kRiverArea{-3000, -2500, 3000, 3500};
struct WaterLine {
    std::uint32_t kind;
    double north;
    float width;
};
inline constexpr WaterLine kWaterLines[] = {
    {0x00010004, 1200, 30.0f}, {0x00010004, 1500, 31.0f}, {0x00010005, 1800, 1.0f}};

// Which layers a fixture holds besides heights and water.
struct Layers {
    bool classes = true;
    bool map = true;  // roads, buildings, ground areas, structures, power lines
    bool street = false;  // with the map, the street past the yards
};

namespace detail {

// Degrees of a local point.
inline std::pair<double, double> deg(double n, double e) {
    return {kvo::local_lat(kOrigin, n), kvo::local_lon(kOrigin, e)};
}

// "geometry": {...} of parts given in local metres, in the units of the cell
// of the first point; that cell is returned through `cell`.
inline std::string geometry(const std::vector<std::vector<std::pair<double, double>>>& parts, int type,
                            BlockFrame::Cell& cell) {
    const auto first = deg(parts[0][0].first, parts[0][0].second);
    cell = kFrame.cell(first.first, first.second);
    std::string pts, counts;
    for (const auto& part : parts) {
        wf::GridPoint prev{};
        bool head = true;
        for (const auto& [n, e] : part) {
            const auto d = deg(n, e);
            const wf::GridPoint p = kFrame.point(d.first, d.second, cell);
            const std::int64_t x = head ? p.x : std::int64_t{p.x} - prev.x, y = head ? p.y : std::int64_t{p.y} - prev.y;
            pts += (pts.empty() ? "" : ", ") + std::to_string(x) + ", " + std::to_string(y);
            prev = p;
            head = false;
        }
        counts += (counts.empty() ? "" : ", ") + std::to_string(part.size());
    }
    return "\"geometry\": {\"type\": " + std::to_string(type) + ", \"points\": [" + pts + "], \"parts\": [" + counts +
           "]}";
}

inline std::vector<std::pair<double, double>> rect(const Rect& r) {
    return {{r.s, r.w}, {r.s, r.e}, {r.n, r.e}, {r.n, r.w}};
}
inline std::vector<std::pair<double, double>> box(double n, double e, double side_n, double side_e) {
    return rect({n - side_n / 2, n + side_n / 2, e - side_e / 2, e + side_e / 2});
}

// Features of one layer per cell, as JSON objects.
using Cells = std::map<BlockFrame::Cell, std::vector<std::string>>;
inline void put(Cells& cells, const std::string& fields,
                const std::vector<std::vector<std::pair<double, double>>>& parts, int type) {
    BlockFrame::Cell cell;
    const std::string g = geometry(parts, type, cell);
    cells[cell].push_back("{" + fields + ", " + g + "}");
}
inline std::string num(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// The layer's block file, every cell made by flatc.
inline void write_layer(const std::filesystem::path& dir, const std::string& schema, const std::string& code,
                        const Cells& cells) {
    std::map<BlockFrame::Cell, wf::Bytes> bins;
    for (const auto& [cell, features] : cells) {
        std::string json = "{\"features\": [";
        for (std::size_t i = 0; i < features.size(); ++i) json += (i ? ",\n" : "\n") + features[i];
        json += "]}";
        bins[cell] = zwtest::blocks::flatc_binary(schema, json, schema);
    }
    zwtest::level_city::write_block(dir, kFrame, code, bins);
}

}  // namespace detail

// Writes the fixture into `dir`.
inline void write_fixture(const std::filesystem::path& dir, const Layers& layers = {}) {
    using namespace detail;
    namespace lc = zwtest::level_city;
    constexpr int kNodes = 128;
    lc::write_block(dir, kFrame, "HGT", lc::grid_cells(kFrame, 47.0, 47.99, 8.0, 8.99, kNodes, fixture_height, true),
                    wf::height_meta(0.1f, 0));
    if (layers.classes)
        lc::write_block(dir, kFrame, "CLS",
                        lc::grid_cells(kFrame, 47.0, 47.99, 8.0, 8.99, kNodes, fixture_class, false));

    Cells water;
    put(water, "\"id\": 1, \"kind\": 65538", {rect(kLake)}, 2);
    put(water, "\"id\": 2, \"kind\": 65544", {rect(kPond)}, 2);
    put(water, "\"id\": 3, \"kind\": 65539", {rect(kRiverArea)}, 2);
    for (const WaterLine& l : kWaterLines)
        put(water, "\"kind\": " + std::to_string(l.kind) + ", \"width\": " + num(l.width),
            {{{l.north, -1000.0}, {l.north, 0.0}, {l.north, 1000.0}}}, 0);
    write_layer(dir, "water", "WATR", water);
    if (!layers.map) return;

    Cells roads;
    for (std::size_t k = 0; k < std::size(kRoads); ++k) {
        const RoadRow& r = kRoads[k];
        put(roads,
            "\"id\": " + std::to_string(k + 1) + ", \"kind\": " + std::to_string(r.kind) + ", \"width\": " +
                num(r.width) + ", \"lanes\": " + std::to_string(r.lanes) + ", \"oneway\": " + std::to_string(r.oneway) +
                ", \"surface\": " + std::to_string(r.surface) + ", \"layer\": " + std::to_string(r.layer) +
                ", \"bridge\": " + (r.bridge ? "true" : "false") + ", \"tunnel\": " + (r.tunnel ? "true" : "false") +
                ", \"service\": " + std::to_string(r.service) + ", \"ramp\": " + (r.ramp ? "true" : "false"),
            {{{road_north(k), 200.0}, {road_north(k), 300.0}}}, 0);
    }
    if (layers.street)
        put(roads, "\"id\": " + std::to_string(std::size(kRoads) + 1) + ", \"kind\": " + std::to_string(kResidential) +
                       ", \"surface\": 1",
            {{{1990.0, -1480.0}, {2900.0, -1480.0}}}, 0);
    write_layer(dir, "roads", "ROAD", roads);

    Cells buildings;
    for (std::size_t k = 0; k < std::size(kBuildings); ++k) {
        const BuildingRow& b = kBuildings[k];
        double n, e;
        building_centre(k, n, e);
        const std::uint64_t id = (b.pack ? (std::uint64_t{4} << 56) : 0) + k + 1;
        put(buildings,
            "\"id\": " + std::to_string(id) + ", \"kind\": " + std::to_string(b.kind) + ", \"height\": " +
                num(b.height) + ", \"min_height\": " + num(b.min_height) + ", \"levels\": " + std::to_string(b.levels),
            {box(n, e, b.side_n, b.side_e)}, 0);
    }
    write_layer(dir, "buildings", "BLDG", buildings);

    Cells ground;
    for (std::size_t k = 0; k < std::size(kGround); ++k) {
        const GroundRow& g = kGround[k];
        put(ground,
            "\"id\": " + std::to_string(k + 1) + ", \"kind\": " + std::to_string(g.kind) +
                ", \"aux\": " + std::to_string(g.aux),
            {box(ground_north(k), 1500.0, g.side_n, g.side_e)}, 2);
    }
    write_layer(dir, "ground", "GRND", ground);

    Cells structures;
    for (std::size_t k = 0; k < std::size(kStructures); ++k)
        put(structures,
            "\"id\": " + std::to_string(k + 1) + ", \"kind\": " + std::to_string(kStructures[k].kind) +
                ", \"height\": " + num(50.0 + k) + ", \"radius\": " + num(1.0 + k) +
                ", \"denomination\": 1, \"roof_colour\": 4",
            {{{structure_north(k), 2500.0}}}, 0);
    write_layer(dir, "structures", "STRU", structures);

    Cells power;
    std::vector<std::pair<double, double>> line;
    for (int i = 0; i <= 20; ++i) line.emplace_back(-3000.0 + 400.0 * i, -4000.0 + 400.0 * i);
    put(power, "\"id\": 1, \"kind\": 524289, \"voltage\": 110000, \"cables\": 3", {line}, 0);
    write_layer(dir, "power", "POWR", power);
}

}  // namespace leveltest
