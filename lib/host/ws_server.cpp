// The WebSocket server's passes: listening, the wait, accepting, reading,
// writing, the bounds on connections and their memory, and the stops.
#include "host/ws_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "host/socket.hpp"
#include "host/ws_frame.hpp"
#include "host/ws_send_crew.hpp"

namespace kvo::world_host {

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr double kAcceptPauseSeconds = 0.1;
// Keys of the epoll set: connection ids count from 1.
constexpr std::uint64_t kListenKey = 0;
constexpr std::uint64_t kWakeKey = UINT64_MAX;
constexpr int kMaxEvents = 1024;
// A drained output string keeps up to this much room for the next frames.
constexpr std::size_t kKeptOutput = 64u << 10;
// When the budget's total has fallen this far below where it was last
// trimmed, freed memory is handed back to the system (the allocator keeps
// freed pages of its heap otherwise, and the process stays at its peak).
constexpr std::uint64_t kTrimStep = 32u << 20;

// Close frame payloads: the status code, big-endian.
constexpr std::string_view kGoingAway = "\x03\xe9";      // 1001
constexpr std::string_view kPolicyViolation = "\x03\xf0";  // 1008

// Memory a connection holds for itself alone: what its buffers hold, not
// only the bytes in them.
std::uint64_t own_memory(const WsServer::Connection& c) {
    return c.in.capacity() + c.fragments.capacity() + c.out.capacity() + c.queue.own_footprint() +
           c.group_sent.capacity() * sizeof(std::uint64_t);
}

void trim_heap() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

WsServer::WsServer(SessionEnv env)
    : wake_socket(sock_wake_open()), env_(std::move(env)), start_ns_(env_.now_ns()) {
    events_buf_.resize(kMaxEvents);
    start_events();
}

WsServer::~WsServer() {
    close_all();
    sock_close(wake_socket);
    sock_close(events_);
}

void WsServer::start_events() {
    events_ = sock_events_open();
    if (events_ != -1 && wake_socket != -1) sock_events_add(events_, wake_socket, kEvReadable, kWakeKey);
}

bool WsServer::listen(const std::string& address, std::uint16_t listen_port, std::string& error) {
    close_all();
    const std::string where = address + ":" + std::to_string(listen_port);
    listen_socket = sock_tcp();
    if (listen_socket == -1) {
        error = "cannot listen on " + where + ": " + sock_last_error_text();
        return false;
    }
    sock_exclusive_address(listen_socket);
    in_addr a{};
    if (address.find('\0') != std::string::npos || inet_pton(AF_INET, address.c_str(), &a) != 1) {
        error = "bad listen address " + address;
        close_all();
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listen_port);
    sa.sin_addr = a;
    // The largest backlog: participants that connect together must not lose
    // their SYNs and wait for the kernel's retry.
    if (::bind(listen_socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_socket, SOMAXCONN) != 0) {
        const std::string text = sock_last_error_text();
        error = "cannot listen on " + where + ": " + text;
        close_all();
        return false;
    }
    if (events_ == -1) start_events();
    if (events_ == -1 || sock_events_add(events_, listen_socket, kEvReadable, kListenKey) != 0) {
        const std::string text = sock_last_error_text();
        error = "cannot listen on " + where + ": " + text;
        close_all();
        return false;
    }
    listen_armed_ = true;
    socklen_t len = sizeof sa;
    if (::getsockname(listen_socket, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
    loopback_ = (ntohl(a.s_addr) >> 24) == 127;
    return true;
}

void WsServer::poll(int timeout_ms) {
    if (events_ == -1) start_events();
    if (events_ == -1) {
        // No event set can be made (descriptors ran out): wait, do nothing.
        ::poll(nullptr, 0, timeout_ms < 0 ? 100 : timeout_ms);
        return;
    }
    double now = seconds();
    ++passes_;
    check_waiting(now);
    if (pending_output_ || pending_input_) {
        timeout_ms = 0;
    } else {
        const double due = next_deadline(now);
        if (std::isfinite(due)) {
            const double ms = std::ceil(std::max(0.0, due - now) * 1000.0);
            if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = static_cast<int>(ms);
        }
    }
    const int n = sock_events_wait(events_, events_buf_.data(), kMaxEvents, timeout_ms);
    other_calls_.fetch_add(1, std::memory_order_relaxed);
    now = seconds();

    ready_.clear();
    bool accept_now = false;
    for (int i = 0; i < n; ++i) {
        const SockEvent& e = events_buf_[static_cast<std::size_t>(i)];
        if (e.data.u64 == kWakeKey) {
            sock_wake_drain(wake_socket);
        } else if (e.data.u64 == kListenKey) {
            accept_now = true;
        } else {
            ready_.push_back({e.data.u64, e.events});
        }
    }
    if (accept_now && listen_socket != -1) {
        accept_pending(now);
        index_stale_ = true;
    }
    if (pending_input_) {
        pending_input_ = false;
        for (const auto& [id, c] : connections)
            if (c.input_left) ready_.push_back({id, 0});
    }
    if (ready_.empty() && !pending_output_ && now < fragments_due_) return;

    drops_.clear();
    serve_ready();
    read_more();
    end_pass(now);
    for (const std::uint64_t id : drops_) drop(id);
    drops_.clear();
}

void WsServer::read_more() {
    // Frames that come while the pass reads are read too, from connections
    // it has not read yet (each is read once a pass), so that one write per
    // connection carries a round of frames that its senders sent close
    // together. While the pass has frames to write and some open connection
    // has sent nothing in it, it waits a little for the rest of the round:
    // until a wait of gather_quiet_us brings nothing, gather_us have passed,
    // every open connection has been read, or a connection already read this
    // pass (a new round), the listener or a wake asks for the next pass.
    if (ready_.empty()) return;
    served_.clear();
    for (const Ready& r : ready_) served_.push_back(r.id);
    served_.erase(std::unique(served_.begin(), served_.end()), served_.end());
    const auto began = std::chrono::steady_clock::now();
    bool waiting = true;
    std::size_t open = 0;
    bool counted = false;
    for (;;) {
        long wait_us = 0;
        if (waiting && pending_output_ && gather_us > 0) {
            if (!counted) {
                refresh_index();
                for (const auto& entry : index_)
                    open += entry.second->state == Connection::State::open && !entry.second->dropping;
                counted = true;
            }
            const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - began)
                                   .count();
            if (served_.size() < open && spent < gather_us) wait_us = std::min<long>(gather_quiet_us, gather_us - spent);
        }
        const int n = sock_events_wait_us(events_, events_buf_.data(), kMaxEvents, wait_us);
        other_calls_.fetch_add(1, std::memory_order_relaxed);
        if (n <= 0) return;
        ready_.clear();
        for (int i = 0; i < n; ++i) {
            const SockEvent& e = events_buf_[static_cast<std::size_t>(i)];
            // A copy: the event is packed, its key not aligned for a reference.
            const std::uint64_t key = e.data.u64;
            if (key == kWakeKey) {
                sock_wake_drain(wake_socket);
                waiting = false;
            } else if (key == kListenKey || std::binary_search(served_.begin(), served_.end(), key)) {
                waiting = false;  // for the next pass
            } else {
                ready_.push_back({key, e.events});
            }
        }
        if (ready_.empty()) {
            if (!waiting || wait_us == 0) return;
            continue;
        }
        serve_ready();
        for (const Ready& r : ready_) served_.push_back(r.id);
        std::sort(served_.begin(), served_.end());
        served_.erase(std::unique(served_.begin(), served_.end()), served_.end());
    }
}

void WsServer::serve_ready() {
    // Ascending ids, as the connections are kept: a pass hands on messages
    // in the same order whatever order the wait reported them in.
    std::sort(ready_.begin(), ready_.end(), [](const Ready& a, const Ready& b) { return a.id < b.id; });
    // Many connections with frames share the pass's frames evenly, so that
    // it stays short and the writes come often; the rest waits in the sockets.
    pass_share_ = std::clamp<std::size_t>(kPassFramesInAll / std::max<std::size_t>(ready_.size(), 1), 1, kPassFrames);
    for (std::size_t i = 0; i < ready_.size();) {
        std::uint32_t events = 0;
        const std::uint64_t id = ready_[i].id;
        for (; i < ready_.size() && ready_[i].id == id; ++i) events |= ready_[i].events;
        serve_input(id, events);
    }
}

void WsServer::accept_pending(double now) {
    // A bounded number a pass: the listening socket stays ready for the next
    // one, and the reads between give each newcomer its chance to speak.
    for (std::size_t taken = 0; taken < kAcceptsPerPass; ++taken) {
        sockaddr_in addr{};
        const int s = sock_accept(listen_socket, &addr);
        if (s < 0) {
            const int err = sock_last_error();
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                accept_paused_until_ = now + kAcceptPauseSeconds;
            }
            break;
        }
        if (waiting_ >= kMaxWaiting) make_room();
        sock_set_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
        const std::uint64_t id = next_id;
        if (sock_events_add(events_, s, kEvReadable, id) != 0) {
            sock_close(s);
            continue;
        }
        ++next_id;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        Connection c;
        c.socket = s;
        c.peer = text;
        c.armed = kEvReadable;
        c.accepted_at = now;
        connections.emplace(id, std::move(c));
        ++waiting_;
        waiting_order_.emplace_back(id, now);
        silent_order_.emplace_back(id, passes_);
    }
    check_waiting(now);
}

void WsServer::make_room() {
    const auto still_waiting = [this](std::uint64_t id) {
        const auto it = connections.find(id);
        return it != connections.end() && it->second.waiting() ? &it->second : nullptr;
    };
    while (!silent_order_.empty()) {
        const auto [id, pass] = silent_order_.front();
        const Connection* c = still_waiting(id);
        if (!c || !c->in.empty()) {
            silent_order_.pop_front();
            continue;
        }
        // Accepted on this pass or the one before: its first bytes may not
        // have been read yet, so it does not count as silent (nor do those
        // behind it, accepted later still).
        if (pass + 1 >= passes_) break;
        silent_order_.pop_front();
        drop(id);  // not open: closed without an answer, no callback
        return;
    }
    while (!waiting_order_.empty()) {
        const std::uint64_t id = waiting_order_.front().first;
        waiting_order_.pop_front();
        if (still_waiting(id)) {
            drop(id);
            return;
        }
    }
}

void WsServer::check_waiting(double now) {
    while (!waiting_order_.empty()) {
        const auto [id, at] = waiting_order_.front();
        const auto it = connections.find(id);
        if (it == connections.end() || !it->second.waiting()) {
            waiting_order_.pop_front();
            continue;
        }
        if (now - at < kUpgradeSeconds) break;
        waiting_order_.pop_front();
        drop(id);  // not open: closed without an answer, no callback
    }
    while (!silent_order_.empty()) {
        const auto it = connections.find(silent_order_.front().first);
        if (it != connections.end() && it->second.waiting() && it->second.in.empty()) break;
        silent_order_.pop_front();
    }
    if (listen_socket == -1 || events_ == -1) return;
    const bool want = now >= accept_paused_until_;
    if (want != listen_armed_ &&
        sock_events_change(events_, listen_socket, want ? kEvReadable : 0, kListenKey) == 0) {
        listen_armed_ = want;
    }
}

double WsServer::next_deadline(double now) {
    double due = fragments_due_;
    if (!waiting_order_.empty()) due = std::min(due, waiting_order_.front().second + kUpgradeSeconds);
    if (accept_paused_until_ > now) due = std::min(due, accept_paused_until_);
    return due;
}

void WsServer::read_input(Connection& c, bool* gone) {
    // Reads stop at the pass's share, and before the buffer can pass one
    // largest frame plus one read (an upgrade request: its cap), so a fast
    // sender cannot outgrow the parser's checks; the rest stays in the socket.
    const std::uint64_t stop_above = c.upgraded() ? add_saturating(message_limit, 14) : kRequestCap;
    char buf[kReadChunk];
    std::size_t taken = 0;
    while (c.in.size() <= stop_above && taken < kPassReadBytes) {
        const std::ptrdiff_t n = sock_recv(c.socket, buf, sizeof buf);
        other_calls_.fetch_add(1, std::memory_order_relaxed);
        if (n > 0) {
            c.in.append(buf, static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < sizeof buf) break;  // the socket is empty
            continue;
        }
        if (n == 0 || !sock_would_block()) *gone = true;
        break;
    }
}

void WsServer::discard_input(Connection& c, bool* gone) {
    char buf[kReadChunk];
    std::size_t taken = 0;
    while (taken < kPassReadBytes) {
        const std::ptrdiff_t n = sock_recv(c.socket, buf, sizeof buf);
        other_calls_.fetch_add(1, std::memory_order_relaxed);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || !sock_would_block()) *gone = true;
        break;
    }
}

