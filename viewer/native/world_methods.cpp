// The world object's query, traffic and drawing methods: each copies what it
// needs of the published state under world_mutex, hands the copies to its
// plain function outside the lock and converts the answer for the engine.
// Whatever a function throws becomes one engine warning and the empty answer.
#include <algorithm>
#include <cstdint>

#include "native/ZmbWorld.hpp"
#include "native/client_engine.hpp"
#include "native/far_horizon.hpp"
#include "native/road_decks.hpp"
#include "native/sun_shade.hpp"
#include "native/terrain_mesh.hpp"
#include "native/world_queries.hpp"

namespace kvo {
namespace {

using godot::Variant;
using namespace engine_glue;

// The array is sized before ptrw is called, because the copy writes straight into its storage and
// does not grow it.
godot::PackedFloat32Array packed_floats(const std::vector<float>& values) {
    godot::PackedFloat32Array out;
    out.resize(static_cast<int64_t>(values.size()));
    std::copy(values.begin(), values.end(), out.ptrw());
    return out;
}

godot::PackedByteArray packed_bytes(const std::vector<std::uint8_t>& values) {
    godot::PackedByteArray out;
    out.resize(static_cast<int64_t>(values.size()));
    std::copy(values.begin(), values.end(), out.ptrw());
    return out;
}

// Three floats per point into engine vectors.
godot::PackedVector3Array packed_points(const std::vector<float>& xyz) {
    // The size rounds down and the loop stops at the last full triple, so both agree on leftovers:
    // 7 floats give 2 points and the seventh is ignored.
    godot::PackedVector3Array out;
    out.resize(static_cast<int64_t>(xyz.size() / 3));
    godot::Vector3* w = out.ptrw();
    for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) *w++ = godot::Vector3(xyz[i], xyz[i + 1], xyz[i + 2]);
    return out;
}

// Lets whole numbers and floats through alike, since a script may write either; strings and
// booleans are refused.
bool is_number(const Variant& v) { return v.get_type() == Variant::INT || v.get_type() == Variant::FLOAT; }

// A script's [stride, begin, end] entries; anything else is skipped.
std::vector<TerrainLod> lods_of(const godot::Array& lods) {
    std::vector<TerrainLod> out;
    for (int64_t i = 0; i < lods.size(); ++i) {
        if (lods[i].get_type() != Variant::ARRAY) continue;
        const godot::Array entry = lods[i];
        // The size is tested first, so that the three elements exist before their types are looked
        // at. A refused entry is dropped and the later ones are still read.
        if (entry.size() < 3 || !is_number(entry[0]) || !is_number(entry[1]) || !is_number(entry[2])) continue;
        TerrainLod lod;
        // Clamped before narrowing, so a stride beyond 32 bits becomes the nearest limit instead
        // of wrapping round to an unrelated value.
        lod.stride = static_cast<std::int32_t>(std::clamp<int64_t>(int64_t(entry[0]), INT32_MIN, INT32_MAX));
        lod.begin = static_cast<float>(double(entry[1]));
        lod.end = static_cast<float>(double(entry[2]));
        out.push_back(lod);
    }
    return out;
}

}  // namespace

// Both pointers are taken under one lock, and publish swaps both under the same lock, so the
// terrain belongs to the region. The copies keep the two alive while a query runs, even if a newer
// region is published meanwhile. Either may be null, which callers test or pass on.
std::pair<std::shared_ptr<const WorldPatch>, std::shared_ptr<const Terrain>> ZmbWorld::region_copy() const {
    MutexLock lock(world_mutex);
    return {patch, terrain_grid};
}

// ---- Far horizon and drawing data ----

void ZmbWorld::forget_levels() {
    // The kvo:: qualifier reaches the free function; the bare name would find this member.
    guarded("ZmbWorld.forget_levels", [] { kvo::forget_levels(); });
}

godot::Dictionary ZmbWorld::horizon_build(const godot::String& levels_dir, const godot::String& providers,
                                          double lat, double lon, double alt, double n_c, double e_c, double step,
                                          int32_t size, int32_t climate_every) const {
    // Works from its arguments alone and does not read the published region, so it takes no lock
    // here. The free function is again reached through kvo::, as it shares the member's name.
    return guarded("ZmbWorld.horizon_build", godot::Dictionary(), [&] {
        godot::Dictionary d;
        const auto grid = kvo::horizon_build(to_utf8(levels_dir), to_utf8(providers), lat, lon, alt, n_c, e_c, step,
                                             size, climate_every);
        // No grid gives a dictionary without keys, the same answer as after an exception, so a
        // script has to test for a key before reading.
        if (!grid) return d;
        d["n0"] = Variant(grid->n0);
        d["e0"] = Variant(grid->e0);
        d["step"] = Variant(grid->step);
        d["size"] = Variant(grid->size);
        d["heights"] = Variant(packed_floats(grid->heights));
        d["cover"] = Variant(packed_bytes(grid->cover));
        d["climate"] = Variant(packed_bytes(grid->climate));
        d["climate_size"] = Variant(grid->climate_size);
        d["climate_every"] = Variant(grid->climate_every);
        // This key exists only when the grid carries the data, unlike the ones above, which are
        // set for every grid.
        if (grid->built) d["built"] = Variant(packed_bytes(*grid->built));
        return d;
    });
}

