// The session host's core: the text dispatcher and its error replies,
// joining and leaving, broadcasts, snapshots and the rotation helper.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host_fixture.hpp"

namespace {

using namespace hostfix;

struct DispatchCase {
    const char* name;
    bool admitted;     // says hello first
    std::string text;  // the message
    // The one reply expected; an empty type means no reply at all.
    std::string type;
    std::string code;
    std::string message;
    std::optional<std::uint64_t> re;
};

TEST(WorldHostDispatch, AnswersEachKindOfMessage) {
    std::string big = R"({"type":"ping","pad":")";
    big += std::string(4194305 - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), 4194305u);
    const std::vector<DispatchCase> cases = {
        {"spawn before hello", false, R"({"type":"spawn","id":3,"entities":[]})", "error", "not_allowed",
         "say hello first", 3},
        {"bye changes nothing and answers nothing", true, R"({"type":"bye","id":4})", "", "", "", {}},
        {"not JSON", false, "{oops", "error", "bad_message", "", {}},
        {"not an object", true, "[1]", "error", "bad_message", "a message is a JSON object", {}},
        {"unknown type", true, R"({"type":"fly","id":1})", "error", "unknown_type", "unknown message type fly", 1},
        {"a world question without its members", true, R"({"type":"raycast","id":2})", "error", "bad_message",
         "raycast needs from and to: [n, e, d]", 2},
        {"one byte over the limit", true, big, "error", "limit", "message of 4194305 bytes, limit 4194304", {}},
        {"a handler's JSON type error", true, R"({"type":"push","id":6,"entity_id":"x","impulse":[1,0,0]})", "error",
         "bad_message", "", 6},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        Peer p(s, 1);
        if (c.admitted) p.hello();
        p.say_text(c.text);
        if (c.type.empty()) {
            EXPECT_EQ(p.count(), 0u);
            continue;
        }
        const auto replies = p.texts();
        ASSERT_EQ(replies.size(), 1u);
        const json& r = replies[0];
        EXPECT_EQ(r["type"], c.type);
        EXPECT_EQ(r["code"], c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(r["message"], c.message);
        }
        if (c.re) {
            EXPECT_EQ(r["re"], *c.re);
        } else {
            EXPECT_FALSE(r.contains("re"));
        }
    }
}

TEST(WorldHostDispatch, ErrorTextsOfParserAndHandlers) {
    Session s;
    Peer p(s, 1);
    p.say_text("{oops");
    EXPECT_EQ(p.one("error")["message"].get<std::string>().rfind("not JSON: ", 0), 0u);
    p.clear();
    p.hello();
    p.say_text(R"({"type":"push","id":6,"entity_id":"x","impulse":[1,0,0]})");
    // The JSON library's own text, as any other exception of a handler.
    std::string library_text;
    try {
        (void)json("x").get<std::uint32_t>();
    } catch (const std::exception& e) {
        library_text = e.what();
    }
    EXPECT_EQ(p.one("error")["message"], library_text);
}

TEST(WorldHostDispatch, PingBeforeHelloAndHelloAfterARefusal) {
    Session s;
    s.clock = 12.5;
    Peer p(s, 1);
    p.say({{"type", "ping"}, {"t", 5}, {"id", 9}});
    const json pong = p.one("pong");
    EXPECT_EQ(pong["t"], 5);
    EXPECT_EQ(pong["re"], 9);
    EXPECT_DOUBLE_EQ(pong["time"].get<double>(), s.host.session_time());
    p.clear();
    p.say({{"type", "ping"}, {"t", {{"any", "value"}}}});
    EXPECT_EQ(p.one("pong")["t"], json({{"any", "value"}}));
    EXPECT_FALSE(p.one("pong").contains("re"));
    p.clear();
    p.say({{"type", "spawn"}, {"entities", json::array()}});
    EXPECT_EQ(p.one("error")["message"], "say hello first");
    // Still there, and may say hello.
    EXPECT_EQ(p.hello().value("type", ""), "welcome");
}

