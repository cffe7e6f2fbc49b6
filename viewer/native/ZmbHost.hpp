#pragma once
// ZmbHost: a whole session host inside the viewer, for the engine's
// scripts. Each start (and each change of place) makes a new world service
// around the place, a physics service over its query object and a fresh
// session on the embedded host server. Unlike the server program it takes
// the place itself as the session origin with the spawn at 0, 0, does not
// wait for the first region, uses the session id "v-" followed by the
// milliseconds of the system clock, the data version "dev" and at most six
// regions, and prints no log lines.
//
// The host makes the session's env (model/session_env.hpp: the real clock,
// eight worker threads, no probes) once, with itself, and hands it to its
// host server, every world and physics service it makes, and the clients
// that join it locally.
//
// Used by the rest of the viewer: ZmbClient.open_local asks `server` for a
// local link (without `host_mutex`); the world object's loader thread copies
// `world` and `world_generation` under `host_mutex` and uses the copy after
// releasing it (a changed generation means the world was replaced).
//
// Threads: the engine's main thread calls every bound method. start and stop
// stop the server before taking `host_mutex`; set_place stops it while
// holding the mutex; the restart always runs with it held. The state readers
// read the server without the mutex (its flags are atomics, its snapshots
// have their own lock). No bound method lets an exception reach the engine:
// a fault is printed as an engine warning, and start and set_place then
// answer with its text.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.hpp"
#include "host/host_server.hpp"
#include "util/mutex.hpp"
#include "model/session_env.hpp"
#include "service/physics_service.hpp"
#include "service/world_service.hpp"

namespace kvo {

class ZmbHost : public godot::RefCounted {
    GDCLASS(ZmbHost, godot::RefCounted)

public:
    ZmbHost() = default;
    ~ZmbHost() override;

    // ---- Bound methods (in binding order) ----
    // "" when the session runs, else the reason: "bad port" (port outside
    // 0..65535), "bad place" (a non-finite latitude, longitude or altitude),
    // or the host server's error text, one character per byte.
    godot::String start(const godot::String& bind, int32_t port, double lat, double lon, double alt, int64_t seed,
                        const godot::String& providers);
    void stop();
    // Takes effect at the next start or change of place.
    void set_levels(const godot::String& dir);
    // "" when nothing changes (the same place within 1e-7 degrees while a
    // world is there) or the session restarted at the new place with
    // altitude 0 on the port it had; "bad place" for non-finite values.
    godot::String set_place(double lat, double lon);
    bool is_running() const;
    bool is_listening() const;
    int64_t get_port() const;
    // {"id", "name", "peer", "entities", "focus", "poses"} per participant.
    godot::Array participants() const;
    int64_t entity_count() const;

    // ---- Shared with the client and the world object (see above) ----
    const SessionEnv env{};
    world_host::HostServer server{env};
    Mutex host_mutex;
    std::shared_ptr<world_service::WorldService> world GUARDED_BY(host_mutex);
    std::uint64_t world_generation GUARDED_BY(host_mutex) = 0;  // only grows

protected:
    static void _bind_methods();

private:
    godot::String start_session(const godot::String& bind, int32_t port, double lat, double lon, double alt,
                                int64_t seed, const godot::String& providers);
    godot::String move_session(double lat, double lon);
    // Ends the session and lets go of its services (the server's references too).
    void drop_services();
    // Makes the world, the physics and the session; host_mutex held, server stopped.
    std::string restart() REQUIRES(host_mutex);

    // Guarded by host_mutex.
    std::shared_ptr<world_service::PhysicsService> physics_ GUARDED_BY(host_mutex);
    std::string bind_ GUARDED_BY(host_mutex);
    std::string providers_ GUARDED_BY(host_mutex);
    std::string levels_dir_ GUARDED_BY(host_mutex);
    int32_t port_ GUARDED_BY(host_mutex) = 0;
    double lat_ GUARDED_BY(host_mutex) = 0.0;
    double lon_ GUARDED_BY(host_mutex) = 0.0;
    double alt_ GUARDED_BY(host_mutex) = 0.0;
    std::uint64_t seed_ GUARDED_BY(host_mutex) = 1;
};

}  // namespace kvo
