// The session host's world questions and solids: one "height" question of
// 1000 points with "objects" over a built and forested region (goal: under
// 200 ms), the same question without a world among 1,000 and 10,000 posed
// solids of another participant (scattered over 1 km, or all within 20 m),
// and the entity-solids update of one subscriber with 1,000 other
// entities in range (goal: under 0.2 ms) with nothing changed, and with
// every entity moved by its owner's pose frame (the frame's handling and relay
// included). The host runs on one thread; there is no
// multi-threaded variant.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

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
            pose.pose.pos[0] += 0.05 * (f + 1);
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