TEST(WorldHostDispatch, PongCarriesTAsTheJsonLibraryWritesIt) {
    // The pong is written without making a value of "t"; its bytes are still
    // those of the library's compact dump of the whole reply.
    std::string many = "[";
    for (int i = 0; i < 100'000; ++i) many += i % 4 ? "0," : R"({"z":-1.25e-7,"a":"\u00e9"},)";
    many.back() = ']';
    const std::vector<std::string> ts = {
        "5", "null", "-0", "[]", "{}", "1e21", "18446744073709551615", "-9223372036854775808",
        "18446744073709551616", R"({"b":1,"a":[1.5,-0.0,0.1,1E2,true,false,null],"b":{"y":[],"x":{}}})",
        R"("q\" b\\ s\/ \b\f\n\r\t \u0000\u001f\u007f é \ud83d\ude00")", many};
    for (const std::string& t : ts) {
        for (const bool with_id : {false, true}) {
            SCOPED_TRACE(t.substr(0, 80));
            Session s;
            s.clock = 3.25;
            Peer p(s, 1);
            p.say_text(R"({"type":"ping",)" + std::string(with_id ? R"("id":12,)" : "") + R"("t":)" + t + "}");
            json expected = {{"type", "pong"}, {"time", s.host.session_time()}, {"t", json::parse(t)}};
            if (with_id) expected["re"] = 12;
            ASSERT_EQ(s.sent.size(), 1u);
            EXPECT_EQ(s.sent[0].bytes, WorldHost::compact(expected));
        }
    }
    Session s;
    Peer p(s, 1);
    p.say_text(R"({"type":"ping","id":3})");
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].bytes, WorldHost::compact({{"type", "pong"}, {"time", s.host.session_time()}, {"re", 3}}));
}

TEST(WorldHostDispatch, MessagesOfUnknownConnectionsAreDropped) {
    Session s;
    s.host.on_text(77, R"({"type":"ping"})");
    s.host.on_pose_frame(77, "ZMWP");
    EXPECT_TRUE(s.sent.empty());
}

TEST(WorldHostParticipants, NumbersJoinAndLeaveLines) {
    Session s;
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::uint64_t c = 1; c <= 7; ++c) peers.push_back(std::make_unique<Peer>(s, c * 10));
    peers[2]->hello("viewer");
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_EQ(s.log[0], "participant 3 'viewer' from local");
    Peer& pilot = *peers[6];
    pilot.hello("pilot");
    pilot.spawn({entity("a"), entity("b")});
    pilot.leave();
    EXPECT_EQ(s.log.back(), "participant 7 'pilot' left, 2 entities removed");
    EXPECT_TRUE(s.host.entities().empty());

    // Leaving before hello: an empty name, nothing sent to anybody.
    const auto sent = s.sent.size();
    peers[0]->leave();
    EXPECT_EQ(s.log.back(), "participant 1 '' left, 0 entities removed");
    EXPECT_EQ(s.sent.size(), sent);

    // Numbers are never reused, and a held connection id keeps its record.
    Peer again(s, 10);
    EXPECT_EQ(s.host.participants().at(10).number, 8u);
    s.host.add_participant(10, "elsewhere");
    EXPECT_EQ(s.host.participants().at(10).number, 8u);
    Peer next(s, 11);
    EXPECT_EQ(s.host.participants().at(11).number, 10u);
}

