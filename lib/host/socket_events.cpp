/*
 * Wraps epoll and sendmsg for the server's event loop. Adding and changing a socket share one
 * helper that packs the event mask and a 64-bit key into the epoll record, and the kernel hands
 * that key back with each event. The microsecond wait uses the finer kernel call while there is
 * one and otherwise falls through to the millisecond wait.
 */
#include "host/socket_events.hpp"

#include <sys/socket.h>

#include <time.h>

#include <atomic>
#include <cerrno>

namespace kvo::world_host {

int sock_events_open() { return ::epoll_create1(EPOLL_CLOEXEC); }

namespace {

int control(int set, int op, int socket, std::uint32_t events, std::uint64_t key) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = key;
    return ::epoll_ctl(set, op, socket, &e);
}

}  // namespace

int sock_events_add(int set, int socket, std::uint32_t events, std::uint64_t key) {
    return control(set, EPOLL_CTL_ADD, socket, events, key);
}

int sock_events_change(int set, int socket, std::uint32_t events, std::uint64_t key) {
    return control(set, EPOLL_CTL_MOD, socket, events, key);
}

int sock_events_remove(int set, int socket) { return ::epoll_ctl(set, EPOLL_CTL_DEL, socket, nullptr); }

int sock_events_wait(int set, SockEvent* events, int max, int timeout_ms) {
    const int r = ::epoll_wait(set, events, max, timeout_ms);
    if (r < 0 && errno == EINTR) return 0;
    return r;
}

int sock_events_wait_us(int set, SockEvent* events, int max, long timeout_us) {
    // Kernels before 5.11 have no wait with a finer time-out.
    static std::atomic<bool> fine{true};
    if (timeout_us > 0 && fine.load(std::memory_order_relaxed)) {
        timespec t{};
        t.tv_sec = timeout_us / 1000000;
        t.tv_nsec = (timeout_us % 1000000) * 1000;
        const int r = ::epoll_pwait2(set, events, max, &t, nullptr);
        if (r >= 0) return r;
        if (errno == EINTR) return 0;
        // Only ENOSYS turns the finer call off, for the whole process; any other error goes to the
        // caller with errno intact.
        if (errno != ENOSYS) return r;
        fine.store(false, std::memory_order_relaxed);
    }
    // Rounding up keeps a short wait from becoming a busy loop: 1 µs gives (1 + 999) / 1000 = 1
    // ms, while 0 stays 0.
    return sock_events_wait(set, events, max, static_cast<int>((timeout_us + 999) / 1000));
}

std::ptrdiff_t sock_send_vec(int socket, const iovec* buffers, std::size_t count) {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(buffers);
    m.msg_iovlen = count > kSockIovMax ? kSockIovMax : count;
    return ::sendmsg(socket, &m, MSG_NOSIGNAL);
}

}  // namespace kvo::world_host
