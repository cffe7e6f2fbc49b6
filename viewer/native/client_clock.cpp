/*
 * Reads the session clock through one atomic function pointer: now() calls the source that
 * replace() installed last. Null is swapped for steady_seconds before the exchange, so now() can
 * call the pointer unchecked.
 */
#include "native/client_clock.hpp"

#include <atomic>
#include <chrono>

namespace kvo::client_clock {
namespace {

double steady_seconds() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<double>(ns.count()) / 1e9;
}

std::atomic<Source> source{&steady_seconds};

}  // namespace

double now() { return source.load(std::memory_order_acquire)(); }

Source replace(Source replacement) {
    return source.exchange(replacement ? replacement : &steady_seconds, std::memory_order_acq_rel);
}

}  // namespace kvo::client_clock