TEST(WorldHostParticipants, PersistEntitiesStayWithoutOwner) {
    Session s;
    FakePhysics& physics = s.attach_physics();
    Peer owner(s, 1), other(s, 2), stranger(s, 3);
    owner.hello("owner");
    other.hello("other");
    const auto ids = owner.spawn({entity("a", {{"solid", box_solid()}}), entity("k1", {{"persist", true}}), entity("b"),
                                  entity("k2", {{"persist", true}}), entity("c")});
    ASSERT_EQ(ids.size(), 5u);
    other.clear();
    physics.calls.clear();
    owner.leave();

    const auto texts = other.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["type"], "removed");
    EXPECT_EQ(texts[0]["entity_ids"], json::array({ids[0], ids[2], ids[4]}));
    EXPECT_EQ(texts[1]["type"], "entities");
    ASSERT_EQ(texts[1]["entities"].size(), 2u);
    for (const json& e : texts[1]["entities"]) EXPECT_EQ(e["owner"], 0);
    EXPECT_EQ(texts[1]["entities"][0]["entity_id"], ids[1]);
    EXPECT_EQ(texts[1]["entities"][1]["name"], "k2");
    EXPECT_EQ(stranger.count(), 0u);  // never said hello
    EXPECT_EQ(physics.calls, std::vector<std::string>{"remove " + std::to_string(ids[0])});
    EXPECT_EQ(s.log.back(), "participant 1 'owner' left, 3 entities removed");
    EXPECT_EQ(s.host.entities().size(), 2u);
}

TEST(WorldHostParticipants, Snapshots) {
    Session s;
    Peer a(s, 5), b(s, 6), quiet(s, 7);
    a.hello("a", {{"roles", {"viewer", "physics"}}});
    b.hello("b");
    a.spawn({entity("x"), entity("y")});
    const auto id = b.spawn({entity("z")});
    b.send_frame(one_pose(id[0], {1, 2, 3}));
    b.send_frame(one_pose(id[0], {1, 2, 4}));

    const auto ps = s.host.snapshot_participants();
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[0].number, 1u);
    EXPECT_EQ(ps[0].name, "a");
    EXPECT_EQ(ps[0].peer, "local");
    EXPECT_EQ(ps[0].roles, (std::vector<kvo::wp::Role>{kvo::wp::Role::viewer, kvo::wp::Role::physics}));
    EXPECT_EQ(ps[0].entities, 2u);
    EXPECT_EQ(ps[0].poses, 0u);
    EXPECT_EQ(ps[1].entities, 1u);
    EXPECT_EQ(ps[1].poses, 2u);

    const auto es = s.host.snapshot_entities();
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[2].entity_id, id[0]);
    EXPECT_EQ(es[2].owner, 2u);
    EXPECT_EQ(es[2].name, "z");
    std::uint64_t conn = 0;
    ASSERT_NE(s.host.find_participant(2, &conn), nullptr);
    EXPECT_EQ(conn, 6u);
    EXPECT_EQ(s.host.find_participant(9), nullptr);
}

TEST(WorldHostSending, TextIsCompactUtf8) {
    Session s;
    Peer p(s, 1);
    s.host.send(1, {{"a", "grüße"}, {"b", {1, 2}}});
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].bytes, "{\"a\":\"gr\xC3\xBC\xC3\x9F" "e\",\"b\":[1,2]}");
    // A fault text quoting bytes that are not UTF-8 is still sent.
    s.host.send_error(1, kvo::wp::ErrorCode::bad_message, "bad \xFF byte", 3);
    EXPECT_EQ(p.one("error")["re"], 3);
}

TEST(Rotate, QuarterTurnAboutDown) {
    const double c = std::cos(M_PI / 4), sn = std::sin(M_PI / 4);
    const kvo::Vec3 r = kvo::rotate({c, 0, 0, sn}, {1, 0, 0}, false);
    EXPECT_NEAR(r.x, 0.0, 1e-12);
    EXPECT_NEAR(r.y, 1.0, 1e-12);
    EXPECT_NEAR(r.z, 0.0, 1e-12);
    const kvo::Vec3 back = kvo::rotate({c, 0, 0, sn}, {1, 0, 0}, true);
    EXPECT_NEAR(back.x, 0.0, 1e-12);
    EXPECT_NEAR(back.y, -1.0, 1e-12);
    // The quaternion is used as given, not normalised.
    const kvo::Vec3 k = kvo::rotate({0, 0, 0, 2}, {1, 0, 0}, false);
    EXPECT_NEAR(k.x, -7.0, 1e-12);
}

}  // namespace