godot::Array ZmbWorld::terrain_mesh(const godot::PackedFloat32Array& down, int32_t size, double n0, double e0,
                                    double step, int32_t chunk, const godot::Array& lods) const {
    // Turns a height grid handed in by the script into one dictionary per mesh, without using the
    // published region. Malformed levels have been dropped by lods_of before the mesh builder sees
    // them.
    return guarded("ZmbWorld.terrain_mesh", godot::Array(), [&] {
        godot::Array out;
        const std::vector<TerrainLod> levels = lods_of(lods);
        // The span only views the script's array. That is enough because the argument outlives
        // this call and the results are copied into new arrays below.
        const auto meshes = terrain_chunk_meshes(std::span<const float>(down.ptr(), static_cast<std::size_t>(down.size())),
                                                 size, n0, e0, step, chunk, levels);
        for (const auto& mesh : meshes) {
            godot::Dictionary d;
            d["pos"] = Variant(godot::Vector3(mesh.pos[0], mesh.pos[1], mesh.pos[2]));
            d["begin"] = Variant(mesh.begin);
            d["end"] = Variant(mesh.end);
            d["verts"] = Variant(packed_points(mesh.verts));
            d["normals"] = Variant(packed_points(mesh.normals));
            godot::PackedInt32Array idx;
            idx.resize(static_cast<int64_t>(mesh.idx.size()));
            std::copy(mesh.idx.begin(), mesh.idx.end(), idx.ptrw());
            d["idx"] = Variant(std::move(idx));
            out.push_back(d);
        }
        return out;
    });
}

godot::Dictionary ZmbWorld::road_decks(double x, double z, double r) const {
    // Both keys are present whatever happens short of an exception: without a region or terrain,
    // decks stays empty and the script gets two empty arrays.
    return guarded("ZmbWorld.road_decks", godot::Dictionary(), [&] {
        const auto [p, t] = region_copy();
        RoadDecks decks;
        if (p && t) decks = road_deck_triangles(*p, *t, x, z, r);
        godot::Dictionary d;
        d["deck"] = Variant(packed_floats(decks.deck));
        d["walls"] = Variant(packed_floats(decks.walls));
        return d;
    });
}

godot::PackedByteArray ZmbWorld::sun_shade(double x, double z, double step, int64_t size, const godot::Vector3& sun,
                                           bool with_trees, bool with_houses) const {
    return guarded("ZmbWorld.sun_shade", godot::PackedByteArray(), [&] {
        const auto [p, t] = region_copy();
        // The size is checked while it is still 64 bits wide, so the narrowing cast below cannot
        // change its value. Sizes from 2 up to kSunShadeMaxSize pass.
        if (!p || !t || size < 2 || size > kSunShadeMaxSize) return godot::PackedByteArray();
        const SunShadeMap map = sun_shade_map(p, *t, x, z, step, static_cast<std::int32_t>(size),
                                              {double(sun.x), double(sun.y), double(sun.z)}, with_trees,
                                              with_houses);
        // An empty map is answered with empty bytes directly, without going through the
        // conversion.
        return map.bytes.empty() ? godot::PackedByteArray() : packed_bytes(sun_shade_bytes(map));
    });
}

// ---- Spatial queries ----

godot::PackedFloat32Array ZmbWorld::rocks_near(double x, double z, double lo, double hi, double min_size) const {
    // The raw pointers stay valid because p and t own their objects until the lambda returns. The
    // query itself answers a null region or terrain with an empty list, so no test is needed here.
    // The other spatial queries follow the same pattern.
    return guarded("ZmbWorld.rocks_near", godot::PackedFloat32Array(), [&] {
        const auto [p, t] = region_copy();
        return packed_floats(world_queries::rocks_near(p.get(), t.get(), x, z, lo, hi, min_size));
    });
}

godot::String ZmbWorld::ground(double n, double e, int64_t size) const {
    // Takes north and east, unlike its neighbours, which take the engine's x and z. The answer is
    // a run of JSON members without enclosing braces, or empty text when there is nothing to give.
    return guarded("ZmbWorld.ground", godot::String(), [&] {
        const auto [p, t] = region_copy();
        return from_utf8(world_queries::ground(p.get(), n, e, size));
    });
}

godot::PackedFloat32Array ZmbWorld::trees_near(double x, double z, double lo, double hi) const {
    // Eight floats per tree, in the order in which world_queries::trees_near writes them; a reader
    // has to step through the array by that number.
    return guarded("ZmbWorld.trees_near", godot::PackedFloat32Array(), [&] {
        const auto [p, t] = region_copy();
        return packed_floats(world_queries::trees_near(p.get(), t.get(), x, z, lo, hi));
    });
}

godot::PackedFloat32Array ZmbWorld::lone_trees(double x, double z, double side) const {
    // Only the region is handed on: the records carry no ground height, so the terrain is not
    // needed.
    return guarded("ZmbWorld.lone_trees", godot::PackedFloat32Array(), [&] {
        const auto [p, t] = region_copy();
        return packed_floats(world_queries::lone_trees(p.get(), x, z, side));
    });
}

