// The static world bodies around the physics bodies: keys, the region's
// terrain tile, exactly the solids the seven sources give within 40 m of
// each body, regions and solids left behind, rebuilt regions.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "service/body_world_probe.hpp"
#include "service/physics_fixture.hpp"

namespace {

using namespace physt;
using kvo::world_physics::BodyWorldProbe;
using kvo::world_service::region_key;
using kvo::world_service::static_solid_key;
using kvo::world_service::sync_static_regions;

// A static body of entity `id` standing at (n, e, d), as the service records it.
void place(Impl& im, std::uint64_t id, double n, double e, double d = -50) {
    ASSERT_TRUE(im.world.add_entity(id, kvo::world_service::entity_spec(box({n, e, d}, 0.5, BodyMode::static_))));
    im.modes[id] = 2;
}

std::set<std::uint64_t> unite(const std::set<std::uint64_t>& a, const std::set<std::uint64_t>& b) {
    std::set<std::uint64_t> out = a;
    out.insert(b.begin(), b.end());
    return out;
}

TEST(StaticKeys, SolidAndRegionKeys) {
    EXPECT_EQ(static_solid_key(1, 1), (1ull << 59) ^ 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(static_solid_key(7, 0), 7ull << 59);
    EXPECT_EQ(static_solid_key(3, 2), (3ull << 59) ^ (2 * 0x9E3779B97F4A7C15ull));  // the product wraps
    struct Case {
        double n0, e0;
        std::uint64_t key;
    };
    const Case cases[] = {{-2.5, 7.5, 0xFFFFFFFD00000008ull},
                          {0, 0, 0},
                          {960.4, -960.5, 0x000003C0FFFFFC3Full},
                          {-960, 1920, 0xFFFFFC4000000780ull}};
    for (const Case& c : cases) {
        kvo::WorldPatch p;
        p.n0 = c.n0;
        p.e0 = c.e0;
        EXPECT_EQ(region_key(p), c.key) << c.n0 << " " << c.e0;
    }
}

TEST(StaticSync, ABodyGetsItsRegionsGroundAndExactlyTheSolidsAroundIt) {
    auto query = store({zwfeed::mixed_region(), built_region(1200, 0)});
    // The store holds its own patches; compare against those.
    const auto ra = query->region_at(0, 0)->patch, rb = query->region_at(1210, -30)->patch;
    const std::uint64_t ka = region_key(*ra), kb = region_key(*rb);

    std::array<std::size_t, 7> kinds{};
    const auto at_a = fresh_keys(ra, 0, 0, &kinds);
    for (int k = 0; k < 6; ++k) EXPECT_GT(kinds[static_cast<std::size_t>(k)], 0u) << "kind " << k + 1;

    Impl im;
    sync_static_regions(im, query.get());  // no body: nothing
    EXPECT_TRUE(held_keys(im).empty());
    place(im, 1, 0, 0);
    place(im, 2, 9000, 9000);  // under no region: nothing for it
    sync_static_regions(im, query.get());
    EXPECT_TRUE(im.world.has_terrain_tile(ka));
    EXPECT_EQ(im.regions.size(), 1u);
    EXPECT_EQ(held_keys(im), at_a);

    // Less than 2 m further the gather stands; 2 m or more and it is redone.
    place(im, 1, 1.5, 0);
    sync_static_regions(im, query.get());
    EXPECT_EQ(held_keys(im), at_a);
    place(im, 1, 2.5, 0);
    sync_static_regions(im, query.get());
    EXPECT_EQ(held_keys(im), fresh_keys(ra, 2.5, 0));

    // Into the next region: its ground and solids come, the old ones go.
    place(im, 1, 1210, -30);
    sync_static_regions(im, query.get());
    EXPECT_FALSE(im.world.has_terrain_tile(ka));
    EXPECT_TRUE(im.world.has_terrain_tile(kb));
    ASSERT_EQ(im.regions.size(), 1u);
    EXPECT_EQ(im.regions.begin()->first, kb);
    const auto at_b = fresh_keys(rb, 1210, -30);
    EXPECT_FALSE(at_b.empty());
    EXPECT_EQ(held_keys(im), at_b);
}

TEST(StaticSync, TwoBodiesFarApartGetNothingHalfwayBetween) {
    auto query = store({built_region()});
    const auto patch = query->region_at(0, 0)->patch;
    Impl im;
    place(im, 1, 0, -100);
    place(im, 2, 0, -300);
    sync_static_regions(im, query.get());
    const auto one = fresh_keys(patch, 0, -100), two = fresh_keys(patch, 0, -300);
    EXPECT_FALSE(one.empty());
    EXPECT_FALSE(two.empty());
    EXPECT_EQ(held_keys(im), unite(one, two));
    std::set<std::uint64_t> halfway;
    const auto mid = fresh_keys(patch, 0, -200);
    std::set_difference(mid.begin(), mid.end(), one.begin(), one.end(), std::inserter(halfway, halfway.end()));
    EXPECT_GT(halfway.size(), 10u);
    for (const std::uint64_t k : halfway) EXPECT_FALSE(im.world.has_static_solids(k));

    // One of them leaves: what only it needed goes, the shared rest stays.
    im.world.remove(2);
    im.modes.erase(2);
    sync_static_regions(im, query.get());
    EXPECT_EQ(held_keys(im), one);
}

TEST(StaticSync, ARebuiltRegionGetsNewSourcesAndNewGround) {
    auto query = store({built_region(0, 0, 0, 0)});
    Impl im;
    place(im, 1, 5, 5);
    sync_static_regions(im, query.get());
    const std::uint64_t key = region_key(*query->region_at(0, 0)->patch);
    ASSERT_EQ(im.regions.count(key), 1u);
    const std::uint64_t first = im.regions.at(key)->serial;
    const auto down = [&] {
        const auto hit = BodyWorldProbe::cast_ray(im.world, {-3, -3, -20}, {-3, -3, 20});
        return hit ? hit->point[2] : 1e9;
    };
    EXPECT_NEAR(down(), 0.0, 1e-6);

    // The same patch again changes nothing; a new patch of the key replaces both.
    sync_static_regions(im, query.get());
    EXPECT_EQ(im.regions.at(key)->serial, first);
    query->add_region(built_region(0, 0, 3, 0));
    sync_static_regions(im, query.get());
    EXPECT_NE(im.regions.at(key)->serial, first);
    EXPECT_EQ(im.regions.at(key)->patch, query->region_at(0, 0)->patch);
    EXPECT_NEAR(down(), 3.0, 1e-6);
    EXPECT_EQ(held_keys(im), fresh_keys(query->region_at(0, 0)->patch, 5, 5));
}

TEST(StaticSync, TheStaticWorldStaysWhileNoBodyExists) {
    auto query = store({built_region(), built_region(1200, 0)});
    Manual m(query);
    m->add(1, box({0, -60, -50}, 0.5, BodyMode::static_));
    m.tick();
    std::set<std::uint64_t> before;
    std::size_t regions = 0;
    m.inspect([&](Impl& im) { before = held_keys(im); });
    ASSERT_FALSE(before.empty());
    m->remove(1);
    m.run(2.0);
    std::set<std::uint64_t> after;
    m.inspect([&](Impl& im) {
        after = held_keys(im);
        regions = im.regions.size();
    });
    EXPECT_EQ(after, before);
    EXPECT_EQ(regions, 1u);
    // A body again: the next sync keeps only what it needs.
    m->add(2, box({1210, -30, -50}, 0.5, BodyMode::static_));
    m.tick();
    std::uint64_t key = 0;
    m.inspect([&](Impl& im) {
        after = held_keys(im);
        key = im.regions.size() == 1 ? im.regions.begin()->first : 0;
    });
    EXPECT_EQ(after, fresh_keys(query->region_at(1210, -30)->patch, 1210, -30));
    EXPECT_EQ(key, region_key(*query->region_at(1210, -30)->patch));
    EXPECT_EQ(m->stats().grounds, 1u);
    EXPECT_EQ(m->stats().world_objects, after.size());
}

}  // namespace
