/*
 * Runs a session inside the viewer. start and set_place check their arguments, store them in
 * fields and end in restart, which builds the world service, the physics service over its query
 * and the session config, and then starts the server with them. Because the parameters live in
 * fields, a change of place can reuse the bind address, providers, seed and levels of the last
 * start. The server has to be stopped before restart swaps the services it refers to. Failures
 * come back as a text, either returned by restart or made from an exception by guarded_reason, and
 * an empty text means success.
 */
#include "native/ZmbHost.hpp"

#include <chrono>
#include <cmath>

#include "model/level_data.hpp"
#include "util/number_text.hpp"
#include "native/client_engine.hpp"
#include "service/solid_feeds.hpp"

namespace kvo {
namespace {

using godot::String;
using godot::Variant;
using namespace engine_glue;

// The session id of a restart: "v-" and the whole milliseconds of the system clock.
std::string session_id_now() {
    // For example, 1500 milliseconds after the clock's epoch gives "v-1500".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "v-" + integer_text(static_cast<long long>(ms));
}

// Builds the config from its arguments and fixed values alone, so it needs no lock itself. Session
// time starts at 0, unpaused and at rate 1.
world_host::WorldHost::Config session_config(const std::string& id, double lat, double lon, double alt,
                                             std::uint64_t seed, const LevelData* levels) {
    world_host::WorldHost::Config config;
    wp::Session& s = config.session;
    s.id = id;
    s.origin = {lat, lon, alt};
    s.time = 0.0;
    s.world_seed = seed;
    s.data_version = "dev";
    s.weather = wp::Weather{1013.25, 15.0, 0.0, 0.0, 0.0};
    s.spawn = {0.0, 0.0, 2.0, 0.0};
    s.chunks = {960.0, 3840.0};
    // A world without level data is allowed; its session then lists no credits.
    if (levels) {
        for (const auto& row : levels->credits()) s.credits.push_back(wp::Credit{row[0], row[1], row[2]});
    }
    s.rate = 1.0;
    s.paused = false;
    config.limits = wp::Limits{10000, 4194304, 64, 16, 120.0};
    return config;
}

}  // namespace

ZmbHost::~ZmbHost() {
    guarded("ZmbHost destruction", [&] {
        drop_services();
        // A solid feed still deriving must not outlive the library that runs it.
        world_service::wait_feed_threads(5000);
    });
}

// Takes host_mutex itself, so callers must not hold it. The server stops first, so no session is
// running while its services are released. world_generation stays as it is, since only restart
// makes a new world.
void ZmbHost::drop_services() {
    server.stop();
    MutexLock lock(host_mutex);
    world.reset();
    physics_.reset();
    // The server keeps them for its next start; without this the physics
    // thread of a stopped host would run on until the next session.
    server.set_world_query(nullptr);
    server.set_physics(nullptr);
}

String ZmbHost::start(const String& bind, int32_t port, double lat, double lon, double alt, int64_t seed,
                      const String& providers) {
    return guarded_reason("ZmbHost.start",
                          [&] { return start_session(bind, port, lat, lon, alt, seed, providers); });
}

String ZmbHost::start_session(const String& bind, int32_t port, double lat, double lon, double alt, int64_t seed,
                              const String& providers) {
    // Runs before the checks, so a start refused for a bad port or place has still ended the
    // session that was running.
    drop_services();
    // The unsigned cast tests both bounds at once: -1 becomes 4294967295 and is refused, while 0
    // passes and lets the system choose a port.
    if (static_cast<uint32_t>(port) > 65535u) return String("bad port");
    if (!std::isfinite(lat) || !std::isfinite(lon) || !std::isfinite(alt)) return String("bad place");
    MutexLock lock(host_mutex);
    bind_ = to_utf8(bind);
    port_ = port;
    providers_ = to_utf8(providers);
    lat_ = lat;
    lon_ = lon;
    // A negative seed wraps instead of failing: -1 becomes 18446744073709551615.
    seed_ = static_cast<std::uint64_t>(seed);
    alt_ = alt;
    return from_latin1(restart());
}

void ZmbHost::stop() {
    guarded("ZmbHost.stop", [&] { drop_services(); });
}

void ZmbHost::set_levels(const String& dir) {
    guarded("ZmbHost.set_levels", [&] {
        MutexLock lock(host_mutex);
        levels_dir_ = to_utf8(dir);
    });
}

String ZmbHost::set_place(double lat, double lon) {
    return guarded_reason("ZmbHost.set_place", [&] { return move_session(lat, lon); });
}

String ZmbHost::move_session(double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return String("bad place");
    MutexLock lock(host_mutex);
    // 1e-7 degrees of latitude is about one centimetre. The test for world lets the same place be
    // tried again after a failed restart, which leaves no world behind.
    if (std::abs(lat - lat_) < 1e-7 && std::abs(lon - lon_) < 1e-7 && world) return String();
    // A host started on port 0 keeps the port the system gave it.
    if (server.port() != 0) port_ = server.port();
    // Comes after the port has been read, because a stopped server may no longer report it.
    // Starting on port 0 and getting 50123 thus means that the new session asks for 50123 again.
    server.stop();
    lat_ = lat;
    lon_ = lon;
    alt_ = 0.0;
    return from_latin1(restart());
}

// Gives an empty text on success, otherwise the reason.
std::string ZmbHost::restart() {
    world_service::WorldService::Options options;
    options.providers = providers_;
    options.data_dir = "";
    options.lat = lat_;
    options.lon = lon_;
    options.prefetch = true;
    options.seed = seed_;
    options.max_regions = 6;
    options.spawn_n = 0.0;
    options.spawn_e = 0.0;
    options.levels_dir = levels_dir_;
    try {
        // If the constructor throws, the assignment never happens and, after a change of place,
        // the old world would still be here; hence the reset in the handler.
        world = std::make_shared<world_service::WorldService>(options, env);
    } catch (...) {
        // Stopped, and without a world, as after any refused start.
        world.reset();
        throw;
    }
    // Raised as soon as the new world exists and before the server starts, so it has also moved on
    // when the server then refuses to start.
    ++world_generation;

    world_host::WorldHost::Config config =
        session_config(session_id_now(), lat_, lon_, alt_, seed_, world->levels.get());
    // The server gets the new query and physics before it starts, so the session never runs on
    // those of the last place.
    server.set_world_query(world->query);
    physics_ = std::make_shared<world_service::PhysicsService>(world->query, env);
    server.set_physics(physics_);

    std::string error;
    // The mask loses nothing: start_session lets only 0 to 65535 through, and the other source is
    // the server's own port.
    if (server.start(std::move(config), bind_, static_cast<std::uint16_t>(port_ & 0xffff), error, {})) return {};
    // The physics service stays until the next start, place change, stop or destruction.
    world.reset();
    // An empty text would read as success to the caller, so a failure without a message gets one
    // here.
    return error.empty() ? std::string("the host could not start") : error;
}

bool ZmbHost::is_running() const { return server.running(); }

bool ZmbHost::is_listening() const { return server.port() != 0; }

int64_t ZmbHost::get_port() const { return server.port(); }

godot::Array ZmbHost::participants() const {
    return guarded("ZmbHost.participants", godot::Array(), [&] {
        godot::Array list;
        for (const auto& p : server.participants()) {
            godot::Dictionary d;
            d["id"] = Variant(p.number);
            d["name"] = from_utf8(p.name);
            d["peer"] = from_utf8(p.peer);
            d["entities"] = Variant(p.entities);
            d["focus"] = Variant(p.focus);
            d["poses"] = Variant(p.poses);
            list.push_back(d);
        }
        return list;
    });
}

// A fault also answers 0, so 0 alone does not prove that the session is empty.
int64_t ZmbHost::entity_count() const {
    return guarded("ZmbHost.entity_count", int64_t{0},
                   [&] { return static_cast<int64_t>(server.entities().size()); });
}

void ZmbHost::_bind_methods() {
    using godot::ClassDB;
    // There are no default values here, so a script has to pass all seven arguments.
    ClassDB::bind_method(D_METHOD("start", "bind", "port", "lat", "lon", "alt", "seed", "providers"),
                         &ZmbHost::start);
    ClassDB::bind_method(D_METHOD("stop"), &ZmbHost::stop);
    ClassDB::bind_method(D_METHOD("set_levels", "dir"), &ZmbHost::set_levels);
    ClassDB::bind_method(D_METHOD("set_place", "lat", "lon"), &ZmbHost::set_place);
    ClassDB::bind_method(D_METHOD("is_running"), &ZmbHost::is_running);
    ClassDB::bind_method(D_METHOD("is_listening"), &ZmbHost::is_listening);
    ClassDB::bind_method(D_METHOD("get_port"), &ZmbHost::get_port);
    ClassDB::bind_method(D_METHOD("participants"), &ZmbHost::participants);
    ClassDB::bind_method(D_METHOD("entity_count"), &ZmbHost::entity_count);
}

}  // namespace kvo
