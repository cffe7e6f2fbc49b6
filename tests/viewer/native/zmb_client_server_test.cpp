// ZmbClient against the server program, started by the test on 127.0.0.1
// with port 0 and no place; its port comes from its session line.
#include <gtest/gtest.h>

#include "viewer/native/client_fixture.hpp"

namespace {

using godot::Variant;
using zwtest::ClientTest;

// Starts the real server program as a child process and takes a ZmbClient through a whole session
// with it. The port is read from the line the server prints, so that line has to arrive before the
// client can be given a URL. The link opens first and the welcome follows, each awaited over
// frames; then the client closes, and the server is stopped last.
class ZmbClientServerTest : public ClientTest {};

TEST_F(ZmbClientServerTest, JoinsTheServerProgram) {
#ifndef ZW_SERVER_PROGRAM
    GTEST_SKIP() << "the server program is not part of this build";
#else
    zwtest::ChildProcess server;
    std::string error;
    ASSERT_TRUE(server.start({ZW_SERVER_PROGRAM, "--listen", "127.0.0.1", "--port", "0"}, error)) << error;
    const std::optional<std::string> line = server.read_line_starting("world server 0.2.0: ws://", 300.0);
    ASSERT_TRUE(line) << "no session line; stderr: " << server.error_text();
    const int port = zwtest::port_after(*line, "ws://127.0.0.1:");
    ASSERT_GT(port, 0) << *line;

    Variant c = engine.create("ZmbClient");
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(engine.call(c, "open_url", {url.c_str()}), Variant(true));
    EXPECT_EQ(engine.call(c, "link_state"), Variant("connecting"));
    ASSERT_TRUE(frames_until([&] { return engine.call(c, "link_state") == Variant("open"); }));
    ASSERT_TRUE(frames_until([&] { return count_signal("welcomed") == 1; }));
    const godot::Dictionary session = emitted.back().args.at(0);
    // rfind with position 0 can match at the start alone, so the result 0 means that the id begins
    // with "s-".
    EXPECT_EQ(godot::String(session["id"]).code_points().rfind(U"s-", 0), 0u);
    EXPECT_EQ(engine.call(c, "is_open"), Variant(true));

    // Drops the signals of joining, leaving disconnected as the one expected.
    signal_names();
    engine.call(c, "close");
    engine.run_frames(3, 1.0 / 60);
    EXPECT_EQ(signal_names(), (std::vector<std::string>{"disconnected"}));
    engine.free(c);
    EXPECT_EQ(server.stop(), 0) << server.error_text();
#endif
}

}  // namespace
