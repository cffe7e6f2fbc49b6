// ZmbClient over WebSocket against the fake host of peers/fake_host.py: the
// hello, the welcome, the messages it turns into state and signals, what it
// ignores, the chunk traffic for the world object, reconnecting, the outbox
// and sending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "native/client_engine.hpp"
#include "native/client_share.hpp"
#include "viewer/native/client_fixture.hpp"

namespace {

using godot::Dictionary;
using godot::Variant;
using nlohmann::json;
using zwtest::RemoteClientTest;

// Drives one ZmbClient against a scripted WebSocket host and checks both directions: the texts the
// host received, and the signals, properties and share contents the client made of what it was
// sent. A test usually calls join(), which opens the link and gets the hello across, and then
// welcome(), which starts the session. Link and session are separate states, and several tests
// depend on the gap between them. Messages are followed by frames until a signal or count appears,
// or by settle() where nothing is expected to show. The number given to texts() and messages()
// selects the connection, counted from 1.
class ZmbClientRemoteTest : public RemoteClientTest {};

TEST_F(ZmbClientRemoteTest, SaysHelloAndTakesTheWelcome) {
    join();
    EXPECT_EQ(engine.call(client, "link_state"), Variant("open"));
    // An open link is not yet an open session: is_open turns true with the welcome.
    EXPECT_EQ(engine.call(client, "is_open"), Variant(false));
    // The whole text is compared, which fixes the key order as well; id 1 is the first number from
    // the client's counter.
    EXPECT_EQ(host.texts(1).at(0),
              R"({"id":1,"name":"Zembrat viewer","protocol":"zembrat/world","roles":["viewer"],"type":"hello","version":2})");
    EXPECT_EQ(engine.call(client, "get_url"), Variant(host.url().c_str()));

    welcome(7);
    // The clock state is announced before the welcome, so a welcomed handler can already rely on
    // it.
    EXPECT_EQ(signal_names(), (std::vector<std::string>{"time_changed", "welcomed"}));
    EXPECT_EQ(engine.call(client, "is_open"), Variant(true));
    EXPECT_EQ(engine.get(client, "participant"), Variant(7));
    const Dictionary session = engine.get(client, "session");
    EXPECT_EQ(session["id"], Variant("s-1"));

    const kvo::ClientShare::Snapshot s = kvo::client_share().take_snapshot();
    EXPECT_TRUE(s.remote);
    EXPECT_EQ(s.welcome_count, 1u);
    zwtest::expect_share_welcome(s.welcome, "s-1");
}

TEST_F(ZmbClientRemoteTest, EntitiesWithFloatIdsAndTheirRemoval) {
    join();
    welcome();
    signal_names();
    // Written as raw text so that the ids travel as 5.0 and 6.0; the entities dictionary must
    // still have the integer keys 5 and 6.
    host.command({{"text", R"({"type":"entities","entities":[{"entity_id":5.0,"name":"glider",
        "pose":{"pos":[1.5,-2.0,-30.0],"quat":[0.5,0.5,0.5,0.5]}},{"entity_id":6.0,"name":"balloon"}]})"}});
    ASSERT_TRUE(frames_until([&] { return count_signal("entities_changed") == 1; }));
    ASSERT_EQ(emitted.back().args.size(), 1u);
    EXPECT_EQ(godot::Array(emitted.back().args[0]).size(), 2);

