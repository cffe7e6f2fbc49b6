// Publication of a region for drawing (blobs, packs, cars and trains under
// one revision), the far ground, and the flat studio region.
#include <cmath>
#include <future>

#include "model/far_ground.hpp"
#include "map/road_map.hpp"
#include "map/roads_blob.hpp"
#include "util/stage_timer.hpp"
#include "native/ZmbWorld.hpp"
#include "native/building_draw.hpp"
#include "native/client_engine.hpp"
#include "structures/structure_set.hpp"
#include "wire/far_chunks.hpp"

namespace kvo {

// Publishes in three steps: build all drawing data from the region without world_mutex, replace
// the cars and trains, then swap everything in under one short lock. Readers see the previous
// publication until that last step. Callers must not hold world_mutex, since it is taken here
// twice.
void ZmbWorld::publish(std::shared_ptr<const WorldPatch> region, std::shared_ptr<const Terrain> grid,
                       bool new_place, double new_home_alt, const std::string& text) {
    // The exception becomes a status text in loader_loop and is caught by the guard in set_flat.
    if (!region) throw std::invalid_argument("publish: no region");
    if (!grid) grid = std::make_shared<const Terrain>(static_cast<const TerrainGrid&>(*region));

    // Whole publications one after the other, so that no two commits carry
    // one revision and the cars swapped in belong to the region committed next.
    MutexLock serial(publish_mutex);
    std::uint64_t r = 0;
    double radius = 0.0;
    {
        // The next revision is only worked out here. rev itself changes at the commit, so a failed
        // build leaves the old number in force.
        MutexLock lock(world_mutex);
        r = rev + 1;
        radius = draw_radius;
    }
    StageTimer timer;

    // The tasks may use this raw pointer because region lives until the function returns, and the
    // futures are finished by then.
    const WorldPatch* p = region.get();
    const auto r32 = static_cast<std::uint32_t>(r);
    auto terrain_task = std::async(std::launch::async, [p, r32] { return p->encode_terrain(static_cast<std::int32_t>(r32)); });
    auto roads_task = std::async(std::launch::async, [p, r32] { return roads_wire(p, r32); });
    auto pack1_task = std::async(std::launch::async, [p, r32, radius] { return building_packs(p, r32, 1, radius); });
    auto pack2_task = std::async(std::launch::async, [p, r32, radius] { return building_packs(p, r32, 2, radius); });
    // On a failure here the futures' destructors still wait for the tasks.
    std::vector<std::uint8_t> pack3 = building_packs(p, r32, 3, radius);
    // get rethrows what its task threw. That happens before anything shared is touched, so the
    // previous publication stays whole.
    std::vector<std::uint8_t> terrain_blob = terrain_task.get();
    std::vector<std::uint8_t> roads_bytes = roads_task.get();
    std::vector<std::uint8_t> pack1 = pack1_task.get();
    std::vector<std::uint8_t> pack2 = pack2_task.get();
    timer.lap("publish: packs for drawing");

    std::int32_t imported = 0;
    if (region->buildings) {
        for (const auto& b : region->buildings->buildings) imported += b.imported ? 1 : 0;
    }

    if (region->roads) {
        // A static empty list gives the reference below something lasting to bind to when the
        // region has no structures.
        static const std::vector<DeckLine> no_bridges;
        const std::vector<DeckLine>& bridges = region->structures ? region->structures->deck_lines : no_bridges;
        // Trains come first, because the cars are linked to the crossing points that the built
        // trains supply.
        RailTraffic fresh_trains;
        fresh_trains.build(*region->roads, bridges, region->stations, region->platforms);
        RoadTraffic fresh_cars;
        fresh_cars.build(*region->roads, bridges);
        fresh_cars.link_crossings(fresh_trains.crossing_points());
        vehicles.replace_cars(std::move(fresh_cars));
        vehicles.replace_trains(std::move(fresh_trains));
    }
    timer.lap("publish: traffic and trains");

    // These outlive the lock's block, and the swapped vectors carry the old blobs out too, so
    // large objects are freed after world_mutex is released.
    std::shared_ptr<const WorldPatch> old_region, old_patch;
    std::shared_ptr<const Terrain> old_grid;
    {
        MutexLock lock(world_mutex);
        old_region = std::exchange(held_region, region);
        old_patch = std::exchange(patch, region);
        old_grid = std::exchange(terrain_grid, grid);
        terrain_bytes.swap(terrain_blob);
        roads_blob.swap(roads_bytes);
        packs[0].swap(pack1);
        packs[1].swap(pack2);
        packs[2].swap(pack3);
        rev = r;
        // Every commit changes rev, but place_rev moves only for another place, which lets a
        // rebuild of the same world be told apart from a move.
        if (new_place) ++place_rev;
        pack_buildings = imported;
        ready = true;
        home_alt = new_home_alt;
        status = text;
    }
}

void ZmbWorld::publish_far_ground(const ChunkMap& chunks, std::int32_t i0, std::int32_t j0) {
    std::string error;
    std::optional<FarGround> far = read_far_chunk(chunks, i0, j0, error);
    std::shared_ptr<const FarGround> fresh = far ? std::make_shared<const FarGround>(std::move(*far)) : nullptr;
    // Declared before the lock, so it is destroyed after it: the old far ground is released with
    // the mutex free.
    std::shared_ptr<const FarGround> old;
    MutexLock lock(world_mutex);
    if (!fresh) {
        // The reason is appended to the status, and the previous far ground and far_rev stay as
        // they were.
        status += "; far ground: " + error;
        return;
    }
    old = std::exchange(far_ground, fresh);
    ++far_rev;
}

void ZmbWorld::set_flat(int32_t cover, int32_t size, double step, int32_t climate) {
    // Builds a level region with one cover value throughout and publishes it like a loaded one. A
    // refused size or step changes only the status.
    engine_glue::guarded("ZmbWorld.set_flat", [&] {
        const char* refusal = nullptr;
        if (size < 2 || !std::isfinite(step) || !(step > 0.0)) {
            refusal = "terrain patch: need size >= 2, step > 0 and size*size heights";
        } else if (size > 4097) {
            refusal = "flat region: size above 4097";
        }
        if (refusal) {
            MutexLock lock(world_mutex);
            status = refusal;
            return;
        }
        auto region = std::make_shared<WorldPatch>();
        region->n0 = 0.0;
        region->e0 = 0.0;
        region->step = step;
        region->size = size;
        const std::size_t nodes = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
        region->down.assign(nodes, 0.0);
        // Only the low byte is kept: 257 becomes 1.
        region->cover.assign(nodes, static_cast<std::uint8_t>(cover & 0xff));
        region->k = 1;
        if (climate > 0) {
            // One zone node per 16 steps plus the closing one: size 33 gives 32 / 16 + 1 = 3, so 9
            // zones. Sizes below 17 get a single zone.
            const std::size_t n = static_cast<std::size_t>((size - 1) / 16 + 1);
            region->zones.assign(n * n, static_cast<std::uint8_t>(climate & 0xff));
        }
        publish(std::move(region), nullptr, true, 0.0, "studio");
    });
}

}  // namespace kvo
