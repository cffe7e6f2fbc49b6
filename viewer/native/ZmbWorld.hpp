#pragma once
// ZmbWorld: the engine class through which the scripts get the world. It
// keeps the place and viewer position the scripts set, runs a loader thread
// that turns the session's chunks into a region and publishes it for drawing,
// runs a solids thread that keeps the static solids near the viewer, and
// answers the bound queries from what was published.
//
// Threads: the engine's main thread calls every bound method; `open` starts
// the loader and the solids thread, the destructor stops and joins them.
// Lock rules: `world_mutex` is held only to copy or store values and
// pointers, never together with the locks of `vehicles`, the client share's
// mutex or the host's mutex. `publish_mutex` (serialises whole publications)
// is taken before any other lock of the object and never while one is held.
// Published data (`patch`,
// `terrain_grid`, `far_ground`, `near_solids`, `held_region`, `held_chunks`)
// are immutable: readers copy the pointer under `world_mutex` and read
// outside it. No bound method and no thread lets an exception escape.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "util/mutex.hpp"
#include "model/session_env.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "nature/solid_sources.hpp"
#include "native/ZmbHost.hpp"
#include "native/remote_join.hpp"
#include "native/traffic_draw.hpp"
#include "service/world_query.hpp"
#include "structures/solid_source.hpp"
#include "wire/chunk_assembly.hpp"

namespace kvo {

struct FarGround;

class ZmbWorld : public godot::RefCounted {
    GDCLASS(ZmbWorld, godot::RefCounted)

public:
    // One index entry of a chunk set: level, position and chunk key.
    struct ChunkEntry {
        std::uint8_t level = 0;
        std::int32_t i = 0;
        std::int32_t j = 0;
        std::string key;  // 32 lowercase hex digits
    };

    using AssembleFn = std::function<std::optional<WorldPatch>(const ChunkMap&, std::int32_t, std::int32_t,
                                                               std::string&)>;

    ZmbWorld();
    ~ZmbWorld() override;

    // ---- Bound methods, in registration order ----
    void open(const godot::String& providers);
    bool is_available() const;
    void attach_host(godot::Object* host);
    bool is_remote() const;
    void set_place(double lat, double lon);
    void set_position(double n, double e, double d, double reach);
    void set_options(int64_t trees, bool houses, bool map);
    void set_draw_radius(double r);
    int64_t get_rev() const;
    int64_t get_place_rev() const;
    godot::String get_stage() const;
    double get_progress() const;
    bool has_failed() const;
    godot::String get_credits() const;
    godot::Array get_credit_list() const;
    bool is_ready() const;
    double get_home_alt() const;
    godot::String get_status() const;
    godot::PackedByteArray terrain() const;
    int64_t get_far_rev() const;
    godot::Dictionary far_info() const;
    godot::PackedFloat32Array far_heights() const;
    godot::PackedByteArray far_cover() const;
    godot::PackedByteArray far_climate() const;
    godot::PackedByteArray far_built() const;
    godot::PackedFloat32Array far_boxes() const;
    godot::PackedByteArray roads() const;
    godot::PackedByteArray buildings(int64_t part) const;
    godot::String tree_models() const;
    godot::String rock_models() const;
    void forget_levels();
    godot::Dictionary horizon_build(const godot::String& levels_dir, const godot::String& providers, double lat,
                                    double lon, double alt, double n_c, double e_c, double step, int32_t size,
                                    int32_t climate_every) const;
    godot::Array terrain_mesh(const godot::PackedFloat32Array& down, int32_t size, double n0, double e0,
                              double step, int32_t chunk, const godot::Array& lods) const;
    godot::Dictionary road_decks(double x, double z, double r) const;
    godot::PackedFloat32Array rocks_near(double x, double z, double lo, double hi, double min_size) const;
    godot::String ground(double n, double e, int64_t size) const;
    void set_flat(int32_t cover, int32_t size, double step, int32_t climate);
    godot::PackedFloat32Array trees_near(double x, double z, double lo, double hi) const;
    godot::PackedFloat32Array lone_trees(double x, double z, double side) const;
    godot::PackedFloat32Array props_near(int64_t type, double x, double z, double r) const;
    godot::PackedByteArray building_details(double x, double z, double r) const;
    godot::PackedFloat32Array traffic_step(double dt, double x, double z, double r, double near);
    int64_t traffic_near() const;
    godot::Array traffic_parts(double dt, double x, double z, double r, double near, double hi, int64_t styles);
    godot::PackedFloat32Array trains_step(double dt, double x, double z, double r, double near, bool parked);
    godot::PackedInt32Array trains_counts() const;
    godot::String trains_stats();
    godot::String traffic_stats();
    godot::PackedFloat32Array houses_near(double x, double z, double r) const;
    godot::PackedByteArray sun_shade(double x, double z, double step, int64_t size, const godot::Vector3& sun,
                                     bool trees, bool houses) const;
    double clear_share(double an, double ae, double ad, double bn, double be, double bd) const;
    godot::PackedStringArray take_solids();
    void restart_solids();
    void stop_solids();

    // Stops and joins both threads, the loader first (reopen, destruction,
    // and tests that look at the threads' own state).
    void stop_threads();

    // ---- Publication (loader thread, remote join, set_flat) ----
    // Builds blobs, packs, cars and trains of the region and commits them
    // with the next revision. A null terrain is made from the region. Throws
    // what the builders throw; the published world is then unchanged.
    void publish(std::shared_ptr<const WorldPatch> region, std::shared_ptr<const Terrain> terrain, bool new_place,
                 double home_alt, const std::string& text);
    // Publishes the far ground of the far chunks, or appends the reason to the status.
    void publish_far_ground(const ChunkMap& chunks, std::int32_t i0, std::int32_t j0);

