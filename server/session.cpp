#include "server/session.hpp"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <thread>

#include <unistd.h>

#include "host/host_server.hpp"
#include "loader/catalog.hpp"
#include "model/level_data.hpp"
#include "model/session_env.hpp"
#include "service/physics_service.hpp"
#include "service/solid_feeds.hpp"
#include "service/world_service.hpp"

namespace kvo::server {

std::atomic<bool> stop_requested{false};

void on_stop_signal(int) {
    // A second stop signal while the first stop still waits (on a region
    // build, say) ends the process at once; every data file is written under
    // a temporary name and renamed, so none is left half-written.
    if (stop_requested.exchange(true)) ::_exit(130);
}

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

constexpr double kMetresPerDegree = 111319.49;
constexpr std::uint64_t kFirstRegionSeconds = 600;
constexpr std::int64_t kFeedThreadsMs = 5000;
constexpr auto kTurn = std::chrono::milliseconds(100);

// One whole line, flushed: lines of the host thread and of this thread never
// interleave within a line (stdio locks the stream per call).
void line(std::FILE* to, const std::string& text) {
    const std::string whole = text + "\n";
    std::fwrite(whole.data(), 1, whole.size(), to);
    std::fflush(to);
}

std::string num(double v) { return console_number(v); }

void install_stop_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // The main thread's sleep goes on by itself; the flag is read every turn.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void print_status(const world_host::HostServer& host, const world_service::WorldService* world,
                  const world_service::PhysicsService& physics) {
    const auto participants = host.participants();
    const auto entities = host.entities();
    line(stdout, "status: " + std::to_string(participants.size()) + " participant(s), " +
                     std::to_string(entities.size()) + " entities");
    if (world) line(stdout, "  " + world->status_line());
    const auto stats = physics.stats();
    if (stats.bodies > 0)
        line(stdout, "  physics: " + std::to_string(stats.bodies) + " bodies, " +
                         std::to_string(stats.world_objects) + " world objects around them, " +
                         std::to_string(stats.grounds) + " ground(s), step " + num(stats.step_ms) + " ms");
    for (const auto& p : participants)
        line(stdout, "  #" + std::to_string(p.number) + " " + p.name + " (" + p.peer + "): " +
                         std::to_string(p.entities) + " entities, " + std::to_string(p.poses) + " pose frames, focus " +
                         std::to_string(p.focus));
}

// Sleeps in turns of 100 ms and prints the status when due, until a stop is asked for.
void status_loop(const SessionEnv& env, const world_host::HostServer& host, const world_service::WorldService* world,
                 const world_service::PhysicsService& physics, double interval_s) {
    // Whole nanoseconds, cut towards zero; the command line keeps the interval at most 1e9 s.
    const auto every = static_cast<std::int64_t>(interval_s * 1e9);
    std::int64_t due = env.now_ns();
    while (!stop_requested.load()) {
        // A sleep cut short by a signal goes on for the time left.
        std::this_thread::sleep_for(kTurn);
        if (!(interval_s > 0.0)) continue;
        if (env.now_ns() < due) continue;
        // Due times keep their step whenever the prints happen.
        due += every;
        print_status(host, world, physics);
    }
}

// The world's failure as the console says it. Without a height source in the
// catalog the line names the catalog and why it gave none, and, when the
// default level folder was looked at, that folder too.
std::string world_error(const ServerSettings& settings, const world_service::WorldService& world,
                        const Catalog& catalog) {
    const std::string error = world.error();
    if (!settings.levels_dir.empty() || error != "no height source in " + settings.providers) return error;
    std::string text = settings.default_levels_dir.empty()
                           ? error
                           : "no level data in " + settings.default_levels_dir + " and " + error;
    if (!catalog.error.empty()) text += ": the file " + catalog.error;
    return text;
}

// Why a level folder named on the command line cannot be read; empty when it can.
std::string level_folder_problem(const std::string& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (std::filesystem::exists(dir, ec)) return "the level folder " + dir + " is not a folder";
    return "the level folder " + dir + " does not exist";
}

}  // namespace

void snap_origin(world_host::WorldHost::Config* config) {
    wp::Session& s = config->session;
    const double lat = s.origin.lat, lon = s.origin.lon;
    const double lat0 = std::round(lat * 10.0) / 10.0;
    const double lon0 = std::round(lon * 10.0) / 10.0;
    s.spawn.n += (lat - lat0) * kMetresPerDegree;
    s.spawn.e += (lon - lon0) * kMetresPerDegree * std::cos(lat0 * std::numbers::pi / 180.0);
    s.origin.lat = lat0;
    s.origin.lon = lon0;
}