    const Dictionary entities = engine.get(client, "entities");
    EXPECT_EQ(entities.keys(), zwtest::array({5, 6}));
    EXPECT_EQ(Dictionary(entities[5])["name"], Variant("glider"));
    const Dictionary pose = engine.call(client, "pose_at", {5});
    // A pose from an entities message carries minus infinity as its time, earlier than the time of
    // a pose frame.
    EXPECT_EQ(pose["t"], Variant(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ(pose["pos"], Variant(godot::Vector3(1.5f, -2.0f, -30.0f)));
    EXPECT_EQ(pose["quat"], Variant(godot::Quaternion(0.5f, 0.5f, 0.5f, 0.5f)));
    EXPECT_EQ(pose["joints"], Variant(godot::PackedFloat32Array()));
    // Entity 6 is known but came without a pose, so the answer is an empty dictionary, the same as
    // for a removed entity.
    EXPECT_EQ(engine.call(client, "pose_at", {6}), Variant(Dictionary()));

    host.command({{"text", R"({"type":"removed","entity_ids":[5.0,77.0]})"}});
    ASSERT_TRUE(frames_until([&] { return count_signal("entities_removed") == 1; }));
    // The signal passes the ids on as they were sent, floats and the unknown 77 included; the
    // entities lose just number 5.
    EXPECT_EQ(emitted.back().args[0], Variant(zwtest::array({5.0, 77.0})));
    EXPECT_EQ(Dictionary(engine.get(client, "entities")).keys(), zwtest::array({6}));
    EXPECT_EQ(engine.call(client, "pose_at", {5}), Variant(Dictionary()));
}

TEST_F(ZmbClientRemoteTest, ViewOverlayAndEffectBecomeSignals) {
    join();
    welcome();
    signal_names();
    host.send_json({{"type", "view"}, {"entity_id", 12}, {"camera", "chase"}});
    // A view without its fields still raises the signal, with 0 and an empty camera name.
    host.send_json({{"type", "view"}});
    host.send_json({{"type", "overlay"}, {"text", "hello"}});
    host.send_json({{"type", "effect"}, {"kind", "smoke"}});
    // The effect was sent last on the one connection, so the three earlier messages have been
    // handled once it shows.
    ASSERT_TRUE(frames_until([&] { return count_signal("effect_received") == 1; }));
    // names() leaves the log in place, which the lookups in emitted below need.
    ASSERT_EQ(names(),
              (std::vector<std::string>{"view_requested", "view_requested", "overlay_received", "effect_received"}));
    EXPECT_EQ(emitted[0].args, (std::vector<Variant>{Variant(12), Variant("chase")}));
    EXPECT_EQ(emitted[1].args, (std::vector<Variant>{Variant(0), Variant("")}));
    EXPECT_EQ(emitted[2].args[0], Variant(zwtest::dict({{"type", "overlay"}, {"text", "hello"}})));
    EXPECT_EQ(emitted[3].args[0], Variant(zwtest::dict({{"type", "effect"}, {"kind", "smoke"}})));
}

TEST_F(ZmbClientRemoteTest, KeepsTheNewestTwentyErrorsAndWarnsWithControlsEscaped) {
    join();
    welcome();
    // Missing parts become "?" for the code and an empty message, giving "world host: ?: ".
    host.send_json({{"type", "error"}});  // neither code nor message
    // With the one before and the one after, this makes 1 + 19 + 1 = 21 errors. The list holds 20,
    // so the first falls out and "limit: n1" moves to index 0.
    for (int i = 1; i < 20; ++i) host.send_json({{"type", "error"}, {"code", "limit"}, {"message", "n" + std::to_string(i)}});
    host.send_json({{"type", "error"}, {"code", "bad_message"}, {"message", "\x1b[31mred\x7f\u0085\t\u00e9"}});
    settle();

    const godot::PackedStringArray errors = engine.get(client, "errors");
    ASSERT_EQ(errors.size(), 20);
    EXPECT_EQ(errors[0], godot::String("limit: n1"));
    EXPECT_EQ(errors[18], godot::String("limit: n19"));
    // The stored error keeps its control characters; the escaping applies to the warning.
    EXPECT_EQ(errors[19], kvo::engine_glue::from_utf8("bad_message: \x1b[31mred\x7f\u0085\t\u00e9"));

    const std::vector<std::string> warnings = engine.take_warnings();
    // Warnings are not capped like the list: each of the 21 errors gave one.
    ASSERT_EQ(warnings.size(), 21u);
    EXPECT_EQ(warnings[0], "world host: ?: ");
    EXPECT_EQ(warnings[1], "world host: limit: n1");
    // Escape, delete, U+0085 and tab are written as \x and two hex digits, while the accented
    // letter passes through unchanged.
    EXPECT_EQ(warnings[20], "world host: bad_message: \\x1b[31mred\\x7f\\x85\\x09\u00e9");
}

TEST_F(ZmbClientRemoteTest, IgnoresWhatIsNotAMessageItReads) {
    join();
    welcome();
    signal_names();
    // Texts that do not parse, JSON that is no object, and objects whose type is missing or leads
    // to nothing here.
    for (const char* text : {"not json", "[1,2,3]", "42", "\"welcome\"", "{\"type\":\"mystery\"}",
                             "{\"type\":\"pong\",\"re\":1}", "{\"type\":\"weather\"}", "{\"no\":\"type\"}",
                             "{\"type\":\"entities\""}) {
        host.command({{"text", text}});
    }
    host.command({{"binary", "5a4d5750010001"}});  // a pose frame cut short
    host.command({{"binary", "00"}});
    host.command({{"binary", "5a4d5750010000000000000000000000ff"}});  // a byte after the last record
    settle();
    EXPECT_TRUE(names().empty());
    // A refused frame is not counted as received.
    EXPECT_EQ(engine.get(client, "frames_in"), Variant(0));
    EXPECT_EQ(engine.get(client, "participant"), Variant(7));
    EXPECT_TRUE(Dictionary(engine.get(client, "entities")).is_empty());
    EXPECT_TRUE(godot::PackedStringArray(engine.get(client, "errors")).is_empty());
    const kvo::ClientShare::Snapshot s = kvo::client_share().take_snapshot();
    EXPECT_TRUE(s.chunk_messages.empty());
    EXPECT_TRUE(s.chunk_frames.empty());
    // Still the one welcome from the start: the bare string "welcome" did not count as another.
    EXPECT_EQ(s.welcome_count, 1u);
}

TEST_F(ZmbClientRemoteTest, QueuesChunkTrafficUnchanged) {
    join();
    welcome();
    signal_names();
    // The double spaces and the 1.50 would not survive parsing and writing again, so equality
    // below proves that the original text was queued.
    const std::string announcement = R"({"type":"chunks",  "region":{"rev":3},"index":[ ], "x":1.50})";
    host.command({{"text", announcement}});
    host.command({{"binary", "5a4d5743010001ff00"}});
    // A frame of just the four leading bytes is queued as well.
    host.command({{"binary", "5a4d5743"}});
    settle();
    const kvo::ClientShare::Snapshot s = kvo::client_share().take_snapshot();
    EXPECT_EQ(s.chunk_messages, (std::vector<std::string>{announcement}));
    // The length 9 is given because the bytes contain zeros; without it the string would end after
    // five bytes.
    EXPECT_EQ(s.chunk_frames, (std::vector<std::string>{std::string("ZMWC\x01\x00\x01\xff\x00", 9), "ZMWC"}));
    EXPECT_TRUE(signal_names().empty());
}

TEST_F(ZmbClientRemoteTest, ReconnectsAfterTheHostDropsTheConnection) {
    join();
    welcome();
    host.send_json({{"type", "entities"}, {"entities", {{{"entity_id", 3}}}}});
    settle();
    host.command({{"drop", true}});
    ASSERT_TRUE(frames_until([&] { return count_signal("disconnected") == 1; }));
    EXPECT_EQ(engine.call(client, "is_open"), Variant(false));
    EXPECT_EQ(engine.get(client, "participant"), Variant(0));
    // The client reconnects by itself; this waits for the first text on connection 2, its new
    // hello.
    ASSERT_TRUE(host_saw("text 2 ", true));
    EXPECT_EQ(host.messages(2).at(0)["id"], 2);  // the counter goes on
    host.command({{"json", zwtest::welcome_message(8, "s-2")}});
    ASSERT_TRUE(frames_until([&] { return count_signal("welcomed") == 2; }));
    // The log was not emptied, so it holds both sessions. The entities go before the session does,
    // and disconnected stands twice between the two welcomes: the first comes with the drop, the
    // second ahead of the new welcome.
    EXPECT_EQ(names(), (std::vector<std::string>{"time_changed", "welcomed", "entities_changed", "entities_removed",
                                                 "disconnected", "disconnected", "time_changed", "welcomed"}));
    EXPECT_EQ(engine.get(client, "participant"), Variant(8));
}

TEST_F(ZmbClientRemoteTest, SendsTheOutboxOnlyOnceWelcomed) {
    join();
    kvo::client_share().post(R"({"type":"interest","early":true})");
    engine.run_frames(20, 1.0 / 60);
    host.poll();
    EXPECT_EQ(host.texts(1).size(), 1u);  // the hello alone
    welcome();  // a new session: what was queued before belongs to no one
    kvo::client_share().post(R"({"type":"want","hashes":[]})");
    kvo::client_share().post(R"({"type":"interest","pos":[0,0,0]})");
    // Three texts are the hello and the two posted after the welcome. Had the early one been kept,
    // it would stand at index 1 and the checks below would fail.
    ASSERT_TRUE(frames_until([&] {
        host.poll();
        return host.texts(1).size() == 3;
    }));
    EXPECT_EQ(host.texts(1)[1], R"({"type":"want","hashes":[]})");
    EXPECT_EQ(host.texts(1)[2], R"({"type":"interest","pos":[0,0,0]})");
    // Sent texts leave the outbox, unlike with an attached local host.
    EXPECT_TRUE(kvo::client_share().take_outbox().empty());
}

TEST_F(ZmbClientRemoteTest, SendDrawsIdsFromOneCounter) {
    // A port with a socket bound but not listening: the link stays connecting.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still zero, so the system picks a free one; getsockname then
    // reports which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string dead = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    ASSERT_EQ(engine.call(client, "open_url", {dead.c_str(), "pilot"}), Variant(true));
    engine.run_frames(3, 1.0 / 60);
    EXPECT_EQ(engine.call(client, "link_state"), Variant("connecting"));
    Dictionary early = zwtest::dict({{"type", "ping"}});
    // While connecting, send answers 0 and leaves the dictionary without an id. The focus and
    // input calls below are dropped too and use up no number, as the hello's id 1 shows later.
    EXPECT_EQ(engine.call(client, "send", {early}), Variant(0));
    EXPECT_FALSE(early.has("id"));
    engine.call(client, "set_focus", {4, "cockpit"});
    engine.call(client, "send_input", {4, "key", "space", "press"});
    ::close(fd);

    ASSERT_EQ(engine.call(client, "open_url", {host.url().c_str()}), Variant(true));
    ASSERT_TRUE(host_saw("text 1 ", true));
    Dictionary ping = zwtest::dict({{"type", "ping"}});
    // No welcome was given in this test: direct sending needs just the open link, whereas the
    // outbox waits for the session. The number 2 follows the hello's 1 and is also written into
    // the caller's dictionary.
    EXPECT_EQ(engine.call(client, "send", {ping}), Variant(2));
    EXPECT_EQ(ping["id"], Variant(2));
    engine.call(client, "set_focus", {5, "cockpit"});
    // Focus drew id 3, but an input carries none, so the next ping gets 4. The field argument
    // becomes the key: "action" and "fire" turn into "action":"fire".
    engine.call(client, "send_input", {5, "action", "fire", "press", 1.0});
    EXPECT_EQ(engine.call(client, "send", {zwtest::dict({{"type", "ping"}})}), Variant(4));
    ASSERT_TRUE(frames_until([&] {
        host.poll();
        return host.texts(1).size() == 5;
    }));
    const std::vector<std::string> texts = host.texts(1);
    EXPECT_EQ(json::parse(texts[0])["id"], 1);  // nothing went out while connecting
    EXPECT_EQ(texts[1], R"({"id":2,"type":"ping"})");
    EXPECT_EQ(texts[2], R"({"camera":"cockpit","entity_id":5,"id":3,"type":"focus"})");
    EXPECT_EQ(texts[3], R"({"action":"fire","entity_id":5,"state":"press","type":"input","value":1.0})");
    EXPECT_EQ(texts[4], R"({"id":4,"type":"ping"})");
}

TEST_F(ZmbClientRemoteTest, CloseForgetsTheSessionOnce) {
    join();
    welcome();
    signal_names();
    engine.call(client, "close");
    // No frame has run since close, so the signal comes from within the call.
    EXPECT_EQ(signal_names(), (std::vector<std::string>{"disconnected"}));
    EXPECT_EQ(engine.call(client, "link_state"), Variant("closed"));
    EXPECT_EQ(engine.call(client, "get_url"), Variant(""));
    // A second close finds no session to end and must stay silent, during the frames after it as
    // well.
    engine.call(client, "close");
    engine.run_frames(3, 1.0 / 60);
    EXPECT_TRUE(signal_names().empty());
}

}  // namespace
