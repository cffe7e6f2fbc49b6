// The WebSocket server on what clients send, in two modes picked by byte 0.
//
// Below 0xF0: the upgrade and the frame parser alone, on bytes that arrive in
// pieces. Byte 0 picks the message limit and the size of the pieces; the rest
// is what a client sends. Messages are echoed so the output queue is built too.
//
// 0xF0 and above: a session over loopback sockets, driven by a script. Up to
// four clients connect, send upgrade requests, frames and raw bytes, stop
// reading, end their stream or reset it; the server polls, sends to them up
// to past its output cap (to one, copied or from bytes the caller holds, or
// shared by all), runs under a memory budget and a clock the script sets,
// closes connections and stops in order.
// Only this reaches what poll() alone does: overflows and their close frames,
// the output cap, the memory budget, the time bounds, input discarded after a
// close and the orderly stop. The low bits of byte 0 pick the message limit;
// each later op byte is an op (low four bits) and its argument (high four).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "host/ws_frame.hpp"
#include "host/ws_server.hpp"

using kvo::world_host::WsServer;

namespace {

constexpr std::uint64_t kLimits[] = {4194304, 0, 64, 1000};

WsServer& parser_server() {
    // One server for the whole run: it listens on loopback so that the Host
    // check of the upgrade is exercised; nothing ever connects.
    static WsServer* s = [] {
        auto* p = new WsServer;
        std::string error;
        p->listen("127.0.0.1", 0, error);
        p->allowed_origins = {"http://allowed.example"};
        p->on_message = [p](std::uint64_t id, std::string_view data, bool binary) { p->send(id, data, binary); };
        return p;
    }();
    return *s;
}

void parse_in_pieces(const std::uint8_t* data, std::size_t size) {
    WsServer& s = parser_server();
    const std::uint8_t ctl = data[0];
    s.message_limit = kLimits[ctl & 3];
    const std::size_t piece = (ctl >> 2) == 0 ? size : (ctl >> 2);
    s.connections.clear();
    WsServer::Connection& c = s.connections[1];
    const char* p = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    while (left > 0) {
        const std::size_t n = left < piece ? left : piece;
        c.in.append(p, n);
        p += n;
        left -= n;
        if (!s.process_input(1, c)) break;
        if (c.out.size() > (1u << 20)) c.out.clear();
    }
    s.connections.clear();
}

// ---- The session mode ----

// The server's clock, in seconds; the script moves it.
double g_now = 0;

constexpr int kClients = 4;
constexpr std::size_t kMaxOps = 256;
// Bytes a client keeps for the socket to take; more are not added.
constexpr std::size_t kClientBacklog = 8u << 20;

// Sizes of the frames a client sends and of what the server sends, chosen by
// index so the fuzzer meets the edges of the length forms and the caps.
constexpr std::uint64_t kOutputCap = WsServer::kOutputCap;
constexpr std::uint64_t kFrameSizes[] = {0,     1,     5,      125,     126,     127,     1000,    65535,
                                         65536, 70000, 300000, 1u << 20, 4194303, 4194304, 4194305, 64};
constexpr std::uint64_t kSendSizes[] = {0,      5,      126,      70000,          300000,
                                        1u << 20, 4u << 20, kOutputCap - 120, kOutputCap - 2, kOutputCap,
                                        kOutputCap + 1, 16};
constexpr std::uint64_t kBudgets[] = {0, 1000, 100000, 1u << 20, 8u << 20, 24u << 20, WsServer::kMemoryBudget, 64};
constexpr double kSteps[] = {0.001, 0.5, 1, 5, 9.99, 10, 29.9, 30, 31, 0, 0, 0, 0, 0, 0, 0};

struct Client {
    int fd = -1;
    std::uint16_t port = 0;  // local port: how its connection is found
    std::string out;         // bytes the socket has not taken yet
    bool reading = true;
};

struct Session {
    WsServer s;
    Client clients[kClients];
    std::string big;  // what the server sends, a prefix of it
    // The same prefixes as bytes the caller holds, made when first sent.
    std::shared_ptr<const std::string> held[std::size(kSendSizes)];

    Session() : s(clock_env()), big(kOutputCap + 1, 'b') {
        s.on_message = [this](std::uint64_t id, std::string_view data, bool binary) { s.send(id, data, binary); };
    }

