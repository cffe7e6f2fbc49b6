// The session host's core: the text dispatcher and its error replies,
// joining and leaving, broadcasts, snapshots and the rotation helper.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host_fixture.hpp"

namespace {

using namespace hostfix;

// Feeds raw and built messages to a session host through fake connections and compares the
// replies, the log and the host's records with what is expected. The dispatcher tests cover the
// order of checks, the size limit and how few JSON values the text reader makes of large messages;
// where the host writes text straight from the message, its bytes must equal the JSON library's
// own dump. The rest covers numbering, leaving, snapshots, vector rotation and the reading of ids.
// Entity ids are handed out from 1 in a new session, and several messages rely on that by naming
// an id literally.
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
    // The two bytes taken off are the closing quote and brace: 22 bytes of head, 4194281 of
    // padding and 2 of ending make 4194305, one more than the limit.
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
        // A case without a reply type must leave the connection silent; the remaining checks would
        // have no reply to read.
        if (c.type.empty()) {
            EXPECT_EQ(p.count(), 0u);
            continue;
        }
        const auto replies = p.texts();
        ASSERT_EQ(replies.size(), 1u);
        const json& r = replies[0];
        EXPECT_EQ(r["type"], c.type);
        EXPECT_EQ(r["code"], c.code);
        // An empty message in the table means the text is not compared here, as for the parser's
        // own wording.
        if (!c.message.empty()) {
            EXPECT_EQ(r["message"], c.message);
        }
        if (c.re) {
            EXPECT_EQ(r["re"], *c.re);
        } else {
            // Without a known id the reply must leave "re" out altogether, not send it as null or
            // 0.
            EXPECT_FALSE(r.contains("re"));
        }
    }
}

// `head`, then `open`, items item(0), item(1), ... joined by commas and
// `close`, blanks after `head` bringing it to exactly the size limit.
template <class Item>
std::string padded_to_limit(const std::string& head, const std::string& open, Item item, const std::string& close) {
    // Read from the default limits, so the padding follows if the limit changes.
    const std::size_t limit = kvo::wp::Limits{}.max_message_bytes;
    std::string text = head + open;
    for (int k = 0;; ++k) {
        const std::string next = (k ? "," : "") + item(k);
        // The 16 spare bytes keep the finished text below the limit, so the count of blanks
        // inserted afterwards cannot go negative. An item that would eat into them ends the loop.
        if (text.size() + next.size() + close.size() + 16 > limit) break;
        text += next;
    }
    text += close;
    // The gap goes between two JSON tokens, where blanks are allowed. That is why `head` must end
    // after a complete value and `open` must begin with the comma.
    text.insert(head.size(), std::string(limit - text.size(), ' '));
    return text;
}

TEST(WorldHostDispatch, AMemberNoHandlerReadsCostsNoJsonValues) {
    // Messages of the size limit whose bulk is a member the handler does not
    // read: millions of zeros, of "-0" (which the JSON library keeps apart),
    // integers past 64 bits (which it reads as floats), and objects of
    // hundreds of thousands of members, nested or the message itself.
    const std::string time = R"({"type":"time","id":5,"rate":2)";
    // Ignores the index, so each item of the list is the same text.
    const auto same = [](const char* item) { return [item](int) { return std::string(item); }; };
    // Numbered names keep the members distinct, so the object really has hundreds of thousands of
    // them and not one name repeated.
    const auto member = [](int k) { return "\"m" + std::to_string(k) + "\":-0"; };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zeros", padded_to_limit(time, ",\"pad\":[", same("0"), "]}")},
        {"negative zeros", padded_to_limit(time, ",\"pad\":[", same("-0"), "]}")},
        {"20-digit integers", padded_to_limit(time, ",\"pad\":[", same("98765432109876543210"), "]}")},
        {"an object", padded_to_limit(time, ",\"pad\":{", member, "}}")},
        {"the message's own members", padded_to_limit(time, ",", member, "}")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(text.size(), kvo::wp::Limits{}.max_message_bytes);
        Session s;
        Peer p(s, 1);
        p.hello();
        // Both counters are read after the hello, so the differences below belong to the large
        // message alone.
        const std::uint64_t values = s.host.text_reader().values_made();
        const std::uint64_t parses = s.host.text_reader().library_reads();
        p.say_text(text);
        const auto replies = p.texts();
        ASSERT_FALSE(replies.empty());
        // The last reply is the one to check, since the "time" broadcast reaches the requester
        // before its result.
        EXPECT_EQ(replies.back()["type"], "result") << replies.back().dump();
        EXPECT_EQ(replies.back()["rate"], 2.0);
        // The bound stays at two whatever the size of the padding; a reader that built a value for
        // each item would pass it by millions.
        EXPECT_LE(s.host.text_reader().values_made() - values, 2u) << "the body and its rate";
        EXPECT_EQ(s.host.text_reader().library_reads() - parses, 0u);
    }
}

