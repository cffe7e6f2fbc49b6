// The session host's entity changes on one thread: an "update" of 200 small
// items that all name one entity whose solid takes some 32 KB, and a
// "spawn" of 101 copies of a 64 KB template that the session limit (100)
// refuses; and the spawn, removal and update of an entity whose solid
// holds 16 parts of 1024 planes, with the bytes the host and its physics
// hold for it. Each reports the time per message. The host runs on one
// thread; there is no multi-threaded variant.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "host/world_host.hpp"
#include "testing/holding_physics.hpp"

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


// 16 parts of 1024 planes written with six decimals, some 34 bytes a plane.
json hull_solid(double shift) {
    json convexes = json::array();
    for (int p = 0; p < 16; ++p) {
        json part = json::array();
        for (int k = 0; k < 1024; ++k) {
            const double a = 0.0061 * k + 0.37 * p, b = 0.0017 * k;
            const auto six = [](double v) { return std::round(v * 1e6) / 1e6; };
            part.push_back({six(std::cos(a) * std::cos(b)), six(std::sin(a) * std::cos(b)), six(std::sin(b)),
                            six(shift + 0.25 * p)});
        }
        convexes.push_back(std::move(part));
    }
    return {{"convexes", std::move(convexes)}, {"mass_kg", 1200.5}};
}

// A host of two participants (the second hears every spawn) with a physics.
struct HeavyHost {
    std::shared_ptr<zwtest::HoldingPhysics> physics = std::make_shared<zwtest::HoldingPhysics>();
    WorldHost host{{}, [](std::uint64_t, std::string_view, bool) {}, kvo::SessionEnv{}, nullptr};
    HeavyHost() {
        host.physics = physics;
        host.add_participant(1, "local");
        host.on_text(1, kHello);
        host.add_participant(2, "local");
        host.on_text(2, R"({"type":"hello","protocol":"zembrat/world","version":2,"name":"b"})");
    }
};

std::int64_t heap_in_use() { return static_cast<std::int64_t>(mallinfo2().uordblks); }

void BM_SpawnAndRemoveOfAHeavySolid(benchmark::State& state) {
    HeavyHost h;
    const std::string text =
        json({{"type", "spawn"}, {"id", 1}, {"entities", {{{"name", "hull"}, {"solid", hull_solid(1.5)}, {"pose", {{"pos", {1, 2, 3}}}}}}}})
            .dump();
    // What one spawn holds once answered and echoed (the reader's buffers
    // for a text of its size are already held).
    h.host.on_text(1, text);
    h.host.on_text(1, R"({"type":"remove","entity_ids":[1]})");
    const std::int64_t before = heap_in_use();
    h.host.on_text(1, text);
    const std::int64_t held = heap_in_use() - before;
    h.host.on_text(1, R"({"type":"remove","entity_ids":[2]})");
    std::uint32_t id = 2;
    for (auto _ : state) {
        h.host.on_text(1, text);
        h.host.on_text(1, R"({"type":"remove","entity_ids":[)" + std::to_string(++id) + "]}");
    }
    if (!h.host.entities().empty()) state.SkipWithError("the entity was not removed");
    state.counters["held_bytes"] = static_cast<double>(held);
    state.counters["held_per_text_byte"] = static_cast<double>(held) / static_cast<double>(text.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SpawnAndRemoveOfAHeavySolid)->Unit(benchmark::kMillisecond);

void BM_UpdateOfAHeavySolid(benchmark::State& state) {
    HeavyHost h;
    h.host.on_text(1, json({{"type", "spawn"}, {"entities", {{{"name", "hull"}, {"solid", hull_solid(1.5)}, {"pose", {{"pos", {1, 2, 3}}}}}}}})
                          .dump());
    std::string texts[2];
    for (int t = 0; t < 2; ++t)
        texts[t] = json({{"type", "update"}, {"entities", {{{"entity_id", 1}, {"solid", hull_solid(1.5 + t)}}}}}).dump();
    int round = 0;
    for (auto _ : state) h.host.on_text(1, texts[++round % 2]);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(texts[0].size()));
}
BENCHMARK(BM_UpdateOfAHeavySolid)->Unit(benchmark::kMillisecond);

}  // namespace
