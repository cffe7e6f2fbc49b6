/*
 * Turns the synthetic place into a level-data folder. The ground functions are sampled node by
 * node into height and class cells, while the map's features are serialised layer by layer into
 * FlatBuffers buffers. Both kinds of data end in the same container writer, which takes a set of
 * cells and a meta block. A layer takes all its features first and is finished once, since
 * finishing moves its buffer out. Everything is built in a work folder that replaces the target as
 * the last step, so an exception before that leaves the old folder as it was.
 */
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
#include "model/level_writer.hpp"

namespace kvo::server::sample {

namespace fs = std::filesystem;
namespace wf = world_format;

namespace {

constexpr int kSouth = 47, kWest = 8;
// Detail cells: 16 a degree, rows 6..7 and columns 7..10 of the degree.
constexpr int kBlockCells = 16, kBlockNodes = 320;
// Both ends are included, and rows count from the south, columns from the west: rows 6..7 span 47
// + 6/16 = 47.375 to 47 + 8/16 = 47.5, columns 7..10 span 8.4375 to 8.6875.
constexpr int kBlockRow0 = 6, kBlockRow1 = 7, kBlockCol0 = 7, kBlockCol1 = 10;
// Coarse level cells over the whole degree.
constexpr int kLevelCells = 8, kLevelNodes = 64;
// Used both to divide the heights and in the height files' meta, so the stored units and the scale
// written beside them stay matched.
constexpr float kHeightScale = 0.1f;  // metres per stored unit

// ---- Level and block cells ----

// Cells rows row0..row1, columns col0..col1 of the degree, node (y, x) at the
// centre of its share of the cell.
wf::LevelCells grid_cells(int cells_per_degree, int nodes, int row0, int row1, int col0, int col1, bool heights) {
    const wf::CellRange range{kSouth, kWest, cells_per_degree, row0, row1, col0, col1};
    if (heights)
        return wf::height_cells(range, nodes, [](double lat, double lon) {
            // Rounded to the nearest unit rather than cut: a ground of 405.07 m is stored as 4051.
            return static_cast<std::int32_t>(std::llround(ground_height(lat, lon) / kHeightScale));
        });
    return wf::class_cells(range, nodes, [](double lat, double lon) { return ground_cover(lat, lon); });
}

// The header's rows and columns give the grid of the whole degree, even when the cells cover just
// a part of it: the detail files declare 16 by 16 but are given rows 6..7 and columns 7..10. The
// count is narrowed to 8 bits, so it must stay at most 255.
void write_container(const fs::path& path, std::uint8_t kind, int cells_per_degree, const wf::LevelCells& cells,
                     wf::Bytes meta) {
    wf::LevelFile f;
    f.kind = kind;
    f.cells_per_degree = static_cast<std::uint8_t>(cells_per_degree);
    f.south = kSouth;
    f.west = kWest;
    f.rows = static_cast<std::uint16_t>(cells_per_degree);
    f.cols = static_cast<std::uint16_t>(cells_per_degree);
    f.meta = std::move(meta);
    f.level = 9;
    wf::write_level_file(path, f, cells);
}

// ---- Map blocks ----

// A map layer of the degree: one buffer in the degree's single cell, whose
// points are 2^-24 degree units from the degree's south-west corner.
struct Layer {
    wf::MapLayerWriter writer;
    // Bound to the writer's builder, so the writer has to stay declared above it. In a copied
    // Layer this reference would still point at the source's builder.
    flatbuffers::FlatBufferBuilder& fbb = writer.at({0, 0}, 1 << 16);

    void add(flatbuffers::Offset<void> feature) { writer.add({0, 0}, feature); }

    // Has to run before the feature's own table is begun, because FlatBuffers does not allow
    // nested building. Calling it as an argument of the Create function ensures that.
    flatbuffers::Offset<fb::Geometry> geometry(const std::vector<Points>& parts, std::uint8_t type) {
        wf::Geometry g;
        g.type = type;
        for (const Points& part : parts) {
            std::vector<wf::GridPoint> pts;
            pts.reserve(part.size());
            for (const Local& p : part) {
                const double lat = lat_of(p), lon = lon_of(p);
                // East comes first here, although Local holds north first. Longitude 8.56 gives
                // 0.56 * 2^24, rounded to 9395241; one unit of latitude is about 7 mm. Nothing is
                // clipped: a point west or south of the degree gets a negative value.
                pts.push_back({static_cast<std::int32_t>(std::llround((lon - kWest) * 0x1p24)),
                               static_cast<std::int32_t>(std::llround((lat - kSouth) * 0x1p24))});
            }
            g.parts.push_back(std::move(pts));
        }
        return flatbuffers::Offset<fb::Geometry>(wf::build_geometry(fbb, g).o);
    }

