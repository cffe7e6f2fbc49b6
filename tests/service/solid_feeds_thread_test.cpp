// Solid feeds of the region store: the feed thread's messages against a set
// of sources run by the test along the same road, the collapsing of
// requests, requests without a region, moving between regions, faults, and
// a feed destroyed while its thread works.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "nature/solid_feed_fixture.hpp"
#include "nature/solid_sources.hpp"
#include "model/fault_log.hpp"
#include "service/patch_query.hpp"
#include "service/solid_feeds.hpp"
#include "service/world_raycast_fixture.hpp"

namespace {

namespace wsv = kvo::world_service;
using kvo::vec3;
using kvo::Vec3;
using nlohmann::json;
using namespace std::chrono_literals;

// Watches the feed threads' requests; can hold them at their start and make
// them fail. Waits for every feed thread to end before it goes.
class Probe {
public:
    ~Probe() {
        release();
        EXPECT_TRUE(wsv::wait_feed_threads(60000));
    }
    std::function<void(bool)> hook() {
        return [this](bool starting) { on(starting); };
    }
    void hold() {
        std::lock_guard lock(m_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(m_);
        held_ = false;
        cv_.notify_all();
    }
    void fail_next(int n, std::string text) {
        std::lock_guard lock(m_);
        failures_ = n;
        text_ = std::move(text);
    }
    bool wait_started(int n) { return wait(started_, n); }
    bool wait_done(int n) { return wait(done_, n); }
    int started() {
        std::lock_guard lock(m_);
        return started_;
    }
    int done() {
        std::lock_guard lock(m_);
        return done_;
    }

private:
    void on(bool starting) {
        std::unique_lock lock(m_);
        if (!starting) {
            ++done_;
            cv_.notify_all();
            return;
        }
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        if (failures_ > 0) {
            --failures_;
            throw std::runtime_error(text_);
        }
    }
    bool wait(const int& counter, int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 60s, [&] { return counter >= n; });
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    int started_ = 0, done_ = 0, failures_ = 0;
    std::string text_;
};

// A store whose feeds the probe watches.
std::shared_ptr<wsv::PatchQuery> store(Probe& probe) {
    kvo::SessionEnv env;
    env.threads = 1;
    env.probes.feed = probe.hook();
    auto q = std::make_shared<wsv::PatchQuery>(std::move(env));
    q->set_origin(47.0, 8.0);
    q->set_data_origin(47.0, 8.0);
    return q;
}

// The test's own set of sources, run along the feed thread's road.
struct Reference {
    kvo::SolidSources set;
    std::vector<std::string> texts;

