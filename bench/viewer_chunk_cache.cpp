// Joining a server's world from a warm disk cache: the 64 near chunks of a
// city-sized region read from their cache files and verified, then assembled,
// as one turn of the remote join on a fresh join object (no server: the turn
// is fed a welcome and the announcement). Goal: under 2 s to a ready world
// together with the publication, which is the world object's and not part of
// this figure. The turn runs on the loader thread; the assembly's road raster
// uses 8 threads of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/chunk_region_fixture.hpp"
#include "native/chunk_cache.hpp"
#include "native/remote_join.hpp"
#include "wire/chunk_frame.hpp"
#include "wire/chunk_messages.hpp"

namespace {

// Removes the benchmark's cache folder at exit.
struct Remover {
    std::filesystem::path folder;
    ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

struct Warm {
    std::filesystem::path folder;
    std::string announcement;
};

// The city's chunks written into a fresh cache folder, and their announcement.
const Warm& warm() {
    static const Warm w = [] {
        Warm out;
        char dir[] = "/tmp/zw-bench-chunks-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        out.folder = dir;
        const kvo::ChunkCache cache(out.folder);
        const kvo::WorldPatch region = chunkfix::make_region(chunkfix::city());
        const auto block = *kvo::ChunkBlock::of(region);
        std::vector<kvo::wp::ChunkIndexItem> items;
        for (const auto& c : chunkfix::cut_all(region)) {
            const auto bytes = kvo::wp::write_chunk(c);
            cache.write(kvo::wp::hash_hex(c.hash), std::string(bytes.begin(), bytes.end()));
            items.push_back({c.level, c.i, c.j, c.hash, static_cast<std::uint32_t>(bytes.size())});
        }
        nlohmann::json m = kvo::wp::write_chunk_index(items);
        m["region"] = {{"i0", block.first_i + 1}, {"j0", block.first_j + 1}, {"count", 8}, {"n", 0.0},
                       {"e", 0.0},                {"size_m", 960.0},       {"rev", 1}};
        out.announcement = m.dump();
        return out;
    }();
    static const Remover remover{w.folder};
    return w;
}

void BM_JoinFromWarmCache(benchmark::State& state) {
    const Warm& w = warm();
    double cache_ms = 0, assemble_ms = 0;
    for (auto _ : state) {
        kvo::RemoteJoin join(w.folder);
        kvo::JoinInput in;
        in.share.remote = true;
        in.share.welcome_count = 1;
        in.share.welcome.session_id = "bench";
        in.share.chunk_messages = {w.announcement};
        const kvo::JoinResult r = join.turn(std::move(in));
        if (!r.region || join.chunks_from_disk() != 64) state.SkipWithError(r.status.c_str());
        cache_ms += r.cache_ms;
        assemble_ms += r.assemble_ms;
        benchmark::DoNotOptimize(r.region);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["cache_read_verify_ms"] = cache_ms / n;
    state.counters["assembly_ms"] = assemble_ms / n;
}
BENCHMARK(BM_JoinFromWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
