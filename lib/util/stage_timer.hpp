#pragma once
// Prints one "timing:" line per finished stage to standard error when the
// environment variable KVO_TIMING is present (any value, the empty one too).
#include <cstdint>

namespace kvo {

class StageTimer {
public:
    // Starts timing and reads KVO_TIMING once for this operation.
    StageTimer();
    bool enabled() const { return on_; }
    // Prints the line for the stage just finished and restarts; nothing when off.
    void lap(const char* stage);

private:
    std::int64_t steady_ns_ = 0;
    std::int64_t cpu_ticks_ = 0;  // processor clock, 64-bit so it does not wrap
    bool on_ = false;
};

// True when KVO_TIMING is present in the environment.
bool timing_enabled();

}  // namespace kvo
