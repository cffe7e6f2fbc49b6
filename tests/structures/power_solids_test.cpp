// The pylon solid source over a power set.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "structures/power_solids.hpp"

namespace {

using kvo::PowerItem;
using kvo::PowerSegment;
using kvo::PowerSet;
using kvo::PowerSolids;
using kvo::Terrain;
using kvo::Vec3;

// Checks how PowerSolids turns the pylons of a shared PowerSet into solids made of capsules while
// leaving the cable spans out. The tests hand over a set with set_data, call update with a centre
// and a reach, and then read solids(), the part lists and generation(), which reflect the last
// rebuild. Sets come from PowerSet::build over a two-point way, or from hand-made pylons whose
// position and size are known exactly. The ground is flat at zero, so terrain does not shift the
// expected numbers.
const Terrain& ground() {
    static const Terrain t(0, 0, 10, 3, std::vector<double>(9, 0.0));
    return t;
}

PowerSegment member(std::uint8_t kind, Vec3 a, Vec3 b, double r) {
    PowerSegment s;
    s.kind = kind;
    s.a = a;
    s.b = b;
    s.radius = r;
    return s;
}

// A pylon of the given members around (x, y), bounds fitted.
PowerItem pylon(std::uint64_t id, double x, double y, std::vector<PowerSegment> members) {
    PowerItem p;
    p.id = id;
    // Members arrive relative to the pylon's foot; the loop moves this function's own copy to (x,
    // y), so callers can reuse the same shape.
    for (auto& m : members) {
        m.a.x += x;
        m.a.y += y;
        m.b.x += x;
        m.b.y += y;
    }
    p.segments = std::move(members);
    // Must come after the segments are in place, because the bounds are fitted to them.
    p.fit_bounds();
    return p;
}

std::shared_ptr<const PowerSet> set_of(std::vector<PowerItem> items) {
    return std::make_shared<const PowerSet>(std::move(items));
}

kvo::PowerWay tower_way() {
    kvo::PowerWay w;
    w.id = 11;
    w.voltage = 380000;
    w.cables = 6;
    // Offsets of 0 and 120 m are divided by 111319.49 m per degree, so from a zero origin the way
    // runs along x from 0 to 120.
    for (double n : {0.0, 120.0}) w.points.push_back(kvo::GeoPoint{n / 111319.49, 0, 0});
    return w;
}

TEST(PowerSolidSource, TowerPylonGivesOneCapsulePerMember) {
    kvo::GeoPoint origin{0, 0, 0};
    auto set = std::make_shared<const PowerSet>(PowerSet::build({tower_way()}, origin, ground(), 0, 0, 4800));
    PowerSolids src;
    src.set_data(set);
    src.update(Vec3{0, 0, 0}, ground(), 10);  // near the first tower, and on its span
    ASSERT_EQ(src.solids().size(), 1u);
    const kvo::SolidObject& s = src.solids()[0];
    // The set holds span items as well as towers, so the matching item is looked up by id rather
    // than by position in the list.
    const PowerItem* tower = nullptr;
    for (const auto& it : set->items)
        if (it.id == s.id) tower = &it;
    ASSERT_NE(tower, nullptr);
    EXPECT_EQ(s.id >> 60, 6u);
    EXPECT_EQ(s.x, tower->x);
    EXPECT_EQ(s.y, tower->y);
    EXPECT_EQ(s.z, tower->z);
    EXPECT_EQ(s.radius, tower->radius);
    EXPECT_EQ(s.height, tower->height);
    ASSERT_EQ(s.capsules.size(), 14u);
    ASSERT_EQ(s.branches.size(), 14u);
    EXPECT_TRUE(s.convexes.empty());
    EXPECT_EQ(s.shape, nullptr);
    // A query point far from the tower still gets the whole list: the parts do not depend on where
    // the caller stands.
    const auto parts = src.parts_at(0, Vec3{500, 500, 0});
    ASSERT_EQ(parts.size(), 14u);
    for (std::uint32_t i = 0; i < 14; ++i) {
        EXPECT_EQ(parts[i], i);
        const auto& c = s.capsules[i];
        const auto& m = tower->segments[i];
        // Each capsule has a root branch of its own with the same index, so capsule, branch and
        // source member can be matched by i.
        EXPECT_EQ(c.branch, static_cast<std::int32_t>(i));
        EXPECT_EQ(c.start, 0.0);
        EXPECT_EQ(c.ra, m.radius);
        EXPECT_EQ(c.rb, m.radius);
        EXPECT_EQ(c.a.z, m.a.z);
        EXPECT_EQ(c.b.y, m.b.y);
        const auto& b = s.branches[i];
        EXPECT_EQ(b.parent, -1);
        EXPECT_NEAR(b.length, std::hypot(m.b.x - m.a.x, m.b.y - m.a.y, m.b.z - m.a.z), 1e-12);
        // The branch radii stay at 1; the real member radius is carried by ra and rb of the
        // capsule.
        EXPECT_EQ(b.base_radius, 1.0);
        EXPECT_EQ(b.tip_radius, 1.0);
    }
    EXPECT_EQ(src.foliage_at(0, Vec3{}), (std::pair<double, double>(0, 0)));
    EXPECT_TRUE(src.available());
}

TEST(PowerSolidSource, CableSpansAreNoSolids) {
    kvo::GeoPoint origin{0, 0, 0};
    auto set = std::make_shared<const PowerSet>(PowerSet::build({tower_way()}, origin, ground(), 0, 0, 4800));
    PowerSolids src;
    src.set_data(set);
    src.update(Vec3{60, 0, 0}, ground(), 1000);  // mid-span, both towers in reach
    ASSERT_EQ(src.solids().size(), 2u);
    for (const auto& s : src.solids()) EXPECT_EQ(s.id >> 60, 6u);
}

TEST(PowerSolidSource, SelectionDistance) {
    const auto items = [] {
        return std::vector<PowerItem>{pylon(1, 45, 0, {member(2, {0, -2.7, 0}, {0, 2.7, -9}, 0.1)})};
    };
    ASSERT_DOUBLE_EQ(items()[0].radius, 3.0);
    // The pylon stands at 45 m with radius 3. It is taken when reach + 3 + 2 is at least 45, so 40
    // just succeeds and 39.99 fails. The extra 2 m matches the distance the centre may move before
    // a rebuild.
    for (const auto& [r, taken] : {std::pair{40.0, true}, std::pair{39.0, false}, std::pair{39.99, false}}) {
        PowerSolids src;
        src.set_data(set_of(items()));
        src.update(Vec3{0, 0, 0}, ground(), r);
        EXPECT_EQ(src.solids().size(), taken ? 1u : 0u) << r;
        EXPECT_EQ(src.part_lists.size(), src.solids().size());
    }
}

TEST(PowerSolidSource, UpdateRuleAndGeneration) {
    PowerSolids src;
    EXPECT_EQ(src.generation(), 0u);
    src.update(Vec3{0, 0, 0}, ground(), 40);  // null data: still a rebuild
    EXPECT_EQ(src.generation(), 1u);
    EXPECT_TRUE(src.solids().empty());
    EXPECT_EQ(src.centre().x, 0.0);

    src.set_data(set_of({pylon(1, 10, 0, {member(2, {0, 0, 0}, {0, 0, -9}, 0.13)})}));
    src.update(Vec3{0, 0, 0}, ground(), 40);
    EXPECT_EQ(src.generation(), 2u);
    ASSERT_EQ(src.solids().size(), 1u);

    src.update(Vec3{1.5, 0, 7}, ground(), 40);  // 1.5 m: nothing changes
    // Distance is measured from the centre of the last rebuild, not from the previous call: this
    // point is 1.9 m from the origin but about 2.4 m from (1.5, 0). Height is ignored, or the 7
    // above would have caused a rebuild.
    src.update(Vec3{0, 1.9, 0}, ground(), 10);  // a smaller reach is covered too
    EXPECT_EQ(src.generation(), 2u);
    EXPECT_EQ(src.centre().x, 0.0);
    src.update(Vec3{0, 1.9, 0}, ground(), 60);  // a grown reach rebuilds
    EXPECT_EQ(src.generation(), 3u);
    EXPECT_EQ(src.centre().y, 1.9);
    src.update(Vec3{2, 1.9, 0}, ground(), 60);  // 2.0 m away rebuilds
    EXPECT_EQ(src.generation(), 4u);
    src.invalidate();  // the default does nothing
    src.update(Vec3{2, 1.9, 0}, ground(), 60);
    EXPECT_EQ(src.generation(), 4u);

    // A far centre finds nothing, and the rebuild still counts.
    src.update(Vec3{5000, 0, 0}, ground(), 40);
    EXPECT_EQ(src.generation(), 5u);
    EXPECT_TRUE(src.solids().empty());
    EXPECT_TRUE(src.part_lists.empty());
}

TEST(PowerSolidSource, PartListsAndTinyMembers) {
    PowerSolids src;
    src.set_data(set_of({
        pylon(1, 0, 0, {member(2, {0, 0, 0}, {0, 0, -9}, 0.13), member(2, {0, -0.5, -8}, {0, 0.5, -8}, 0.05)}),
        pylon(2, 5, 0, {member(2, {0, 0, 0}, {0, 0, -9}, 0.13), member(2, {0, 0, -8}, {0, 0, -8.0005}, 0.05),
                        member(2, {0, -0.5, -8}, {0, 0.5, -8}, 0.05)}),
        pylon(3, 9, 0, {member(1, {0, 0, 0}, {0.0005, 0, 0}, 0.1)}),
    }));
    src.update(Vec3{0, 0, 0}, ground(), 40);
    // The index checks below rely on pylons 1, 2 and 3 coming out in this order.
    ASSERT_EQ(src.solids().size(), 3u);
    auto parts = src.parts_at(0, Vec3{});
    EXPECT_EQ(std::vector<std::uint32_t>(parts.begin(), parts.end()), (std::vector<std::uint32_t>{0, 1}));
    // A member shorter than 1 mm is left out and the indices stay dense.
    parts = src.parts_at(1, Vec3{});
    EXPECT_EQ(std::vector<std::uint32_t>(parts.begin(), parts.end()), (std::vector<std::uint32_t>{0, 1}));
    // The dropped 0.5 mm member had index 1, so capsule 1 now comes from the third member,
    // recognised by its start at y = -0.5.
    EXPECT_EQ(src.solids()[1].capsules[1].a.y, -0.5);
    // All members tiny: a solid without capsules.
    EXPECT_TRUE(src.solids()[2].capsules.empty());
    EXPECT_TRUE(src.parts_at(2, Vec3{}).empty());
    EXPECT_TRUE(src.parts_at(3, Vec3{}).empty());  // past the end: nothing rather than a stray read
}

}  // namespace
