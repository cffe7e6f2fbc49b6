#include "service/solid_feeds.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/fault_log.hpp"
#include "util/mutex.hpp"
#include "nature/solid_sources.hpp"
#include "service/patch_query.hpp"

namespace kvo::world_service {

namespace {

using nlohmann::json;

// ---- Process-wide bookkeeping ----
// Only the count of running threads, so that a program can wait for them at
// its end. Never destroyed: a feed thread may still touch it while the
// process's statics are being torn down.

struct FeedThreads {
    Mutex mutex;
    std::condition_variable_any idle;
    int running GUARDED_BY(mutex) = 0;

    void enter() {
        MutexLock lock(mutex);
        ++running;
    }
    void leave() {
        MutexLock lock(mutex);
        if (--running == 0) idle.notify_all();
    }
};

FeedThreads& feed_threads() {
    static FeedThreads* threads = new FeedThreads;
    return *threads;
}

// ---- The feed ----

// Shared by one feed and its thread; freed by whichever lets it go last,
// and with it the reference to the query.
struct FeedState {
    Mutex mutex;
    std::condition_variable_any wake;
    bool stop GUARDED_BY(mutex) = false;
    Vec3 pending_centre GUARDED_BY(mutex);
    double pending_radius GUARDED_BY(mutex) = 0.0;
    bool has_pending GUARDED_BY(mutex) = false;
    std::vector<json> results GUARDED_BY(mutex);
    // Set before the thread starts, then only read.
    SessionEnv env;                    // the store's
    std::shared_ptr<FaultLog> faults;  // the store's: each text once a minute for all its feeds
    std::shared_ptr<const PatchQuery> query;

    // Runs one unit of work; a fault it raises is reported, not passed on.
    template <class F>
    void guarded(F&& work) {
        faults->guarded(std::forward<F>(work));
    }
};

class PatchFeed final : public world_host::IWorldFeed {
public:
    explicit PatchFeed(std::shared_ptr<FeedState> state) : state_(std::move(state)) {}

    // Does not wait for the thread: it ends after its current request.
    ~PatchFeed() override {
        {
            MutexLock lock(state_->mutex);
            state_->stop = true;
        }
        state_->wake.notify_all();
    }

    PatchFeed(const PatchFeed&) = delete;
    PatchFeed& operator=(const PatchFeed&) = delete;

    // The results always arrive through take().
    std::vector<json> request(const Vec3& centre, double radius) override {
        state_->query->touch(centre.x, centre.y);  // the query's locks, never together with ours
        {
            MutexLock lock(state_->mutex);
            state_->pending_centre = centre;
            state_->pending_radius = radius;
            state_->has_pending = true;
        }
        state_->wake.notify_all();
        return {};
    }

    std::vector<json> take() override {
        MutexLock lock(state_->mutex);
        return std::exchange(state_->results, {});
    }

    bool supplies(Slot slot) const override { return slot == Slot::take; }

private:
    std::shared_ptr<FeedState> state_;
};

// What the thread keeps between requests: its own set of sources and the
// region last given to it.
struct FeedWork {
    SolidSources set;
    std::shared_ptr<const WorldPatch> patch;
};

void answer(FeedState& state, FeedWork& work, const Vec3& centre, double radius) {
    // No region: the request is dropped; the place is already wanted.
    const auto region = state.query->region_at(centre.x, centre.y);
    if (!region || !region->patch) return;
    if (region->patch != work.patch) {
        // The set keeps what it sent, so the next messages carry only the
        // differences between the two regions' solids.
        work.set.set_patch(region->patch);
        work.patch = region->patch;
    }
    const std::vector<std::string> texts = work.set.update(centre, radius);
    std::vector<json> messages;
    messages.reserve(texts.size());
    for (const std::string& t : texts) messages.push_back(json::parse(t));
    if (messages.empty()) return;
    MutexLock lock(state.mutex);
    for (json& m : messages) state.results.push_back(std::move(m));
}

void serve(FeedState& state) {
    FeedWork work;
    work.set.set_detail(1);
    for (;;) {
        Vec3 centre;
        double radius = 0.0;
        {
            MutexLock lock(state.mutex);
            while (!state.stop && !state.has_pending) state.wake.wait(lock);
            if (state.stop) return;  // a pending request is dropped
            centre = state.pending_centre;
            radius = state.pending_radius;
            state.has_pending = false;
        }
        // A fault ends this request, never the thread.
        const auto& probe = state.env.probes.feed;
        state.guarded([&] {
            if (probe) probe(true);
            answer(state, work, centre, radius);
        });
        state.guarded([&] {
            if (probe) probe(false);
        });
    }
}

// The thread's body. The state is released before the thread counts itself
// out: its last reference may free the query and its regions.
void feed_thread(std::shared_ptr<FeedState> state) {
    state->guarded([&] { serve(*state); });
    state.reset();
    feed_threads().leave();
}

}  // namespace

bool wait_feed_threads(std::int64_t milliseconds) {
    FeedThreads& t = feed_threads();
    MutexLock lock(t.mutex);
    // Capped, so that the deadline stays inside the clock's range.
    const std::int64_t ms = std::clamp<std::int64_t>(milliseconds, 0, 10'000'000'000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (t.running != 0) {
        if (t.idle.wait_until(lock, deadline) == std::cv_status::timeout) return t.running == 0;
    }
    return true;
}

int feed_threads_running() {
    FeedThreads& t = feed_threads();
    MutexLock lock(t.mutex);
    return t.running;
}

std::unique_ptr<world_host::IWorldFeed> PatchQuery::make_feed() const {
    // Throws std::bad_weak_ptr when no shared pointer owns the query.
    auto state = std::make_shared<FeedState>();
    state->query = shared_from_this();
    state->env = env_;
    state->faults = feed_faults_;
    auto feed = std::make_unique<PatchFeed>(state);
    feed_threads().enter();
    try {
        std::thread(feed_thread, std::move(state)).detach();
    } catch (...) {
        feed_threads().leave();
        throw;
    }
    return feed;
}

}  // namespace kvo::world_service
