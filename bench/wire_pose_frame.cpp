// Pose frames encoded and decoded for 10, 100 and 1000 entities with 0 and
// 8 joint values each; MB/s counts the frame's bytes. Rates per thread; the
// 8-thread rows show the allocator's share when many links decode at once.
#include <benchmark/benchmark.h>

#include <vector>

#include "wire/pose_frame.hpp"

namespace {

using namespace kvo::wp;

// Times write_pose_frame and read_pose_frame on synthetic frames. Both benchmarks hand the entity
// and joint counts registered by args to sample, which builds a deterministic frame with ids from
// 1 upwards. That happens before the timed loop, so only encoding or decoding is measured.
PoseFrame sample(int entities, int joints) {
    PoseFrame f;
    f.time = 1234.5;
    for (int i = 0; i < entities; ++i) {
        EntityPose e;
        e.id = static_cast<std::uint32_t>(i + 1);
        e.pose = {{100.0 + i, -50.0 + 0.5 * i, -2.0}, {0.9238795325112867, 0.0, 0.0, 0.3826834323650898}};
        e.has_velocity = true;
        e.velocity = {10.0f, 0.5f, 0.0f};
        // Even indices carry a rate and odd ones don't, so a frame of 10 entities has 5 of each
        // and both cases of the flag are met.
        e.has_rate = i % 2 == 0;
        if (e.has_rate) e.rate = {0.0f, 0.0f, 0.1f};
        e.joints.assign(static_cast<std::size_t>(joints), 0.25f);
        f.entities.push_back(std::move(e));
    }
    return f;
}

void args(benchmark::internal::Benchmark* b) {
    for (const int n : {10, 100, 1000})
        for (const int j : {0, 8}) b->Args({n, j});
    // Three entity counts, two joint counts and two thread counts make 12 runs of each benchmark.
    b->ArgNames({"entities", "joints"})->Threads(1)->Threads(8)->UseRealTime();
}

void BM_PoseFrameEncode(benchmark::State& state) {
    const PoseFrame f = sample(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> out = write_pose_frame(f);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PoseFrameEncode)->Apply(args);

void BM_PoseFrameDecode(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes =
        write_pose_frame(sample(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
    const Limits limits;
    for (auto _ : state) benchmark::DoNotOptimize(read_pose_frame(bytes, limits));
    state.SetItemsProcessed(state.iterations());
    // Each pass reads the same buffer, so the total is passes times its size; the encoder adds up
    // its output sizes instead.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PoseFrameDecode)->Apply(args);

}  // namespace
