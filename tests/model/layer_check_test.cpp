// The layer check of scripts/check_layers.sh and the seam check of
// scripts/check_seams.sh, run on scratch trees: never on the real one, where
// a planted include would break the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Takes the script from the source tree but points it at root, so a scratch tree needs no copy of
// the script. Exit status and both output streams come back, and callers print them when an
// expectation fails.
zwtest::RunResult check(const fs::path& root) {
    return zwtest::run({"/bin/bash", (zwtest::source_dir() / "scripts" / "check_layers.sh").string(), root.string()});
}

TEST(LayerCheck, IncludesAgainstTheOrderFail) {
    struct Case {
        const char* file;
        const char* line;
        bool ok;
    };
    // The file decides which layer includes, the quoted path which layer is included. The path may
    // start at the layer folder, at lib/ or with ../, and spaces around the # make no difference:
    // "../nature/forest.hpp" in lib/model is refused just like "nature/forest.hpp".
    const Case cases[] = {
        {"lib/map/a.cpp", "#include \"model/geo.hpp\"", true},
        {"lib/host/a.cpp", "#include \"service/world_query.hpp\"", true},
        {"lib/model/a.cpp", "#include \"geometry_generated.h\"", true},   // generated, no folder
        {"lib/model/a.cpp", "#include <map/road_map.hpp>", true},         // not a project include
        {"lib/model/a.cpp", "#include \"map/road_map.hpp\"", false},
        {"lib/model/a.hpp", "  #  include \"nature/forest.hpp\"", false},
        {"lib/model/a.cpp", "#include \"../nature/forest.hpp\"", false},
        {"lib/map/a.cpp", "#include \"../model/geo.hpp\"", true},
        {"lib/structures/a.hpp", "#include \"loader/fetch.hpp\"", false},
        {"lib/loader/a.cpp", "#include \"wire/chunk.hpp\"", false},
        {"lib/wire/a.cpp", "#include \"lib/host/link.hpp\"", false},
        {"lib/service/a.cpp", "#include \"viewer/native/zmb.hpp\"", false},
        {"server/main.cpp", "#include \"host/host_server.hpp\"", true},
        {"server/main.cpp", "#include \"traffic/road_traffic.hpp\"", false},
        {"viewer/native/a.cpp", "#include \"traffic/road_traffic.hpp\"", true},
        {"viewer/native/a.cpp", "#include \"engine/engine.hpp\"", true},
        {"viewer/native/a.cpp", "#include \"host/ws_client.hpp\"", true},
        {"viewer/native/a.cpp", "#include \"server/options.hpp\"", false},
        {"viewer/traffic/a.cpp", "#include \"map/road_map.hpp\"", true},
        {"viewer/traffic/a.cpp", "#include \"native/zmb_world.hpp\"", false},
        {"viewer/traffic/a.cpp", "#include \"engine/engine.hpp\"", false},
        // Below its place in the order, but not in the link graph: a layer
        // sees only the layers its row lists and their public ones.
        {"lib/host/a.cpp", "#include \"service/world_service.hpp\"", false},
        {"lib/host/a.cpp", "#include \"service/body_world.hpp\"", false},
        {"lib/host/ws_frame.cpp", "#include \"loader/world_loader.hpp\"", false},
        {"lib/host/ws_frame.cpp", "#include \"host/world_host.hpp\"", false},
        {"lib/host/ws_frame.cpp", "#include \"host/socket.hpp\"", true},
        {"lib/host/world_host.cpp", "#include \"host/links.hpp\"", true},
        {"viewer/traffic/a.cpp", "#include \"host/links.hpp\"", false},
        {"lib/wire/a.cpp", "#include \"loader/far_ground.hpp\"", false},
        {"lib/wire/a.cpp", "#include \"model/far_ground.hpp\"", true},
        {"lib/service/patch_query.cpp", "#include \"service/body_world.hpp\"", false},
        {"lib/service/physics_service.cpp", "#include \"service/body_world.hpp\"", true},
        {"lib/service/world_service.cpp", "#include \"loader/world_loader.hpp\"", true},
        {"server/main.cpp", "#include \"service/body_world.hpp\"", false},  // the service's private layer
        {"server/main.cpp", "#include \"server/sample/sample_world.hpp\"", true},
        {"server/sample/a.cpp", "#include \"server/session.hpp\"", false},
        {"viewer/native/terrain_mesh.cpp", "#include \"engine/engine.hpp\"", false},
        {"viewer/native/terrain_mesh.cpp", "#include \"../../lib/host/ws_client.hpp\"", false},
        {"viewer/native/a.cpp", "#include \"native/terrain_mesh.hpp\"", true},
        {"lib/model/a.cpp", "#include \"testing/test_support.hpp\"", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.line);
        // The running number gives a case its own directory, so its tree holds one planted file
        // and an include from an earlier case cannot decide the result.
        const fs::path root = zwtest::temp_dir("layer_check_" + std::to_string(n++));
        fs::create_directories((root / c.file).parent_path());
        zwtest::write_file(root / c.file, std::string("// a file\n") + c.line + "\n");
        const zwtest::RunResult r = check(root);
        // Asks for exactly 1, not just non-zero, so a script that cannot start (bash gives 127 for
        // a missing file) does not pass as a refusal.
        EXPECT_EQ(r.status, c.ok ? 0 : 1) << r.out << r.err;
        if (!c.ok) {
            EXPECT_NE(r.out.find(std::string(c.file) + ":2: includes"), std::string::npos) << r.out;
        }
    }
}

