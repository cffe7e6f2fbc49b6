#include "nature/solid_feed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <set>

#include "nature/solid_feed_fixture.hpp"
#include "nature/solid_shapes.hpp"

namespace {

using nlohmann::json;

// Trees of three simple models in reach (zone 5, radius 20) and, further
// out, as many fence panels as make `objects` objects in all.
std::shared_ptr<kvo::WorldPatch> three_shape_region(std::size_t objects, std::size_t& trees) {
    auto p = zwnature::region(10, 0, 81, 15, 5);
    kvo::SolidSources probe;
    probe.set_patch(p);
    probe.update({0, 0, 0}, 20);
    trees = probe.forest.trees.size();
    if (trees > objects) return p;
    // Panels on a 0.2 m grid (distinct ids) well inside the reach.
    std::vector<kvo::StreetProp> list;
    for (std::size_t k = 0; k < objects - trees; ++k)
        list.push_back(zwfeed::fence(-8.0f + 0.2f * static_cast<float>(k / 20), -2.0f + 0.2f * static_cast<float>(k % 20)));
    p->props = zwfeed::prop_set(std::move(list));
    return p;
}

TEST(SolidFeedMessages, FirstUpdateOf250ObjectsAndThreeShapes) {
    std::size_t trees = 0;
    auto p = three_shape_region(250, trees);
    ASSERT_LE(trees, 250u);
    kvo::SolidSources s;
    s.set_patch(p);
    const std::vector<std::string> m = s.update({0, 0, 0}, 20);
    ASSERT_EQ(s.shapes_sent.size(), 3u);
    ASSERT_EQ(s.sent.size(), 250u);
    ASSERT_EQ(m.size(), 4u);
    const json first = json::parse(m[0]);
    EXPECT_EQ(first["seq"], 1);
    EXPECT_EQ(first["clear"], true);
    EXPECT_EQ(first["shapes"].size(), 3u);
    EXPECT_FALSE(first.contains("add") || first.contains("remove"));
    const std::size_t counts[] = {100, 100, 50};
    for (int k = 0; k < 3; ++k) {
        const json j = json::parse(m[1 + k]);
        EXPECT_EQ(j.size(), 2u) << m[1 + k].substr(0, 80);
        EXPECT_EQ(j["seq"], 2 + k);
        EXPECT_EQ(j["add"].size(), counts[k]);
    }
    EXPECT_EQ(s.seq, 4u);
    zwfeed::expect_receiver_matches(m, s);

    // Nothing changed: nothing sent, seq unchanged; also after a move below 2 m.
    EXPECT_TRUE(s.update({0, 0, 0}, 20).empty());
    EXPECT_TRUE(s.update({0.5, 0.5, 0}, 20).empty());
    EXPECT_EQ(s.seq, 4u);
}

TEST(SolidFeedMessages, WithoutShapesItemsTravelWithClearAndRemove) {
    auto p = zwnature::region(0, 0, 17, 10);
    p->props = zwfeed::prop_set(zwfeed::fence_grid(130, -20, -10));
    kvo::SolidSources s;
    s.set_patch(p);
    const std::vector<std::string> m = s.update({0, 0, 0}, 60);
    ASSERT_EQ(m.size(), 2u);
    const json a = json::parse(m[0]), b = json::parse(m[1]);
    EXPECT_EQ(a["clear"], true);
    EXPECT_EQ(a["add"].size(), 100u);
    EXPECT_EQ(b["add"].size(), 30u);
    EXPECT_EQ(b["seq"], 2);
    // Item text: a prop is a solid item with its box relative to "at".
    const json& it = a["add"][0];
    EXPECT_EQ(m[0].rfind("{\"add\":[{\"at\":[", 0), 0u);
    EXPECT_TRUE(it.contains("convexes") && !it.contains("prism"));
    ASSERT_EQ(it["convexes"].size(), 1u);
    EXPECT_EQ(it["convexes"][0].size(), 6u);
}

TEST(SolidFeedMessages, VanishedObjectsAndTheKeepBand) {
    // Panels at 10 m and at 53 m north of the centre; the reach is 50 m.
    auto p = zwnature::region(0, 0, 33, 10);
    const kvo::StreetProp near = zwfeed::fence(10, 0), edge = zwfeed::fence(53, 0), other = zwfeed::fence(0, 10);
    p->props = zwfeed::prop_set({near, edge, other});
    kvo::SolidSources s;
    s.set_patch(p);
    ASSERT_EQ(s.update({0, 0, 0}, 50).size(), 1u);
    ASSERT_EQ(s.sent.size(), 3u);
    const std::uint64_t near_id = kvo::prop_solid_id(near), edge_id = kvo::prop_solid_id(edge);

    // Both vanish: the one well inside goes in one message; the one whose
    // edge lies in the band stays with the receiver.
    auto q = std::make_shared<kvo::WorldPatch>(*p);
    q->props = zwfeed::prop_set({other});
    s.set_patch(q);
    const std::vector<std::string> m = s.update({0, 0, 0}, 50);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], "{\"remove\":[" + std::to_string(near_id) + "],\"seq\":2}");
    EXPECT_TRUE(s.sent.count(edge_id));
    EXPECT_FALSE(s.sent.count(near_id));
    // Moving 20 m south keeps the panel out of reach but in the band (e about 71.7).
    EXPECT_TRUE(s.update({-20, 0, 0}, 50).empty());
    // 40 m south: its edge is beyond radius + 30, so it goes.
    const std::vector<std::string> later = s.update({-40, 0, 0}, 50);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0], "{\"remove\":[" + std::to_string(edge_id) + "],\"seq\":3}");
    EXPECT_FALSE(s.sent.count(edge_id));
    EXPECT_TRUE(s.sent.count(kvo::prop_solid_id(other)));
}

