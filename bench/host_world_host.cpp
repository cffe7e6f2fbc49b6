// One 60 Hz round of the session host: every admitted participant sends one
// pose frame for its entity, and the host relays each to all the others
// through a send callback that frames the bytes as the WebSocket server does
// (the output queues are drained after each round, as the socket would).
// Then the host thread's time for one 4 MiB text message, by its type and
// bulk: an unknown type and a "ping" that echoes the bulk need only the text
// read and checked; a "time" message carries its bulk (two million zeros or
// "-0", 20-digit integers, an object of members) in a member it does not read.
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
        kvo::SessionEnv{}, nullptr);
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

// {"type":T,"id":1,M:[item,item,...]} (or {...,M:{"m0":item,...}}) of
// 4194304 bytes.
std::string large_message(const std::string& type, const std::string& member, const std::string& item, bool object) {
    const std::string head = "{\"type\":\"" + type + "\",\"id\":1";
    std::string text = head + ",\"" + member + "\":" + (object ? "{" : "[");
    for (int k = 0;; ++k) {
        std::string next = k ? "," : "";
        if (object) next.append("\"m").append(std::to_string(k)).append("\":");
        next.append(item);
        if (text.size() + next.size() + 2 > 4194304) break;
        text += next;
    }
    text += object ? "}}" : "]}";
    text.insert(head.size(), std::string(4194304 - text.size(), ' '));
    return text;
}

struct LargeKind {
    const char* label;
    const char* type;
    const char* member;
    const char* item;
    bool object;
};

// Unknown type and ping read the text only; the "time" messages are handled,
// their bulk in a member the handler does not read; the "height" question
// reads its bulk (a list of points far past its bound).
constexpr LargeKind kLargeKinds[] = {
    {"unknown, zeros", "unknown", "t", "0", false},
    {"ping, zeros", "ping", "t", "0", false},
    {"time, zeros", "time", "t", "0", false},
    {"time, -0", "time", "t", "-0", false},
    {"time, 20-digit integers", "time", "t", "98765432109876543210", false},
    {"time, object of members", "time", "t", "0", true},
    {"height, zeros as points", "height", "points", "0", false},
};

void BM_LargeMessage(benchmark::State& state) {
    const LargeKind& kind = kLargeKinds[state.range(0)];
    std::size_t reply_bytes = 0;
    WorldHost host({}, [&](std::uint64_t, std::string_view bytes, bool) { reply_bytes = bytes.size(); },
                   kvo::SessionEnv{}, nullptr);
    host.add_participant(1, "127.0.0.1");
    host.on_text(1, R"({"type":"hello","protocol":"zembrat/world","version":2,"name":"pilot"})");
    const std::string text = large_message(kind.type, kind.member, kind.item, kind.object);
    if (text.size() != 4194304) state.SkipWithError("not 4 MiB");
    for (auto _ : state) host.on_text(1, text);
    state.SetLabel(kind.label);
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LargeMessage)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
