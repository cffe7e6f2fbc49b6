#pragma once
// The synthetic city of the map-stage tests written as a level-data
// directory, so that the loader's level-data road (and what is built on it)
// can be run on a realistic load: heights and land-cover classes as detail
// block grids, the river, its centre lines and the lake as water features,
// every road, railway, path and bridge as a road record, the buildings, the
// parking lots, pitches and pools, the landmarks and churches as structures,
// and a few power lines, all in one degree's block files made with the
// project's container writer and the FlatBuffers tables of the map blocks.
// The city's land areas (woods, fields, parks) are not written: level data
// carry land cover as class grids, and those hold the city's coarse cover.
//
// Also the small pieces the tests share for writing block files of their
// own: the block frame (degrees to cell and grid point) and the block writer.
//
// The city is placed around `origin` with the session frame (111319.49 m per
// degree, the longitude scaled by the cosine of the origin's latitude), so a
// loader placed at `origin` sees the city's map where the city has it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "buildings_generated.h"
#include "ground_generated.h"
#include "power_generated.h"
#include "roads_generated.h"
#include "structures_generated.h"
#include "water_generated.h"
#include "testing/synthetic_city.hpp"
#include "model/block_geometry.hpp"
#include "model/container.hpp"
#include "model/geo.hpp"
#include "model/grid_cells.hpp"
#include "model/level_writer.hpp"

namespace zwtest::level_city {

namespace wf = kvo::world_format;

// One degree's block files, `cells_per_degree` cells a side.
struct BlockFrame {
    int south = 47;
    int west = 8;
    int cells_per_degree = 8;

    using Cell = std::pair<int, int>;  // row (from the south), column (from the west)