TEST(SolidFeedMessages, ChangedTextTravelsAgainUnderTheSameId) {
    auto p = zwnature::region(0, 0, 17, 10);
    const kvo::StreetProp a = zwfeed::fence(5, 5, 0.0f);
    const kvo::StreetProp b = zwfeed::fence(5, 5, 0.5f);  // same place and id, turned
    ASSERT_EQ(kvo::prop_solid_id(a), kvo::prop_solid_id(b));
    p->props = zwfeed::prop_set({a});
    kvo::SolidSources s;
    s.set_patch(p);
    std::vector<std::string> all = s.update({0, 0, 0}, 30);
    auto q = std::make_shared<kvo::WorldPatch>(*p);
    q->props = zwfeed::prop_set({b});
    s.set_patch(q);
    const std::vector<std::string> m = s.update({0, 0, 0}, 30);
    ASSERT_EQ(m.size(), 1u);
    const json j = json::parse(m[0]);
    EXPECT_FALSE(j.contains("remove"));
    ASSERT_EQ(j["add"].size(), 1u);
    EXPECT_EQ(j["add"][0]["id"], kvo::prop_solid_id(a));
    all.insert(all.end(), m.begin(), m.end());
    zwfeed::expect_receiver_matches(all, s);
}

TEST(SolidFeedMessages, ObjectsSharingAnIdStayInStep) {
    // Two panels that round to the same id: the receiver keeps the later
    // item, so the record must hold the later text, update after update.
    auto p = zwnature::region(0, 0, 17, 10);
    p->props = zwfeed::prop_set({zwfeed::fence(5, 5, 0.0f), zwfeed::fence(5.01f, 5, 1.0f)});
    kvo::SolidSources s;
    s.set_patch(p);
    std::vector<std::string> all;
    for (const kvo::Vec3 c : {kvo::Vec3{0, 0, 0}, kvo::Vec3{0, 0, 0}, kvo::Vec3{3, 0, 0}}) {
        const std::vector<std::string> m = s.update(c, 30);
        all.insert(all.end(), m.begin(), m.end());
    }
    ASSERT_EQ(s.sent.size(), 1u);
    zwfeed::expect_receiver_matches(all, s);
}

TEST(SolidFeedPacking, ShapesSplitNearHalfAMegabyte) {
    const auto shape = [](const std::string& name, std::size_t pad) {
        json s = json::object();
        s["name"] = name;
        s["pad"] = std::string(pad, 'x');
        return s;
    };
    json shapes = json::array();
    for (int k = 0; k < 4; ++k) shapes.push_back(shape("s" + std::to_string(k), 200000));
    shapes.push_back(shape("big", 600000));  // alone, however long
    shapes.push_back(shape("tail", 10));
    std::vector<json> adds;
    for (int k = 0; k < 150; ++k) adds.push_back(json{{"id", k}});
    std::uint64_t seq = 7;
    const std::vector<std::string> m =
        kvo::feed_messages(seq, false, shapes, adds, json::array({std::uint64_t{3}, std::uint64_t{9}}));
    ASSERT_EQ(m.size(), 6u);
    const std::vector<std::vector<std::string>> names = {{"s0", "s1"}, {"s2", "s3"}, {"big"}, {"tail"}};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const json j = json::parse(m[i]);
        EXPECT_EQ(j["seq"], 8 + i);
        EXPECT_FALSE(j.contains("add"));
        ASSERT_EQ(j["shapes"].size(), names[i].size());
        for (std::size_t k = 0; k < names[i].size(); ++k) EXPECT_EQ(j["shapes"][k]["name"], names[i][k]);
        EXPECT_EQ(j.contains("remove"), i == 0);
    }
    EXPECT_EQ(json::parse(m[0])["remove"].dump(), "[3,9]");
    EXPECT_EQ(json::parse(m[4])["add"].size(), 100u);
    EXPECT_EQ(json::parse(m[5])["add"].size(), 50u);
    EXPECT_EQ(json::parse(m[5])["seq"], 13);
    EXPECT_EQ(seq, 13u);

    // Nothing to say and no clear due: no message, seq kept.
    EXPECT_TRUE(kvo::feed_messages(seq, false, json::array(), {}, json::array()).empty());
    EXPECT_EQ(seq, 13u);
    // Only removals: one message.
    EXPECT_EQ(kvo::feed_messages(seq, false, json::array(), {}, json::array({std::uint64_t{1}})),
              std::vector<std::string>{"{\"remove\":[1],\"seq\":14}"});
}

