/*
 * Gives the engine's scripts their side of the streamed world. The setters record the wanted
 * place, position and drawing options under world_mutex, and two background threads, started by
 * open and ended by stop_threads, work beside them on the same state. The getters hand out copies:
 * small values and blobs are copied under the mutex, while the far ground is held by a shared
 * pointer that is copied under the mutex and read after it is released. With a host attached,
 * set_place also moves that host's session; without one the object counts as remote and leaves its
 * place alone.
 */
#include "native/ZmbWorld.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "model/far_ground.hpp"
#include "native/client_engine.hpp"
#include "native/client_share.hpp"
#include "nature/rock_document.hpp"
#include "nature/tree_document.hpp"

namespace kvo {
namespace {

using godot::String;
using godot::Variant;
using namespace engine_glue;

// Copies the bytes, so the engine's array stays valid when the source is replaced. The size test
// keeps an empty source, whose data pointer may be null, away from the copy.
godot::PackedByteArray packed_bytes(const std::uint8_t* data, std::size_t size) {
    godot::PackedByteArray out;
    out.resize(static_cast<int64_t>(size));
    if (size) std::copy(data, data + size, out.ptrw());
    return out;
}

godot::PackedByteArray packed_bytes(const std::vector<std::uint8_t>& bytes) {
    return packed_bytes(bytes.data(), bytes.size());
}

// Far-ground climate side for a grid of `size` nodes: one code per 16 nodes, rounded up.
std::int64_t climate_side(std::int32_t size) { return ((static_cast<std::int64_t>(size) - 1) >> 4) + 1; }

// A copy of what `read` gives under the mutex; a fault answers the empty value.
// `read` is marked REQUIRES(the mutex) where it reads guarded members.
template <class F>
auto read_locked(const char* where, Mutex& mutex, F&& read) noexcept {
    using R = decltype(read());
    // Unchecked: the analysis cannot tie `mutex` to the capability `read` names.
    return guarded(where, R(), [&]() NO_THREAD_SAFETY_ANALYSIS {
        // The result is built as a value before the lock is released, so a string or array comes
        // out whole even if another thread changes the member right after.
        MutexLock lock(mutex);
        return read();
    });
}

// True when the climate grid has the side that the ground grid calls for: 33 nodes give (32 >> 4)
// + 1 = 3, so 9 codes are expected. The lower bound on size matters because size 0 gives side 0,
// and an empty climate would then seem to fit.
bool climate_fits(const FarGround& far) {
    const std::int64_t c = climate_side(far.size);
    return far.size >= 2 && static_cast<std::int64_t>(far.climate.size()) == c * c;
}

}  // namespace

ZmbWorld::ZmbWorld() : assemble(&assemble_chunks) {}

// Both threads run on a bare `this`, so they must have ended before the members are destroyed.
ZmbWorld::~ZmbWorld() {
    // `vehicles` waits for a running traffic-parts task itself.
    guarded("ZmbWorld destruction", [&] { stop_threads(); });
}

// Asks both threads to stop before joining either, so they wind down side by side. Must not be
// called with world_mutex held: it takes the mutex itself, and the threads need it to return from
// their waits.
void ZmbWorld::stop_threads() {
    loader.request_stop();
    solids_thread.request_stop();
    {
        // The waits use world_mutex as their lock; taking it here orders the
        // notification after a waiter has checked its stop token.
        MutexLock lock(world_mutex);
    }
    wake.notify_all();
    // Neither thread is joinable before the first open, so stopping then is harmless.
    if (loader.joinable()) loader.join();
    if (solids_thread.joinable()) solids_thread.join();
}

void ZmbWorld::open(const String& providers) {
    (void)providers;
    guarded("ZmbWorld.open", [&] {
        // A second open replaces the running threads instead of adding to them, and the old pair
        // has fully ended before the new one starts.
        stop_threads();
        // std::jthread passes its own stop token to the lambda; that is the token the request in
        // stop_threads sets.
        loader = std::jthread([this](std::stop_token stop) { loader_loop(stop); });
        solids_thread = std::jthread([this](std::stop_token stop) { solids_loop(stop); });
    });
}

bool ZmbWorld::is_available() const { return true; }

// A null object, or one that is not a ZmbHost, leaves host null, which makes the world remote. The
// published state goes back to not ready, so scripts do not take the old world for the newly
// joined one.
void ZmbWorld::attach_host(godot::Object* object) {
    guarded("ZmbWorld.attach_host", [&] {
        godot::Ref<ZmbHost> attached(godot::Object::cast_to<ZmbHost>(object));
        godot::Ref<ZmbHost> previous;
        {
            MutexLock lock(world_mutex);
            previous = host;  // released after the lock, in case it is the last reference
            host = attached;
            join_reset = true;
            ready = false;
            failed = false;
            stage = "joining the world";
            progress = 0.0;
        }
    });
}

// Remote simply means that no host is attached in this process.
bool ZmbWorld::is_remote() const {
    return read_locked("ZmbWorld.is_remote", world_mutex, [&]() REQUIRES(world_mutex) { return host.is_null(); });
}

// Ignored for non-finite values and for a remote world. The new place is recorded under the mutex
// first, and the host is moved afterwards.
void ZmbWorld::set_place(double new_lat, double new_lon) {
    guarded("ZmbWorld.set_place", [&] {
        if (!std::isfinite(new_lat) || !std::isfinite(new_lon)) return;
        godot::Ref<ZmbHost> attached;
        {
            MutexLock lock(world_mutex);
            if (host.is_null()) return;
            // place_set lets the first call through even when it names the coordinates the fields
            // already hold; later calls within 1e-7 degrees change nothing and keep the loaded
            // world.
            if (place_set && std::abs(new_lat - lat) < 1e-7 && std::abs(new_lon - lon) < 1e-7) return;
            place_set = true;
            ready = false;
            lat = new_lat;
            lon = new_lon;
            // The position starts again at the new origin, since offsets from the old place would
            // point somewhere else on the ground.
            pos_n = pos_e = pos_d = 0.0;
            status = "loading...";
            failed = false;
            progress = 0.0;
            // Keeps a reference of its own, so the host stays alive during the call below even if
            // another one is attached meanwhile.
            attached = host;
        }
        // Called without world_mutex because the host restarts its whole session in here and takes
        // host_mutex. Holding both would stall whoever needs this object's state and fix an order
        // between the two mutexes.
        attached->set_place(new_lat, new_lon);
        // Woken after the host has moved, so a waiting thread finds the host's new world and not
        // the old one.
        wake.notify_all();
    });
}

// One non-finite value drops the whole update, so the four numbers belong to the same call.
void ZmbWorld::set_position(double n, double e, double d, double new_reach) {
    guarded("ZmbWorld.set_position", [&] {
        if (!std::isfinite(n) || !std::isfinite(e) || !std::isfinite(d) || !std::isfinite(new_reach)) return;
        {
            MutexLock lock(world_mutex);
            pos_n = n;
            pos_e = e;
            pos_d = d;
            reach = new_reach;
        }
        // Raised after the values are stored, so it stands for at least one usable position.
        has_position = true;
    });
}

void ZmbWorld::set_options(int64_t new_trees, bool new_houses, bool map) {
    guarded("ZmbWorld.set_options", [&] {
        MutexLock lock(world_mutex);
        // Compared before show_map is overwritten. The `or` keeps a request that is still pending,
        // and a change of trees or houses alone does not ask for a new publication.
        republish = republish || map != show_map;
        // Clamped before narrowing, so 5000000000 becomes 2147483647 and does not wrap to an
        // unrelated count.
        trees = static_cast<std::int32_t>(std::clamp<int64_t>(new_trees, INT32_MIN, INT32_MAX));
        houses = new_houses;
        show_map = map;
    });
}

void ZmbWorld::set_draw_radius(double r) {
    guarded("ZmbWorld.set_draw_radius", [&] {
        if (!std::isfinite(r)) return;
        MutexLock lock(world_mutex);
        // Compares with the last radius accepted, not the last one asked for, so small steps add
        // up: from 100, a call with 100.6 is ignored and a later 101.2 is taken.
        if (!(std::abs(r - draw_radius) > 1.0)) return;
        draw_radius = r;
        // Without a patch there is nothing to publish again yet, so only the radius is kept.
        republish = republish || patch != nullptr;
    });
}

// ---- State ----

int64_t ZmbWorld::get_rev() const {
    // Converted because the engine's integers are signed 64-bit.
    return read_locked("ZmbWorld.get_rev", world_mutex,
                       [&]() REQUIRES(world_mutex) { return static_cast<int64_t>(rev); });
}

int64_t ZmbWorld::get_place_rev() const {
    return read_locked("ZmbWorld.get_place_rev", world_mutex,
                       [&]() REQUIRES(world_mutex) { return static_cast<int64_t>(place_rev); });
}

String ZmbWorld::get_stage() const {
    // Only the copy of the text is made under the mutex; turning it into an engine string happens
    // after the lock is gone.
    return from_utf8(read_locked("ZmbWorld.get_stage", world_mutex, [&]() REQUIRES(world_mutex) { return stage; }));
}

double ZmbWorld::get_progress() const {
    return read_locked("ZmbWorld.get_progress", world_mutex, [&]() REQUIRES(world_mutex) { return progress; });
}

bool ZmbWorld::has_failed() const {
    return read_locked("ZmbWorld.has_failed", world_mutex, [&]() REQUIRES(world_mutex) { return failed; });
}

bool ZmbWorld::is_ready() const {
    return read_locked("ZmbWorld.is_ready", world_mutex, [&]() REQUIRES(world_mutex) { return ready; });
}

double ZmbWorld::get_home_alt() const {
    return read_locked("ZmbWorld.get_home_alt", world_mutex, [&]() REQUIRES(world_mutex) { return home_alt; });
}

String ZmbWorld::get_status() const {
    return from_utf8(read_locked("ZmbWorld.get_status", world_mutex, [&]() REQUIRES(world_mutex) { return status; }));
}

int64_t ZmbWorld::get_far_rev() const {
    return read_locked("ZmbWorld.get_far_rev", world_mutex,
                       [&]() REQUIRES(world_mutex) { return static_cast<int64_t>(far_rev); });
}

// ---- Credits ----

String ZmbWorld::get_credits() const {
    return guarded("ZmbWorld.get_credits", String(), [&] {
        std::vector<std::string> texts, licenses;
        client_share().credits(&texts, &licenses);
        std::string line;
        for (const auto& t : texts) {
            // Skips a text that already occurs anywhere in the line, not just an equal one. The
            // order therefore counts: "A B" followed by "A" gives "A B", but "A" followed by "A B"
            // keeps both.
            if (t.empty() || line.find(t) != std::string::npos) continue;
            if (!line.empty()) line += " \u00b7 ";
            line += t;
        }
        // The share gave no usable text, so a fixed line stands in; whether it names the source of
        // the buildings depends on pack_buildings, which is why the mutex is needed here only.
        if (line.empty()) {
            MutexLock lock(world_mutex);
            line = pack_buildings > 0 ? "\u00a9 OpenStreetMap contributors \u00b7 buildings: Microsoft, ODbL"
                                      : "\u00a9 OpenStreetMap contributors";
        }
        return from_utf8(line);
    });
}

// Unlike get_credits this keeps empty and repeated texts, one entry for each text in the share's
// order.
godot::Array ZmbWorld::get_credit_list() const {
    return guarded("ZmbWorld.get_credit_list", godot::Array(), [&] {
        std::vector<std::string> texts, licenses;
        client_share().credits(&texts, &licenses);
        godot::Array list;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            godot::Dictionary d;
            d["text"] = from_utf8(texts[i]);
            // The two lists may differ in length; a text without a licence gets an empty one.
            d["license"] = i < licenses.size() ? from_utf8(licenses[i]) : String("");
            list.push_back(d);
        }
        return list;
    });
}

