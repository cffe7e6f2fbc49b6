/*
 * Exercises a kvo::SolidSources through its whole life: terrain intake, the sources it gathers,
 * the built-up and detail switches, and centres no object can be near. The setters change the
 * state, and update() then fills the solids of the sources, compares them with the record in sent,
 * and returns JSON messages for the difference. read() folds such messages into a Batch, so the
 * tests can compare sets of ids instead of text. The record, seq and clear_pending carry over from
 * one update to the next, so the order of calls inside a test matters.
 */
#include "nature/solid_sources.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>

#include "nature/solid_feed_fixture.hpp"

namespace {

using nlohmann::json;

// Ids named in "add" items and in "remove" lists of a batch of messages.
struct Batch {
    // Being sets, these count an id once however many messages name it, which is what makes their
    // sizes comparable with s.sent, a map keyed by id.
    std::set<std::uint64_t> added, removed;
    std::set<std::string> shapes;
    bool clear = false;
};
Batch read(const std::vector<std::string>& msgs) {
    Batch b;
    for (const std::string& t : msgs) {
        const json m = json::parse(t);
        // The presence of the key is enough; its value is not looked at.
        if (m.contains("clear")) b.clear = true;
        if (m.contains("add"))
            for (const json& it : m["add"]) b.added.insert(it["id"].get<std::uint64_t>());
        if (m.contains("remove"))
            for (const json& id : m["remove"]) b.removed.insert(id.get<std::uint64_t>());
        if (m.contains("shapes"))
            for (const json& s : m["shapes"]) b.shapes.insert(s["name"].get<std::string>());
    }
    return b;
}

TEST(SolidSourcesSet, NewSetAndFirstUpdateWithoutRegion) {
    kvo::SolidSources s;
    EXPECT_EQ(s.terrain.size, 0);
    EXPECT_EQ(s.terrain.step, 1.0);
    EXPECT_TRUE(s.terrain.down.empty());
    EXPECT_EQ(s.terrain.min, 0.0);
    EXPECT_EQ(s.forest.level, 1);
    EXPECT_EQ(s.forest.library_built, 0);
    EXPECT_EQ(s.built, 1);
    EXPECT_EQ(s.clear_pending, 1);
    EXPECT_EQ(s.seq, 0u);
    EXPECT_TRUE(s.collect().empty());
    // The first update always speaks, even with nothing to say.
    EXPECT_EQ(s.update({0, 0, 0}, 100), std::vector<std::string>{"{\"clear\":true,\"seq\":1}"});
    EXPECT_EQ(s.clear_pending, 0);
    // With the clear delivered and no objects, the second update has nothing to say, and a silent
    // update leaves seq at 1.
    EXPECT_TRUE(s.update({0, 0, 0}, 100).empty());
    EXPECT_EQ(s.seq, 1u);
    // clear(): "clear" again, seq goes on.
    s.clear();
    EXPECT_EQ(s.update({0, 0, 0}, 100), std::vector<std::string>{"{\"clear\":true,\"seq\":2}"});
}

TEST(SolidSourcesSet, SetPatchTerrain) {
    kvo::SolidSources s;
    auto good = zwnature::region(30, 0, 17, 10);
    s.set_patch(good);
    EXPECT_EQ(s.terrain.size, 17);
    EXPECT_EQ(s.terrain.down, good->down);
    // Shared pointers compare by address, so this asks for the very same patch object, not an
    // equal copy.
    EXPECT_EQ(s.houses.data(), good);

    // A grid of one node, or none: empty terrain, the sources get the patch.
    auto one = std::make_shared<kvo::WorldPatch>();
    one->size = 1;
    one->down = {5.0};
    s.set_patch(one);
    EXPECT_EQ(s.terrain.size, 0);
    EXPECT_EQ(s.terrain.step, 1.0);
    EXPECT_TRUE(s.terrain.down.empty());
    EXPECT_EQ(s.forest.data(), one);
    s.set_patch(nullptr);
    EXPECT_EQ(s.terrain.size, 0);
    EXPECT_EQ(s.forest.data(), nullptr);
    EXPECT_EQ(s.props.data(), nullptr);

    // An inconsistent grid throws and keeps the previous terrain and data.
    s.set_patch(good);
    // The patch was null just before, so good has to be set again for the checks after the throws
    // to mean anything.
    for (auto bad_step : {0.0, -1.0}) {
        auto bad = zwnature::region(30, 0, 17, 10);
        bad->step = bad_step;
        EXPECT_THROW(s.set_patch(bad), std::invalid_argument);
    }
    auto short_grid = zwnature::region(30, 0, 17, 10);
    // One value fewer than the same grid had when it was accepted above.
    short_grid->down.pop_back();
    EXPECT_THROW(s.set_patch(short_grid), std::invalid_argument);
    EXPECT_EQ(s.terrain.size, 17);
    // The rejected patches also have size 17, so the size alone would not reveal a replacement;
    // the pointer does.
    EXPECT_EQ(s.rocks.data(), good);
}

TEST(SolidSourcesSet, CollectHoldsFiveSourcesInOrder) {
    kvo::SolidSources s;
    s.set_patch(zwfeed::mixed_region());
    s.update({0, 0, 0}, 60);
    const std::vector<kvo::SolidObject> all = s.collect();
    std::vector<std::uint64_t> expect;
    for (const kvo::ISolidSource* src : {static_cast<const kvo::ISolidSource*>(&s.houses),
                                         static_cast<const kvo::ISolidSource*>(&s.buildings),
                                         static_cast<const kvo::ISolidSource*>(&s.structures),
                                         static_cast<const kvo::ISolidSource*>(&s.props),
                                         static_cast<const kvo::ISolidSource*>(&s.rocks)}) {
        // An empty source would add nothing to expect, and its absence from collect() would then
        // go unnoticed.
        EXPECT_FALSE(src->solids().empty());
        for (const kvo::SolidObject& o : src->solids()) expect.push_back(o.id);
    }
    ASSERT_EQ(all.size(), expect.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].id, expect[i]);
    // Trees and power lines have solids here too, yet the equal sizes above show that collect()
    // leaves them out.
    EXPECT_FALSE(s.forest.solids().empty());
    EXPECT_FALSE(s.power.solids().empty());
}