TEST(SolidFeedItems, PrismWithoutConvexParts) {
    kvo::SolidSources set;
    std::vector<json> adds;
    std::map<std::uint64_t, kvo::FeedEntry> current;
    kvo::FeedContext ctx{set, adds, current};
    kvo::SolidObject o;
    o.id = 0xC000000000000123ULL;
    o.x = 100.12346;
    o.y = -7.5;
    o.radius = 4;
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings = {{100.1f, -8.0f, 104.25f, -8.0f, 104.25f, -3.3333f}, {101.0f, -7.0f, 102.0f, -7.0f, 102.0f, -6.0f}};
    fp->update_bounds();
    o.shape = fp;
    o.base = 0.30004;
    o.top = -12.00006;
    o.open_bottom = 1;
    kvo::solid_item_json(ctx, o);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].dump(),
              "{\"id\":" + std::to_string(o.id) + ",\"prism\":{\"base\":0.3,\"open_bottom\":true,\"open_top\":false,"
              "\"rings\":[[100.1,-8.0,104.25,-8.0,104.25,-3.333],[101.0,-7.0,102.0,-7.0,102.0,-6.0]],"
              "\"top\":-12.0001}}");
    ASSERT_EQ(current.count(o.id), 1u);
    EXPECT_EQ(current[o.id].north, 100.12346);
    EXPECT_EQ(current[o.id].hash, kvo::feed_hash(adds[0].dump()));

    // With convex parts: "at" is the rounded centre and planes are relative to it.
    o.shape = nullptr;
    o.z = -1.00004;
    o.convexes = {{{0, 0, -1, 13.00004, 0}, {1, 0, 0, 102.0, 1}}};
    kvo::solid_item_json(ctx, o);
    EXPECT_EQ(adds[1].dump(),
              "{\"at\":[100.1235,-7.5,-1.0],\"convexes\":[[[0.0,0.0,-1.0,12.0],[1.0,0.0,0.0,1.8765,1]]],"
              "\"id\":" + std::to_string(o.id) + "}");
}

TEST(SolidFeedItems, PylonCapsulesRelativeToAt) {
    kvo::SolidObject o;
    o.id = kvo::pylon_solid_id(5, 2);
    o.x = 10.00004;
    o.y = 20.5;
    o.z = -0.5;
    o.branches = {{-1, 20.123456, 1.0, 1.0}};
    o.capsules = {{{9.0, 20.5, 0.0}, {10.0, 20.5, -20.0}, 0.2, 0.15, 0, 3.0}};
    EXPECT_EQ(kvo::power_item_json(o).dump(),
              "{\"at\":[10.0,20.5,-0.5],\"branches\":[[-1,20.1235,1.0,1.0]],"
              "\"capsules\":[[-1.0,0.0,0.5,0.0,0.0,-19.5,0.2,0.15,0,0]],\"id\":" +
                  std::to_string(o.id) + "}");
    o.branches.clear();
    o.capsules.clear();
    EXPECT_EQ(kvo::power_item_json(o).dump(),
              "{\"at\":[10.0,20.5,-0.5],\"branches\":[],\"capsules\":[],\"id\":" + std::to_string(o.id) + "}");
}

