/*
 * Keeps the world built through two loops that meet only in the shared store, a few atomics and
 * the texts under the status lock. The build loop places the session, publishes the first region
 * and sets `ready`. Each later turn either builds one wanted region, or may drop an idle one and
 * rebuild one. The prefetch loop waits for `ready`, fetches data around the held regions and
 * raises `rebuild_` when something new came in, which the next build turn without a target turns
 * into a list of rebuilds. Publishing must come before `ready`, since waiters and the prefetch
 * loop take that flag as proof that a region and the origin's ground height exist.
 */
#include "service/world_service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "model/geo.hpp"
#include "model/level_data.hpp"
#include "util/number_text.hpp"
#include "util/stage_timer.hpp"
#include "service/world_plan.hpp"

namespace kvo::world_service {

namespace {

using Key = PatchQuery::Key;
using Place = PatchQuery::Place;

constexpr std::chrono::milliseconds kBuildPause{200};
constexpr std::chrono::milliseconds kPrefetchPause{1000};
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kIdleDrop = 120 * kSecond;
constexpr double kPrefetchRadius = 8000.0;
constexpr double kPrefetchSkip = 2000.0;      // a centre this close to a done one is not prefetched again
constexpr std::int64_t kPrefetchRetry = 120 * kSecond;
constexpr double kFarChunk = 3840.0;
// As a retry time this lies beyond any clock reading the loop will meet, so no retry is due.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// Whether the level data hold heights at the point: the lookups of the
// height query, without its no-data fallback value.
bool level_heights_at(const LevelData& levels, double lat, double lon) {
    // A block that covers the point but has no finite height there does not settle the question:
    // the files are still tried.
    if (const LevelData::Layer* block = levels.hgt_blocks.find(lat, lon))
        if (std::isfinite(levels.sample_height(*block, lat, lon))) return true;
    for (const LevelData::Layer& file : levels.hgt_levels)
        if (std::isfinite(levels.sample_height(file, lat, lon))) return true;
    return false;
}

// Centres are rounded to whole metres so that they can be compared exactly and used as map keys;
// the build turn converts them back to doubles to drop or load a region.
Key region_key(const WorldPatch& patch) { return Key{round_key(patch.n0), round_key(patch.e0)}; }

// First chunk of a 12-chunk block around the chunk edge nearest to `metres`: 7680 m gives 7680 /
// 3840 = 2 and so -4, a block of chunks -4 to 7. The lower clamp leaves room for the 6 taken off
// afterwards, so the result fits 32 bits at both ends.
std::int32_t far_index(double metres) {
    const std::int64_t k = round_key(metres / kFarChunk);
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min() + 6;
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(k, lo, hi) - 6);
}

// Whole numbers as the status and timing lines write them: no digits after
// the point, and never "-0".
std::string whole(double v) {
    char buf[64];
    // The test against zero removes the sign of -0.0; a value such as -0.3 still prints as "-0"
    // and is caught by the next line.
    std::snprintf(buf, sizeof buf, "%.0f", v == 0.0 ? 0.0 : v);
    if (buf[0] == '-' && buf[1] == '0' && buf[2] == '\0') return "0";
    return buf;
}

// The system clock in seconds with three decimals, whatever the locale.
std::string epoch_seconds() {
    const double s =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return fixed_text(s, 3);
}

// Timing lines measure the work itself: on the steady clock, whatever the env's.
double elapsed_ms(std::int64_t since) { return static_cast<double>(SessionEnv::steady_ns() - since) / 1e6; }

double distance(double n0, double e0, double n1, double e1) { return std::hypot(n0 - n1, e0 - e1); }

}  // namespace

// The build thread's own state.
struct WorldService::BuildState {
    std::unique_ptr<WorldSource> source;
    std::map<Key, std::int64_t> use_times;  // last publication or use of each region
    std::vector<Place> history;             // samples of the newest place
    std::vector<Key> rebuild;               // keys still to rebuild, taken from the back
};

// The initialisers run in the order the members are declared: `options` must be set before
// `levels` reads it, and the store copies `env` before `env_` takes it over. The threads start
// last, in the body, when the store already has its origins and seed.
WorldService::WorldService(Options options_in, SessionEnv env, Seams seams)
    : options(std::move(options_in)),
      levels(options.levels_dir.empty() ? nullptr : std::make_shared<const LevelData>(options.levels_dir)),
      query(std::make_shared<PatchQuery>(env)),
      env_(std::move(env)),
      seams_(std::move(seams)),
      timing_(timing_enabled()) {
    query->set_origin(options.lat, options.lon);
    query->set_data_origin(options.lat, options.lon);
    query->seed.store(options.seed);
    build_thread_ = std::jthread([this](std::stop_token stop) { build_loop(stop); });
    if (options.prefetch) prefetch_thread_ = std::jthread([this](std::stop_token stop) { prefetch_loop(stop); });
}

