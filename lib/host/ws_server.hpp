#pragma once
// WsServer: the session's WebSocket server over non-blocking IPv4 TCP. It
// owns a listening socket, a loopback wake socket, an epoll set and a table
// of connections, and does all of its work in poll(): accept, the HTTP
// upgrade, masked client frames, pings and close frames, queued output, and
// dropping faulty connections (any fault drops only its own connection).
//
// A pass of poll() waits once, reads every readable connection once (again
// only while a read fills the buffer), parses at most kPassFrames frames and
// reads at most kPassReadBytes of one connection (the connections read share
// kPassFramesInAll frames evenly when many have frames; the rest waits in the
// socket or in `in` for the next pass), and writes after all reads: each
// connection's queue goes out in one vectored send where the socket takes it.
// Before it writes, a pass with frames to write reads the connections that
// become readable meanwhile, and waits briefly (gather_us) for open ones
// that have sent nothing yet, so that a round of frames that participants
// send together goes out in one write per connection.
// A frame given to send_shared() is built once and shared by every queue it
// goes to. A frame given to send_group() is also recorded once: the
// connections of the group take the pass's frames, all but their own, as
// spans of the shared buffers when the pass writes (or sooner, before
// anything else is queued for one of them), so the cost of a round of frames
// that everybody relays to everybody grows with the connections, not with
// their square.
//
// Bounds besides the per-connection caps (kOutputCap of output, the message
// limit for input and fragments): an upgrade must be complete within
// kUpgradeSeconds of the accept and at most kMaxWaiting connections wait for
// theirs. Pending connections are accepted as they come (up to
// kAcceptsPerPass a pass); a newcomer past kMaxWaiting closes, without an
// answer, the oldest waiting connection that has sent nothing although it has
// had a pass to do so, and only when there is none the oldest waiting, so
// idle sockets cannot keep a client that sends its request out for longer
// than a pass or two; a message whose fragments have not grown for
// kFragmentIdleSeconds drops its connection; and all connections together hold at most
// `memory_budget` bytes of output, input and fragments (a shared frame
// counted once; after a pass above it the connection holding the most is
// dropped as an overflow until the total is under).
// A close, ping or pong frame of more than 125 bytes (the protocol's limit
// for control frames) drops its connection at its header, unanswered.
// Output the server makes itself (pongs, close replies) counts against the
// same caps. A connection dropped for its output or for the budget is sent a
// close frame 1008 when its socket takes one. Connections closed for a bound
// before their upgrade get no answer. Times come from the env given to the
// constructor (seconds since then), so tests need not wait them out.
//
// Writes go out on the thread budget of the env: when a pass has many
// connections to write, each of up to env.threads threads (the caller's
// among them) sends a fixed share of them, every connection's bytes in
// order; the pass goes on once all are done.
//
// Under a backlog a pose frame may be superseded: a frame given to
// send_shared() with a key, queued for a connection that was behind (its
// socket full at its last send) and not yet begun, is taken out when a newer
// frame of the same key is queued there. Everything else goes whole and in
// order.
//
// Threads: one thread owns the server and calls everything but wake(), which
// any thread may call to cut a poll short (the send threads are the server's
// own). The callbacks run inside poll() and
// may call send(), send_shared(), set_group(), send_group(), queued_bytes()
// and close(). listen(),
// close_all(), close_all_orderly(), the constructor and the destructor must
// not overlap a poll. Nothing throws except std::bad_alloc.
//
// The upgrade refuses, with "403 Forbidden", a request whose Origin is not on
// `allowed_origins` and, on a loopback listener, one whose Host does not name
// a loopback host: a web page in the user's browser cannot reach the session.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/socket_events.hpp"
#include "host/ws_output.hpp"
#include "model/session_env.hpp"