TEST(SolidFeedReceiver, ReplaysAWholeSession) {
    auto p = zwfeed::mixed_region();
    kvo::SolidSources s;
    s.set_patch(p);
    std::vector<std::string> all;
    const auto step = [&](const kvo::Vec3& c, double r) {
        const std::vector<std::string> m = s.update(c, r);
        all.insert(all.end(), m.begin(), m.end());
        return m.size();
    };
    EXPECT_GT(step({0, 0, 0}, 60), 1u);
    std::set<std::string> kinds;
    for (const std::string& t : all) {
        const json m = json::parse(t);
        if (m.contains("add"))
            for (const json& it : m["add"])
                kinds.insert(it.contains("shape")    ? std::string(1, it["shape"].get<std::string>()[0])
                             : it.contains("capsules") ? "power"
                             : it.contains("prism")    ? "prism"
                                                       : "convex");
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"convex", "power", "prism", "r", "t"}));
    EXPECT_EQ(step({0, 0, 0}, 60), 0u);
    step({25, 30, 0}, 60);   // a move: new objects, removals
    step({25, 30, 0}, 100);  // a wider reach
    s.set_built(false);
    step({25, 30, 0}, 100);
    s.set_built(true);
    step({-10, 0, 0}, 40);
    s.clear();
    step({-10, 0, 0}, 40);
    s.set_detail(2);
    step({-10, 5, 0}, 40);
    s.set_patch(nullptr);  // the region goes away: all but the keep band is removed
    step({-10, 5, 0}, 40);
    for (const auto& [id, e] : s.sent) {
        const double edge = std::hypot(e.north + 10, e.east - 5) - e.radius;
        EXPECT_TRUE(edge >= 35 && edge <= 70) << id;
    }
    zwfeed::expect_receiver_matches(all, s);
}

TEST(SolidFeedReceiver, HoldsWhatWasSentMidSession) {
    auto p = zwfeed::mixed_region();
    kvo::SolidSources s;
    s.set_patch(p);
    std::vector<std::string> all;
    for (const kvo::Vec3 c : {kvo::Vec3{0, 0, 0}, kvo::Vec3{30, -20, 0}, kvo::Vec3{60, 10, 0}}) {
        const std::vector<std::string> m = s.update(c, 70);
        all.insert(all.end(), m.begin(), m.end());
    }
    ASSERT_FALSE(s.sent.empty());
    zwfeed::expect_receiver_matches(all, s);
}

// An update whose sources kept their solids makes no items: it must give
// what making every item gives, also when the record of what was sent
// changed in between. Every step runs on two sets alike, one of which makes
// every item (switching the built-up sources to the value they have drops
// its note of the last update, and changes no source).
TEST(SolidFeedUnchanged, SameMessagesAsMakingEveryItem) {
    const auto p = zwfeed::mixed_region();
    auto q = std::make_shared<kvo::WorldPatch>(*p);
    q->props = zwfeed::prop_set(zwfeed::fence_grid(9, -30, -20));  // three panels gone
    kvo::SolidSources s, ref;
    s.set_patch(p);
    ref.set_patch(p);
    struct Step {
        const char* what;
        kvo::Vec3 centre;
        double radius;
        std::function<void(kvo::SolidSources&)> before;
    };
    const std::vector<Step> steps = {
        {"first", {0, 0, 0}, 60, {}},
        {"same point", {0, 0, 0}, 60, {}},
        {"1 m move", {1, 0, 0}, 60, {}},
        {"receiver lost an object", {1, 0, 0}, 60, [](kvo::SolidSources& r) { r.sent.erase(r.sent.begin()); }},
        {"an object's text changed", {1, 0, 0}, 60,
         [](kvo::SolidSources& r) { std::prev(r.sent.end())->second.hash ^= 1; }},
        {"a shape to send again", {1, 0, 0}, 60,
         [](kvo::SolidSources& r) { r.shapes_sent.begin()->second = 0; }},
        {"an object held beyond the sources", {1, 0, 0}, 60,
         [](kvo::SolidSources& r) { r.sent[42] = kvo::FeedEntry{7, 0, 0, 1}; }},
        {"smaller reach", {1, 0, 0}, 40, {}},
        {"new region", {1, 0, 0}, 40, [q](kvo::SolidSources& r) { r.set_patch(q); }},
        {"same point again", {1, 0, 0}, 40, {}},
        {"1.5 m move", {1, 1.5, 0}, 40, {}},
    };
    for (const Step& st : steps) {
        if (st.before) {
            st.before(s);
            st.before(ref);
        }
        ref.set_built(ref.built != 0);
        const std::vector<std::string> got = s.update(st.centre, st.radius);
        const std::vector<std::string> want = ref.update(st.centre, st.radius);
        EXPECT_EQ(got, want) << st.what;
        EXPECT_EQ(s.seq, ref.seq) << st.what;
        EXPECT_EQ(s.shapes_sent, ref.shapes_sent) << st.what;
        ASSERT_EQ(s.sent.size(), ref.sent.size()) << st.what;
        for (auto a = s.sent.begin(), b = ref.sent.begin(); a != s.sent.end(); ++a, ++b) {
            EXPECT_EQ(a->first, b->first) << st.what;
            EXPECT_EQ(a->second.hash, b->second.hash) << st.what;
        }
    }
}

}  // namespace
