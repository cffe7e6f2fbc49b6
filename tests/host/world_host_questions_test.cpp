// World questions of the participants: "height", "raycast" and "ground" on
// a host without a world and over a region store, with the solids of the
// session's posed entities in every ray.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <set>

#include "host/host_server.hpp"
#include "host_fixture.hpp"
#include "host_server_fixture.hpp"
#include "service/patch_query.hpp"
#include "service/world_questions.hpp"
#include "service/world_raycast_fixture.hpp"

namespace {

using namespace hostfix;
using kvo::world_service::PatchQuery;

// Flat ground at 0 around (0, 0) with a flat-roofed building of 10 x 10 m
// around (50, 50), in a region store.
struct Town {
    std::shared_ptr<kvo::WorldPatch> patch = rayfix::flat();
    std::shared_ptr<PatchQuery> q = std::make_shared<PatchQuery>(one_thread());
    Town() {
        patch->set_buildings({zwfeed::square_building(50, 50, 5, 25)});
        q->set_origin(47.0, 8.0);
        q->set_data_origin(47.0, 8.0);
        q->add_region(patch);
    }
    double roof() const { return patch->buildings->buildings[0].eaves; }  // a down value
    static kvo::SessionEnv one_thread() {
        kvo::SessionEnv env;
        env.threads = 1;
        return env;
    }
};

json posed(const std::string& name, kvo::Vec3 pos, kvo::wp::Quat quat = {1, 0, 0, 0}) {
    return entity(name, {{"solid", box_solid(250)}, {"pose", {{"pos", kvo::wp::vec3_json(pos)}, {"quat", quat}}}});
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

// The first hit as the host found it by testing every plane of every posed
// solid (on a host without a world): the answer the indexed search must
// give byte for byte. It keeps its own copy of the segment clip and of the
// answer's form on purpose: an independent reference, so a fault in the
// host's shared code cannot pass here by being on both sides.
namespace every_plane {

struct PartHit {
    double t = 0.0;
    kvo::Vec3 normal;
};

std::optional<PartHit> enter_part(const json& part, const kvo::Vec3& p0, const kvo::Vec3& d) {
    double enter = 0.0, leave = 1.0;
    kvo::Vec3 normal = -d;
    for (const json& plane : part) {
        if (!plane.is_array() || plane.size() != 4) continue;
        const kvo::Vec3 n{plane[0].get<double>(), plane[1].get<double>(), plane[2].get<double>()};
        const double k = plane[3].get<double>();
        const double den = dot(n, d);
        const double dist = k - dot(n, p0);
        if (std::abs(den) < 1e-12) {
            if (dist < 0.0) return std::nullopt;
            continue;
        }
        const double t = dist / den;
        if (den < 0.0) {
            if (t > enter) {
                enter = t;
                normal = n;
            }
        } else {
            leave = std::min(leave, t);
        }
        if (enter > leave) return std::nullopt;
    }
    return PartHit{enter, normal};
}

json vec(const kvo::Vec3& v) { return json::array({v.x, v.y, v.z}); }

json raycast(const WorldHost& host, const kvo::Vec3& from, const kvo::Vec3& to, std::uint64_t own,
             const std::set<std::uint32_t>& ignore) {
    std::optional<kvo::RayHit> best = kvo::world_service::flat_raycast(from, to);
    const WorldHost::EntityState* hit_entity = nullptr;
    for (const auto& [id, entity] : host.entities()) {
        const json solid = entity.description.solid.to_json();
        if (solid.is_null() || !entity.last_pose || ignore.contains(id)) continue;
        if (own != 0 && entity.owner == own) continue;
        if (!solid.is_object()) continue;
        const auto convexes = solid.find("convexes");
        if (convexes == solid.end() || !convexes->is_array()) continue;
        const kvo::wp::Pose& pose = entity.last_pose->pose;
        const kvo::Vec3 at = pose.pos;
        const kvo::Vec3 p0 = kvo::rotate(pose.quat, from - at, true);
        const kvo::Vec3 d = kvo::rotate(pose.quat, to - at, true) - p0;
        std::optional<PartHit> first;
        for (const json& part : *convexes) {
            if (!part.is_array()) continue;
            const auto h = enter_part(part, p0, d);
            if (h && (!first || h->t < first->t)) first = h;
        }
        if (!first || (best && !(first->t < best->fraction))) continue;
        const double len = length(first->normal);
        const kvo::Vec3 body_normal = len > 0.0 ? first->normal * (1.0 / len) : kvo::Vec3{0.0, 0.0, -1.0};
        kvo::RayHit h;
        h.fraction = first->t;
        h.point = from + first->t * (to - from);
        h.normal = kvo::rotate(pose.quat, body_normal, false);
        h.kind = "entity";
        best = std::move(h);
        hit_entity = &entity;
    }
    if (!best) return {{"hit", false}};
    json out = {{"hit", true},
                {"at", vec(best->point)},
                {"normal", vec(best->normal)},
                {"kind", best->kind},
                {"distance", length(to - from) * best->fraction},
                {"entity_id", hit_entity ? hit_entity->entity_id : 0u}};
    if (hit_entity) {
        out["owner"] = hit_entity->owner;
        const json solid = hit_entity->description.solid.to_json();
        if (const auto m = solid.find("mass_kg"); m != solid.end()) out["mass_kg"] = *m;
    }
    return out;
}

// The height answer's text with objects, to request 77.
std::string height(const WorldHost& host, const json& points, std::uint64_t own, const std::set<std::uint32_t>& ignore) {
    json down = json::array(), kinds = json::array(), ids = json::array();
    for (const json& pt : points) {
        double v = 0.0;
        const double n = pt[0].get<double>(), e = pt[1].get<double>();
        const json hit = raycast(host, {n, e, v - 500.0}, {n, e, v + 0.05}, own, ignore);
        const bool met = hit["hit"].get<bool>();
        if (met) v = hit["at"][2].get<double>();
        kinds.push_back(met ? hit["kind"] : json("ground"));
        ids.push_back(met ? hit["entity_id"] : json(0u));
        down.push_back(v);
    }
    return WorldHost::compact(kvo::wp::make_result(
        77, {{"down", std::move(down)}, {"flat", true}, {"kind", std::move(kinds)}, {"entity_id", std::move(ids)}}));
}

}  // namespace every_plane

// Posed solids of many shapes: turned boxes on a grid, a stack, parts that
// reach everywhere, that hold nothing, that are flat, a plane of a tiny
// normal, elements that are no planes, and a solid larger than the grid.
std::vector<json> many_solids(std::mt19937& rng, int rows, int cols) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<json> items;
    const auto turned = [&](int k) -> kvo::wp::Quat {
        if (k % 5 == 0) return {1, 0, 0, 0};
        const double w = u(rng), x = u(rng), y = u(rng), z = u(rng);
        // Up to 5e-4 off unit length, as a pose may be.
        const double len = std::sqrt(w * w + x * x + y * y + z * z) / (1.0 + 5e-4 * u(rng));
        return {w / len, x / len, y / len, z / len};
    };
    const auto box = [](double h) {
        return json::array({json::array({1, 0, 0, h}), json::array({-1, 0, 0, h}), json::array({0, 1, 0, h}),
                            json::array({0, -1, 0, h}), json::array({0, 0, 1, h}), json::array({0, 0, -1, h})});
    };
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const int k = i * cols + j;
            items.push_back(entity("g" + std::to_string(k),
                                   {{"solid", box_solid(k)},
                                    {"pose", {{"pos", {10.0 * i, 10.0 * j, -1.0 - k % 3}}, {"quat", turned(k)}}}}));
        }
    const auto solid_of = [](json convexes) { return json{{"convexes", std::move(convexes)}, {"mass_kg", 1}}; };
    for (int k = 0; k < 5; ++k)
        items.push_back(entity("stack" + std::to_string(k),
                               {{"solid", box_solid()}, {"pose", {{"pos", {55, 55, -3.0 * k}}, {"quat", turned(k + 1)}}}}));
    json odd = box(0.5);
    odd.push_back("not a plane");
    odd.push_back(json::array({1, 2, 3}));
    odd.push_back(json::array({1e-13, 0, 0, 1e-12}));
    const std::vector<std::pair<std::string, json>> shaped = {
        {"west", json::array({json::array({json::array({1, 0, 0, -5})})})},           // reaches everywhere
        {"under", json::array({json::array({json::array({0, 0, -1, -0.02})})})},      // below the ground
        {"nothing", json::array({json::array({json::array({0, 0, 1, -1}), json::array({0, 0, -1, -1})})})},
        {"flat", json::array({json::array({json::array({0, 0, 1, 0}), json::array({0, 0, -1, 0}), json::array({1, 0, 0, 1}),
                                           json::array({-1, 0, 0, 1}), json::array({0, 1, 0, 1}), json::array({0, -1, 0, 1})})})},
        {"odd", json::array({"x", odd})},
        {"open", json::array({json::array()})},  // no plane: met at the start of every segment
        {"sheet", json::array({json::array({json::array({1, 0, 0, 3000}), json::array({-1, 0, 0, 3000}), json::array({0, 1, 0, 3000}),
                                            json::array({0, -1, 0, 3000}), json::array({0, 0, 1, 0.5}), json::array({0, 0, -1, 0.5})})})},
    };
    const std::vector<kvo::Vec3> at = {{0, 0, 0},      {0, 0, 0},   {120, 130, -9}, {300, 300, -7},
                                           {205, 105, -8}, {0, 0, 0.0}, {0, 0, 0.6}};
    for (std::size_t k = 0; k < shaped.size(); ++k)
        items.push_back(entity(shaped[k].first,
                               {{"solid", solid_of(shaped[k].second)}, {"pose", {{"pos", kvo::wp::vec3_json(at[k])}}}}));
    items.push_back(entity("unposed", {{"solid", box_solid()}}));
    // Round pieces of random planes, two to an entity.
    std::uniform_real_distribution<double> where(0.0, 300.0), size(1.0, 3.0);
    for (int k = 0; k < 60; ++k) {
        json parts = json::array();
        for (int part = 0; part < 2; ++part) {
            json planes = json::array();
            const double r = size(rng), shift = 4.0 * part;
            for (int i = 0; i < 12 + k % 20; ++i) {
                double n[3] = {u(rng), u(rng), u(rng)};
                const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                for (double& v : n) v /= len;
                planes.push_back({n[0], n[1], n[2], r + n[0] * shift});
            }
            parts.push_back(planes);
        }
        items.push_back(entity("round" + std::to_string(k),
                               {{"solid", solid_of(parts)},
                                {"pose", {{"pos", {where(rng), where(rng) * 2 / 3, -2.0 - k % 4}}, {"quat", turned(k + 2)}}}}));
    }
    return items;
}

