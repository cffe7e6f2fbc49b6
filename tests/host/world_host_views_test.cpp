// Views, focus, inputs and effects: the owners' "watch" notices, "view",
// "overlay" and "effect" to the watchers, "input" filtered by the owner's
// subscription and "action".
#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace {

using namespace hostfix;

// An aircraft with two cameras (nose declares a digital interference and a
// shake), one key action and two axis actions.
json aircraft(const std::string& name) {
    // The tests rely on these details: only the nose declares effects, its interference names a
    // signal but no level, and "fire" is declared while "eject" and "open" are not.
    return entity(name, {{"cameras",
                          {{{"name", "nose"},
                            {"effects", {{{"type", "interference"}, {"signal", "digital"}}, {{"type", "shake"}}}}},
                           {{"name", "tail"}}}},
                         {"inputs",
                          {{{"action", "fire"}, {"key", "space"}},
                           {{"action", "pitch"}, {"axis", "mouse_y"}},
                           {{"action", "roll"}, {"axis", "stick_x"}}}}});
}

// The notice an owner is expected to get: who watches, which entity, which camera, and whether the
// watching starts or ends.
json watch(std::uint64_t viewer, std::uint32_t id, const std::string& camera, bool on) {
    return {{"type", "watch"}, {"viewer", viewer}, {"entity_id", id}, {"camera", camera}, {"on", on}};
}

// An empty camera is left out of the message, so focus(4, "") and focus(4) send the same thing.
// Entity 0 stands for no focus.
json focus(std::uint32_t id, const std::string& camera = "") {
    json m = {{"type", "focus"}, {"entity_id", id}};
    if (!camera.empty()) m["camera"] = camera;
    return m;
}

// a (number 1) owns entity 5 (after four others of its own); b (number 2)
// and c (number 3) watch.
struct Cockpit {
    // Has to be declared before c, whose initialiser uses pair.s; members are initialised in the
    // order of their declaration.
    Pair pair;
    Peer c{pair.s, 3};
    std::uint32_t plane = 0;
    Session& s() { return pair.s; }
    // The aircraft is spawned fifth, hence at(4). b and c are cleared at the end so that the tests
    // can count their messages from zero.
    Cockpit() {
        c.hello("c");
        const auto ids = pair.a.spawn({entity("x1"), entity("x2"), entity("x3"), entity("x4"), aircraft("plane")});
        plane = ids.at(4);
        pair.b.clear();
        c.clear();
    }
};

// Every step changes the focus of b and looks at what the owner a hears. Only a real change gives
// a notice, and repeating the same focus gives none.
TEST(WorldHostFocus, WatchNoticesFollowTheFocus) {
    Cockpit k;
    Peer& a = k.pair.a;
    Peer& b = k.pair.b;
    // The messages below write the id as a plain 5, so this has to hold first.
    ASSERT_EQ(k.plane, 5u);
    const auto step = [&](const json& msg) {
        a.clear();
        b.say(msg);
        return a.of("watch");
    };
    EXPECT_EQ(step(focus(5, "nose")), std::vector<json>{watch(2, 5, "nose", true)});
    // A change of camera on the same entity is a single "on" notice with the new camera, without
    // an "off" for the old one.
    EXPECT_EQ(step(focus(5, "tail")), std::vector<json>{watch(2, 5, "tail", true)});
    // The "off" notice has an empty camera, whichever camera was watched before.
    EXPECT_EQ(step(focus(0)), std::vector<json>{watch(2, 5, "", false)});
    EXPECT_TRUE(step(focus(0)).empty());
    EXPECT_EQ(step(focus(5)), std::vector<json>{watch(2, 5, "", true)});
    EXPECT_TRUE(step(focus(5)).empty());
    // Moving to another entity: off for the old one, on for the new one.
    EXPECT_EQ(step(focus(4, "")), (std::vector<json>{watch(2, 5, "", false), watch(2, 4, "", true)}));
    EXPECT_EQ(b.count(), 0u);  // no result without an id

    b.clear();
    b.say({{"type", "focus"}, {"id", 8}, {"entity_id", 5}, {"camera", "nose"}});
    EXPECT_EQ(b.one("result"), json({{"type", "result"}, {"re", 8}}));

    // One's own entity: the notice goes to oneself.
    a.clear();
    a.say(focus(5, "tail"));
    EXPECT_EQ(a.of("watch"), std::vector<json>{watch(1, 5, "tail", true)});

    // A viewer that leaves: its owner hears it is gone.
    a.clear();
    b.leave();
    // b still had the nose of entity 5 in focus, so leaving has the same effect for the owner as
    // giving up the focus.
    EXPECT_EQ(a.of("watch"), std::vector<json>{watch(2, 5, "", false)});
    EXPECT_EQ(k.s().host.snapshot_participants().size(), 2u);
}