void WsServer::serve_input(std::uint64_t id, std::uint32_t events) {
    auto it = connections.find(id);
    if (it == connections.end() || it->second.dropping) return;
    Connection& c = it->second;
    const bool readable = (events & kEvReadable) != 0;
    if (events & kEvWritable) {
        c.blocked = false;
        c.dirty = true;  // the socket takes more
        pending_output_ = true;
    }
    // An error or hang-up with nothing to read drops the connection, once
    // what it sent before has been parsed.
    const bool failed = (events & kEvErrorGroup) && !readable;
    if (failed && !c.input_left) return doom(id, c);
    if (!readable && !c.input_left && !c.gone) return;
    bool gone = c.gone || failed;
    if (c.closing()) {
        // Nothing more is parsed; reading on shows the peer's end.
        c.input_left = false;
        if (readable && !gone) discard_input(c, &gone);
        if (gone) doom(id, c);
        return;
    }
    if (readable && !gone) read_input(c, &gone);
    c.input_left = false;
    frames_left_ = pass_share_;
    const bool ok = process_input(id, c);
    frames_left_ = std::numeric_limits<std::size_t>::max();
    it = connections.find(id);  // the callbacks' work may have removed it
    if (it == connections.end() || &it->second != &c) return;
    if (!ok) return doom(id, c);
    if (c.input_left) pending_input_ = true;
    if (gone) {
        // Data already received is still parsed, over later passes where it
        // is more than one pass takes; queued output is not sent.
        if (c.input_left && !c.closing()) {
            c.gone = true;
            arm(id, c);
        } else {
            doom(id, c);
        }
    }
}

