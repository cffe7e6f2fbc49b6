// The world object in local mode over an in-process host on the small level
// directory, driven through the harness: nothing loads before open, a
// publication that raises, the first world with its revisions (read with
// Python's struct), a position outside every region, a republish, and a host
// restart as a new place; and a host whose catalog has no heights.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/level_fixture.hpp"
#include "native/client_engine.hpp"
#include "testing/test_support.hpp"
#include "viewer/native/zmb_world_fixture.hpp"

namespace zwtest {

LevelRoot::LevelRoot(const std::string& name) : dir(temp_dir(name)) {
    levels = (dir / "levels").string();
    level::build_small_level(levels);
    std::filesystem::create_directories(dir / "data" / "maps");
    catalog = (dir / "data" / "maps" / "providers.json").string();
    write_file(catalog, std::string("{}"));
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
}

}  // namespace zwtest

namespace {

using godot::Variant;
using zwtest::WorldTest;

class LocalWorldTest : public WorldTest {
protected:
    Variant start_host(const Variant& h, const zwtest::LevelRoot& root, bool with_levels = true) {
        if (with_levels) engine.call(h, "set_levels", {root.levels.c_str()});
        return engine.call(h, "start", {"", 0, zwtest::kLevelLat, zwtest::kLevelLon, 0.0, 3, root.catalog.c_str()});
    }
    int64_t place_rev(const Variant& w) { return int64_t(engine.call(w, "get_place_rev")); }
    std::string stage(const Variant& w) { return kvo::engine_glue::to_utf8(godot::String(engine.call(w, "get_stage"))); }
};

TEST_F(LocalWorldTest, PublishesTheHostWorldAndFollowsIt) {
    const zwtest::LevelRoot root("zmb_world_local");
    Variant h = make_host();
    ASSERT_EQ(start_host(h, root), Variant(""));
    Variant w = make_world();
    kvo::ZmbWorld* world = world_of(w);
    // Until the host restarts, assemblies make a region whose height grid
    // the terrain refuses.
    struct Seam {
        std::atomic<bool> refuse{true};
        std::atomic<int> calls{0};
    };
    const auto seam = std::make_shared<Seam>();  // shared: the loader may outlive an early return
    std::atomic<bool>& refuse = seam->refuse;
    std::atomic<int>& assemblies = seam->calls;
    world->assemble = [seam](const kvo::ChunkMap& map, std::int32_t i0, std::int32_t j0, std::string& error) {
        ++seam->calls;
        if (!seam->refuse) return kvo::assemble_chunks(map, i0, j0, error);
        std::optional<kvo::WorldPatch> bad(std::in_place);
        bad->size = 1;
        bad->down = {0.0};
        return bad;
    };

    engine.call(w, "attach_host", {h});
    EXPECT_EQ(engine.call(w, "is_remote"), Variant(false));
    EXPECT_EQ(stage(w), "joining the world");
    engine.call(w, "set_place", {zwtest::kLevelLat, zwtest::kLevelLon});
    EXPECT_EQ(status(w), "loading...");
    // Without open nothing loads.
    idle(0.5);
    EXPECT_EQ(rev(w), 0);
    EXPECT_EQ(stage(w), "joining the world");

    engine.call(w, "open", {""});
    ASSERT_TRUE(wait_for([&] { return status(w).rfind("the world could not be published: ", 0) == 0; }, 60.0))
        << status(w);
    EXPECT_EQ(status(w), "the world could not be published: terrain patch: need size >= 2, step > 0 and size*size heights");
    EXPECT_EQ(rev(w), 0);
    EXPECT_EQ(engine.call(w, "is_ready"), Variant(false));

    // The loader goes on: the world of a restarted host is published.
    ASSERT_EQ(start_host(h, root), Variant(""));
    const int refused = assemblies;
    refuse = false;
    ASSERT_TRUE(wait_for([&] { return engine.call(w, "is_ready") == Variant(true); }, 60.0)) << status(w);
    EXPECT_GE(assemblies, refused + 1);
    const int64_t first = rev(w);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(place_rev(w), 1);
    EXPECT_EQ(status(w).rfind("world: 1 region(s) at (0, 0)", 0), 0u) << status(w);
    EXPECT_NE(status(w).find("; chunks assembled in "), std::string::npos) << status(w);
    EXPECT_NEAR(double(engine.call(w, "get_home_alt")), 200.0, 1e-3);

    const auto dir = zwtest::temp_dir("zmb_world_local_blobs");
    zwtest::write_file(dir / "terrain", bytes(engine.call(w, "terrain")));
    zwtest::write_file(dir / "roads", bytes(engine.call(w, "roads")));
    for (int part : {0, 1, 2})
        zwtest::write_file(dir / ("pack" + std::to_string(part)), bytes(engine.call(w, "buildings", {part})));
    const char* py = R"PY(
import struct, sys
d, rev = sys.argv[1], int(sys.argv[2])
def at8(name, magic, fmt):
    data = open(d + '/' + name, 'rb').read()
    assert data[:4] == magic, (name, data[:4])
    return struct.unpack_from(fmt, data, 8)[0]
assert at8('terrain', b'ZMBT', '<i') == rev
assert at8('roads', b'ZMBR', '<I') == rev
for p in range(3):
    assert at8('pack%d' % p, b'ZMBB', '<I') == rev
print('ok')
)PY";
    const auto r = zwtest::run_python(py, {dir.string(), std::to_string(first)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");

    // A republish of the same chunk set: the next revision, the same place.
    engine.call(w, "set_draw_radius", {2602.0});
    ASSERT_TRUE(wait_for([&] { return rev(w) == first + 1; }));
    EXPECT_EQ(place_rev(w), 1);
    EXPECT_EQ(status(w).rfind("world: ", 0), 0u);
    EXPECT_EQ(status(w).find("chunks assembled"), std::string::npos) << status(w);

    // Far from every region: the world, stage and status stay until the
    // service has built a region there, which is then published in place.
    const std::string held_status = status(w);
    const std::string held_stage = stage(w);
    engine.call(w, "set_position", {500000.0, 0.0, 0.0, 60.0});
    bool kept = true;
    ASSERT_TRUE(wait_for([&] {
        if (rev(w) != first + 1) return true;
        kept = kept && status(w) == held_status && stage(w) == held_stage;
        return false;
    }, 60.0));
    EXPECT_TRUE(kept);
    EXPECT_EQ(rev(w), first + 2);
    EXPECT_EQ(place_rev(w), 1);
    EXPECT_NE(status(w).find("; chunks assembled in "), std::string::npos) << status(w);

    // The same place again does nothing; a restarted host is a new place
    // even though its chunks are the same.
    engine.call(w, "set_position", {0.0, 0.0, 0.0, 60.0});
    engine.call(w, "set_place", {zwtest::kLevelLat + 5e-8, zwtest::kLevelLon});
    EXPECT_EQ(engine.call(w, "is_ready"), Variant(true));
    ASSERT_EQ(start_host(h, root), Variant(""));
    ASSERT_TRUE(wait_for([&] { return place_rev(w) == 2; }, 60.0)) << status(w);
    EXPECT_GT(rev(w), first + 2);

    // set_place resets the position and keeps the reach.
    engine.call(w, "set_position", {10.0, 20.0, 30.0, 77.0});
    engine.call(w, "set_place", {zwtest::kLevelLat + 1e-3, zwtest::kLevelLon});
    {
        std::lock_guard lock(world->world_mutex);
        EXPECT_EQ(world->pos_n, 0.0);
        EXPECT_EQ(world->pos_e, 0.0);
        EXPECT_EQ(world->pos_d, 0.0);
        EXPECT_EQ(world->reach, 77.0);
        EXPECT_FALSE(world->ready);
    }
    w = Variant();
    engine.call(h, "stop");
}

TEST_F(LocalWorldTest, AHostWithoutHeightsFails) {
    const zwtest::LevelRoot root("zmb_world_no_heights");
    Variant h = make_host();
    ASSERT_EQ(start_host(h, root, false), Variant(""));
    Variant w = make_world();
    engine.call(w, "attach_host", {h});
    engine.call(w, "open", {""});
    ASSERT_TRUE(wait_for([&] { return engine.call(w, "has_failed") == Variant(true); }, 30.0));
    EXPECT_EQ(status(w), "no world: no height source in " + root.catalog);
    EXPECT_EQ(engine.call(w, "is_ready"), Variant(false));
    // Stage and progress are the service's.
    std::shared_ptr<kvo::world_service::WorldService> service;
    {
        auto* host = godot::Object::cast_to<kvo::ZmbHost>(engine.object_of(h));
        std::lock_guard lock(host->host_mutex);
        service = host->world;
    }
    ASSERT_TRUE(service);
    EXPECT_EQ(stage(w), service->stage());
    EXPECT_EQ(double(engine.call(w, "get_progress")), service->fraction.load());
    w = Variant();
    engine.call(h, "stop");
}

}  // namespace
