#include "host/ws_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/socket.hpp"
#include "host/ws_frame.hpp"
#include "host/ws_handshake.hpp"

namespace kvo::world_host {

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr std::chrono::milliseconds kAcceptPause{100};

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

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

WsServer::WsServer() : wake_socket(sock_wake_open()) {}

WsServer::~WsServer() {
    close_all();
    sock_close(wake_socket);
}

bool WsServer::listen(const std::string& address, std::uint16_t listen_port, std::string* error) {
    close_all();
    const std::string where = address + ":" + std::to_string(listen_port);
    listen_socket = sock_tcp();
    if (listen_socket == -1) {
        if (error) *error = "cannot listen on " + where + ": " + sock_last_error_text();
        return false;
    }
    sock_exclusive_address(listen_socket);
    in_addr a{};
    if (address.find('\0') != std::string::npos || inet_pton(AF_INET, address.c_str(), &a) != 1) {
        if (error) *error = "bad listen address " + address;
        close_all();
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listen_port);
    sa.sin_addr = a;
    if (::bind(listen_socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_socket, 16) != 0) {
        const std::string text = sock_last_error_text();
        if (error) *error = "cannot listen on " + where + ": " + text;
        close_all();
        return false;
    }
    socklen_t len = sizeof sa;
    if (::getsockname(listen_socket, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
    loopback_ = (ntohl(a.s_addr) >> 24) == 127;
    return true;
}

void WsServer::poll(int timeout_ms) {
    const auto now = std::chrono::steady_clock::now();
    int listen_entry = listen_socket;
    if (listen_socket != -1 && now < accept_paused_until_) {
        listen_entry = -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(accept_paused_until_ - now).count();
        if (timeout_ms < 0 || timeout_ms > left) timeout_ms = static_cast<int>(left);
    }
    std::vector<SockPollEntry> entries;
    std::vector<std::uint64_t> ids;
    entries.reserve(2 + connections.size());
    ids.reserve(connections.size());
    entries.push_back(sock_poll_entry(listen_entry, kSockReadable));
    entries.push_back(sock_poll_entry(wake_socket, kSockReadable));
    for (const auto& [id, c] : connections) {
        // A closing connection waits on writable too, so that the pass that
        // finds its queue empty comes at once.
        const bool write = !c.out.empty() || c.closing;
        entries.push_back(sock_poll_entry(c.socket, static_cast<short>(kSockReadable | (write ? kSockWritable : 0))));
        ids.push_back(id);
    }
    if (sock_poll(entries.data(), entries.size(), timeout_ms) <= 0) return;

    if (entries[1].revents & kSockReadable) sock_wake_drain(wake_socket);

    if (listen_entry != -1 && (entries[0].revents & kSockReadable)) {
        for (;;) {
            sockaddr_in addr{};
            const int s = sock_accept(listen_socket, &addr);
            if (s < 0) {
                const int err = sock_last_error();
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    accept_paused_until_ = std::chrono::steady_clock::now() + kAcceptPause;
                }
                break;
            }
            sock_set_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
            Connection c;
            c.socket = s;
            c.peer = text;
            connections.emplace(next_id++, std::move(c));
        }
    }

    std::vector<std::uint64_t> drops;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::uint64_t id = ids[k];
        auto it = connections.find(id);
        if (it == connections.end()) continue;
        const short ev = entries[k + 2].revents;
        if ((ev & kSockErrorGroup) && !(ev & kSockReadable)) {
            drops.push_back(id);
            continue;
        }
        if (ev & kSockReadable) {
            bool gone = false;
            read_input(it->second, &gone);
            if (!process_input(id, it->second) || gone) {
                drops.push_back(id);
                continue;
            }
            it = connections.find(id);  // the callbacks' work may have removed it
            if (it == connections.end()) continue;
        }
        Connection& c = it->second;
        if (!c.out.empty()) {
            const std::ptrdiff_t n = sock_send(c.socket, c.out.data(), c.out.size());
            if (n > 0) {
                c.out.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && !sock_would_block()) {
                drops.push_back(id);
                continue;
            }
        }
        if (c.closing && c.out.empty()) drops.push_back(id);
    }
    for (const std::uint64_t id : drops) drop(id);
}

void WsServer::read_input(Connection& c, bool* gone) {
    // A further read happens only while it cannot take the buffer past one
    // largest frame plus one read, so a fast sender cannot outgrow the
    // parser's checks; the rest stays in the socket for the next pass.
    const std::uint64_t stop_above = add_saturating(message_limit, 14);
    char buf[kReadChunk];
    while (c.in.size() <= stop_above) {
        const std::ptrdiff_t n = sock_recv(c.socket, buf, sizeof buf);
        if (n > 0) {
            c.in.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || !sock_would_block()) *gone = true;
        break;
    }
}

bool WsServer::process_input(std::uint64_t id, Connection& c) {
    if (!c.open) {
        // A refused request is answered once; what follows it is never read
        // as a second request.
        if (c.closing) return true;
        if (!handshake(id, c)) return false;
        if (!c.open) return true;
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
    if (request.size() > 3 && request.compare(0, 4, "GET ") == 0 && !key.empty()) {
        if (!upgrade_allowed(request, lower)) {
            c.out.assign(kForbidden);
            c.closing = true;
            return true;
        }
        c.out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
        c.out += ws_accept_key(key);
        c.out += "\r\n\r\n";
        c.open = true;
        if (on_open) {
            const std::string peer = c.peer;  // the callback may drop the connection
            on_open(id, peer);
        }
        return true;
    }
    c.out.assign(kBadRequest);
    c.closing = true;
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
        const auto* p = reinterpret_cast<const unsigned char*>(c.in.data()) + pos;
        const std::size_t avail = c.in.size() - pos;
        std::size_t header = 0;
        std::uint64_t length = 0;
        if (!ws_frame_length(p, avail, &header, &length)) break;
        if (!(p[1] & kWsMaskBit)) return false;
        if (length > message_limit) return false;
        header += 4;
        if (avail < header || avail - header < length) break;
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
            break;
        }
        case ws_op::text:
        case ws_op::binary:
            c.fragments.assign(payload, n);
            ws_mask(c.fragments.data(), n, key);
            c.fragments_binary = opcode == ws_op::binary;
            break;
        case ws_op::close:
            queue_frame(c, ws_op::close, {});
            c.closing = true;
            c.in.erase(0, pos);
            return true;
        case ws_op::ping: {
            std::string pong(payload, n);
            ws_mask(pong.data(), n, key);
            queue_frame(c, ws_op::pong, pong);
            continue;
        }
        case ws_op::pong:
            continue;
        default:
            return false;
        }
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
    return true;
}