    // The cell holding a point, clamped to the degree.
    Cell cell(double lat, double lon) const {
        const int R = cells_per_degree;
        const auto at = [R](double v) { return std::clamp(static_cast<int>(std::floor(v * R)), 0, R - 1); };
        return {at(lat - south), at(lon - west)};
    }
    // A point in the units of cell `c` (2^-24 of its side from its south-west corner).
    wf::GridPoint point(double lat, double lon, Cell c) const {
        const double R = cells_per_degree;
        const double y = (lat - (south + c.first / R)) * R * 0x1p24;
        const double x = (lon - (west + c.second / R)) * R * 0x1p24;
        return {static_cast<std::int32_t>(std::llround(x)), static_cast<std::int32_t>(std::llround(y))};
    }
    std::vector<wf::GridPoint> points(const std::vector<std::pair<double, double>>& lat_lon, Cell c) const {
        std::vector<wf::GridPoint> out;
        out.reserve(lat_lon.size());
        for (const auto& [la, lo] : lat_lon) out.push_back(point(la, lo, c));
        return out;
    }
    std::string name() const {
        return wf::cell_name(static_cast<std::int16_t>(south), static_cast<std::int16_t>(west));
    }
};

// dir/blocks/<degree>/<code>.zmb holding the given cells.
inline std::filesystem::path write_block(const std::filesystem::path& dir, const BlockFrame& frame,
                                         const std::string& code, const std::map<BlockFrame::Cell, wf::Bytes>& cells,
                                         wf::Bytes meta = {}) {
    wf::LevelFile f;
    f.cells_per_degree = static_cast<std::uint8_t>(frame.cells_per_degree);
    f.south = static_cast<std::int16_t>(frame.south);
    f.west = static_cast<std::int16_t>(frame.west);
    f.rows = static_cast<std::uint16_t>(frame.cells_per_degree);
    f.cols = static_cast<std::uint16_t>(frame.cells_per_degree);
    f.meta = std::move(meta);
    f.codec = 2;
    const auto path = wf::block_file_path(dir, frame.south, frame.west, code);
    wf::write_level_file(path, f, cells);
    return path;
}

// Grid cells of `nodes` x `nodes` values over every block cell that the box
// touches; node (y, x) of a cell lies at its centre, (y + 0.5) / nodes of the
// cell's side north and (x + 0.5) / nodes east of its south-west corner.
template <class Value>
std::map<BlockFrame::Cell, wf::Bytes> grid_cells(const BlockFrame& frame, double south, double north, double west,
                                                 double east, int nodes, Value value, bool heights) {
    const auto lo = frame.cell(south, west), hi = frame.cell(north, east);
    const wf::CellRange range{frame.south, frame.west, frame.cells_per_degree, lo.first, hi.first, lo.second,
                              hi.second};
    if (heights)
        return wf::height_cells(range, nodes, [&](double lat, double lon) {
            return static_cast<std::int32_t>(std::lround(value(lat, lon) * 10.0));
        });
    return wf::class_cells(range, nodes,
                           [&](double lat, double lon) { return static_cast<std::uint8_t>(value(lat, lon)); });
}

struct Options {
    CityOptions city;                            // the city; its centre is metres from the origin
    kvo::GeoPoint origin{47.3977, 8.5456, 0.0};  // the session origin (latitude, longitude)
    double base_height = 400.0;                  // metres above sea of the city's height 0
    int cells_per_degree = 8;
    int grid_nodes = 512;  // height and class nodes a cell side
};

// What was written, feature by feature.
struct Written {
    std::size_t water = 0, roads = 0, buildings = 0, ground_areas = 0, structures = 0, power_lines = 0;
};

namespace detail {

// The kinds of the level data's kind table that the city uses.
constexpr std::uint32_t kLake = 0x00010002, kRiverArea = 0x00010003, kRiver = 0x00010004;
constexpr std::uint32_t kPrimary = 0x00020003, kResidential = 0x00020006, kTrack = 0x00020008;
constexpr std::uint32_t kRail = 0x00030000, kFootway = 0x00040001;
constexpr std::uint32_t kParking = 0x00050001, kPitch = 0x00060013, kPool = 0x00060014;
constexpr std::uint32_t kBuilding = 0x00070000, kPowerLine = 0x00080001;
constexpr std::uint32_t kStructures[7] = {0x00090002, 0x00090003, 0x00090006, 0x00090008,
                                          0x00090009, 0x00090005, 0x0009000A};

}  // namespace detail

// Writes the city into `dir` (blocks of one degree: HGT, CLS, WATR, ROAD,
// BLDG, GRND, STRU, POWR). std::runtime_error when the city does not fit in
// the degree of the origin.
inline Written write_level_city(const std::filesystem::path& dir, const Options& options = {}) {
    using namespace detail;
    namespace fb = kvo::fb;
    const CityInputs city = synthetic_city(options.city);
    const kvo::GeoPoint& origin = options.origin;
    const kvo::WorldPatch& region = city.region;
    const double half = (region.size - 1) * region.step / 2.0;
    const BlockFrame frame{static_cast<int>(std::floor(origin.lat)), static_cast<int>(std::floor(origin.lon)),
                           options.cells_per_degree};
    const auto lat_of = [&](double n) { return kvo::local_lat(origin, n); };
    const auto lon_of = [&](double e) { return kvo::local_lon(origin, e); };
    // The region and a margin for the readers' boxes and the heights' blending.
    const double reach = half + 1500.0;
    const double south = lat_of(region.n0 - reach), north = lat_of(region.n0 + reach);
    const double west = lon_of(region.e0 - reach), east = lon_of(region.e0 + reach);
    if (south < frame.south || north >= frame.south + 1 || west < frame.west || east >= frame.west + 1)
        throw std::runtime_error("level city: the city crosses a degree line");

    // Heights and classes from the city's grids: bilinear heights, the class of the nearest node.
    const auto grid_at = [&](double lat, double lon, double& r, double& c) {
        double n = 0, e = 0;
        kvo::geo_to_local(origin, lat, lon, n, e);
        r = std::clamp((n - (region.n0 - half)) / region.step, 0.0, region.size - 1.0);
        c = std::clamp((e - (region.e0 - half)) / region.step, 0.0, region.size - 1.0);
    };
    const auto height = [&](double lat, double lon) {
        double r, c;
        grid_at(lat, lon, r, c);
        const int r0 = std::min(static_cast<int>(r), region.size - 2),
                  c0 = std::min(static_cast<int>(c), region.size - 2);
        const double fr = r - r0, fc = c - c0;
        const auto up = [&](int rr, int cc) { return -region.down[static_cast<std::size_t>(rr) * region.size + cc]; };
        return options.base_height + (1 - fr) * ((1 - fc) * up(r0, c0) + fc * up(r0, c0 + 1)) +
               fr * ((1 - fc) * up(r0 + 1, c0) + fc * up(r0 + 1, c0 + 1));
    };
    const auto cls = [&](double lat, double lon) {
        double r, c;
        grid_at(lat, lon, r, c);
        return region.cover[static_cast<std::size_t>(std::lround(r)) * region.size + std::lround(c)];
    };
    write_block(dir, frame, "HGT", grid_cells(frame, south, north, west, east, options.grid_nodes, height, true),
                wf::height_meta(0.1f, 0));
    write_block(dir, frame, "CLS", grid_cells(frame, south, north, west, east, options.grid_nodes, cls, false));

    Written written;
    // Local points (north, east floats) to degrees.
    const auto degrees = [&](const std::vector<float>& pts) {
        std::vector<std::pair<double, double>> out;
        for (std::size_t i = 0; i + 1 < pts.size(); i += 2) out.emplace_back(lat_of(pts[i]), lon_of(pts[i + 1]));
        return out;
    };
    const auto geometry = [&](flatbuffers::FlatBufferBuilder& fbb, const std::vector<std::vector<float>>& parts,
                              BlockFrame::Cell cell, std::uint8_t type) {
        wf::Geometry g;
        g.type = type;
        for (const auto& p : parts) g.parts.push_back(frame.points(degrees(p), cell));
        return flatbuffers::Offset<fb::Geometry>(wf::build_geometry(fbb, g).o);
    };
    const auto cell_of = [&](const std::vector<float>& pts) { return frame.cell(lat_of(pts[0]), lon_of(pts[1])); };

    // Water: the water areas and the waterway lines.
    {
        wf::MapLayerWriter layer;
        for (const kvo::MapArea& a : city.map.areas) {
            if (a.cover_class != 80 || a.rings.empty()) continue;
            const auto cell = cell_of(a.rings[0]);
            auto& fbb = layer.at(cell);
            // The lake has an island; the river is one ring.
            const std::uint32_t kind = a.rings.size() > 1 ? kLake : kRiverArea;
            layer.add(cell,
                      fb::CreateWaterFeature(fbb, written.water + 1, kind, geometry(fbb, a.rings, cell, 2)).Union());
            ++written.water;
        }
        for (const kvo::RoadLine& l : city.map.lines) {
            if (l.road_class != kvo::road_class::waterway || l.points.size() < 4) continue;
            const auto cell = cell_of(l.points);
            auto& fbb = layer.at(cell);
            layer.add(cell, fb::CreateWaterFeature(fbb, written.water + 1, kRiver, geometry(fbb, {l.points}, cell, 0),
                                                   0, l.width)
                                .Union());
            ++written.water;
        }
        write_block(dir, frame, "WATR", layer.finish<fb::WaterFeature>("WATR", [](auto& fbb, auto vec) {
                        return fb::CreateWaterBlock(fbb, vec);
                    }));
    }

    // Roads, railways, paths and bridges: each line as the record that gives
    // it back (main roads primary with two lanes, streets residential, tracks
    // unpaved, paths footways, railways with their service).
    {
        wf::MapLayerWriter layer;
        const auto add = [&](const kvo::RoadLine& l, bool bridge) {
            if (l.points.size() < 4) return;
            std::uint32_t kind = kResidential;
            std::uint8_t lanes = 0, surface = 1;
            float width = 0.0f;
            switch (l.road_class) {
                case kvo::road_class::main:
                    kind = kPrimary;
                    lanes = 2;
                    break;
                case kvo::road_class::unpaved:
                    kind = kTrack;
                    surface = 2;
                    break;
                case kvo::road_class::path:
                    kind = kFootway;
                    width = l.width;
                    break;
                case kvo::road_class::rail:
                    kind = kRail;
                    break;
                case kvo::road_class::waterway:
                    return;  // written with the water
                default:
                    break;
            }
            const auto cell = cell_of(l.points);
            auto& fbb = layer.at(cell);
            const std::uint64_t id = written.roads + 1;
            layer.add(cell,
                      fb::CreateRoadFeature(fbb, id, kind, geometry(fbb, {l.points}, cell, 0), width, lanes, 0, surface,
                                            bridge ? 1 : 0, bridge, false, l.road_class == 4 ? l.track_kind : 8, false)
                          .Union());
            ++written.roads;
        };
        for (const kvo::RoadLine& l : city.map.lines) add(l, false);
        for (const kvo::RoadLine& l : city.map.bridges) add(l, true);
        write_block(dir, frame, "ROAD", layer.finish<fb::RoadFeature>("ROAD", [](auto& fbb, auto vec) {
                        return fb::CreateRoadBlock(fbb, vec);
                    }));
    }

    // Buildings; imported ones carry the pack mark in their id's top byte.
    {
        wf::MapLayerWriter layer;
        for (const kvo::Building& b : city.map.buildings) {
            if (!b.outline || b.outline->rings.empty() || b.outline->rings[0].size() < 6) continue;
            const auto cell = cell_of(b.outline->rings[0]);
            auto& fbb = layer.at(cell);
            const std::uint64_t id = (b.imported ? (std::uint64_t{4} << 56) : 0) + written.buildings + 1;
            layer.add(cell,
                      fb::CreateBuildingFeature(fbb, id, kBuilding | b.kind, geometry(fbb, b.outline->rings, cell, 0),
                                                b.height, b.min_height, 0, 0)
                          .Union());
            ++written.buildings;
        }
        write_block(dir, frame, "BLDG", layer.finish<fb::BuildingFeature>("BLDG", [](auto& fbb, auto vec) {
                        return fb::CreateBuildingBlock(fbb, vec);
                    }));
    }

    // Parking lots, pitches and pools.
    {
        wf::MapLayerWriter layer;
        for (const kvo::GroundArea& g : city.map.ground_areas) {
            const std::uint32_t kind = g.ground_class == 10 ? kParking : (g.ground_class == 11 ? kPitch : kPool);
            const auto cell = cell_of(g.footprint.rings[0]);
            auto& fbb = layer.at(cell);
            layer.add(cell, fb::CreateGroundFeature(fbb, written.ground_areas + 1, kind,
                                                    geometry(fbb, g.footprint.rings, cell, 2), g.aux)
                                .Union());
            ++written.ground_areas;
        }
        write_block(dir, frame, "GRND", layer.finish<fb::GroundFeature>("GRND", [](auto& fbb, auto vec) {
                        return fb::CreateGroundBlock(fbb, vec);
                    }));
    }

    // Landmarks and the churches of the worship points.
    {
        wf::MapLayerWriter layer;
        const auto add = [&](int kind, double n, double e, double h, double r, int denomination) {
            const std::vector<float> pos{static_cast<float>(n), static_cast<float>(e)};
            const auto cell = cell_of(pos);
            auto& fbb = layer.at(cell);
            layer.add(cell,
                      fb::CreateStructureFeature(fbb, written.structures + 1, kStructures[kind],
                                                 geometry(fbb, {pos}, cell, 0), static_cast<float>(h),
                                                 static_cast<float>(r), static_cast<std::uint8_t>(denomination), -1)
                          .Union());
            ++written.structures;
        };
        for (const kvo::Landmark& lm : city.extras.landmarks) add(lm.kind, lm.x, lm.y, lm.height, lm.radius, 0);
        for (const auto& p : city.map.worship_points) add(6, p[0], p[1], 0.0, 0.0, 1);
        write_block(dir, frame, "STRU", layer.finish<fb::StructureFeature>("STRU", [](auto& fbb, auto vec) {
                        return fb::CreateStructureBlock(fbb, vec);
                    }));
    }

    // Power lines: one across the region from south-west to north-east, one
    // north to south in the east, a minor one along the south.
    {
        wf::MapLayerWriter layer;
        struct Line {
            double n0, e0, n1, e1, voltage;
            std::uint8_t cables;
        };
        const Line lines[] = {{-0.95, -0.95, 0.95, 0.9, 380000, 6},
                              {-0.97, 0.75, 0.97, 0.8, 110000, 3},
                              {-0.85, -0.9, -0.8, 0.6, 20000, 3}};
        for (const Line& l : lines) {
            std::vector<float> pts;
            const double len = std::hypot(l.n1 - l.n0, l.e1 - l.e0) * half;
            const int spans = std::max(1, static_cast<int>(len / 320.0));
            for (int i = 0; i <= spans; ++i) {
                const double t = static_cast<double>(i) / spans;
                pts.push_back(static_cast<float>(region.n0 + half * (l.n0 + (l.n1 - l.n0) * t)));
                pts.push_back(static_cast<float>(region.e0 + half * (l.e0 + (l.e1 - l.e0) * t)));
            }
            const auto cell = cell_of(pts);
            auto& fbb = layer.at(cell);
            layer.add(cell,
                      fb::CreatePowerFeature(fbb, written.power_lines + 1, kPowerLine, geometry(fbb, {pts}, cell, 0),
                                             static_cast<float>(l.voltage), l.cables)
                          .Union());
            ++written.power_lines;
        }
        write_block(dir, frame, "POWR", layer.finish<fb::PowerFeature>("POWR", [](auto& fbb, auto vec) {
                        return fb::CreatePowerBlock(fbb, vec);
                    }));
    }
    return written;
}

}  // namespace zwtest::level_city
