// The world object without a host, as a script drives it: the method table,
// the flat studio region (read back with Python's struct), its refusals,
// publications and their revisions, cars and trains across publications,
// the stage lines, the far ground and its getters, credits, packs and the
// model documents, the setters and the threads.
#include <dirent.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/far_ground.hpp"
#include "map/road_map.hpp"
#include "model/building.hpp"
#include "native/client_engine.hpp"
#include "native/client_share.hpp"
#include "testing/test_support.hpp"
#include "viewer/native/zmb_world_fixture.hpp"

namespace {

using godot::Variant;
using zwtest::WorldTest;

// Reads the four bytes as they lie in memory; memcpy works at an unaligned offset too. A blob too
// short for the field gives 0, so a missing header fails the comparison with a revision of 1 or
// more instead of reading past the end.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A region with a main road crossed by a railway line, so that the traffic
// and the trains have something to build.
std::shared_ptr<const kvo::WorldPatch> road_region() {
    auto p = std::make_shared<kvo::WorldPatch>();
    p->size = 65;
    p->step = 4.0;
    // One height per grid point, size * size of them; any other count would not fit the declared
    // grid.
    p->down.assign(65 * 65, 0.0);
    auto roads = std::make_shared<kvo::RoadMap>();
    kvo::RoadLine road;
    road.road_class = 8;
    road.width = 8.0f;
    // The points are flat pairs: this road runs through (-100, 0), (0, 0) and (100, 0), and the
    // railway below from (0, -100) to (0, 100), so the two meet at the origin and nowhere else.
    road.points = {-100.0f, 0.0f, 0.0f, 0.0f, 100.0f, 0.0f};
    kvo::RoadLine rail;
    rail.road_class = 4;
    rail.width = 1.5f;
    rail.points = {0.0f, -100.0f, 0.0f, 100.0f};
    roads->lines = {road, rail};
    p->roads = roads;
    return p;
}

// The thread ids of the process.
std::set<int> threads_now() {
    // Linux lists one directory per running thread here. If the directory cannot be opened the set
    // stays empty, which fails the tests that expect new threads but satisfies those that expect
    // none.
    std::set<int> ids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            // Skips the "." and ".." entries, which atoi would turn into the id 0.
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        }
        ::closedir(d);
    }
    return ids;
}

// The ids in `b` that are not in `a`.
std::set<int> added(const std::set<int>& a, const std::set<int>& b) {
    std::set<int> out;
    for (int id : b) {
        if (!a.count(id)) out.insert(id);
    }
    return out;
}

// Takes one fresh snapshot and asks whether at least one of the ids is still in it; an empty set
// gives false.
bool any_alive(const std::set<int>& ids) {
    const std::set<int> now = threads_now();
    for (int id : ids) {
        if (now.count(id)) return true;
    }
    return false;
}

TEST_F(WorldTest, RegistersItsMethodsInTableOrderWithoutDefaults) {
    const auto cls = engine.class_record("ZmbWorld");
    EXPECT_TRUE(cls.ref_counted);
    EXPECT_EQ(cls.base, "RefCounted");
    std::vector<std::string> names;
    for (const auto& m : cls.methods) {
        names.push_back(m.name);
        EXPECT_TRUE(m.defaults.empty()) << m.name;
    }
    // Compared as a vector, so the order counts as well as the names: a method added, dropped or
    // moved in the table has to be changed here too.
    const std::vector<std::string> expected = {
        "open", "is_available", "attach_host", "is_remote", "set_place", "set_position", "set_options",
        "set_draw_radius", "get_rev", "get_place_rev", "get_stage", "get_progress", "has_failed", "get_credits",
        "get_credit_list", "is_ready", "get_home_alt", "get_status", "terrain", "get_far_rev", "far_info",
        "far_heights", "far_cover", "far_climate", "far_built", "far_boxes", "roads", "buildings", "tree_models",
        "rock_models", "forget_levels", "horizon_build", "terrain_mesh", "road_decks", "rocks_near", "ground",
        "set_flat", "trees_near", "lone_trees", "props_near", "building_details", "traffic_step", "traffic_near",
        "traffic_parts", "trains_step", "trains_counts", "trains_stats", "traffic_stats", "houses_near",
        "sun_shade", "clear_share", "take_solids", "restart_solids", "stop_solids"};
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(cls.signals.empty());
    EXPECT_TRUE(cls.properties.empty());
    const auto* flat = cls.method("set_flat");
    ASSERT_TRUE(flat);
    ASSERT_EQ(flat->arguments.size(), 4u);
    // Argument 2 is left out because it is the step, which the calls pass as a fraction such as
    // 2.0.
    EXPECT_TRUE(flat->arguments[0].int32 && flat->arguments[1].int32 && flat->arguments[3].int32);
    EXPECT_FALSE(flat->is_const);
    const auto* pos = cls.method("set_position");
    ASSERT_TRUE(pos);
    std::vector<std::string> args;
    for (const auto& a : pos->arguments) args.push_back(a.name);
    EXPECT_EQ(args, (std::vector<std::string>{"n", "e", "d", "reach"}));
    EXPECT_TRUE(cls.method("get_rev")->is_const);
    EXPECT_FALSE(cls.method("take_solids")->is_const);
}

