// One 60 Hz round of the session host: every admitted participant sends one
// pose frame for its entity, and the host relays each to all the others
// through a send callback that frames the bytes as the WebSocket server does
// (the output queues are drained after each round, as the socket would).
// The host runs on one thread; there is no multi-threaded variant.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/world_host.hpp"
#include "host/ws_frame.hpp"
#include "host/ws_server.hpp"

namespace {

using kvo::world_host::WorldHost;
using kvo::world_host::WsServer;

void BM_PoseRound(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::map<std::uint64_t, WsServer::Connection> links;
    std::uint64_t relayed = 0;
    WorldHost host(
        {},
        [&](std::uint64_t id, std::string_view bytes, bool binary) {
            WsServer::queue_frame(links[id], binary ? kvo::world_host::ws_op::binary : kvo::world_host::ws_op::text,
                                  bytes);
            ++relayed;
        },
        nullptr, nullptr);
    std::vector<std::string> frames;
    for (int k = 1; k <= n; ++k) {
        const auto c = static_cast<std::uint64_t>(k);
        host.add_participant(c, "127.0.0.1");
        host.on_text(c, R"({"type":"hello","protocol":"zembrat/world","version":2,"name":"pilot"})");
        host.on_text(c, R"({"type":"spawn","entities":[{"name":"plane","nodes":[{"name":"body"},)"
                        R"({"name":"prop","parent":"body","joint":{"type":"spin"}}]}]})");
        kvo::wp::PoseFrame f;
        f.time = 1.0;
        kvo::wp::EntityPose p;
        p.id = static_cast<std::uint32_t>(k);
        p.pose.pos = {100.0 * k, 50.0, -300.0};
        p.velocity = {60.0f, 0.0f, 0.0f};
        p.has_velocity = true;
        p.joints = {1.5f};
        f.entities.push_back(p);
        const auto b = kvo::wp::write_pose_frame(f);
        frames.emplace_back(b.begin(), b.end());
    }
    for (auto& [id, c] : links) c.out.clear();
    relayed = 0;

    for (auto _ : state) {
        for (int k = 0; k < n; ++k) host.on_pose_frame(static_cast<std::uint64_t>(k + 1), frames[static_cast<std::size_t>(k)]);
        // What the socket would have taken; 100 clears cost next to nothing.
        for (auto& [id, c] : links) c.out.clear();
    }
    if (relayed != static_cast<std::uint64_t>(state.iterations()) * n * (n - 1)) state.SkipWithError("frames lost");
    state.counters["relayed/round"] = static_cast<double>(n) * (n - 1);
}
BENCHMARK(BM_PoseRound)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
