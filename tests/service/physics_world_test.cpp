// The physics service end to end over a region store: bodies meet the
// region's ground, its buildings and its trees, and a rebuilt region's new
// ground.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "nature/forest.hpp"
#include "service/physics_fixture.hpp"

namespace {

using namespace physt;
using State = PhysicsService::BodyState;
using Event = PhysicsService::ContactEvent;

// Runs turns until body `id` is reported asleep (at most `seconds`); its state then.
std::optional<State> rest_of(Manual& m, std::uint64_t id, double seconds, std::vector<Event>* events = nullptr) {
    for (int k = 0, n = static_cast<int>(seconds * 60); k < n; ++k) {
        m.tick();
        if (events)
            for (Event& e : m->take_events()) events->push_back(e);
        for (const State& s : m->states())
            if (s.entity_id == id && s.asleep) return s;
    }
    return std::nullopt;
}

bool has_kind(const std::vector<Event>& events, std::uint64_t id, const char* kind) {
    return std::any_of(events.begin(), events.end(),
                       [&](const Event& e) { return e.entity_id == id && e.kind == kind && e.other == 0; });
}

TEST(PhysicsWorld, ADroppedBodyRestsOnTheRegionsGround) {
    const auto patch = built_region(0, 0, 0, 2);
    auto query = store({patch});
    const kvo::Terrain terrain = zwnature::terrain_of(*patch);
    Manual m(query);
    const double n = -20, e = 60;
    m->add(1, box({n, e, terrain.sample(n, e).height - 1.5}));
    std::vector<Event> events;
    const auto s = rest_of(m, 1, 10, &events);
    ASSERT_TRUE(s);
    const kvo::TerrainSample g = terrain.sample(s->pos.x, s->pos.y);
    // The box lies flat on the slope: its centre half a side above it along the normal.
    EXPECT_NEAR(s->pos.z + 0.5 / -g.normal_d, g.height, 0.02);
    EXPECT_TRUE(has_kind(events, 1, "ground"));
    EXPECT_EQ(m->stats().grounds, 1u);
}

TEST(PhysicsWorld, ABodyPushedIntoABuildingStopsAtItsWall) {
    auto query = store({built_region(0, 0, 0, 0)});
    Manual m(query);
    m->add(1, box({12, 0, -0.55}));
    m.run(0.5);
    kvo::wp::Force push;
    push.entity_id = 1;
    push.force = {150, 0, 0};  // north, towards the wall at north 21
    push.hold_s = 5;
    m->force(push);
    std::vector<Event> events;
    double furthest = 0, last = 0;
    for (int k = 0; k < 240; ++k) {
        m.tick();
        for (Event& ev : m->take_events()) events.push_back(ev);
        for (const State& s : m->states()) {
            furthest = std::max(furthest, s.pos.x);
            last = s.pos.x;
        }
    }
    EXPECT_TRUE(has_kind(events, 1, "building"));
    // The wall's outer face lies 0.2 m outside the footprint: the box comes
    // to rest against it. Arriving at about 11 m/s it gets into the wall by
    // at most a step's travel before the contact pushes it back out (a
    // discrete step sees the contact only once the faces overlap).
    EXPECT_NEAR(last, 21.0 - 0.2 - 0.5, 0.01);
    EXPECT_LT(furthest, 21.0 - 0.2 - 0.5 + 11.5 / 60 + 0.05);
}

TEST(PhysicsWorld, ABodyDroppedOntoATreeReportsTree) {
    const auto patch = built_region();
    auto query = store({patch});
    const auto held = query->region_at(0, -100)->patch;
    kvo::Forest forest;
    forest.set_data(held);
    forest.set_detail(1);
    forest.update({0, -100, 0}, zwnature::terrain_of(*held), 10);
    ASSERT_FALSE(forest.trees.empty());
    const kvo::TreeInstance& t = forest.trees.front();
    Manual m(query);
    m->add(1, box({t.north, t.east, t.base - t.top - 1.0}, 0.2));
    std::vector<Event> events;
    for (int k = 0; k < 180; ++k) {
        m.tick();
        for (Event& e : m->take_events()) events.push_back(e);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, "tree");
}

TEST(PhysicsWorld, ABodyOnARebuiltRegionComesToRestOnItsNewGround) {
    auto query = store({built_region(0, 0, 0, 0)});
    Manual m(query);
    m->add(1, box({5, 5, -1}));
    const auto first = rest_of(m, 1, 5);
    ASSERT_TRUE(first);
    EXPECT_NEAR(first->pos.z, -0.5, 0.02);
    query->add_region(built_region(0, 0, 3, 0));  // the same region, its ground 3 m lower
    const auto second = rest_of(m, 1, 5);
    ASSERT_TRUE(second);
    EXPECT_NEAR(second->pos.z, 2.5, 0.02);
}

}  // namespace
