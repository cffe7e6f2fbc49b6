// Entities and templates: define, spawn, update and remove, each checked as a
// whole before anything changes, the entity helpers and the body sync.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alloc_count.hpp"
#include "host_fixture.hpp"
#include "testing/holding_physics.hpp"

namespace {

using namespace hostfix;

// Says the message with id 1 and returns the error reply (or an empty object).
json refused(Peer& p, json m) {
    // The message is taken by value, so the id is added to a copy and the caller's own message
    // stays without one.
    m["id"] = 1;
    p.say(m);
    // Counts every error the peer holds, including any left from before the call, so callers clear
    // the peer first when earlier messages may remain. With no error or several the result is an
    // empty object, on which value("code", "") gives "" and the caller's comparison fails without
    // a throw.
    const auto errors = p.of("error");
    p.clear();
    return errors.size() == 1 ? errors[0] : json::object();
}

// A solid whose text takes about `bytes`: convexes of 256 planes that all
// pass through their centre, none repeated.
json wide_solid(std::size_t bytes) {
    // The fourth number of each plane is 0.0, which puts them all through the origin, and the
    // angle k / 1000 rad differs for each k. With bytes at 0 the loop never runs and the list
    // stays empty.
    json convexes = json::array();
    std::size_t size = 0;
    for (int k = 0; size < bytes; ++k) {
        // True at k = 0 as well, so there is always a last part for back() to reach. Parts of 256
        // stay well under the 1024 planes a part may have, so the size of the solid is not what
        // gets it refused.
        if (k % 256 == 0) convexes.push_back(json::array());
        const double a = 0.001 * k;
        convexes.back().push_back(json::array({std::cos(a), std::sin(a), 0.5, 0.0}));
        // Writing the whole list out is slow, so its size is measured only on every 64th plane.
        // The text can therefore pass `bytes` by up to 64 planes, but it never falls short.
        if (k % 64 == 0) size = convexes.dump().size();
    }
    return {{"convexes", convexes}, {"mass_kg", 5}};
}

// A box and a second part of `planes` planes (and an element that is no
// plane, which does not count).
json solid_of_planes(int planes) {
    // The planes are added to part 1, which relies on box_solid() giving exactly one part. With
    // 1024 planes part 1 has 1025 elements, counting the string, and is still accepted; with 1025
    // planes it is refused.
    json solid = box_solid();
    solid["convexes"].push_back(json::array({"not a plane"}));
    for (int k = 0; k < planes; ++k)
        solid["convexes"][1].push_back(json::array({std::cos(0.001 * k), std::sin(0.001 * k), 0.5, 0}));
    return solid;
}

// The most bytes held above the start while `work` runs.
template <class Work>
std::int64_t peak_growth(Work&& work) {
    // The peak is reset after the starting level is read, so earlier peaks do not count. Memory
    // that `work` takes and frees again still shows in the result, which is how copies made and
    // then dropped are caught.
    const std::int64_t before = hostfix::alloc::held();
    hostfix::alloc::reset_peak();
    work();
    return hostfix::alloc::peak() - before;
}

// One refused spawn: `items` is sent as the value of "entities" and so need not be a list, and
// `code` and `text` must match the reply exactly.
struct Spawnful {
    const char* name;
    json hello;  // extra hello members of the sender
    json items;
    const char* code;
    std::string text;
};

// Several lists put a good item before the bad one. If items were created as they are read, "ok"
// would exist by the time the second item is refused, and the checks on entities, bodies and the
// other peer would fail.
TEST(WorldHostSpawn, RefusalsCreateNothing) {
    json bad_plane = box_solid();
    // Four elements with one that is no number is an error. An element that is not a list of four,
    // such as a string or [1, 2, 3], is merely skipped, as CreatesAnnouncesAndGivesBodies shows.
    bad_plane["convexes"][0].push_back(json::array({"a", 0, 0, 1}));
    json bad_mass = box_solid();
    bad_mass["mass_kg"] = "heavy";
    const json many_planes = solid_of_planes(1025);
    const std::vector<Spawnful> cases = {
        {"not a list", {}, 5, "bad_message", "spawn needs entities: [...]"},
        {"empty", {}, json::array(), "bad_message", "spawn needs entities: [...]"},
        {"duplicate names", {}, {entity("rover"), entity("rover")}, "bad_message", "you already have an entity named rover"},
        {"unknown template", {}, {entity("ok"), {{"template", "nope"}, {"name", "x"}}}, "unknown_template",
         "no template nope"},
        {"item not an object", {}, {entity("ok"), 3}, "bad_message", "a spawn item is an object"},
        {"server body without solid", {{"physics", "server"}}, {entity("e")}, "bad_message",
         "entity e: the server moves only a body with a solid of convexes and mass_kg"},
        {"server body without mass", {{"physics", "server"}}, {entity("e", {{"solid", {{"convexes", box_solid()["convexes"]}}}})},
         "bad_message", "entity e: the server moves only a body with a solid of convexes and mass_kg"},
        {"a plane that is not four numbers", {}, {entity("ok"), entity("x", {{"solid", bad_plane}})}, "bad_message",
         "entity x: a solid plane is four numbers [a, b, c, d]"},
        {"a mass that is not a number", {}, {entity("x", {{"solid", bad_mass}})}, "bad_message",
         "entity x: mass_kg is a number"},
        {"a convex part of too many planes", {}, {entity("ok"), entity("x", {{"solid", many_planes}})}, "limit",
         "entity x: a convex part has at most 1024 planes"},
    };
    for (const Spawnful& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own session, so ids, names and bodies cannot carry over from one case
        // to the next.
        Pair t(c.hello);
        FakePhysics& physics = t.s.attach_physics();
        const json e = refused(t.a, {{"type", "spawn"}, {"entities", c.items}});
        EXPECT_EQ(e.value("code", ""), c.code);
        EXPECT_EQ(e.value("message", ""), c.text);
        EXPECT_TRUE(t.s.host.entities().empty());
        // Physics is attached before the spawn, so a body made and then taken back would also
        // leave its calls here.
        EXPECT_TRUE(physics.calls.empty());
        EXPECT_EQ(t.b.count(), 0u);
    }
    // A part of as many planes as the limit allows is taken.
    Pair t;
    EXPECT_EQ(t.a.spawn({entity("x", {{"solid", solid_of_planes(1024)}})}).size(), 1u);
}

TEST(WorldHostSpawn, CreatesAnnouncesAndGivesBodies) {
    // The hello sets the mode for entities that declare none: the car takes server mode from it,
    // while the drone's own declaration wins.
    Pair t(json{{"physics", "server"}});
    FakePhysics& physics = t.s.attach_physics();
    json solid = box_solid(250);
    // Together with the next line this gives the box's only part eight elements, of which six are
    // planes.
    solid["convexes"][0].push_back("not a plane");
    solid["convexes"][0].push_back(json::array({1, 2, 3}));
    // Server mode from the hello; owner mode when declared.
    t.a.say({{"type", "spawn"},
             {"id", 8},
             {"entities",
              {entity("car", {{"solid", solid}, {"pose", {{"pos", {5, 6, 7}}}}, {"nodes", jointed_nodes({"j1", "j2"})}}),
               entity("drone", {{"solid", box_solid()}, {"physics", {{"mode", "owner"}, {"friction", 1.5}}}})}}});
    const json r = t.a.one("result");
    EXPECT_EQ(r["re"], 8);
    // Ids start at 1 and follow the order of the items in the message.
    EXPECT_EQ(r["entity_ids"], json::array({1, 2}));
    const json told = t.b.one("entities");
    ASSERT_EQ(told["entities"].size(), 2u);
    EXPECT_EQ(told["entities"][0]["entity_id"], 1);
    EXPECT_EQ(told["entities"][0]["owner"], 1);
    EXPECT_EQ(told["entities"][1]["name"], "drone");
    // The sender learns its ids from the result alone; the "entities" message goes to the others.
    EXPECT_TRUE(t.a.of("entities").empty());

    ASSERT_EQ(physics.added.size(), 2u);
    const auto& car = physics.added[0].second;
    EXPECT_EQ(car.mode, kvo::world_host::BodyMode::simulated);
    ASSERT_EQ(car.convexes.size(), 1u);
    EXPECT_EQ(car.convexes[0].size(), 6u);  // the odd elements are skipped
    EXPECT_EQ(car.mass_kg, 250.0);
    EXPECT_EQ(car.pose.pos, (kvo::Vec3{5, 6, 7}));
    EXPECT_EQ(car.friction, 0.6);
    const auto& drone = physics.added[1].second;
    EXPECT_EQ(drone.mode, kvo::world_host::BodyMode::owner_driven);
    EXPECT_EQ(drone.friction, 1.5);
    // The drone was spawned without a pose, so its body gets the identity rotation, while its
    // record keeps no last pose, as checked further down.
    EXPECT_EQ(drone.pose.quat, (kvo::wp::Quat{1, 0, 0, 0}));

    const auto& rec = t.s.host.entities().at(1);
    EXPECT_EQ(rec.physics_mode, kvo::wp::PhysicsMode::server);
    EXPECT_TRUE(rec.in_physics);
    ASSERT_TRUE(rec.last_pose);
    // The spawn pose names no joints, so the record gets one zero for each joint of the nodes,
    // here j1 and j2.
    EXPECT_EQ(rec.last_pose->joints, (std::vector<float>{0, 0}));
    EXPECT_FALSE(t.s.host.entities().at(2).last_pose);

    // No id, no reply; the others still hear of it. Names are per participant.
    t.a.clear();
    t.b.clear();
    // Participant 1 already has a "car". The same name from participant 2 is accepted, since a
    // name must be unique only among its owner's entities.
    t.b.say({{"type", "spawn"}, {"entities", {entity("car")}}});
    EXPECT_EQ(t.b.count(), 0u);
    EXPECT_EQ(t.a.one("entities")["entities"][0]["owner"], 2);
}

// The limit covers the whole session. A list of 10001 is refused as a whole, the same list without
// its last item fits exactly, and then even a peer that owns nothing is refused one entity.
TEST(WorldHostSpawn, SessionLimit) {
    Pair t;
    std::vector<json> items;
    for (int k = 0; k < 10000; ++k) items.push_back({{"name", "e" + std::to_string(k)}});
    json over = items;
    over.push_back({{"name", "one more"}});
    const json e = refused(t.a, {{"type", "spawn"}, {"entities", over}});
    EXPECT_EQ(e["code"], "limit");
    EXPECT_EQ(e["message"], "the session holds at most 10000 entities");
    EXPECT_TRUE(t.s.host.entities().empty());
    // Succeeds only if the refused message left nothing counted against the limit.
    EXPECT_EQ(t.a.spawn(items).size(), 10000u);
    EXPECT_EQ(refused(t.b, {{"type", "spawn"}, {"entities", {entity("x")}}})["message"],
              "the session holds at most 10000 entities");
}

// A solid of `planes` planes, in parts of at most 1024.
json solid_of(int planes) {
    // Plane k goes into part k / 1024, so 65536 planes make 64 full parts and 65537 make a 65th
    // part with a single plane. The fourth number, k % 1024, keeps the planes of one part
    // distinct.
    json convexes = json::array();
    for (int k = 0; k < planes; ++k) {
        if (k % 1024 == 0) convexes.push_back(json::array());
        convexes.back().push_back({0, 0, 1, k % 1024});
    }
    return {{"convexes", std::move(convexes)}, {"mass_kg", 1}};
}

// The bound is 262144 planes, four times the 65536 of one quarter, and it is summed over the
// entities of all participants. The steps below go to the bound exactly and then one step beyond
// it.
TEST(WorldHostSpawn, TheSessionHoldsABoundedNumberOfSolidPlanes) {
    Pair t;
    FakePhysics& physics = t.s.attach_physics();
    const json quarter = solid_of(65536);
    t.a.say({{"type", "define"}, {"template", "t"}, {"entity", entity("t", {{"solid", quarter}})}});
    const auto copy = [](const std::string& name) { return json{{"template", "t"}, {"name", name}}; };
    // Three copies hold 3 * 65536 = 196608 planes, which leaves room for one more quarter.
    const auto ids = t.a.spawn({copy("p"), copy("q"), copy("r")});
    ASSERT_EQ(ids.size(), 3u);
    const std::string full = "the session holds at most 262144 solid planes";

    // Each refusal leaves the entities and the bodies as they were.
    const auto refusal = [&](Peer& p, const json& m) {
        // The counts are read just before the refused message, so the helper can be used at any
        // point of the test. Clearing the peer first matters because refused() expects exactly one
        // error.
        const std::size_t entities = t.s.host.entities().size(), calls = physics.calls.size();
        p.clear();
        const json e = refused(p, m);
        EXPECT_EQ(e.value("code", ""), "limit");
        EXPECT_EQ(e.value("message", ""), full);
        EXPECT_EQ(t.s.host.entities().size(), entities);
        EXPECT_EQ(physics.calls.size(), calls);
    };
    // Either copy alone would fit, but both together would make 327680 planes. The list is weighed
    // as a whole and neither is created.
    refusal(t.a, {{"type", "spawn"}, {"entities", {copy("c1"), copy("c2")}}});
    // Brings the entities to 262144 planes. The template's own solid does not count, or this copy
    // would already be over the bound.
    EXPECT_EQ(t.a.spawn({copy("c1")}).size(), 1u);  // exactly the bound
    // Six planes from a participant that holds none are refused too, so the bound belongs to the
    // session and not to each owner.
    refusal(t.b, {{"type", "spawn"}, {"entities", {entity("box", {{"solid", box_solid()}})}}});
    // An entity without a solid's convexes holds no planes.
    t.b.clear();
    EXPECT_EQ(t.b.spawn({entity("bare")}).size(), 1u);

    // An update counts the solid it ends with in place of the old one.
    const auto update = [&](std::uint32_t id, const json& solid) {
        return json{{"type", "update"}, {"entities", {{{"entity_id", id}, {"solid", solid}}}}};
    };
    // One plane more than the entity has now: 262144 - 65536 + 65537 = 262145, one over the bound.
    refusal(t.a, update(ids[1], solid_of(65537)));
    EXPECT_EQ(t.s.host.entities().at(ids[1]).description.solid, quarter);
    // The box has 6 planes, so the total falls to 262144 - 65536 + 6 = 196614. The next update
    // takes it to 196614 - 65536 + 131066 = 262144, the bound again.
    t.a.say(update(ids[0], box_solid()));
    t.a.say(update(ids[1], solid_of(65536 + 65530)));
    // 131066 planes fill 127 parts of 1024 and leave 1018 for the last, 128 in all.
    EXPECT_EQ(t.s.host.entities().at(ids[1]).description.solid.part_count(), 128u);
    // Seven planes in place of the box's six would make 262145.
    refusal(t.a, update(ids[0], solid_of(7)));
    // Removing an entity gives its planes back.
    t.a.say({{"type", "remove"}, {"entity_ids", {ids[2]}}});
    t.b.clear();
    EXPECT_EQ(t.b.spawn({entity("box", {{"solid", box_solid()}})}).size(), 1u);
}

// The names and template references are enough to count the new entities, so the limit can be
// checked without expanding a single copy. The peak of held memory shows whether that order is
// kept.
TEST(WorldHostSpawn, RefusedCopiesAreNeverMade) {
    // A session limit of 100 and a template of some 64 KB: 101 copies are
    // refused before the first copy is made.
    WorldHost::Config config;
    // A small limit keeps the message short, so the size of the template, and not of the text,
    // would dominate if copies were made.
    config.limits.max_entities = 100;
    Session s(config);
    Peer a(s, 1);
    a.hello("a");
    const json solid = wide_solid(65536);
    a.say({{"type", "define"}, {"template", "big"}, {"entity", entity("tpl", {{"solid", solid}, {"pose", {{"pos", {1, 2, 3}}}}})}});
    json items = json::array();
    for (int k = 0; k <= 100; ++k) items.push_back({{"template", "big"}, {"name", "c" + std::to_string(k)}});
    // The text is built before the measurement starts, so its own bytes are not counted in the
    // growth.
    const std::string text = json{{"type", "spawn"}, {"id", 1}, {"entities", items}}.dump();
    a.clear();
    const std::int64_t grown = peak_growth([&] { a.say_text(text); });
    EXPECT_EQ(a.one("error")["message"], "the session holds at most 100 entities");
    EXPECT_TRUE(s.host.entities().empty());
    // The message is only a few KB, so the bound is about 32 * 70 KB, some 2.2 MB. A hundred and
    // one copies of a 64 KB solid would take over 6 MB even as plain text and could not stay under
    // it.
    EXPECT_LT(grown, 32 * static_cast<std::int64_t>(text.size() + solid.dump().size()));

    // The same template within the limit makes its copies.
    items.erase(items.end() - 1);
    EXPECT_EQ(a.spawn(items).size(), 100u);
    // The last of 100 entities has id 100, so the refused message used up no ids. The solid and
    // the pose come from the template, as the item names neither.
    EXPECT_EQ(s.host.entities().at(100).description.solid, solid);
    EXPECT_EQ(s.host.entities().at(100).last_pose->pose.pos, (kvo::Vec3{1, 2, 3}));
}

// A template supplies the members an item leaves out and the item's own members replace the
// template's. A define is answered to its sender and told to nobody else.
TEST(WorldHostTemplates, DefineCopyAndLimit) {
    Pair t;
    const json posed = entity("tpl", {{"kind", "car"}, {"pose", {{"pos", {1, 1, 1}}}}});
    EXPECT_EQ(refused(t.a, {{"type", "define"}, {"entity", posed}})["message"], "define needs template: <name>");
    EXPECT_EQ(refused(t.a, {{"type", "define"}, {"template", ""}, {"entity", posed}})["message"],
              "define needs template: <name>");
    EXPECT_EQ(refused(t.a, {{"type", "define"}, {"template", "car"}})["message"], "define needs entity: {...}");
    t.a.say({{"type", "define"}, {"template", "car"}, {"entity", posed}, {"id", 2}});
    EXPECT_EQ(t.a.one("result")["re"], 2);
    EXPECT_EQ(t.b.count(), 0u);
    t.a.clear();

    // "one" keeps the template's pose and kind, "two" brings its own pose, and both replace the
    // template's name "tpl".
    const auto ids = t.a.spawn({{{"template", "car"}, {"name", "one"}},
                                {{"template", "car"}, {"name", "two"}, {"pose", {{"pos", {9, 9, 9}}}}}});
    ASSERT_EQ(ids.size(), 2u);
    const auto& one = t.s.host.entities().at(ids[0]);
    EXPECT_EQ(one.description.name, "one");
    EXPECT_EQ(one.description.kind, "car");
    EXPECT_EQ(one.last_pose->pose.pos, (kvo::Vec3{1, 1, 1}));
    EXPECT_EQ(t.s.host.entities().at(ids[1]).last_pose->pose.pos, (kvo::Vec3{9, 9, 9}));
    // Templates are private.
    EXPECT_EQ(refused(t.b, {{"type", "spawn"}, {"entities", {{{"template", "car"}, {"name", "x"}}}}})["code"],
              "unknown_template");

    // With "car" already defined, t1 to t1023 bring the participant to exactly 1024 templates, so
    // none of these is refused.
    for (int k = 1; k < 1024; ++k) t.a.say({{"type", "define"}, {"template", "t" + std::to_string(k)}, {"entity", posed}});
    EXPECT_TRUE(t.a.of("error").empty());
    const json full = refused(t.a, {{"type", "define"}, {"template", "t1024"}, {"entity", posed}});
    EXPECT_EQ(full["code"], "limit");
    EXPECT_EQ(full["message"], "1024 templates per participant");
    // Defining a name that exists replaces that template and adds none, so it is accepted even
    // with the limit reached.
    t.a.say({{"type", "define"}, {"template", "t7"}, {"entity", entity("new")}, {"id", 3}});
    EXPECT_EQ(t.a.one("result")["re"], 3);
    EXPECT_EQ(t.s.host.participants().at(1).templates.at("t7").name, "new");
}

// All cases run against one session, so a refusal that changed something would show in its own
// checks and disturb the cases after it.
TEST(WorldHostUpdate, RefusalsChangeNothing) {
    Pair t;
    const auto ids = t.a.spawn({entity("x"), entity("y", {{"kind", "k"}})});
    // The three spawns take ids 1, 2 and 3 in turn, which is why the "not_owner" text can name
    // entity 3.
    const auto theirs = t.b.spawn({entity("z")});
    t.a.clear();
    t.b.clear();
    json bad_plane = box_solid();
    // Replaces a whole plane with one whose third element is a string: still four elements, so it
    // is an error and not skipped.
    bad_plane["convexes"][0][0] = json::array({0, 0, "1", 1});
    const json many_planes = solid_of_planes(1025);
    // One refused update. An empty `text` means that only the code is compared, used where the
    // wording of the reply is not pinned down.
    struct Case {
        const char* name;
        json items;
        const char* code;
        std::string text;
    };
    // Names are checked against those held before the message and against each other. Renaming x
    // to "y" fails even when the same message renames y to "w", so two entities cannot swap names
    // in one update.
    const std::vector<Case> cases = {
        {"not a list", "x", "bad_message", "update needs entities: [...]"},
        {"empty", json::array(), "bad_message", "update needs entities: [...]"},
        {"item not an object", json::array({7}), "bad_message", "an update item is an object"},
        {"no entity_id", {{{"name", "q"}}}, "bad_message", "entity_id is a number"},
        {"fractional entity_id", {{{"entity_id", 1.5}}}, "bad_message", "entity_id is a number"},
        {"another's entity", {{{"entity_id", theirs[0]}}}, "not_owner", "entity 3 belongs to another participant"},
        {"unknown entity", {{{"entity_id", 99}}}, "unknown_entity", "no entity 99"},
        {"a name held", {{{"entity_id", ids[0]}, {"name", "y"}}}, "bad_message", "name y is taken"},
        {"a name held while its holder is renamed too",
         {{{"entity_id", ids[0]}, {"name", "y"}}, {{"entity_id", ids[1]}, {"name", "w"}}}, "bad_message",
         "name y is taken"},
        {"two renamed to one new name", {{{"entity_id", ids[0]}, {"name", "n"}}, {{"entity_id", ids[1]}, {"name", "n"}}},
         "bad_message", "name n is taken"},
        {"a bad description", {{{"entity_id", ids[1]}, {"name", ""}}}, "bad_message", ""},
        {"a bad solid after a good item", {{{"entity_id", ids[0]}, {"kind", "q"}}, {{"entity_id", ids[1]}, {"solid", bad_plane}}},
         "bad_message", "entity y: a solid plane is four numbers [a, b, c, d]"},
        {"a convex part of too many planes", {{{"entity_id", ids[1]}, {"solid", many_planes}}}, "limit",
         "entity y: a convex part has at most 1024 planes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json e = refused(t.a, {{"type", "update"}, {"entities", c.items}});
        EXPECT_EQ(e.value("code", ""), c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(e.value("message", ""), c.text);
        }
        EXPECT_EQ(t.s.host.entities().at(ids[0]).description.name, "x");
        // Still empty after the case whose first item sets kind "q" and whose second has a bad
        // solid: a good item is not applied ahead of a bad one.
        EXPECT_EQ(t.s.host.entities().at(ids[0]).description.kind, "");
        EXPECT_EQ(t.s.host.entities().at(ids[1]).description.name, "y");
        EXPECT_EQ(t.b.count(), 0u);
    }
}

// An update item is laid over the existing description: members it names are replaced and the rest
// stay. The body is rebuilt only when the solid or the physics changes, which the recorded calls
// show.
TEST(WorldHostUpdate, ReplacesNamedMembersOnly) {
    Pair t;
    FakePhysics& physics = t.s.attach_physics();
    const auto ids = t.a.spawn(
        {entity("x", {{"kind", "car"}, {"solid", box_solid()}, {"model", {{"primitive", {{"shape", "box"}, {"color", "#fff"}}}}}})});
    ASSERT_EQ(ids.size(), 1u);
    t.b.clear();
    // Drops the call the spawn made, so the lists compared below hold only what each update
    // causes.
    physics.calls.clear();

    t.a.say({{"type", "update"}, {"id", 4}, {"entities", {{{"entity_id", ids[0]}, {"name", "b"}}}}});
    EXPECT_EQ(t.a.one("result")["re"], 4);
    json told = t.b.one("entities")["entities"][0];
    EXPECT_EQ(told["name"], "b");
    EXPECT_EQ(told["kind"], "car");
    // The announcement carries the whole description, not just the changed name.
    EXPECT_EQ(told["solid"], box_solid());
    EXPECT_TRUE(physics.calls.empty());

    // "owner" and "entity_id" are not members of the description.
    t.b.clear();
    t.a.clear();
    // The update is accepted and announced, but the owner stays 1: ownership cannot be passed on
    // this way.
    t.a.say({{"type", "update"}, {"id", 5}, {"entities", {{{"entity_id", ids[0]}, {"owner", 7}}}}});
    EXPECT_EQ(t.a.one("result")["re"], 5);
    EXPECT_EQ(t.b.one("entities")["entities"][0]["owner"], 1);

    // A colour changes no body; a solid change rebuilds it, and the shape
    // already sent to a participant is forgotten.
    auto* watcher = t.s.host.find_connection(2);
    // The records of what participant 2 has been sent are filled in by hand, so the test can see
    // which updates erase them without running any subscription.
    watcher->shapes_described.insert(ids[0]);
    watcher->shapes_placed[ids[0]] = {0, 0, 0, 0};
    t.a.say({{"type", "update"}, {"entities", {{{"entity_id", ids[0]}, {"model", {{"primitive", {{"shape", "box"}, {"color", "#000"}}}}}}}}});
    EXPECT_TRUE(physics.calls.empty());
    EXPECT_EQ(watcher->shapes_described.size(), 1u);
    t.a.say({{"type", "update"}, {"entities", {{{"entity_id", ids[0]}, {"solid", box_solid(7)}}}}});
    // The old body goes before the new one comes, under the same entity.
    EXPECT_EQ(physics.call_names(), (std::vector<std::string>{"remove", "add"}));
    EXPECT_TRUE(watcher->shapes_described.empty());
    EXPECT_TRUE(watcher->shapes_placed.empty());
    EXPECT_EQ(physics.added.back().second.mass_kg, 7.0);
    // So does declaring physics; a solid without convexes leaves no body.
    physics.calls.clear();
    t.a.say({{"type", "update"}, {"entities", {{{"entity_id", ids[0]}, {"physics", {{"mode", "owner"}, {"friction", 1}}}}}}});
    EXPECT_EQ(physics.call_names(), (std::vector<std::string>{"remove", "add"}));
    physics.calls.clear();
    // The new solid replaces the old one as a whole and is not merged into it. Only the mass is
    // left, so the old body is removed and none is added.
    t.a.say({{"type", "update"}, {"entities", {{{"entity_id", ids[0]}, {"solid", {{"mass_kg", 3}}}}}}});
    EXPECT_EQ(physics.call_names(), std::vector<std::string>{"remove"});
    EXPECT_FALSE(t.s.host.entities().at(ids[0]).in_physics);
}

TEST(WorldHostUpdate, ItemsCostTheirOwnSize) {
    // Two hundred small items naming one entity of some 32 KB: each item is
    // read without a copy of the description, and the entity is announced
    // once, as the last item leaves it.
    Pair t;
    FakePhysics& physics = t.s.attach_physics();
    const json solid = wide_solid(32768);
    const auto ids = t.a.spawn({entity("big", {{"solid", solid}, {"kind", "k"}})});
    ASSERT_EQ(ids.size(), 1u);
    t.b.clear();
    physics.calls.clear();
    json items = json::array();
    // Every item names the same entity, with labels l0 to l199, so only the last label may
    // survive.
    for (int k = 0; k < 200; ++k) items.push_back({{"entity_id", ids[0]}, {"label", "l" + std::to_string(k)}});
    const std::string text = json{{"type", "update"}, {"id", 2}, {"entities", items}}.dump();
    const std::int64_t grown = peak_growth([&] { t.a.say_text(text); });
    EXPECT_EQ(t.a.one("result")["re"], 2);
    // The text and the solid come to roughly 40 KB, so the bound is near 1.3 MB. Two hundred
    // copies of a 32 KB description would need over 6 MB.
    EXPECT_LT(grown, 32 * static_cast<std::int64_t>(text.size() + solid.dump().size()));
    const json told = t.b.one("entities")["entities"];
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["label"], "l199");
    EXPECT_EQ(told[0]["kind"], "k");
    EXPECT_EQ(told[0]["solid"], solid);
    // The label changes on a body that exists, and none of the 200 items touches its solid, so
    // physics is not called.
    EXPECT_TRUE(physics.calls.empty());
}

TEST(WorldHostUpdate, AnEntityNamedTwiceEndsAsItsLastItemSays) {
    // Every item is read over the description as it was before the message,
    // so the last item naming an entity decides it; each entity is announced
    // once, in the order of its first item.
    Pair t;
    FakePhysics& physics = t.s.attach_physics();
    const auto ids = t.a.spawn({entity("x", {{"kind", "k"}, {"solid", box_solid()}}), entity("y")});
    t.b.clear();
    physics.calls.clear();
    // For y, the first item's kind is dropped because the third item, read over the old
    // description, names only a label. For x, the new name and the solid of mass 9 are dropped the
    // same way by the fourth.
    t.a.say({{"type", "update"},
             {"entities",
              {{{"entity_id", ids[1]}, {"kind", "first"}},
               {{"entity_id", ids[0]}, {"name", "renamed"}, {"solid", box_solid(9)}},
               {{"entity_id", ids[1]}, {"label", "second"}},
               {{"entity_id", ids[0]}, {"label", "last"}}}}});
    const json told = t.b.one("entities")["entities"];
    ASSERT_EQ(told.size(), 2u);
    // The message names y first, so y is announced first although its id is the higher one.
    EXPECT_EQ(told[0]["entity_id"], ids[1]);
    EXPECT_EQ(told[1]["entity_id"], ids[0]);
    const auto& x = t.s.host.entities().at(ids[0]).description;
    const auto& y = t.s.host.entities().at(ids[1]).description;
    EXPECT_EQ(x.name, "x");
    EXPECT_EQ(x.label, std::optional<std::string>("last"));
    EXPECT_EQ(x.solid, box_solid());
    EXPECT_EQ(y.kind, "");
    EXPECT_EQ(y.label, std::optional<std::string>("second"));
    // The solid ends as it was: no body is made again.
    EXPECT_TRUE(physics.calls.empty());
    // What the others are told is the record as it ends, not a state from between the items.
    EXPECT_EQ(told[1], t.s.host.entity_json(t.s.host.entities().at(ids[0])));
}

// The stored pose has one value per joint, so a change of nodes must resize it: two joints become
// three, then none. A pose is given at the spawn so that there is a last pose to follow.
TEST(WorldHostUpdate, JointValuesFollowTheNewNodes) {
    Pair t;
    const auto ids = t.a.spawn({entity("arm", {{"nodes", jointed_nodes({"j1", "j2"})}, {"pose", {{"pos", {0, 0, 0}}}}})});
    t.a.say({{"type", "update"}, {"entities", {{{"entity_id", ids[0]}, {"nodes", jointed_nodes({"j1", "j2", "j3"})}}}}});
    EXPECT_EQ(t.s.host.entities().at(ids[0]).last_pose->joints.size(), 3u);
    t.a.say({{"type", "update"}, {"entities", {{{"entity_id", ids[0]}, {"nodes", jointed_nodes({})}}}}});
    EXPECT_TRUE(t.s.host.entities().at(ids[0]).last_pose->joints.empty());
}

TEST(WorldHostRemove, ChecksAllThenRemovesOnce) {
    Pair t;
    FakePhysics& physics = t.s.attach_physics();
    std::vector<std::uint32_t> ids;
    for (int k = 0; k < 7; ++k) ids.push_back(t.a.spawn({entity("e" + std::to_string(k), {{"solid", box_solid()}})})[0]);
    const auto theirs = t.b.spawn({entity("z")});
    // The checks below use literal ids, which hold only if the seven entities are numbered 1 to 7;
    // participant 2's entity is then 8.
    ASSERT_EQ(ids.back(), 7u);
    t.a.clear();
    t.b.clear();
    physics.calls.clear();

    EXPECT_EQ(refused(t.a, {{"type", "remove"}})["message"], "remove needs entity_ids: [...]");
    // Entity 1 is the sender's own and comes first in the list, yet it stays, because every id is
    // checked before any entity is removed.
    EXPECT_EQ(refused(t.a, {{"type", "remove"}, {"entity_ids", {1, theirs[0]}}})["code"], "not_owner");
    // An id must be written as an integer: 3.0 is refused although it is a whole number, and so is
    // the string "7" below.
    EXPECT_EQ(refused(t.a, {{"type", "remove"}, {"entity_ids", json::array({3.0})}})["message"], "entity_id is a number");
    EXPECT_EQ(refused(t.a, {{"type", "remove"}, {"entity_ids", json::array({"7"})}})["message"], "entity_id is a number");
    // Seven entities of participant 1 and one of participant 2, so none of the refusals removed
    // anything.
    EXPECT_EQ(t.s.host.entities().size(), 8u);
    EXPECT_EQ(t.b.count(), 0u);

    // An empty list is answered and announces nothing.
    t.a.say({{"type", "remove"}, {"id", 2}, {"entity_ids", json::array()}});
    EXPECT_EQ(t.a.one("result")["re"], 2);
    EXPECT_EQ(t.b.count(), 0u);

    // [7, 7] removes 7 once; 2^32 + 7 names 7 as well.
    t.a.say({{"type", "remove"}, {"id", 3}, {"entity_ids", {7, 7}}});
    EXPECT_EQ(t.b.one("removed")["entity_ids"], json::array({7}));
    EXPECT_EQ(physics.calls, std::vector<std::string>{"remove 7"});
    t.b.clear();
    // The number is cut to its low 32 bits: 4294967296 + 6 is 2^32 + 6, which leaves 6.
    t.a.say({{"type", "remove"}, {"id", 4}, {"entity_ids", json::array({4294967296ull + 6})}});
    EXPECT_EQ(t.b.one("removed")["entity_ids"], json::array({6}));
    // The others hear before the sender is answered.
    const std::size_t removed_at = t.s.sent.size() - 2;
    EXPECT_EQ(t.s.sent[removed_at].conn, 2u);
}

TEST(WorldHostRemove, ClearsFocusOnTheEntity) {
    Pair t;
    const auto ids = t.a.spawn({entity("x"), entity("y")});
    auto* watcher = t.s.host.find_connection(2);
    ASSERT_NE(watcher, nullptr);
    // The focus is set directly on the connection, as the test is only about what a removal does
    // to it. Zero stands for no focus, since entity ids start at 1.
    watcher->focus = ids[0];
    watcher->focus_camera = "eye";
    // Removing an entity that is not in focus leaves the focus alone. Removing the one in focus
    // resets the id and the camera together, so no camera name outlives its entity.
    t.a.say({{"type", "remove"}, {"entity_ids", json::array({ids[1]})}});
    EXPECT_EQ(watcher->focus, ids[0]);
    t.a.say({{"type", "remove"}, {"entity_ids", json::array({ids[0]})}});
    EXPECT_EQ(watcher->focus, 0u);
    EXPECT_EQ(watcher->focus_camera, "");
}

// The checks pass from shape to type to value: a list of three, then numbers, then finite ones.
// Each text begins with the name given as second argument, so one function serves members of
// different names.
TEST(WorldHostEntityHelpers, ReadVector) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        json value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{1, 2}, "impulse must be [n, e, d]"},
        {json::object(), "impulse must be [n, e, d]"},
        {{1, "2", 3}, "impulse must be numbers"},
        {{inf, 0, 0}, "impulse must be finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        try {
            WorldHost::read_vector(c.value, "impulse");
            // Reached only when read_vector() returns instead of throwing, which would otherwise
            // let a bad value pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const kvo::wp::ProtocolError& e) {
            EXPECT_EQ(e.code, "bad_message");
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    const kvo::Vec3 v = WorldHost::read_vector({1, -2.5, 3}, "at");
    EXPECT_EQ(v.y, -2.5);
}