// ---- Blobs ----

godot::PackedByteArray ZmbWorld::terrain() const {
    // An empty array means that no terrain has been stored. The blob is copied in full under the
    // mutex, so calling this every frame would hold up the other threads.
    return read_locked("ZmbWorld.terrain", world_mutex,
                       [&]() REQUIRES(world_mutex) { return packed_bytes(terrain_bytes); });
}

godot::PackedByteArray ZmbWorld::roads() const {
    return read_locked("ZmbWorld.roads", world_mutex, [&]() REQUIRES(world_mutex) { return packed_bytes(roads_blob); });
}

godot::PackedByteArray ZmbWorld::buildings(int64_t part) const {
    return guarded("ZmbWorld.buildings", godot::PackedByteArray(), [&] {
        MutexLock lock(world_mutex);
        // Keeps the index within the three packs: -1 reads pack 0 and 7 reads pack 2.
        return packed_bytes(packs[static_cast<std::size_t>(std::clamp<int64_t>(part, 0, 2))]);
    });
}

// ---- Documents ----

String ZmbWorld::tree_models() const {
    // Takes no lock because the document does not depend on this object's state.
    return guarded("ZmbWorld.tree_models", String(), [] { return from_utf8(tree_models_json()); });
}

String ZmbWorld::rock_models() const {
    return guarded("ZmbWorld.rock_models", String(), [] { return from_utf8(rock_models_json()); });
}

