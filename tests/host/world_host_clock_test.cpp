// The session clock and the weather: the checks, what a change tells the
// participants and the physics, and the log lines.
#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace {

using namespace hostfix;

// Sends "time" and "weather" messages to a session host and compares what comes back with what the
// host then holds. Each message can show up in several places: the reply to the sender, the
// broadcast to the other participant, the fake physics, the log and the host's config. The clock
// is set by hand, so every expected session time is exact arithmetic. Refused messages each get a
// fresh session, while the long rate and pause test keeps one session whose steps build on each
// other and cannot be reordered.
struct Refusal {
    json message;
    const char* code;
    const char* text;
};

// Each refusal is checked twice over: the reply carries the code, text and id, and the other
// participant, the physics, the rate and the pause state show no trace of the message. The two
// cases that pair "paused": true with a bad step also show that the pause is not applied before
// the step is checked.
TEST(WorldHostClock, ChecksRefuseAndChangeNothing) {
    const std::vector<Refusal> cases = {
        {{{"rate", 0.04}}, "bad_message", "time.rate must be 0.05 … 20"},
        {{{"rate", 21}}, "bad_message", "time.rate must be 0.05 … 20"},
        {{{"rate", "2"}}, "bad_message", "time.rate must be 0.05 … 20"},
        {{{"paused", 1}}, "bad_message", "time.paused must be true or false"},
        {{{"paused", true}, {"step", 0}}, "bad_message", "time.step must be 0 … 10 s"},
        {{{"paused", true}, {"step", 10.5}}, "bad_message", "time.step must be 0 … 10 s"},
        {{{"step", 0.5}}, "not_allowed", "time.step needs a paused session"},
        {{{"paused", false}, {"step", 0.5}}, "not_allowed", "time.step needs a paused session"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.message.dump());
        Pair t;
        auto& [s, p, other] = t;
        FakePhysics& physics = s.attach_physics();
        s.clock = 10.0;
        json m = c.message;
        m["type"] = "time";
        m["id"] = 5;
        p.say(m);
        const json e = p.one("error");
        EXPECT_EQ(e["code"], c.code);
        EXPECT_EQ(e["message"], c.text);
        EXPECT_EQ(e["re"], 5);
        EXPECT_EQ(other.count(), 0u);
        EXPECT_TRUE(physics.calls.empty());
        EXPECT_DOUBLE_EQ(s.host.session_time(), 10.0);
        EXPECT_EQ(s.host.rate(), 1.0);
        EXPECT_FALSE(s.host.paused());
    }
}

// Both ends of the range belong to it. The exact comparisons hold because a double survives being
// written to JSON and read back unchanged.
TEST(WorldHostClock, RateBoundsAreAccepted) {
    for (const double rate : {0.05, 20.0}) {
        Session s;
        Peer p(s, 1);
        p.hello();
        p.say({{"type", "time"}, {"rate", rate}});
        EXPECT_EQ(p.one("time")["rate"], rate);
        EXPECT_EQ(s.host.rate(), rate);
    }
}

