/*
 * Wraps the Linux socket calls that the host's networking needs, with plain int descriptors and -1
 * for no socket. TCP sockets and the wake socket are non-blocking, so callers wait in sock_poll()
 * and treat a failed call as a retry when sock_would_block() says so. Errors stay in errno, so the
 * error helpers must be called right after the failing call, before another one overwrites it. The
 * wake functions let one thread interrupt another's poll by sending a byte to a socket in the
 * polled set.
 */
#include "host/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace kvo::world_host {

void sock_startup() {}

int sock_tcp() {
    sock_startup();
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int sock_accept(int listen_socket, sockaddr_in* peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so both flags are
    // asked for here.
    const int s = ::accept4(listen_socket, reinterpret_cast<sockaddr*>(&addr), &len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0 && peer) *peer = addr;
    return s;
}

void sock_close(int socket) {
    if (socket != -1) ::close(socket);
}

int sock_set_option(int socket, int level, int name, int value) {
    return ::setsockopt(socket, level, name, &value, sizeof value);
}

int sock_exclusive_address(int socket) {
    // Linux refuses a second listener on a bound address and port even with
    // SO_REUSEADDR; the option only lets a restarted host bind past TIME_WAIT.
    return sock_set_option(socket, SOL_SOCKET, SO_REUSEADDR, 1);
}

int sock_pending_error(int socket) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call would report 0.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

SockPollEntry sock_poll_entry(int socket, short events) {
    SockPollEntry e{};
    e.fd = socket;  // a negative descriptor is skipped by poll
    e.events = events;
    e.revents = 0;
    return e;
}

int sock_poll(SockPollEntry* entries, std::size_t count, int timeout_ms) {
    const int r = ::poll(entries, static_cast<nfds_t>(count), timeout_ms);
    // A signal counts as a time-out with nothing ready; the caller's loop simply polls again.
    if (r < 0 && errno == EINTR) return 0;
    return r;
}

std::ptrdiff_t sock_recv(int socket, void* buffer, std::size_t size) {
    return ::recv(socket, buffer, size, 0);
}

std::ptrdiff_t sock_send(int socket, const void* data, std::size_t size) {
    // A larger buffer is sent only in part, so callers must go on from the returned count.
    if (size > kSockSendMax) size = kSockSendMax;
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process.
    return ::send(socket, data, size, MSG_NOSIGNAL);
}

bool sock_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// On Linux a started TCP connect reports EINPROGRESS; EAGAIN from connect means
// that no local port was free, a failure.
bool sock_connect_pending() { return errno == EINPROGRESS; }

int sock_last_error() { return errno; }

std::string sock_error_text(int code) {
    // An int needs at most 11 characters, so 16 suffice. Code 111 gives "socket error 111".
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, code);
    return "socket error " + std::string(buf, r.ptr);
}

std::string sock_last_error_text() { return sock_error_text(errno); }

int sock_wake_open() {
    sock_startup();
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname() then reads the choice back, and the socket is
    // connected to its own address, so what it sends arrives at itself.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

void sock_wake_signal(int socket) {
    if (socket == -1) return;
    const unsigned char one = 1;
    // The result can be ignored: if the buffer is full, unread bytes already make the socket
    // readable.
    [[maybe_unused]] const auto r = ::send(socket, &one, 1, MSG_NOSIGNAL);
}

void sock_wake_drain(int socket) {
    if (socket == -1) return;
    unsigned char buf[64];
    // Ends when recv() would block, which is why the socket must be non-blocking. Many signals
    // collapse into one wake-up.
    while (::recv(socket, buf, sizeof buf, 0) > 0) {
    }
}

}  // namespace kvo::world_host
