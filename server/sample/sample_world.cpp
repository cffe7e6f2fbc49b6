#include "server/sample/sample_world.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <unistd.h>

#include "buildings_generated.h"
#include "ground_generated.h"
#include "power_generated.h"
#include "roads_generated.h"
#include "structures_generated.h"
#include "water_generated.h"
#include "model/block_geometry.hpp"
#include "model/container.hpp"
#include "model/geo.hpp"
#include "model/grid_cells.hpp"
#include "model/noise.hpp"

namespace kvo::server::sample {

namespace fs = std::filesystem;
namespace wf = world_format;

namespace {

// Kinds of the map blocks' kind table (group << 16 | index).
constexpr std::uint32_t kRiver = 0x00010004, kPond = 0x00010008;
constexpr std::uint32_t kPrimary = 0x00020003, kResidential = 0x00020006, kTrack = 0x00020008;
constexpr std::uint32_t kRail = 0x00030000, kFootway = 0x00040001;
constexpr std::uint32_t kParking = 0x00050001, kPitch = 0x00060013;
constexpr std::uint32_t kHouse = 0x00070001, kBarn = 0x00070005, kChurchBuilding = 0x00070008;
constexpr std::uint32_t kPowerLine = 0x00080001;
constexpr std::uint32_t kMast = 0x00090005, kWaterTower = 0x00090006, kSilo = 0x00090009, kChurch = 0x0009000A;

// Land-cover classes of the class cells.
constexpr std::uint8_t kTrees = 10, kGrass = 30, kCropland = 40, kBuiltUp = 50, kWater = 80;

constexpr int kSouth = 47, kWest = 8;
// Detail cells: 16 a degree, rows 6..7 and columns 7..10 of the degree.
constexpr int kBlockCells = 16, kBlockNodes = 320;
constexpr int kBlockRow0 = 6, kBlockRow1 = 7, kBlockCol0 = 7, kBlockCol1 = 10;
// Coarse level cells over the whole degree.
constexpr int kLevelCells = 8, kLevelNodes = 64;
constexpr float kHeightScale = 0.1f;  // metres per stored unit

const GeoPoint kFrame{kOriginLat, kOriginLon, 0.0};

// ---- The landscape, in metres north and east of the frame's origin ----

// The river runs north, swinging east and west.
double river_east(double n) { return -2200.0 + 500.0 * std::sin(n / 2100.0 + 0.5); }

// The middle of the village: the example place.
struct Local {
    double n = 0.0, e = 0.0;
};
Local local_of(double lat, double lon) {
    Local p;
    geo_to_local(kFrame, lat, lon, p.n, p.e);
    return p;
}
const Local kVillage = local_of(kPlaceLat, kPlaceLon);

double smoothstep(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// 0 on the valley floor, 1 up on the hills.
double hill_share(double n, double e) { return smoothstep((std::fabs(e - river_east(n)) - 900.0) / 2600.0); }

double height_local(double n, double e) {
    const double d = std::fabs(e - river_east(n));
    const double hills = 70.0 * value_noise64(n / 2200.0, e / 2200.0, 1) +
                         25.0 * value_noise64(n / 700.0, e / 700.0, 2) + 6.0 * value_noise64(n / 180.0, e / 180.0, 3);
    const double floor = 405.0 - 0.002 * n + 3.0 * value_noise64(n / 400.0, e / 400.0, 4);
    const double s = hill_share(n, e);
    // The river bed lies a little below the floor.
    const double bed = 2.5 * std::max(0.0, 1.0 - d / 20.0);
    return floor + s * (90.0 + hills) - bed;
}

std::uint8_t cover_local(double n, double e) {
    const double d = std::fabs(e - river_east(n));
    if (d < 12.0) return kWater;
    const double village = std::hypot(n - kVillage.n, e - kVillage.e);
    if (village < 420.0 + 80.0 * value_noise64(n / 150.0, e / 150.0, 5)) return kBuiltUp;
    if (hill_share(n, e) > 0.45 || value_noise64(n / 900.0, e / 900.0, 7) > 0.8) return kTrees;
    // Fields of about 260 by 180 metres, most of them crops.
    const auto i = static_cast<std::int64_t>(std::floor(n / 260.0));
    const auto j = static_cast<std::int64_t>(std::floor(e / 180.0));
    return value_noise64_corner(i, j, 9) < 0.65 ? kCropland : kGrass;
}

// ---- Level and block cells ----

// Cells of `nodes` x `nodes` values, node (y, x) at the centre of its share
// of the cell: (y + 0.5) / nodes of the side north of the cell's south edge.
using CellBytes = std::map<std::pair<int, int>, wf::Bytes>;

CellBytes grid_cells(int cells_per_degree, int nodes, int row0, int row1, int col0, int col1, bool heights) {
    CellBytes out;
    const double side = 1.0 / cells_per_degree;
    for (int r = row0; r <= row1; ++r)
        for (int c = col0; c <= col1; ++c) {
            wf::HeightGrid hg{nodes, nodes, {}};
            wf::ClassGrid cg{nodes, nodes, {}};
            (heights ? hg.heights.reserve(static_cast<std::size_t>(nodes) * nodes)
                     : cg.classes.reserve(static_cast<std::size_t>(nodes) * nodes));
            for (int y = 0; y < nodes; ++y) {
                const double lat = kSouth + (r + (y + 0.5) / nodes) * side;
                for (int x = 0; x < nodes; ++x) {
                    const double lon = kWest + (c + (x + 0.5) / nodes) * side;
                    const Local p = local_of(lat, lon);
                    if (heights)
                        hg.heights.push_back(
                            static_cast<std::int32_t>(std::llround(height_local(p.n, p.e) / kHeightScale)));
                    else
                        cg.classes.push_back(cover_local(p.n, p.e));
                }
            }
            out[{r, c}] = heights ? wf::encode_heights(hg) : wf::encode_classes(cg);
        }
    return out;
}

void write_container(const fs::path& path, std::uint8_t kind, int cells_per_degree, const CellBytes& cells,
                     wf::Bytes meta) {
    wf::Container h;
    h.schema = 1;
    h.kind = kind;
    h.cells_per_degree = static_cast<std::uint8_t>(cells_per_degree);
    h.south = kSouth;
    h.west = kWest;
    h.rows = static_cast<std::uint16_t>(cells_per_degree);
    h.cols = static_cast<std::uint16_t>(cells_per_degree);
    h.meta = std::move(meta);
    wf::Writer w(std::move(h), 1, 9);
    for (const auto& [rc, bytes] : cells) w.put(rc.first, rc.second, bytes);
    fs::create_directories(path.parent_path());
    w.write_file(path);
}

// ---- Map blocks ----

using Points = std::vector<Local>;

// A map layer of the degree: one buffer in the degree's single cell, whose
// points are 2^-24 degree units from the degree's south-west corner.
struct Layer {
    flatbuffers::FlatBufferBuilder fbb{1 << 16};
    std::vector<flatbuffers::Offset<void>> features;

    flatbuffers::Offset<fb::Geometry> geometry(const std::vector<Points>& parts, std::uint8_t type) {
        wf::Geometry g;
        g.type = type;
        for (const Points& part : parts) {
            std::vector<wf::GridPoint> pts;
            pts.reserve(part.size());
            for (const Local& p : part) {
                const double lat = local_lat(kFrame, p.n), lon = local_lon(kFrame, p.e);
                pts.push_back({static_cast<std::int32_t>(std::llround((lon - kWest) * 0x1p24)),
                               static_cast<std::int32_t>(std::llround((lat - kSouth) * 0x1p24))});
            }
            g.parts.push_back(std::move(pts));
        }
        return flatbuffers::Offset<fb::Geometry>(wf::build_geometry(fbb, g).o);
    }

    template <class Root, class Feature, class Make>
    wf::Bytes finish(const char* ident, Make make_root) {
        const auto vec = fbb.CreateVector(features);
        const flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<Feature>>> typed(vec.o);
        fbb.Finish(make_root(fbb, typed), ident);
        return wf::Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    }
};

void write_block(const fs::path& dir, const std::string& code, wf::Bytes buffer) {
    write_container(dir / "blocks" / wf::cell_name(kSouth, kWest) / (code + ".zmb"), 2, 1, {{{0, 0}, std::move(buffer)}},
                    {});
}

// A line sampled every `step` metres of north from n0 to n1.
Points along_north(double n0, double n1, double step, const std::function<double(double)>& east_of) {
    Points out;
    for (double n = n0; n <= n1 + 1e-9; n += step) out.push_back({n, east_of(n)});
    return out;
}

Points straight(Local a, Local b, double step) {
    const double len = std::hypot(b.n - a.n, b.e - a.e);
    const int k = std::max(1, static_cast<int>(std::ceil(len / step)));
    Points out;
    for (int i = 0; i <= k; ++i) {
        const double t = static_cast<double>(i) / k;
        out.push_back({a.n + (b.n - a.n) * t, a.e + (b.e - a.e) * t});
    }
    return out;
}

// A rectangle of `length` along the heading (radians from north) by `width`,
// counter-clockwise seen from above, not closed.
Points rectangle(Local centre, double length, double width, double heading) {
    const double cn = std::cos(heading), ce = std::sin(heading);
    const double hl = length / 2, hw = width / 2;
    const double corners[4][2] = {{-hl, -hw}, {hl, -hw}, {hl, hw}, {-hl, hw}};
    Points out;
    for (const auto& c : corners) out.push_back({centre.n + c[0] * cn - c[1] * ce, centre.e + c[0] * ce + c[1] * cn});
    return out;
}

Points circle(Local centre, double radius, int count) {
    Points out;
    for (int i = 0; i < count; ++i) {
        const double a = 2.0 * kPi * i / count;
        out.push_back({centre.n + radius * std::cos(a), centre.e + radius * std::sin(a)});
    }
    return out;
}

double main_road_east(double n) { return river_east(n) - 450.0; }
double railway_east(double n) { return river_east(n) + 500.0; }

// The map's extent north and south: beyond the detail cells on both sides.
constexpr double kSouthEnd = -3000.0, kNorthEnd = 11000.0;

// Village streets: three running east and three running north.
constexpr double kStreetsEast[3] = {-150.0, 0.0, 150.0};  // north offsets of the east-running streets
constexpr double kStreetsNorth[3] = {-200.0, 0.0, 200.0};  // east offsets of the north-running streets
constexpr double kStreetHalfEast = 350.0, kStreetHalfNorth = 250.0;

struct Map {
    Layer water, roads, buildings, ground, structures, power;
    Written counts;
    std::uint64_t next_id = 1;

    void road(std::uint32_t kind, const Points& line, std::uint8_t lanes, std::uint8_t surface,
              std::uint8_t service = 8, float width = 0.0f) {
        roads.features.push_back(fb::CreateRoadFeature(roads.fbb, next_id++, kind, roads.geometry({line}, 0), width,
                                                       lanes, 0, surface, 0, false, false, service, false)
                                     .Union());
        ++counts.roads;
    }
    void building(std::uint32_t kind, const Points& ring, float height) {
        buildings.features.push_back(fb::CreateBuildingFeature(buildings.fbb, next_id++, kind,
                                                               buildings.geometry({ring}, 0), height, 0.0f, 0, 0)
                                         .Union());
        ++counts.buildings;
    }
    void structure(std::uint32_t kind, Local at, float height, float radius, std::uint8_t denomination = 0) {
        structures.features.push_back(fb::CreateStructureFeature(structures.fbb, next_id++, kind,
                                                                 structures.geometry({{at}}, 0), height, radius,
                                                                 denomination, -1)
                                          .Union());
        ++counts.structures;
    }
    void area(std::uint32_t kind, const Points& ring) {
        ground.features.push_back(
            fb::CreateGroundFeature(ground.fbb, next_id++, kind, ground.geometry({ring}, 2), 0).Union());
        ++counts.ground_areas;
    }
};

void lay_out(Map& m) {
    const Local v = kVillage;

    // Water: the river and a village pond.
    m.water.features.push_back(fb::CreateWaterFeature(m.water.fbb, m.next_id++, kRiver,
                                                      m.water.geometry({along_north(kSouthEnd, kNorthEnd, 100.0,
                                                                                    river_east)},
                                                                       0),
                                                      0, 18.0f)
                                   .Union());
    m.water.features.push_back(fb::CreateWaterFeature(m.water.fbb, m.next_id++, kPond,
                                                      m.water.geometry({circle({v.n - 260.0, v.e + 260.0}, 35.0, 20)},
                                                                       2),
                                                      0, 0.0f)
                                   .Union());
    m.counts.water = 2;

    // The main road and the railway along the valley, on either side of the river.
    m.road(kPrimary, along_north(kSouthEnd, kNorthEnd, 100.0, main_road_east), 2, 1);
    m.road(kRail, along_north(kSouthEnd, kNorthEnd, 100.0, railway_east), 0, 0, 0);

    // The village streets, and the street out to the main road.
    for (const double dn : kStreetsEast)
        m.road(kResidential, straight({v.n + dn, v.e - kStreetHalfEast}, {v.n + dn, v.e + kStreetHalfEast}, 50.0), 0,
               1);
    for (const double de : kStreetsNorth)
        m.road(kResidential,
               straight({v.n - kStreetHalfNorth, v.e + de}, {v.n + kStreetHalfNorth, v.e + de}, 50.0), 0, 1);
    m.road(kResidential, straight({v.n, v.e + kStreetHalfEast}, {v.n, main_road_east(v.n)}, 50.0), 0, 1);
    // Farm tracks into the fields and up the hill, a footpath to the pond.
    m.road(kTrack, straight({v.n + kStreetHalfNorth, v.e + 100.0}, {v.n + 2400.0, v.e + 100.0}, 50.0), 0, 2);
    m.road(kTrack, straight({v.n - 1200.0, v.e - 900.0}, {v.n - 1200.0, main_road_east(v.n - 1200.0)}, 50.0), 0, 2);
    m.road(kTrack, straight({v.n - kStreetHalfNorth, v.e - 200.0}, {v.n - 1200.0, v.e - 200.0}, 50.0), 0, 2);
    m.road(kFootway, straight({v.n - 150.0, v.e + 200.0}, {v.n - 220.0, v.e + 230.0}, 10.0), 0, 1, 8, 2.0f);

    // Houses on both sides of the east-running streets, clear of the crossings.
    for (const double dn : kStreetsEast)
        for (const int side : {-1, 1})
            for (double de = -kStreetHalfEast + 30.0; de <= kStreetHalfEast - 30.0; de += 40.0) {
                if (std::any_of(std::begin(kStreetsNorth), std::end(kStreetsNorth),
                                [&](double s) { return std::fabs(de - s) < 25.0; }))
                    continue;
                // The church and its square take the middle of the middle street's north side.
                if (dn == 0.0 && side == 1 && std::fabs(de - 100.0) < 60.0) continue;
                const Local at{v.n + dn + side * 17.0, v.e + de};
                const double shade = value_noise64_corner(static_cast<std::int64_t>(dn), static_cast<std::int64_t>(de * side), 11);
                m.building(kHouse, rectangle(at, 11.0 + 3.0 * shade, 9.0, 0.5 * kPi),
                           static_cast<float>(6.5 + 3.0 * shade));
            }
    const Local church{v.n + 40.0, v.e + 100.0};
    m.building(kChurchBuilding, rectangle(church, 28.0, 14.0, 0.5 * kPi), 12.0f);
    m.structure(kChurch, {church.n, church.e - 16.0}, 38.0f, 3.0f, 1);
    m.area(kParking, rectangle({v.n + 60.0, v.e + 160.0}, 20.0, 30.0, 0.0));
    m.area(kPitch, rectangle({v.n - 330.0, v.e - 120.0}, 100.0, 64.0, 0.5 * kPi));

    // Farms in the fields, each with a barn and a silo.
    const Local farms[] = {{v.n - 1150.0, v.e + 500.0}, {v.n + 1300.0, v.e + 140.0}, {v.n - 1250.0, v.e - 600.0}};
    for (const Local& f : farms) {
        m.building(kBarn, rectangle(f, 32.0, 16.0, 0.2), 9.0f);
        m.structure(kSilo, {f.n + 20.0, f.e + 14.0}, 18.0f, 4.0f);
    }

    // A water tower on the hill west of the village, a mast on a hill east of the river.
    m.structure(kWaterTower, {v.n + 600.0, v.e - 1600.0}, 30.0f, 6.0f);
    m.structure(kMast, {v.n - 1800.0, river_east(v.n - 1800.0) + 2600.0}, 80.0f, 2.0f);

    // A 110 kV line across the valley, a pylon every 300 m or so.
    const Points line = straight({-1500.0, -8000.0}, {8500.0, 1500.0}, 300.0);
    m.power.features.push_back(
        fb::CreatePowerFeature(m.power.fbb, m.next_id++, kPowerLine, m.power.geometry({line}, 0), 110000.0f, 3)
            .Union());
    m.counts.power_lines = 1;
}

std::string process_suffix() { return std::to_string(static_cast<long long>(::getpid())); }

}  // namespace

double ground_height(double lat, double lon) {
    const Local p = local_of(lat, lon);
    return height_local(p.n, p.e);
}

Written write_sample_world(const fs::path& dir) {
    const fs::path work = dir.parent_path() / (dir.filename().string() + ".part-" + process_suffix());
    fs::remove_all(work);
    fs::create_directories(work);

    const wf::Bytes height_meta = wf::height_meta(kHeightScale, 0);
    write_container(work / "level1" / "HGT.zmb", 1, kLevelCells,
                    grid_cells(kLevelCells, kLevelNodes, 0, kLevelCells - 1, 0, kLevelCells - 1, true), height_meta);
    write_container(work / "level1" / "CLS.zmb", 1, kLevelCells,
                    grid_cells(kLevelCells, kLevelNodes, 0, kLevelCells - 1, 0, kLevelCells - 1, false), {});
    const fs::path blocks = work / "blocks" / wf::cell_name(kSouth, kWest);
    write_container(blocks / "HGT.zmb", 2, kBlockCells,
                    grid_cells(kBlockCells, kBlockNodes, kBlockRow0, kBlockRow1, kBlockCol0, kBlockCol1, true),
                    height_meta);
    write_container(blocks / "CLS.zmb", 2, kBlockCells,
                    grid_cells(kBlockCells, kBlockNodes, kBlockRow0, kBlockRow1, kBlockCol0, kBlockCol1, false), {});

    Map m;
    lay_out(m);
    write_block(work, "WATR", m.water.finish<fb::WaterBlock, fb::WaterFeature>("WATR", [](auto& fbb, auto v) {
        return fb::CreateWaterBlock(fbb, v);
    }));
    write_block(work, "ROAD", m.roads.finish<fb::RoadBlock, fb::RoadFeature>("ROAD", [](auto& fbb, auto v) {
        return fb::CreateRoadBlock(fbb, v);
    }));
    write_block(work, "BLDG", m.buildings.finish<fb::BuildingBlock, fb::BuildingFeature>(
                                  "BLDG", [](auto& fbb, auto v) { return fb::CreateBuildingBlock(fbb, v); }));
    write_block(work, "GRND", m.ground.finish<fb::GroundBlock, fb::GroundFeature>("GRND", [](auto& fbb, auto v) {
        return fb::CreateGroundBlock(fbb, v);
    }));
    write_block(work, "STRU", m.structures.finish<fb::StructureBlock, fb::StructureFeature>(
                                  "STRU", [](auto& fbb, auto v) { return fb::CreateStructureBlock(fbb, v); }));
    write_block(work, "POWR", m.power.finish<fb::PowerBlock, fb::PowerFeature>("POWR", [](auto& fbb, auto v) {
        return fb::CreatePowerBlock(fbb, v);
    }));

    // The finished folder takes the old one's place.
    fs::remove_all(dir);
    fs::rename(work, dir);
    return m.counts;
}

}  // namespace kvo::server::sample
