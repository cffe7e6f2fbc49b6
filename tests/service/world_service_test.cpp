// The world service over test loaders, a test clock and stepped turns: the
// first placement and its failures, the build loop's rules and the prefetch
// loop's rules.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "service/world_service_fixture.hpp"

namespace {

namespace wsv = kvo::world_service;
using svctest::Loop;
using svctest::TestService;
using svctest::TestWorld;
using Key = wsv::PatchQuery::Key;
using Keys = std::vector<Key>;
using Points = std::vector<std::pair<double, double>>;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A patch the prefetch loop sees as a held region centred anywhere.
std::shared_ptr<const kvo::WorldPatch> region_at(double n0, double e0) {
    auto r = std::make_shared<kvo::WorldPatch>();
    r->n0 = n0;
    r->e0 = e0;
    r->step = 4800;
    r->size = 3;
    r->down.assign(9, -400.0);
    return r;
}

// ---- First placement ----

TEST(WorldService, PublishesTheFirstRegionAtTheSpawnPoint) {
    TestService t;
    auto o = TestService::options();
    o.spawn_n = 1000;  // snaps to 960
    t.world->counters = {1, 2, 3};
    t.world->data_set = "v7";
    t.start(o);
    ASSERT_TRUE(t.service->wait_ready(600));
    EXPECT_TRUE(t.service->ready);
    EXPECT_FALSE(t.service->failed);
    EXPECT_EQ(t.service->origin_ground.load(), 488.5);
    EXPECT_EQ(t.service->fraction.load(), 1.0);
    EXPECT_EQ(t.service->stage(), "placed");
    EXPECT_EQ(t.service->error(), "");
    EXPECT_EQ(t.keys(), (Keys{{960, 0}}));
    EXPECT_EQ(t.service->query->seed.load(), 7u);
    const auto set = t.service->query->chunks_at(960, 0);
    ASSERT_TRUE(set);
    EXPECT_GE(set->revision, 1u);
    const auto info = t.service->data_info();
    EXPECT_EQ(info.data_set, "v7");
    EXPECT_EQ(info.credits.at("HGT").credit, "test credit");
    EXPECT_EQ(info.source_requests, 1);
    EXPECT_EQ(info.mirror_tiles, 2);
    EXPECT_EQ(info.made_tiles, 3);
    EXPECT_EQ(t.service->status_line(),
              "world: 1 region(s) at (960, 0); 1 built; test summary; data tiles: 2 from the mirror (set v7), "
              "3 made, 1 source requests");
}

TEST(WorldService, FirstPlacementFailures) {
    struct Case {
        const char* what;
        bool height_source;
        std::optional<std::string> place_fails;
        std::string place_throws;
        std::string error;
    } cases[] = {
        {"no height source", false, std::nullopt, "", "no height source in test/providers.json"},
        {"no data at the start point", true, "no data at the start point", "",
         "no world at the session place: no data at the start point"},
        {"the loader throws", true, std::nullopt, "disk on fire", "disk on fire"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestService t;
        t.world->height_source = c.height_source;
        t.world->place_fails = c.place_fails;
        t.world->place_throws = c.place_throws;
        t.start(TestService::options(true));
        // Woken by the failure, not by the deadline: ten minutes, then half
        // of it as the bound, so that no machine is too slow for either.
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(t.service->wait_ready(600));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::minutes(5));
        EXPECT_TRUE(t.service->failed);
        EXPECT_FALSE(t.service->ready);
        EXPECT_EQ(t.service->error(), c.error);  // not replaced by the time-out text
        EXPECT_TRUE(t.service->query->regions().empty());
        t.service.reset();  // both threads end
        // The prefetch thread made no loader of its own.
        EXPECT_EQ(t.world->with([](TestWorld& w) { return w.sources; }), 1);
    }
}

TEST(WorldService, WaitingReportsStagesAndTimesOut) {
    TestService t;
    t.world->block_place = true;
    t.start(TestService::options(true));
    while (!t.world->placing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(t.service->wait_ready(0));
    EXPECT_EQ(t.service->error(), "the world was not ready in time");
    EXPECT_FALSE(t.service->failed);
    std::vector<std::string> stages;
    EXPECT_FALSE(t.service->wait_ready(2, [&](const std::string& s) { stages.push_back(s); }));
    EXPECT_EQ(stages, std::vector<std::string>{"placing"});
    // The build goes on after a time-out.
    t.world->with([](TestWorld& w) { return w.block_place = false; });
    EXPECT_TRUE(t.service->wait_ready(600));
}

// A caller's stop ends the wait: no error text, no failure, and the build
// goes on. The stop is only looked for, never signalled.
TEST(WorldService, GivingUpEndsTheWaitWithoutAnError) {
    TestService t;
    t.world->block_place = true;
    t.start(TestService::options(true));
    while (!t.world->placing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int asked = 0;
    std::vector<std::string> stages;
    EXPECT_FALSE(t.service->wait_ready(
        600, [&](const std::string& s) { stages.push_back(s); }, [&] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(stages, std::vector<std::string>{"placing"});
    EXPECT_EQ(t.service->error(), "");
    EXPECT_FALSE(t.service->failed);
    t.world->with([](TestWorld& w) { return w.block_place = false; });
    EXPECT_TRUE(t.service->wait_ready(60, {}, [] { return false; }));
}

TEST(WorldService, DestroyingDuringThePlacementCancelsIt) {
    TestService t;
    t.world->block_place = true;
    t.start(TestService::options(true));
    while (!t.world->placing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A placement that is not cancelled blocks for ever; minutes tell the two apart.
    const auto begin = std::chrono::steady_clock::now();
    t.service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::minutes(2));
    EXPECT_TRUE(t.world->with([](TestWorld& w) { return w.progress_refused; }));
}

// ---- Build loop ----

TEST(WorldService, BuildsTheRegionsThatPlacesAskFor) {
    TestService t;
    t.start(TestService::options(false, 2));
    ASSERT_TRUE(t.step.started(Loop::build));
    const auto first = t.service->query->chunks_at(0, 0);

    // 3000 m from the held centre, although inside its square.
    t.touch_later(3000, 0);
    ASSERT_TRUE(t.step.turn(Loop::build));
    EXPECT_EQ(t.loads(), (Points{{2880, 0}}));
    EXPECT_EQ(t.keys(), (Keys{{0, 0}, {2880, 0}}));
    EXPECT_GT(t.service->query->chunks_at(2880, 0)->revision, first->revision);

    // 500 m from (0, 0): only its use time, which now beats (2880, 0)'s.
    t.touch_later(500, 0);
    ASSERT_TRUE(t.step.turn(Loop::build, 3));
    EXPECT_EQ(t.loads().size(), 1u);

    // At the limit of two, the older use goes before the build.
    t.touch_later(9600, 0);
    ASSERT_TRUE(t.step.turn(Loop::build));
    EXPECT_EQ(t.loads(), (Points{{2880, 0}, {9600, 0}}));
    EXPECT_EQ(t.keys(), (Keys{{0, 0}, {9600, 0}}));
    EXPECT_EQ(t.service->status_line().rfind("world: 2 region(s) at (0, 0) (9600, 0); 3 built; ", 0), 0u);
}

// Questions inside a held region only use it: a storm of them all over its
// square builds nothing and keeps it from being the region that goes; a
// question where no region is held asks for one.
TEST(WorldService, QuestionsInsideAHeldRegionCauseNoBuild) {
    TestService t;
    t.start(TestService::options(false, 2));
    ASSERT_TRUE(t.step.started(Loop::build));
    t.touch_later(9600, 0);
    ASSERT_TRUE(t.step.turn(Loop::build));
    ASSERT_EQ(t.loads(), (Points{{9600, 0}}));

    const wsv::PatchQuery& q = *t.service->query;
    for (int k = 0; k < 40; ++k) {
        t.clock.advance(0.75);
        // Up to 4500 m from the centre of (0, 0), nearly all beyond 700 m.
        const double n = -4500.0 + 230.0 * k, e = ((k * 7) % 19 - 9) * 500.0;
        if (k % 3 == 0) {
            EXPECT_TRUE(q.height(n, e)) << k;
        } else if (k % 3 == 1) {
            EXPECT_TRUE(q.raycast(kvo::vec3(n, e, -1000.0), kvo::vec3(n, e, 1000.0))) << k;
        } else {
            EXPECT_TRUE(q.ground(n, e, 50.0)) << k;
        }
        if (k % 4 == 3) {
            ASSERT_TRUE(t.step.turn(Loop::build));
        }
    }
    EXPECT_EQ(t.loads(), (Points{{9600, 0}}));
    EXPECT_EQ(q.recent_places(300).size(), 1u);  // only the place touched

    // At the limit of two, (9600, 0) was used last by its place, (0, 0) by the questions.
    t.touch_later(-9600, 0);
    ASSERT_TRUE(t.step.turn(Loop::build));
    EXPECT_EQ(t.keys(), (Keys{{-9600, 0}, {0, 0}}));

    EXPECT_FALSE(q.height(30000, 0));
    ASSERT_TRUE(t.step.turn(Loop::build));
    EXPECT_EQ(t.loads().back(), (std::pair<double, double>{29760, 0}));
    EXPECT_TRUE(q.height(30000, 0));
}

TEST(WorldService, DropsIdleRegionsOneATurnAndKeepsTheLast) {
    TestService t;
    t.start(TestService::options());
    ASSERT_TRUE(t.step.started(Loop::build));
    t.touch_later(3000, 0);
    ASSERT_TRUE(t.step.turn(Loop::build));
    t.touch_later(9600, 0);
    ASSERT_TRUE(t.step.turn(Loop::build));
    ASSERT_EQ(t.keys().size(), 3u);

    t.clock.now = 1120 * svctest::kSecond;  // (0, 0), published at 1000 s, was last used 120 s ago: it stays
    ASSERT_TRUE(t.step.turn(Loop::build));
    EXPECT_EQ(t.keys(), (Keys{{0, 0}, {2880, 0}, {9600, 0}}));
    t.clock.advance(100);
    ASSERT_TRUE(t.step.turn(Loop::build));
    EXPECT_EQ(t.keys(), (Keys{{2880, 0}, {9600, 0}}));
    ASSERT_TRUE(t.step.turn(Loop::build));
    EXPECT_EQ(t.keys(), (Keys{{9600, 0}}));
    ASSERT_TRUE(t.step.turn(Loop::build, 2));
    EXPECT_EQ(t.keys(), (Keys{{9600, 0}}));
    EXPECT_EQ(t.loads().size(), 2u);  // nothing was built again
}

TEST(WorldService, BuildsAheadOfAFastPlace) {
    TestService t;
    t.start(TestService::options());
    ASSERT_TRUE(t.step.started(Loop::build));
    // 20 m/s north, one sample every half second.
    for (int k = 0; k < 3; ++k) {
        t.clock.advance(0.5);
        t.service->query->touch(10.0 * k, 0);
        ASSERT_TRUE(t.step.turn(Loop::build));
    }
    // The second sample gives 20 m/s: the lead point 1020 m ahead of it is
    // built around (960, 0), which the third turn finds held.
    EXPECT_EQ(t.loads(), (Points{{960, 0}}));
}

TEST(WorldService, RebuildsEveryRegionAfterNewDataLastKeyFirst) {
    TestService t;
    t.start(TestService::options(true));
    ASSERT_TRUE(t.step.started(Loop::build));
    ASSERT_TRUE(t.step.started(Loop::prefetch));
    t.touch_later(3000, 0);
    ASSERT_TRUE(t.step.turn(Loop::build));
    t.touch_later(9600, 0);
    ASSERT_TRUE(t.step.turn(Loop::build));
    t.clock.advance(31);  // places no longer recent, regions not idle yet
    std::vector<std::uint64_t> revisions;
    for (const auto& r : t.service->query->regions()) revisions.push_back(r.chunks->revision);

    t.world->with([](TestWorld& w) { return w.new_data = true; });
    ASSERT_TRUE(t.step.turn(Loop::prefetch));
    ASSERT_TRUE(t.step.turn(Loop::build, 4));
    EXPECT_EQ(t.loads(), (Points{{2880, 0}, {9600, 0}, {9600, 0}, {2880, 0}, {0, 0}}));
    const auto regions = t.service->query->regions();
    ASSERT_EQ(regions.size(), 3u);
    // Each rebuilt with a new revision, in the order of the rebuilds.
    EXPECT_GT(regions[2].chunks->revision, revisions[2]);
    EXPECT_GT(regions[1].chunks->revision, regions[2].chunks->revision);
    EXPECT_GT(regions[0].chunks->revision, regions[1].chunks->revision);
}

TEST(WorldService, AFaultInALaterTurnIsRecordedAndTheLoopGoesOn) {
    TestService t;
    t.start(TestService::options());
    ASSERT_TRUE(t.step.started(Loop::build));
    t.world->with([](TestWorld& w) { return w.load_throws = "tile store broken"; });
    t.touch_later(3000, 0);
    ASSERT_TRUE(t.step.turn(Loop::build));
    EXPECT_EQ(t.service->error(), "tile store broken");
    EXPECT_TRUE(t.service->ready);
    EXPECT_FALSE(t.service->failed);
    t.world->with([](TestWorld& w) {
        w.load_throws.clear();
        return 0;
    });
    ASSERT_TRUE(t.step.turn(Loop::build));
    EXPECT_EQ(t.keys(), (Keys{{0, 0}, {2880, 0}}));
}

// ---- Prefetch loop ----

TEST(WorldService, PrefetchSkipsCentresNearOnesDone) {
    TestService t;
    t.start(TestService::options(true));
    ASSERT_TRUE(t.step.started(Loop::prefetch));  // its first turn ran at once
    EXPECT_EQ(t.world->with([](TestWorld& w) { return w.prefetches; }), (Points{{0, 0}}));
    t.service->query->add_region(region_at(1500, 0));
    t.service->query->add_region(region_at(0, 2500));
    ASSERT_TRUE(t.step.turn(Loop::prefetch));
    EXPECT_EQ(t.world->with([](TestWorld& w) { return w.prefetches; }), (Points{{0, 0}, {0, 2500}}));
}

TEST(WorldService, PrefetchFailuresBringEveryRegionBackAfter120s) {
    TestService t;
    t.world->prefetch_failures = 1;
    t.start(TestService::options(true));
    ASSERT_TRUE(t.step.started(Loop::prefetch));
    t.service->query->add_region(region_at(9600, 0));
    ASSERT_TRUE(t.step.turn(Loop::prefetch));
    t.world->with([](TestWorld& w) { return w.prefetch_failures = 0; });
    t.clock.advance(119);
    ASSERT_TRUE(t.step.turn(Loop::prefetch));
    EXPECT_EQ(t.world->with([](TestWorld& w) { return w.prefetches.size(); }), 2u);
    t.clock.advance(1);  // 120 s after the last failure
    ASSERT_TRUE(t.step.turn(Loop::prefetch, 3));
    EXPECT_EQ(t.world->with([](TestWorld& w) { return w.prefetches; }),
              (Points{{0, 0}, {9600, 0}, {0, 0}, {9600, 0}}));
}

TEST(WorldService, FarGroundFollowsTheAnchorWithADeadBand) {
    TestService t;
    t.world->far = true;
    t.start(TestService::options(true));
    ASSERT_TRUE(t.step.started(Loop::prefetch));
    using Blocks = std::vector<std::pair<std::int32_t, std::int32_t>>;
    auto far_calls = [&] { return t.world->with([](TestWorld& w) { return w.far_calls; }); };
    EXPECT_EQ(far_calls(), (Blocks{{-6, -6}}));
    ASSERT_TRUE(t.service->query->far_ground());
    EXPECT_EQ(t.service->query->chunks_at(0, 0)->far_count, 12);
    EXPECT_EQ(t.service->status_line().rfind(
                  "world: 1 region(s) at (0, 0); far ground 46.08\u00d746.08 km from chunk (-6, -6); 1 built; ", 0),
              0u);

    struct Step {
        double n, e;  // a new held region, the newest place on it
        Blocks calls;
    } steps[] = {
        {5759, -5759, {{-6, -6}}},             // strictly inside: kept
        {5760, 0, {{-6, -6}, {-4, -6}}},       // rounds to chunk 2: a new block
        {5760, 200, {{-6, -6}, {-4, -6}}},     // the same block
        {2000, 0, {{-6, -6}, {-4, -6}}},       // one chunk south of the held block: kept
        {-5800, 0, {{-6, -6}, {-4, -6}, {-8, -6}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.n);
        t.service->query->add_region(region_at(s.n, s.e));
        t.touch_later(s.n, s.e);
        ASSERT_TRUE(t.step.turn(Loop::prefetch));
        EXPECT_EQ(far_calls(), s.calls);
    }
    const auto far = t.service->query->far_ground();
    EXPECT_EQ(std::make_pair(far->i0, far->j0), std::make_pair(-8, -6));
}

TEST(WorldService, FarGroundFailureIsSummarisedOnce) {
    TestService t;
    t.start(TestService::options(true));
    ASSERT_TRUE(t.step.started(Loop::prefetch));
    ASSERT_TRUE(t.step.turn(Loop::prefetch, 3));
    EXPECT_EQ(t.world->with([](TestWorld& w) { return w.far_calls.size(); }), 4u);  // tried every turn
    const std::string line = t.service->status_line();
    EXPECT_EQ(count_of(line, "; far ground: no far heights"), 1u) << line;
    EXPECT_NE(line.find("test summary; far ground: no far heights; data tiles:"), std::string::npos) << line;
    EXPECT_FALSE(t.service->query->far_ground());

    // Counters of both loaders add up.
    t.world->with([](TestWorld& w) { return w.counters = {1, 2, 3}; });
    ASSERT_TRUE(t.step.turn(Loop::prefetch));
    const auto info = t.service->data_info();
    EXPECT_EQ(info.source_requests, 1);  // the build loader's were copied at publication (0)
    EXPECT_EQ(info.made_tiles, 3);
}

}  // namespace
