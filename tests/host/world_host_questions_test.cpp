// World questions of the participants: "height", "raycast" and "ground" on
// a host without a world and over a region store, with the solids of the
// session's posed entities in every ray.
#include <gtest/gtest.h>

#include <cmath>

#include "host_fixture.hpp"
#include "service/patch_query.hpp"
#include "service/world_raycast_fixture.hpp"

namespace {

using namespace hostfix;
using kvo::world_service::PatchQuery;

// Flat ground at 0 around (0, 0) with a flat-roofed building of 10 x 10 m
// around (50, 50), in a region store.
struct Town {
    std::shared_ptr<kvo::WorldPatch> patch = rayfix::flat();
    std::shared_ptr<PatchQuery> q = std::make_shared<PatchQuery>(PatchQuery::Settings{{}, 1});
    Town() {
        patch->set_buildings({zwfeed::square_building(50, 50, 5, 25)});
        q->set_origin(47.0, 8.0);
        q->set_data_origin(47.0, 8.0);
        q->add_region(patch);
    }
    double roof() const { return patch->buildings->buildings[0].eaves; }  // a down value
};

json posed(const std::string& name, kvo::wp::Vec3 pos, kvo::wp::Quat quat = {1, 0, 0, 0}) {
    return entity(name, {{"solid", box_solid(250)}, {"pose", {{"pos", pos}, {"quat", quat}}}});
}

json ask(Peer& p, json question) {
    question["id"] = 77;
    p.clear();
    p.say(question);
    const auto texts = p.texts();
    if (texts.size() != 1) {
        ADD_FAILURE() << "expected one answer to " << question.dump();
        return json::object();
    }
    return texts[0];
}

void expect_vec(const json& v, double n, double e, double d) {
    ASSERT_TRUE(v.is_array() && v.size() == 3) << v.dump();
    EXPECT_NEAR(v[0].get<double>(), n, 1e-9);
    EXPECT_NEAR(v[1].get<double>(), e, 1e-9);
    EXPECT_NEAR(v[2].get<double>(), d, 1e-9);
}

TEST(WorldHostQuestions, WithoutAWorldTheGroundIsFlat) {
    Pair t;
    const json h = ask(t.a, {{"type", "height"}, {"points", {{1, 2}, {-300, 4000}}}});
    EXPECT_EQ(h, json({{"type", "result"}, {"re", 77}, {"down", {0.0, 0.0}}, {"flat", true}}));
    const json r = ask(t.a, {{"type", "raycast"}, {"from", {0, 0, -10}}, {"to", {0, 0, 10}}});
    EXPECT_EQ(r, json({{"type", "result"}, {"re", 77}, {"hit", true}, {"at", {0.0, 0.0, 0.0}},
                       {"normal", {0.0, 0.0, -1.0}}, {"kind", "ground"}, {"distance", 10.0}, {"entity_id", 0}}));
    EXPECT_EQ(ask(t.a, {{"type", "raycast"}, {"from", {0, 0, -10}}, {"to", {0, 0, -1}}}),
              json({{"type", "result"}, {"re", 77}, {"hit", false}}));
    const json g = ask(t.a, {{"type", "ground"}, {"at", {0, 0}}});
    EXPECT_EQ(g, json({{"type", "error"}, {"re", 77}, {"code", "not_allowed"},
                       {"message", "this host has no world: the ground is flat (z = 0)"}}));
    // Without an id nothing is answered.
    t.a.clear();
    t.a.say({{"type", "height"}, {"points", {{1, 2}}}});
    EXPECT_EQ(t.a.count(), 0u);
}

TEST(WorldHostQuestions, RegionStoreRoofsAndEntities) {
    Town town;
    Pair t;
    t.s.host.world_query = town.q;
    const auto ids = t.b.spawn({posed("crate", {100, 100, -10})});
    ASSERT_EQ(ids.size(), 1u);

    // No region at the point: 0, and not flat.
    const json far = ask(t.a, {{"type", "height"}, {"points", {{20000, 20000}}}});
    EXPECT_EQ(far["down"], json({0.0}));
    EXPECT_EQ(far["flat"], false);

    const json h = ask(t.a, {{"type", "height"},
                            {"objects", true},
                            {"points", {{50, 50}, {100, 100}, {100.5, 99.5}, {200, 200}, {20000, 20000}}}});
    ASSERT_EQ(h["down"].size(), 5u);
    EXPECT_NEAR(h["down"][0].get<double>(), town.roof(), 1e-6);
    EXPECT_LT(town.roof(), -20.0);
    EXPECT_NEAR(h["down"][1].get<double>(), -11.0, 1e-9);  // the crate's top
    EXPECT_NEAR(h["down"][2].get<double>(), -11.0, 1e-9);
    EXPECT_NEAR(h["down"][3].get<double>(), 0.0, 0.01);  // the terrain, as the world's ray finds it
    EXPECT_EQ(h["down"][4].get<double>(), 0.0);           // the flat fallback of the store
    EXPECT_EQ(h["kind"], json({"building", "entity", "entity", "ground", "ground"}));
    EXPECT_EQ(h["entity_id"], json({0, ids[0], ids[0], 0, 0}));
    EXPECT_EQ(h["flat"], false);

    // The owner may look through its own crate, anyone may name it in "ignore".
    const json mine = ask(t.b, {{"type", "height"}, {"objects", true}, {"ignore_own", true}, {"points", {{100, 100}}}});
    EXPECT_EQ(mine["kind"], json({"ground"}));
    const json skipped =
        ask(t.a, {{"type", "height"}, {"objects", true}, {"ignore", {-1, "x", ids[0]}}, {"points", {{100, 100}}}});
    EXPECT_EQ(skipped["kind"], json({"ground"}));

    // The ground grid of the region, at a point or at an entity.
    const json g = ask(t.a, {{"type", "ground"}, {"at", {10, 10, 99}}, {"radius", 1}});
    ASSERT_TRUE(g.contains("ground")) << g.dump();
    EXPECT_EQ(g["ground"]["step"], 15.0);
    EXPECT_EQ(g["ground"]["size"], 2 * std::ceil(50 / 15.0) + 1) << "radius clamped to 50 m";
    const json at_crate = ask(t.a, {{"type", "ground"}, {"entity_id", ids[0]}, {"radius", 100}});
    ASSERT_TRUE(at_crate.contains("ground")) << at_crate.dump();
    EXPECT_EQ(ask(t.a, {{"type", "ground"}, {"at", {20000, 20000}}})["code"], "not_allowed");
}

TEST(WorldHostQuestions, RaysMeetEntitySolids) {
    Pair t;
    const double c45 = std::cos(M_PI / 4), s45 = std::sin(M_PI / 4);
    const auto ids = t.b.spawn({posed("inside", {0, 0, -10}), posed("turned", {0, 300, -5}, {c45, 0, 0, s45}),
                                posed("on_ground", {0, 200, 1})});
    ASSERT_EQ(ids.size(), 3u);

    // A horizontal ray north into a box turned 90 degrees: the normal is turned back out.
    const json turned = ask(t.a, {{"type", "raycast"}, {"from", {-10, 300, -5}}, {"to", {10, 300, -5}}});
    EXPECT_EQ(turned["kind"], "entity");
    EXPECT_EQ(turned["entity_id"], ids[1]);
    EXPECT_EQ(turned["owner"], 2);
    EXPECT_EQ(turned["mass_kg"], 250.0);
    EXPECT_NEAR(turned["distance"].get<double>(), 9.0, 1e-9);
    expect_vec(turned["at"], -1, 300, -5);
    expect_vec(turned["normal"], -1, 0, 0);

    // From inside one's own entity: with ignore_own the ground beyond it.
    const json down = {{"type", "raycast"}, {"from", {0, 0, -10}}, {"to", {0, 0, 10}}};
    EXPECT_EQ(ask(t.b, down)["kind"], "entity");
    json through = down;
    through["ignore_own"] = true;
    const json beyond = ask(t.b, through);
    EXPECT_EQ(beyond["kind"], "ground");
    EXPECT_EQ(beyond["distance"], 10.0);
    EXPECT_FALSE(beyond.contains("owner"));

    // A box whose top lies on the ground: the same fraction, and the ground wins.
    const json tie = ask(t.a, {{"type", "raycast"}, {"from", {0, 200, -10}}, {"to", {0, 200, 10}}});
    EXPECT_EQ(tie["kind"], "ground");
    EXPECT_EQ(tie["entity_id"], 0);

    // Several rays in order; 64 are fine.
    json rays = json::array();
    for (int k = 0; k < 64; ++k) rays.push_back({{0, 200.0 * (k % 2), -10}, {0, 200.0 * (k % 2), -2}});
    const json hits = ask(t.a, {{"type", "raycast"}, {"rays", rays}});
    ASSERT_EQ(hits["hits"].size(), 64u);
    EXPECT_EQ(hits["hits"][0]["entity_id"], ids[0]);
    EXPECT_EQ(hits["hits"][1], json({{"hit", false}}));
}

TEST(WorldHostQuestions, Refusals) {
    Pair t;
    json many_points = json::array(), many_rays = json::array();
    for (int k = 0; k < 1001; ++k) many_points.push_back({k, k});
    for (int k = 0; k < 65; ++k) many_rays.push_back({{0, 0, -1}, {0, 0, 1}});
    struct Case {
        json msg;
        std::string code, message;
    } cases[] = {
        {{{"type", "height"}}, "bad_message", "height needs points: [[n, e], ...]"},
        {{{"type", "height"}, {"points", many_points}}, "limit", "height: at most 1000 points"},
        {{{"type", "height"}, {"points", {{1, 2}, {3}}}}, "bad_message", "a point is [n, e]"},
        {{{"type", "height"}, {"points", {{1, 2}, {3, "4"}}}}, "bad_message", "a point is [n, e]"},
        {{{"type", "height"}, {"points", {{1, 2}}}, {"objects", "yes"}}, "bad_message", ""},
        {{{"type", "raycast"}, {"rays", many_rays}}, "bad_message", "rays: up to 64 [[n,e,d], [n,e,d]] pairs"},
        {{{"type", "raycast"}, {"rays", 3}}, "bad_message", "rays: up to 64 [[n,e,d], [n,e,d]] pairs"},
        {{{"type", "raycast"}, {"rays", {{{0, 0, -1}, {0, 0, 1}}, {1, 2, 3}}}}, "bad_message", "a ray is [from, to]"},
        {{{"type", "raycast"}, {"rays", {{{0, 0}, {0, 0}}}}}, "bad_message", "to must be [n, e, d]"},
        {{{"type", "raycast"}, {"rays", {{{0, 0, "x"}, {0, 0, 1}}}}}, "bad_message", "from must be numbers"},
        {{{"type", "raycast"}, {"from", {0, 0, 0}}}, "bad_message", "raycast needs from and to: [n, e, d]"},
        {{{"type", "raycast"}, {"from", {0, 0, 0}}, {"to", {0, 0}}}, "bad_message", "to must be [n, e, d]"},
        {{{"type", "raycast"}, {"from", {0, 0, -1}}, {"to", {0, 0, 1}}, {"ignore_own", 1}}, "bad_message", ""},
        {{{"type", "ground"}, {"at", {1}}}, "bad_message", "ground: at needs [n, e]"},
        {{{"type", "ground"}, {"at", {1, "2"}}}, "bad_message", "ground: at needs [n, e]"},
        {{{"type", "ground"}, {"entity_id", 42}}, "unknown_entity", "no entity 42"},
        {{{"type", "ground"}, {"radius", "wide"}}, "bad_message", ""},
        {{{"type", "ground"}}, "not_allowed", "this host has no world: the ground is flat (z = 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg.dump().substr(0, 120));
        const json r = ask(t.a, c.msg);
        EXPECT_EQ(r["type"], "error");  // and never a partial answer
        EXPECT_EQ(r["re"], 77);
        EXPECT_EQ(r["code"], c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(r["message"], c.message);
        }
    }
}

}  // namespace
