// ZmbHost through the harness, as a script drives it: starting and stopping,
// the port and place checks, a WebSocket participant of python3-websockets,
// moving the place, a refused start and the level directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "native/ZmbHost.hpp"
#include "native/client_engine.hpp"
#include "testing/test_support.hpp"
#include "viewer/native/client_fixture.hpp"

namespace {

using godot::Variant;
using zwtest::ClientTest;

// Joins the host at `port` over WebSocket, says hello and prints the
// welcome as one JSON line; stays connected until its input ends.
constexpr const char* kPythonPeer = R"(
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/" % sys.argv[1]) as ws:
        await ws.send(json.dumps({"type": "hello", "protocol": "zembrat/world", "version": 2,
                                  "name": "py peer", "roles": ["viewer"], "id": 1}))
        while True:
            m = await ws.recv()
            if isinstance(m, str) and json.loads(m).get("type") == "welcome":
                print(m, flush=True)
                break
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
asyncio.run(main())
)";

// A listening socket on 127.0.0.1 with a port the system chose.
struct HeldPort {
    // Owned by this object and closed in the destructor.
    int fd = -1;
    // Stays 0 if any step of the setup fails; a test must check it before use.
    int port = 0;
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The order matters: bind to port zero makes the system choose, listen occupies the port,
        // and getsockname reads back the number. The chain stops at the first failure.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    // Closing frees the port, so the object has to outlive every start that is meant to be
    // refused.
    ~HeldPort() { ::close(fd); }
};

// Adds a look behind the script interface: the helpers fetch the C++ object from its Variant and
// read its world and generation under host_mutex, which the registered methods do not show.
class ZmbHostTest : public ClientTest {
protected:
    // The Variant must hold a ZmbHost: cast_to gives null for another class, and the helpers below
    // use the pointer without a check.
    kvo::ZmbHost* host_of(const Variant& v) { return godot::Object::cast_to<kvo::ZmbHost>(engine.object_of(v)); }
    // Fixes longitude 0, seed 1 and no providers, so a test names just what it varies.
    Variant start(const Variant& h, const std::string& bind, int64_t port, double lat = 0.0, double alt = 0.0) {
        return engine.call(h, "start", {bind.c_str(), port, lat, 0.0, alt, 1, ""});
    }
    // The number tells sessions apart: 1 after the first start, 2 after a restart, unchanged when
    // a call restarts nothing.
    std::uint64_t generation(const Variant& h) {
        kvo::ZmbHost* host = host_of(h);
        std::lock_guard lock(host->host_mutex);
        return host->world_generation;
    }
    // Shows that the world itself is gone, which is_running alone would not prove.
    bool has_world(const Variant& h) {
        kvo::ZmbHost* host = host_of(h);
        std::lock_guard lock(host->host_mutex);
        return host->world != nullptr;
    }
};

TEST_F(ZmbHostTest, RegistersItsMethodsInOrderWithoutDefaults) {
    const auto cls = engine.class_record("ZmbHost");
    EXPECT_TRUE(cls.ref_counted);
    std::vector<std::string> names;
    for (const auto& m : cls.methods) {
        names.push_back(m.name);
        // Without defaults a script has to pass all seven arguments of start.
        EXPECT_TRUE(m.defaults.empty()) << m.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"start", "stop", "set_levels", "set_place", "is_running",
                                               "is_listening", "get_port", "participants", "entity_count"}));
    const auto* s = cls.method("start");
    // Stops the test here if the method is missing, since the pointer is followed next.
    ASSERT_NE(s, nullptr);
    std::vector<std::string> args;
    for (const auto& a : s->arguments) args.push_back(a.name);
    EXPECT_EQ(args, (std::vector<std::string>{"bind", "port", "lat", "lon", "alt", "seed", "providers"}));
    // The port is registered as a 32-bit integer, the seed at index 5 is not.
    EXPECT_TRUE(s->arguments[1].int32);
    EXPECT_FALSE(s->arguments[5].int32);
    for (const char* c : {"is_running", "is_listening", "get_port", "participants", "entity_count"}) {
        EXPECT_TRUE(cls.method(c)->is_const) << c;
    }
    // With no signals, a script learns about the host by calling its query methods.
    EXPECT_TRUE(cls.signals.empty());
    EXPECT_TRUE(cls.properties.empty());
}

