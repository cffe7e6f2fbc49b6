// The session host's world questions and solids: one "height" question of
// 1000 points with "objects" over a built and forested region (goal: under
// 200 ms), the same question without a world among 1,000 and 10,000 posed
// solids of another participant (scattered over 1 km, or all within 20 m),
// and the entity-solids update of one subscriber with 1,000 other
// entities in range (goal: under 0.2 ms) with nothing changed, and with
// every entity moved by its owner's pose frame (the frame's handling and relay
// included). Then the heaviest questions a participant can ask: 1,000
// heights with "objects" and 64 rays among the most planes a session holds
// (16 entities of 16 parts of 1,024 planes posed at one point), and 1,000
// heights among one entity of 6 parts of 1,000 planes open upwards: each
// refused once it passes 4 million plane tests (the host thread is held that
// long at most), and the first question after the solids changed, which
// indexes them again. The host runs on one thread; there is no
// multi-threaded variant.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "forested_city.hpp"
#include "host/world_host.hpp"
#include "wire/pose_frame.hpp"
#include "service/patch_query.hpp"

namespace {

namespace wsv = kvo::world_service;
using kvo::world_host::WorldHost;
using nlohmann::json;

std::shared_ptr<wsv::PatchQuery> store() { return benchfix::forested_city_store(); }

const char* kHello = R"({"type":"hello","protocol":"zembrat/world","version":2,"name":"b"})";

void BM_HeightThousandPointsWithObjects(benchmark::State& state) {
    std::uint64_t bytes = 0;
    WorldHost host({}, [&](std::uint64_t, std::string_view b, bool) { bytes += b.size(); }, kvo::SessionEnv{}, nullptr);
    host.world_query = store();
    host.add_participant(1, "local");
    host.on_text(1, kHello);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> pos(-1500, 1500);
    json points = json::array();
    for (int k = 0; k < 1000; ++k) points.push_back({pos(rng), pos(rng)});
    const std::string question = json({{"type", "height"}, {"id", 1}, {"objects", true}, {"points", points}}).dump();
    for (auto _ : state) host.on_text(1, question);
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_HeightThousandPointsWithObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 points among state.range(0) posed boxes, each of the six planes
// and turned, spread over 1 km square (range(1) 0) or within 20 m (1).
void BM_HeightAmongPosedSolids(benchmark::State& state) {
    const int solids = static_cast<int>(state.range(0));
    const double spread = state.range(1) != 0 ? 20.0 : 1000.0;
    WorldHost host({}, [](std::uint64_t, std::string_view, bool) {}, kvo::SessionEnv{}, nullptr);
    for (std::uint64_t c = 1; c <= 2; ++c) {
        host.add_participant(c, "local");
        host.on_text(c, c == 1 ? kHello : R"({"type":"hello","protocol":"zembrat/world","version":2,"name":"a"})");
    }
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> pos(-spread / 2, spread / 2), turn(-1, 1);
    const json box = {{"convexes",
                       {{{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}}}},
                      {"mass_kg", 50}};
    json items = json::array();
    for (int k = 0; k < solids; ++k) {
        double q[4] = {turn(rng), turn(rng), turn(rng), turn(rng)};
        const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        items.push_back({{"name", "box" + std::to_string(k)},
                         {"solid", box},
                         {"pose", {{"pos", {pos(rng), pos(rng), -3.0}}, {"quat", {q[0] / len, q[1] / len, q[2] / len, q[3] / len}}}}});
    }
    host.on_text(2, json({{"type", "spawn"}, {"entities", items}}).dump());
    if (host.entities().size() != static_cast<std::size_t>(solids)) state.SkipWithError("spawn refused");
    json points = json::array();
    for (int k = 0; k < 1000; ++k) points.push_back({pos(rng), pos(rng)});
    const std::string question = json({{"type", "height"}, {"id", 1}, {"objects", true}, {"points", points}}).dump();
    host.on_text(1, question);  // the solids' boxes are made by the first question
    const std::uint64_t before = host.plane_tests();
    for (auto _ : state) host.on_text(1, question);
    state.counters["plane_tests"] =
        static_cast<double>(host.plane_tests() - before) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_HeightAmongPosedSolids)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);

// A solid of `parts` parts of `planes` planes: round pieces about the origin
// (range 0), or cones open upwards that every ray from above meets (1).
json heavy_solid(int parts, int planes, bool open, double shift = 0.0) {
    json convexes = json::array();
    for (int p = 0; p < parts; ++p) {
        json part = json::array();
        for (int k = 0; k < planes; ++k) {
            // Normals spread over a sphere (a cone's over its upper half).
            const double z = open ? 0.2 + 0.8 * (k + 0.5) / planes : 1.0 - 2.0 * (k + 0.5) / planes;
            const double r = std::sqrt(std::max(0.0, 1.0 - z * z)), a = 2.399963 * k + p;
            part.push_back({r * std::cos(a), r * std::sin(a), z, (open ? 0.0 : 1.0 + 0.01 * p) + shift});
        }
        convexes.push_back(std::move(part));
    }
    return {{"convexes", std::move(convexes)}, {"mass_kg", 10}};
}

// range(0): 0 heights among 16 x 16 x 1024 round planes at one point, 1 the
// same with 64 rays, 2 heights among one entity of 6 x 1000 open planes.
// range(1): 1 changes the solids before every question (so it indexes them
// again). Every question is refused at 4 million plane tests.
void BM_HeaviestQuestion(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const bool changed = state.range(1) != 0;
    std::uint64_t refusals = 0;
    WorldHost host({}, [&](std::uint64_t, std::string_view b, bool) { refusals += b.find("\"limit\"") != std::string_view::npos; },
                   kvo::SessionEnv{}, nullptr);
    for (std::uint64_t c = 1; c <= 2; ++c) {
        host.add_participant(c, "local");
        host.on_text(c, c == 1 ? kHello : R"({"type":"hello","protocol":"zembrat/world","version":2,"name":"a"})");
    }
    const int entities = kind == 2 ? 1 : 16;
    const json solid = kind == 2 ? heavy_solid(6, 1000, true) : heavy_solid(16, 1024, false);
    for (int k = 0; k < entities; ++k)
        host.on_text(2, json({{"type", "spawn"},
                              {"entities", {{{"name", "heavy" + std::to_string(k)}, {"solid", solid}, {"pose", {{"pos", {0, 0, -2}}}}}}}})
                            .dump());
    if (host.entities().size() != static_cast<std::size_t>(entities)) state.SkipWithError("spawn refused");
    json question;
    if (kind == 1) {
        json rays = json::array();
        // Across the pieces, each ray through every box.
        for (int k = 0; k < 64; ++k) {
            const double e = 0.05 * (k % 8), d = -2.0 - 0.05 * (k / 8);
            rays.push_back({{-3.0, e, d}, {3.0, e, d}});
        }
        question = {{"type", "raycast"}, {"id", 1}, {"rays", rays}};
    } else {
        json points = json::array();
        for (int k = 0; k < 1000; ++k) points.push_back({0.001 * (k % 30), 0.001 * (k / 30)});
        question = {{"type", "height"}, {"id", 1}, {"objects", true}, {"points", points}};
    }
    const std::string text = question.dump();
    // Every entity's solid moved out by 1 mm and back in turn: each index
    // is dropped, and the session's planes stay as many.
    const json moved = kind == 2 ? heavy_solid(6, 1000, true, 1e-3) : heavy_solid(16, 1024, false, 1e-3);
    std::vector<std::string> change[2];
    for (int k = 1; k <= entities; ++k)
        for (int m = 0; m < 2; ++m)
            change[m].push_back(
                json({{"type", "update"}, {"entities", {{{"entity_id", k}, {"solid", m == 0 ? moved : solid}}}}}).dump());
    host.on_text(1, text);
    const std::uint64_t before = host.plane_tests();
    int round = 0;
    for (auto _ : state) {
        if (changed) {
            state.PauseTiming();
            for (const std::string& u : change[round % 2]) host.on_text(2, u);
            ++round;
            state.ResumeTiming();
        }
        host.on_text(1, text);
    }
    state.counters["plane_tests"] =
        static_cast<double>(host.plane_tests() - before) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["refused"] = static_cast<double>(refusals) / static_cast<double>(state.iterations() + 1);
}
BENCHMARK(BM_HeaviestQuestion)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// One subscriber and 1,000 entities of another participant in its circle.
void BM_WorldSolidsThousandInRange(benchmark::State& state) {
    const bool moving = state.range(0) != 0;
    double clock = 0.0;
    std::uint64_t bytes = 0;
    kvo::SessionEnv env;
    env.clock = [&] { return std::llround(clock * 1e9); };
    WorldHost host({}, [&](std::uint64_t, std::string_view b, bool) { bytes += b.size(); }, env, nullptr);
    for (std::uint64_t c = 1; c <= 2; ++c) {
        host.add_participant(c, "local");
        host.on_text(c, kHello);
    }
    const json solid = {{"convexes",
                         {{{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}}}},
                        {"mass_kg", 50}};
    json items = json::array();
    for (int k = 0; k < 1000; ++k)
        items.push_back({{"name", "box" + std::to_string(k)},
                         {"solid", solid},
                         {"pose", {{"pos", {(k % 40) * 5.0, (k / 40) * 5.0, -1.0}}}}});
    host.on_text(2, json({{"type", "spawn"}, {"entities", items}}).dump());
    host.on_text(1, R"({"type":"solids","radius":1000})");
    if (state.range(0) == 2) host.on_text(1, R"({"type":"solids","on":false})");
    WorldHost::Participant& p = *host.find_connection(1);
    if (state.range(0) != 2 && p.shapes_placed.size() != 1000) state.SkipWithError("not all in range");

    // Moving: the owner's pose frame of all 1,000 entities, each 5 cm on
    // from the last one (two frames in turn), relayed and then announced.
    std::string frames[2];
    for (int f = 0; f < 2; ++f) {
        kvo::wp::PoseFrame frame;
        for (const auto& [id, e] : host.entities()) {
            kvo::wp::EntityPose pose = *e.last_pose;
            pose.pose.pos.x += 0.05 * (f + 1);
            frame.entities.push_back(pose);
        }
        const auto b = kvo::wp::write_pose_frame(frame);
        frames[f].assign(b.begin(), b.end());
    }

    int round = 0;
    for (auto _ : state) {
        clock += 0.1;
        if (moving) host.on_pose_frame(2, frames[++round % 2]);
        else host.send_world_solids(1, p, false);
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["entities"] = 1000;
}
// 0: nothing moved; 1: all moved by a pose frame; 2: the same frame without
// a subscriber, the part of 1 that is not the solids update.
BENCHMARK(BM_WorldSolidsThousandInRange)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