    // "i0,j0:" followed by the keys of the entries of that level, in order.
    static std::string chunk_cache_key(std::int32_t i0, std::int32_t j0, const std::vector<ChunkEntry>& entries,
                                       std::uint8_t level);

    // Test seam: what the loader assembles chunk maps with (kvo::assemble_chunks
    // by default). Set only while the loader thread is not running.
    AssembleFn assemble;

    // ---- Members (W: guarded by world_mutex) ----
    mutable Mutex world_mutex;
    Mutex publish_mutex;
    // The cars and trains with their own locks; waits for its parts task
    // when destroyed.
    TrafficDraw vehicles;
    std::condition_variable_any wake;
    godot::Ref<ZmbHost> host GUARDED_BY(world_mutex);  // (W)
    // The clock of the remote join; set before open (C++ only, not bound).
    SessionEnv env;
    std::uint64_t held_generation = 0;
    std::shared_ptr<const WorldPatch> held_region GUARDED_BY(world_mutex);  // (W) written by publish
    std::shared_ptr<const world_host::ChunkSet> held_chunks;
    std::string near_key;
    std::string far_key;
    std::shared_ptr<const FarGround> far_ground GUARDED_BY(world_mutex);  // (W)
    std::uint64_t far_rev GUARDED_BY(world_mutex) = 0;                    // (W)
    bool join_reset GUARDED_BY(world_mutex) = false;                      // (W)
    std::atomic<bool> has_position{false};
    // Remote join state (loader thread only).
    kvo::RemoteJoin remote_join;
    // The solids thread's own state.
    SolidSources solids;
    bool memo_valid = false;
    std::uint64_t memo_rev = 0;
    std::int32_t memo_trees = 0;
    bool memo_houses = false;
    double memo_n = 0.0, memo_e = 0.0, memo_reach = 0.0;
    // (W) from here on.
    bool place_set GUARDED_BY(world_mutex) = false;
    bool republish GUARDED_BY(world_mutex) = false;
    bool ready GUARDED_BY(world_mutex) = false;
    bool solids_restart GUARDED_BY(world_mutex) = false;
    bool solids_on GUARDED_BY(world_mutex) = false;
    bool houses GUARDED_BY(world_mutex) = true;
    bool show_map GUARDED_BY(world_mutex) = true;
    std::int32_t trees GUARDED_BY(world_mutex) = 1;
    double lat GUARDED_BY(world_mutex) = 0.0;
    double lon GUARDED_BY(world_mutex) = 0.0;
    double pos_n GUARDED_BY(world_mutex) = 0.0;
    double pos_e GUARDED_BY(world_mutex) = 0.0;
    double pos_d GUARDED_BY(world_mutex) = 0.0;
    double reach GUARDED_BY(world_mutex) = 60.0;
    double home_alt GUARDED_BY(world_mutex) = 0.0;
    double draw_radius GUARDED_BY(world_mutex) = 2600.0;
    std::uint64_t rev GUARDED_BY(world_mutex) = 0;
    std::uint64_t place_rev GUARDED_BY(world_mutex) = 0;
    std::shared_ptr<const WorldPatch> patch GUARDED_BY(world_mutex);
    std::shared_ptr<const Terrain> terrain_grid GUARDED_BY(world_mutex);
    std::shared_ptr<const std::vector<SolidObject>> near_solids GUARDED_BY(world_mutex);
    std::vector<std::uint8_t> terrain_bytes GUARDED_BY(world_mutex);
    std::vector<std::uint8_t> roads_blob GUARDED_BY(world_mutex);
    std::array<std::vector<std::uint8_t>, 3> packs GUARDED_BY(world_mutex);
    std::string status GUARDED_BY(world_mutex);
    std::vector<std::string> solid_messages GUARDED_BY(world_mutex);
    std::string stage GUARDED_BY(world_mutex);
    double progress GUARDED_BY(world_mutex) = 0.0;
    bool failed GUARDED_BY(world_mutex) = false;
    std::int32_t pack_buildings GUARDED_BY(world_mutex) = 0;
    std::jthread loader;
    std::jthread solids_thread;

protected:
    static void _bind_methods();

private:
    void loader_loop(std::stop_token stop);
    void loader_cycle(std::stop_token stop);
    // One local-mode turn with an attached host.
    void local_turn(const godot::Ref<ZmbHost>& attached, double n, double e, bool take_republish);
    // The remote join of a turn without a host (later slot: joins over WebSocket).
    void join_server_chunks(double n, double e, bool take_republish);
    void solids_loop(std::stop_token stop);
    void solids_cycle(std::stop_token stop);
    // The engine warning of a failed solids cycle, once per drawing revision.
    void warn_solids(const char* what);
    // The far ground under world_mutex (copy of the pointer).
    std::shared_ptr<const FarGround> far_copy() const;
    // The published region and its terrain under world_mutex (copies of the pointers).
    std::pair<std::shared_ptr<const WorldPatch>, std::shared_ptr<const Terrain>> region_copy() const;

    // Solids thread: what it last handed to the set.
    std::optional<std::uint64_t> solids_rev_seen_;
    std::optional<std::uint64_t> solids_place_seen_;
    std::uint64_t solids_warned_rev_ = 0;
    bool solids_warned_ = false;
};

}  // namespace kvo