// b first gets a valid focus on the nose. Each refused message must then give b one error, leave
// the owner without any message and leave that focus as it was.
TEST(WorldHostFocus, Refusals) {
    Cockpit k;
    Peer& b = k.pair.b;
    b.say(focus(5, "nose"));
    // An empty message means that only the code is compared, as for the camera given as a number.
    struct Case {
        json msg;
        std::string code, message;
    } cases[] = {
        {focus(99), "unknown_entity", "no entity 99"},
        {focus(5, "belly"), "bad_message", "entity 5 has no camera belly"},
        {{{"type", "focus"}, {"entity_id", 5}, {"camera", 3}}, "bad_message", ""},
        {{{"type", "view"}, {"entity_id", 5}}, "not_owner", "entity 5 belongs to another participant"},
        {{{"type", "effect"}, {"entity_id", 5}}, "not_owner", "entity 5 belongs to another participant"},
        {{{"type", "overlay"}}, "bad_message", "entity_id is a number"},
        {{{"type", "action"}, {"entity_id", 77}, {"action", "fire"}}, "unknown_entity", "no entity 77"},
        {{{"type", "action"}, {"entity_id", 5}}, "bad_message", "action needs action: <name>"},
        {{{"type", "input"}, {"entity_id", 4}, {"key", "w"}}, "not_allowed", "input goes to the entity in focus only"},
        {{{"type", "input"}, {"entity_id", 0}, {"key", "w"}}, "not_allowed", "input goes to the entity in focus only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg.dump());
        b.clear();
        k.pair.a.clear();
        b.say(c.msg);
        const json e = b.one("error");
        EXPECT_EQ(e["code"], c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(e["message"], c.message);
        }
        EXPECT_EQ(k.pair.a.count(), 0u);
    }
    // The refused focus changes nothing.
    EXPECT_EQ(k.s().host.participants().at(2).focus, 5u);
    EXPECT_EQ(k.s().host.participants().at(2).focus_camera, "nose");
}

// Four participants separate the rules for who is reached: b watches the nose, d the tail, c
// another entity of the same owner, and a has its own aircraft in focus.
TEST(WorldHostViews, ViewOverlayAndEffectReachTheWatchers) {
    Cockpit k;
    Peer& a = k.pair.a;
    Peer& b = k.pair.b;
    Peer& c = k.c;
    Peer d(k.s(), 4);
    d.hello("d");
    b.say(focus(5, "nose"));
    c.say(focus(4));   // another entity of a's
    d.say(focus(5, "tail"));
    a.say(focus(5, "nose"));  // the owner's own focus never counts
    // The focus messages above have caused watch notices; dropping them lets the counts below
    // start at zero.
    for (Peer* p : {&a, &b, &c, &d}) p->clear();

    a.say({{"type", "view"}, {"id", 2}, {"entity_id", 5}, {"camera", "tail"}});
    const json view = {{"type", "view"}, {"entity_id", 5}, {"camera", "tail"}};
    // The 3 viewers are b, c and d. c counts although its focus is entity 4, and the tail view
    // also reaches b, who watches the nose; a is not counted.
    EXPECT_EQ(a.one("result"), json({{"type", "result"}, {"re", 2}, {"viewers", 3}}));
    for (Peer* p : {&b, &c, &d}) EXPECT_EQ(p->of("view"), std::vector<json>{view});
    a.clear();
    a.say({{"type", "view"}, {"entity_id", 5}, {"camera", "belly"}});
    EXPECT_EQ(a.one("error")["message"], "entity 5 has no camera belly");

    // Overlay: an empty camera reaches every watcher of the entity, a camera only its watchers.
    for (Peer* p : {&a, &b, &c, &d}) p->clear();
    a.say({{"type", "overlay"}, {"id", 3}, {"entity_id", 5}, {"camera", ""}, {"text", "hold"}, {"extra", {1, 2}}});
    // The members text and extra are passed on as they came, while the sender's id is taken out.
    const json all = {{"type", "overlay"}, {"entity_id", 5u}, {"camera", ""}, {"text", "hold"}, {"extra", {1, 2}}};
    EXPECT_EQ(b.of("overlay"), std::vector<json>{all});
    EXPECT_EQ(d.of("overlay"), std::vector<json>{all});
    EXPECT_EQ(c.count(), 0u);
    EXPECT_EQ(a.count(), 0u);  // no result, even with an id
    b.clear();
    d.clear();
    // Only d watches the tail. b has the same entity in focus but the other camera, and gets
    // nothing.
    a.say({{"type", "overlay"}, {"entity_id", 5}, {"camera", "tail"}, {"text", "x"}});
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(d.of("overlay").size(), 1u);

    // Effect: the interference parameters start from the camera's declaration.
    for (Peer* p : {&a, &b, &c, &d}) p->clear();
    a.say({{"type", "effect"}, {"id", 4}, {"entity_id", 5}, {"camera", "nose"}, {"effect", "interference"},
           {"params", {{"level", 0.5}}}});
    EXPECT_EQ(a.one("result"), json({{"type", "result"}, {"re", 4}}));
    const auto fx = b.of("effect");
    ASSERT_EQ(fx.size(), 1u);
    // The sender gave only the level. The signal comes from the nose's declaration, so the watcher
    // receives the full set of parameters.
    EXPECT_EQ(fx[0], json({{"type", "effect"}, {"entity_id", 5}, {"camera", "nose"}, {"effect", "interference"},
                           {"params", {{"level", 0.5}, {"signal", "digital"}}}}));
    EXPECT_EQ(d.count(), 0u);
    // Other effects pass their params unchecked.
    b.clear();
    a.say({{"type", "effect"}, {"entity_id", 5}, {"camera", "nose"}, {"effect", "shake"}, {"params", {{"g", 9}}}});
    EXPECT_EQ(b.one("effect")["params"], json({{"g", 9}}));

    // Holds only what differs between the cases; the loop adds the type and the entity id. A level
    // of 2 lies outside the range, and the tail exists but declares no effects.
    struct Refused {
        json msg;
        std::string message;
    } refused[] = {
        {{{"camera", "nose"}, {"effect", "interference"}, {"params", {{"level", 2}}}}, "interference level is 0…1"},
        {{{"camera", "nose"}, {"effect", "interference"}, {"params", {{"signal", "fm"}}}},
         "interference signal is analog or digital"},
        {{{"camera", "belly"}, {"effect", "shake"}}, "entity 5 has no camera 'belly'"},
        {{{"effect", "shake"}}, "entity 5 has no camera ''"},
        {{{"camera", "tail"}, {"effect", "shake"}}, "camera 'tail' declares no effect 'shake'"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.message);
        json m = r.msg;
        m["type"] = "effect";
        m["entity_id"] = 5;
        for (Peer* p : {&a, &b, &c, &d}) p->clear();
        a.say(m);
        const json e = a.one("error");
        EXPECT_EQ(e["code"], "bad_message");
        EXPECT_EQ(e["message"], r.message);
        // A refused effect must not reach the watchers, even those of the camera it names.
        EXPECT_EQ(b.count() + d.count(), 0u);
    }
}

// The viewer b sends inputs to the aircraft in its focus, and the owner's three flags decide which
// of them arrive. Actions are checked against the declaration instead.
TEST(WorldHostInputs, ForwardedByTheOwnersSubscription) {
    Cockpit k;
    Peer& a = k.pair.a;
    Peer& b = k.pair.b;
    b.say(focus(5));
    // Writes a false viewer number and an id on purpose: the number must be replaced by the
    // sender's, and the id must not bring an answer. Members of what are added last.
    const auto input = [&](const json& what) {
        json m = {{"type", "input"}, {"id", 1}, {"entity_id", 5}, {"viewer", 99}};
        for (const auto& [key, v] : what.items()) m[key] = v;
        a.clear();
        b.clear();
        b.say(m);
        EXPECT_EQ(b.count(), 0u) << "no answer to an input";
        return a.of("input");
    };
    // The axes "mouse" and "mouse_x" belong to the mouse flag, others to the gamepad. "mous" makes
    // sure that a mere beginning of the word is not taken for the mouse.
    struct Case {
        json what;
        const char* flag;  // the subscription that lets it through
    } cases[] = {
        {{{"key", "w"}}, "keys"},
        {{{"axis", "mouse_x"}, {"value", 0.25}}, "mouse"},
        {{{"axis", "mouse"}}, "mouse"},
        {{{"axis", "stick_x"}}, "gamepad"},
        {{{"axis", "mous"}}, "gamepad"},
    };
    // Each input is sent three times: with all flags off, with the two other flags on, and with
    // its own flag on as well. Only the last may get through, which ties the input to exactly one
    // flag.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what.dump());
        a.say({{"type", "subscribe"}, {"keys", false}, {"mouse", false}, {"gamepad", false}});
        EXPECT_TRUE(input(c.what).empty());
        for (const char* other : {"keys", "mouse", "gamepad"}) {
            if (std::string(other) == c.flag) continue;
            a.say({{"type", "subscribe"}, {other, true}});
        }
        EXPECT_TRUE(input(c.what).empty()) << "let through by another kind";
        a.say({{"type", "subscribe"}, {c.flag, true}});
        const auto got = input(c.what);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["viewer"], 2) << "the sender's number replaces the one it wrote";
        EXPECT_EQ(got[0]["entity_id"], 5);
        // The input named no state, so the host has filled in "press".
        EXPECT_EQ(got[0]["state"], "press");
    }

    // Actions go through whatever the owner subscribed, when declared.
    a.say({{"type", "subscribe"}, {"keys", false}, {"mouse", false}, {"gamepad", false}});
    const auto fired = input({{"action", "fire"}, {"state", "release"}});
    ASSERT_EQ(fired.size(), 1u);
    // The state given by the sender is kept, a missing value is filled in as 0.0, and the id is
    // gone.
    EXPECT_EQ(fired[0], json({{"type", "input"}, {"entity_id", 5}, {"viewer", 2}, {"action", "fire"},
                              {"state", "release"}, {"value", 0.0}}));
    // As an input, an action has to be declared by the entity; the separate "action" message has
    // no such condition.
    b.say({{"type", "input"}, {"entity_id", 5}, {"action", "eject"}});
    EXPECT_EQ(b.one("error")["message"], "entity 5 has no action eject");
    // The owner itself is held to its focus too.
    a.clear();
    a.say({{"type", "input"}, {"entity_id", 5}, {"key", "w"}});
    // a owns the aircraft but has never set a focus in this test, so its own input is refused like
    // a stranger's.
    EXPECT_EQ(a.one("error")["message"], "input goes to the entity in focus only");

    // A subscribe with a bad later member keeps what came before it.
    a.clear();
    a.say({{"type", "subscribe"}, {"id", 6}, {"keys", true}, {"mouse", "yes"}});
    EXPECT_EQ(a.one("error")["code"], "bad_message");
    // keys was switched off before this message, so true can only come from the message that ended
    // in an error.
    EXPECT_TRUE(k.s().host.participants().at(1).keys_subscribed);
    a.clear();
    a.say({{"type", "subscribe"}, {"id", 7}});
    // A subscribe that names no flag is still valid and is answered.
    EXPECT_EQ(a.one("result"), json({{"type", "result"}, {"re", 7}}));
}