// ---- Far ground ----

std::shared_ptr<const FarGround> ZmbWorld::far_copy() const {
    // Holds the mutex just long enough to copy the pointer. The data behind it is const and stays
    // alive as long as the copy, so the far_ methods can read large arrays without blocking
    // anyone. Each of them takes its own copy, so two calls may see different grids if far_ground
    // was replaced in between.
    MutexLock lock(world_mutex);
    return far_ground;
}

godot::Dictionary ZmbWorld::far_info() const {
    return guarded("ZmbWorld.far_info", godot::Dictionary(), [&] {
        godot::Dictionary d;
        const auto far = far_copy();
        // An empty dictionary tells the script that there is no far ground yet.
        if (!far) return d;
        d["i0"] = Variant(far->i0);
        d["j0"] = Variant(far->j0);
        d["size"] = Variant(far->size);
        // A chunk of 3840 spans 64 steps of 60.
        d["step"] = Variant(60.0);
        d["chunk"] = Variant(3840.0);
        // 0 announces that far_climate will give an empty array, as both use the same test.
        d["climate_size"] = Variant(climate_fits(*far) ? climate_side(far->size) : int64_t{0});
        // Must agree with the shift by 4 in climate_side, which also stands for 16 nodes; at a
        // step of 60, neighbouring codes lie 960 apart.
        d["climate_every"] = Variant(16);
        return d;
    });
}