// An entity spawned without physics gets no body, and attaching physics later does not make one
// either. The body comes with the next change of the solid.
TEST(WorldHostEntityHelpers, BodySyncWithoutPhysicsAndFromTheLastPose) {
    Pair t;
    const auto ids = t.a.spawn({entity("x", {{"solid", box_solid()}, {"pose", {{"pos", {1, 1, 1}}}}})});
    EXPECT_FALSE(t.s.host.entities().at(ids[0]).in_physics);  // no physics: nothing happens
    FakePhysics& physics = t.s.attach_physics();
    // Moves the entity away from its spawn pose, so the new body's position tells which of the two
    // was used.
    t.a.send_frame(one_pose(ids[0], {4, 5, 6}));
    t.a.say({{"type", "update"}, {"entities", {{{"entity_id", ids[0]}, {"solid", box_solid(20)}}}}});
    // Exactly one body: neither the attaching nor the pose frame added one before the update did.
    ASSERT_EQ(physics.added.size(), 1u);
    EXPECT_EQ(physics.added[0].second.pose.pos, (kvo::Vec3{4, 5, 6}));
}

}  // namespace

namespace {

// The text of the value that follows the first `"key":` in `bytes`, as it
// stands there (strings inside may hold brackets).
std::string raw_member(const std::string& bytes, const std::string& key) {
    // Finds the first match in the plain text at any depth, and only when no space stands between
    // the key and the colon. A missing key gives an empty string.
    const std::size_t at = bytes.find("\"" + key + "\":");
    if (at == std::string::npos) return {};
    // The 3 stands for the two quotes and the colon: `"solid":` is 5 + 3 = 8 characters long.
    const std::size_t start = at + key.size() + 3;
    int depth = 0;
    bool in_string = false;
    for (std::size_t k = start; k < bytes.size(); ++k) {
        const char ch = bytes[k];
        if (in_string) {
            // Skips the character after a backslash, so an escaped quote does not end the string.
            if (ch == '\\') ++k;
            else if (ch == '"') in_string = false;
            continue;
        }
        if (ch == '"') in_string = true;
        else if (ch == '[' || ch == '{') ++depth;
        else if (ch == ']' || ch == '}') {
            // The bracket that brings the depth back to 0 closes a list or object value and
            // belongs to it.
            if (--depth == 0) return bytes.substr(start, k + 1 - start);
            // A depth below 0 means the value was a plain one and this bracket closes what
            // surrounds it, so it is left out. In {"a":5} the key "a" gives 5.
            if (depth < 0) return bytes.substr(start, k - start);
        } else if (ch == ',' && depth == 0) {
            return bytes.substr(start, k - start);
        }
    }
    return bytes.substr(start);
}

// The last text to `conn` whose type is `type`, as sent.
std::string last_text(const Session& s, std::uint64_t conn, const std::string& type) {
    // Searches from the newest message back and skips binary frames. The match is on the raw text,
    // so it needs the type written without spaces; no match gives an empty string.
    for (auto it = s.sent.rbegin(); it != s.sent.rend(); ++it)
        if (it->conn == conn && !it->binary && it->bytes.find("\"type\":\"" + type + "\"") != std::string::npos)
            return it->bytes;
    return {};
}

}  // namespace

