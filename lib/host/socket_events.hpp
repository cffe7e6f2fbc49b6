#pragma once
// The server's side of the socket layer: an epoll set that a listening
// socket, the wake socket and every connection join once, and vectored
// sends. Linux only, like the rest of the transport.
//
// Nothing here throws or prints; failures come back as negative results with
// errno set, as in socket.hpp. A wait interrupted by a signal counts as a
// time-out. One thread owns an event set.
#include <sys/epoll.h>
#include <sys/uio.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace kvo::world_host {

using SockEvent = epoll_event;

// Event bits of a registration and of a reported event. Error and hang-up
// are always reported, whatever was asked for.
inline constexpr std::uint32_t kEvReadable = EPOLLIN;
inline constexpr std::uint32_t kEvWritable = EPOLLOUT;
inline constexpr std::uint32_t kEvErrorGroup = EPOLLERR | EPOLLHUP;

// The most buffers one vectored send takes.
inline constexpr std::size_t kSockIovMax = IOV_MAX;

// A new event set (close-on-exec); -1 on failure.
int sock_events_open();
// Registers a socket with the events it waits for and the key reported with
// them; 0 on success.
int sock_events_add(int set, int socket, std::uint32_t events, std::uint64_t key);
// Changes the events a registered socket waits for (0: none but errors).
int sock_events_change(int set, int socket, std::uint32_t events, std::uint64_t key);
// Removes a socket (closing it removes it too).
int sock_events_remove(int set, int socket);
// Waits up to timeout_ms (negative: no limit) and fills at most `max`
// events: their number, 0 on time-out or a signal, negative on an error.
int sock_events_wait(int set, SockEvent* events, int max, int timeout_ms);
// The same with a time-out in microseconds (0: do not wait), where the
// kernel has such waits; elsewhere rounded up to whole milliseconds.
int sock_events_wait_us(int set, SockEvent* events, int max, long timeout_us);

// One sendmsg of up to kSockIovMax buffers, without SIGPIPE: the bytes
// taken, negative on an error (would-block included).
std::ptrdiff_t sock_send_vec(int socket, const iovec* buffers, std::size_t count);

}  // namespace kvo::world_host
