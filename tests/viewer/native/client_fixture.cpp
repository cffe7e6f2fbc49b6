/*
 * Drives a ZmbClient against a Python host run as a child process, and gathers what both sides
 * report so that tests can check it. FakeHost writes JSON commands to the child and keeps its
 * output lines; its queries see nothing new until poll() has run. ClientTest takes engine signals
 * into `emitted`, where the name and count helpers and settle() look them up, and empties the
 * process-wide client share before each test. RemoteClientTest builds on both: join() comes first,
 * then welcome(), then messages followed by settle().
 */
#include "viewer/native/client_fixture.hpp"

#include <atomic>
#include <cmath>
#include <utility>

#include "model/session_env.hpp"
#include "native/ZmbClient.hpp"
#include "native/ZmbHost.hpp"
#include "native/client_share.hpp"
#include "testing/test_support.hpp"

namespace zwtest {
namespace {

// Lives outside the fixtures because the clock installed by set_clock() reads it on each call,
// long after set_clock() has returned. The value carries over from one test to the next.
std::atomic<double> test_clock{1000.0};

}  // namespace

bool FakeHost::start() {
    const std::string script = (source_dir() / "tests/viewer/native/peers/fake_host.py").string();
    // With -u Python does not buffer its output to the pipe; otherwise the port line could stay in
    // the child until the wait below runs out.
    if (!process_.start({ZW_PYTHON, "-u", script}, error_)) return false;
    const std::optional<std::string> line = process_.read_line_starting("port ", 300.0);
    port_ = line ? port_after(*line, "port ") : -1;
    if (port_ < 0) error_ = "no port from the fake host: " + process_.error_text();
    return port_ > 0;
}

// The newline ends the command. dump() without an indent writes none of its own, so one command is
// one line.
void FakeHost::command(const nlohmann::json& c) { process_.write(c.dump() + "\n"); }

void FakeHost::poll() {
    // A zero wait would only look at what was read before; 2 ms lets the pipe be read.
    while (std::optional<std::string> line = process_.read_line(0.002)) lines_.push_back(*line);
}

bool FakeHost::saw(const std::string& line) const {
    for (const auto& l : lines_) {
        if (l == line) return true;
    }
    return false;
}

std::vector<std::string> FakeHost::texts(int connection) const {
    // The space after the number keeps connection 1 from matching the lines of connection 12. What
    // follows is a JSON string, so `text 1 "abc"` yields abc.
    const std::string prefix = "text " + std::to_string(connection) + " ";
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) out.push_back(nlohmann::json::parse(l.substr(prefix.size())).get<std::string>());
    }
    return out;
}

std::vector<nlohmann::json> FakeHost::messages(int connection) const {
    std::vector<nlohmann::json> out;
    for (const auto& t : texts(connection)) out.push_back(nlohmann::json::parse(t));
    return out;
}

// expect_share_welcome() repeats these values, so the two must change together. The accented
// credit text checks that UTF-8 survives the way into the share.
nlohmann::json welcome_message(std::uint64_t participant, const std::string& session_id) {
    return {{"type", "welcome"},
            {"re", 1},
            {"participant", participant},
            {"session",
             {{"id", session_id},
              {"origin", {{"lat", 47.25}, {"lon", 8.5}, {"alt", 410.5}}},
              {"time", 5000.0},
              {"seed", 1},
              {"spawn", {{"n", 120.0}, {"e", -40.0}, {"agl", 2.0}, {"yaw", 0.0}}},
              {"credits",
               {{{"layer", "HGT"}, {"text", "Heights: \u00e9t\u00e9"}, {"license", "public domain"}},
                {{"layer", "OSM"}, {"text", "Roads"}, {"license", "ODbL"}}}},
              {"rate", 1.0},
              {"paused", false}}},
            {"limits", {{"max_entities", 10000}}}};
}

void expect_share_welcome(const kvo::ClientShare::Welcome& w, const std::string& session_id) {
    EXPECT_EQ(w.session_id, session_id);
    EXPECT_DOUBLE_EQ(w.origin_lat, 47.25);
    EXPECT_DOUBLE_EQ(w.origin_lon, 8.5);
    EXPECT_DOUBLE_EQ(w.origin_alt, 410.5);
    EXPECT_DOUBLE_EQ(w.spawn_n, 120.0);
    EXPECT_DOUBLE_EQ(w.spawn_e, -40.0);
    EXPECT_EQ(w.credit_texts, (std::vector<std::string>{"Heights: \u00e9t\u00e9", "Roads"}));
    EXPECT_EQ(w.credit_licenses, (std::vector<std::string>{"public domain", "ODbL"}));
}

