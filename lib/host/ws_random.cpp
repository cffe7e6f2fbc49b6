/*
 * Requests are served by copying from a block owned by the calling thread, which needs no lock and
 * is refilled from the kernel once used up.
 */
#include "host/ws_random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kvo::world_host {

namespace {

void fill_from_kernel(unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

// One block serves about a thousand frame keys per system call.
struct RandomBlock {
    unsigned char bytes[4096];
    // Starts as fully used, so a thread's first request fills the block.
    std::size_t used = sizeof bytes;
};

thread_local RandomBlock t_block;

}  // namespace

void ws_random_bytes(void* out, std::size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    RandomBlock& b = t_block;
    while (n > 0) {
        if (b.used == sizeof b.bytes) {
            fill_from_kernel(b.bytes, sizeof b.bytes);
            // Reset only after the fill succeeds; if it throws, the next call fills again.
            b.used = 0;
        }
        // With 4090 bytes used, a request for 16 takes 6, refills, then takes 10.
        const std::size_t take = std::min(n, sizeof b.bytes - b.used);
        std::memcpy(dst, b.bytes + b.used, take);
        b.used += take;
        dst += take;
        n -= take;
    }
}

}  // namespace kvo::world_host