    static kvo::SessionEnv clock_env() {
        kvo::SessionEnv env;
        env.clock = [] { return std::llround(g_now * 1e9); };
        return env;
    }
};

Session& session() {
    static Session* s = new Session;  // lives for the whole run
    return *s;
}

class Script {
public:
    Script(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool done() const { return n_ == 0; }
    std::uint8_t byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    std::string_view take(std::size_t n) {
        if (n > n_) n = n_;
        const std::string_view v(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        n_ -= n;
        return v;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
};

void end_client(Client& c, bool reset) {
    if (c.fd < 0) return;
    if (reset) {
        // A reset leaves no connection in TIME_WAIT behind a long run.
        const linger l{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(c.fd);
    c = Client{};
}

void connect_client(Client& c, std::uint16_t port) {
    if (c.fd >= 0) return;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    // A small receive buffer: the server's output backs up after a little.
    const int small = 4096;
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    if (::getsockname(c.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) c.port = ntohs(a.sin_port);
}

// The server's id of a client's connection; 0 when it has none.
std::uint64_t id_of(WsServer& s, const Client& c) {
    if (c.fd < 0) return 0;
    for (const auto& [id, conn] : s.connections) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getpeername(conn.socket, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ntohs(a.sin_port) == c.port) {
            return id;
        }
    }
    return 0;
}

// Moves client bytes as far as the sockets take them, both ways.
void pump(Client& c) {
    if (c.fd < 0) return;
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    if (!c.reading) return;
    static char buf[65536];
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) end_client(c, true);
        break;
    }
}

void add_frame(Client& c, Script& in, std::uint8_t arg) {
    const std::uint8_t b0 = in.byte();
    const std::uint64_t size = kFrameSizes[in.byte() & 15];
    if (c.fd < 0 || c.out.size() > kClientBacklog) return;
    const bool masked = (arg & 4) == 0;
    std::string f;
    kvo::world_host::ws_put_header(f, b0 & 0x0F, size, masked);
    f[0] = static_cast<char>(b0);  // FIN and the reserved bits as the script says
    const unsigned char key[4] = {0x11, 0x22, 0x44, 0x88};
    if (masked) f.append(reinterpret_cast<const char*>(key), 4);
    const std::size_t at = f.size();
    const std::string_view given = in.take(size < 32 ? size : 32);
    f.append(given);
    f.append(size - given.size(), 'a');
    if (masked) kvo::world_host::ws_mask(f.data() + at, size, key);
    c.out += f;
}

void run_session(const std::uint8_t* data, std::size_t size) {
    Session& x = session();
    WsServer& s = x.s;
    g_now = 0;
    std::string error;
    if (!s.listen("127.0.0.1", 0, error)) return;
    s.message_limit = kLimits[data[0] & 3];
    s.memory_budget = WsServer::kMemoryBudget;
    // The gathering's waits stay in, short: a pass here seldom has a round.
    s.gather_us = 200;
    s.gather_quiet_us = 100;
    Script in(data + 1, size - 1);
    for (std::size_t ops = 0; ops < kMaxOps && !in.done(); ++ops) {
        const std::uint8_t b = in.byte();
        const std::uint8_t arg = b >> 4;
        Client& c = x.clients[arg & 3];
        switch (b & 0x0F) {
        case 0:
            connect_client(c, s.port);
            break;
        case 1:
            if (c.fd >= 0) {
                c.out += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
            }
            break;
        case 2: {
            const std::string_view raw = in.take(in.byte());
            if (c.fd >= 0) c.out += raw;
            break;
        }
        case 3:
            add_frame(c, in, arg);
            break;
        case 4:
            for (int i = 0; i <= (arg & 3); ++i) {
                s.poll(0);
                for (Client& each : x.clients) pump(each);
            }
            break;
        case 5:
        case 6: {
            const std::size_t pick = in.byte() % std::size(kSendSizes);
            const std::uint64_t n = kSendSizes[pick];
            const std::string_view payload(x.big.data(), n);
            if ((b & 0x0F) == 5 && (arg & 8) != 0) {
                // From the caller's bytes, kept by the queue while it sends them.
                if (!x.held[pick]) x.held[pick] = std::make_shared<const std::string>(payload);
                if (const std::uint64_t id = id_of(s, c)) s.send(id, x.held[pick], (arg & 4) != 0);
            } else if ((b & 0x0F) == 5) {
                if (const std::uint64_t id = id_of(s, c)) s.send(id, payload, (arg & 4) != 0);
            } else {
                std::uint64_t ids[kClients];
                std::size_t count = 0;
                for (const auto& [id, conn] : s.connections) {
                    if (count < kClients) ids[count++] = id;
                }
                s.send_shared({ids, count}, payload, (arg & 4) != 0);
            }
            break;
        }
        case 7:
            s.memory_budget = kBudgets[arg & 7];
            break;
        case 8:
            g_now += kSteps[arg];
            break;
        case 9:
            if ((arg & 4) == 0) {
                end_client(c, (arg & 8) != 0);
            } else if (c.fd >= 0) {
                ::shutdown(c.fd, SHUT_WR);
            }
            break;
        case 10:
            c.reading = (arg & 4) == 0;
            break;
        case 11:
            if (const std::uint64_t id = id_of(s, c)) s.close(id);
            break;
        case 12:
            // An orderly stop, with no wait or 5 ms of it; the clients see
            // its close frames, and the server listens again.
            s.close_all_orderly((arg & 1) != 0 ? 5 : 0);
            if (!s.listen("127.0.0.1", 0, error)) ops = kMaxOps;
            break;
        case 13:
            // The clients' bytes reach the server before its next send.
            for (Client& each : x.clients) pump(each);
            break;
        case 14: {
            // The group: the connections whose bit is set in the next byte.
            const std::uint8_t pick = in.byte();
            std::uint64_t ids[kClients];
            std::size_t count = 0, k = 0;
            for (const auto& [id, conn] : s.connections) {
                if (count < kClients && (pick >> (k++ % 8) & 1)) ids[count++] = id;
            }
            s.set_group({ids, count});
            break;
        }
        case 15: {
            // A relay from this client (or from nobody), keyed or not.
            const std::uint64_t n = kSendSizes[in.byte() % std::size(kSendSizes)];
            const std::string_view payload(x.big.data(), n);
            s.send_group((arg & 8) != 0 ? 0 : id_of(s, c), payload, (arg & 4) != 0, (arg & 4) != 0 ? 7 : 0);
            break;
        }
        default:
            break;
        }
    }
    for (Client& each : x.clients) end_client(each, true);
    s.close_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (data[0] >= 0xF0) {
        run_session(data, size);
    } else {
        parse_in_pieces(data, size);
    }
    return 0;
}
