// The world object's query, traffic and drawing methods called by name: the
// whole registered surface, empty answers before a publication, the answers
// on a published region against direct calls of the functions behind them,
// and the traffic-parts task across a fault and the object's destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native/far_horizon.hpp"
#include "native/road_decks.hpp"
#include "native/sun_shade.hpp"
#include "native/terrain_mesh.hpp"
#include "native/world_queries.hpp"
#include "testing/test_support.hpp"
#include "testing/query_region.hpp"
#include "viewer/native/zmb_world_fixture.hpp"

namespace {

using godot::Variant;
using zwtest::WorldTest;
namespace wq = kvo::world_queries;

// Copies a packed array out of a script value so that gtest can compare and print it element by
// element. An empty array gives an empty vector, which the tests use as the sign of no answer.
std::vector<float> floats(const Variant& v) {
    const godot::PackedFloat32Array a = v;
    return std::vector<float>(a.ptr(), a.ptr() + a.size());
}

std::string text(const Variant& v) { return kvo::engine_glue::to_utf8(godot::String(v)); }

// The registered surface: name, argument names (a '#' marks a 32-bit int), const.
struct Signature {
    const char* name;
    std::vector<std::string> args;
    bool is_const;
};

// The order of the rows is part of the check, because the test compares them slot by slot with the
// registration order. A method added to the class needs a row at the same position here, and the
// count of 54 in the test has to follow.
const std::vector<Signature>& table() {
    static const std::vector<Signature> t = {
        {"open", {"providers"}, false},
        {"is_available", {}, true},
        {"attach_host", {"host"}, false},
        {"is_remote", {}, true},
        {"set_place", {"lat", "lon"}, false},
        {"set_position", {"n", "e", "d", "reach"}, false},
        {"set_options", {"trees", "houses", "map"}, false},
        {"set_draw_radius", {"r"}, false},
        {"get_rev", {}, true},
        {"get_place_rev", {}, true},
        {"get_stage", {}, true},
        {"get_progress", {}, true},
        {"has_failed", {}, true},
        {"get_credits", {}, true},
        {"get_credit_list", {}, true},
        {"is_ready", {}, true},
        {"get_home_alt", {}, true},
        {"get_status", {}, true},
        {"terrain", {}, true},
        {"get_far_rev", {}, true},
        {"far_info", {}, true},
        {"far_heights", {}, true},
        {"far_cover", {}, true},
        {"far_climate", {}, true},
        {"far_built", {}, true},
        {"far_boxes", {}, true},
        {"roads", {}, true},
        {"buildings", {"part"}, true},
        {"tree_models", {}, true},
        {"rock_models", {}, true},
        {"forget_levels", {}, false},
        {"horizon_build",
         {"levels_dir", "providers", "lat", "lon", "alt", "n_c", "e_c", "step", "size#", "climate_every#"},
         true},
        {"terrain_mesh", {"down", "size#", "n0", "e0", "step", "chunk#", "lods"}, true},
        {"road_decks", {"x", "z", "r"}, true},
        {"rocks_near", {"x", "z", "lo", "hi", "min_size"}, true},
        {"ground", {"n", "e", "size"}, true},
        {"set_flat", {"cover#", "size#", "step", "climate#"}, false},
        {"trees_near", {"x", "z", "lo", "hi"}, true},
        {"lone_trees", {"x", "z", "side"}, true},
        {"props_near", {"type", "x", "z", "r"}, true},
        {"building_details", {"x", "z", "r"}, true},
        {"traffic_step", {"dt", "x", "z", "r", "near"}, false},
        {"traffic_near", {}, true},
        {"traffic_parts", {"dt", "x", "z", "r", "near", "hi", "styles"}, false},
        {"trains_step", {"dt", "x", "z", "r", "near", "parked"}, false},
        {"trains_counts", {}, true},
        {"trains_stats", {}, false},
        {"traffic_stats", {}, false},
        {"houses_near", {"x", "z", "r"}, true},
        {"sun_shade", {"x", "z", "step", "size", "sun", "trees", "houses"}, true},
        {"clear_share", {"an", "ae", "ad", "bn", "be", "bd"}, true},
        {"take_solids", {}, false},
        {"restart_solids", {}, false},
        {"stop_solids", {}, false},
    };
    return t;
}

TEST_F(WorldTest, RegistersExactlyTheTableSurface) {
    const auto cls = engine.class_record("ZmbWorld");
    ASSERT_EQ(table().size(), 54u);
    // The loop below indexes the registered methods by the table's size, so a different count has
    // to end the test here, before an index runs past the end.
    ASSERT_EQ(cls.methods.size(), table().size());
    for (std::size_t i = 0; i < table().size(); ++i) {
        const auto& want = table()[i];
        const auto& got = cls.methods[i];
        EXPECT_EQ(got.name, want.name) << "slot " << i + 1;
        std::vector<std::string> args;
        // The integer width is folded into the name so that one vector comparison covers both: the
        // arguments of set_flat come out as cover#, size#, step, climate#.
        for (const auto& a : got.arguments) args.push_back(a.name + (a.int32 ? "#" : ""));
        EXPECT_EQ(args, want.args) << want.name;
        EXPECT_EQ(got.is_const, want.is_const) << want.name;
        EXPECT_TRUE(got.defaults.empty()) << want.name;
    }
    EXPECT_TRUE(cls.signals.empty());
    EXPECT_TRUE(cls.properties.empty());
    // The table records only names and 32-bit integers, so the types of two arguments are checked
    // by index: number 4 of sun_shade is sun, and number 6 of terrain_mesh is lods.
    EXPECT_EQ(cls.method("sun_shade")->arguments[4].type, Variant::VECTOR3);
    EXPECT_EQ(cls.method("terrain_mesh")->arguments[6].type, Variant::ARRAY);

    // Every argument must be given.
    Variant w = make_world();
    // Errors left from earlier calls are drained first, so the single error counted below belongs
    // to this call. It gives two of the three arguments of road_decks and gets nil back, as no
    // argument has a default.
    engine.take_errors();
    EXPECT_EQ(engine.call(w, "road_decks", {1.0, 2.0}).get_type(), Variant::NIL);
    EXPECT_EQ(engine.take_errors().size(), 1u);
}

TEST_F(WorldTest, NewMethodsAnswerEmptyBeforeAPublication) {
    Variant w = make_world();
    EXPECT_EQ(text(engine.call(w, "ground", {0.0, 0.0, 9})), "");
    EXPECT_TRUE(floats(engine.call(w, "trees_near", {0.0, 0.0, 0.0, 100.0})).empty());
    EXPECT_TRUE(floats(engine.call(w, "lone_trees", {0.0, 0.0, 50.0})).empty());
    EXPECT_TRUE(floats(engine.call(w, "rocks_near", {0.0, 0.0, 0.0, 100.0, 0.0})).empty());
    EXPECT_TRUE(floats(engine.call(w, "props_near", {0, 0.0, 0.0, 100.0})).empty());
    EXPECT_TRUE(floats(engine.call(w, "houses_near", {0.0, 0.0, 100.0})).empty());
    EXPECT_TRUE(bytes(engine.call(w, "building_details", {0.0, 0.0, 100.0})).empty());
    // With no region nothing can stand in the way, so the empty answer here is a full share of 1.0
    // and not 0.
    EXPECT_EQ(double(engine.call(w, "clear_share", {0.0, 0.0, -5.0, 50.0, 50.0, -5.0})), 1.0);
    EXPECT_TRUE(floats(engine.call(w, "traffic_step", {0.05, 0.0, 0.0, 500.0, 100.0})).empty());
    EXPECT_EQ(engine.call(w, "traffic_near"), Variant(0));
    EXPECT_TRUE(floats(engine.call(w, "trains_step", {0.05, 0.0, 0.0, 500.0, 100.0, false})).empty());
    // Without networks the counts are an empty array, not twelve zeros; the twelve entries appear
    // once trains exist.
    EXPECT_EQ(godot::PackedInt32Array(engine.call(w, "trains_counts")).size(), 0);
    EXPECT_TRUE(bytes(engine.call(w, "sun_shade", {0.0, 0.0, 1.0, 8, godot::Vector3(0.3f, 0.8f, 0.1f), true, true}))
                    .empty());
    // Both keys are present even with nothing to draw, so a script can index deck and walls
    // without testing for them first.
    const godot::Dictionary decks = engine.call(w, "road_decks", {0.0, 0.0, 100.0});
    EXPECT_EQ(decks.size(), 2);
    EXPECT_EQ(godot::PackedFloat32Array(decks["deck"]).size(), 0);
    EXPECT_EQ(godot::PackedFloat32Array(decks["walls"]).size(), 0);
    // The answer has six buckets from the first call on, whether or not there are records to put
    // in them.
    const godot::Array parts = engine.call(w, "traffic_parts", {0.05, 0.0, 0.0, 500.0, 100.0, 50.0, 2});
    EXPECT_EQ(parts.size(), 6);
    // Asking too early is a normal state for a script, so none of the calls above may have
    // reported anything.
    EXPECT_TRUE(engine.take_errors().empty());
    EXPECT_TRUE(engine.take_warnings().empty());
}

TEST_F(WorldTest, QueriesByNameMatchTheirFunctionsOnThePublishedRegion) {
    Variant w = make_world();
    kvo::ZmbWorld* world = world_of(w);
    const auto region = qfx::make_region();
    // The region is published straight from the test, with no host or loader involved, so the
    // queries can be called as soon as this returns.
    world->publish(region.patch, region.terrain, true, 0.0, "queries");
    std::shared_ptr<const kvo::WorldPatch> p;
    std::shared_ptr<const kvo::Terrain> t;
    std::uint32_t revision = 0;
    {
        // Patch, terrain and revision are read under one lock so that they belong to the same
        // publication. The shared pointers also keep this region alive when a second one is
        // published further down.
        std::lock_guard lock(world->world_mutex);
        p = world->patch;
        t = world->terrain_grid;
        revision = static_cast<std::uint32_t>(world->rev);
    }
    ASSERT_TRUE(p && t);

    const std::string g = text(engine.call(w, "ground", {40.0, -30.0, 9}));
    // Each comparison comes with a check that the answer is not empty, because two empty answers
    // would also be equal and would prove nothing.
    EXPECT_FALSE(g.empty());
    EXPECT_EQ(g, wq::ground(p.get(), 40.0, -30.0, 9));
    const auto trees = floats(engine.call(w, "trees_near", {-100.0, -150.0, 0.0, 80.0}));
    EXPECT_FALSE(trees.empty());
    EXPECT_EQ(trees, wq::trees_near(p.get(), t.get(), -100.0, -150.0, 0.0, 80.0));
    const auto lone = floats(engine.call(w, "lone_trees", {-200.0, 100.0, 150.0}));
    const auto rocks = floats(engine.call(w, "rocks_near", {100.0, 100.0, 0.0, 200.0, 0.0}));
    EXPECT_FALSE(lone.empty());
    EXPECT_FALSE(rocks.empty());
    EXPECT_EQ(lone, wq::lone_trees(p.get(), -200.0, 100.0, 150.0));
    EXPECT_EQ(rocks, wq::rocks_near(p.get(), t.get(), 100.0, 100.0, 0.0, 200.0, 0.0));
    const auto props = floats(engine.call(w, "props_near", {1, 30.0, -130.0, 100.0}));
    EXPECT_FALSE(props.empty());
    EXPECT_EQ(props, wq::props_near(p.get(), 1, 30.0, -130.0, 100.0));
    const auto houses = floats(engine.call(w, "houses_near", {150.0, -150.0, 150.0}));
    EXPECT_FALSE(houses.empty());
    EXPECT_EQ(houses, wq::houses_near(p, t.get(), 150.0, -150.0, 150.0));
    const auto details = bytes(engine.call(w, "building_details", {150.0, -150.0, 200.0}));
    EXPECT_FALSE(details.empty());
    // The revision goes into the call as well, so the bytes match only if the world passes on the
    // revision of the region it is holding.
    EXPECT_EQ(details, wq::building_details(p.get(), revision, 150.0, -150.0, 200.0));
    // Into the slope: the terrain blocks part of the way.
    const double share = engine.call(w, "clear_share", {0.0, 0.0, -1.0, 0.0, 200.0, 1.0});
    EXPECT_LT(share, 1.0);
    // The direct call gets no patch, only the terrain. Equal shares therefore mean that the ground
    // alone accounts for the loss on this line, and that the objects of the region add nothing to
    // it.
    EXPECT_EQ(share, wq::clear_share(nullptr, t.get(), 0.0, 0.0, -1.0, 0.0, 200.0, 1.0));


    const godot::Vector3 sun(0.4f, 0.5f, -0.3f);
    const auto shade = bytes(engine.call(w, "sun_shade", {150.0, -150.0, 2.0, 16, sun, true, true}));
    // The expected side widens the components stored in the vector instead of repeating the
    // literals: 0.4f turned into a double is not the double 0.4, and the byte comparison below is
    // exact.
    const auto want_shade = kvo::sun_shade_bytes(kvo::sun_shade_map(
        p, *t, 150.0, -150.0, 2.0, 16, {double(sun.x), double(sun.y), double(sun.z)}, true, true));
    // For size 16 this is 2 * 256 = 512 bytes plus 4 * 64 = 256 bytes, 768 in all; the second term
    // counts a grid of half the side.
    EXPECT_EQ(shade.size(), 2u * 16 * 16 + 4u * 8 * 8);
    EXPECT_EQ(shade, want_shade);
    // A size of 4097 gets an empty answer, and the check at the end of the test shows that it
    // raises no error or warning.
    EXPECT_TRUE(bytes(engine.call(w, "sun_shade", {0.0, 0.0, 1.0, 4097, sun, true, true})).empty());

    // Road decks need a cross slope: the same region tipped 10 % toward the east.
    auto steep = std::make_shared<kvo::WorldPatch>(*region.patch);
    // Half the width of the grid puts east zero at its middle. Down grows by 0.1 per metre east,
    // so a point 50 m east of the middle sinks by 5 m, one 50 m west rises by 5 m, and the middle
    // stays as it was.
    const double half = (qfx::kSize - 1) * qfx::kStep / 2;
    for (int r = 0; r < qfx::kSize; ++r)
        for (int c = 0; c < qfx::kSize; ++c) steep->down[r * qfx::kSize + c] += 0.1 * (-half + c * qfx::kStep);
    // The terrain is built anew from the tipped heights. The region's own terrain still has the
    // old ones and would disagree with the patch published beside it.
    const auto steep_terrain = std::make_shared<const kvo::Terrain>(static_cast<const kvo::TerrainGrid&>(*steep));
    // This replaces the first region in the same world. The pointers p and t still refer to the
    // old one, so the expected decks are computed from the tipped pair.
    world->publish(steep, steep_terrain, false, 0.0, "steep");
    const godot::Dictionary decks = engine.call(w, "road_decks", {150.0, -150.0, 300.0});
    const auto want_decks = kvo::road_deck_triangles(*steep, *steep_terrain, 150.0, -150.0, 300.0);
    EXPECT_FALSE(want_decks.deck.empty());
    EXPECT_EQ(floats(decks["deck"]), want_decks.deck);
    EXPECT_EQ(floats(decks["walls"]), want_decks.walls);
    EXPECT_TRUE(engine.take_errors().empty());
    EXPECT_TRUE(engine.take_warnings().empty());
}

TEST_F(WorldTest, GroundOfAFlatRegionAndTerrainMeshesConvertAsTheirFunctions) {
    Variant w = make_world();
    // A flat region needs no host and no publish call from the test. With 33 heights a side at a
    // step of 2.0 it spans 32 * 2 = 64 m, and its patch can be read as soon as the call returns.
    engine.call(w, "set_flat", {20, 33, 2.0, 0});
    kvo::ZmbWorld* world = world_of(w);
    std::shared_ptr<const kvo::WorldPatch> p;
    {
        std::lock_guard lock(world->world_mutex);
        p = world->patch;
    }
    EXPECT_EQ(text(engine.call(w, "ground", {0.0, 0.0, 5})), wq::ground(p.get(), 0.0, 0.0, 5));

    // 9 x 9 heights, chunk 4; a malformed lods entry is skipped.
    godot::PackedFloat32Array down;
    std::vector<float> plain;
    // Down grows by 0.25 per column and falls by 0.1 per row: entry 10 is row 1, column 1 and gets
    // 0.25 - 0.1 = 0.15. The slope in both directions keeps the normals from all being vertical.
    for (int i = 0; i < 81; ++i) plain.push_back(0.25f * float(i % 9) - 0.1f * float(i / 9));
    for (float v : plain) down.push_back(v);
    godot::Array lods, lod1, lod2, bad;
    lod1.push_back(1);
    lod1.push_back(0.0);
    lod1.push_back(50.0);
    lod2.push_back(2);
    lod2.push_back(50.0);
    lod2.push_back(200.0);
    bad.push_back(1);
    lods.push_back(lod1);
    // The short entry sits between two good ones, so the test can tell skipping it from stopping
    // at it: the second good level must still give its meshes.
    lods.push_back(bad);
    lods.push_back(lod2);
    const godot::Array meshes = engine.call(w, "terrain_mesh", {down, 9, 10.0, -20.0, 2.0, 4, lods});
    const std::vector<kvo::TerrainLod> want_lods = {{1, 0.0f, 50.0f}, {2, 50.0f, 200.0f}};
    const auto want = kvo::terrain_chunk_meshes(plain, 9, 10.0, -20.0, 2.0, 4, want_lods);
    ASSERT_FALSE(want.empty());
    // The meshes are compared by index below, so their order has to match that of the direct call
    // as well as their number.
    ASSERT_EQ(meshes.size(), static_cast<int64_t>(want.size()));
    for (std::size_t m = 0; m < want.size(); ++m) {
        const godot::Dictionary d = meshes[static_cast<int64_t>(m)];
        const godot::Vector3 pos = d["pos"];
        EXPECT_EQ(pos.x, want[m].pos[0]);
        EXPECT_EQ(pos.z, want[m].pos[2]);
        EXPECT_EQ(float(d["begin"]), want[m].begin);
        EXPECT_EQ(float(d["end"]), want[m].end);
        const godot::PackedVector3Array verts = d["verts"], normals = d["normals"];
        // The function returns flat floats and the script gets vectors, so the count of vectors
        // times three must equal the count of floats.
        ASSERT_EQ(std::size_t(verts.size()) * 3, want[m].verts.size());
        ASSERT_EQ(std::size_t(normals.size()) * 3, want[m].normals.size());
        for (int64_t k = 0; k < verts.size(); ++k) {
            // Vertex k starts at float 3k in the flat array. For k = 2 its height is float 7, and
            // the x of its normal is float 6.
            EXPECT_EQ(verts[k].y, want[m].verts[std::size_t(3 * k + 1)]);
            EXPECT_EQ(normals[k].x, want[m].normals[std::size_t(3 * k)]);
        }
        const godot::PackedInt32Array idx = d["idx"];
        EXPECT_EQ(std::vector<std::int32_t>(idx.ptr(), idx.ptr() + idx.size()), want[m].idx);
    }
    // With no levels of detail asked for there is nothing to build, and the answer is an empty
    // array rather than an error.
    EXPECT_EQ(godot::Array(engine.call(w, "terrain_mesh", {down, 9, 10.0, -20.0, 2.0, 4, godot::Array()})).size(), 0);
    // A directory without levels: nothing built.
    const auto empty_dir = zwtest::temp_dir("world-methods-levels");
    EXPECT_TRUE(godot::Dictionary(engine.call(w, "horizon_build", {kvo::engine_glue::from_utf8(empty_dir.string()),
                                                                    godot::String(""), 47.0, 8.0, 0.0, 0.0, 0.0, 60.0, 5, 16}))
                    .is_empty());
    engine.call(w, "forget_levels");
    EXPECT_TRUE(engine.take_errors().empty());
}

TEST_F(WorldTest, CarsAndTrainsByNameMatchADirectlySteppedCopy) {
    Variant w = make_world();
    const auto region = qfx::make_region();
    world_of(w)->publish(region.patch, region.terrain, true, 0.0, "traffic");
    const auto nets = qfx::make_networks(*region.patch, {});
    // The reference gets networks made from the same patch. Stepping carries state from call to
    // call, so both sides must see the same calls, with the same arguments, in the same order.
    kvo::TrafficDraw ref;
    ref.replace_cars(nets.cars);
    ref.replace_trains(nets.trains);
    const kvo::Terrain* t = region.terrain.get();
    for (int frame = 0; frame < 5; ++frame) {
        const auto trains = floats(engine.call(w, "trains_step", {0.05, 100.0, -100.0, 800.0, 150.0, frame == 0}));
        // Only the first frame passes parked as true, and only that frame may come back without
        // trains.
        EXPECT_TRUE(frame == 0 || !trains.empty());
        EXPECT_EQ(trains, ref.trains_step(t, 0.05, 100.0, -100.0, 800.0, 150.0, frame == 0));
        const auto cars = floats(engine.call(w, "traffic_step", {0.05, 100.0, -100.0, 800.0, 150.0}));
        EXPECT_EQ(cars, ref.traffic_step(t, 0.05, 100.0, -100.0, 800.0, 150.0));
        EXPECT_FALSE(cars.empty());
    }
    // This takes no arguments: it reports what the last step left behind, so it has to be read
    // before anything steps the cars again.
    EXPECT_EQ(int64_t(engine.call(w, "traffic_near")), ref.traffic_near());
    const godot::PackedInt32Array counts = engine.call(w, "trains_counts");
    EXPECT_EQ(std::vector<std::int32_t>(counts.ptr(), counts.ptr() + counts.size()), ref.trains_counts());
    EXPECT_EQ(counts.size(), 12);
    EXPECT_EQ(text(engine.call(w, "trains_stats")), ref.trains_stats());
    // The timing differs; the car statistics after it do not.
    const auto tail = [](const std::string& s) { return s.substr(s.find("; ")); };
    EXPECT_EQ(tail(text(engine.call(w, "traffic_stats"))), tail(ref.traffic_stats()));
    // Reading the statistics starts the timing over. No step lies between this call and the one
    // above, so the core time now reads zero.
    EXPECT_EQ(text(engine.call(w, "traffic_stats")).rfind("core 0.000000 us; ", 0), 0u);

    // The first parts call starts the task and gives empty buckets; a later one its records.
    const std::vector<Variant> args = {0.0, 100.0, -100.0, 800.0, 150.0, 50.0, 2};
    godot::Array parts = engine.call(w, "traffic_parts", args);
    ASSERT_EQ(parts.size(), 6);
    for (int64_t i = 0; i < parts.size(); ++i) EXPECT_EQ(godot::PackedFloat32Array(parts[i]).size(), 0);
    std::size_t got = 0;
    ASSERT_TRUE(wait_for([&] {
        parts = engine.call(w, "traffic_parts", args);
        // The sum starts again on every poll, since each call returns a complete set of buckets
        // and not an addition to the last one.
        got = 0;
        for (int64_t i = 0; i < parts.size(); ++i) got += std::size_t(godot::PackedFloat32Array(parts[i]).size());
        return got > 0;
    }));
    // The six buckets together hold as many floats as one plain step returns, so the split into
    // parts neither drops nor repeats a record.
    EXPECT_EQ(got, ref.traffic_step(t, 0.0, 100.0, -100.0, 800.0, 150.0).size());
    EXPECT_TRUE(engine.take_errors().empty());
}

TEST_F(WorldTest, PartsTaskFaultIsOneWarningAndDestructionWaitsForTheTask) {
    const auto region = qfx::make_region();
    const std::vector<Variant> args = {0.05, 100.0, -100.0, 800.0, 150.0, 50.0, 2};
    {
        Variant w = make_world();
        kvo::ZmbWorld* world = world_of(w);
        world->publish(region.patch, region.terrain, true, 0.0, "fault");
        // The hook is set before the first parts call, so the first task already meets it. An
        // exception leaving a thread's function would end the process; here it has to come back as
        // a warning from a call on the main thread.
        world->vehicles.parts_task_hook = [] { throw std::runtime_error("injected"); };
        engine.take_warnings();
        std::vector<std::string> warnings;
        ASSERT_TRUE(wait_for([&] {
            engine.call(w, "traffic_parts", args);
            for (auto& s : engine.take_warnings()) warnings.push_back(s);
            return !warnings.empty();
        }));
        world->vehicles.parts_task_hook = nullptr;
        // Polling stops in the first round that brings a warning, so this checks that the round
        // did not report the fault more than once.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("injected"), std::string::npos) << warnings[0];
        EXPECT_TRUE(engine.take_errors().empty());
    }

    // The flags are declared before the world because the hook refers to them from the task's
    // thread; on every way out of the test the world is then destroyed first.
    std::atomic<bool> entered{false}, release{false}, finished{false};
    Variant w = make_world();
    kvo::ZmbWorld* world = world_of(w);
    world->publish(region.patch, region.terrain, true, 0.0, "held");
    // After the release the hook still sleeps 50 ms before it sets the last flag. A destructor
    // that returned without waiting for the task would be caught with that flag unset.
    world->vehicles.parts_task_hook = [&] {
        entered = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    };
    // Starts the task; the loop after it waits until the task is inside the hook, so the
    // destruction below is sure to meet a running task.
    engine.call(w, "traffic_parts", args);
    while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The release has to come from another thread, since the main thread will be blocked in the
    // destructor by then. It comes after about 100 ms, and the task ends about 50 ms later.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release = true;
    });
    w = Variant();  // the last reference: the world goes now
    // Read right after the destruction, with no wait of its own: the flag can be relied on here
    // only if the destructor held on until the task had ended.
    EXPECT_TRUE(finished.load());
    // The thread refers to a local flag and must be joined before it goes out of scope; destroying
    // a thread that is still joinable ends the process.
    opener.join();
}

}  // namespace