bool WsServer::flush(Connection& c) {
    iovec iov[kSockIovMax];
    for (;;) {
        std::size_t total = 0;
        std::size_t n = c.queue.gather(iov, kSockIovMax - 1, kSockSendMax, &total);
        if (total == c.queue.bytes() && !c.out.empty() && total < kSockSendMax) {
            const std::size_t len = std::min(c.out.size(), kSockSendMax - total);
            iov[n].iov_base = c.out.data();
            iov[n].iov_len = len;
            ++n;
            total += len;
        }
        if (n == 0) {
            c.behind = false;
            return true;
        }
        const std::ptrdiff_t r = sock_send_vec(c.socket, iov, n);
        send_calls_.fetch_add(1, std::memory_order_relaxed);
        if (r < 0) {
            c.behind = c.blocked = true;
            return sock_would_block();
        }
        const auto sent = static_cast<std::size_t>(r);
        const std::size_t from_queue = std::min<std::uint64_t>(sent, c.queue.bytes());
        c.queue.consume(from_queue);
        const std::size_t from_out = sent - from_queue;
        if (from_out == c.out.size() && from_out > 0) {
            c.out.clear();
            c.head = 0;
            if (c.out.capacity() > kKeptOutput) std::string().swap(c.out);
        } else if (from_out > 0) {
            // The rest goes into the queue as it is, rather than being moved
            // to the front of the string; a sent buffer of the queue's takes
            // the next output.
            c.queue.push(std::move(c.out), from_out, c.head);
            c.head = 0;
            c.out = c.queue.take_spare();
        }
        if (sent < total) {
            c.behind = c.blocked = true;  // the socket is full
            return true;
        }
        if (c.queue.empty() && c.out.empty()) {
            c.behind = false;
            return true;
        }
    }
}