godot::PackedFloat32Array ZmbWorld::far_heights() const {
    return guarded("ZmbWorld.far_heights", godot::PackedFloat32Array(), [&] {
        godot::PackedFloat32Array out;
        const auto far = far_copy();
        if (!far) return out;
        // One float per node in the order of the source; the array has to be sized before ptrw
        // gives memory to copy into.
        out.resize(static_cast<int64_t>(far->heights.size()));
        std::copy(far->heights.begin(), far->heights.end(), out.ptrw());
        return out;
    });
}

godot::PackedByteArray ZmbWorld::far_cover() const {
    return guarded("ZmbWorld.far_cover", godot::PackedByteArray(), [&] {
        const auto far = far_copy();
        return far ? packed_bytes(far->cover) : godot::PackedByteArray();
    });
}

godot::PackedByteArray ZmbWorld::far_climate() const {
    return guarded("ZmbWorld.far_climate", godot::PackedByteArray(), [&] {
        const auto far = far_copy();
        // Codes that do not match the grid are withheld, because a script could not place them.
        return far && climate_fits(*far) ? packed_bytes(far->climate) : godot::PackedByteArray();
    });
}

godot::PackedByteArray ZmbWorld::far_built() const {
    return guarded("ZmbWorld.far_built", godot::PackedByteArray(), [&] {
        godot::PackedByteArray out;
        const auto far = far_copy();
        if (!far) return out;
        const std::size_t n = far->heights.size();
        const auto& b = far->built;
        // All three planes must have one entry per height. Otherwise the result stays empty, so
        // the loop below cannot read past a shorter plane.
        if (b[0].empty() || b[0].size() != n || b[1].size() != n || b[2].size() != n) return out;
        out.resize(static_cast<int64_t>(3 * n));
        std::uint8_t* w = out.ptrw();
        for (std::size_t i = 0; i < n; ++i) {
            // Interleaves the three planes node by node: the values of node 5 land in bytes 15, 16
            // and 17.
            w[3 * i] = b[0][i];
            w[3 * i + 1] = b[1][i];
            w[3 * i + 2] = b[2][i];
        }
        return out;
    });
}

