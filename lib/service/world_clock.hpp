#pragma once
// The monotonic clock of the world service and its region store, in
// nanoseconds. Every rule of the build and prefetch loops (the 3 s, 30 s,
// 120 s and 300 s ages) reads it through a Clock, so a test can run them on a
// clock of its own; an empty Clock means the steady clock.
#include <chrono>
#include <cstdint>
#include <functional>

namespace kvo::world_service {

using Clock = std::function<std::int64_t()>;

inline std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The clock itself when given, else the steady clock.
inline Clock clock_or_steady(Clock clock) { return clock ? std::move(clock) : Clock(&steady_ns); }

}  // namespace kvo::world_service
