// The session host's entity changes on one thread: an "update" of 200 small
// items that all name one entity whose solid takes some 32 KB, and a
// "spawn" of 101 copies of a 64 KB template that the session limit (100)
// refuses. Each reports the time per message. The host runs on one
// thread; there is no multi-threaded variant.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "host/world_host.hpp"

namespace {

using kvo::world_host::WorldHost;
using nlohmann::json;

const char* kHello = R"({"type":"hello","protocol":"zembrat/world","version":2,"name":"a"})";

// A solid of one convex whose text takes about `bytes`.
json wide_solid(std::size_t bytes) {
    json planes = json::array();
    for (int k = 0; planes.dump().size() < bytes; ++k)
        for (int j = 0; j < 64; ++j, ++k) {
            const double a = 0.001 * k;
            planes.push_back(json::array({std::cos(a), std::sin(a), 0.5, 0.0}));
        }
    return {{"convexes", json::array({planes})}, {"mass_kg", 5}};
}

void BM_UpdateItemsOfOneLargeEntity(benchmark::State& state) {
    WorldHost host({}, [](std::uint64_t, std::string_view, bool) {}, kvo::SessionEnv{}, nullptr);
    host.add_participant(1, "local");
    host.on_text(1, kHello);
    host.on_text(1, json({{"type", "spawn"}, {"entities", {{{"name", "big"}, {"solid", wide_solid(32768)}}}}}).dump());
    std::string texts[2];
    for (int t = 0; t < 2; ++t) {
        json items = json::array();
        for (int k = 0; k < 200; ++k) items.push_back({{"entity_id", 1}, {"label", std::to_string(k + t)}});
        texts[t] = json({{"type", "update"}, {"entities", items}}).dump();
    }
    int round = 0;
    for (auto _ : state) host.on_text(1, texts[++round % 2]);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(texts[0].size()));
}
BENCHMARK(BM_UpdateItemsOfOneLargeEntity)->Unit(benchmark::kMillisecond);

void BM_SpawnOfCopiesPastTheLimit(benchmark::State& state) {
    WorldHost::Config config;
    config.limits.max_entities = 100;
    WorldHost host(config, [](std::uint64_t, std::string_view, bool) {}, kvo::SessionEnv{}, nullptr);
    host.add_participant(1, "local");
    host.on_text(1, kHello);
    host.on_text(1, json({{"type", "define"}, {"template", "big"}, {"entity", {{"name", "t"}, {"solid", wide_solid(65536)}}}})
                        .dump());
    json items = json::array();
    for (int k = 0; k <= 100; ++k) items.push_back({{"template", "big"}, {"name", std::to_string(k)}});
    const std::string text = json({{"type", "spawn"}, {"entities", items}}).dump();
    for (auto _ : state) host.on_text(1, text);
    if (!host.entities().empty()) state.SkipWithError("the spawn was not refused");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SpawnOfCopiesPastTheLimit)->Unit(benchmark::kMillisecond);

}  // namespace
