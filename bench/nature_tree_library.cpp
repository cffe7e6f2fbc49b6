// Time to build the tree model libraries and the tree models document, and the
// document's size. Each call builds its own libraries, so threads share nothing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nature/tree_document.hpp"
#include "nature/tree_library.hpp"

namespace {

void BM_BuildDetailedLibrary(benchmark::State& state) {
    std::size_t voxels = 0;
    for (auto _ : state) {
        const std::vector<kvo::TreeModel> lib = kvo::build_tree_library(2);
        voxels = 0;
        for (const auto& m : lib) voxels += m.voxels.size();
        benchmark::DoNotOptimize(lib.data());
    }
    state.counters["voxels"] = benchmark::Counter(static_cast<double>(voxels), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_BuildDetailedLibrary)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_BuildSimpleLibrary(benchmark::State& state) {
    for (auto _ : state) {
        const std::vector<kvo::TreeModel> lib = kvo::build_tree_library(1);
        benchmark::DoNotOptimize(lib.data());
    }
}
BENCHMARK(BM_BuildSimpleLibrary)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();

// Both libraries and the document, as every call of the engine method does.
void BM_TreeModelsDocument(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string doc = kvo::tree_models_json();
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.counters["doc_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_TreeModelsDocument)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
