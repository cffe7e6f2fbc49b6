#pragma once
// The socket layer under the WebSocket server and client: IPv4 only, every
// socket non-blocking and held as an int (-1 for none), waiting only in
// sock_poll, errors read back from errno right after the failing call, and a
// loopback datagram socket that lets any thread cut a wait short.
//
// Nothing here throws or prints; callers turn failures into their own texts
// with sock_error_text ("socket error 111"). Sends never raise SIGPIPE. A poll
// interrupted by a signal counts as a time-out. A socket is used by one thread
// at a time, except the wake socket: sock_wake_signal may run on any thread
// while another waits on it or drains it.
#include <netinet/in.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvo::world_host {

using SockPollEntry = pollfd;

// Event bits of a poll entry.
inline constexpr short kSockReadable = POLLIN;
inline constexpr short kSockWritable = POLLOUT;
inline constexpr short kSockErrorGroup = POLLERR | POLLHUP | POLLNVAL;

// The largest amount one sock_send passes to the kernel (1 GiB).
inline constexpr std::size_t kSockSendMax = 1073741824;

// One-time start-up of the socket library: POSIX sockets need none.
void sock_startup();

// A new non-blocking IPv4 stream socket; -1 if it cannot be made.
int sock_tcp();
// Accepts one pending connection (non-blocking, close-on-exec) and writes the
// peer's address to *peer when it is not null; -1 when none is pending
// (sock_would_block() then holds) or on an error.
int sock_accept(int listen_socket, sockaddr_in* peer);
// Closes the socket unless it is -1.
void sock_close(int socket);
// setsockopt of a 4-byte integer; the platform call's result.
int sock_set_option(int socket, int level, int name, int value);
// Marks a socket that will listen so that no second listener may bind its
// address and port while a restarted one still can (connections in TIME_WAIT).
int sock_exclusive_address(int socket);
// Reads and clears the pending error: 0 after a successful non-blocking connect.
int sock_pending_error(int socket);

// A poll entry for a socket (-1 is ignored by the wait), reported events 0.
SockPollEntry sock_poll_entry(int socket, short events);
// Waits up to timeout_ms (negative: no limit) for events: the number of
// entries with events, 0 on time-out or when a signal cut the wait short,
// negative on an error.
int sock_poll(SockPollEntry* entries, std::size_t count, int timeout_ms);

// Bytes read; 0 at end of stream; negative on an error (would-block included).
std::ptrdiff_t sock_recv(int socket, void* buffer, std::size_t size);
// Bytes taken from at most min(size, kSockSendMax); negative on an error.
std::ptrdiff_t sock_send(int socket, const void* data, std::size_t size);

// The last error of this thread is would-block.
bool sock_would_block();
// The last error says that a non-blocking connect has started.
bool sock_connect_pending();
// The last error number of this thread (errno).
int sock_last_error();
// "socket error " followed by the code in signed decimal.
std::string sock_error_text(int code);
std::string sock_last_error_text();

// A UDP socket bound to 127.0.0.1 on a port the system chooses and connected
// to itself, non-blocking; -1 on failure.
int sock_wake_open();
// Sends one byte of value 1 unless the socket is -1; the result is ignored.
void sock_wake_signal(int socket);
// Reads datagrams until none is left, unless the socket is -1.
void sock_wake_drain(int socket);

}  // namespace kvo::world_host
