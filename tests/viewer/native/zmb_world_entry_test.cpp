// The built extension library: its one exported entry (nm), loading through
// it in the harness, the classes it registers at the scene level, scripts
// using all three, and the description file beside it (Python's configparser).
#include <dlfcn.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"
#include "viewer/engine/engine_fixture.hpp"

namespace {

using godot::Variant;

class EntryTest : public zwtest::EngineTest {
protected:
    // The library stays mapped after the harness unloads it: the session's
    // feed-thread registry is a process-wide object made once and never
    // freed, which an unmapped copy could no longer reach.
    void SetUp() override { resident_ = ::dlopen(ZW_WORLD_LIBRARY, RTLD_NOW | RTLD_NODELETE); }
    void* resident_ = nullptr;
};

TEST_F(EntryTest, ExportsOnlyItsEntryAsText) {
    ASSERT_TRUE(zwtest::have_program("nm"));
    const auto r = zwtest::run({"nm", "-D", "--defined-only", ZW_WORLD_LIBRARY});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" T zembrat_world_init\n"), std::string::npos) << r.out;
    // Hidden visibility: nothing of the viewer or the libraries under it leaks out.
    EXPECT_EQ(r.out.find("kvo"), std::string::npos);
    EXPECT_EQ(r.out.find("Zmb"), std::string::npos);
}

TEST_F(EntryTest, RegistersTheThreeClassesAtTheSceneLevel) {
    ASSERT_NE(resident_, nullptr) << ::dlerror();
    ASSERT_TRUE(engine.load_extension(ZW_WORLD_LIBRARY, "zembrat_world_init"));
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(engine.minimum_level(), 2);
    const auto classes = engine.classes();
    std::vector<std::string> ours;
    for (const auto& c : classes) {
        if (c.name.rfind("Zmb", 0) != 0) continue;
        ours.push_back(c.name + ":" + c.base + ":" + std::to_string(c.level));
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"ZmbWorld:RefCounted:2", "ZmbHost:RefCounted:2", "ZmbClient:Node:2"}));

    Variant world = engine.create("ZmbWorld");
    Variant host = engine.create("ZmbHost");
    Variant client = engine.create("ZmbClient");
    ASSERT_NE(engine.object_of(world), nullptr);
    ASSERT_NE(engine.object_of(host), nullptr);
    ASSERT_NE(engine.object_of(client), nullptr);
    EXPECT_EQ(engine.call(world, "is_available"), Variant(true));
    engine.call(world, "set_flat", {20, 33, 2.0, 5});
    EXPECT_EQ(engine.call(world, "get_rev"), Variant(1));
    engine.call(world, "attach_host", {host});
    EXPECT_EQ(engine.call(world, "is_remote"), Variant(false));
    EXPECT_EQ(engine.call(host, "is_running"), Variant(false));
    EXPECT_EQ(engine.call(client, "is_open"), Variant(false));
    engine.free(client);
    world = Variant();
    host = Variant();
}

TEST_F(EntryTest, DescriptionFileNamesTheEntryAndTheLibrary) {
    const std::filesystem::path lib(ZW_WORLD_LIBRARY);
    const auto desc = lib.parent_path() / "zembrat_world.gdextension";
    ASSERT_TRUE(std::filesystem::exists(desc));
    const char* py = R"PY(
import configparser, sys
c = configparser.ConfigParser()
assert c.read(sys.argv[1]) == [sys.argv[1]]
unq = lambda v: v.strip().strip('"')
print(unq(c['configuration']['entry_symbol']))
print(unq(c['libraries']['linux.x86_64']))
)PY";
    const auto r = zwtest::run_python(py, {desc.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "zembrat_world_init\n" + lib.filename().string() + "\n");
}

}  // namespace