// Both stops are requested before either join, so the two loops wind down side by side. Without
// prefetching that thread was never started: its stop request does nothing and it is not joinable.
WorldService::~WorldService() {
    build_thread_.request_stop();
    prefetch_thread_.request_stop();
    // Under the lock, so no waiter misses the wake-up between its check and its wait.
    { MutexLock lock(status_mutex_); }
    wake_.notify_all();
    if (prefetch_thread_.joinable()) prefetch_thread_.join();
    if (build_thread_.joinable()) build_thread_.join();
}

// ---- Readers ----

bool WorldService::wait_ready(std::uint64_t seconds, const std::function<void(const std::string&)>& on_stage,
                              const std::function<bool()>& give_up) {
    using steady = std::chrono::steady_clock;
    // Beyond about thirty years the deadline is simply never.
    const auto wait = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1'000'000'000)));
    // The cap of 1,000,000,000 s is 10^18 ns, which still fits a signed 64-bit nanosecond count
    // when added to the clock's reading.
    const steady::time_point deadline = steady::now() + wait;
    // A stop asked for by a signal handler cannot wake the wait: it is looked for often.
    const steady::duration slice = give_up ? steady::duration(std::chrono::milliseconds(100))
                                           : steady::duration(std::chrono::seconds(1));
    MutexLock lock(status_mutex_);
    std::string reported;
    // New stage texts do not notify `wake_`, so they are noticed when a slice ends: after up to 1
    // s, or 100 ms with `give_up`. A stage that came and went within one slice is not reported.
    while (!ready && !failed) {
        wake_.wait_until(lock, std::min(steady::now() + slice, deadline));
        if (ready || failed || steady::now() >= deadline) break;
        if (on_stage && stage_ != reported) {
            // The text is copied while the lock is held, as the build thread may replace `stage_`
            // while the callback runs.
            reported = stage_;
            lock.unlock();
            on_stage(reported);
            lock.lock();
        }
        if (give_up) {
            lock.unlock();
            const bool stop = give_up();
            lock.lock();
            // The world may have become ready, or failed, while `give_up` ran without the lock;
            // that outcome then wins over the caller's stop.
            if (stop && !ready && !failed) return false;
        }
    }
    if (!ready && error_.empty()) error_ = "the world was not ready in time";
    return ready;
}

std::string WorldService::error() const {
    MutexLock lock(status_mutex_);
    return error_;
}

std::string WorldService::stage() const {
    MutexLock lock(status_mutex_);
    return stage_;
}

WorldService::DataInfo WorldService::data_info() const {
    MutexLock lock(status_mutex_);
    DataInfo info;
    info.data_set = data_set_;
    info.credits = credits_;
    // The build loader's counters are a snapshot from its last publication, while the prefetch
    // counts are read live from atomics; the sums can therefore mix slightly different moments.
    info.source_requests = build_counters_.source_requests + prefetch_requests_.load();
    info.mirror_tiles = build_counters_.mirror_tiles + prefetch_mirror_.load();
    info.made_tiles = build_counters_.made_tiles + prefetch_made_.load();
    return info;
}

std::string WorldService::status_line() const {
    // The regions, the far ground, the counters and the summary are read one after another, not
    // under one lock, so a line written during a publication may show the new region beside the
    // old summary.
    const auto held = query->regions();
    std::string places;
    for (const auto& region : held) {
        if (!places.empty()) places += ' ';
        places += '(' + whole(region.patch->n0) + ", " + whole(region.patch->e0) + ')';
    }
    if (const auto far = query->far_ground())
        places += "; far ground 46.08\u00d746.08 km from chunk (" + integer_text(far->i0) + ", " +
                  integer_text(far->j0) + ')';
    // `data_info` takes the status lock itself, so it must be called before the block below takes
    // it.
    const DataInfo info = data_info();
    const std::string set = info.data_set.empty() ? std::string() : " (set " + info.data_set + ")";
    std::string summary;
    {
        MutexLock lock(status_mutex_);
        summary = summary_;
    }
    return "world: " + integer_text(static_cast<std::int64_t>(held.size())) + " region(s) at " + places + "; " +
           integer_text(built_.load()) + " built; " + summary + "; data tiles: " + integer_text(info.mirror_tiles) +
           " from the mirror" + set + ", " + integer_text(info.made_tiles) + " made, " +
           integer_text(info.source_requests) + " source requests";
}