TEST(LayerCheck, PlantedIncludeInACopyOfTheTreeFails) {
    const fs::path root = zwtest::temp_dir("layer_check_copy");
    for (const char* dir : {"lib", "server", "viewer", "tests/testing"}) {
        const fs::path from = zwtest::source_dir() / dir;
        // Recursive fs::copy creates the target directory but not its parents, so tests must exist
        // before tests/testing can be copied.
        fs::create_directories((root / dir).parent_path());
        if (fs::exists(from)) fs::copy(from, root / dir, fs::copy_options::recursive);
    }
    {
        const zwtest::RunResult r = check(root);
        // The untouched copy has to pass first; otherwise a status of 1 below could come from
        // something already in the tree. ASSERT ends the test here, since the cases would then
        // prove nothing.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    struct Case {
        const char* file;
        const char* include;
        // Expected wording after the include path. It names layers, which need not match folders:
        // lib/host/ws_frame.cpp is reported as transport.
        const char* verdict;
    };
    const Case cases[] = {
        {"lib/model/geo.hpp", "structures/bridges.hpp", "model may not include structures"},  // upward
        {"lib/host/ws_frame.cpp", "loader/world_loader.hpp", "transport may not include loader"},  // not linked
        {"tests/testing/test_support.hpp", "host/ws_server.hpp", "testing may not include transport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path victim = root / c.file;
        ASSERT_TRUE(fs::exists(victim));
        const auto bytes = zwtest::read_file(victim);
        std::string text(bytes.begin(), bytes.end());
        const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        zwtest::write_file(victim, text + "#include \"" + c.include + "\"\n");
        const zwtest::RunResult r = check(root);
        // Restores the file right after the script has run and before the expectations, so the
        // next case again has just one planted include.
        zwtest::write_file(victim, text);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string(c.file) + ":" + std::to_string(lines + 1) + ": includes \"" + c.include +
                             "\": " + c.verdict),
                  std::string::npos)
            << r.out;
    }
}

