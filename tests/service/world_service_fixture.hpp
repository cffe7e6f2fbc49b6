#pragma once
// Scaffolding for the world service tests: a clock the test sets, a stepper
// that lets the build and prefetch loops run one turn at a time, a loader of
// the test's own that records what it is asked and builds flat regions and
// far grounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/patch_fixture.hpp"
#include "service/patch_query.hpp"
#include "service/world_service.hpp"
#include "service/world_source.hpp"

namespace svctest {

namespace wsv = kvo::world_service;
using Loop = wsv::WorldService::Loop;

constexpr std::int64_t kSecond = 1'000'000'000;

// A monotonic clock that moves only when the test says so.
struct TestClock {
    std::atomic<std::int64_t> now{1000 * kSecond};
    kvo::SessionEnv::Clock clock() {
        return [this] { return now.load(); };
    }
    void advance(double seconds) { now += static_cast<std::int64_t>(seconds * 1e9); }
};

// Runs the loops' turns on request: a loop waits in its pause until the test
// lets one turn through, and the test waits until that turn is over.
class Stepper {
public:
    std::function<void(Loop, std::stop_token)> pause() {
        return [this](Loop loop, std::stop_token stop) {
            std::unique_lock lock(m_);
            Side& s = side(loop);
            ++s.entered;
            cv_.notify_all();
            cv_.wait(lock, stop, [&] { return s.allowed > 0; });
            if (s.allowed > 0) --s.allowed;
        };
    }
    // Waits until the loop has reached its first pause.
    bool started(Loop loop) {
        std::unique_lock lock(m_);
        Side& s = side(loop);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return s.entered >= 1; });
    }
    // Lets `n` turns run, one after the other, each to its end.
    bool turn(Loop loop, int n = 1) {
        std::unique_lock lock(m_);
        Side& s = side(loop);
        for (int k = 0; k < n; ++k) {
            const int target = s.entered + 1;
            ++s.allowed;
            cv_.notify_all();
            if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return s.entered >= target; })) return false;
        }
        return true;
    }

private:
    struct Side {
        int entered = 0;
        int allowed = 0;
    };
    Side& side(Loop loop) { return loop == Loop::build ? build_ : prefetch_; }
    std::mutex m_;
    std::condition_variable_any cv_;
    Side build_;
    Side prefetch_;
};

inline kvo::SessionEnv store_env(kvo::SessionEnv::Clock clock = {}, int threads = 8) {
    kvo::SessionEnv env;
    env.clock = std::move(clock);
    env.threads = threads;
    return env;
}

// What the test loaders share with the test: settings read on every call
// and a record of the calls. Guarded by its mutex.
struct TestWorld {
    std::mutex m;
    // Settings.
    bool height_source = true;
    std::optional<std::string> place_fails;  // the note of a place that finds no data
    std::string place_throws;                // non-empty: place throws this
    std::string load_throws;                 // non-empty: load throws this
    bool block_place = false;                // place waits until its progress callback refuses
    bool new_data = false;                   // reported once by the next prefetch
    std::int32_t prefetch_failures = 0;      // reported by every prefetch
    bool refresh = false;
    bool far = false;                        // the loader can make far grounds
    std::string far_note = "no far heights";
    std::string summary = "test summary";
    std::string data_set;
    wsv::SourceCounters counters;
    // Records.
    int sources = 0;
    int places = 0;
    std::vector<std::pair<double, double>> loads;
    std::vector<std::pair<double, double>> prefetches;
    std::vector<std::pair<std::int32_t, std::int32_t>> far_calls;
    bool progress_refused = false;
    std::atomic<bool> placing{false};

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(m);
        return f(*this);
    }
};