// ---- Shared steps of both loops ----

std::unique_ptr<WorldSource> WorldService::make_source(WorldSource::Progress progress) const {
    WorldSource::Config config{options.providers, options.data_dir, levels, std::move(progress), env_};
    // Each call makes a separate source; both loops call this on their own thread, which keeps
    // every source with the thread that uses it.
    return seams_.make_source ? seams_.make_source(config) : make_loader_source(config);
}

void WorldService::pause(Loop loop, std::stop_token stop, std::chrono::milliseconds wait) {
    if (seams_.pause) {
        seams_.pause(loop, stop);
        return;
    }
    MutexLock lock(status_mutex_);
    // Only a stop request ends the pause early.
    wake_.wait_for(lock, stop, wait, [] { return false; });
}

// The text and the flag change under one lock, so whoever sees `failed` and then asks for `error`
// gets the reason.
void WorldService::fail(const std::string& text) {
    {
        MutexLock lock(status_mutex_);
        error_ = text;
        failed = true;
    }
    wake_.notify_all();
}

// Leaves `failed` alone, so the service goes on; a later fault simply replaces the text.
void WorldService::record_error(const std::string& text) {
    MutexLock lock(status_mutex_);
    error_ = text;
}

// ---- Build thread ----

void WorldService::build_loop(std::stop_token stop) {
    BuildState state;
    try {
        start_up(stop, state);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown error in the first build");
    }
    // Not ready here means a failure or a stop during the first build. The first build is not
    // tried again: the thread ends.
    if (!ready) return;
    while (!stop.stop_requested()) {
        pause(Loop::build, stop, kBuildPause);
        if (stop.stop_requested()) return;
        // A fault ends this turn only: the world already served stays up.
        try {
            build_turn(state);
        } catch (const std::exception& e) {
            record_error(e.what());
        } catch (...) {
            record_error("unknown error in a region build");
        }
    }
}

void WorldService::start_up(std::stop_token stop, BuildState& state) {
    // The loader may call this from its row threads, hence the lock for the text and an atomic for
    // the fraction. An empty text or a negative fraction keeps the last known value, and answering
    // false cancels the work once a stop is requested.
    state.source = make_source([this, stop](const char* text, double f) {
        if (text && *text) {
            MutexLock lock(status_mutex_);
            stage_ = text;
        }
        if (f >= 0) fraction = f;
        return !stop.stop_requested();
    });
    if (!state.source->has_height_source()) {
        fail("no height source in " + options.providers);
        return;
    }
    // Level data answer every place (with their no-data height), so a place
    // they hold nothing for is refused here rather than served as a blank world.
    if (levels) {
        const GeoPoint origin{options.lat, options.lon, 0.0};
        // The point tested is the spawn offset, not the session origin, because the first region
        // is built there.
        if (!level_heights_at(*levels, local_lat(origin, options.spawn_n), local_lon(origin, options.spawn_e))) {
            fail("no world at the session place: no data at the start point");
            return;
        }
    }
    std::string note;
    auto region = state.source->place(options.lat, options.lon, note, options.spawn_n, options.spawn_e);
    // This test comes before the one for an empty result, so a placement cut short by a stop is
    // not reported as a place without data.
    if (stop.stop_requested()) return;  // abandoned: the service is going away
    if (!region) {
        fail("no world at the session place: " + note);
        return;
    }
    // Must be stored before `ready` is set: the prefetch loop reads it once, right after its wait,
    // and keeps it for all its fetches.
    origin_ground = state.source->origin_ground();
    publish_region(state, std::move(*region), note);
    {
        MutexLock lock(status_mutex_);
        ready = true;
    }
    wake_.notify_all();
}

