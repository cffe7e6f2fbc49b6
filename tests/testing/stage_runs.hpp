#pragma once
// For the benchmarks of long builds that time their own stages: runs a build
// with KVO_TIMING lines sent to a scratch file, gathers the stage times of
// several runs, and registers one Google Benchmark row for the whole build
// and one per stage (in the order the first run printed them), each
// reporting the median of the runs, for 1 and 8 threads. Header only; a
// benchmark program includes it once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zwtest {

struct StageRuns {
    std::vector<std::string> order;  // stage names as the first run printed them
    std::map<std::string, std::vector<double>> step_ms;
    std::vector<double> total_ms;

    // Adds one figure of a stage (the first run also fixes the order).
    void add(const std::string& step, double ms, bool first) {
        if (first) order.push_back(step);
        step_ms[step].push_back(ms);
    }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Runs `work` once with KVO_TIMING set and standard error in a scratch file,
// then adds its wall time and every "timing: stage NAME MS ms, cores C" line
// whose NAME starts with `only` to `runs` (a name printed twice in one run
// gets " #2").
inline void timed_run(StageRuns& runs, bool first, const std::function<void()>& work, const std::string& only = {}) {
    setenv("KVO_TIMING", "1", 1);
    std::FILE* log = std::tmpfile();
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fileno(log), 2);
    const auto t0 = std::chrono::steady_clock::now();
    work();
    runs.total_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    unsetenv("KVO_TIMING");
    std::rewind(log);
    char line[512];
    std::map<std::string, int> seen;
    const std::string head = "timing: stage ";
    while (std::fgets(line, sizeof line, log)) {
        const std::string l(line);
        const std::size_t ms = l.rfind(" ms, cores ");
        if (l.rfind(head + only, 0) != 0 || ms == std::string::npos) continue;
        const std::size_t num = l.rfind(' ', ms - 1);
        std::string step = l.substr(head.size(), num - head.size());
        if (const int n = seen[step]++; n > 0) step += " #" + std::to_string(n + 1);
        runs.add(step, std::atof(l.c_str() + num + 1), first);
    }
    std::fclose(log);
}

// Registers the rows: `total` first (with the counters `counters` sets),
// then one per stage of runs_of(1); runs_of(threads) is asked lazily.
inline void register_stage_rows(const std::string& total, const std::function<const StageRuns&(int)>& runs_of,
                                const std::function<void(benchmark::State&, int)>& counters) {
    const auto rows = [](benchmark::internal::Benchmark* b) {
        b->ArgName("threads")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    rows(benchmark::RegisterBenchmark(total.c_str(), [runs_of, counters](benchmark::State& s) {
        const int threads = static_cast<int>(s.range(0));
        const double ms = median(runs_of(threads).total_ms);
        for (auto _ : s) s.SetIterationTime(ms / 1000.0);
        counters(s, threads);
    }));
    for (const std::string& step : runs_of(1).order)
        rows(benchmark::RegisterBenchmark(step.c_str(), [runs_of, step](benchmark::State& s) {
            const StageRuns& r = runs_of(static_cast<int>(s.range(0)));
            const auto it = r.step_ms.find(step);
            const double ms = it == r.step_ms.end() ? 0.0 : median(it->second);
            for (auto _ : s) s.SetIterationTime(ms / 1000.0);
        }));
}

// The runs of measure(threads), measured on the first call for each thread
// count and kept (one measure function per Runs type).
template <class Runs>
const Runs& runs_once(int threads, Runs (*measure)(int)) {
    static std::map<int, Runs> cache;
    auto it = cache.find(threads);
    if (it == cache.end()) it = cache.emplace(threads, measure(threads)).first;
    return it->second;
}

// The main() of a stage benchmark: the rows of register_stage_rows over the
// runs of `measure`, `counters` adding the counters of the total row.
template <class Runs>
int stage_benchmark_main(int argc, char** argv, const std::string& total, Runs (*measure)(int),
                         void (*counters)(benchmark::State&, const Runs&)) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_stage_rows(
        total, [measure](int threads) -> const StageRuns& { return runs_once(threads, measure); },
        [measure, counters](benchmark::State& s, int threads) { counters(s, runs_once(threads, measure)); });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace zwtest
