#pragma once
// WsServer: the session's WebSocket server over non-blocking IPv4 TCP. It
// owns a listening socket, a loopback wake socket and a table of connections,
// and does all of its work in poll(): accept, the HTTP upgrade, masked client
// frames, pings and close frames, queued output, and dropping faulty
// connections (any fault drops only its own connection).
//
// Threads: one thread owns the server and calls everything but wake(), which
// any thread may call to cut a poll short. The callbacks run inside poll() and
// may call send() and queued_bytes(). listen(), close_all(), the constructor
// and the destructor must not overlap a poll. Nothing throws except
// std::bad_alloc.
//
// The upgrade refuses, with "403 Forbidden", a request whose Origin is not on
// `allowed_origins` and, on a loopback listener, one whose Host does not name
// a loopback host: a web page in the user's browser cannot reach the session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvo::world_host {

class WsServer {
public:
    struct Connection {
        int socket = -1;            // non-blocking, TCP_NODELAY on
        std::string peer;           // remote IPv4 address, dotted, no port
        bool open = false;          // upgrade done: frames are parsed
        bool closing = false;       // drop as soon as `out` is empty
        std::string in;             // received, not yet consumed
        std::string out;            // waiting to be sent
        std::string fragments;      // payload of the message being assembled
        bool fragments_binary = false;
    };

    int listen_socket = -1;
    int wake_socket = -1;          // -1 if it could not be made
    std::uint16_t port = 0;        // bound by the last successful listen; 0 before
    std::uint64_t message_limit = 4194304;  // largest frame payload and message, bytes
    std::uint64_t next_id = 1;     // ids only grow, for the server's whole life
    std::map<std::uint64_t, Connection> connections;
    std::function<void(std::uint64_t id, const std::string& peer)> on_open;
    std::function<void(std::uint64_t id, std::string_view data, bool binary)> on_message;
    std::function<void(std::uint64_t id)> on_close;  // only for connections that were open
    // Origins (as browsers send them, "http://host:port") allowed to upgrade;
    // a request without Origin always may. Compared without letter case.
    std::vector<std::string> allowed_origins;

    WsServer();
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Listens on an IPv4 dotted address (port 0: the system chooses; `port`
    // then holds it). Drops every connection first, without callbacks. False
    // with *error = "bad listen address A" or "cannot listen on A:P: socket
    // error N", and no socket left.
    bool listen(const std::string& address, std::uint16_t port, std::string* error);
    // One pass: wait up to timeout_ms, then accept, read, upgrade, parse,
    // write and drop. A time-out, a failed wait or a signal ends the pass at once.
    void poll(int timeout_ms);
    // Queues one unfragmented text or binary frame on an open connection that
    // is not closing; a queue that would pass 16 MiB of payload is discarded
    // and the connection dropped on the next pass.
    void send(std::uint64_t id, std::string_view data, bool binary);
    // Bytes waiting in that connection's output; 0 for an unknown id.
    std::uint64_t queued_bytes(std::uint64_t id) const;
    // Queues an empty close frame and drops the connection once it is sent.
    void close(std::uint64_t id);
    // Closes every connection and the listening socket; no callback runs.
    void close_all();
    // Any thread: a poll under way returns at once.
    void wake();

    // Steps of poll(), public for the parser's tests, fuzzing and benchmarks.
    // Each returns false when the connection is to be dropped.
    // The received bytes of one connection: the upgrade while it is not
    // open, frames once it is (also those that followed the request).
    bool process_input(std::uint64_t id, Connection& c);
    bool handshake(std::uint64_t id, Connection& c);
    bool read_frames(std::uint64_t id, Connection& c);
    static void queue_frame(Connection& c, int opcode, std::string_view payload);
    void drop(std::uint64_t id);

    // Largest output queue that send() builds, in payload bytes.
    static constexpr std::uint64_t kOutputCap = 16777216;
    // A request head not complete within this many bytes drops the connection.
    static constexpr std::size_t kRequestCap = 16384;

private:
    bool upgrade_allowed(std::string_view request, std::string_view lower) const;
    void read_input(Connection& c, bool* gone);

    bool loopback_ = false;  // listening on 127.x.y.z
    // Accepting failed for want of descriptors: the listening socket stays
    // out of the wait until then, so the poll does not spin on it.
    std::chrono::steady_clock::time_point accept_paused_until_{};
    std::string message_;  // the message handed to on_message
};

}  // namespace kvo::world_host