// One turn does at most one load, so that the wishes of users are looked at again between builds.
// A wanted region comes first; idle drops and rebuilds happen only in turns without a target.
void WorldService::build_turn(BuildState& state) {
    const std::int64_t now = env_.now_ns();
    std::vector<Key> keys;
    for (const auto& region : query->regions()) keys.push_back(region_key(*region.patch));
    // A question inside a held region uses it, as a place near its centre does.
    for (const auto& [key, at] : query->region_uses()) {
        // Uses of regions already dropped are skipped; otherwise `use_times` would collect entries
        // for keys that are no longer held.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        std::int64_t& used = state.use_times[key];
        // The recorded use may be older than the region's last publication, so the time only moves
        // forward.
        used = std::max(used, at);
    }

    const Motion motion = follow_motion(query->recent_places(3), state.history);
    const auto targets = choose_targets(keys, query->recent_places(30), motion, state.use_times);

    if (!targets.empty()) {
        // Only the first target is built. The others are not remembered: the next turn chooses
        // afresh from the places then current.
        const auto [tn, te] = targets.front();
        // Room is made before the build: with 6 held and a limit of 6, one goes and the new one
        // brings the count back to 6. With a limit of 0 or less the first region is still built,
        // and later ones replace it one by one.
        if (!keys.empty() && static_cast<std::int64_t>(keys.size()) >= options.max_regions) {
            // The least recently used goes first; the first key among equals.
            const Key* oldest = nullptr;
            std::int64_t oldest_t = 0;
            for (const Key& k : keys) {
                // A key without an entry gets time 0 here and so counts as the oldest.
                const std::int64_t t = state.use_times[k];
                if (!oldest || t < oldest_t) {
                    oldest = &k;
                    oldest_t = t;
                }
            }
            query->drop_region(static_cast<double>(oldest->first), static_cast<double>(oldest->second));
            state.use_times.erase(*oldest);
        }
        std::string note;
        const std::int64_t started = SessionEnv::steady_ns();
        WorldPatch region = state.source->load(tn, te, note);
        if (timing_)
            std::fprintf(stderr, "timing: t=%s region build %.0f ms n %.0f e %.0f\n", epoch_seconds().c_str(),
                         elapsed_ms(started), tn, te);
        publish_region(state, std::move(region), note);
        return;
    }

    // The last region is never dropped for idleness, however long nobody uses it, so a quiet
    // session keeps a world.
    if (keys.size() >= 2) {
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            // Idle for exactly 120 s still stays. At most one region goes per turn, and the loop
            // must end there because erasing from `keys` invalidates the iterator.
            if (now - state.use_times[*it] > kIdleDrop) {
                query->drop_region(static_cast<double>(it->first), static_cast<double>(it->second));
                state.use_times.erase(*it);
                keys.erase(it);  // no longer held: not to be rebuilt
                break;
            }
        }
    }
    // The exchange clears the request as it reads it, so data arriving during the rebuilds raises
    // a new one. The list is replaced, not extended: a rebuild still under way starts over with
    // all regions held now.
    if (rebuild_.exchange(false) || state.source->refresh_due()) state.rebuild = keys;
    if (!state.rebuild.empty()) {
        const Key k = state.rebuild.back();
        state.rebuild.pop_back();
        // A region may have been dropped since the list was made; its key is then used up without
        // a build. Three held regions take three such turns.
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) {
            std::string note;
            WorldPatch region =
                state.source->load(static_cast<double>(k.first), static_cast<double>(k.second), note);
            publish_region(state, std::move(region), note);
        }
    }
}

void WorldService::publish_region(BuildState& state, WorldPatch region, const std::string& note) {
    // The key is taken first because the region is moved into the store below.
    const Key key = region_key(region);
    const std::int64_t started = SessionEnv::steady_ns();
    query->add_region(std::make_shared<const WorldPatch>(std::move(region)));
    if (timing_)
        std::fprintf(stderr, "timing: t=%s region cut into chunks %.0f ms n %lld e %lld\n", epoch_seconds().c_str(),
                     elapsed_ms(started), static_cast<long long>(key.first), static_cast<long long>(key.second));
    // Rebuilds pass through here too, so a rebuilt region counts as just used and its 120 s of
    // idleness start again.
    state.use_times[key] = env_.now_ns();
    ++built_;
    const WorldSource& source = *state.source;
    // Everything is read from the source before the lock is taken, which keeps readers of the
    // status from waiting on the loader's text building.
    std::string data_set = source.data_set();
    auto credits = source.credits();
    const SourceCounters counters = source.counters();
    std::string summary = source.summary();
    if (!note.empty()) summary += "; " + note;
    MutexLock lock(status_mutex_);
    data_set_ = std::move(data_set);
    credits_ = std::move(credits);
    build_counters_ = counters;
    summary_ = std::move(summary);
}

// ---- Prefetch thread ----