godot::PackedFloat32Array ZmbWorld::far_boxes() const {
    return guarded("ZmbWorld.far_boxes", godot::PackedFloat32Array(), [&] {
        godot::PackedFloat32Array out;
        const auto far = far_copy();
        if (!far) return out;
        // Eight floats per box; the loop below must write exactly that many, or later boxes would
        // shift and the last writes would miss the array's end.
        out.resize(static_cast<int64_t>(8 * far->boxes.size()));
        float* w = out.ptrw();
        // Turns north and east into engine axes, with x to the east and z to the south. A box at
        // east 50, ground -30, north 200 becomes 50, 30, -200. Sizes are stored in quarters, so 10
        // gives 2.5, and 256 angle steps make half a turn, so 64 gives pi / 4. The style number
        // passes through as a float.
        for (const auto& box : far->boxes) {
            *w++ = box.east;
            *w++ = -box.ground;
            *w++ = -box.north;
            *w++ = static_cast<float>(box.size_a * 0.25);
            *w++ = static_cast<float>(box.size_b * 0.25);
            *w++ = static_cast<float>(box.size_c * 0.25);
            *w++ = static_cast<float>(box.angle * std::numbers::pi / 256.0);
            *w++ = static_cast<float>(box.style);
        }
        return out;
    });
}

// ---- Registration ----