namespace kvo::world_host {

class WsSendCrew;

class WsServer {
public:
    struct Connection {
        // Where a connection is in its life. Every change of state:
        //   upgrading -> open      the request is upgraded (101 queued)
        //   upgrading -> refused   the request is answered 400 or 403, or
        //                          close() comes before the upgrade
        //   open      -> closing   a close frame comes or close() queues one
        //   open, closing, overflow -> overflow
        //                          output passes its cap, or the memory
        //                          budget picks the connection
        //   refused, open, closing -> shut
        //                          close_all_orderly(): the output is sent
        //                          and our side of the stream ended
        // Any state ends on the drop list (`dropping`), and refused, closing
        // and overflow end there once their output is sent (overflow after
        // the pass's send, sent or not). Nothing leads back.
        enum class State : std::uint8_t {
            upgrading,  // accepted, the request not yet complete; counted as waiting
            refused,    // answered without an upgrade: nothing more is read as a request
            open,       // upgrade done: frames are parsed and sent
            closing,    // a close is under way: nothing more is parsed or sent by send()
            overflow,   // dropped for memory: a 1008 close goes first
            shut,       // orderly stop: our side of the stream ended, the peer's end awaited
        };

        int socket = -1;            // non-blocking, TCP_NODELAY on
        std::string peer;           // remote IPv4 address, dotted, no port
        State state = State::upgrading;
        std::string in;             // received, not yet consumed
        // Output built for this connection alone (the upgrade answer, pongs,
        // frames of send()), sent after `queue`.
        std::string out;
        std::string fragments;      // payload of the message being assembled
        bool fragments_binary = false;
        // Output before `out`: frames shared with other connections, and the
        // unsent rest of an `out` that went partly.
        WsOutQueue queue;
        // Bytes at the front of `out` that are the upgrade answer, not frames.
        std::size_t head = 0;
        // The socket was full at a send and the output has not drained since.
        bool behind = false;
        // The socket was full at the last send: written again once it says
        // it takes more.
        bool blocked = false;
        // Where each keyed frame queued while behind lies, by key.
        struct Mark {
            WsBytesRef buffer;
            std::size_t begin = 0, end = 0;
        };
        std::unordered_map<std::uint64_t, Mark> marks;
        // In the group that send_group() reaches.
        bool in_group = false;
        // The group's frames before this one (counted over the server's
        // life) are in the output or passed by.
        std::uint64_t group_next = 0;
        // The group's frames this connection sent, which pass it by; ascending.
        std::vector<std::uint64_t> group_sent;

        // ---- Kept by poll() ----
        // These flags are beside the state, not part of it: each tells of
        // one side of the socket or of the pass, whatever the state.
        // A fragmented message is being assembled (open; a close that comes
        // in mid-message leaves it unfinished until the drop).
        bool in_message = false;
        // The peer ended its stream: the rest of `in` is parsed, nothing
        // sent. Set while open with input left; a close after it (a close
        // frame, close()) drops the connection at its next read.
        bool gone = false;
        bool input_left = false;    // frames wait in `in` for the next pass
        bool dirty = false;         // output added since the last send
        // On this pass's drop list. The state stays as it was: the drop
        // still needs to know whether it was waiting or open.
        bool dropping = false;
        std::uint32_t armed = 0;    // events registered in the epoll set
        double accepted_at = 0;     // clock seconds
        double fragments_at = 0;    // when the message being assembled last grew

        // Still waiting for its upgrade.
        bool waiting() const { return state == State::upgrading; }
        // Upgraded and not yet shut: frames were parsed, on_close is owed.
        bool upgraded() const {
            return state == State::open || state == State::closing || state == State::overflow;
        }
        // Dropped once its output is sent; send() and send_shared() pass it by.
        bool closing() const { return state != State::upgrading && state != State::open; }
        bool overflowed() const { return state == State::overflow; }
    };

    int listen_socket = -1;
    int wake_socket = -1;          // -1 if it could not be made
    std::uint16_t port = 0;        // bound by the last successful listen; 0 before
    std::uint64_t message_limit = 4194304;  // largest frame payload and message, bytes
    std::uint64_t next_id = 1;     // ids only grow, for the server's whole life
    // Changed only by the server (tests and benchmarks may set up entries
    // between passes, but not between a send_shared() and the next pass).
    std::map<std::uint64_t, Connection> connections;
    std::function<void(std::uint64_t id, const std::string& peer)> on_open;
    std::function<void(std::uint64_t id, std::string_view data, bool binary)> on_message;
    std::function<void(std::uint64_t id)> on_close;  // only for connections that were open
    // Origins (as browsers send them, "http://host:port") allowed to upgrade;
    // a request without Origin always may. Compared without letter case.
    std::vector<std::string> allowed_origins;
    // Output, input and fragments of all connections together, bytes.
    std::uint64_t memory_budget = kMemoryBudget;
    // A pass sends on one more thread for each this many connections it
    // writes (up to the env's thread budget).
    std::size_t connections_per_sender = 48;
    // A pass that has frames to write waits up to this long in all, in
    // waits of at most gather_quiet_us, for the open connections that have
    // not sent yet (0: it writes at once), microseconds.
    long gather_us = 5000;
    long gather_quiet_us = 1000;

