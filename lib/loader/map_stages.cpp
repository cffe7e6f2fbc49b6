#include "loader/map_stages.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "loader/map_order.hpp"
#include "loader/map_raster.hpp"
#include "map/clear_roads.hpp"
#include "map/lanes.hpp"
#include "map/road_map.hpp"
#include "map/roundabouts.hpp"
#include "map/sidewalks.hpp"
#include "map/water_level.hpp"
#include "model/cover_class.hpp"
#include "model/road_class.hpp"
#include "util/parallel.hpp"
#include "util/stage_timer.hpp"
#include "model/terrain.hpp"
#include "nature/street_props.hpp"
#include "structures/landmark_buildings.hpp"
#include "structures/structure_set.hpp"

namespace kvo {

namespace {

// The region square, centre +- half side.
struct Square {
    double south, north, west, east;
};

void check_region(const WorldPatch& region) {
    const auto n = static_cast<std::uint64_t>(region.size);
    if (region.size < 2 || !(region.step > 0) || region.down.size() != n * n)
        throw std::invalid_argument("terrain patch: need size >= 2, step > 0 and size*size heights");
    if (!std::isfinite(region.n0) || !std::isfinite(region.e0) || !std::isfinite(region.step))
        throw std::invalid_argument("map stages: region centre and step must be finite");
}

// Marks the coarse cells (R, C), R and C in 1..n-3, whose 4 x 4 neighbourhood
// (rows R-1..R+2, columns C-1..C+2) holds a class other than their own.
std::vector<std::uint8_t> mixed_neighbourhoods(const std::vector<std::uint8_t>& coarse, std::int64_t n, int threads) {
    std::vector<std::uint8_t> mixed(static_cast<std::size_t>(n * n), 0);
    parallel_rows(static_cast<int>(n - 3), threads, [&](int row) {
        const std::int64_t R = row + 1;
        for (std::int64_t C = 1; C <= n - 3; ++C) {
            const std::uint8_t own = coarse[static_cast<std::size_t>(R * n + C)];
            bool differs = false;
            for (std::int64_t r = R - 1; r <= R + 2 && !differs; ++r)
                for (std::int64_t c = C - 1; c <= C + 2; ++c)
                    if (coarse[static_cast<std::size_t>(r * n + c)] != own) {
                        differs = true;
                        break;
                    }
            mixed[static_cast<std::size_t>(R * n + C)] = differs ? 1 : 0;
        }
    });
    return mixed;
}

// Stage 1: the coarse cover read through the region's blended query at every
// fine cell, refined where the coarse neighbourhood is mixed.
void fine_cover(const WorldPatch& region, CoverRaster& raster, const CoverRefinement& refine, int threads) {
    if (region.cover.empty()) return;
    const std::int64_t n = region.size, N = raster.size;
    const bool refining =
        static_cast<bool>(refine) && n >= 4 && region.cover.size() == static_cast<std::uint64_t>(n * n);
    const std::vector<std::uint8_t> mixed =
        refining ? mixed_neighbourhoods(region.cover, n, threads) : std::vector<std::uint8_t>{};
    parallel_rows(static_cast<int>(N), threads, [&](int r) {
        const double north = raster.south + r * raster.cell;
        std::uint8_t* row = raster.cells.data() + static_cast<std::int64_t>(r) * N;
        const std::int64_t R = refining ? std::clamp<std::int64_t>(r / 3, 1, n - 3) : 0;
        for (std::int64_t c = 0; c < N; ++c) {
            const double east = raster.west + static_cast<double>(c) * raster.cell;
            std::uint8_t cls = region.cover_at(east, -north);
            if (refining && mixed[static_cast<std::size_t>(R * n + std::clamp<std::int64_t>(c / 3, 1, n - 3))]) {
                const std::uint8_t better = refine(north, east);
                if (better != 0) cls = better;
            }
            row[c] = cls;
        }
    });
}

// Stage 7: buildings whose bounds leave the square (the edge itself is
// inside), or that have no outline or bounds that are not finite, go; then
// the marked ones standing on water.
void drop_outside_and_wet(std::vector<Building>& buildings, const Square& sq, const CoverRaster& raster) {
    std::erase_if(buildings, [&](const Building& b) {
        if (!b.outline) return true;
        const Footprint& f = *b.outline;
        return !(f.min_x >= sq.south && f.max_x <= sq.north && f.min_y >= sq.west && f.max_y <= sq.east);
    });
    std::erase_if(buildings, [&](const Building& b) { return stands_on_water(raster, b); });
}

// Stage 11, first part: the bridge lines join the road lines as class 9
// lines, and lines that do not reach the square (or have no point) go.
void settle_lines(std::vector<RoadLine>& lines, const std::vector<RoadLine>& bridges, const Square& sq) {
    for (const RoadLine& b : bridges) {
        RoadLine l;
        l.road_class = road_class::bridge;
        l.width = b.width;
        l.points = b.points;
        l.bridge_layer = b.bridge_layer;
        l.track_kind = b.track_kind;
        lines.push_back(std::move(l));
    }
    std::erase_if(lines, [&](const RoadLine& l) {
        const std::size_t points = l.points.size() / 2;
        if (points == 0) return true;
        double min_n = HUGE_VAL, max_n = -HUGE_VAL, min_e = HUGE_VAL, max_e = -HUGE_VAL;
        for (std::size_t i = 0; i < points; ++i) {
            const double pn = l.points[2 * i], pe = l.points[2 * i + 1];
            min_n = std::min(min_n, pn);
            max_n = std::max(max_n, pn);
            min_e = std::min(min_e, pe);
            max_e = std::max(max_e, pe);
        }
        return max_n < sq.south || min_n > sq.north || max_e < sq.west || min_e > sq.east;
    });
}

// Stage 11, second part: the water areas as footprints, in the map's order.
std::vector<Footprint> water_footprints(std::vector<MapArea>& areas) {
    std::vector<Footprint> water;
    for (MapArea& a : areas) {
        if (a.cover_class != cover_class::water) continue;
        Footprint f;
        f.rings = std::move(a.rings);
        f.update_bounds();
        water.push_back(std::move(f));
    }
    return water;
}

}  // namespace

void apply_vector_map(WorldPatch& region, VectorMap map, MapExtras extras, bool class_grids, double sea_level,
                      const CoverRefinement& refine, int threads) {
    StageTimer timer;
    check_region(region);
    threads = std::max(1, threads);
    const double h = static_cast<double>(region.size - 1) * region.step / 2.0;
    const double n0 = region.n0, e0 = region.e0;
    const Square sq{n0 - h, n0 + h, e0 - h, e0 + h};

    CoverRaster raster = CoverRaster::fine(region);
    fine_cover(region, raster, refine, threads);
    timer.lap("map: fine cover");

    burn_areas(raster, map.areas);
    timer.lap("map: areas burned");

    apply_lanes(map.lines, extras.lane_counts);
    timer.lap("map: lanes");

    shape_roundabouts(map.lines);
    timer.lap("map: roundabouts");

    drop_sidewalks(map.lines, threads);
    apply_lanes(map.bridges, extras.lane_counts);
    timer.lap("map: sidewalks");

    landmark_buildings(map.buildings, extras, map.worship_points);
    timer.lap("map: landmarks' buildings");
    // The structures see the lines as they stand now, before the bridges join
    // the road lines and the lines are reordered.
    BridgeInput bridge_input;
    bridge_input.bridges = map.bridges;
    bridge_input.lines = map.lines;

    drop_outside_and_wet(map.buildings, sq, raster);
    timer.lap("map: buildings outside or on water");

    clear_roads(map.buildings, map.lines, threads);
    timer.lap("map: buildings off the roads");

    mark_yards(raster, map.buildings, threads);
    timer.lap("map: yards marked");

    region.cover = std::move(raster.cells);
    region.k = 3;
    region.level_water(class_grids ? 4.0 : -1.0, sea_level, map);
    timer.lap("map: water levelled");

    // Each list is ordered on its own, the lists side by side.
    std::vector<Footprint> water;
    parallel_tasks(4, threads, [&](int task) {
        switch (task) {
            case 0: order_buildings(map.buildings); break;
            case 1:
                settle_lines(map.lines, map.bridges, sq);
                order_lines(map.lines);
                break;
            case 2:
                water = water_footprints(map.areas);
                order_footprints(water);
                break;
            default:
                order_ground_areas(map.ground_areas);
                order_points(map.stations);
                order_float_lists(map.platforms);
                break;
        }
    });
    timer.lap("map: one order");

    region.set_buildings(std::move(map.buildings), threads);
    timer.lap("map: building set");

    // The structures read only their own inputs, the building set (immutable
    // from here on) and the terrain; the road raster writes only its result.
    const Terrain terrain(n0, e0, region.step, region.size, region.down);
    bridge_input.water = water;
    const BuildingSet& building_set = *region.buildings;
    std::shared_ptr<const StructureSet> structures;
    std::exception_ptr structures_fault;
    const auto build_structures = [&] {
        structures = std::make_shared<const StructureSet>(
            StructureSet::build(extras.landmarks, bridge_input, building_set, terrain, n0, e0, h));
    };
    {
        // Declared after everything the thread reads, so that a fault of the
        // road raster joins the thread before those go.
        std::jthread worker;
        if (threads > 1) {
            worker = std::jthread([&] {
                try {
                    build_structures();
                } catch (...) {
                    structures_fault = std::current_exception();
                }
            });
        } else {
            build_structures();
        }
        region.roads = std::make_shared<const RoadMap>(RoadMap::build(
            std::move(map.lines), n0, e0, h, &building_set.buildings, &water, &map.ground_areas, threads));
        timer.lap("map: road raster");
        if (worker.joinable()) worker.join();
    }
    timer.lap("map: structures (the wait after the raster)");
    if (structures_fault) std::rethrow_exception(structures_fault);
    region.structures = std::move(structures);

    region.water = std::make_shared<const std::vector<Footprint>>(std::move(water));
    region.ground = std::make_shared<const std::vector<GroundArea>>(std::move(map.ground_areas));
    region.props = std::make_shared<const StreetPropSet>(StreetPropSet::build(region, threads));
    timer.lap("map: street props");
    region.stations = std::move(map.stations);
    region.platforms = std::move(map.platforms);
}

}  // namespace kvo
