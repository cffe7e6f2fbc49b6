// Time to grow one detailed tree model of each kind and variant with the
// library's seeds. Every thread grows its own models: builders share nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "nature/tree_toolkit.hpp"

namespace {

void BM_GrowTreeKind(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int variant = static_cast<int>(state.range(1));
    std::size_t cards = 0, branches = 0;
    for (auto _ : state) {
        kvo::TreeBuilder b;
        b.rng.seed(1000ull * kind + 17ull * variant + 3);
        b.grow_kind(kind, variant);
        cards = b.cards.size();
        branches = b.branches.size();
        benchmark::DoNotOptimize(b.cards.data());
    }
    state.counters["cards"] = static_cast<double>(cards);
    state.counters["branches"] = static_cast<double>(branches);
}

// All 39 models of the generators here, grown one after the other.
void BM_GrowAllKinds(benchmark::State& state) {
    for (auto _ : state) {
        for (int kind = 1; kind <= 14; ++kind) {
            if (kind == 8) continue;  // grown by the library
            for (int v = 0; v < 3; ++v) {
                kvo::TreeBuilder b;
                b.rng.seed(1000ull * kind + 17ull * v + 3);
                b.grow_kind(kind, v);
                benchmark::DoNotOptimize(b.cards.data());
            }
        }
    }
}

}  // namespace

BENCHMARK(BM_GrowTreeKind)
    ->ArgNames({"kind", "variant"})
    ->ArgsProduct({{1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrowAllKinds)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();