void WsServer::refresh_index() {
    if (!index_stale_ && index_.size() == connections.size()) return;
    index_stale_ = false;
    index_.clear();
    index_.reserve(connections.size());
    for (auto& [id, c] : connections) index_.emplace_back(id, &c);
}

void WsServer::send_all() {
    const auto one = [this](Sending& s) {
        s.ok = flush(*s.c);
        if (s.ok && !s.c->overflowed()) arm(s.id, *s.c);
    };
    const std::size_t n = sending_.size();
    const std::size_t per = std::max<std::size_t>(connections_per_sender, 1);
    std::size_t parts = std::min<std::size_t>(n / per, static_cast<std::size_t>(env_.worker_threads()));
    if (parts > 1 && !crew_) crew_ = std::make_unique<WsSendCrew>(env_.worker_threads());
    if (crew_) parts = std::min(parts, crew_->threads());
    if (parts <= 1) {
        for (Sending& s : sending_) one(s);
        return;
    }
    // Fixed shares in id order: part k writes entries [k n / parts, (k + 1) n / parts).
    ++parallel_passes_;
    crew_->run(parts, [&](std::size_t k) {
        const std::size_t from = k * n / parts, to = (k + 1) * n / parts;
        for (std::size_t i = from; i < to; ++i) one(sending_[i]);
    });
}