void WsServer::queue_frame(Connection& c, int opcode, std::string_view payload) {
    ws_put_header(c.out, opcode, payload.size(), false);
    c.out.append(payload);
}

void WsServer::send(std::uint64_t id, std::string_view data, bool binary) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection& c = it->second;
    if (!c.open || c.closing) return;
    if (c.out.size() + data.size() > kOutputCap) {
        std::string().swap(c.out);
        c.closing = true;
        return;
    }
    queue_frame(c, binary ? ws_op::binary : ws_op::text, data);
}

std::uint64_t WsServer::queued_bytes(std::uint64_t id) const {
    const auto it = connections.find(id);
    return it == connections.end() ? 0 : it->second.out.size();
}

void WsServer::close(std::uint64_t id) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    queue_frame(it->second, ws_op::close, {});
    it->second.closing = true;
}

void WsServer::close_all() {
    for (auto& [id, c] : connections) sock_close(c.socket);
    connections.clear();
    sock_close(listen_socket);
    listen_socket = -1;
    loopback_ = false;
    accept_paused_until_ = {};
}

void WsServer::drop(std::uint64_t id) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    const bool was_open = it->second.open;
    sock_close(it->second.socket);
    connections.erase(it);
    if (was_open && on_close) on_close(id);
}

void WsServer::wake() { sock_wake_signal(wake_socket); }

}  // namespace kvo::world_host
