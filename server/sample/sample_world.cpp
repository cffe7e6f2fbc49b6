#include "server/sample/sample_world.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

namespace kvo::server::sample {

namespace fs = std::filesystem;
namespace wf = world_format;

namespace {

constexpr int kSouth = 47, kWest = 8;
// Detail cells: 16 a degree, rows 6..7 and columns 7..10 of the degree.
constexpr int kBlockCells = 16, kBlockNodes = 320;
constexpr int kBlockRow0 = 6, kBlockRow1 = 7, kBlockCol0 = 7, kBlockCol1 = 10;
// Coarse level cells over the whole degree.
constexpr int kLevelCells = 8, kLevelNodes = 64;
constexpr float kHeightScale = 0.1f;  // metres per stored unit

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
                    if (heights)
                        hg.heights.push_back(
                            static_cast<std::int32_t>(std::llround(ground_height(lat, lon) / kHeightScale)));
                    else
                        cg.classes.push_back(ground_cover(lat, lon));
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
                const double lat = lat_of(p), lon = lon_of(p);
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

std::string process_suffix() { return std::to_string(static_cast<long long>(::getpid())); }

}  // namespace

Written write_sample_world(const fs::path& dir) { return write_sample_world(dir, sample_map()); }

Written write_sample_world(const fs::path& dir, const SampleMap& map) {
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

    Written counts;
    Layer water, roads, buildings, ground, structures, power;
    for (const WaterWay& w : map.water)
        water.features.push_back(fb::CreateWaterFeature(water.fbb, w.id, w.kind,
                                                        water.geometry({w.points}, w.area ? 2 : 0), 0, w.width)
                                     .Union());
    for (const Road& r : map.roads)
        roads.features.push_back(fb::CreateRoadFeature(roads.fbb, r.id, r.kind, roads.geometry({r.points}, 0),
                                                       r.width, r.lanes, 0, r.surface, 0, false, false, r.service,
                                                       false)
                                     .Union());
    for (const Outline& b : map.buildings)
        buildings.features.push_back(fb::CreateBuildingFeature(buildings.fbb, b.id, b.kind,
                                                               buildings.geometry({b.ring}, 0), b.height, 0.0f, 0, 0)
                                         .Union());
    for (const GroundArea& a : map.ground)
        ground.features.push_back(
            fb::CreateGroundFeature(ground.fbb, a.id, a.kind, ground.geometry({a.ring}, 2), 0).Union());
    for (const Structure& s : map.structures)
        structures.features.push_back(fb::CreateStructureFeature(structures.fbb, s.id, s.kind,
                                                                 structures.geometry({{s.at}}, 0), s.height,
                                                                 s.radius, s.denomination, -1)
                                          .Union());
    for (const PowerLine& p : map.power)
        power.features.push_back(
            fb::CreatePowerFeature(power.fbb, p.id, p.kind, power.geometry({p.points}, 0), p.voltage, p.cables)
                .Union());
    counts.water = map.water.size();
    counts.roads = map.roads.size();
    counts.buildings = map.buildings.size();
    counts.ground_areas = map.ground.size();
    counts.structures = map.structures.size();
    counts.power_lines = map.power.size();

    write_block(work, "WATR", water.finish<fb::WaterBlock, fb::WaterFeature>("WATR", [](auto& fbb, auto v) {
        return fb::CreateWaterBlock(fbb, v);
    }));
    write_block(work, "ROAD", roads.finish<fb::RoadBlock, fb::RoadFeature>("ROAD", [](auto& fbb, auto v) {
        return fb::CreateRoadBlock(fbb, v);
    }));
    write_block(work, "BLDG", buildings.finish<fb::BuildingBlock, fb::BuildingFeature>(
                                  "BLDG", [](auto& fbb, auto v) { return fb::CreateBuildingBlock(fbb, v); }));
    write_block(work, "GRND", ground.finish<fb::GroundBlock, fb::GroundFeature>("GRND", [](auto& fbb, auto v) {
        return fb::CreateGroundBlock(fbb, v);
    }));
    write_block(work, "STRU", structures.finish<fb::StructureBlock, fb::StructureFeature>(
                                  "STRU", [](auto& fbb, auto v) { return fb::CreateStructureBlock(fbb, v); }));
    write_block(work, "POWR", power.finish<fb::PowerBlock, fb::PowerFeature>("POWR", [](auto& fbb, auto v) {
        return fb::CreatePowerBlock(fbb, v);
    }));

    // The finished folder takes the old one's place.
    fs::remove_all(dir);
    fs::rename(work, dir);
    return counts;
}

}  // namespace kvo::server::sample
