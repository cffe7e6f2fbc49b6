// Hello and welcome: what a newcomer gets back, and what a refused hello keeps.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "wire/pose_frame.hpp"

namespace {

using namespace hostfix;

// Members of extra are written over the defaults by key, so {"version", 3} replaces the 2 while
// {"id", 7} is added beside it.
json hello_msg(const json& extra = json::object()) {
    json m = {{"type", "hello"}, {"protocol", "zembrat/world"}, {"version", 2}};
    for (const auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

// The count of 1 is the point here: in an empty session neither an entities list nor a pose frame
// may follow the welcome. The id sent comes back as re, and the second peer shows that re is
// absent, not null, when no id was sent.
TEST(WorldHostHello, EmptySessionAnswersTheWelcomeAlone) {
    WorldHost::Config config;
    config.session.id = "s-1";
    config.limits.max_entities = 77;
    Session s(config);
    s.clock = 3.0;
    Peer p(s, 1);
    p.say(hello_msg({{"name", "viewer"}, {"id", 7}}));
    ASSERT_EQ(p.count(), 1u);
    const json w = p.one("welcome");
    EXPECT_EQ(w["re"], 7);
    EXPECT_EQ(w["participant"], 1);
    EXPECT_EQ(w["session"]["id"], "s-1");
    EXPECT_DOUBLE_EQ(w["session"]["time"].get<double>(), 3.0);
    EXPECT_EQ(w["limits"]["max_entities"], 77);

    Peer q(s, 2);
    q.say(hello_msg());
    EXPECT_FALSE(q.one("welcome").contains("re"));
}

TEST(WorldHostHello, WelcomeShowsTheCurrentClockAndWeather) {
    Session s;
    Peer a(s, 1);
    a.hello();
    s.clock = 4.0;
    // Pausing at clock 4 pins the session time. Were only the rate applied, the 46 s up to clock
    // 50 would count double and the newcomer would read 96.
    a.say({{"type", "time"}, {"rate", 2}, {"paused", true}});
    a.say({{"type", "weather"}, {"weather", {{"wind_mps", 12}}}});
    s.clock = 50.0;  // paused: the session time stays at 4
    Peer b(s, 2);
    const json w = b.hello();
    EXPECT_DOUBLE_EQ(w["session"]["time"].get<double>(), 4.0);
    EXPECT_EQ(w["session"]["rate"], 2.0);
    EXPECT_EQ(w["session"]["paused"], true);
    EXPECT_EQ(w["session"]["weather"]["wind_mps"], 12.0);
    // The weather message named only the wind, so the pressure must still stand at its default
    // rather than being dropped.
    EXPECT_EQ(w["session"]["weather"]["qnh_hpa"], 1013.25);
}

TEST(WorldHostHello, EntitiesAndCatchUpFrame) {
    Session s;
    Peer a(s, 1);
    a.hello("a");
    // Only the second entity has a pose, so the list must hold both while the frame holds one.
    const auto ids = a.spawn({entity("plain"), entity("posed", {{"pose", {{"pos", {1, 2, 3}}}}})});
    ASSERT_EQ(ids.size(), 2u);

    // Without poses: the welcome and the entities, no frame.
    {
        Session t;
        Peer x(t, 1);
        x.hello("x");
        x.spawn({entity("plain")});
        Peer y(t, 2);
        y.say(hello_msg());
        // count() includes binary frames, so 2 leaves room for the welcome and the entities only.
        EXPECT_EQ(y.count(), 2u);
        EXPECT_EQ(y.of("entities").size(), 1u);
        EXPECT_TRUE(y.frames().empty());
    }

    s.clock = 9.0;
    Peer b(s, 2);
    b.say(hello_msg());
    const auto texts = b.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["type"], "welcome");
    EXPECT_EQ(texts[1]["type"], "entities");
    ASSERT_EQ(texts[1]["entities"].size(), 2u);
    EXPECT_EQ(texts[1]["entities"][0]["entity_id"], ids[0]);
    EXPECT_EQ(texts[1]["entities"][1]["owner"], 1);
    ASSERT_EQ(b.frames().size(), 1u);
    const std::string f = b.frames()[0];
    const auto frame = kvo::wp::read_pose_frame({reinterpret_cast<const std::uint8_t*>(f.data()), f.size()}, {});
    // The frame carries the session time of the hello, not the time at which the pose was set.
    EXPECT_DOUBLE_EQ(frame.time, 9.0);
    ASSERT_EQ(frame.entities.size(), 1u);
    EXPECT_EQ(frame.entities[0].id, ids[1]);
    EXPECT_EQ(frame.entities[0].pose.pos, (kvo::Vec3{1, 2, 3}));
    EXPECT_EQ(a.count(), 0u);  // nothing is announced to the others
}

TEST(WorldHostHello, DefaultsSecondHelloAndRefusals) {
    Session s;
    Peer p(s, 1);
    p.say(hello_msg({{"version", 3}, {"id", 1}}));
    EXPECT_EQ(p.one("error")["code"], "unsupported_version");
    // The refused participant stays on record with hello unset, which is why the same peer can try
    // again below.
    EXPECT_FALSE(s.host.participants().at(1).hello);
    p.clear();
    p.say(hello_msg());
    // A reference into the host's own record, so the checks after the second hello see the live
    // values and not a copy taken before it.
    const auto& rec = s.host.participants().at(1);
    EXPECT_EQ(rec.name, "participant");
    EXPECT_EQ(rec.physics_mode, kvo::wp::PhysicsMode::owner);
    EXPECT_EQ(s.log.back(), "participant 1 'participant' from local");
    p.clear();
    p.say(hello_msg({{"name", "other"}, {"physics", "server"}, {"id", 2}}));
    const json e = p.one("error");
    EXPECT_EQ(e["code"], "not_allowed");
    EXPECT_EQ(e["message"], "hello was already said");
    EXPECT_EQ(e["re"], 2);
    EXPECT_EQ(rec.name, "participant");
    EXPECT_EQ(rec.physics_mode, kvo::wp::PhysicsMode::owner);
    // One line in all: neither refused hello was logged.
    EXPECT_EQ(s.log.size(), 1u);
}

}  // namespace