// Before open and before any publication the getters must still answer: byte and float arrays come
// back empty, the revision is 0 and the status is blank. Scripts can therefore ask at any time and
// test the size.
TEST_F(WorldTest, FreshObjectAnswersEmpty) {
    Variant w = make_world();
    EXPECT_EQ(engine.call(w, "is_available"), Variant(true));
    EXPECT_EQ(engine.call(w, "is_remote"), Variant(true));
    EXPECT_EQ(rev(w), 0);
    EXPECT_EQ(engine.call(w, "is_ready"), Variant(false));
    EXPECT_EQ(status(w), "");
    EXPECT_EQ(godot::PackedByteArray(engine.call(w, "terrain")).size(), 0);
    EXPECT_EQ(godot::PackedByteArray(engine.call(w, "roads")).size(), 0);
    EXPECT_EQ(godot::PackedByteArray(engine.call(w, "buildings", {1})).size(), 0);
    EXPECT_TRUE(godot::Dictionary(engine.call(w, "far_info")).is_empty());
    EXPECT_EQ(godot::PackedFloat32Array(engine.call(w, "far_heights")).size(), 0);
    EXPECT_EQ(godot::PackedByteArray(engine.call(w, "far_built")).size(), 0);
    EXPECT_EQ(godot::PackedFloat32Array(engine.call(w, "far_boxes")).size(), 0);
    EXPECT_EQ(kvo::engine_glue::to_utf8(godot::String(engine.call(w, "get_credits"))),
              "\u00a9 OpenStreetMap contributors");
    EXPECT_EQ(godot::PackedStringArray(engine.call(w, "take_solids")).size(), 0);
}