void ClientTest::SetUp() {
    engine.register_class<kvo::ZmbHost>();
    engine.register_class<kvo::ZmbClient>();
    reset_share();
}

void ClientTest::TearDown() { EngineTest::TearDown(); }

std::vector<std::string> ClientTest::signal_names() {
    // Called only to move pending signals into `emitted`; the count for the empty name is ignored.
    count_signal("");
    std::vector<std::string> out = names();
    emitted.clear();
    return out;
}

std::vector<std::string> ClientTest::names() const {
    std::vector<std::string> out;
    for (const auto& e : emitted) out.push_back(e.signal);
    return out;
}

// Counts over the whole of `emitted`, so a signal taken earlier counts again on each call until
// the list is cleared. Signals of other classes are taken from the engine as well and dropped.
int ClientTest::count_signal(const std::string& name) {
    for (auto& e : engine.take_signals()) {
        if (e.class_name == "ZmbClient") emitted.push_back(std::move(e));
    }
    int n = 0;
    for (const auto& e : emitted) n += e.signal == name;
    return n;
}

void ClientTest::reset_share() {
    kvo::ClientShare& s = kvo::client_share();
    // Whatever is not cleared under this lock would reach the next test, so a field added to the
    // share needs a line here too.
    std::lock_guard lock(s.mutex);
    s.remote = false;
    s.welcome_count = 0;
    s.session_id.clear();
    s.origin_lat = s.origin_lon = s.origin_alt = s.spawn_n = s.spawn_e = 0.0;
    s.credit_texts.clear();
    s.credit_licenses.clear();
    s.chunk_messages.clear();
    s.chunk_frames.clear();
    s.outbox.clear();
}

void RemoteClientTest::SetUp() {
    ClientTest::SetUp();
    // A failed assertion returns before the client is made, and TearDown() still runs, then with
    // an empty Variant.
    ASSERT_TRUE(host.start()) << host.error();
    client = make_client();
}

void RemoteClientTest::TearDown() {
    // A test may have freed the client itself, so it is freed only while the engine still knows
    // it.
    if (engine.object_of(client)) engine.free(client);
    client = godot::Variant();
    host.process().stop();
    ClientTest::TearDown();
}

void RemoteClientTest::join() {
    ASSERT_EQ(engine.call(client, "open_url", {host.url().c_str()}), godot::Variant(true));
    // The host process is new for each test, so the client's first connection is number 1.
    ASSERT_TRUE(frames_until([&] {
        host.poll();
        return !host.texts(1).empty();
    })) << "link " << godot::String(engine.call(client, "link_state")).utf8().get_data() << "; host: "
        << host.process().error_text();
}

void RemoteClientTest::welcome(std::uint64_t participant) {
    host.send_json(welcome_message(participant, "s-1"));
    // Waits for the number itself, so a second welcome in one test needs a different one: the old
    // number would satisfy the wait at once.
    ASSERT_TRUE(frames_until([&] { return int64_t(engine.call(client, "get_participant")) == int64_t(participant); }));
}

void RemoteClientTest::settle() {
    constexpr int64_t kMark = 987654321;
    host.send_json({{"type", "view"}, {"entity_id", kMark}, {"camera", "settle"}});
    bool seen = false;
    ASSERT_TRUE(frames_until([&] {
        count_signal("");
        for (auto it = emitted.begin(); it != emitted.end(); ++it) {
            if (it->signal == "view_requested" && it->args.size() == 2 && it->args[0] == godot::Variant(kMark)) {
                // Only the marker is removed; signals that came before it stay for the test to
                // check. Since it is then gone, `seen` has to remember it for the return below.
                emitted.erase(it);
                seen = true;
                break;
            }
        }
        return seen;
    }));
}

// Looks through all lines since the host started, so a line reported before the call also counts.
bool RemoteClientTest::host_saw(const std::string& line, bool prefix, double timeout_s) {
    return frames_until(
        [&] {
            host.poll();
            for (const auto& l : host.lines()) {
                if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
            }
            return false;
        },
        timeout_s);
}

void RemoteClientTest::set_clock(double seconds) {
    test_clock.store(seconds);
    kvo::SessionEnv env;
    // Converts seconds to whole nanoseconds: 1000.0 becomes 1000000000000.
    env.clock = [] { return std::llround(test_clock.load() * 1e9); };
    kvo::ZmbClient* c = godot::Object::cast_to<kvo::ZmbClient>(engine.object_of(client));
    ASSERT_NE(c, nullptr);
    c->set_env(std::move(env));
}

}  // namespace zwtest