void WsServer::arm(std::uint64_t id, Connection& c) {
    if (c.socket == -1 || events_ == -1) return;
    std::uint32_t want = 0;
    if (!c.gone) {
        want = kEvReadable;
        if (!c.queue.empty() || !c.out.empty()) want |= kEvWritable;
    }
    if (want == c.armed) return;
    other_calls_.fetch_add(1, std::memory_order_relaxed);
    if (sock_events_change(events_, c.socket, want, id) == 0) c.armed = want;
}

std::uint64_t WsServer::held(const Connection& c) const {
    return c.in.size() + c.fragments.size() + c.out.size() + c.queue.bytes();
}

std::uint64_t WsServer::shared_memory() {
    // A buffer only this list holds is free: no queue has anything left in it.
    std::erase_if(retired_, [](const WsBytesRef& b) { return !b.shared(); });
    std::uint64_t total = (shared_ ? shared_.bytes().capacity() : 0) + message_.capacity() +
                          group_frames_.capacity() * sizeof(GroupFrame) +
                          group_breaks_.capacity() * sizeof(std::uint64_t);
    for (const WsBytesRef& b : retired_) total += b.bytes().capacity();
    return total;
}

std::uint64_t WsServer::memory_held() {
    std::uint64_t total = shared_memory();
    for (const auto& [id, c] : connections) total += own_memory(c);
    return total;
}

void WsServer::end_pass(double now) {
    pending_output_ = false;
    refresh_index();
    send_pending();
    const std::uint64_t total = keep_to_budget(drop_finished(now));
    if (total + kTrimStep <= trimmed_at_) {
        trim_heap();
        trimmed_at_ = total;
    }
    trimmed_at_ = std::max(trimmed_at_, total);
}

void WsServer::doom(std::uint64_t id, Connection& c) {
    c.dropping = true;
    drops_.push_back(id);
}

void WsServer::stop_waiting(Connection& c) {
    // A connection set up by hand (tests, fuzzing) was never counted.
    if (c.waiting() && waiting_ > 0) --waiting_;
}

void WsServer::send_pending() {
    take_group_all();
    sending_.clear();
    for (const auto& [id, cp] : index_) {
        Connection& c = *cp;
        if (!c.dirty && c.queue.empty() && c.out.empty()) {
            // Quiet and drained: the buffers kept for its output go back.
            c.queue.release_spares();
            if (c.out.capacity() > kKeptOutput) std::string().swap(c.out);
        }
        if (c.dropping || !c.dirty || (c.blocked && !c.overflowed())) continue;
        c.dirty = false;
        if (c.gone) continue;
        if (c.overflowed()) queue_frame(c, ws_op::close, kPolicyViolation);
        sending_.push_back({id, &c, false});
    }
    send_all();
    for (const Sending& s : sending_) {
        Connection& c = *s.c;
        if (s.ok && !c.overflowed()) continue;
        // An overflow is dropped whether or not the socket took the close
        // frame; reading what waits first keeps the close from being a reset.
        if (s.ok) {
            bool gone = false;
            discard_input(c, &gone);
        }
        doom(s.id, c);
    }
}

std::uint64_t WsServer::drop_finished(double now) {
    fragments_due_ = std::numeric_limits<double>::infinity();
    std::uint64_t total = 0;
    for (const auto& [id, cp] : index_) {
        Connection& c = *cp;
        if (c.dropping) continue;
        if (c.closing() && c.queue.empty() && c.out.empty()) {
            doom(id, c);
            continue;
        }
        if (c.in_message) {
            const double due = c.fragments_at + kFragmentIdleSeconds;
            if (now >= due) {
                doom(id, c);
                continue;
            }
            fragments_due_ = std::min(fragments_due_, due);
        }
        total += own_memory(c);
    }
    return total + shared_memory();
}

