#include "service/static_bodies.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "service/patch_query.hpp"
#include "service/physics_impl.hpp"

namespace kvo::world_service {

namespace {

constexpr int kKinds = 7;

// The body world's name of each kind, made once: the sync hands one to every
// static body it adds.
const std::string& kind_name(int kind) {
    static const std::array<std::string, kKinds + 1> names = [] {
        std::array<std::string, kKinds + 1> out;
        for (int k = 1; k <= kKinds; ++k) out[static_cast<std::size_t>(k)] = solid_kind_word(k);
        return out;
    }();
    return names[static_cast<std::size_t>(kind)];
}

Terrain terrain_of(const WorldPatch* patch) {
    if (!patch) throw std::invalid_argument("static bodies: a region without a patch");
    return Terrain(patch->n0, patch->e0, patch->step, patch->size, patch->down);
}

// Asks every source of the region around `centre` and makes the static
// bodies that are missing; the keys found, ascending and distinct.
std::vector<std::uint64_t> gather(world_physics::BodyWorld& world, StaticGathers& memo, RegionSolids& region,
                                  const Vec3& centre) {
    std::vector<std::uint64_t> keys;
    const auto sources = region.sources();
    for (int k = 1; k <= kKinds; ++k) {
        ISolidSource& source = *sources[static_cast<std::size_t>(k - 1)];
        source.update(centre, region.terrain, kStaticSolidRadius);
        for (const SolidObject& solid : source.solids()) {
            const std::uint64_t key = static_solid_key(k, solid.id);
            keys.push_back(key);
            StaticGathers::Use& use = memo.uses[key];
            if (use.made) continue;
            // A solid the body world cannot make is tried again at its next gather.
            world.add_static_solids(key, solid, kind_name(k));
            use.made = world.has_static_solids(key);
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Counts the keys of `add` in and those of `drop` out (both ascending);
// keys whose count falls to zero become candidates for removal.
void recount(StaticGathers& memo, const std::vector<std::uint64_t>& add, const std::vector<std::uint64_t>& drop,
             std::vector<std::uint64_t>& unused) {
    auto a = add.begin();
    auto d = drop.begin();
    while (a != add.end() || d != drop.end()) {
        if (d == drop.end() || (a != add.end() && *a < *d)) {
            ++memo.uses[*a++].gathers;
        } else if (a == add.end() || *d < *a) {
            const auto it = memo.uses.find(*d);
            if (it != memo.uses.end() && --it->second.gathers == 0) unused.push_back(*d);
            ++d;
        } else {
            ++a;  // in both: unchanged
            ++d;
        }
    }
}

}  // namespace

std::uint64_t region_key(const WorldPatch& patch) {
    const auto n = static_cast<std::uint64_t>(round_key(patch.n0));
    const auto e = static_cast<std::uint64_t>(round_key(patch.e0));
    return (n << 32) | (e & 0xFFFFFFFFull);
}

RegionSolids::RegionSolids(std::shared_ptr<const WorldPatch> region, std::uint64_t serial_number)
    : SolidSourceSet(terrain_of(region.get())), patch(std::move(region)), serial(serial_number) {
    set_data(patch);
    forest.set_detail(1);
    houses.set_enabled(true);
    buildings.set_enabled(true);
    structures.set_enabled(true);
    props.set_enabled(true);
    rocks.set_enabled(true);
}

void sync_static_regions(PhysicsService::Impl& impl, const PatchQuery* query) {
    if (!query) return;
    world_physics::BodyWorld& world = impl.world;
    StaticGathers& memo = impl.gathers;
    std::set<std::uint64_t> needed_regions;
    std::vector<std::uint64_t> unused;

    // Gathers of bodies that are gone, or that this sync finds nowhere, give
    // their solids up.
    const auto forget = [&](std::map<std::uint64_t, StaticGathers::Gather>::iterator it) {
        recount(memo, {}, it->second.keys, unused);
        return memo.bodies.erase(it);
    };
    for (auto it = memo.bodies.begin(); it != memo.bodies.end();)
        it = impl.modes.count(it->first) ? std::next(it) : forget(it);

    for (const auto& [id, mode] : impl.modes) {
        (void)mode;
        // At a stop the rest is left undone: the world goes with the thread.
        if (impl.stop.stop_requested()) return;
        const auto old = memo.bodies.find(id);
        const auto drop = [&] {
            if (old != memo.bodies.end()) forget(old);
        };
        const auto pose = world.pose(id);
        if (!pose) {
            drop();
            continue;
        }
        const Vec3 at{pose->position[0], pose->position[1], pose->position[2]};
        const auto region = query->region_at(at.x, at.y);
        if (!region || !region->patch) {
            drop();
            continue;
        }
        const std::uint64_t key = region_key(*region->patch);
        auto& slot = impl.regions[key];
        if (!slot || slot->patch != region->patch) {
            std::unique_ptr<RegionSolids> made;
            try {
                made = std::make_unique<RegionSolids>(region->patch, memo.next_serial++);
            } catch (const std::invalid_argument&) {
                // A grid that makes no terrain: no ground and no solids from it.
                if (!slot) impl.regions.erase(key);
                drop();
                continue;
            }
            slot = std::move(made);
            // A rebuilt region brings its new ground along (this also wakes
            // the bodies resting on the old one).
            world.add_terrain_tile(key, slot->terrain);
        } else if (!world.has_terrain_tile(key)) {
            world.add_terrain_tile(key, slot->terrain);
        }
        needed_regions.insert(key);

        if (old != memo.bodies.end() && old->second.region == key && old->second.serial == slot->serial &&
            !solid_rebuild_needed(true, old->second.centre, kStaticSolidRadius, at, kStaticSolidRadius))
            continue;  // still close to where its solids were gathered
        std::vector<std::uint64_t> keys = gather(world, memo, *slot, at);
        StaticGathers::Gather& g = memo.bodies[id];
        recount(memo, keys, g.keys, unused);
        g.region = key;
        g.serial = slot->serial;
        // The sources keep their solids for a centre less than 2 m away, so
        // the centre they hold is where these solids belong.
        g.centre = slot->forest.centre();
        g.keys = std::move(keys);
    }

    // A key may have fallen to zero and risen again within this sync.
    for (const std::uint64_t key : unused) {
        const auto it = memo.uses.find(key);
        if (it == memo.uses.end() || it->second.gathers != 0) continue;
        memo.uses.erase(it);
        world.remove_static_solids(key);
    }
    for (auto it = impl.regions.begin(); it != impl.regions.end();) {
        if (needed_regions.count(it->first)) {
            ++it;
            continue;
        }
        world.remove_terrain_tile(it->first);
        it = impl.regions.erase(it);
    }
}

}  // namespace kvo::world_service
