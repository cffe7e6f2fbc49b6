#pragma once
// The static world bodies around the physics service's bodies: for every
// region under a body, the region's terrain as a height-field tile and the
// world's solids (trees, houses, buildings, pylons, structures, street props,
// rocks) within 40 m of each body as static bodies. Whatever no body needs
// any longer goes in the same sync.
//
// Each body keeps the keys of the solids last gathered around it, with the
// point it was gathered at. A body that moved less than 2 m since (and whose
// region still has the same sources) reuses that gather, so bodies at rest
// cost no source rebuild; the region's shared sources are only asked again
// for bodies that moved. A use count per key tells when the last body that
// needed a solid left it.
//
// Threads: everything here belongs to the physics thread.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "geometry/vec.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "nature/solid_sources.hpp"
#include "service/physics_service.hpp"
#include "structures/solid_source.hpp"

namespace kvo::world_service {

class PatchQuery;

// Reach of the solids gathered around each body, m.
inline constexpr double kStaticSolidRadius = 40.0;

// The key of a region and of its terrain tile: the patch centre's north and
// east rounded to whole metres (halves away from zero); north in the high 32
// bits, the low 32 bits of east in the low ones.
std::uint64_t region_key(const WorldPatch& patch);

// The key of a world solid's static body: (kind << 59) XOR (id * 0x9E3779B97F4A7C15),
// modulo 2^64. `kind` is a kvo::SolidKind number, 1 to 7.
constexpr std::uint64_t static_solid_key(int kind, std::uint64_t id) {
    return (static_cast<std::uint64_t>(kind) << 59) ^ (id * 0x9E3779B97F4A7C15ull);
}

// The solid sources of one region, each bound to the region's data. Sources
// are updated with `terrain`, the region's own height grid.
struct RegionSolids : SolidSourceSet {
    // Throws std::invalid_argument when the patch is null or its grid makes no
    // terrain.
    explicit RegionSolids(std::shared_ptr<const WorldPatch> region, std::uint64_t serial_number = 0);
    RegionSolids(const RegionSolids&) = delete;
    RegionSolids& operator=(const RegionSolids&) = delete;

    std::shared_ptr<const WorldPatch> patch;  // which patch the sources were made from
    // Tells this set of sources from any earlier one of the same region.
    std::uint64_t serial = 0;
};

// What the sync remembers between runs.
struct StaticGathers {
    // The solids last gathered around one body.
    struct Gather {
        std::uint64_t region = 0;  // region key
        std::uint64_t serial = 0;  // RegionSolids::serial of that region then
        Vec3 centre;               // where the region's sources gathered them
        std::vector<std::uint64_t> keys;  // static solid keys, ascending, distinct
    };
    // One static solid key in use.
    struct Use {
        std::uint32_t gathers = 0;  // gathers holding the key
        bool made = false;          // the body world holds its body
    };
    std::map<std::uint64_t, Gather> bodies;  // by entity id
    std::unordered_map<std::uint64_t, Use> uses;
    std::uint64_t next_serial = 1;
};

// Brings the static world bodies of `impl.world` up to date around every body
// of `impl.modes`; nothing without a query. A body without a pose or without
// a region under it gets nothing (the body world's own ground applies). A
// region patch whose grid makes no terrain counts as no region. A new patch
// for a region key (a rebuilt region) makes new sources and replaces the
// region's terrain tile.
void sync_static_regions(PhysicsService::Impl& impl, const PatchQuery* query);

}  // namespace kvo::world_service