godot::PackedFloat32Array ZmbWorld::props_near(int64_t type, double x, double z, double r) const {
    // The type stays 64 bits wide on the way in, and the query refuses values outside 0 to 255, so
    // a large number cannot wrap round to a valid type.
    return guarded("ZmbWorld.props_near", godot::PackedFloat32Array(), [&] {
        const auto [p, t] = region_copy();
        return packed_floats(world_queries::props_near(p.get(), type, x, z, r));
    });
}

godot::PackedByteArray ZmbWorld::building_details(double x, double z, double r) const {
    return guarded("ZmbWorld.building_details", godot::PackedByteArray(), [&] {
        std::shared_ptr<const WorldPatch> p;
        std::uint64_t revision = 0;
        {
            // Region and revision together, so the pack's stamp belongs to its region.
            MutexLock lock(world_mutex);
            p = patch;
            revision = rev;
        }
        // The revision is cut to 32 bits just as publish does for its packs, so stamps from both
        // sides compare equal for the same revision.
        return packed_bytes(
            world_queries::building_details(p.get(), static_cast<std::uint32_t>(revision), x, z, r));
    });
}

godot::PackedFloat32Array ZmbWorld::houses_near(double x, double z, double r) const {
    // The region goes in as a shared pointer, not a raw one, because the query hands it on to a
    // Houses object.
    return guarded("ZmbWorld.houses_near", godot::PackedFloat32Array(), [&] {
        const auto [p, t] = region_copy();
        return packed_floats(world_queries::houses_near(p, t.get(), x, z, r));
    });
}

double ZmbWorld::clear_share(double an, double ae, double ad, double bn, double be, double bd) const {
    // The fallback is 1.0, the value for an unobstructed line, so an exception is read as a clear
    // view and not as a blocked one.
    return guarded("ZmbWorld.clear_share", 1.0, [&] {
        std::shared_ptr<const std::vector<SolidObject>> s;
        std::shared_ptr<const Terrain> t;
        {
            // The solids come from near_solids and not from the region, so region_copy does not
            // serve here; one lock still takes them together with the terrain.
            MutexLock lock(world_mutex);
            s = near_solids;
            t = terrain_grid;
        }
        return world_queries::clear_share(s.get(), t.get(), an, ae, ad, bn, be, bd);
    });
}

// ---- Cars and trains ----

godot::PackedFloat32Array ZmbWorld::traffic_step(double dt, double x, double z, double r, double near) {
    // The cars live in vehicles, where publish replaces them, and not in the region; from the
    // published state only the terrain is needed. The call runs after region_copy has released
    // world_mutex.
    return guarded("ZmbWorld.traffic_step", godot::PackedFloat32Array(), [&] {
        const auto [p, t] = region_copy();
        return packed_floats(vehicles.traffic_step(t.get(), dt, x, z, r, near));
    });
}

int64_t ZmbWorld::traffic_near() const {
    // The typed zero keeps the fallback and the answer the same 64-bit type. No region is copied,
    // as the number comes from vehicles alone.
    return guarded("ZmbWorld.traffic_near", int64_t{0}, [&] { return vehicles.traffic_near(); });
}

godot::Array ZmbWorld::traffic_parts(double dt, double x, double z, double r, double near, double hi,
                                     int64_t styles) {
    // The outer array keeps the order of the buckets, one packed array each, and an empty bucket
    // still takes its place, so a script can address buckets by index.
    return guarded("ZmbWorld.traffic_parts", godot::Array(), [&] {
        const auto [p, t] = region_copy();
        godot::Array out;
        for (const auto& bucket : vehicles.traffic_parts(t, dt, x, z, r, near, hi, styles))
            out.push_back(packed_floats(bucket));
        return out;
    });
}

godot::PackedFloat32Array ZmbWorld::trains_step(double dt, double x, double z, double r, double near, bool parked) {
    // Like traffic_step, this needs only the terrain of the published state; the trains themselves
    // are kept in vehicles.
    return guarded("ZmbWorld.trains_step", godot::PackedFloat32Array(), [&] {
        const auto [p, t] = region_copy();
        return packed_floats(vehicles.trains_step(t.get(), dt, x, z, r, near, parked));
    });
}

godot::PackedInt32Array ZmbWorld::trains_counts() const {
    return guarded("ZmbWorld.trains_counts", godot::PackedInt32Array(), [&] {
        const std::vector<std::int32_t> counts = vehicles.trains_counts();
        godot::PackedInt32Array out;
        out.resize(static_cast<int64_t>(counts.size()));
        std::copy(counts.begin(), counts.end(), out.ptrw());
        return out;
    });
}

godot::String ZmbWorld::trains_stats() {
    return guarded("ZmbWorld.trains_stats", godot::String(), [&] { return from_utf8(vehicles.trains_stats()); });
}

godot::String ZmbWorld::traffic_stats() {
    return guarded("ZmbWorld.traffic_stats", godot::String(), [&] { return from_utf8(vehicles.traffic_stats()); });
}

}  // namespace kvo