void ZmbWorld::_bind_methods() {
    using godot::ClassDB;
    // This class registers methods only, no signals or properties, so scripts learn of changes by
    // asking, for example through the rev getters. There are no default values either: each
    // argument has to be passed, including the providers that open does not use.
    ClassDB::bind_method(D_METHOD("open", "providers"), &ZmbWorld::open);
    ClassDB::bind_method(D_METHOD("is_available"), &ZmbWorld::is_available);
    ClassDB::bind_method(D_METHOD("attach_host", "host"), &ZmbWorld::attach_host);
    ClassDB::bind_method(D_METHOD("is_remote"), &ZmbWorld::is_remote);
    ClassDB::bind_method(D_METHOD("set_place", "lat", "lon"), &ZmbWorld::set_place);
    ClassDB::bind_method(D_METHOD("set_position", "n", "e", "d", "reach"), &ZmbWorld::set_position);
    ClassDB::bind_method(D_METHOD("set_options", "trees", "houses", "map"), &ZmbWorld::set_options);
    ClassDB::bind_method(D_METHOD("set_draw_radius", "r"), &ZmbWorld::set_draw_radius);
    ClassDB::bind_method(D_METHOD("get_rev"), &ZmbWorld::get_rev);
    ClassDB::bind_method(D_METHOD("get_place_rev"), &ZmbWorld::get_place_rev);
    ClassDB::bind_method(D_METHOD("get_stage"), &ZmbWorld::get_stage);
    ClassDB::bind_method(D_METHOD("get_progress"), &ZmbWorld::get_progress);
    ClassDB::bind_method(D_METHOD("has_failed"), &ZmbWorld::has_failed);
    ClassDB::bind_method(D_METHOD("get_credits"), &ZmbWorld::get_credits);
    ClassDB::bind_method(D_METHOD("get_credit_list"), &ZmbWorld::get_credit_list);
    ClassDB::bind_method(D_METHOD("is_ready"), &ZmbWorld::is_ready);
    ClassDB::bind_method(D_METHOD("get_home_alt"), &ZmbWorld::get_home_alt);
    ClassDB::bind_method(D_METHOD("get_status"), &ZmbWorld::get_status);
    ClassDB::bind_method(D_METHOD("terrain"), &ZmbWorld::terrain);
    // Counts separately from get_rev, so a script can fetch the far arrays again without reloading
    // the near blobs.
    ClassDB::bind_method(D_METHOD("get_far_rev"), &ZmbWorld::get_far_rev);
    ClassDB::bind_method(D_METHOD("far_info"), &ZmbWorld::far_info);
    ClassDB::bind_method(D_METHOD("far_heights"), &ZmbWorld::far_heights);
    ClassDB::bind_method(D_METHOD("far_cover"), &ZmbWorld::far_cover);
    ClassDB::bind_method(D_METHOD("far_climate"), &ZmbWorld::far_climate);
    ClassDB::bind_method(D_METHOD("far_built"), &ZmbWorld::far_built);
    ClassDB::bind_method(D_METHOD("far_boxes"), &ZmbWorld::far_boxes);
    ClassDB::bind_method(D_METHOD("roads"), &ZmbWorld::roads);
    ClassDB::bind_method(D_METHOD("buildings", "part"), &ZmbWorld::buildings);
    ClassDB::bind_method(D_METHOD("tree_models"), &ZmbWorld::tree_models);
    ClassDB::bind_method(D_METHOD("rock_models"), &ZmbWorld::rock_models);
    ClassDB::bind_method(D_METHOD("forget_levels"), &ZmbWorld::forget_levels);
    // The names listed here only describe the arguments to the engine. Values are matched by
    // position, so the list has to follow the order of the C++ parameters.
    ClassDB::bind_method(D_METHOD("horizon_build", "levels_dir", "providers", "lat", "lon", "alt", "n_c", "e_c",
                                  "step", "size", "climate_every"),
                         &ZmbWorld::horizon_build);
    ClassDB::bind_method(D_METHOD("terrain_mesh", "down", "size", "n0", "e0", "step", "chunk", "lods"),
                         &ZmbWorld::terrain_mesh);
    ClassDB::bind_method(D_METHOD("road_decks", "x", "z", "r"), &ZmbWorld::road_decks);
    ClassDB::bind_method(D_METHOD("rocks_near", "x", "z", "lo", "hi", "min_size"), &ZmbWorld::rocks_near);
    ClassDB::bind_method(D_METHOD("ground", "n", "e", "size"), &ZmbWorld::ground);
    ClassDB::bind_method(D_METHOD("set_flat", "cover", "size", "step", "climate"), &ZmbWorld::set_flat);
    ClassDB::bind_method(D_METHOD("trees_near", "x", "z", "lo", "hi"), &ZmbWorld::trees_near);
    ClassDB::bind_method(D_METHOD("lone_trees", "x", "z", "side"), &ZmbWorld::lone_trees);
    ClassDB::bind_method(D_METHOD("props_near", "type", "x", "z", "r"), &ZmbWorld::props_near);
    ClassDB::bind_method(D_METHOD("building_details", "x", "z", "r"), &ZmbWorld::building_details);
    ClassDB::bind_method(D_METHOD("traffic_step", "dt", "x", "z", "r", "near"), &ZmbWorld::traffic_step);
    ClassDB::bind_method(D_METHOD("traffic_near"), &ZmbWorld::traffic_near);
    ClassDB::bind_method(D_METHOD("traffic_parts", "dt", "x", "z", "r", "near", "hi", "styles"),
                         &ZmbWorld::traffic_parts);
    ClassDB::bind_method(D_METHOD("trains_step", "dt", "x", "z", "r", "near", "parked"), &ZmbWorld::trains_step);
    ClassDB::bind_method(D_METHOD("trains_counts"), &ZmbWorld::trains_counts);
    ClassDB::bind_method(D_METHOD("trains_stats"), &ZmbWorld::trains_stats);
    ClassDB::bind_method(D_METHOD("traffic_stats"), &ZmbWorld::traffic_stats);
    ClassDB::bind_method(D_METHOD("houses_near", "x", "z", "r"), &ZmbWorld::houses_near);
    ClassDB::bind_method(D_METHOD("sun_shade", "x", "z", "step", "size", "sun", "trees", "houses"),
                         &ZmbWorld::sun_shade);
    ClassDB::bind_method(D_METHOD("clear_share", "an", "ae", "ad", "bn", "be", "bd"), &ZmbWorld::clear_share);
    ClassDB::bind_method(D_METHOD("take_solids"), &ZmbWorld::take_solids);
    ClassDB::bind_method(D_METHOD("restart_solids"), &ZmbWorld::restart_solids);
    ClassDB::bind_method(D_METHOD("stop_solids"), &ZmbWorld::stop_solids);
}

}  // namespace kvo
