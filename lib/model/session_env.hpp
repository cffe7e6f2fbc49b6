#pragma once
// SessionEnv: what one session runs on, made once by the program that runs
// the session (the server program, the viewer's in-process host) and handed
// to everything it builds: the world service and its region store, the solid
// feeds, the physics service, the host server and its session host, the
// viewer's client and world object. A test hands in one of its own to run
// their time rules without sleeping.
//
// The clock is one monotonic count of nanoseconds. An integer keeps every
// age and deadline exact however long the process runs (a double of seconds
// since boot falls below nanosecond steps after about 100 days, and sums of
// double steps drift), and the rules built on it (the once-a-minute fault
// rule, the region and place ages) already count in nanoseconds. Users that
// speak seconds take `seconds_since` a start reading of their own.
//
// What the env's clock does not drive: waits for real time (a condition
// variable's or a socket poll's deadline) and measurements of the work itself
// (timing lines, a turn's wall time), which stay on the steady clock
// (`steady_ns`), so that a test clock standing still neither hangs a wait nor
// zeroes a measurement.
//
// A default-constructed env is the steady clock, eight worker threads, the
// users' own fault sinks and no probes: exactly the behaviour of a user that
// is given nothing.
//
// Threads: the env is a value; each user keeps its own copy, and copies share
// whatever the functions capture. The functions are called from the users'
// threads (a loop, a feed thread, the host thread) at any time while a user
// lives, without any lock of the user held, and must not call back into it.
// Nothing here throws; what a function given by the caller throws reaches the
// user that called it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kvo {

struct SessionEnv {
    // Monotonic nanoseconds; only differences mean anything.
    using Clock = std::function<std::int64_t()>;
    // One whole fault line (prefix and text), without a line end.
    using Sink = std::function<void(const std::string&)>;

    static constexpr int kDefaultThreads = 8;

    // Test probes: called at fixed points of a user's work so that a test can
    // wait for, or hold up, that point. Empty: none.
    struct Probes {
        // Every solid feed thread calls it with `true` right after it has
        // taken a request (before it looks for the region) and with `false`
        // once that request is done, answered, dropped or failed. An
        // exception it throws counts as a fault of the request.
        std::function<void(bool starting)> feed;
    };

    Clock clock;                    // empty: the steady clock
    Sink report;                    // the fault logs' sink; empty: each user's own
    int threads = kDefaultThreads;  // worker threads one piece of work may use
    Probes probes;

    static std::int64_t steady_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::int64_t now_ns() const { return clock ? clock() : steady_ns(); }

    // Seconds from `start_ns` (an earlier now_ns) to now.
    double seconds_since(std::int64_t start_ns) const { return static_cast<double>(now_ns() - start_ns) / 1e9; }

    // The thread budget, at least 1.
    int worker_threads() const { return std::max(1, threads); }
};

}  // namespace kvo