TEST(WorldHostDispatch, AListPastItsBoundIsRefusedByItsLength) {
    // Lists a handler refuses by their length alone: refused as always,
    // without a JSON value for each of their millions of items.
    struct Case {
        const char* head;
        const char* open;
        const char* code;
        std::string message;  // its start
    };
    const Case cases[] = {
        {R"({"type":"height","id":5)", R"(,"points":[)", "limit", "height: at most 1000 points"},
        {R"({"type":"raycast","id":5)", R"(,"rays":[)", "bad_message", "rays: up to 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        // The list is closed properly and the text is exactly at the limit, so neither the parser
        // nor the size check can be what refuses it.
        const std::string text = padded_to_limit(c.head, c.open, [](int) { return std::string("0"); }, "]}");
        Session s;
        Peer p(s, 1);
        p.hello();
        const std::uint64_t values = s.host.text_reader().values_made();
        p.say_text(text);
        const auto replies = p.texts();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["code"], c.code);
        // Only the start is compared, because the full message may go on after it.
        EXPECT_EQ(replies[0]["message"].get<std::string>().substr(0, c.message.size()), c.message);
        EXPECT_LE(s.host.text_reader().values_made() - values, 2u) << "the body and the list";
    }
}

TEST(WorldHostDispatch, AnOverlayIsPassedOnAsTheJsonLibraryWouldWriteIt) {
    // The pass-on text is written from the message's text: the JSON
    // library's compact dump of the message without "id" and with the
    // entity's id, for members of every kind; a message of the size limit
    // makes no JSON value of its bulk.
    Pair t;
    // The id is asserted because the overlay texts below name entity 1 literally.
    ASSERT_EQ(t.a.spawn({entity("seen")}), std::vector<std::uint32_t>{1});
    // Participant b has to be looking at the entity to be sent its overlays; the sender itself
    // gets nothing back.
    t.b.say({{"type", "focus"}, {"entity_id", 1}});
    t.a.clear();  // its "watch"
    const std::string head = R"({"type":"overlay","id":3,"entity_id":1)";
    // The texts cover repeated member names, where the last value counts, integers beyond 64 bits,
    // escapes including a surrogate pair, and a number too small for a double. The second names
    // the entity as 4294967297, which is 2^32 + 1 and must be passed on as 1.
    const std::vector<std::string> texts = {
        head + R"(,"z":[-0,1.5,18446744073709551616,-9223372036854775809],"a":{"b":"\u00e9\n","a":null},"z":true})",
        R"({"entity_id":4294967297,"type":"overlay","text":"x","id":9})",
        head + R"(,"x":1e-99999999999999999999,"y":"\ud83d\ude00"})",
        padded_to_limit(head, ",\"pad\":[", [](int) { return std::string("-0"); }, "]}"),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        t.b.clear();
        const std::uint64_t values = t.s.host.text_reader().values_made();
        t.a.say_text(text);
        ASSERT_EQ(t.b.count(), 1u);
        json expected = json::parse(text);
        expected.erase("id");
        expected["entity_id"] = 1u;
        // Compares bytes, not parsed values, so a difference in number format, escaping or member
        // order would fail. The last message sent is the one b received, as the sender gets none.
        EXPECT_EQ(t.s.sent.back().bytes, WorldHost::compact(expected));
        EXPECT_LE(t.s.host.text_reader().values_made() - values, 3u) << "the body read and its entity id";
        // The reply is only indexed if there is one, so a passing check does not read from an
        // empty list.
        EXPECT_EQ(t.a.count(), 0u) << (t.a.count() ? t.a.texts()[0].dump() : "");
    }
}