std::uint64_t WsServer::keep_to_budget(std::uint64_t total) {
    // The connections holding the most go, as overflows, until the total is
    // under the budget.
    while (total > memory_budget) {
        const std::pair<std::uint64_t, Connection*>* largest = nullptr;
        std::uint64_t most = 0;
        for (const auto& entry : index_) {
            if (entry.second->dropping) continue;
            const std::uint64_t h = held(*entry.second);
            if (!largest || h > most) {
                largest = &entry;
                most = h;
            }
        }
        if (!largest) break;
        Connection& c = *largest->second;
        const std::uint64_t before = own_memory(c) + shared_memory();
        if (c.upgraded() && !c.gone) {
            overflow(c);
            queue_frame(c, ws_op::close, kPolicyViolation);
            flush(c);
            bool gone = false;
            discard_input(c, &gone);
        }
        std::string().swap(c.in);
        std::string().swap(c.fragments);
        c.queue.clear();
        std::string().swap(c.out);
        c.head = 0;
        c.marks.clear();
        const std::uint64_t after = shared_memory();
        total -= std::min(total, before - std::min(before, after));
        doom(largest->first, c);
    }
    return total;
}

void WsServer::overflow(Connection& c) {
    // What is unsent goes, except the rest of a frame already begun, so that
    // the close frame after it still reads as a frame.
    c.queue.keep_frame_in_progress();
    c.marks.clear();
    if (c.head > 0 && c.queue.empty()) {
        // The upgrade answer has not left: it goes before the close frame.
        c.out.resize(c.head);
        c.out.shrink_to_fit();
    } else {
        std::string().swap(c.out);
        c.head = 0;
    }
    c.state = Connection::State::overflow;
    c.dirty = true;
    pending_output_ = true;
}

void WsServer::close_all() {
    for (auto& [id, c] : connections) sock_close(c.socket);
    connections.clear();
    index_stale_ = true;
    group_base_ += group_frames_.size();
    group_frames_.clear();
    group_breaks_.clear();
    group_buffers_.clear();
    group_keyed_ = false;
    sock_close(listen_socket);
    listen_socket = -1;
    listen_armed_ = false;
    loopback_ = false;
    accept_paused_until_ = -std::numeric_limits<double>::infinity();
    waiting_order_.clear();
    silent_order_.clear();
    waiting_ = 0;
    fragments_due_ = std::numeric_limits<double>::infinity();
    pending_output_ = false;
    pending_input_ = false;
}

void WsServer::close_all_orderly(int wait_ms) {
    take_group_all();  // before the close frames
    sock_close(listen_socket);
    listen_socket = -1;
    listen_armed_ = false;
    for (auto it = connections.begin(); it != connections.end();) {
        Connection& c = it->second;
        const bool has_output = !c.queue.empty() || !c.out.empty();
        using State = Connection::State;
        if (c.socket != -1 && !c.gone &&
            (c.state == State::open || c.state == State::closing || (c.state == State::refused && has_output))) {
            // A closing connection has its close frame (or answer) queued already.
            if (c.state == State::open) {
                queue_frame(c, ws_op::close, kGoingAway);
                c.state = State::closing;
            }
            ++it;
        } else {
            sock_close(c.socket);
            it = connections.erase(it);
        }
    }
    index_stale_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        for (auto it = connections.begin(); it != connections.end();) {
            Connection& c = it->second;
            bool done = !flush(c);
            if (!done && c.queue.empty() && c.out.empty() && c.state != Connection::State::shut) {
                // Our side ends after the close frame; the peer answers with its end.
                ::shutdown(c.socket, SHUT_WR);
                c.state = Connection::State::shut;
            }
            bool gone = false;
            if (!done) discard_input(c, &gone);
            if (done || gone) {
                sock_close(c.socket);
                it = connections.erase(it);
                continue;
            }
            const std::uint32_t want = c.state == Connection::State::shut ? kEvReadable : kEvReadable | kEvWritable;
            if (want != c.armed && sock_events_change(events_, c.socket, want, it->first) == 0) c.armed = want;
            ++it;
        }
        if (connections.empty() || events_ == -1) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        sock_events_wait(events_, events_buf_.data(), kMaxEvents, static_cast<int>(left.count()));
        sock_wake_drain(wake_socket);
    }
    close_all();
}

void WsServer::drop(std::uint64_t id) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    const bool was_open = it->second.upgraded();
    stop_waiting(it->second);
    sock_close(it->second.socket);  // also leaves the epoll set
    connections.erase(it);
    index_stale_ = true;
    if (was_open && on_close) on_close(id);
}

void WsServer::wake() { sock_wake_signal(wake_socket); }

}  // namespace kvo::world_host