class TestSource final : public wsv::WorldSource {
public:
    TestSource(std::shared_ptr<TestWorld> world, Config config) : world_(std::move(world)), config_(std::move(config)) {
        world_->with([](TestWorld& w) { return ++w.sources; });
    }
    bool has_height_source() const override {
        return world_->with([](TestWorld& w) { return w.height_source; });
    }
    std::optional<kvo::WorldPatch> place(double, double, std::string& note, double sn, double se) override {
        bool block = false;
        std::string throws;
        std::optional<std::string> fails;
        world_->with([&](TestWorld& w) {
            ++w.places;
            block = w.block_place;
            throws = w.place_throws;
            fails = w.place_fails;
            return 0;
        });
        world_->placing = true;
        if (!throws.empty()) throw std::runtime_error(throws);
        while (block) {
            if (!config_.progress("placing", -1.0)) {
                world_->with([](TestWorld& w) { return w.progress_refused = true; });
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            block = world_->with([](TestWorld& w) { return w.block_place; });
        }
        if (fails) {
            note = *fails;
            return std::nullopt;
        }
        config_.progress("placed", 1.0);
        return flat_region(sn, se);
    }
    kvo::WorldPatch load(double north, double east, std::string& note) override {
        std::string throws;
        world_->with([&](TestWorld& w) {
            w.loads.emplace_back(north, east);
            throws = w.load_throws;
            return 0;
        });
        if (!throws.empty()) throw std::runtime_error(throws);
        (void)note;
        return flat_region(north, east);
    }
    void prefetch(const kvo::GeoPoint&, double north, double east, double) override {
        world_->with([&](TestWorld& w) {
            w.prefetches.emplace_back(north, east);
            new_data_ = new_data_ || std::exchange(w.new_data, false);
            failures_ = w.prefetch_failures;
            return 0;
        });
    }
    std::shared_ptr<const kvo::FarGround> far_ground(std::int32_t i0, std::int32_t j0, std::string& note) override {
        bool far = false;
        world_->with([&](TestWorld& w) {
            w.far_calls.emplace_back(i0, j0);
            far = w.far;
            if (!far) note = w.far_note;
            return 0;
        });
        return far ? svctest::far_ground(i0, j0) : nullptr;
    }
    bool refresh_due() const override {
        return world_->with([](TestWorld& w) { return w.refresh; });
    }
    std::string summary() const override {
        return world_->with([](TestWorld& w) { return w.summary; });
    }
    std::map<std::string, kvo::world_data::SourceCredit> credits() const override {
        return {{"HGT", kvo::world_data::SourceCredit{"heights", "test credit", "terms", "2024"}}};
    }
    double origin_ground() const override { return 488.5; }
    std::string data_set() const override {
        return world_->with([](TestWorld& w) { return w.data_set; });
    }
    wsv::SourceCounters counters() const override {
        return world_->with([](TestWorld& w) { return w.counters; });
    }
    bool take_new_data() override { return std::exchange(new_data_, false); }
    std::int32_t failures() const override { return failures_; }

private:
    std::shared_ptr<TestWorld> world_;
    Config config_;
    bool new_data_ = false;
    std::int32_t failures_ = 0;
};

// A service over test loaders, the test clock and the stepper, with the
// first region built at the spawn point.
struct TestService {
    std::shared_ptr<TestWorld> world = std::make_shared<TestWorld>();
    TestClock clock;
    Stepper step;
    std::unique_ptr<wsv::WorldService> service;

    wsv::WorldService::Seams seams() {
        wsv::WorldService::Seams s;
        auto w = world;
        s.make_source = [w](const wsv::WorldSource::Config& c) { return std::make_unique<TestSource>(w, c); };
        s.pause = step.pause();
        return s;
    }
    void start(wsv::WorldService::Options options) {
        service = std::make_unique<wsv::WorldService>(std::move(options), store_env(clock.clock()), seams());
    }
    static wsv::WorldService::Options options(bool prefetch = false, std::int32_t max_regions = 6) {
        wsv::WorldService::Options o;
        o.providers = "test/providers.json";
        o.lat = 47.3977;
        o.lon = 8.5456;
        o.prefetch = prefetch;
        o.seed = 7;
        o.max_regions = max_regions;
        return o;
    }
    // The held region keys in key order.
    std::vector<wsv::PatchQuery::Key> keys() const {
        std::vector<wsv::PatchQuery::Key> out;
        for (const auto& r : service->query->regions())
            out.emplace_back(wsv::round_key(r.patch->n0), wsv::round_key(r.patch->e0));
        return out;
    }
    std::vector<std::pair<double, double>> loads() {
        return world->with([](TestWorld& w) { return w.loads; });
    }
    // Touches the point 3 s after the last change of the clock: far enough
    // apart that two places never look like one moving place.
    void touch_later(double north, double east) {
        clock.advance(3.0);
        service->query->touch(north, east);
    }
};

}  // namespace svctest