TEST(WorldHostQuestions, HeightsCostThePointsTimesTheSolidsNearThem) {
    Pair t;
    std::mt19937 rng(11);
    const auto ids = t.a.spawn(many_solids(rng, 30, 20));
    ASSERT_EQ(ids.size(), 30u * 20u + 13u + 60u);
    const std::uint32_t open = ids[30 * 20 + 10];
    ASSERT_EQ(t.s.host.entities().at(open).description.name, "open");
    const auto theirs = t.b.spawn({posed("mine", {20, 20, -30})});

    std::uniform_real_distribution<double> north(-20.0, 320.0), east(-20.0, 220.0);
    json points = json::array();
    for (int k = 0; k < 940; ++k) points.push_back({north(rng), east(rng)});
    // Edges and corners of unturned boxes, the stack, the odd shapes.
    for (int k = 0; k < 50; k += 5)
        for (const double off : {-1.0, 1.0})
            points.push_back({10.0 * (k / 20) + off, 10.0 * (k % 20) + off});
    for (const auto& p : std::vector<std::array<double, 2>>{
             {55, 55}, {120, 130}, {300, 300}, {300.5, 299.5}, {301, 301}, {205, 105}, {205.3, 104.9}, {-7, 3},
             {-5, 0}, {2500, -2500}, {3000, 0}, {1e300, 5}, {4e8, 1}, {-1e9, -1e9}})
        points.push_back({p[0], p[1]});
    ASSERT_LE(points.size(), 1000u);

    struct Case {
        const char* name;
        json extra;
        std::uint64_t own;
        std::set<std::uint32_t> ignore;
    };
    const Case cases[] = {
        {"all", json::object(), 0, {}},
        {"not my own", {{"ignore_own", true}, {"ignore", {open}}}, 2, {open}},
        {"some ignored", {{"ignore", {ids[7], ids[600], theirs[0], open}}}, 0, {ids[7], ids[600], theirs[0], open}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json q = {{"type", "height"}, {"id", 77}, {"objects", true}, {"points", points}};
        for (const auto& [k, v] : c.extra.items()) q[k] = v;
        const std::uint64_t before = t.s.host.plane_tests();
        t.b.clear();
        t.b.say(q);
        const std::uint64_t tests = t.s.host.plane_tests() - before;
        ASSERT_FALSE(t.s.sent.empty());
        EXPECT_EQ(t.s.sent.back().bytes, every_plane::height(t.s.host, points, c.own, c.ignore));
        // Every solid for every point (the search without boxes): 1.66 million.
        EXPECT_LT(tests, 100u * points.size());
    }
    // Many kinds of hit came back.
    const json r = t.b.one("result");
    std::set<std::string> kinds(r["kind"].begin(), r["kind"].end());
    EXPECT_EQ(kinds, (std::set<std::string>{"entity", "ground"}));
    std::set<std::uint32_t> met(r["entity_id"].begin(), r["entity_id"].end());
    EXPECT_GT(met.size(), 30u);

    // Rays meet the same solids through their boxes.
    std::uniform_real_distribution<double> any(-50.0, 350.0), depth(-40.0, 5.0);
    json rays = json::array();
    for (int k = 0; k < 64; ++k) rays.push_back({{any(rng), any(rng), depth(rng)}, {any(rng), any(rng), depth(rng)}});
    t.b.clear();
    t.b.say({{"type", "raycast"}, {"id", 77}, {"rays", rays}});
    json hits = json::array();
    for (const json& ray : rays) {
        const kvo::Vec3 from{ray[0][0].get<double>(), ray[0][1].get<double>(), ray[0][2].get<double>()};
        const kvo::Vec3 to{ray[1][0].get<double>(), ray[1][1].get<double>(), ray[1][2].get<double>()};
        hits.push_back(every_plane::raycast(t.s.host, from, to, 0, {}));
    }
    EXPECT_EQ(t.s.sent.back().bytes, WorldHost::compact(kvo::wp::make_result(77, {{"hits", hits}})));
}

// A solid of `parts` parts, each of `planes` planes tilted about the body's
// down axis: every part is a cone open upwards, so a segment from above
// down to its apex at the origin starts inside every plane and tests all
// of them. Parts of no plane when `planes` is 0.
json open_cones(int parts, int planes) {
    json convexes = json::array();
    for (int p = 0; p < parts; ++p) {
        json part = json::array();
        for (int k = 0; k < planes; ++k) {
            const double a = 2 * M_PI * (k + 0.5 * p) / planes;
            part.push_back({0.5 * std::cos(a), 0.5 * std::sin(a), 1.0, 0.0});
        }
        convexes.push_back(std::move(part));
    }
    return {{"convexes", std::move(convexes)}, {"mass_kg", 1}};
}

TEST(WorldHostQuestions, AQuestionPastItsWorkIsRefusedAndOthersGoOn) {
    Pair t;
    // 64 x 1024 planes in every segment from above the origin: 65,536 plane
    // tests a ray, so 61 rays stay within 4 million and 62 do not.
    const auto cones = t.b.spawn({entity("cones", {{"solid", open_cones(64, 1024)}, {"pose", {{"pos", {0, 0, 0}}}}})});
    ASSERT_EQ(cones.size(), 1u);
    const auto rays = [](int n) {
        json list = json::array();
        for (int k = 0; k < n; ++k) list.push_back({{0, 0, -1000}, {0, 0, -999}});
        return list;
    };
    json points = json::array();
    for (int k = 0; k < 1000; ++k) points.push_back({0, 0});
    const std::string too_many_planes = "this question is too costly: 4000768 plane tests (at most 4000000)";

    struct Case {
        const char* name;
        json question;
        std::string refusal;       // empty: answered
        std::uint64_t plane_tests;  // made for it, at most
    };
    const Case cases[] = {
        {"61 rays", {{"type", "raycast"}, {"rays", rays(61)}}, "", 61 * 65536},
        {"62 rays", {{"type", "raycast"}, {"rays", rays(62)}}, too_many_planes, 4000768},
        {"1000 heights with objects", {{"type", "height"}, {"objects", true}, {"points", points}}, too_many_planes, 4000768},
        {"1000 heights of the ground", {{"type", "height"}, {"points", points}}, "", 0},
        {"one ray", {{"type", "raycast"}, {"from", {0, 0, -1000}}, {"to", {0, 0, -999}}}, "", 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = t.s.host.plane_tests();
        const json r = ask(t.a, c.question);
        EXPECT_LE(t.s.host.plane_tests() - before, c.plane_tests);
        if (c.refusal.empty()) {
            EXPECT_EQ(r["type"], "result") << r.dump().substr(0, 200);
        } else {
            // Nothing of the answer is sent.
            EXPECT_EQ(r.value("type", ""), "error");
            EXPECT_EQ(r.value("code", ""), "limit");
            EXPECT_EQ(r.value("message", ""), c.refusal);
            EXPECT_EQ(r.size(), 4u);
        }
        // The next participant's ping is answered as ever.
        t.b.clear();
        t.b.say({{"type", "ping"}, {"id", 5}});
        EXPECT_EQ(t.b.one("pong")["re"], 5);
    }

    // Parts without planes cost box tests: 4,096 of them meet 977 points
    // past 4 million.
    t.b.say({{"type", "remove"}, {"entity_ids", cones}});
    ASSERT_EQ(t.b.spawn({entity("empty", {{"solid", open_cones(4096, 0)}, {"pose", {{"pos", {0, 0, 0}}}}})}).size(), 1u);
    const json boxes = ask(t.a, {{"type", "height"}, {"objects", true}, {"points", points}});
    EXPECT_EQ(boxes["code"], "limit");
    EXPECT_EQ(boxes["message"], "this question is too costly: 4000001 box tests (at most 4000000)");
    json fewer = json::array();
    for (int k = 0; k < 976; ++k) fewer.push_back({0, 0});
    EXPECT_EQ(ask(t.a, {{"type", "height"}, {"objects", true}, {"points", fewer}})["kind"].size(), 976u);
}

// On the host's own thread: a participant that sends questions past the
// bound back to back has each refused, and another's ping between them is
// answered. Waits are on the replies (minutes at most), never on a time.
TEST(WorldHostQuestions, AParticipantsCostlyQuestionsLeaveTheHostToOthers) {
    kvo::world_host::HostServer server;
    std::string error;
    ASSERT_TRUE(server.start({}, "", 0, error, {})) << error;
    hsfix::Client hog(server.connect_local()), other(server.connect_local());
    ASSERT_FALSE(hog.join("hog").is_null());
    ASSERT_FALSE(other.join("other").is_null());
    hog.say({{"type", "spawn"}, {"id", 1}, {"entities", {entity("cones", {{"solid", open_cones(64, 1024)}, {"pose", {{"pos", {0, 0, 0}}}}})}}});
    ASSERT_FALSE(hog.wait("result", 300000).is_null());
    json points = json::array();
    for (int k = 0; k < 1000; ++k) points.push_back({0, 0});
    constexpr int kQuestions = 8;
    for (int k = 0; k < kQuestions; ++k)
        hog.say({{"type", "height"}, {"id", 100 + k}, {"objects", true}, {"points", points}});
    other.say({{"type", "ping"}, {"id", 5}});
    EXPECT_EQ(other.wait("pong", 300000).value("re", 0), 5);
    for (int k = 0; k < kQuestions; ++k) {
        const json e = hog.wait("error", 300000);
        EXPECT_EQ(e.value("re", 0), 100 + k);
        EXPECT_EQ(e.value("code", ""), "limit");
    }
    hog.pump();
    for (const json& t : hog.texts) EXPECT_NE(t.value("type", ""), "result") << t.dump().substr(0, 200);
    server.stop();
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