TEST_F(ZmbHostTest, InProcessOnlyStartAndStoppedState) {
    Variant h = make_host();
    EXPECT_EQ(engine.call(h, "is_running"), Variant(false));
    // A host that was not started answers queries with empty values instead of failing.
    EXPECT_EQ(engine.call(h, "participants"), Variant(godot::Array()));
    EXPECT_EQ(engine.call(h, "entity_count"), Variant(0));

    // start and set_place answer with a reason; an empty text means success.
    EXPECT_EQ(start(h, "", 0), Variant(""));
    EXPECT_EQ(engine.call(h, "is_running"), Variant(true));
    EXPECT_EQ(engine.call(h, "is_listening"), Variant(false));
    EXPECT_EQ(engine.call(h, "get_port"), Variant(0));
    EXPECT_EQ(generation(h), 1u);

    engine.call(h, "stop");
    EXPECT_EQ(engine.call(h, "is_running"), Variant(false));
    EXPECT_FALSE(has_world(h));
    EXPECT_EQ(engine.call(h, "participants"), Variant(godot::Array()));
    EXPECT_EQ(engine.call(h, "entity_count"), Variant(0));
}

TEST_F(ZmbHostTest, BadPortAndBadPlaceEndTheRunningSession) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 70000 lies above 65535, the highest TCP port, and -1 below the range; the other two give a
    // place that is not finite.
    struct Case {
        const char* name;
        int64_t port;
        double lat, alt;
        const char* reason;
    } cases[] = {
        {"port 70000", 70000, 0.0, 0.0, "bad port"},
        {"port -1", -1, 0.0, 0.0, "bad port"},
        {"latitude NaN", 0, nan, 0.0, "bad place"},
        {"altitude infinite", 0, 0.0, inf, "bad place"},
    };
    Variant h = make_host();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a session of its own, because the refused start of the case before has
        // ended the last one.
        ASSERT_EQ(start(h, "", 0), Variant(""));
        // The arguments are refused, yet the running session ends as well: afterwards the host is
        // stopped and its world is gone.
        EXPECT_EQ(start(h, "", c.port, c.lat, c.alt), Variant(c.reason));
        EXPECT_EQ(engine.call(h, "is_running"), Variant(false));
        EXPECT_FALSE(has_world(h));
    }
    ASSERT_EQ(start(h, "", 0), Variant(""));
    const std::uint64_t before = generation(h);
    // set_place differs from start here: a bad place is refused and the session goes on, with the
    // same generation.
    EXPECT_EQ(engine.call(h, "set_place", {nan, 8.0}), Variant("bad place"));
    EXPECT_EQ(generation(h), before);
    EXPECT_EQ(engine.call(h, "is_running"), Variant(true));
}