TEST(WorldHostClock, RatePauseStepAndLogLines) {
    Pair t;
    auto& [s, a, b] = t;
    FakePhysics& physics = s.attach_physics();
    s.clock = 10.0;
    a.say({{"type", "time"}, {"rate", 2}, {"id", 9}});
    // The broadcast first, to the requester too, then the result.
    auto texts = a.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["type"], "time");
    EXPECT_EQ(texts[0]["rate"], 2.0);
    EXPECT_EQ(texts[0]["paused"], false);
    EXPECT_DOUBLE_EQ(texts[0]["time"].get<double>(), 10.0);
    EXPECT_EQ(texts[1]["type"], "result");
    EXPECT_EQ(texts[1]["re"], 9);
    EXPECT_EQ(texts[1]["rate"], 2.0);
    EXPECT_EQ(b.one("time")["rate"], 2.0);
    // The rate is logged with six decimals, so even a whole number such as 2 is written this way.
    EXPECT_EQ(s.log.back(), "time: rate 2.000000");
    EXPECT_EQ(physics.rates, std::vector<double>{2.0});

    s.clock = 11.25;  // 1.25 s at twice the speed
    // Only the clock time since the change runs at the new rate: 10 + 1.25 × 2 = 12.5. The first
    // 10 s are not rescaled.
    EXPECT_DOUBLE_EQ(s.host.session_time(), 12.5);
    a.clear();
    a.say({{"type", "time"}, {"paused", true}});
    EXPECT_EQ(s.log.back(), "time: paused at 12.500000 s");
    // The physics sees a pause as rate 0, while the host keeps 2 for resuming.
    EXPECT_EQ(physics.rates.back(), 0.0);
    s.clock = 40.0;
    EXPECT_DOUBLE_EQ(s.host.session_time(), 12.5);

    a.say({{"type", "time"}, {"step", 0.5}});  // paused already: allowed
    // A step counts in session seconds and is not multiplied by the rate of 2: 12.5 + 0.5 = 13,
    // not 13.5.
    EXPECT_DOUBLE_EQ(s.host.session_time(), 13.0);
    EXPECT_EQ(physics.steps, std::vector<double>{0.5});
    a.say({{"type", "time"}, {"step", 10}});
    EXPECT_DOUBLE_EQ(s.host.session_time(), 23.0);

    // Without members: the same state again, still told and logged.
    a.clear();
    const auto lines = s.log.size();
    a.say({{"type", "time"}});
    EXPECT_DOUBLE_EQ(a.one("time")["time"].get<double>(), 23.0);
    EXPECT_EQ(s.log.size(), lines + 1);

    // Resuming goes on at the rate last set, from where it stood.
    a.say({{"type", "time"}, {"paused", false}});
    EXPECT_EQ(s.host.rate(), 2.0);
    EXPECT_EQ(physics.rates.back(), 2.0);
    s.clock = 41.0;
    // The clock stood at 40 on resuming, so one more second at rate 2 gives 23 + 2 = 25. The 28.75
    // s spent paused are not caught up.
    EXPECT_DOUBLE_EQ(s.host.session_time(), 25.0);
    EXPECT_EQ(s.host.config().session.rate, 2.0);
    EXPECT_FALSE(s.host.config().session.paused);
}

TEST(WorldHostWeather, BoundsAndWholeMessages) {
    struct Case {
        json weather;
        bool accepted;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{{"qnh_hpa", 870}}, true, ""},
        {{{"qnh_hpa", 1085}, {"wind_from_deg", 360}, {"turbulence", 0}}, true, ""},
        {{{"qnh_hpa", 869.9}}, false, "weather.qnh_hpa out of range"},
        {{{"temperature_c", -61}}, false, "weather.temperature_c out of range"},
        {{{"wind_mps", "3"}}, false, "weather.wind_mps out of range"},
        {{{"qnh_hpa", 900}, {"turbulence", 41}}, false, "weather.turbulence out of range"},  // half valid
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weather.dump());
        Pair t;
        auto& [s, a, b] = t;
        a.say({{"type", "weather"}, {"weather", c.weather}, {"id", 3}});
        const kvo::wp::Weather& w = s.host.config().session.weather;
        if (c.accepted) {
            EXPECT_EQ(a.one("result")["re"], 3);
            const json told = b.one("weather")["weather"];
            // All five values are told even when the message named only one.
            EXPECT_EQ(told.size(), 5u);
            for (const auto& [k, v] : c.weather.items()) EXPECT_EQ(told[k], v.get<double>()) << k;
        } else {
            EXPECT_EQ(a.one("error")["message"], c.text);
            EXPECT_EQ(b.count(), 0u);
            // Comparing the whole struct catches a partial change: in the half valid case a
            // pressure of 900 would show here if it were stored before the turbulence was refused.
            EXPECT_EQ(w, kvo::wp::Weather{});
        }
    }
}

TEST(WorldHostWeather, OnlyTheNamedValueChanges) {
    Session s;
    Peer a(s, 1);
    a.hello();
    a.say({{"type", "weather"}, {"weather", {{"wind_mps", 12}}}});
    const json w = a.one("weather")["weather"];
    EXPECT_EQ(w, json({{"qnh_hpa", 1013.25}, {"temperature_c", 15.0}, {"wind_mps", 12.0}, {"wind_from_deg", 0.0},
                       {"turbulence", 0.0}}));
    // The sender's own copy of the broadcast has no "re", as the request carried no id.
    EXPECT_FALSE(a.one("weather").contains("re"));
    a.clear();
    a.say({{"type", "weather"}, {"weather", 5}});
    EXPECT_EQ(a.one("error")["message"],
              "weather needs weather: {qnh_hpa, temperature_c, wind_mps, wind_from_deg, turbulence}");
}

}  // namespace