int run_session(ServerSettings settings) {
    install_stop_handler();
    wp::Session& session = settings.config.session;
    int status = 0;
    bool stopped = false;
    {
        // What the whole session runs on, made once: the real clock, the
        // default thread budget, no probes.
        const SessionEnv env;
        world_host::HostServer host(env);
        std::unique_ptr<world_service::WorldService> world;
        std::shared_ptr<world_service::PhysicsService> physics;
        // The failure exits release what exists in the stop's order; the host
        // server goes last, at the end of this block.
        const auto fail = [&](const std::string& text) {
            line(stderr, text);
            physics.reset();
            world.reset();
            return 1;
        };

        Catalog catalog;
        if (settings.place_given) {
            if (!settings.exact_origin) {
                snap_origin(&settings.config);
                line(stdout, "world: session origin " + num(session.origin.lat) + ", " + num(session.origin.lon) +
                                 " (0.1 degree lattice); the place is the spawn point n " + num(session.spawn.n) +
                                 " e " + num(session.spawn.e));
            }
            // Which world this run serves, and what would keep it from the
            // operator's sources, before any build begins.
            if (!settings.levels_dir.empty()) {
                if (settings.levels_given) {
                    const std::string problem = level_folder_problem(settings.levels_dir);
                    if (!problem.empty()) return fail("world: " + problem);
                }
                line(stdout, "world: level data from " + settings.levels_dir);
            } else {
                catalog = read_catalog(settings.providers);
                line(stdout, "world: sources from the catalog " + settings.providers);
                for (const std::string& problem : catalog_location_problems(catalog)) line(stdout, "world: " + problem);
            }
            world_service::WorldService::Options options;
            options.providers = settings.providers;
            options.data_dir = settings.data_dir;
            options.lat = session.origin.lat;
            options.lon = session.origin.lon;
            options.prefetch = true;
            options.seed = session.world_seed;
            options.max_regions = settings.max_regions;
            options.spawn_n = session.spawn.n;
            options.spawn_e = session.spawn.e;
            options.levels_dir = settings.levels_dir;
            try {
                world = std::make_unique<world_service::WorldService>(options, env);
            } catch (const std::exception& e) {
                return fail(std::string("world: ") + e.what());
            }
            line(stdout, "world: building the region at " + num(session.origin.lat) + ", " + num(session.origin.lon));
            const bool ready = world->wait_ready(
                kFirstRegionSeconds, [](const std::string& stage) { line(stdout, "world: " + stage); },
                [] { return stop_requested.load(); });
            if (!ready && !world->failed && stop_requested.load()) {
                // Stopped before the first region was there: the orderly stop
                // without a host to stop. Destroying the service asks its build to stop.
                line(stdout, "world server: stopped");
                world.reset();
                stopped = true;
            } else if (!ready) {
                status = fail("world: " + world_error(settings, *world, catalog));
            } else {
                session.origin.alt = world->origin_ground.load();
                const auto info = world->data_info();
                if (!info.data_set.empty() && !settings.data_version_given) session.data_version = info.data_set;
                if (world->levels)
                    for (const auto& row : world->levels->credits())
                        session.credits.push_back(wp::Credit{row[0], row[1], row[2]});
                host.set_world_query(world->query);
                line(stdout, "world: ready, origin ground " + num(session.origin.alt) + " m above sea");
            }
        }

        if (status == 0 && !stopped) {
            physics = std::make_shared<world_service::PhysicsService>(
                world ? std::shared_ptr<const world_service::PatchQuery>(world->query) : nullptr, env);
            host.set_physics(physics);
            host.set_allowed_origins(settings.allowed_origins);
            std::string error;
            const auto port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(settings.port) & 0xffffu);
            if (!host.start(settings.config, settings.listen, port, error,
                            [](const std::string& text) { line(stdout, text); })) {
                status = fail("world server: " + error);
            } else {
                line(stdout, "world server 0.2.0: ws://" + settings.listen + ":" + std::to_string(host.port()) +
                                 "/ session " + session.id + ", seed " + std::to_string(session.world_seed));
                status_loop(env, host, world.get(), *physics, settings.status_interval_s);
                host.stop();
                line(stdout, "world server: stopped");
                physics.reset();
                world.reset();
            }
        }
    }
    // Feed threads end on their own once their feeds are gone; none may still
    // work while the program's statics are destroyed.
    world_service::wait_feed_threads(kFeedThreadsMs);
    return status;
}

}  // namespace kvo::server