    template <class Feature, class Make>
    wf::Bytes finish(const char* ident, Make make_root) {
        // Returned by value, so the bytes are moved out before the temporary result that holds
        // them is destroyed.
        return std::move(writer.finish<Feature>(ident, make_root).at({0, 0}));
    }
};

void write_block(const fs::path& dir, const std::string& code, wf::Bytes buffer) {
    write_container(wf::block_file_path(dir, kSouth, kWest, code), 2, 1, {{{0, 0}, std::move(buffer)}}, {});
}

// Keeps the work folders of two processes that write the same target at once apart.
std::string process_suffix() { return std::to_string(static_cast<long long>(::getpid())); }

}  // namespace

Written write_sample_world(const fs::path& dir) { return write_sample_world(dir, sample_map()); }

// The given map changes the map blocks alone; the height and class files still come from
// ground_height and ground_cover.
Written write_sample_world(const fs::path& dir, const SampleMap& map) {
    // A sibling of the target, so that the final rename normally stays within one file system.
    const fs::path work = dir.parent_path() / (dir.filename().string() + ".part-" + process_suffix());
    fs::remove_all(work);
    fs::create_directories(work);

    const wf::Bytes height_meta = wf::height_meta(kHeightScale, 0);
    write_container(work / "level1" / "HGT.zmb", 1, kLevelCells,
                    grid_cells(kLevelCells, kLevelNodes, 0, kLevelCells - 1, 0, kLevelCells - 1, true), height_meta);
    write_container(work / "level1" / "CLS.zmb", 1, kLevelCells,
                    grid_cells(kLevelCells, kLevelNodes, 0, kLevelCells - 1, 0, kLevelCells - 1, false), {});
    const fs::path blocks = work / "blocks" / wf::cell_name(kSouth, kWest);
    // 16 cells of 320 nodes make 5120 nodes a degree, about 22 m apart going north, ten times as
    // dense as the coarse level's 8 * 64 = 512.
    write_container(blocks / "HGT.zmb", 2, kBlockCells,
                    grid_cells(kBlockCells, kBlockNodes, kBlockRow0, kBlockRow1, kBlockCol0, kBlockCol1, true),
                    height_meta);
    write_container(blocks / "CLS.zmb", 2, kBlockCells,
                    grid_cells(kBlockCells, kBlockNodes, kBlockRow0, kBlockRow1, kBlockCol0, kBlockCol1, false), {});

    Written counts;
    // Each layer has its own builder, and an offset is valid only in the builder that made it, so
    // a feature and its geometry must use the same layer.
    Layer water, roads, buildings, ground, structures, power;
    for (const WaterWay& w : map.water)
        water.add(
            fb::CreateWaterFeature(water.fbb, w.id, w.kind, water.geometry({w.points}, w.area ? 2 : 0), 0, w.width)
                .Union());
    for (const Road& r : map.roads)
        roads.add(fb::CreateRoadFeature(roads.fbb, r.id, r.kind, roads.geometry({r.points}, 0), r.width, r.lanes, 0,
                                        r.surface, 0, false, false, r.service, false)
                      .Union());
    for (const Outline& b : map.buildings)
        buildings.add(fb::CreateBuildingFeature(buildings.fbb, b.id, b.kind, buildings.geometry({b.ring}, 0), b.height,
                                                0.0f, 0, 0)
                          .Union());
    for (const GroundArea& a : map.ground)
        ground.add(fb::CreateGroundFeature(ground.fbb, a.id, a.kind, ground.geometry({a.ring}, 2), 0).Union());
    // A structure is a single position, passed as one part with one point.
    for (const Structure& s : map.structures)
        structures.add(fb::CreateStructureFeature(structures.fbb, s.id, s.kind, structures.geometry({{s.at}}, 0),
                                                  s.height, s.radius, s.denomination, -1)
                           .Union());
    for (const PowerLine& p : map.power)
        power.add(fb::CreatePowerFeature(power.fbb, p.id, p.kind, power.geometry({p.points}, 0), p.voltage, p.cables)
                      .Union());
    counts.water = map.water.size();
    counts.roads = map.roads.size();
    counts.buildings = map.buildings.size();
    counts.ground_areas = map.ground.size();
    counts.structures = map.structures.size();
    counts.power_lines = map.power.size();

    write_block(work, "WATR", water.finish<fb::WaterFeature>("WATR", [](auto& fbb, auto v) {
        return fb::CreateWaterBlock(fbb, v);
    }));
    write_block(work, "ROAD", roads.finish<fb::RoadFeature>("ROAD", [](auto& fbb, auto v) {
        return fb::CreateRoadBlock(fbb, v);
    }));
    write_block(work, "BLDG", buildings.finish<fb::BuildingFeature>(
                                  "BLDG", [](auto& fbb, auto v) { return fb::CreateBuildingBlock(fbb, v); }));
    write_block(work, "GRND", ground.finish<fb::GroundFeature>("GRND", [](auto& fbb, auto v) {
        return fb::CreateGroundBlock(fbb, v);
    }));
    write_block(work, "STRU", structures.finish<fb::StructureFeature>(
                                  "STRU", [](auto& fbb, auto v) { return fb::CreateStructureBlock(fbb, v); }));
    write_block(work, "POWR", power.finish<fb::PowerFeature>("POWR", [](auto& fbb, auto v) {
        return fb::CreatePowerBlock(fbb, v);
    }));

    // The finished folder takes the old one's place.
    fs::remove_all(dir);
    // The old folder has to be gone by now, as a rename onto a folder that still holds files
    // fails.
    fs::rename(work, dir);
    return counts;
}

}  // namespace kvo::server::sample