TEST(WorldHostDispatch, ErrorTextsOfParserAndHandlers) {
    Session s;
    Peer p(s, 1);
    p.say_text("{oops");
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. What follows is the parser's own wording and is left open.
    EXPECT_EQ(p.one("error")["message"].get<std::string>().rfind("not JSON: ", 0), 0u);
    p.clear();
    p.hello();
    p.say_text(R"({"type":"push","id":6,"entity_id":"x","impulse":[1,0,0]})");
    // The field's own text, never the JSON library's.
    EXPECT_EQ(p.one("error")["message"], "entity_id is not a number");
}

TEST(WorldHostDispatch, PingBeforeHelloAndHelloAfterARefusal) {
    Session s;
    s.clock = 12.5;
    Peer p(s, 1);
    // A ping is answered before hello, unlike a spawn, and "t" comes back whatever kind of value
    // it is.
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
    // Every fourth item is an object, 25,000 of the 100,000, with a number in exponent form and an
    // escape that has to be rewritten on the way out.
    for (int i = 0; i < 100'000; ++i) many += i % 4 ? "0," : R"({"z":-1.25e-7,"a":"\u00e9"},)";
    // Overwrites the comma after the last item, which would make the list invalid.
    many.back() = ']';
    // The integers sit at the edges of 64 bits: 18446744073709551615 is the largest unsigned
    // value, and one more has to come out as the library writes a float. The object repeats "b",
    // and the string mixes escapes with plain UTF-8.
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
    // Without "t" in the ping the pong has no such member either, not a null one.
    EXPECT_EQ(s.sent[0].bytes, WorldHost::compact({{"type", "pong"}, {"time", s.host.session_time()}, {"re", 3}}));
}

// Nothing is sent for a connection that was never added, not even for a ping, which an added
// connection gets answered before its hello.
TEST(WorldHostDispatch, MessagesOfUnknownConnectionsAreDropped) {
    Session s;
    s.host.on_text(77, R"({"type":"ping"})");
    s.host.on_pose_frame(77, "ZMWP");
    EXPECT_TRUE(s.sent.empty());
}

TEST(WorldHostParticipants, NumbersJoinAndLeaveLines) {
    Session s;
    std::vector<std::unique_ptr<Peer>> peers;
    // Connection ids run 10 to 70 while participant numbers run 1 to 7 in order of arrival, so a
    // mix-up of the two would show.
    for (std::uint64_t c = 1; c <= 7; ++c) peers.push_back(std::make_unique<Peer>(s, c * 10));
    peers[2]->hello("viewer");
    // Seven connections were added but only the hello wrote a line.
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
    // The number is 10, not 9: adding the held connection 10 a second time left its record at 8
    // but still used up a number. Code that counts on numbers without gaps would be wrong.
    EXPECT_EQ(s.host.participants().at(11).number, 10u);
}

TEST(WorldHostParticipants, PersistEntitiesStayWithoutOwner) {
    Session s;
    FakePhysics& physics = s.attach_physics();
    Peer owner(s, 1), other(s, 2), stranger(s, 3);
    owner.hello("owner");
    other.hello("other");
    // Persistent and ordinary entities alternate, so the removal has to pick ids 0, 2 and 4 of the
    // list and leave 1 and 3. Only the first has a solid.
    const auto ids = owner.spawn({entity("a", {{"solid", box_solid()}}), entity("k1", {{"persist", true}}), entity("b"),
                                  entity("k2", {{"persist", true}}), entity("c")});
    ASSERT_EQ(ids.size(), 5u);
    other.clear();
    // Spawning the solid already called the physics; clearing leaves just the calls made by the
    // owner's departure.
    physics.calls.clear();
    owner.leave();

    const auto texts = other.texts();
    // Two messages in this order: first the ids that are gone, then the kept entities with their
    // new state.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["type"], "removed");
    EXPECT_EQ(texts[0]["entity_ids"], json::array({ids[0], ids[2], ids[4]}));
    EXPECT_EQ(texts[1]["type"], "entities");
    ASSERT_EQ(texts[1]["entities"].size(), 2u);
    // Owner 0 stands for nobody, which cannot clash with a participant since numbers start at 1.
    for (const json& e : texts[1]["entities"]) EXPECT_EQ(e["owner"], 0);
    EXPECT_EQ(texts[1]["entities"][0]["entity_id"], ids[1]);
    EXPECT_EQ(texts[1]["entities"][1]["name"], "k2");
    EXPECT_EQ(stranger.count(), 0u);  // never said hello
    // The entities without a solid were never in the physics, so only one removal is passed on.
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
    // Two frames for the same entity, so the pose count of 2 below counts poses received and not
    // entities moved.
    b.send_frame(one_pose(id[0], {1, 2, 3}));
    b.send_frame(one_pose(id[0], {1, 2, 4}));

    const auto ps = s.host.snapshot_participants();
    // The third connection never said hello and is left out of the snapshot.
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
    // Entities come in order of id, and b spawned after a's two, so its entity is the last.
    EXPECT_EQ(es[2].entity_id, id[0]);
    EXPECT_EQ(es[2].owner, 2u);
    EXPECT_EQ(es[2].name, "z");
    std::uint64_t conn = 0;
    // Looks up by participant number and hands back the connection id, 6 here, through the
    // optional pointer; an unknown number gives null.
    ASSERT_NE(s.host.find_participant(2, &conn), nullptr);
    EXPECT_EQ(conn, 6u);
    EXPECT_EQ(s.host.find_participant(9), nullptr);
}

TEST(WorldHostSending, TextIsCompactUtf8) {
    Session s;
    Peer p(s, 1);
    s.host.send(1, {{"a", "grüße"}, {"b", {1, 2}}});
    ASSERT_EQ(s.sent.size(), 1u);
    // The literal is split before the "e" because a hex escape takes as many hex digits as follow,
    // and "\x9Fe" would be read as one value too large for a char.
    EXPECT_EQ(s.sent[0].bytes, "{\"a\":\"gr\xC3\xBC\xC3\x9F" "e\",\"b\":[1,2]}");
    // A fault text quoting bytes that are not UTF-8 is still sent.
    s.host.send_error(1, kvo::wp::ErrorCode::bad_message, "bad \xFF byte", 3);
    // Reading the reply as JSON would fail if the stray byte had been written as it stands.
    EXPECT_EQ(p.one("error")["re"], 3);
}

TEST(Rotate, QuarterTurnAboutDown) {
    // A quaternion holds half the angle, so π/4 gives a quarter turn. The scalar part comes first
    // and the last part is the down axis.
    const double c = std::cos(M_PI / 4), sn = std::sin(M_PI / 4);
    // A positive turn about down takes north (1, 0, 0) to east (0, 1, 0); with the last argument
    // true the inverse is applied and north goes to west.
    const kvo::Vec3 r = kvo::rotate({c, 0, 0, sn}, {1, 0, 0}, false);
    EXPECT_NEAR(r.x, 0.0, 1e-12);
    EXPECT_NEAR(r.y, 1.0, 1e-12);
    EXPECT_NEAR(r.z, 0.0, 1e-12);
    const kvo::Vec3 back = kvo::rotate({c, 0, 0, sn}, {1, 0, 0}, true);
    EXPECT_NEAR(back.x, 0.0, 1e-12);
    EXPECT_NEAR(back.y, -1.0, 1e-12);
    // The quaternion is used as given, not normalised.
    const kvo::Vec3 k = kvo::rotate({0, 0, 0, 2}, {1, 0, 0}, false);
    // For q = (0, 0, 0, 2) the vector part crossed twice with (1, 0, 0) gives (-4, 0, 0), and
    // adding twice that to the vector gives 1 - 8 = -7. A unit quaternion would give -1, so
    // callers must normalise first if they want a pure rotation.
    EXPECT_NEAR(k.x, -7.0, 1e-12);
}

}  // namespace

