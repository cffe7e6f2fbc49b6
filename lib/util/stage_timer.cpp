/*
 * Measures wall and processor time between successive laps: the constructor takes the first pair
 * of readings, and each lap prints the difference and keeps its own readings as the next start.
 */
#include "util/stage_timer.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/env.hpp"

namespace kvo {

namespace {
std::int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
std::int64_t cpu_now() { return static_cast<std::int64_t>(std::clock()); }
}  // namespace

bool timing_enabled() { return env_set("KVO_TIMING"); }

StageTimer::StageTimer() : on_(timing_enabled()) {
    if (on_) {
        steady_ns_ = steady_now();
        cpu_ticks_ = cpu_now();
    }
}

void StageTimer::lap(const char* stage) {
    if (!on_) return;
    const std::int64_t s = steady_now();
    const std::int64_t c = cpu_now();
    const double wall = static_cast<double>(s - steady_ns_) / 1e6;
    const double cpu_ms = static_cast<double>(c - cpu_ticks_) * 1000.0 / CLOCKS_PER_SEC;
    // Stages of 0.5 ms or less print 0.0, so a wall time near zero is not a divisor; 400 ms of
    // processor time over 100 ms gives 4.0.
    const double cores = wall > 0.5 ? cpu_ms / wall : 0.0;
    std::fprintf(stderr, "timing: stage %s %.0f ms, cores %.1f\n", stage ? stage : "", wall, cores);
    steady_ns_ = s;
    cpu_ticks_ = c;
}

}  // namespace kvo
