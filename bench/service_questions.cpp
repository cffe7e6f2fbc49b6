// The world questions and solid feeds over a built and forested region: the
// host's "height" question with objects (the ground value, then a vertical
// ray from 500 m above it to 5 cm below), rays of 2000 m, and the time from
// a feed request to its results; and the "height" question alone.
// Goal: at least 5,000 vertical rays with objects per second on 1 thread, so
// that a question of 1000 points stays under 200 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

#include "forested_city.hpp"
#include "service/patch_query.hpp"
#include "service/solid_feeds.hpp"

namespace {

namespace wsv = kvo::world_service;
using kvo::vec3;

std::shared_ptr<wsv::PatchQuery> store() { return benchfix::forested_city_store(); }

void BM_VerticalRaysWithObjects(benchmark::State& state) {
    const auto q = store();
    std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
    std::uniform_real_distribution<double> pos(-1500, 1500);
    std::int64_t solids = 0;
    for (auto _ : state) {
        const double n = pos(rng), e = pos(rng);
        const double v = q->height(n, e).value_or(0.0);
        const auto hit = q->raycast(vec3(n, e, v - 500), vec3(n, e, v + 0.05));
        solids += hit && hit->kind != "ground";
        benchmark::DoNotOptimize(hit);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["not_ground"] = benchmark::Counter(static_cast<double>(solids), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VerticalRaysWithObjects)->Threads(1)->Threads(8)->UseRealTime();

// The "height" question alone: the region lookup, the record of the
// question's use of its region (the one lock every question takes) and the
// ground sample.
void BM_HeightQuestions(benchmark::State& state) {
    const auto q = store();
    std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 3);
    std::uniform_real_distribution<double> pos(-4500, 4500);
    for (auto _ : state) {
        const auto h = q->height(pos(rng), pos(rng));
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeightQuestions)->Threads(1)->Threads(8)->UseRealTime();

// Gently sloping rays of 2000 m in every direction: the terrain and the
// buildings within reach of them.
void BM_Rays2000m(benchmark::State& state) {
    const auto q = store();
    std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 7);
    std::uniform_real_distribution<double> pos(-2500, 2500), turn(0, 6.283185307179586), slope(0.0, 0.05);
    for (auto _ : state) {
        const double n = pos(rng), e = pos(rng), a = turn(rng);
        const double v = q->height(n, e).value_or(0.0) - 3;
        const auto hit = q->raycast(vec3(n, e, v), vec3(n + 2000 * std::cos(a), e + 2000 * std::sin(a), v + 2000 * slope(rng)));
        benchmark::DoNotOptimize(hit);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rays2000m)->Threads(1)->Threads(8)->UseRealTime();

// Counts the finished requests of the feed store's threads; one for the
// program, as the store is.
struct Done {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;

    void on(bool starting) {
        if (starting) return;
        std::lock_guard lock(m);
        ++count;
        cv.notify_all();
    }
    int finished() {
        std::lock_guard lock(m);
        return count;
    }
    void wait(int n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return count >= n; });
    }
};

Done& feed_done() {
    static Done* done = new Done;
    return *done;
}

// The city again, its feeds watched by feed_done.
std::shared_ptr<wsv::PatchQuery> feed_store() {
    static const std::shared_ptr<wsv::PatchQuery> q = [] {
        kvo::SessionEnv env;
        env.probes.feed = [](bool starting) { feed_done().on(starting); };
        return benchfix::make_forested_city_store(std::move(env));
    }();
    return q;
}

// From a request to its messages: range(0) the radius; range(1) 0 for a new
// feed's first request (everything is sent), 1 for a move of 20 m after it.
void BM_FeedRequest(benchmark::State& state) {
    const auto q = feed_store();
    const double radius = static_cast<double>(state.range(0));
    const bool moved = state.range(1) != 0;
    std::size_t messages = 0, bytes = 0;
    {
        Done& done = feed_done();
        int requests = done.finished();
        for (auto _ : state) {
            auto feed = q->make_feed();
            if (moved) {
                feed->request(vec3(-1000, -200, 0), radius);
                done.wait(++requests);
                feed->take();
            }
            const auto t0 = std::chrono::steady_clock::now();
            feed->request(vec3(-1000, moved ? -180 : -200, 0), radius);
            done.wait(++requests);
            const auto results = feed->take();
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            messages = results.size();
            bytes = 0;
            for (const auto& m : results) bytes += m.dump().size();
        }
        wsv::wait_feed_threads(60000);
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FeedRequest)
    ->ArgsProduct({{60, 300, 1000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
