// Replaces the global operator new and delete of the host tests with ones
// that count the bytes held.
#include "alloc_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void count(std::int64_t bytes) {
    const std::int64_t now = g_held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t top = g_peak.load(std::memory_order_relaxed);
    while (now > top && !g_peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

namespace hostfix::alloc {

std::int64_t held() { return g_held.load(std::memory_order_relaxed); }
std::int64_t peak() { return g_peak.load(std::memory_order_relaxed); }
void reset_peak() { g_peak.store(held(), std::memory_order_relaxed); }

}  // namespace hostfix::alloc

namespace {

void* take(std::size_t size) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p) count(static_cast<std::int64_t>(malloc_usable_size(p)));
    return p;
}

void give(void* p) noexcept {
    if (!p) return;
    count(-static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}

}  // namespace

// Every form but the aligned ones (which stay the library's, in pairs of
// their own) comes here, so that what one form takes another never gives.
void* operator new(std::size_t size) {
    if (void* p = take(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = take(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
