/*
 * Times two noise functions and the world-format content hash, each in a plain loop on one thread.
 * The noise results add up in a sum handed to DoNotOptimize after the loop, so the calls cannot be
 * dropped as unused.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "model/content_hash.hpp"
#include "util/noise.hpp"

static void BM_value_noise(benchmark::State& st) {
    double x = 0.1, acc = 0;
    for (auto _ : st) {
        acc += kvo::value_noise(x, x * 0.7, 12345);
        // Moving x gives each call a new argument, so the compiler cannot compute one result ahead
        // of the loop.
        x += 0.013;
    }
    benchmark::DoNotOptimize(acc);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_value_noise);

static void BM_value_noise64(benchmark::State& st) {
    double x = 0.1, acc = 0;
    for (auto _ : st) {
        acc += kvo::value_noise64(x, x * 0.7, 12345);
        x += 0.013;
    }
    benchmark::DoNotOptimize(acc);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_value_noise64);

static void BM_content_hash(benchmark::State& st) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.range(0)));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    for (auto _ : st) benchmark::DoNotOptimize(kvo::world_format::content_hash(data));
    st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_content_hash)->Arg(64)->Arg(1 << 20);