TEST_F(WorldTest, SetFlatPublishesTheStudioRegion) {
    Variant w = make_world();
    // The arguments are the cover value, the points per side, the step and the zone value. The
    // script below finds them again as a cover of 20 everywhere, n = 33, step 2.0 and zone bytes
    // of 5.
    engine.call(w, "set_flat", {20, 33, 2.0, 5});
    EXPECT_EQ(rev(w), 1);
    EXPECT_EQ(int64_t(engine.call(w, "get_place_rev")), 1);
    EXPECT_EQ(engine.call(w, "is_ready"), Variant(true));
    EXPECT_EQ(status(w), "studio");
    const auto dir = zwtest::temp_dir("zmb_world_flat");
    // Saved before the second set_flat, because terrain returns the blob of the latest
    // publication.
    zwtest::write_file(dir / "zones.zmbt", bytes(engine.call(w, "terrain")));
    engine.call(w, "set_flat", {20, 33, 2.0, 0});
    EXPECT_EQ(rev(w), 2);
    EXPECT_EQ(int64_t(engine.call(w, "get_place_rev")), 2);
    zwtest::write_file(dir / "plain.zmbt", bytes(engine.call(w, "terrain")));

    // The "<" formats read little-endian without padding. The header takes 16 bytes and the origin
    // and step 20, so the heights start at 36; 33 * 33 floats end at 4392 and the cover bytes at
    // 5481. What follows is the zone tail: a spacing of 16 points gives 32 / 16 + 1 = 3 zones per
    // side, hence nine bytes. With zone 0 the tail is absent and the flags drop from 5 to 1.
    const char* py = R"PY(
import struct, sys
def read(path):
    data = open(path, 'rb').read()
    magic, version, flags, value, n = struct.unpack_from('<4sHHiI', data, 0)
    n0, e0, step = struct.unpack_from('<ddf', data, 16)
    assert magic == b'ZMBT' and version == 2 and n == 33, (magic, version, n)
    assert (n0, e0, step) == (0.0, 0.0, 2.0), (n0, e0, step)
    heights = struct.unpack_from('<%df' % (n * n), data, 36)
    assert all(h == 0.0 for h in heights)
    off = 36 + 4 * n * n
    cover = data[off:off + n * n]
    assert len(cover) == n * n and set(cover) == {20}
    return flags, value, data[off + n * n:]
flags, value, rest = read(sys.argv[1])
assert (flags, value) == (5, 1), (flags, value)
(every,) = struct.unpack_from('<I', rest, 0)
assert every == 16 and rest[4:] == bytes([5] * 9), rest
flags, value, rest = read(sys.argv[2])
assert (flags, value, rest) == (1, 2, b''), (flags, value, rest)
print('ok')
)PY";
    const auto r = zwtest::run_python(py, {(dir / "zones.zmbt").string(), (dir / "plain.zmbt").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
}

TEST_F(WorldTest, SetFlatRefusesUnusableArgumentsIntoTheStatus) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string grid = "terrain patch: need size >= 2, step > 0 and size*size heights";
    // The first four cases break the grid rule, one by its size and three by the step. NaN needs
    // its own case because a check written as step <= 0 would let it through. The last has a valid
    // step and fails on the upper size limit, which has its own text.
    const struct {
        int size;
        double step;
        std::string text;
    } cases[] = {{1, 2.0, grid}, {33, 0.0, grid}, {33, -1.0, grid}, {33, nan, grid},
                 {100000, 2.0, "flat region: size above 4097"}};
    Variant w = make_world();
    for (const auto& c : cases) {
        // All cases run on the same object, so the checks also show that a refused call leaves the
        // revision at 0 and the world not ready for the next one.
        engine.call(w, "set_flat", {20, c.size, c.step, 0});
        EXPECT_EQ(status(w), c.text) << c.size << " " << c.step;
        EXPECT_EQ(rev(w), 0);
        EXPECT_EQ(engine.call(w, "is_ready"), Variant(false));
    }
    // The refusal is reported through the status text alone; nothing goes to the engine's
    // warnings.
    EXPECT_TRUE(engine.take_warnings().empty());
}

TEST_F(WorldTest, PublicationsCountRevisionsIntoEveryBlob) {
    Variant w = make_world();
    kvo::ZmbWorld* world = world_of(w);
    const auto region = road_region();
    world->publish(region, nullptr, true, 12.5, "first");
    // The third argument tells whether the region is a new place. Here it is false, so the
    // revision goes on to 2 while the place revision stays at 1.
    world->publish(region, nullptr, false, 12.5, "again");
    EXPECT_EQ(rev(w), 2);
    EXPECT_EQ(int64_t(engine.call(w, "get_place_rev")), 1);
    EXPECT_EQ(status(w), "again");
    EXPECT_EQ(double(engine.call(w, "get_home_alt")), 12.5);
    const auto terrain = bytes(engine.call(w, "terrain"));
    // Offset 8 holds the revision, after four bytes of magic and two 16-bit fields. Terrain, roads
    // and each building part must carry the same number, so that a reader can tell they belong to
    // one publication.
    EXPECT_EQ(u32_at(terrain, 8), 2u);
    EXPECT_EQ(u32_at(bytes(engine.call(w, "roads")), 8), 2u);
    for (int part : {0, 1, 2}) EXPECT_EQ(u32_at(bytes(engine.call(w, "buildings", {part})), 8), 2u) << part;
    // The part is clamped to the three packs.
    EXPECT_EQ(bytes(engine.call(w, "buildings", {-4})), world->packs[0]);
    EXPECT_EQ(bytes(engine.call(w, "buildings", {9})), world->packs[2]);
    // The fields below are shared with the publishing side and are read under the mutex that
    // guards them.
    std::lock_guard lock(world->world_mutex);
    // Compares pointers: the world holds the very region it was given, not a copy.
    EXPECT_EQ(world->patch, region);
    EXPECT_EQ(world->held_region, region);
    EXPECT_EQ(world->pack_buildings, 0);
}