// A row's file pattern that names no file of its folder is stale: it would
// own nothing now and silently take a file of that name later.
TEST(LayerCheck, PatternThatNamesNoFileFails) {
    const fs::path root = zwtest::temp_dir("layer_check_stale");
    // The cmake folder is copied here as well because the test edits the layer table, and the
    // check has to read it from the tree it is given for that edit to show.
    for (const char* dir : {"lib", "server", "viewer", "tests/testing", "cmake"}) {
        const fs::path from = zwtest::source_dir() / dir;
        fs::create_directories((root / dir).parent_path());
        if (fs::exists(from)) fs::copy(from, root / dir, fs::copy_options::recursive);
    }
    const fs::path table = root / "cmake" / "layers.txt";
    {
        const zwtest::RunResult r = check(root);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    const auto bytes = zwtest::read_file(table);
    std::string text(bytes.begin(), bytes.end());
    const std::string row = "world_query.* body_physics.hpp";
    const std::size_t at = text.find(row);
    // The row text must occur in the table letter for letter. Stopping here matters: npos plus the
    // row's 30 characters wraps round to 29, so the insert would land near the start of the table
    // instead of failing.
    ASSERT_NE(at, std::string::npos);
    text.insert(at + row.size(), " gone_clock.hpp");
    zwtest::write_file(table, text);
    const zwtest::RunResult r = check(root);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("layer world_api: pattern \"gone_clock.hpp\" names no file in lib/service"), std::string::npos)
        << r.out;
}

// The seams the compiler cannot check: a bare standard mutex, which clang's
// lock marks cannot see, and a fault log that outlives its session's env.
TEST(SeamCheck, PlantedMutexOrProcessWideFaultLogFails) {
    const fs::path root = zwtest::temp_dir("seam_check_copy");
    for (const char* dir : {"lib", "server", "viewer"}) {
        const fs::path from = zwtest::source_dir() / dir;
        if (fs::exists(from)) fs::copy(from, root / dir, fs::copy_options::recursive);
    }
    // Holds root by reference and starts the script anew on each call, so a call sees the files as
    // they are at that moment: first the unchanged copy, then one with a planted line.
    const auto seams = [&] {
        return zwtest::run({"/bin/bash", (zwtest::source_dir() / "scripts" / "check_seams.sh").string(), root.string()});
    };
    {
        const zwtest::RunResult r = seams();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    struct Case {
        const char* file;
        const char* line;
        const char* verdict;  // empty: passes
    };
    // The FaultLog rows vary the form: a static pointer, a plain variable at file scope and an
    // inline static member with braces. The last two rows hold the searched words inside a comment
    // and a string literal, where they must not count.
    const Case cases[] = {
        {"lib/service/solid_feeds.cpp", "static kvo::FaultLog* log = new kvo::FaultLog(\"x: \");", "a process-wide FaultLog"},
        {"lib/host/host_server.cpp", "FaultLog g_faults(\"x: \");", "a process-wide FaultLog"},
        {"lib/model/geo.hpp", "inline static FaultLog faults{\"x: \"};", "a process-wide FaultLog"},
        {"lib/loader/fetch.cpp", "std::mutex m;", "a bare standard mutex"},
        {"viewer/native/ZmbWorld.hpp", "    mutable std::shared_mutex m;", "a bare standard mutex"},
        {"lib/loader/fetch.cpp", "// std::mutex in a comment", ""},
        {"lib/loader/fetch.cpp", "const char* s = \"static FaultLog\";", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.line);
        const fs::path victim = root / c.file;
        ASSERT_TRUE(fs::exists(victim));
        const auto bytes = zwtest::read_file(victim);
        const std::string text(bytes.begin(), bytes.end());
        const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        zwtest::write_file(victim, text + c.line + "\n");
        const zwtest::RunResult r = seams();
        // Written back before the verdict is looked at, since the passing cases leave the loop
        // body early through continue.
        zwtest::write_file(victim, text);
        // Looks at the first character, because comparing the pointer with "" would compare
        // addresses and not text.
        if (*c.verdict == '\0') {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The message has to carry file, line and verdict: a mutex planted after 120 lines of
        // fetch.cpp must show as lib/loader/fetch.cpp:121: a bare standard mutex.
        EXPECT_NE(r.out.find(std::string(c.file) + ":" + std::to_string(lines + 1) + ": " + c.verdict), std::string::npos)
            << r.out;
    }
}

}  // namespace
