// ZmbClient joined in-process to a ZmbHost, and the class's registration.
#include <gtest/gtest.h>

#include "native/client_share.hpp"
#include "viewer/native/client_fixture.hpp"

namespace {

using godot::Variant;
using zwtest::ClientTest;

// Checks how ZmbClient is registered with the engine, then joins it to a ZmbHost in the same
// process. The registration test reads the class record, while the join tests call the client and
// host through the engine and run frames until a state or signal appears. Signals gather in the
// fixture's log, which names() reads and signal_names() also empties, so a count covers what came
// since the last emptying. The client share is a second shared state: the tests read its remote
// flag and outbox directly.
class ZmbClientLocalTest : public ClientTest {};

std::vector<std::string> argument_names(const kvo::engine_harness::MethodRecord& m) {
    std::vector<std::string> out;
    for (const auto& a : m.arguments) out.push_back(a.name);
    return out;
}

TEST_F(ZmbClientLocalTest, RegistersMethodsPropertiesAndSignalsInOrder) {
    const auto cls = engine.class_record("ZmbClient");
    EXPECT_TRUE(cls.node);
    std::vector<std::string> names;
    for (const auto& m : cls.methods) names.push_back(m.name);
    // Comparing whole vectors makes the order of registration part of the check, so a new method
    // has to be added here at its own position.
    EXPECT_EQ(names, (std::vector<std::string>{"open_local", "open_url", "close", "is_open", "link_state",
                                               "session_time", "time_rate", "is_paused", "send", "set_focus",
                                               "send_input", "pose_at", "get_url", "get_participant",
                                               "get_session", "get_entities", "get_frames_in", "get_errors"}));
    // Defaults fill the last arguments: the name may be left out here, and in send_input the 0.0
    // belongs to value, so four arguments are enough.
    EXPECT_EQ(cls.method("open_local")->defaults, (std::vector<Variant>{Variant("Zembrat viewer")}));
    EXPECT_EQ(cls.method("open_url")->defaults, (std::vector<Variant>{Variant("Zembrat viewer")}));
    EXPECT_EQ(argument_names(*cls.method("send_input")),
              (std::vector<std::string>{"entity_id", "field", "value_name", "state", "value"}));
    EXPECT_EQ(cls.method("send_input")->defaults, (std::vector<Variant>{Variant(0.0)}));
    EXPECT_EQ(cls.method("open_local")->arguments[0].type, Variant::OBJECT);
    // These twelve const methods and the six below together cover the eighteen registered names.
    for (const char* c : {"is_open", "link_state", "session_time", "time_rate", "is_paused", "pose_at", "get_url",
                          "get_participant", "get_session", "get_entities", "get_frames_in", "get_errors"}) {
        EXPECT_TRUE(cls.method(c)->is_const) << c;
    }
    for (const char* c : {"open_local", "open_url", "close", "send", "set_focus", "send_input"}) {
        EXPECT_FALSE(cls.method(c)->is_const) << c;
    }

    std::vector<std::string> props;
    for (const auto& p : cls.properties) {
        // Name and getter are joined into one text, such as "url:get_url"; the empty setter makes
        // the property read-only.
        props.push_back(p.name + ":" + p.getter);
        EXPECT_TRUE(p.setter.empty()) << p.name;
    }
    EXPECT_EQ(props, (std::vector<std::string>{"url:get_url", "participant:get_participant", "session:get_session",
                                               "entities:get_entities", "frames_in:get_frames_in",
                                               "errors:get_errors"}));
    std::vector<std::string> signals;
    for (const auto& s : cls.signals) {
        std::string text = s.name + "(";
        // Each argument ends in a space, the last one too, which is why the expected texts read
        // "welcomed(session:Dictionary )" but "disconnected()".
        for (const auto& a : s.arguments) text += a.name + ":" + godot::Variant::get_type_name(a.type).utf8().str() + " ";
        signals.push_back(text + ")");
    }
    EXPECT_EQ(signals, (std::vector<std::string>{
                           "welcomed(session:Dictionary )", "entities_changed(list:Array )",
                           "entities_removed(ids:Array )", "view_requested(entity_id:int camera:String )",
                           "overlay_received(msg:Dictionary )", "effect_received(msg:Dictionary )",
                           "disconnected()", "time_changed(rate:float paused:bool )"}));
}

TEST_F(ZmbClientLocalTest, OpenLocalRefusesWhatIsNotAHostAndKeepsTheLink) {
    Variant c = make_client();
    Variant other = make_client();
    // True means that the attempt has begun: the link is still connecting below, which gives the
    // refused calls something to keep.
    ASSERT_EQ(engine.call(c, "open_url", {"ws://127.0.0.1:1/"}), Variant(true));
    // First a live object of the wrong class, then a Variant holding nothing.
    EXPECT_EQ(engine.call(c, "open_local", {other}), Variant(false));
    EXPECT_EQ(engine.call(c, "open_local", {Variant()}), Variant(false));
    EXPECT_EQ(engine.call(c, "get_url"), Variant("ws://127.0.0.1:1/"));
    EXPECT_EQ(engine.call(c, "link_state"), Variant("connecting"));
    // Refused joins leave the share as the WebSocket join made it.
    EXPECT_TRUE(kvo::client_share().take_snapshot().remote);
    engine.free(other);
    engine.free(c);
}

TEST_F(ZmbClientLocalTest, JoinsOnceTheHostStartsAndFollowsItsRestarts) {
    Variant h = make_host();
    Variant c = make_client();
    // False here is not a refusal: the client remembers the stopped host and joins once it starts,
    // without a second open_local.
    EXPECT_EQ(engine.call(c, "open_local", {h}), Variant(false));
    EXPECT_EQ(engine.call(c, "link_state"), Variant("closed"));
    engine.run_frames(3, 1.0 / 60);

    ASSERT_EQ(engine.call(h, "start", {"", 0, 47.0, 8.0, 0.0, 1, ""}), Variant(""));
    ASSERT_TRUE(frames_until([&] { return engine.call(c, "is_open") == Variant(true); }));
    // More frames after the join would let a repeated welcome show up in the count.
    engine.run_frames(10, 1.0 / 60);
    EXPECT_EQ(count_signal("welcomed"), 1);
    EXPECT_EQ(engine.call(c, "get_url"), Variant("local"));
    EXPECT_EQ(engine.call(c, "link_state"), Variant("open"));
    EXPECT_GT(int64_t(engine.call(c, "get_participant")), 0);

    godot::Array list;
    ASSERT_TRUE(frames_until([&] {
        list = engine.call(h, "participants");
        return list.size() == 1;
    }));
    EXPECT_EQ(godot::Dictionary(list[0])["name"], Variant("Zembrat viewer"));
    EXPECT_EQ(godot::Dictionary(list[0])["peer"], Variant("local"));

    // Queued texts stay where they are while a host is attached.
    {
        // The text goes straight into the outbox, so the test takes the mutex itself; the block
        // ends before frames run and releases it.
        kvo::ClientShare& s = kvo::client_share();
        std::lock_guard lock(s.mutex);
        s.outbox.push_back("{\"type\":\"want\",\"hashes\":[]}");
    }
    engine.run_frames(5, 1.0 / 60);
    // One text left means it was neither sent nor dropped.
    EXPECT_EQ(kvo::client_share().take_outbox().size(), 1u);

    // Empties the log, so that the next welcomed counted is the one after the restart.
    signal_names();
    ASSERT_EQ(engine.call(h, "set_place", {47.5, 8.5}), Variant(""));
    ASSERT_TRUE(frames_until([&] { return count_signal("welcomed") == 1; }));
    EXPECT_EQ(names(), (std::vector<std::string>{"disconnected", "time_changed", "welcomed"}));
    // ZmbClient is a node and not reference counted, so it is freed by hand; the host goes with
    // its last Variant.
    engine.free(c);
}

}  // namespace