TEST(SolidSourcesSet, BuiltSwitch) {
    kvo::SolidSources s;
    s.set_patch(zwfeed::mixed_region());
    s.update({0, 0, 0}, 60);
    std::set<std::uint64_t> built_ids, other_ids;
    // The ids are taken while the switch is still on, because these four sources hold no solids
    // after the update that follows switching off.
    for (const auto* src : {static_cast<const kvo::ISolidSource*>(&s.houses),
                            static_cast<const kvo::ISolidSource*>(&s.buildings),
                            static_cast<const kvo::ISolidSource*>(&s.structures),
                            static_cast<const kvo::ISolidSource*>(&s.props)})
        for (const auto& o : src->solids()) built_ids.insert(o.id);
    const std::size_t held = s.sent.size();

    s.set_built(false);
    EXPECT_EQ(s.built, 0);
    const Batch off = read(s.update({0, 0, 0}, 60));
    EXPECT_TRUE(off.added.empty());
    EXPECT_FALSE(off.clear);
    // Every built-up object inside the reach goes; those in the keep band stay.
    std::size_t kept = 0;
    for (std::uint64_t id : built_ids) {
        if (off.removed.count(id)) continue;
        ++kept;
        const kvo::FeedEntry& e = s.sent.at(id);
        // The centre is the origin, so hypot gives the distance, and the radius is taken off to
        // get the near edge. With reach 60 the band ends at 60 + 30 = 90: an object 70 m away with
        // radius 4 has its edge at 66 and may stay, while one at 30 m has it at 26 and must have
        // been removed.
        const double edge = std::hypot(e.north, e.east) - e.radius;
        EXPECT_TRUE(edge >= 55 && edge <= 90) << id;
    }
    // The sum fits only if no id outside built_ids was removed; the loop below names the culprit
    // if one was.
    EXPECT_EQ(off.removed.size() + kept, built_ids.size());
    EXPECT_EQ(s.sent.size(), held - off.removed.size());
    EXPECT_TRUE(s.houses.solids().empty() && s.buildings.solids().empty() && s.structures.solids().empty() &&
                s.props.solids().empty());
    EXPECT_FALSE(s.forest.solids().empty() || s.power.solids().empty() || s.rocks.solids().empty());
    for (std::uint64_t id : off.removed) EXPECT_TRUE(built_ids.count(id)) << id;

    // Back on: the removed objects travel again, nothing else does.
    s.set_built(true);
    const Batch on = read(s.update({0, 0, 0}, 60));
    // Objects in the keep band never left the record, so they must not be added a second time.
    EXPECT_EQ(on.added, off.removed);
    EXPECT_TRUE(on.removed.empty());
    EXPECT_EQ(s.sent.size(), held);
}