TEST_F(WorldTest, FlatRegionKeepsTheCarsAndTrains) {
    Variant w = make_world();
    kvo::ZmbWorld* world = world_of(w);
    world->publish(road_region(), nullptr, true, 0.0, "roads");
    // The counts are read inside the callback, which receives the cars by reference, and only the
    // two numbers leave it. The trains are read the same way.
    const auto car_sizes = [&] {
        return world->vehicles.with_cars(
            [](const kvo::RoadTraffic& cars) { return std::pair(cars.lanes.size(), cars.lane_crossings.size()); });
    };
    const auto train_sizes = [&] {
        return world->vehicles.with_trains(
            [](const kvo::RailTraffic& trains) { return std::pair(trains.tracks.size(), trains.crossings.size()); });
    };
    const auto cars = car_sizes();
    const auto trains = train_sizes();
    // Without these checks the comparisons after set_flat would also pass if no lanes or tracks
    // had been built at all.
    ASSERT_GT(cars.first, 0u);
    ASSERT_GT(trains.first, 0u);
    // The single crossing is the origin, where the railway meets the road.
    EXPECT_EQ(trains.second, 1u);
    // The flat region counts as a publication, so the revision reaches 2, yet the lanes, tracks
    // and crossings built from the earlier roads must keep their counts.
    engine.call(w, "set_flat", {20, 33, 2.0, 0});
    EXPECT_EQ(rev(w), 2);
    EXPECT_EQ(car_sizes(), cars);
    EXPECT_EQ(train_sizes(), trains);
}

// Run as a child with KVO_TIMING set (see the next test).
TEST_F(WorldTest, TimingChild) {
    // In an ordinary run of the whole program the variable is not set and the test is skipped; the
    // parent test sets it for the child.
    if (!std::getenv("ZW_WORLD_TIMING_CHILD")) GTEST_SKIP() << "runs as a child of PublishWritesTwoStageLines";
    Variant w = make_world();
    world_of(w)->publish(road_region(), nullptr, true, 0.0, "roads");
    engine.call(w, "set_flat", {20, 33, 2.0, 0});
}

