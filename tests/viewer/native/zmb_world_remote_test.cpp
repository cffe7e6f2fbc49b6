// The world object in remote mode against the server program on the small
// level directory: a first join fetches the region's chunks from the server
// and caches them (the files read back with Python's struct), and a fresh
// client and world object on the same cache take every chunk from disk;
// and against the fake host, a reconnect rebuilds the region from the cache.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"
#include "viewer/native/chunk_frames.hpp"
#include "viewer/native/zmb_world_fixture.hpp"

namespace {

using godot::Variant;
using zwtest::WorldTest;

class RemoteWorldTest : public WorldTest {
protected:
    // A client joined to the url and a world object without a host, opened
    // and placed at the spawn point; runs frames until the world is ready.
    void join(const std::string& url, Variant& client, Variant& world) {
        client = make_client();
        ASSERT_EQ(engine.call(client, "open_url", {url.c_str()}), Variant(true));
        world = make_world();
        engine.call(world, "open", {""});
        EXPECT_EQ(engine.call(world, "is_remote"), Variant(true));
        engine.call(world, "set_position", {0.0, 0.0, 0.0, 60.0});
        ASSERT_TRUE(wait_for([&] { return engine.call(world, "is_ready") == Variant(true); }, 120.0))
            << status(world);
    }
    // The chunks a status line says were announced: "chunks A from the server, B from disk".
    static int announced(const std::string& line) {
        int server = -1, disk = -1;
        const std::size_t at = line.find("; chunks ");
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at, "; chunks %d from the server, %d from disk", &server, &disk) != 2)
            return -1;
        return server + disk;
    }
    void leave(Variant& client, Variant& world) {
        engine.free(client);
        client = Variant();
        world = Variant();
    }
};

// Each cache file: "ZMWC", version 1, named for the 16 hash bytes at offset 24.
constexpr const char* kCheckCache = R"(
import os, struct, sys
names = sorted(os.listdir(sys.argv[1]))
near = 0
for name in names:
    data = open(os.path.join(sys.argv[1], name), "rb").read()
    magic, version, level = struct.unpack_from("<4sHB", data, 0)
    assert magic == b"ZMWC" and version == 1, name
    assert name == data[24:40].hex() + ".zmwc", name
    near += level == 0
print(len(names), near)
)";

TEST_F(RemoteWorldTest, JoinsTheServerAndThenTakesEveryChunkFromTheCache) {
#ifndef ZW_SERVER_PROGRAM
    GTEST_SKIP() << "the server program is not part of this build";
#else
    // Sets XDG_CACHE_HOME for this process and, inherited, for the server.
    const zwtest::LevelRoot root("zmb_world_remote");
    const std::string place = std::to_string(zwtest::kLevelLat) + "," + std::to_string(zwtest::kLevelLon);
    zwtest::ChildProcess server;
    std::string error;
    ASSERT_TRUE(server.start({ZW_SERVER_PROGRAM, "--listen", "127.0.0.1", "--port", "0", "--place", place,
                              "--levels", root.levels, "--status", "0"},
                             error))
        << error;
    const std::optional<std::string> line = server.read_line_starting("world server 0.2.0: ws://", 300.0);
    ASSERT_TRUE(line) << "no session line; stderr: " << server.error_text();
    const int port = zwtest::port_after(*line, "ws://127.0.0.1:");
    ASSERT_GT(port, 0) << *line;
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    const std::filesystem::path chunks = root.dir / "cache" / "zembrat" / "chunks";

    Variant client, world;
    join(url, client, world);
    const std::string first = status(world);
    EXPECT_EQ(first.rfind("the server's world in chunks: region rev ", 0), 0u) << first;
    EXPECT_NE(first.find(" from the server, 0 from disk; assembled in "), std::string::npos) << first;
    EXPECT_GE(rev(world), 1);

    // The server may still be adding its far ground while the first client
    // joins, so a later announcement can hold chunks nobody fetched yet: join
    // again until two joins in a row are announced as many chunks, and that
    // second one takes every chunk from the disk.
    int seen = announced(first);
    leave(client, world);
    bool same = false;
    for (int attempt = 0; attempt < 10 && !same; ++attempt) {
        const auto files = zwtest::run_python(kCheckCache, {chunks.string()});
        ASSERT_EQ(files.status, 0) << files.err;
        const std::size_t space = files.out.find(' ');
        ASSERT_NE(space, std::string::npos) << files.out;
        const int total = std::stoi(files.out.substr(0, space));
        EXPECT_EQ(std::stoi(files.out.substr(space + 1)), 64) << files.out;
        EXPECT_GE(total, 64);

        // A fresh client and world object.
        join(url, client, world);
        const std::string again = status(world);
        same = announced(again) == seen;
        seen = announced(again);
        if (same) {
            EXPECT_NE(again.find("; chunks 0 from the server, " + std::to_string(total) + " from disk; "),
                      std::string::npos)
                << again;
        }
        leave(client, world);
    }
    EXPECT_TRUE(same) << "the announcement grew on every join";
    EXPECT_EQ(server.stop(), 0) << server.error_text();
#endif
}

class ReconnectWorldTest : public zwtest::RemoteClientTest {
protected:
    void SetUp() override {
        RemoteClientTest::SetUp();
        engine.register_class<kvo::ZmbWorld>();
    }
    std::string status(const Variant& w) {
        return kvo::engine_glue::to_utf8(godot::String(engine.call(w, "get_status")));
    }
    bool ready(const Variant& w) { return engine.call(w, "is_ready") == Variant(true); }
    int wants(int connection) {
        host.poll();
        int n = 0;
        for (const auto& m : host.messages(connection)) n += m.value("type", "") == "want";
        return n;
    }
    void send_frames(const joinfix::Frames& f) {
        static const char* digits = "0123456789abcdef";
        for (const auto& c : f.near) {
            std::string hex;
            for (const unsigned char b : c.bytes) {
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
            host.command({{"binary", hex}});
        }
    }
};

TEST_F(ReconnectWorldTest, NewWelcomeRebuildsTheRegionFromTheCache) {
    const std::filesystem::path cache = zwtest::temp_dir("zmb_world_reconnect");
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const joinfix::Frames f = joinfix::make_frames(1, 0);
    join();
    welcome(7);
    Variant world = engine.create("ZmbWorld");
    engine.call(world, "open", {""});

    host.command({{"text", joinfix::announcement(f, 1)}});
    ASSERT_TRUE(frames_until([&] { return wants(1) > 0; }));
    send_frames(f);
    ASSERT_TRUE(frames_until([&] { return ready(world); }, 60.0)) << status(world);
    EXPECT_NE(status(world).find("; chunks 64 from the server, 0 from disk; "), std::string::npos) << status(world);
    const int64_t first_place = int64_t(engine.call(world, "get_place_rev"));

    host.command({{"drop", true}});
    ASSERT_TRUE(frames_until([&] {
        host.poll();
        return !host.texts(2).empty();
    }));
    welcome(8);
    // The new welcome forgets the region: not ready until it is rebuilt.
    ASSERT_TRUE(frames_until([&] { return !ready(world); })) << status(world);
    host.command({{"text", joinfix::announcement(f, 1)}});
    ASSERT_TRUE(frames_until([&] { return ready(world); }, 60.0)) << status(world);
    EXPECT_NE(status(world).find("; chunks 64 from the server, 64 from disk; "), std::string::npos) << status(world);
    EXPECT_GT(int64_t(engine.call(world, "get_place_rev")), first_place);
    EXPECT_EQ(wants(2), 0);
    world = Variant();
}

}  // namespace
