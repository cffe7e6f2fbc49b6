// World chunks: checking frames against their hash, unpacking and making
// sections, cutting a city-sized region into its 64 near chunks (the cutter's
// eight threads, and one for comparison) and assembling them again.
// Goals: verify and inflate at least 200 MB/s on one thread, a section within
// 10% of a bare compress2 call, the cut under 250 ms and the assembly under
// 1 s on 8 threads.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <vector>

#include "testing/chunk_region_fixture.hpp"
#include "util/parallel.hpp"
#include "wire/chunk_assembly.hpp"
#include "wire/chunk_sections.hpp"
#include "wire/near_chunks.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

const kvo::WorldPatch& city() {
    static const kvo::WorldPatch w = chunkfix::make_region(chunkfix::city());
    return w;
}

struct Cut {
    std::vector<Bytes> frames;  // chunk k = row k / 8 from the south, column k % 8
    std::vector<kvo::wp::WorldChunk> chunks;
};

// As the region cutter does it: the 64 chunks at once on `threads` workers,
// numbered row by row, each chunk encoded.
Cut cut_region(const kvo::WorldPatch& region, int threads) {
    Cut out;
    out.chunks = kvo::write_near_chunks(region, 1, threads);
    out.frames.resize(out.chunks.size());
    kvo::parallel_rows(static_cast<int>(out.chunks.size()), threads, [&](int k) {
        out.frames[static_cast<std::size_t>(k)] = kvo::wp::write_chunk(out.chunks[static_cast<std::size_t>(k)]);
    });
    return out;
}

const Cut& city_cut() {
    static const Cut c = cut_region(city(), 8);
    return c;
}

// One chunk's payloads back to back: heights, cover, buildings, props and the rest.
const Bytes& chunk_payloads() {
    static const Bytes b = [] {
        Bytes all;
        const auto& chunk = city_cut().chunks[27];
        for (const auto& s : chunk.sections) {
            const auto p = kvo::section_bytes(chunk, s.id);
            all.insert(all.end(), p->begin(), p->end());
        }
        return all;
    }();
    return b;
}

// A sealed frame of about `size` bytes, of sections as a city chunk has them.
Bytes frame_of(std::size_t size) {
    kvo::wp::WorldChunk c;
    const Bytes& p = chunk_payloads();
    std::size_t made = 40;
    for (std::uint32_t id = 1; made < size; ++id) {
        const std::size_t n = std::min(size - made, std::min<std::size_t>(p.size(), 65536));
        c.sections.push_back(kvo::wp::ChunkSection{id, 0, 2, Bytes(p.begin(), p.begin() + n)});
        made += 12 + n;
    }
    kvo::seal_chunk(c);
    return kvo::wp::write_chunk(c);
}

void BM_verify_chunk(benchmark::State& st) {
    const Bytes frame = frame_of(static_cast<std::size_t>(st.range(0)));
    for (auto _ : st) {
        auto key = kvo::verify_chunk(frame);
        if (!key) st.SkipWithError("frame did not verify");
        benchmark::DoNotOptimize(key);
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * frame.size()));
}
BENCHMARK(BM_verify_chunk)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_inflate_section(benchmark::State& st) {
    const Bytes& payload = chunk_payloads();
    const Bytes stream = kvo::chunk_section(1, payload).bytes;
    for (auto _ : st) {
        auto out = kvo::inflate_section(stream);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * payload.size()));
    st.counters["ratio"] = static_cast<double>(payload.size()) / static_cast<double>(stream.size());
}
BENCHMARK(BM_inflate_section)->Unit(benchmark::kMillisecond);

void BM_chunk_section(benchmark::State& st) {
    const Bytes& payload = chunk_payloads();
    for (auto _ : st) {
        auto s = kvo::chunk_section(1, payload);
        benchmark::DoNotOptimize(s.bytes.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * payload.size()));
}
BENCHMARK(BM_chunk_section)->Unit(benchmark::kMillisecond);

// The same payload through a bare compress2 into a buffer made once.
void BM_compress2(benchmark::State& st) {
    const Bytes& payload = chunk_payloads();
    Bytes out(compressBound(payload.size()));
    for (auto _ : st) {
        uLongf n = out.size();
        compress2(out.data(), &n, payload.data(), payload.size(), 6);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * payload.size()));
}
BENCHMARK(BM_compress2)->Unit(benchmark::kMillisecond);

void BM_cut_region(benchmark::State& st) {
    const kvo::WorldPatch& region = city();
    std::size_t total = 0, largest = 0;
    for (auto _ : st) {
        const Cut c = cut_region(region, static_cast<int>(st.range(0)));
        total = largest = 0;
        for (const auto& f : c.frames) {
            total += f.size();
            largest = std::max(largest, f.size());
        }
    }
    st.counters["total_MB"] = static_cast<double>(total) / 1e6;
    st.counters["largest_KB"] = static_cast<double>(largest) / 1e3;
    // The viewer reads frames of at most 4 MiB.
    if (largest > 4194304) st.SetLabel("LARGEST CHUNK OVER 4 MiB");
    st.counters["buildings"] = static_cast<double>(region.buildings->buildings.size());
    st.counters["props"] = static_cast<double>(region.props->props.size());
}
BENCHMARK(BM_cut_region)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_assemble_chunks(benchmark::State& st) {
    kvo::ChunkMap map;
    for (const auto& f : city_cut().frames) {
        kvo::wp::WorldChunk c;
        if (!kvo::try_read_chunk(f, c)) {
            st.SkipWithError("a chunk did not read");
            return;
        }
        map[kvo::ChunkKey{0, c.i, c.j}] = std::move(c);
    }
    const auto block = *kvo::ChunkBlock::of(city());
    std::string error;
    for (auto _ : st) {
        auto region = kvo::assemble_chunks(map, block.first_i + 1, block.first_j + 1, error);
        if (!region) st.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(region);
    }
}
BENCHMARK(BM_assemble_chunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
