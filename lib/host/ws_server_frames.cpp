// The WebSocket server's bytes: the HTTP upgrade, client frames, and the
// frames it queues (its own, one connection's, shared by many).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "host/ws_frame.hpp"
#include "host/ws_handshake.hpp"
#include "host/ws_server.hpp"

namespace kvo::world_host {

namespace {

constexpr std::size_t kReadChunk = 65536;
// The shared frame buffer starts anew past this size while queues still hold
// parts of it, so a slow queue keeps little besides its own frames alive; a
// frame this large gets a buffer of its own.
constexpr std::size_t kSharedRotate = 256u << 10;
// Received bytes and a message's buffer keep this much room once empty: an
// idle connection holds little, and the budget counts what is held.
constexpr std::size_t kKeptCapacity = 64u << 10;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

char ascii_lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string lower_copy(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = ascii_lower(ch);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The value of header `lname` (lower case): found in the lower-cased copy,
// taken from the request as received, spaces around it trimmed. The first
// line cannot match (no CR LF before it); the first of two headers wins.
std::string_view header_value(std::string_view request, std::string_view lower, std::string_view lname) {
    std::string needle = "\r\n";
    needle += lname;
    needle += ':';
    const std::size_t at = lower.find(needle);
    if (at == std::string_view::npos) return {};
    std::size_t b = at + needle.size();
    std::size_t e = request.find("\r\n", b);
    if (e == std::string_view::npos) e = request.size();
    while (b < e && request[b] == ' ') ++b;
    while (e > b && request[e - 1] == ' ') --e;
    return request.substr(b, e - b);
}

// A Host value that names this machine's loopback: 127.x.y.z, "localhost" or
// the machine's own name, each with an optional port.
bool loopback_host(std::string_view host) {
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view digits = host.substr(colon + 1);
        if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            return false;
        }
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    if (iequals(host, "localhost")) return true;
    const std::string name(host);
    if (name.find('\0') != std::string::npos) return false;
    in_addr a{};
    if (inet_pton(AF_INET, name.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') return iequals(host, own);
    return false;
}

}  // namespace

bool WsServer::process_input(std::uint64_t id, Connection& c) {
    if (!c.upgraded()) {
        // A refused request is answered once; what follows it is never read
        // as a second request.
        if (c.closing()) return true;
        if (!handshake(id, c)) return false;
        if (!c.upgraded()) return true;
        const auto it = connections.find(id);
        if (it == connections.end() || &it->second != &c) return true;
    }
    return read_frames(id, c);
}

bool WsServer::handshake(std::uint64_t id, Connection& c) {
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return c.in.size() < kRequestCap;
    const std::string request = c.in.substr(0, end + 2);
    c.in.erase(0, end + 4);
    const std::string lower = lower_copy(request);
    const std::string_view key = header_value(request, lower, "sec-websocket-key");
    stop_waiting(c);
    c.dirty = true;
    pending_output_ = true;
    if (request.size() > 3 && request.compare(0, 4, "GET ") == 0 && !key.empty()) {
        if (!upgrade_allowed(request, lower)) {
            c.out.assign(kForbidden);
            c.state = Connection::State::refused;
            return true;
        }
        c.out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
        c.out += ws_accept_key(key);
        c.out += "\r\n\r\n";
        c.head = c.out.size();
        c.state = Connection::State::open;
        if (on_open) {
            const std::string peer = c.peer;  // the callback may drop the connection
            on_open(id, peer);
        }
        return true;
    }
    c.out.assign(kBadRequest);
    c.state = Connection::State::refused;
    return true;
}

bool WsServer::upgrade_allowed(std::string_view request, std::string_view lower) const {
    const std::string_view origin = header_value(request, lower, "origin");
    if (!origin.empty() &&
        std::none_of(allowed_origins.begin(), allowed_origins.end(),
                     [&](const std::string& o) { return iequals(o, origin); })) {
        return false;
    }
    // A page served elsewhere but resolved to 127.0.0.1 still sends its own
    // Host, so a loopback listener takes only loopback names.
    return !loopback_ || loopback_host(header_value(request, lower, "host"));
}

bool WsServer::read_frames(std::uint64_t id, Connection& c) {
    // Consumed bytes are erased once at the end, not per frame, so that a
    // buffer of many small frames is not moved once per frame.
    std::size_t pos = 0;
    while (c.in.size() - pos >= 2) {
        if (frames_left_ == 0) {
            // This pass's share of the connection is taken; the rest waits.
            c.input_left = true;
            break;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(c.in.data()) + pos;
        const std::size_t avail = c.in.size() - pos;
        std::size_t header = 0;
        std::uint64_t length = 0;
        if (!ws_frame_length(p, avail, &header, &length)) break;
        if (!(p[1] & kWsMaskBit)) return false;
        if (length > message_limit) return false;
        // A longer control frame is a protocol error: refused at its header,
        // so that its payload is never waited for (and no pong of it sent).
        if (ws_control(p[0] & 0x0F) && length > kWsControlMax) return false;
        header += 4;
        if (avail < header || avail - header < length) break;
        --frames_left_;
        unsigned char key[4];
        std::memcpy(key, p + header - 4, 4);
        const int opcode = p[0] & 0x0F;
        const bool fin = (p[0] & kWsFin) != 0;
        const char* payload = c.in.data() + pos + header;
        const auto n = static_cast<std::size_t>(length);
        pos += header + n;
        switch (opcode) {
        case ws_op::continuation: {
            if (c.fragments.size() + n > message_limit) return false;
            const std::size_t old = c.fragments.size();
            c.fragments.append(payload, n);
            ws_mask(c.fragments.data() + old, n, key);
            if (n > 0 || !c.in_message) c.fragments_at = seconds();
            break;
        }
        case ws_op::text:
        case ws_op::binary:
            c.fragments.assign(payload, n);
            ws_mask(c.fragments.data(), n, key);
            c.fragments_binary = opcode == ws_op::binary;
            if (!fin) c.fragments_at = seconds();
            break;
        case ws_op::close:
            queue_own(c, ws_op::close, {});
            // An overflow stays one: its 1008 close is what goes.
            if (c.state == Connection::State::open) c.state = Connection::State::closing;
            c.in.erase(0, pos);
            return true;
        case ws_op::ping: {
            std::string pong(payload, n);
            ws_mask(pong.data(), n, key);
            // A pong counts against the output cap like any frame: a client
            // that pings and never reads is dropped, not grown.
            queue_own(c, ws_op::pong, pong);
            if (c.overflowed()) {
                c.in.erase(0, pos);
                return true;
            }
            continue;
        }
        case ws_op::pong:
            continue;
        default:
            return false;
        }
        c.in_message = !fin;
        if (!fin) continue;
        message_.swap(c.fragments);
        c.fragments.clear();
        if (on_message) on_message(id, message_, c.fragments_binary);
        // A large buffer is not kept for the next small message.
        if (message_.capacity() > kReadChunk) std::string().swap(message_);
        const auto it = connections.find(id);
        if (it == connections.end() || &it->second != &c) return true;
    }
    c.in.erase(0, pos);
    if (c.in.empty() && c.in.capacity() > kKeptCapacity) std::string().swap(c.in);
    // A message's buffer that has grown large is not kept for the next small one.
    if (!c.in_message && c.fragments.capacity() > kKeptCapacity) std::string().swap(c.fragments);
    return true;
}

void WsServer::queue_frame(Connection& c, int opcode, std::string_view payload) {
    ws_put_header(c.out, opcode, payload.size(), false);
    c.out.append(payload);
}

void WsServer::queue_own(Connection& c, int opcode, std::string_view payload) {
    if (c.overflowed()) return;
    take_group(c);
    if (queued(c) + payload.size() > kOutputCap) {
        overflow(c);
        return;
    }
    queue_frame(c, opcode, payload);
    c.dirty = true;
    pending_output_ = true;
}

void WsServer::send(std::uint64_t id, std::string_view data, bool binary) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection& c = it->second;
    if (c.state != Connection::State::open) return;
    take_group(c);
    if (queued(c) + data.size() > kOutputCap) {
        overflow(c);
        return;
    }
    const int opcode = binary ? ws_op::binary : ws_op::text;
    if (data.size() < kOwnBufferFrom) {
        queue_frame(c, opcode, data);
    } else {
        // A large frame gets a buffer of its own, made once at its size (a
        // sent one reused), rather than regrowing the output string.
        if (!c.out.empty()) {
            c.queue.push(std::move(c.out), 0, c.head);
            c.head = 0;
            c.out = std::string();
        }
        std::string frame = c.queue.take_spare(data.size() + 10);
        frame.reserve(data.size() + 10);
        ws_put_header(frame, opcode, data.size(), false);
        frame.append(data);
        c.queue.push(std::move(frame), 0);
    }
    c.dirty = true;
    // A connection whose socket is full is written when it says it takes more.
    if (!c.blocked) pending_output_ = true;
}

WsServer::SharedFrame WsServer::write_shared(std::string_view data, bool binary) {
    SharedFrame f;
    f.large = data.size() >= kSharedRotate;
    if (f.large) {
        f.buffer = WsBytesRef(std::string());
    } else {
        if (!shared_ || (shared_.shared() && shared_.bytes().size() >= kSharedRotate)) {
            if (shared_.shared()) retired_.push_back(std::move(shared_));
            shared_ = WsBytesRef(std::string());
        } else if (!shared_.shared()) {
            shared_.bytes().clear();  // no queue holds any of it
        }
        f.buffer = shared_;
    }
    std::string& bytes = f.buffer.bytes();
    f.begin = bytes.size();
    ws_put_header(bytes, binary ? ws_op::binary : ws_op::text, data.size(), false);
    bytes.append(data);
    f.end = bytes.size();
    f.payload = data.size();
    return f;
}

bool WsServer::queue_shared(Connection& c, const WsBytesRef& buffer, std::size_t begin, std::size_t end,
                            std::size_t payload, std::uint64_t supersede) {
    if (c.state != Connection::State::open) return false;
    Connection::Mark* mark = nullptr;
    if (supersede != 0) {
        if (!c.behind) {
            if (!c.marks.empty()) c.marks.clear();
        } else {
            // Behind: the unsent older frame of this key makes room for this one.
            mark = &c.marks[supersede];
            if (mark->buffer && c.queue.cut(mark->buffer, mark->begin, mark->end)) ++superseded_;
        }
    }
    if (queued(c) + payload > kOutputCap) {
        overflow(c);
        return false;
    }
    if (!c.out.empty()) {
        // Keeps the order: what was queued for this connection alone goes first.
        c.queue.push(std::move(c.out), 0, c.head);
        c.head = 0;
        c.out = c.queue.take_spare();
    }
    c.queue.push(buffer, begin, end);
    if (mark) *mark = {buffer, begin, end};
    c.dirty = true;
    return true;
}

void WsServer::send(std::uint64_t id, std::shared_ptr<const std::string> payload, bool binary) {
    if (!payload || payload->size() < kOwnBufferFrom) {
        send(id, payload ? std::string_view(*payload) : std::string_view(), binary);
        return;
    }
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection& c = it->second;
    if (c.state != Connection::State::open) return;
    take_group(c);
    if (queued(c) + payload->size() > kOutputCap) {
        overflow(c);
        return;
    }
    // The header ends this connection's own output; the payload goes from
    // the caller's buffer.
    ws_put_header(c.out, binary ? ws_op::binary : ws_op::text, payload->size(), false);
    c.queue.push_split(std::move(c.out), c.head, WsBytesRef(std::move(payload)));
    c.head = 0;
    c.out = std::string();
    c.dirty = true;
    // A connection whose socket is full is written when it says it takes more.
    if (!c.blocked) pending_output_ = true;
}

void WsServer::send_shared(std::span<const std::uint64_t> ids, std::string_view data, bool binary,
                           std::uint64_t supersede) {
    if (ids.empty()) return;
    SharedFrame f = write_shared(data, binary);
    bool taken = false, ready = false;
    refresh_index();
    std::size_t at = 0;
    std::uint64_t last = 0;
    for (const std::uint64_t id : ids) {
        // Ascending ids: the next entry of the index is usually the one wanted.
        if (at >= index_.size() || index_[at].first != id) {
            const auto from = index_.begin() + static_cast<std::ptrdiff_t>(id > last ? at : 0);
            at = static_cast<std::size_t>(
                std::lower_bound(from, index_.end(), id, [](const auto& e, std::uint64_t v) { return e.first < v; }) -
                index_.begin());
        }
        last = id;
        if (at >= index_.size() || index_[at].first != id) continue;
        Connection& c = *index_[at++].second;
        take_group(c);
        if (!queue_shared(c, f.buffer, f.begin, f.end, f.payload, supersede)) continue;
        taken = true;
        if (!c.blocked) ready = true;
    }
    if (taken) {
        // Connections whose socket is full are written when they take more.
        if (ready) pending_output_ = true;
        if (f.large) retired_.push_back(std::move(f.buffer));
    } else if (!f.large) {
        f.buffer.bytes().resize(f.begin);
    }
}

std::uint64_t WsServer::queued_bytes(std::uint64_t id) {
    const auto it = connections.find(id);
    if (it == connections.end()) return 0;
    take_group(it->second);
    return queued(it->second);
}

void WsServer::close(std::uint64_t id) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection& c = it->second;
    take_group(c);
    queue_frame(c, ws_op::close, {});
    if (c.state == Connection::State::upgrading) {
        // Closed before its upgrade: it no longer waits for one.
        stop_waiting(c);
        c.state = Connection::State::refused;
    } else if (c.state == Connection::State::open) {
        c.state = Connection::State::closing;
    }
    c.dirty = true;
    pending_output_ = true;
}

}  // namespace kvo::world_host
