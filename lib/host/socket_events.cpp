#include "host/socket_events.hpp"

#include <sys/socket.h>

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

std::ptrdiff_t sock_send_vec(int socket, const iovec* buffers, std::size_t count) {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(buffers);
    m.msg_iovlen = count > kSockIovMax ? kSockIovMax : count;
    return ::sendmsg(socket, &m, MSG_NOSIGNAL);
}

}  // namespace kvo::world_host
