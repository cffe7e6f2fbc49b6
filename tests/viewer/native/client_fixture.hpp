#pragma once
// What the tests of the in-process host and the session client share: an
// engine with ZmbHost and ZmbClient registered, a clock the test sets, the
// signals of the client by name, and the fake session host (a
// python3-websockets program run as a child process and driven through its
// standard input).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/client_share.hpp"
#include "testing/child_process.hpp"
#include "viewer/engine/engine_fixture.hpp"

namespace zwtest {

// The fake host of peers/fake_host.py (its file comment lists the commands).
class FakeHost {
public:
    // Starts it and reads its port; false (with the reason in error()) when it cannot.
    bool start();
    const std::string& error() const { return error_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

    // One command (a JSON object) for the newest connection.
    void command(const nlohmann::json& c);
    void send_json(const nlohmann::json& message) { command({{"json", message}}); }
    // Takes what it has reported so far, without waiting.
    void poll();
    // Reported lines so far (after poll()).
    const std::vector<std::string>& lines() const { return lines_; }
    bool saw(const std::string& line) const;
    // The text messages received on connection n, unquoted, in order.
    std::vector<std::string> texts(int connection) const;
    // The same, parsed.
    std::vector<nlohmann::json> messages(int connection) const;

    ChildProcess& process() { return process_; }

private:
    ChildProcess process_;
    std::vector<std::string> lines_;
    std::string error_;
    int port_ = -1;
};

// A welcome as a host writes it.
nlohmann::json welcome_message(std::uint64_t participant, const std::string& session_id);
// Checks that the share's welcome fields are those of welcome_message(_, session_id).
void expect_share_welcome(const kvo::ClientShare::Welcome& w, const std::string& session_id);

class ClientTest : public EngineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs frames of 1/60 s (real sleeps between them) until done() holds;
    // gives up only after minutes, so a loaded machine changes how long a
    // test takes, never its verdict.
    bool frames_until(const std::function<bool()>& done, double timeout_s = 300.0) {
        return engine.run_until(done, timeout_s);
    }
    // Signals emitted by the client so far (names in order), taken.
    std::vector<std::string> signal_names();
    // Signals taken so far and not yet looked at (signal_names() fills it).
    std::vector<kvo::engine_harness::Emission> emitted;
    // Names of `emitted`, without taking more.
    std::vector<std::string> names() const;
    // Takes signals into `emitted` and counts those of that name.
    int count_signal(const std::string& name);

    // Empties every field of the process's client share.
    static void reset_share();

    godot::Variant make_client() { return engine.create("ZmbClient"); }
    godot::Variant make_host() { return engine.create("ZmbHost"); }
};

// A client joined over WebSocket to a fake host started for the test.
class RemoteClientTest : public ClientTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // open_url to the fake host, then frames until the host has the hello.
    void join();
    // Sends a welcome with that participant number and runs until it is handled.
    void welcome(std::uint64_t participant = 7);
    // A message whose signal shows that everything the host sent before it
    // has been handled; its own signal is not kept.
    void settle();
    // Runs frames until the host has reported `line` (or a line beginning
    // with it, when `prefix`).
    bool host_saw(const std::string& line, bool prefix = false, double timeout_s = 15.0);
    // The client's clock, in seconds, from now on the test's own.
    void set_clock(double seconds);

    FakeHost host;
    godot::Variant client;
};

}  // namespace zwtest