    Reference() { set.set_detail(1); }
    std::vector<json> run(const std::shared_ptr<const kvo::WorldPatch>& patch, const Vec3& c, double r) {
        if (patch) set.set_patch(patch);
        std::vector<json> out;
        for (const std::string& t : set.update(c, r)) {
            texts.push_back(t);
            out.push_back(json::parse(t));
        }
        return out;
    }
};

// Asks the feed for `centre` and waits until its thread is done with the
// request (the `done`-th one): the messages it produced.
std::vector<json> ask(kvo::world_host::IWorldFeed& feed, Probe& probe, int done, const Vec3& centre,
                      double radius = 60) {
    EXPECT_TRUE(feed.request(centre, radius).empty());  // results come through take()
    EXPECT_TRUE(probe.wait_done(done));
    return feed.take();
}

bool starts_with_clear(const std::vector<json>& messages) {
    return !messages.empty() && messages[0].value("clear", false);
}

std::vector<std::string> texts_of(const std::vector<json>& messages) {
    std::vector<std::string> out;
    for (const json& m : messages) out.push_back(m.dump());
    return out;
}

void append(std::vector<json>& all, std::vector<json> more) {
    for (json& m : more) all.push_back(std::move(m));
}

TEST(SolidFeeds, FirstResultsClearThenDifferencesAndTheReceiverHoldsWhatWasSent) {
    Probe probe;
    const auto q = store(probe);
    const std::shared_ptr<const kvo::WorldPatch> patch = zwfeed::mixed_region();
    q->add_region(patch);
    auto feed = q->make_feed();
    ASSERT_TRUE(feed);
    EXPECT_TRUE(feed->supplies(kvo::world_host::IWorldFeed::Slot::take));
    Reference ref;

    const std::vector<json> first = ask(*feed, probe, 1, vec3(0, 0, 0));
    EXPECT_EQ(first, ref.run(patch, vec3(0, 0, 0), 60));
    EXPECT_TRUE(starts_with_clear(first));
    for (std::size_t k = 1; k < first.size(); ++k) EXPECT_FALSE(first[k].contains("clear"));

    const std::vector<json> second = ask(*feed, probe, 2, vec3(0, 25, 0));
    EXPECT_EQ(second, ref.run(nullptr, vec3(0, 25, 0), 60));
    ASSERT_FALSE(second.empty());
    for (const json& m : second) EXPECT_FALSE(m.contains("clear"));
    EXPECT_TRUE(feed->take().empty());

    std::vector<json> all = first;
    append(all, second);
    zwfeed::expect_receiver_matches(texts_of(all), ref.set);
}

TEST(SolidFeeds, RequestsWhileTheThreadWorksCollapseIntoTheNewest) {
    Probe probe;
    const auto q = store(probe);
    const std::shared_ptr<const kvo::WorldPatch> patch = zwfeed::mixed_region();
    q->add_region(patch);
    auto feed = q->make_feed();
    probe.hold();
    feed->request(vec3(0, 0, 0), 60);
    ASSERT_TRUE(probe.wait_started(1));
    feed->request(vec3(10, 0, 0), 60);
    feed->request(vec3(20, 0, 0), 60);
    feed->request(vec3(30, 0, 0), 60);
    probe.release();
    ASSERT_TRUE(probe.wait_done(2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe.started(), 2);

    Reference ref;
    std::vector<json> expected = ref.run(patch, vec3(0, 0, 0), 60);
    append(expected, ref.run(nullptr, vec3(30, 0, 0), 60));
    EXPECT_EQ(feed->take(), expected);
}

TEST(SolidFeeds, ARequestWithoutARegionYieldsNothingUntilTheNextRequest) {
    Probe probe;
    const auto q = store(probe);
    auto feed = q->make_feed();
    EXPECT_TRUE(ask(*feed, probe, 1, vec3(4800, 4800, 0)).empty());
    bool wanted = false;
    for (const auto& p : q->recent_places(30)) wanted = wanted || (p.north == 4800 && p.east == 4800);
    EXPECT_TRUE(wanted);

    auto forest = zwnature::region(10, 0, 81);
    forest->n0 = 4800;
    forest->e0 = 4800;
    q->add_region(forest);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(feed->take().empty());
    EXPECT_EQ(probe.started(), 1);

    EXPECT_TRUE(starts_with_clear(ask(*feed, probe, 2, vec3(4800, 4800, 0))));
}

TEST(SolidFeeds, MovingIntoANeighbouringRegion) {
    Probe probe;
    const auto q = store(probe);
    const std::shared_ptr<const kvo::WorldPatch> a = zwfeed::mixed_region();
    auto b = zwnature::region(10, 0, 81);
    b->e0 = -1200;  // the squares meet at east -600
    const std::shared_ptr<const kvo::WorldPatch> bp = b;
    q->add_region(a);
    q->add_region(bp);
    auto feed = q->make_feed();
    Reference ref;

    std::vector<json> all = ask(*feed, probe, 1, vec3(0, -570, 0));
    EXPECT_EQ(all, ref.run(a, vec3(0, -570, 0), 60));
    ASSERT_FALSE(all.empty());

    const std::vector<json> moved = ask(*feed, probe, 2, vec3(0, -640, 0));
    EXPECT_EQ(moved, ref.run(bp, vec3(0, -640, 0), 60));
    bool removes = false, adds = false;
    for (const json& m : moved) {
        EXPECT_FALSE(m.contains("clear"));
        removes = removes || !m.value("remove", json::array()).empty();
        adds = adds || !m.value("add", json::array()).empty();
    }
    EXPECT_TRUE(removes);
    EXPECT_TRUE(adds);
    append(all, moved);
    zwfeed::expect_receiver_matches(texts_of(all), ref.set);
}

TEST(SolidFeeds, DestroyingAFeedWhileItsThreadWorksReturnsAtOnce) {
    Probe probe;
    const auto q = store(probe);
    q->add_region(zwfeed::mixed_region());
    auto feed = q->make_feed();
    probe.hold();
    feed->request(vec3(0, 0, 0), 60);
    ASSERT_TRUE(probe.wait_started(1));
    // The thread is held inside its request: the destructor must not wait for it.
    feed.reset();
    EXPECT_EQ(wsv::feed_threads_running(), 1);
    EXPECT_FALSE(wsv::wait_feed_threads(50));
    EXPECT_EQ(q.use_count(), 2);  // the orphaned state still holds the store
    probe.release();
    // The thread finishes the update into the orphaned state, sees stop and ends.
    EXPECT_TRUE(wsv::wait_feed_threads(60000));
    EXPECT_EQ(probe.done(), 1);
    EXPECT_EQ(q.use_count(), 1);
}

// Faults go through the store's env: its sink takes the line, its clock
// decides when a text may be written again, and nothing reaches stderr.
TEST(SolidFeeds, AFaultGoesThroughTheEnvOnceAMinuteAndTheThreadGoesOn) {
    Probe probe;
    struct Sink {
        std::mutex m;
        std::vector<std::string> lines;
        std::int64_t now = 0;
    };
    const auto sink = std::make_shared<Sink>();
    kvo::SessionEnv env;
    env.threads = 1;
    env.probes.feed = probe.hook();
    env.report = [sink](const std::string& line) {
        std::lock_guard lock(sink->m);
        sink->lines.push_back(line);
    };
    env.clock = [sink] {
        std::lock_guard lock(sink->m);
        return sink->now;
    };
    const auto q = std::make_shared<wsv::PatchQuery>(std::move(env));
    q->set_origin(47.0, 8.0);
    q->set_data_origin(47.0, 8.0);
    q->add_region(zwfeed::mixed_region());
    auto feed = q->make_feed();
    const auto lines = [&] {
        std::lock_guard lock(sink->m);
        return sink->lines;
    };
    testing::internal::CaptureStderr();
    probe.fail_next(2, "feed probe fault");
    EXPECT_TRUE(ask(*feed, probe, 1, vec3(0, 0, 0)).empty());
    EXPECT_TRUE(ask(*feed, probe, 2, vec3(1, 0, 0)).empty());
    EXPECT_EQ(lines(), std::vector<std::string>{"solids: feed probe fault"});
    // A minute later on the env's clock the same text is written again.
    {
        std::lock_guard lock(sink->m);
        sink->now += kvo::FaultLog::kQuietNs;
    }
    probe.fail_next(1, "feed probe fault");
    EXPECT_TRUE(ask(*feed, probe, 3, vec3(2, 0, 0)).empty());
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(starts_with_clear(ask(*feed, probe, 4, vec3(3, 0, 0))));
}

TEST(SolidFeeds, AFeedNeedsAStoreOwnedThroughASharedPointer) {
    wsv::PatchQuery q;
    EXPECT_THROW(q.make_feed(), std::bad_weak_ptr);
    EXPECT_EQ(wsv::feed_threads_running(), 0);
}

}  // namespace