// An "action" message needs neither a focus nor a declaration. It goes to the owner if there is
// one, and the sender gets a result in both cases.
TEST(WorldHostActions, ReachTheOwnerOrNobody) {
    Cockpit k;
    Peer& a = k.pair.a;
    Peer& b = k.pair.b;
    b.say({{"type", "action"}, {"id", 3}, {"entity_id", 5}, {"action", "open"}});  // undeclared, not focused: fine
    EXPECT_EQ(b.one("result"), json({{"type", "result"}, {"re", 3}}));
    // The host adds the sender's number as viewer and leaves out the id, which concerns only the
    // sender and its result.
    const json action = {{"type", "action"}, {"entity_id", 5}, {"action", "open"}, {"viewer", 2}};
    EXPECT_EQ(a.of("action"), std::vector<json>{action});

    // An entity whose owner has left (it persists without owner).
    b.clear();
    const auto kept = b.spawn({entity("buoy", {{"persist", true}})});
    ASSERT_EQ(kept.size(), 1u);
    b.leave();
    Peer& c = k.c;
    c.clear();
    c.say({{"type", "action"}, {"id", 4}, {"entity_id", kept[0]}, {"action", "ring"}});
    EXPECT_EQ(c.one("result"), json({{"type", "result"}, {"re", 4}}));
    // The result is all that c receives: an entity without owner gives no error.
    EXPECT_EQ(c.count(), 1u);
    EXPECT_TRUE(a.of("action").size() == 1u);  // only the earlier one
}

}  // namespace