TEST(SolidSourcesSet, DetailLevel) {
    kvo::SolidSources s;
    s.set_patch(zwfeed::mixed_region());
    const Batch first = read(s.update({0, 0, 0}, 60));
    ASSERT_FALSE(first.shapes.empty());
    const std::size_t objects = s.sent.size();

    s.set_detail(1);  // the current level: nothing to send again
    EXPECT_EQ(s.clear_pending, 0);
    EXPECT_TRUE(s.update({0, 0, 0}, 60).empty());

    s.set_detail(2);
    EXPECT_EQ(s.clear_pending, 1);
    // The record is emptied by set_detail() itself, before any update runs.
    EXPECT_TRUE(s.sent.empty() && s.shapes_sent.empty());
    const Batch second = read(s.update({0, 0, 0}, 60));
    EXPECT_TRUE(second.clear);
    EXPECT_EQ(second.added.size(), s.sent.size());
    std::size_t trees = 0, rocks = 0;
    for (const std::string& k : second.shapes) {
        // Tree keys carry the detail level, as in t2_5_13, while rock keys such as r11 do not, so
        // rocks must come back under names already seen in the first batch.
        if (k[0] == 't') {
            ++trees;
            EXPECT_EQ(k.rfind("t2_", 0), 0u) << k;
        } else {
            ++rocks;
            EXPECT_TRUE(first.shapes.count(k)) << k;
        }
    }
    EXPECT_GT(trees, 0u);
    EXPECT_GT(rocks, 0u);
    // Level 0: no trees; the detail change clears, the rest travels again.
    s.set_detail(0);
    const Batch none = read(s.update({0, 0, 0}, 60));
    EXPECT_TRUE(none.clear);
    for (const std::string& k : none.shapes) EXPECT_EQ(k[0], 'r');
    // Strictly fewer than at level 1, since the trees are gone.
    EXPECT_LT(s.sent.size(), objects);
}

TEST(SolidSourcesSet, UnusableCentreGivesNoSolids) {
    kvo::SolidSources s;
    s.set_patch(zwfeed::mixed_region());
    s.update({0, 0, 0}, 60);
    const std::size_t held = s.sent.size();
    ASSERT_GT(held, 0u);
    // NaN: the distance of every held object is no number, so all stay.
    EXPECT_TRUE(s.update({NAN, 0, 0}, 60).empty());
    EXPECT_TRUE(s.collect().empty());
    EXPECT_EQ(s.sent.size(), held);
    // Whether a message comes out is left open here; only more than one would fail.
    EXPECT_TRUE(s.update({0, 0, 0}, NAN).size() <= 1);
    // Far off: nothing found, everything removed in one message.
    for (const kvo::Vec3 c : {kvo::Vec3{1e12, 0, 0}, kvo::Vec3{0, -INFINITY, 0}}) {
        // Refills the record before each far centre; without it the second pass would find nothing
        // left to remove and get no message.
        s.update({0, 0, 0}, 60);
        const std::vector<std::string> m = s.update(c, 60);
        ASSERT_EQ(m.size(), 1u);
        // Even objects in the keep band go, as their distance is now far beyond the reach plus the
        // band.
        EXPECT_EQ(read(m).removed.size(), held);
        EXPECT_TRUE(s.sent.empty());
        EXPECT_TRUE(s.collect().empty());
    }
    // Back on the map: everything again.
    EXPECT_EQ(read(s.update({0, 0, 0}, 60)).added.size(), held);
    EXPECT_FALSE(s.collect().empty());
}

}  // namespace