// Comparing the sent text itself, not parsed JSON, is what catches a change of number form: parsed
// values can compare equal although one is written 1 and the other 1.0.
TEST(WorldHostSpawn, SolidsGoOutInTheBytesTheyCameIn) {
    // The echo, a newcomer's list and a subscriber's shape each write the
    // solid back exactly as these texts (the JSON library's forms of what
    // was received), whatever form the host keeps it in.
    struct Case {
        const char* name;
        const char* solid;    // as the sender writes it
        const char* written;  // as every message writes it back
        const char* shape;    // as a "solids" shape, named
    };
    // An integer -0 is written back as 0 while -0.0 keeps its sign. Integers that fit 64 bits keep
    // every digit, such as 9007199254740993, which is 2^53 + 1, and a larger one becomes a double.
    // Members come out in sorted order, and the shape's "name" is the entity's, replacing one the
    // solid has itself.
    const std::vector<Case> cases = {
        {"odd number forms",
         R"({"convexes":[[[1e5,-0,0.1,1],[-0.0,1E+2,1.5e-7,0.30000000000000004],[1.0,100,-7,2.50]]],"mass_kg":1e3})",
         R"({"convexes":[[[100000.0,0,0.1,1],[-0.0,100.0,1.5e-07,0.30000000000000004],[1.0,100,-7,2.5]]],"mass_kg":1000.0})",
         R"({"convexes":[[[100000.0,0,0.1,1],[-0.0,100.0,1.5e-07,0.30000000000000004],[1.0,100,-7,2.5]]],"mass_kg":1000.0,"name":"e1"})"},
        {"integers a double does not hold",
         R"({"convexes":[[[18446744073709551615,-9223372036854775808,9007199254740993,123456789012345678901],[9223372036854775807,-9007199254740993,18446744073709551614,1]]],"mass_kg":2})",
         R"({"convexes":[[[18446744073709551615,-9223372036854775808,9007199254740993,1.2345678901234568e+20],[9223372036854775807,-9007199254740993,18446744073709551614,1]]],"mass_kg":2})",
         R"({"convexes":[[[18446744073709551615,-9223372036854775808,9007199254740993,1.2345678901234568e+20],[9223372036854775807,-9007199254740993,18446744073709551614,1]]],"mass_kg":2,"name":"e1"})"},
        {"extremes",
         R"({"convexes":[[[1e308,5e-324,2.5e-320,-1.7976931348623157e308],[4.9e-324,-1e-300,1e-7,123456.789e3]]]})",
         R"({"convexes":[[[1e+308,5e-324,2.5e-320,-1.7976931348623157e+308],[5e-324,-1e-300,1e-07,123456789.0]]]})",
         R"({"convexes":[[[1e+308,5e-324,2.5e-320,-1.7976931348623157e+308],[5e-324,-1e-300,1e-07,123456789.0]]],"name":"e1"})"},
        {"elements that are no plane",
         R"({"convexes":[[[1,2,3],"x",{"k":[1e5,-0]},[],[0,0,1,1],[[1,2],3,4],null,[1,2,3,4,5]],[],5,{"planes":[[1,0,0,1]]},[[0,0,-1,1.0]]],"mass_kg":3})",
         R"({"convexes":[[[1,2,3],"x",{"k":[100000.0,0]},[],[0,0,1,1],[[1,2],3,4],null,[1,2,3,4,5]],[],5,{"planes":[[1,0,0,1]]},[[0,0,-1,1.0]]],"mass_kg":3})",
         R"({"convexes":[[[1,2,3],"x",{"k":[100000.0,0]},[],[0,0,1,1],[[1,2],3,4],null,[1,2,3,4,5]],[],5,{"planes":[[1,0,0,1]]},[[0,0,-1,1.0]]],"mass_kg":3,"name":"e1"})"},
        {"members besides the convexes",
         R"({"zeta":[-0,1e5],"convexes":[[[0,0,1,1]]],"alpha":{"b":"t","a":null},"mass_kg":4.5,"name":"x"})",
         R"({"alpha":{"a":null,"b":"t"},"convexes":[[[0,0,1,1]]],"mass_kg":4.5,"name":"x","zeta":[0,100000.0]})",
         R"({"alpha":{"a":null,"b":"t"},"convexes":[[[0,0,1,1]]],"mass_kg":4.5,"name":"e1","zeta":[0,100000.0]})"},
        {"convexes that are no list", R"({"convexes":{"a":[1,0,0,1]},"mass_kg":1})",
         R"({"convexes":{"a":[1,0,0,1]},"mass_kg":1})", R"({"convexes":{"a":[1,0,0,1]},"mass_kg":1,"name":"e1"})"},
        {"no convexes", R"({"mass_kg":-0,"hull":"round"})", R"({"hull":"round","mass_kg":0})",
         R"({"hull":"round","mass_kg":0,"name":"e1"})"},
        {"empty", R"({})", R"({})", R"({"name":"e1"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair t;
        // The message is put together as text, so the number forms reach the host as written;
        // building it as JSON values would already have normalised them.
        const std::string spawn = std::string(R"({"type":"spawn","id":1,"entities":[{"name":"s","solid":)") + c.solid +
                                  R"(,"pose":{"pos":[1,2,3]}}]})";
        t.a.say_text(spawn);
        // On failure the host's error text is printed, which tells why the spawn was refused.
        ASSERT_EQ(t.a.of("result").size(), 1u) << last_text(t.s, 1, "error");
        EXPECT_EQ(raw_member(last_text(t.s, 2, "entities"), "solid"), c.written);
        Peer late(t.s, 3);
        late.hello("late");
        EXPECT_EQ(raw_member(last_text(t.s, 3, "entities"), "solid"), c.written);
        t.b.say({{"type", "solids"}, {"id", 9}});
        EXPECT_EQ(raw_member(last_text(t.s, 2, "solids"), "shapes"), std::string("[") + c.shape + "]");
    }
}

namespace {

// A host whose sends are only counted, so that what it holds is its own.
struct CountingHost {
    // This and the clock stand before the host, so they are initialised when its constructor
    // receives the functions that use them. Those functions hold `this`, so a CountingHost must
    // stay where it was made.
    std::uint64_t sent_bytes = 0;
    std::int64_t clock_ns = 0;
    std::shared_ptr<zwtest::HoldingPhysics> physics = std::make_shared<zwtest::HoldingPhysics>();
    WorldHost host{WorldHost::Config{},
                   [this](std::uint64_t, std::string_view bytes, bool) { sent_bytes += bytes.size(); },
                   [this] {
                       kvo::SessionEnv env;
                       env.clock = [this] { return clock_ns; };
                       return env;
                   }(),
                   {}};

    CountingHost() { host.physics = physics; }
    void join(std::uint64_t conn) {
        host.add_participant(conn, "local");
        host.on_text(conn, R"({"type":"hello","protocol":"zembrat/world","version":2,"name":"p)" + std::to_string(conn) + "\"}");
    }
    // Bytes held by the host and its physics. The text reader keeps a large
    // message's buffers while large ones keep coming; a minute later the
    // next message lets them go, so they are not counted here.
    std::int64_t held() {
        // The clock moves 60 s before the ping is read, so the ping is the later message that lets
        // the buffers go. Connection 1 must have joined, and any answer adds to sent_bytes.
        clock_ns += 60'000'000'000;
        host.on_text(1, R"({"type":"ping"})");
        return hostfix::alloc::held();
    }
};

// A solid of `parts` parts of `planes` planes each, written with six
// decimals as a sender's hull tool would: some 30 bytes a plane.
json hull_solid(int parts, int planes) {
    json convexes = json::array();
    for (int p = 0; p < parts; ++p) {
        json part = json::array();
        for (int k = 0; k < planes; ++k) {
            // Both angles grow with k and the first is shifted for each part, so the planes vary
            // throughout. Before rounding, the first three numbers form a vector of length 1.
            const double a = 0.0061 * k + 0.37 * p, b = 0.0017 * k;
            const auto six = [](double v) { return std::round(v * 1e6) / 1e6; };
            part.push_back({six(std::cos(a) * std::cos(b)), six(std::sin(a) * std::cos(b)), six(std::sin(b)),
                            six(1.5 + 0.25 * p)});
        }
        convexes.push_back(std::move(part));
    }
    return {{"convexes", std::move(convexes)}, {"mass_kg", 1200.5}};
}

}  // namespace