namespace {

using namespace hostfix;

TEST(WorldHostFieldReaders, ARefusalNamesItsFieldAndIdsAreNeverCut) {
    // Each reader of the host's own options: a null or a value of another
    // kind names the field (never the JSON library's text), and an id above
    // 4294967295 is refused rather than read by its low 32 bits.
    struct Case {
        std::string text;
        std::string message;
    };
    // The low 32 bits are 7, an entity that exists in each case below. A reader that cut the id
    // would therefore find a valid entity and accept the message, and the test would notice.
    const std::string big = "4294967303";  // 2^32 + 7
    const std::vector<Case> cases = {
        {R"({"type":"focus","id":1,"camera":null})", "camera is not a string"},
        {R"({"type":"focus","id":1,"entity_id":)" + big + "}", "entity_id is 0…4294967295"},
        {R"({"type":"focus","id":1,"entity_id":-1})", "entity_id is 0…4294967295"},
        {R"({"type":"view","id":1,"entity_id":7,"camera":5})", "camera is not a string"},
        {R"({"type":"action","id":1,"entity_id":)" + big + R"(,"action":"x"})", "entity_id is 0…4294967295"},
        {R"({"type":"action","id":1,"entity_id":[7],"action":"x"})", "entity_id is not a number"},
        {R"({"type":"action","id":1,"entity_id":7,"action":null})", "action is not a string"},
        {R"({"type":"effect","id":1,"entity_id":7,"camera":"c","effect":{}})", "effect is not a string"},
        {R"({"type":"subscribe","id":1,"keys":true,"mouse":null})", "mouse is not true/false"},
        {R"({"type":"height","id":1,"points":[],"objects":null})", "objects is not true/false"},
        {R"({"type":"raycast","id":1,"from":[0,0,0],"to":[0,0,1],"ignore_own":1})", "ignore_own is not true/false"},
        {R"({"type":"ground","id":1,"radius":null})", "radius is not a number"},
        {R"({"type":"ground","id":1,"entity_id":)" + big + "}", "entity_id is 0…4294967295"},
        {R"({"type":"solids","id":1,"on":null})", "on is not true/false"},
        {R"({"type":"solids","id":1,"radius":"300"})", "radius is not a number"},
        {R"({"type":"solids","id":1,"world":null})", "world is not true/false"},
        {R"({"type":"solids","id":1,"entity_id":)" + big + "}", "entity_id is 0…4294967295"},
        {R"({"type":"push","id":1,"entity_id":)" + big + R"(,"impulse":[1,0,0]})", "entity_id is 0…4294967295"},
        {R"({"type":"push","id":1,"entity_id":null,"impulse":[1,0,0]})", "entity_id is not a number"},
        {R"({"type":"push","id":1,"entity_id":7,"impulse":[1,0,0],"by":-1})", "by is 0…4294967295"},
        {R"({"type":"push","id":1,"entity_id":7,"impulse":[1,0,0],"by":"me"})", "by is not a number"},
        {R"({"type":"push","id":1,"entity_id":7,"impulse":[1,0,0],"by":)" + big + "}", "by is 0…4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Session s;
        Peer p(s, 1);
        p.hello();
        // Entity 7 exists (its camera "c" declares no effects).
        for (int k = 0; k < 7; ++k) p.spawn({entity("e" + std::to_string(k), {{"cameras", {{{"name", "c"}}}}})});
        p.say_text(c.text);
        const json error = p.one("error");
        EXPECT_EQ(error["code"], "bad_message");
        EXPECT_EQ(error["message"], c.message);
        EXPECT_EQ(error["re"], 1);
        // A refused message must not have been carried out in part, so the error is all the sender
        // hears.
        EXPECT_EQ(p.count(), 1u) << "nothing but the refusal";
    }
}

// The opposite rule to the field readers above, which refuse such an id: updating and removing
// one's own entities accept it and cut it. The two ways of reading ids must not be merged.
TEST(WorldHostFieldReaders, OwnedEntitiesAreNamedByTheLow32BitsOfAnId) {
    // Where an id names an entity of the sender's own, an integer is taken
    // by its low 32 bits: 2^32 + 1 is entity 1.
    Pair t;
    ASSERT_EQ(t.a.spawn({entity("one")}), std::vector<std::uint32_t>{1});
    t.b.clear();
    t.a.say({{"type", "update"}, {"id", 2}, {"entities", {{{"entity_id", 4294967297ull}, {"kind", "k"}}}}});
    EXPECT_EQ(t.a.one("result")["re"], 2);
    EXPECT_EQ(t.b.one("entities")["entities"][0]["kind"], "k");
    t.a.clear();
    t.a.say({{"type", "remove"}, {"id", 3}, {"entity_ids", {4294967297ull}}});
    EXPECT_EQ(t.a.one("result")["re"], 3);
    // The other participant is told the entity's real id, 1, and not the larger number the sender
    // wrote.
    EXPECT_EQ(t.b.one("removed")["entity_ids"], json::array({1}));
}

}  // namespace