    // Time rules read the env's clock, in seconds since construction.
    explicit WsServer(SessionEnv env = {});
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Listens on an IPv4 dotted address (port 0: the system chooses; `port`
    // then holds it), with the system's largest backlog. Drops every
    // connection first, without callbacks. False with `error` = "bad listen
    // address A" or "cannot listen on A:P: socket error N", and no socket left.
    bool listen(const std::string& address, std::uint16_t port, std::string& error);
    // One pass: wait up to timeout_ms (not at all while output or parsed
    // input is pending), then accept, read, upgrade, parse, write and drop;
    // the time bounds are checked on every pass, a time-out included.
    void poll(int timeout_ms);
    // Queues one unfragmented text or binary frame on an open connection that
    // is not closing; a queue that would pass 16 MiB of payload is discarded
    // and the connection dropped on the next pass.
    void send(std::uint64_t id, std::string_view data, bool binary);
    // send() of the caller's bytes: a payload of kOwnBufferFrom bytes or more
    // is sent from them, not copied, and kept alive until it is (the caller
    // must not change it meanwhile); a smaller one is copied. Null sends an
    // empty frame.
    void send(std::uint64_t id, std::shared_ptr<const std::string> payload, bool binary);
    // send() to each listed connection (ascending ids cost least), with the
    // frame built once and shared by their queues. A `supersede` key other
    // than 0 lets a connection that is behind drop its unsent older frame
    // of the same key for this one.
    void send_shared(std::span<const std::uint64_t> ids, std::string_view data, bool binary,
                     std::uint64_t supersede = 0);
    // The connections that send_group() reaches, ascending ids (unknown ones
    // are passed by, and so are those that close). Frames given before a
    // change go to the group they were given to.
    void set_group(std::span<const std::uint64_t> ids);
    // send_shared() to every connection of the group but `except` (0: none),
    // the frame recorded once rather than once per connection. Each
    // connection's output keeps the order of the calls, as with send_shared().
    void send_group(std::uint64_t except, std::string_view data, bool binary, std::uint64_t supersede = 0);
    // Bytes not yet sent to that connection, shared frames included; 0 for
    // an unknown id.
    std::uint64_t queued_bytes(std::uint64_t id);
    // The memory the budget counts: what every buffer of the connections
    // holds (capacity, not length), the shared frame buffers once each, and
    // of the caller's bytes that send() holds only those not yet sent (the
    // buffer is the caller's).
    std::uint64_t memory_held();
    // Counts since construction: keyed frames taken out for a newer one,
    // passes that sent on more than one thread, send calls made, and system
    // calls of the passes in all (waits, reads, sends and changes of the
    // event set).
    std::uint64_t superseded() const { return superseded_; }
    std::uint64_t parallel_passes() const { return parallel_passes_; }
    std::uint64_t send_calls() const { return send_calls_.load(std::memory_order_relaxed); }
    std::uint64_t pass_calls() const { return send_calls() + other_calls_.load(std::memory_order_relaxed); }
    // Queues an empty close frame and drops the connection once it is sent.
    void close(std::uint64_t id);
    // Closes every connection and the listening socket; no callback runs.
    void close_all();
    // An orderly stop: closes the listening socket, sends every open
    // connection a close frame 1001 ("going away") after its queued output,
    // waits up to wait_ms (steady clock) for the queues to drain and the
    // peers to end, then close_all(). No callback runs.
    void close_all_orderly(int wait_ms);
    // Any thread: a poll under way returns at once.
    void wake();

    // Steps of poll(), public for the parser's tests, fuzzing and benchmarks.
    // Each returns false when the connection is to be dropped.
    // The received bytes of one connection: the upgrade while it is not
    // open, frames once it is (also those that followed the request).
    bool process_input(std::uint64_t id, Connection& c);
    bool handshake(std::uint64_t id, Connection& c);
    bool read_frames(std::uint64_t id, Connection& c);
    // Appends one frame to c.out, with no cap and no bookkeeping.
    static void queue_frame(Connection& c, int opcode, std::string_view payload);
    void drop(std::uint64_t id);

    // Largest output queue that send() builds, in payload bytes.
    static constexpr std::uint64_t kOutputCap = 16777216;
    // A frame of send() this large is not written into the output string.
    static constexpr std::size_t kOwnBufferFrom = 32u << 10;
    // A request head not complete within this many bytes drops the connection.
    static constexpr std::size_t kRequestCap = 16384;
    static constexpr double kUpgradeSeconds = 10.0;
    static constexpr std::size_t kMaxWaiting = 1024;
    static constexpr std::size_t kAcceptsPerPass = 256;
    static constexpr double kFragmentIdleSeconds = 30.0;
    static constexpr std::uint64_t kMemoryBudget = std::uint64_t{512} << 20;
    // Work one pass takes from one connection.
    static constexpr std::size_t kPassReadBytes = 1u << 20;
    static constexpr std::size_t kPassFrames = 256;
    // Frames of one pass in all, shared evenly by the connections it reads
    // (each still gives one at least).
    static constexpr std::size_t kPassFramesInAll = 4096;

private:
    struct Ready {
        std::uint64_t id;
        std::uint32_t events;
    };
    struct Sending {
        std::uint64_t id;
        Connection* c;
        bool ok;
    };
    // A frame written into a shared buffer: bytes [begin, end), `payload` of
    // them the payload.
    struct SharedFrame {
        WsBytesRef buffer;
        std::size_t begin = 0, end = 0, payload = 0;
        bool large = false;  // in a buffer of its own
    };
    // A frame of send_group(): in group_buffers_[buffer], and the group's
    // bytes up to its end since the record began.
    struct GroupFrame {
        std::uint32_t buffer;
        std::size_t begin, end, payload;
        std::uint64_t supersede;
        std::uint64_t upto;
    };

    // Output queued for the connection and not yet sent.
    static std::uint64_t queued(const Connection& c) { return c.queue.bytes() + c.out.size(); }
    SharedFrame write_shared(std::string_view data, bool binary);
    // Queues a shared frame for one connection, as send_shared() does for
    // each; whether it was queued.
    bool queue_shared(Connection& c, const WsBytesRef& buffer, std::size_t begin, std::size_t end,
                      std::size_t payload, std::uint64_t supersede);
    // The group's frames that connection has not yet taken go into its
    // output, before anything else is queued for it.
    void take_group(Connection& c);
    // Every member takes the group's frames, and the record starts anew.
    void take_group_all();
    // The bytes of the group's frames [from, to) that connection would take.
    std::uint64_t group_bytes(const Connection& c, std::uint64_t from, std::uint64_t to) const;

    bool upgrade_allowed(std::string_view request, std::string_view lower) const;
    void start_events();
    void accept_pending(double now);
    // Serves the connections of ready_ (sorted here), ascending ids.
    void serve_ready();
    // Serves what became ready while the pass read, once per connection.
    void read_more();
    void read_input(Connection& c, bool* gone);
    void discard_input(Connection& c, bool* gone);
    void serve_input(std::uint64_t id, std::uint32_t events);
    // Queues a frame the server makes itself, within the output cap.
    void queue_own(Connection& c, int opcode, std::string_view payload);
    void overflow(Connection& c);
    // Sends what the socket takes; false on a send failure. Touches only
    // `c` (and the counts of the buffers it lets go), so send threads may
    // flush different connections at once.
    bool flush(Connection& c);
    // Flushes and arms every entry of sending_, on the send threads when
    // there are enough of them.
    void send_all();
    // The flat index of `connections`, made again when the map changed.
    void refresh_index();
    void arm(std::uint64_t id, Connection& c);
    // The end of a pass, in this order: send_pending(), drop_finished(),
    // keep_to_budget(), then the heap is trimmed if much was freed.
    void end_pass(double now);
    // Writes every connection with new output whose socket takes it, and
    // puts those whose send failed, and overflows, on the drop list.
    void send_pending();
    // Puts on the drop list the closing connections whose output is sent and
    // those whose message went idle; returns the memory the rest hold.
    std::uint64_t drop_finished(double now);
    // Drops the connections holding the most, as overflows, while `total`
    // is above the budget; returns the total left.
    std::uint64_t keep_to_budget(std::uint64_t total);
    // Puts the connection on this pass's drop list.
    void doom(std::uint64_t id, Connection& c);
    // The connection no longer counts among those waiting for an upgrade.
    void stop_waiting(Connection& c);
    void check_waiting(double now);
    // Closes one waiting connection for a newcomer (see the bounds above).
    void make_room();
    double next_deadline(double now);
    // What one connection holds: its input, fragments and every unsent
    // byte of its output, shared or not.
    std::uint64_t held(const Connection& c) const;
    // The memory of the shared buffers, each counted once.
    std::uint64_t shared_memory();
    void close_socket(Connection& c);

    // Seconds of the env's clock since construction.
    double seconds() const { return env_.seconds_since(start_ns_); }

    const SessionEnv env_;
    const std::int64_t start_ns_;
    int events_ = -1;        // the epoll set
    bool loopback_ = false;  // listening on 127.x.y.z
    bool listen_armed_ = false;
    // Accepting failed for want of descriptors: the listening socket stays
    // out of the wait until then, so the poll does not spin on it.
    double accept_paused_until_ = -std::numeric_limits<double>::infinity();
    // Connections waiting for their upgrade, in accept order (entries of
    // connections no longer waiting are skipped as they come to the front).
    std::deque<std::pair<std::uint64_t, double>> waiting_order_;
    // The same connections with the pass of their accept, for those that
    // have sent nothing yet (entries of any that have are skipped likewise).
    std::deque<std::pair<std::uint64_t, std::uint64_t>> silent_order_;
    std::size_t waiting_ = 0;
    std::uint64_t passes_ = 0;  // passes of poll() so far
    // The earliest moment an unfinished message may have gone idle.
    double fragments_due_ = std::numeric_limits<double>::infinity();
    bool pending_output_ = false;  // some connection is dirty
    bool pending_input_ = false;   // some connection has input_left
    std::size_t frames_left_ = std::numeric_limits<std::size_t>::max();  // this pass, this connection
    std::size_t pass_share_ = kPassFrames;  // frames each connection may give this pass
    WsBytesRef shared_;            // where send_shared() writes its frames
    // Earlier shared buffers, and frames too large for shared_, while a
    // queue still holds part of them: their memory counts once in the budget.
    std::vector<WsBytesRef> retired_;
    // The group of send_group(), ascending, and its frames since the last
    // write: group_base_ counts the frames recorded before them, a run of
    // frames adjacent in one buffer begins at each of group_breaks_ (counted
    // the same way), and group_buffers_ holds each buffer they lie in once.
    std::vector<std::uint64_t> group_;
    std::vector<GroupFrame> group_frames_;
    std::vector<std::uint64_t> group_breaks_;
    std::vector<WsBytesRef> group_buffers_;
    std::uint64_t group_base_ = 0;
    bool group_keyed_ = false;  // a frame of the record has a supersede key
    // The budget's total when freed memory was last handed back to the system.
    std::uint64_t trimmed_at_ = 0;
    std::vector<SockEvent> events_buf_;
    std::vector<Ready> ready_;
    std::vector<std::uint64_t> served_;  // read in this pass, ascending
    std::vector<Sending> sending_;
    // `connections` in id order, for walks that would otherwise chase the
    // map's nodes; made again after any change of the map.
    std::vector<std::pair<std::uint64_t, Connection*>> index_;
    bool index_stale_ = true;
    std::unique_ptr<WsSendCrew> crew_;
    std::uint64_t superseded_ = 0;
    std::uint64_t parallel_passes_ = 0;
    std::atomic<std::uint64_t> send_calls_{0};  // counted by the send threads too
    std::atomic<std::uint64_t> other_calls_{0};  // arm() runs on the send threads too
    std::vector<std::uint64_t> drops_;
    std::string message_;  // the message handed to on_message
};

}  // namespace kvo::world_host
