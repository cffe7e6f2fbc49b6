#pragma once
// The world of one session, kept built around the places its users want.
//
// The service owns the region store (`query`) and two threads, each with a
// world loader of its own. The build thread places the session and builds the
// first region at the spawn point, then every 200 ms looks at the places
// touched in the last 30 s (and the last 3 s, to follow a moving place) and
// builds one region, drops an idle one or rebuilds one. A world question
// inside a held region counts as a use of that region, never as a place
// that asks for one. The prefetch thread, once the first region is
// published, fetches the data around every held region about once a second
// and keeps the far ground around the held region nearest to the newest place.
//
// Failures are texts: `error` says why the world is not there ("no height
// source in " + catalog, "no world at the session place: " + the loader's
// text, "the world was not ready in time"); a fault that escapes one turn of
// a thread is recorded as the error text, and before the first region is
// published it fails the service. Nothing reaches std::terminate.
//
// Threads: `ready`, `failed`, `origin_ground` and `fraction` are atomics
// read without a lock; the status lock guards the texts, the credits and the
// counters and is never held across a build. It may be held while the
// store's regions lock is taken, never the other way round. The destructor
// asks both threads to stop, wakes them, joins the prefetch thread, then the
// build thread; a loader at work is cancelled through its progress callback.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "util/mutex.hpp"
#include "model/session_env.hpp"
#include "model/source_credit.hpp"
#include "service/patch_query.hpp"
#include "service/world_source.hpp"

namespace kvo {
class LevelData;
}

namespace kvo::world_service {

class WorldService {
public:
    struct Options {
        std::string providers;  // the data-source catalog of every loader
        std::string data_dir;   // empty: the loaders' default
        double lat = 0.0;       // session origin, degrees
        double lon = 0.0;
        bool prefetch = true;   // start the prefetch thread
        std::uint64_t seed = 0;
        std::int32_t max_regions = 6;  // held at once before the least recently used goes
        double spawn_n = 0.0;          // metres from the origin: the first region is built there
        double spawn_e = 0.0;
        std::string levels_dir;        // prebuilt level data; empty for none
    };

    struct DataInfo {
        std::string data_set;  // data set of the mirror in use; empty when none
        std::map<std::string, world_data::SourceCredit> credits;
        // Build and prefetch loaders together.
        std::int32_t source_requests = 0;
        std::int32_t mirror_tiles = 0;
        std::int32_t made_tiles = 0;
    };

    enum class Loop { build, prefetch };

    // What the loops run on. The defaults are the world loader and the loops'
    // own pauses (200 ms between build turns, 1 s between prefetch turns).
    struct Seams {
        SourceMaker make_source;
        // Runs between two turns of a loop in place of its pause; returns when
        // the next turn may start or stop has been requested.
        std::function<void(Loop, std::stop_token)> pause;
    };

    // Opens the level data (its faults reach the caller and no thread starts),
    // sets up the store on the same env and starts the threads. Every age of
    // the loops (the 3 s, 30 s, 120 s and 300 s rules) is read on the env's
    // clock; the wait for the first region is on the steady clock.
    explicit WorldService(Options options, SessionEnv env = {}, Seams seams = {});
    ~WorldService();
    WorldService(const WorldService&) = delete;
    WorldService& operator=(const WorldService&) = delete;

    // Waits up to `seconds` for the first region (or the failure), calling
    // `on_stage`, when given, with each new stage text, outside the lock.
    // Answers `ready`; a time-out sets "the world was not ready in time"
    // unless an error text is set, and the build goes on. `give_up`, when
    // given, is asked about every 100 ms (outside the lock) and, answering
    // true, ends the wait with false at once and no error text (a caller's
    // stop, not a failure of the world).
    bool wait_ready(std::uint64_t seconds, const std::function<void(const std::string&)>& on_stage = {},
                    const std::function<bool()>& give_up = {});

    std::string error() const;
    std::string stage() const;
    DataInfo data_info() const;
    // "world: N region(s) at (n, e) ...; B built; <summary>; data tiles: ..."
    std::string status_line() const;

    const Options options;
    const std::shared_ptr<const LevelData> levels;
    const std::shared_ptr<PatchQuery> query;

    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    std::atomic<double> origin_ground{0.0};  // metres, from the first placement
    std::atomic<double> fraction{0.0};       // last progress fraction of the build loader

private:
    struct BuildState;

    void build_loop(std::stop_token stop);
    void prefetch_loop(std::stop_token stop);
    void start_up(std::stop_token stop, BuildState& state);
    void build_turn(BuildState& state);
    void publish_region(BuildState& state, WorldPatch region, const std::string& note);
    void pause(Loop loop, std::stop_token stop, std::chrono::milliseconds wait);
    void fail(const std::string& text);
    void record_error(const std::string& text);
    std::unique_ptr<WorldSource> make_source(WorldSource::Progress progress) const;

    const SessionEnv env_;
    const Seams seams_;
    const bool timing_;

    std::atomic<bool> rebuild_{false};
    std::atomic<std::int32_t> built_{0};
    std::atomic<std::int32_t> prefetch_requests_{0};
    std::atomic<std::int32_t> prefetch_mirror_{0};
    std::atomic<std::int32_t> prefetch_made_{0};

    mutable Mutex status_mutex_;
    std::condition_variable_any wake_;
    std::string error_ GUARDED_BY(status_mutex_);
    std::string stage_ GUARDED_BY(status_mutex_);
    std::string summary_ GUARDED_BY(status_mutex_);
    std::string data_set_ GUARDED_BY(status_mutex_);
    std::map<std::string, world_data::SourceCredit> credits_ GUARDED_BY(status_mutex_);
    SourceCounters build_counters_ GUARDED_BY(status_mutex_);

    // Last: started once everything above exists, stopped first.
    std::jthread build_thread_;
    std::jthread prefetch_thread_;
};

}  // namespace kvo::world_service