TEST_F(ZmbHostTest, WebSocketParticipantIsWelcomedAndListed) {
    Variant h = make_host();
    ASSERT_EQ(start(h, "127.0.0.1", 0), Variant(""));
    EXPECT_EQ(engine.call(h, "is_listening"), Variant(true));
    // Port 0 was asked for, so the real number has to come from get_port.
    const int64_t port = engine.call(h, "get_port");
    ASSERT_GT(port, 0);

    zwtest::ChildProcess peer;
    std::string error;
    ASSERT_TRUE(peer.start({ZW_PYTHON, "-c", kPythonPeer, std::to_string(port)}, error)) << error;
    // The peer prints nothing before the welcome, so its first line is that message. It then waits
    // on its input and stays connected, which keeps it listed for the checks below.
    const std::optional<std::string> line = peer.read_line(300.0);
    ASSERT_TRUE(line) << peer.error_text();
    const nlohmann::json welcome = nlohmann::json::parse(*line);
    EXPECT_EQ(welcome["session"]["id"].get<std::string>().rfind("v-", 0), 0u);
    EXPECT_EQ(welcome["session"]["data_version"], "dev");
    EXPECT_EQ(welcome["limits"], nlohmann::json::parse(R"({"max_entities":10000,"max_message_bytes":4194304,
        "max_joints":64,"max_cameras":16,"max_pose_rate_hz":120.0})"));

    godot::Array list;
    // The list is polled over frames because the peer is a separate process with its own timing.
    ASSERT_TRUE(frames_until([&] {
        list = engine.call(h, "participants");
        return list.size() == 1;
    }));
    const godot::Dictionary p = list[0];
    EXPECT_EQ(p.keys(), zwtest::array({"id", "name", "peer", "entities", "focus", "poses"}));
    // The id in the list must be the one the peer was told in its welcome.
    EXPECT_EQ(p["id"], Variant(welcome["participant"].get<int64_t>()));
    EXPECT_EQ(p["name"], Variant("py peer"));
    // Searches for the address alone, as the rest of the text may differ from run to run.
    EXPECT_NE(std::string(godot::String(p["peer"]).utf8().get_data()).find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(p["entities"], Variant(0));
    EXPECT_EQ(p["focus"], Variant(0));
    EXPECT_EQ(p["poses"], Variant(0));
    // Comes after the checks, since ending the peer ends its connection.
    peer.stop();
}

TEST_F(ZmbHostTest, SetPlaceRestartsOnTheSamePortOnlyWhenThePlaceChanges) {
    Variant h = make_host();
    Variant c = make_client();
    // The altitude is not zero, so that its loss in the move below can be seen.
    ASSERT_EQ(engine.call(h, "start", {"127.0.0.1", 0, 47.0, 8.0, 350.0, 7, ""}), Variant(""));
    const Variant port = engine.call(h, "get_port");
    ASSERT_EQ(engine.call(c, "open_local", {h}), Variant(true));
    ASSERT_TRUE(frames_until([&] { return count_signal("welcomed") == 1; }));
    const godot::Dictionary first = engine.call(c, "get_session");
    EXPECT_DOUBLE_EQ(double(godot::Dictionary(first["origin"])["alt"]), 350.0);

    // Within 1e-7 degrees: nothing restarts.
    EXPECT_EQ(engine.call(h, "set_place", {47.00000005, 8.0}), Variant(""));
    // The latitude moved by 0.00000005, which is 5e-8 and under the limit of 1e-7, so the first
    // session is still running.
    EXPECT_EQ(generation(h), 1u);
    // Gives the client time to notice a restart, if there had been one.
    engine.run_frames(10, 1.0 / 60);
    EXPECT_EQ(count_signal("disconnected"), 0);

    EXPECT_EQ(engine.call(h, "set_place", {47.5, 8.25}), Variant(""));
    EXPECT_EQ(generation(h), 2u);
    // The host was started with port 0, but the restart takes the number chosen back then, so a
    // participant can return to the same address.
    EXPECT_EQ(engine.call(h, "get_port"), port);
    // The log still holds the first welcome, hence 2; the client joined the new session without
    // another open_local.
    ASSERT_TRUE(frames_until([&] { return count_signal("welcomed") == 2; }));
    const godot::Dictionary second = engine.call(c, "get_session");
    // A restart is a new session with its own id, even on the same port.
    EXPECT_NE(second["id"], first["id"]);
    EXPECT_EQ(godot::String(second["id"]).code_points().rfind(U"v-", 0), 0u);
    const godot::Dictionary origin = second["origin"];
    EXPECT_DOUBLE_EQ(double(origin["lat"]), 47.5);
    EXPECT_DOUBLE_EQ(double(origin["lon"]), 8.25);
    // set_place takes latitude and longitude alone, and the 350 from the start is not carried
    // over.
    EXPECT_DOUBLE_EQ(double(origin["alt"]), 0.0);
    engine.free(c);
}

TEST_F(ZmbHostTest, SetPlaceBeforeAnyStartRunsAnInProcessHost) {
    Variant h = make_host();
    // No start is needed first: the call itself brings up a host that runs without listening.
    EXPECT_EQ(engine.call(h, "set_place", {46.5, 7.5}), Variant(""));
    EXPECT_EQ(engine.call(h, "is_running"), Variant(true));
    EXPECT_EQ(engine.call(h, "is_listening"), Variant(false));
    EXPECT_TRUE(has_world(h));
}

TEST_F(ZmbHostTest, RefusedStartGivesTheServersTextAndStops) {
    // Declared first and alive to the end of the test, so the probe and the host both meet the
    // occupied port.
    HeldPort held;
    ASSERT_GT(held.port, 0);
    // What the host server itself says about that port.
    std::string expected;
    {
        // The block ends the probe before the host tries. Its text serves as the expected value,
        // which keeps the system's own wording out of the test.
        kvo::world_host::HostServer probe;
        ASSERT_FALSE(probe.start({}, "127.0.0.1", static_cast<std::uint16_t>(held.port), expected, {}));
    }
    ASSERT_FALSE(expected.empty());

    Variant h = make_host();
    // A good session runs first, so the checks at the end show that the refused start ended it.
    ASSERT_EQ(start(h, "", 0), Variant(""));
    const Variant reason = start(h, "127.0.0.1", held.port);
    // The server's bytes reach the script as Latin-1, so the expected text goes through the same
    // conversion.
    EXPECT_EQ(reason, Variant(kvo::engine_glue::from_latin1(expected)));
    EXPECT_EQ(engine.call(h, "is_running"), Variant(false));
    EXPECT_EQ(engine.call(h, "is_listening"), Variant(false));
    EXPECT_FALSE(has_world(h));
}

TEST_F(ZmbHostTest, LevelsTakeEffectAtTheNextStart) {
    const auto dir = zwtest::temp_dir("zmb-host-levels");
    Variant h = make_host();
    Variant c = make_client();
    ASSERT_EQ(start(h, "", 0), Variant(""));
    // Set while a session is running; the empty credits below show that this session is not
    // changed by it.
    engine.call(h, "set_levels", {dir.string().c_str()});
    ASSERT_EQ(engine.call(c, "open_local", {h}), Variant(true));
    ASSERT_TRUE(frames_until([&] { return count_signal("welcomed") == 1; }));
    EXPECT_EQ(godot::Array(godot::Dictionary(engine.call(c, "get_session"))["credits"]).size(), 0);

    // The next start reads the level data and gives its credits in the welcome.
    ASSERT_EQ(start(h, "", 0), Variant(""));
    // The client is still attached to the host and follows it into the new session.
    ASSERT_TRUE(frames_until([&] { return count_signal("welcomed") == 2; }));
    const godot::Array credits = godot::Dictionary(engine.call(c, "get_session"))["credits"];
    // There may be further credits, so just the first is fixed; the assertion also guards the
    // access to element 0.
    ASSERT_GE(credits.size(), 1);
    EXPECT_EQ(godot::Dictionary(credits[0])["text"], Variant("Heights: NOAA NCEI ETOPO 2022"));
    std::vector<std::string> texts, licenses;
    // The share must hold the same credits as the session dictionary, equal in number and with the
    // same first text.
    kvo::client_share().credits(&texts, &licenses);
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(credits.size()));
    EXPECT_EQ(texts[0], "Heights: NOAA NCEI ETOPO 2022");
    engine.free(c);
}

}  // namespace