TEST(WorldHostSpawn, AnEntityHoldsASmallMultipleOfItsText) {
    // Held: three bytes for each byte of the spawn's text, above what any
    // record costs (its map node, its description's fixed members).
    constexpr double kPerByte = 3.0;
    constexpr std::int64_t kRecord = 2048;
    struct Case {
        const char* name;
        json entity;
    };
    // The cases cover 16 * 1024 planes with each part at its limit, a small solid whose body the
    // server moves, and an entity with no solid, where the fixed allowance matters most.
    const std::vector<Case> cases = {
        {"a heavy solid", entity("hull", {{"solid", hull_solid(16, 1024)}, {"pose", {{"pos", {1, 2, 3}}}}})},
        {"a server body", entity("car", {{"solid", hull_solid(2, 200)}, {"physics", "server"}, {"pose", {{"pos", {1, 2, 3}}}}})},
        {"a plain entity", entity("plain", {{"kind", "marker"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingHost h;
        h.join(1);
        h.join(2);
        const std::string text = json{{"type", "spawn"}, {"id", 1}, {"entities", {c.entity}}}.dump();
        // The text reader is first made to hold buffers for a text this
        // long (a type nobody answers but with an error), and so are the
        // question's answer and work.
        h.host.on_text(1, json{{"type", "spawnless"}, {"id", 1}, {"entities", {c.entity}}}.dump());
        // No entity exists yet, so this only brings in what answering a question keeps by itself;
        // the later question then adds just the index of the solid.
        h.host.on_text(2, R"({"type":"raycast","id":2,"rays":[[[1,2,-50],[1,2,50]]]})");
        const std::int64_t idle = h.held();
        // Read after held(), whose ping may send an answer that should not count towards the echo.
        const std::uint64_t sent = h.sent_bytes;
        h.host.on_text(1, text);
        ASSERT_EQ(h.host.entities().size(), 1u);
        EXPECT_GT(h.sent_bytes - sent, text.size()) << "answered and echoed";
        const std::int64_t held = h.held() - idle;
        // For a text of 1000 bytes this allows 3 * 1000 + 2048 = 5048 bytes.
        const double most = kPerByte * static_cast<double>(text.size()) + kRecord;
        EXPECT_LE(held, most) << text.size() << " bytes of text";
        // A question indexes the solid: that too stays within the bound.
        h.host.on_text(2, R"({"type":"raycast","id":2,"rays":[[[1,2,-50],[1,2,50]]]})");
        const std::int64_t asked = h.held() - idle;
        EXPECT_LE(asked, most) << text.size() << " bytes of text";
    }
}

TEST(WorldHostRemove, AnEntityGivesItsBytesBack) {
    // Each way an entity (or its solid) goes brings what the host and the
    // physics hold back to the level before it came.
    const json heavy = hull_solid(4, 1024);
    // One way for the heavy entity to go. A null `ending` means that its owner leaves, and a null
    // `before` that the host is empty at the idle level.
    struct Case {
        const char* name;
        json before;  // the entity as it is at the idle level (null: none)
        json ending;  // what takes the heavy entity away
        std::size_t bodies;  // left in the physics
    };
    const json small = entity("e", {{"solid", box_solid()}, {"pose", {{"pos", {0, 0, 0}}}}});
    const std::vector<Case> cases = {
        {"removed", nullptr, {{"type", "remove"}, {"entity_ids", {1}}}, 0},
        {"its owner leaves", nullptr, nullptr, 0},
        {"a smaller solid in its place", small,
         {{"type", "update"}, {"entities", {{{"entity_id", 1}, {"solid", box_solid()}}}}}, 1},
        {"no solid in its place", entity("e", {{"pose", {{"pos", {0, 0, 0}}}}}),
         {{"type", "update"}, {"entities", {{{"entity_id", 1}, {"solid", nullptr}}}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingHost h;
        h.join(1);
        h.join(2);
        const json big = entity("e", {{"solid", heavy}, {"pose", {{"pos", {0, 0, 0}}}}});
        const std::string spawn = json{{"type", "spawn"}, {"id", 1}, {"entities", {big}}}.dump();
        const std::string question = R"({"type":"raycast","id":2,"rays":[[[0,0,-50],[0,0,50]]]})";
        // The reader, the question and the leaving owner are warmed up first.
        h.host.on_text(1, json{{"type", "spawnless"}, {"entities", {big}}}.dump());
        h.host.on_text(2, question);
        // A participant comes and goes once before the idle level is read, so whatever the host
        // keeps after a first departure is already counted.
        h.join(3);
        h.host.remove_participant(3);
        std::int64_t idle = 0;
        if (c.ending.is_null()) {
            // Measured before participant 3 joins, so its leaving must give back the participant's
            // own bytes as well as the entity's.
            idle = h.held();
            h.join(3);
        } else if (!c.before.is_null()) {
            // The idle level includes the small entity and its index. The entity is then removed
            // so that the heavy one can take the same name "e" in its place.
            h.host.on_text(1, json{{"type", "spawn"}, {"entities", {c.before}}}.dump());
            h.host.on_text(2, question);
            idle = h.held();
            // Id 1 is sure here: the host is new, and the "spawnless" message created nothing.
            h.host.on_text(1, json{{"type", "remove"}, {"entity_ids", {1}}}.dump());
        } else {
            idle = h.held();
        }
        const std::uint64_t owner = c.ending.is_null() ? 3 : 1;
        h.host.on_text(owner, spawn);
        ASSERT_EQ(h.host.entities().size(), 1u);
        // Read from the host, because in some cases a small entity was spawned and removed before
        // this one.
        const std::uint32_t id = h.host.entities().begin()->first;
        h.host.on_text(2, question);
        // The bound is 4 * 1024 planes at 32 bytes, 131072 in all. Without it the test would also
        // pass if the heavy solid had never been stored.
        EXPECT_GT(h.held() - idle, 4 * 1024 * 32) << "the solid is held";
        if (c.ending.is_null()) {
            h.host.remove_participant(3);
        } else {
            // The case list is const, so the true id is written into a copy, in the list of a
            // remove or in the first item of an update.
            json ending = c.ending;
            if (ending.contains("entity_ids")) ending["entity_ids"] = {id};
            else ending["entities"][0]["entity_id"] = id;
            h.host.on_text(owner, ending.dump());
            // Asked again so that the index follows the entity as it now is, matching the state in
            // which the idle level was read.
            h.host.on_text(2, question);
        }
        // Up to a few bytes of the reader's and the strings' capacities.
        EXPECT_LE(std::abs(h.held() - idle), 256);
        EXPECT_EQ(h.physics->bodies.size(), c.bodies);
    }
}

TEST(WorldHostTemplates, CopiesShareTheTemplatesSolid) {
    // Sixteen copies of a template with a heavy solid hold it once: what
    // they add is their records, not sixteen solids.
    CountingHost h;
    // Without physics there are no bodies, so the growth measured is the host's own.
    h.host.physics = nullptr;
    h.join(1);
    h.join(2);
    const std::string define =
        json{{"type", "define"}, {"template", "hull"}, {"entity", entity("hull", {{"solid", hull_solid(4, 1024)}})}}.dump();
    h.host.on_text(1, define);
    json items = json::array();
    for (int k = 0; k < 16; ++k) items.push_back({{"template", "hull"}, {"name", "c" + std::to_string(k)}, {"pose", {{"pos", {k, 0, 0}}}}});
    const std::string spawn = json{{"type", "spawn"}, {"id", 1}, {"entities", items}}.dump();
    // Read after the define, so the template's solid is already part of the level.
    const std::int64_t idle = h.held();
    h.host.on_text(1, spawn);
    ASSERT_EQ(h.host.entities().size(), 16u);
    // A question indexes every copy; the indexes share the planes too.
    h.host.on_text(2, R"({"type":"raycast","id":2,"rays":[[[0,0,-50],[15,0,50]]]})");
    // The bound comes to some 36 KB, while the solid's 4096 planes take 131072 bytes at four
    // doubles each, so even one further copy of them would break it.
    EXPECT_LE(h.held() - idle, 16 * 2048 + 3 * static_cast<std::int64_t>(spawn.size()));
    // The first and the last entity point at the same plane data, which shows the sharing directly
    // and not only through the byte count.
    EXPECT_EQ(h.host.entities().begin()->second.description.solid.planes().data(),
              h.host.entities().rbegin()->second.description.solid.planes().data());
}