TEST_F(WorldTest, PublishWritesTwoStageLines) {
    // The program runs itself again with only the child test selected. The variables go into the
    // child's environment, so timing is on from its start and its output does not mix with that of
    // the other tests.
    const auto r = zwtest::run({zwtest::self_path().string(), "--gtest_filter=WorldTest.TimingChild"}, {},
                               {"KVO_TIMING=1", "ZW_WORLD_TIMING_CHILD=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> publish_lines;
    std::size_t at = 0;
    // Cuts the error output into lines and keeps the stage lines, since other output may stand
    // between them. A last line without a newline is still taken before the loop ends.
    while (at < r.err.size()) {
        const std::size_t end = r.err.find('\n', at);
        const std::string line = r.err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find("publish: ") != std::string::npos) publish_lines.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // Two publications with two stages each make four lines. The flat region writes its traffic
    // line as well, even though it leaves the cars and trains as they are.
    ASSERT_EQ(publish_lines.size(), 4u) << r.err;
    for (int i = 0; i < 4; ++i) {
        // Even indexes are the packs and odd ones the traffic, so the order of the stages within a
        // publication is checked too.
        const char* stage = i % 2 == 0 ? "publish: packs for drawing" : "publish: traffic and trains";
        EXPECT_NE(publish_lines[i].find(stage), std::string::npos) << publish_lines[i];
    }
}

TEST_F(WorldTest, ConcurrentPublicationsNeverShareARevision) {
    Variant w = make_world();
    kvo::ZmbWorld* world = world_of(w);
    constexpr int kEach = 12;
    std::atomic<bool> torn{false};
    std::atomic<bool> done{false};
    // Watches every commit: the blob always carries the revision committed with it.
    std::thread watcher([&] {
        // Takes the mutex anew on each pass, so that the publishers can commit in between.
        // Revision and blob are read under one lock; read separately, they could come from two
        // different commits and look torn without being so.
        while (!done) {
            std::lock_guard lock(world->world_mutex);
            // Revision 0 is passed over because there is no blob before the first commit.
            if (world->rev > 0 && u32_at(world->terrain_bytes, 8) != world->rev) torn = true;
        }
    });
    std::thread other([&] {
        auto region = road_region();
        for (int i = 0; i < kEach; ++i) world->publish(region, nullptr, false, 0.0, "thread");
    });
    for (int i = 0; i < kEach; ++i) engine.call(w, "set_flat", {20, 33, 2.0, 0});
    // The order matters: the watcher is told to stop only after both publishers have finished, so
    // it can look on during all their commits, and it is joined before its result is read.
    other.join();
    done = true;
    watcher.join();
    EXPECT_FALSE(torn);
    // Both sides publish 12 times, so the count must reach 24. Two publications that took the same
    // number would leave it lower.
    EXPECT_EQ(rev(w), 2 * kEach);
    // Only the 12 set_flat calls name a new place; the other thread passes false.
    EXPECT_EQ(int64_t(engine.call(w, "get_place_rev")), kEach);
    EXPECT_EQ(u32_at(bytes(engine.call(w, "terrain")), 8), std::uint32_t(2 * kEach));
}

TEST_F(WorldTest, FarGroundFailureAppendsToTheStatus) {
    Variant w = make_world();
    kvo::ZmbWorld* world = world_of(w);
    engine.call(w, "set_flat", {20, 33, 2.0, 0});
    // An empty input cannot give a far ground. The failure must leave the region's own status in
    // front and add its reason after it, with no far revision counted.
    world->publish_far_ground({}, -6, -6);
    const std::string s = status(w);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix;
    // the size check then makes sure that a reason follows it.
    EXPECT_EQ(s.rfind("studio; far ground: ", 0), 0u) << s;
    EXPECT_GT(s.size(), std::string("studio; far ground: ").size());
    EXPECT_EQ(int64_t(engine.call(w, "get_far_rev")), 0);
    EXPECT_TRUE(godot::Dictionary(engine.call(w, "far_info")).is_empty());
}

TEST_F(WorldTest, FarGroundGettersConvertThePublishedGround) {
    Variant w = make_world();
    kvo::ZmbWorld* world = world_of(w);
    auto far = std::make_shared<kvo::FarGround>();
    // The ground is put in by hand so that the getters can be tested without building one. The
    // sizes fit together: one climate value for every 16 steps of 768 gives 768 / 16 + 1 = 49 per
    // side, and a chunk of 3840 is 64 steps of 60.
    far->i0 = -6;
    far->j0 = 5;
    far->size = 769;
    far->heights.assign(769 * 769, 1.5f);
    far->cover.assign(769 * 769, 30);
    far->climate.assign(49 * 49, 7);
    // The three layers get the values 1, 2 and 3, so that the order in which far_built weaves them
    // together can be seen.
    for (int p = 0; p < 3; ++p) far->built[p].assign(769 * 769, static_cast<std::uint8_t>(p + 1));
    far->boxes.push_back({100.0f, -200.0f, 3.5f, 4, 8, 40, 128, 9});
    far->valid = true;
    {
        std::lock_guard lock(world->world_mutex);
        world->far_ground = far;
    }
    const godot::Dictionary info = engine.call(w, "far_info");
    const std::vector<std::string> keys = {"i0", "j0", "size", "step", "chunk", "climate_size", "climate_every"};
    ASSERT_EQ(info.size(), 7);
    const godot::Array got_keys = info.keys();
    // The order of the keys is checked as well, not just their presence.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(got_keys[i], Variant(keys[i].c_str()));
    EXPECT_EQ(info["i0"], Variant(-6));
    EXPECT_EQ(info["j0"], Variant(5));
    EXPECT_EQ(info["size"], Variant(769));
    EXPECT_EQ(info["step"], Variant(60.0));
    EXPECT_EQ(info["chunk"], Variant(3840.0));
    EXPECT_EQ(info["climate_size"], Variant(49));
    EXPECT_EQ(info["climate_every"], Variant(16));
    EXPECT_EQ(godot::PackedByteArray(engine.call(w, "far_climate")).size(), 49 * 49);
    EXPECT_EQ(godot::PackedFloat32Array(engine.call(w, "far_heights")).size(), 769 * 769);
    EXPECT_EQ(godot::PackedByteArray(engine.call(w, "far_cover")).size(), 769 * 769);
    const auto built = bytes(engine.call(w, "far_built"));
    ASSERT_EQ(built.size(), 3u * 769 * 769);
    // The layers come out interleaved, three bytes per point, so the first two points read 1, 2,
    // 3, 1, 2, 3.
    EXPECT_EQ((std::vector<std::uint8_t>(built.begin(), built.begin() + 6)), (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3}));
    const godot::PackedFloat32Array boxes = engine.call(w, "far_boxes");
    ASSERT_EQ(boxes.size(), 8);
    // From the stored box {100, -200, 3.5, 4, 8, 40, 128, 9}: the position becomes (second,
    // -third, -first), which is the engine's axes with y up. The three extents are quarter units,
    // so 4, 8 and 40 give 1, 2 and 10. The angle 128 gives pi / 2, which fits 256 steps to a half
    // turn, and the last value passes through unchanged.
    const float expected[8] = {-200.0f, -3.5f, -100.0f, 1.0f, 2.0f, 10.0f, static_cast<float>(M_PI / 2), 9.0f};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(boxes[i], expected[i]) << i;

    // A built-up list of another length gives nothing; so does a climate grid of another size.
    auto odd = std::make_shared<kvo::FarGround>(*far);
    odd->built[2].pop_back();
    odd->climate.pop_back();
    {
        std::lock_guard lock(world->world_mutex);
        world->far_ground = odd;
    }
    EXPECT_EQ(godot::PackedByteArray(engine.call(w, "far_built")).size(), 0);
    EXPECT_EQ(godot::PackedByteArray(engine.call(w, "far_climate")).size(), 0);
    // The rest of the description still answers; a climate size of 0 tells the reader that there
    // is no climate grid.
    EXPECT_EQ(godot::Dictionary(engine.call(w, "far_info"))["climate_size"], Variant(0));
}

TEST_F(WorldTest, CreditsJoinTheSessionTextsOnce) {
    Variant w = make_world();
    // The repeated "A" and the empty text are dropped, and so is "map", which is already part of
    // "map data".
    kvo::client_share().local_welcome({"A", "B", "A", "", "map data", "map"}, {"l1"});
    EXPECT_EQ(kvo::engine_glue::to_utf8(godot::String(engine.call(w, "get_credits"))), "A \u00b7 B \u00b7 map data");
    kvo::client_share().local_welcome({"Heights", "Roads"}, {"public domain"});
    // Texts and licenses are paired by position. With two texts and one license the second entry
    // gets an empty license, not a missing key.
    const godot::Array list = engine.call(w, "get_credit_list");
    ASSERT_EQ(list.size(), 2);
    const godot::Dictionary second = list[1];
    EXPECT_EQ(second.keys()[0], Variant("text"));
    EXPECT_EQ(second["text"], Variant("Roads"));
    EXPECT_EQ(second["license"], Variant(""));
    EXPECT_EQ(godot::Dictionary(list[0])["license"], Variant("public domain"));

    // Without session credits: the map line, longer when packs gave buildings.
    kvo::client_share().local_welcome({}, {});
    EXPECT_EQ(kvo::engine_glue::to_utf8(godot::String(engine.call(w, "get_credits"))),
              "\u00a9 OpenStreetMap contributors");
    // Two of the region's three buildings come from building packs.
    auto region = std::make_shared<kvo::WorldPatch>(*road_region());
    std::vector<kvo::Building> three;
    for (int i = 0; i < 3; ++i) {
        kvo::Building b;
        auto fp = std::make_shared<kvo::Footprint>();
        // The outlines are squares of 10 by 10 that start at 0, 20 and 40, so they do not touch.
        const float n = 20.0f * i;
        fp->rings = {{n, 10, n, 20, n + 10, 20, n + 10, 10}};
        // The bounds come from the rings, so they are updated after the rings are set.
        fp->update_bounds();
        b.outline = fp;
        b.height = 8;
        b.imported = i < 2;
        three.push_back(b);
    }
    region->set_buildings(std::move(three));
    kvo::ZmbWorld* world = world_of(w);
    world->publish(region, nullptr, true, 0.0, "buildings");
    {
        std::lock_guard lock(world->world_mutex);
        EXPECT_EQ(world->pack_buildings, 2);
    }
    EXPECT_EQ(kvo::engine_glue::to_utf8(godot::String(engine.call(w, "get_credits"))),
              "\u00a9 OpenStreetMap contributors \u00b7 buildings: Microsoft, ODbL");
}

TEST_F(WorldTest, ModelDocumentsParse) {
    Variant w = make_world();
    // A fresh world is enough here: the models do not depend on a published region. A broken
    // document makes parse throw, which fails the test.
    const auto trees = nlohmann::json::parse(kvo::engine_glue::to_utf8(godot::String(engine.call(w, "tree_models"))));
    const auto rocks = nlohmann::json::parse(kvo::engine_glue::to_utf8(godot::String(engine.call(w, "rock_models"))));
    EXPECT_EQ(trees["format"], "zembrat/trees");
    EXPECT_EQ(rocks["format"], "zembrat/rocks");
}

TEST_F(WorldTest, SettersSteerTheLoader) {
    Variant w = make_world();
    kvo::ZmbWorld* world = world_of(w);
    // Reads the request and clears it in one locked step, so each check sees only what was asked
    // for since the one before.
    auto republish = [&] {
        std::lock_guard lock(world->world_mutex);
        return std::exchange(world->republish, false);
    };
    // Without a host set_place does nothing.
    engine.call(w, "set_place", {47.0, 8.0});
    EXPECT_EQ(status(w), "");
    EXPECT_FALSE(world->place_set);

    // The half unit above 2600 is not taken over, while 2602.0 below is stored as given.
    engine.call(w, "set_draw_radius", {2600.5});
    EXPECT_EQ(world->draw_radius, 2600.0);
    engine.call(w, "set_draw_radius", {2602.0});
    EXPECT_EQ(world->draw_radius, 2602.0);
    EXPECT_FALSE(republish());  // nothing published yet
    // From here on there is a published region, so a changed radius has something to redraw and
    // asks for a republish.
    engine.call(w, "set_flat", {20, 33, 2.0, 0});
    engine.call(w, "set_draw_radius", {2700.0});
    EXPECT_TRUE(republish());

    // The trees and houses values are stored without a republish. Only the next call, which turns
    // the third option from true to false, asks for one.
    engine.call(w, "set_options", {7, false, true});
    EXPECT_FALSE(republish());
    EXPECT_EQ(world->trees, 7);
    EXPECT_FALSE(world->houses);
    engine.call(w, "set_options", {7, false, false});
    EXPECT_TRUE(republish());

    const double nan = std::numeric_limits<double>::quiet_NaN();
    engine.call(w, "set_position", {10.0, 20.0, -3.0, 80.0});
    // One NaN refuses the whole call: the reach stays at 80 although the 60 passed here is valid
    // in itself.
    engine.call(w, "set_position", {nan, 0.0, 0.0, 60.0});
    EXPECT_TRUE(world->has_position);
    EXPECT_EQ(world->pos_n, 10.0);
    EXPECT_EQ(world->reach, 80.0);
}

TEST_F(WorldTest, OpenTwiceKeepsOneThreadOfEachAndNothingLoadsWithout) {
    // Other tests' threads may come and go meanwhile: only the ids that
    // open adds are looked at.
    const std::set<int> before = threads_now();
    // Declared outside the block so that the ids outlive the world and can be checked after it is
    // gone.
    std::set<int> second;
    {
        Variant w = make_world();
        // Gives a thread started by the constructor time to show up; there must be none until open
        // is called.
        idle(0.2);
        EXPECT_TRUE(added(before, threads_now()).empty());
        engine.call(w, "open", {""});
        const std::set<int> first = added(before, threads_now());
        EXPECT_EQ(first.size(), 2u);
        engine.call(w, "open", {""});
        // The first pair must be gone as soon as the second open returns, so open has to wait for
        // the old threads to end and not just tell them to stop.
        EXPECT_FALSE(any_alive(first));
        second = added(before, threads_now());
        EXPECT_EQ(second.size(), 2u);
        // Dropped while both threads wait.
    }
    // Dropping the last reference at the end of the block must likewise end both threads before it
    // returns, or they would go on using a destroyed world.
    EXPECT_FALSE(any_alive(second));
}

}  // namespace
