#pragma once
// What the world object's tests share: an engine with ZmbWorld, ZmbHost and
// ZmbClient registered, access to the C++ object behind a script's value,
// and a scratch data root with the small level directory for local hosts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/ZmbWorld.hpp"
#include "native/client_engine.hpp"
#include "viewer/native/client_fixture.hpp"

namespace zwtest {

class WorldTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        engine.register_class<kvo::ZmbWorld>();
    }

    godot::Variant make_world() { return engine.create("ZmbWorld"); }
    kvo::ZmbWorld* world_of(const godot::Variant& v) {
        return godot::Object::cast_to<kvo::ZmbWorld>(kvo::engine_harness::Engine::object_of(v));
    }
    int64_t rev(const godot::Variant& w) { return int64_t(engine.call(w, "get_rev")); }
    std::string status(const godot::Variant& w) {
        return kvo::engine_glue::to_utf8(godot::String(engine.call(w, "get_status")));
    }
    std::vector<std::uint8_t> bytes(const godot::Variant& v) {
        const godot::PackedByteArray a = v;
        return std::vector<std::uint8_t>(a.ptr(), a.ptr() + a.size());
    }
    // Waits on the main thread (frames of 1/60 s) until done() holds; gives
    // up only after minutes, so a loaded machine changes how long a test
    // takes, never its verdict.
    bool wait_for(const std::function<bool()>& done, double timeout_s = 300.0) {
        return engine.run_until(done, timeout_s);
    }
    // Lets the world's threads run several cycles.
    void idle(double seconds = 0.4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    }
    std::shared_ptr<const std::vector<kvo::SolidObject>> near_solids(const godot::Variant& w) {
        kvo::ZmbWorld* world = world_of(w);
        std::lock_guard lock(world->world_mutex);
        return world->near_solids;
    }
};

// A scratch root: the small level directory, an empty catalog, and the
// cache and data homes of the loaders pointed into it.
struct LevelRoot {
    std::filesystem::path dir;
    std::string catalog;
    std::string levels;
    explicit LevelRoot(const std::string& name);
};

// The place of the small level's detail block.
inline constexpr double kLevelLat = 47.3977;
inline constexpr double kLevelLon = 8.5456;

}  // namespace zwtest