void WorldService::prefetch_loop(std::stop_token stop) {
    {
        MutexLock lock(status_mutex_);
        // The wait also ends on a stop request or a failed first build, which the next line sorts
        // out.
        wake_.wait(lock, stop, [this] { return ready || failed; });
    }
    if (stop.stop_requested() || failed) return;

    std::unique_ptr<WorldSource> source;
    try {
        // A fault here ends only the prefetching; the regions already served and the build loop
        // are not affected.
        source = make_source([stop](const char*, double) { return !stop.stop_requested(); });
    } catch (const std::exception& e) {
        record_error(e.what());
        return;
    }
    const GeoPoint origin{options.lat, options.lon, origin_ground.load()};
    std::int64_t retry = kNever;
    // Centres already fetched. They stay listed when their region is dropped and are forgotten
    // together when a retry falls due.
    std::vector<std::pair<double, double>> done;

    auto store_counters = [&] {
        const SourceCounters c = source->counters();
        // The source's counts are running totals, so they are stored rather than added. The
        // atomics let `data_info` read them without touching a source that belongs to this thread.
        prefetch_requests_ = c.source_requests;
        prefetch_mirror_ = c.mirror_tiles;
        prefetch_made_ = c.made_tiles;
    };

    auto turn = [&] {
        if (env_.now_ns() >= retry) {
            retry = kNever;
            done.clear();
        }
        const auto held = query->regions();
        for (const auto& region : held) {
            const double n = region.patch->n0, e = region.patch->e0;
            // After a fetch at (0, 0) a centre at (1920, 0) is skipped, since the 8000 m radius
            // still reaches at least 6080 m around it; one at (2880, 0) is fetched.
            if (std::any_of(done.begin(), done.end(),
                            [&](const auto& c) { return distance(c.first, c.second, n, e) <= kPrefetchSkip; }))
                continue;
            // Listed before the fetch, so a centre whose fetch had failures is not tried again
            // each second but waits for the retry time.
            done.emplace_back(n, e);
            source->prefetch(origin, n, e, kPrefetchRadius);
            store_counters();
            if (source->take_new_data()) rebuild_ = true;
            // Each fetch with failures moves the retry 120 s on from now; a later fetch without
            // any does not cancel it.
            if (source->failures() > 0) retry = env_.now_ns() + kPrefetchRetry;
            if (stop.stop_requested()) return;
        }
        if (held.empty() || done.empty()) return;

        // The far ground follows the held region nearest to the newest place.
        const auto places = query->recent_places(600);
        // Points into `held`, which lives until the turn ends. With no place in the last 600 s the
        // first held region serves as the anchor.
        const PatchQuery::Region* anchor = &held.front();
        if (!places.empty()) {
            double best = std::numeric_limits<double>::infinity();
            for (const auto& region : held) {
                const double d = distance(region.patch->n0, region.patch->e0, places.front().north,
                                          places.front().east);
                if (d < best) {
                    best = d;
                    anchor = &region;
                }
            }
        }
        const std::int32_t i0 = far_index(anchor->patch->n0);
        const std::int32_t j0 = far_index(anchor->patch->e0);
        const auto current = query->far_ground();
        // One far chunk of dead band: remade only when the block moves by two.
        if (current && std::abs(std::int64_t{current->i0} - i0) <= 1 && std::abs(std::int64_t{current->j0} - j0) <= 1)
            return;
        std::string note;
        const std::int64_t started = SessionEnv::steady_ns();
        auto far = source->far_ground(i0, j0, note);
        if (timing_)
            std::fprintf(stderr, "timing: t=%s far ground %.0f ms\n", epoch_seconds().c_str(), elapsed_ms(started));
        store_counters();
        // When a new block cannot be made but an older one is held, the older one stays and
        // nothing is noted.
        if (far) {
            query->set_far_ground(std::move(far));
        } else if (!current) {
            // Failures come once a second: the text goes in once.
            const std::string text = "; far ground: " + note;
            MutexLock lock(status_mutex_);
            // The next publication writes a new summary without this text; a later failed attempt
            // then adds it again.
            if (summary_.find(text) == std::string::npos) summary_ += text;
        }
    };

    while (!stop.stop_requested()) {
        try {
            turn();
        } catch (const std::exception& e) {
            record_error(e.what());
        } catch (...) {
            record_error("unknown error in the prefetch");
        }
        if (stop.stop_requested()) return;
        pause(Loop::prefetch, stop, kPrefetchPause);
    }
}

}  // namespace kvo::world_service
