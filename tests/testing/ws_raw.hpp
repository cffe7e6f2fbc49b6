#pragma once
// A raw WebSocket client over a plain socket, for the transport's tests and
// the relay benchmark: the upgrade request, masked frames out, the server's
// frames parsed back. Header-only (the benchmarks include it too); written
// from the protocol, not with the project's client, so a fault of ours on
// one side is not hidden by the same fault on the other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace wsraw {

// A blocking socket connected to 127.0.0.1:port (TCP_NODELAY on); -1 on failure.
inline int connect_loopback(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

inline void set_nonblocking(int s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL, 0) | O_NONBLOCK); }

inline std::string upgrade_request(std::uint16_t port) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// A client frame: masked with a key that changes with every frame.
inline std::string masked_frame(int opcode, std::string_view payload, bool fin = true) {
    static thread_local std::uint32_t counter = 0x9e3779b9u;
    counter = counter * 1664525u + 1013904223u;
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        f += static_cast<char>(0x80 | n);
    } else if (n <= 65535) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 0; i < 8; ++i) f += static_cast<char>(n >> (56 - 8 * i));
    }
    const unsigned char key[4] = {static_cast<unsigned char>(counter), static_cast<unsigned char>(counter >> 8),
                                  static_cast<unsigned char>(counter >> 16), static_cast<unsigned char>(counter >> 24)};
    f.append(reinterpret_cast<const char*>(key), 4);
    const std::size_t at = f.size();
    f.append(payload);
    for (std::size_t i = 0; i < payload.size(); ++i) f[at + i] = static_cast<char>(f[at + i] ^ key[i & 3]);
    return f;
}

struct Frame {
    int opcode = 0;
    bool fin = false;
    bool masked = false;
    std::string payload;
};

struct FrameView {
    int opcode = 0;
    bool fin = false;
    bool masked = false;
    std::string_view payload;  // into the buffer read from
};

// Reads one whole server frame at *pos of `buf` and moves *pos past it;
// false while it is not all there.
inline bool next_frame(std::string_view buf, std::size_t* pos, FrameView* f) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data()) + *pos;
    const std::size_t avail = buf.size() - *pos;
    if (avail < 2) return false;
    std::size_t header = 2;
    std::uint64_t n = p[1] & 0x7F;
    if (n == 126) {
        if (avail < 4) return false;
        n = (std::uint64_t(p[2]) << 8) | p[3];
        header = 4;
    } else if (n == 127) {
        if (avail < 10) return false;
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | p[2 + i];
        header = 10;
    }
    f->masked = (p[1] & 0x80) != 0;
    if (f->masked) header += 4;
    if (avail < header || avail - header < n) return false;
    f->opcode = p[0] & 0x0F;
    f->fin = (p[0] & 0x80) != 0;
    f->payload = buf.substr(*pos + header, static_cast<std::size_t>(n));
    *pos += header + static_cast<std::size_t>(n);
    return true;
}

// Takes one whole server frame from the front of `buf`.
inline bool take_frame(std::string* buf, Frame* f) {
    std::size_t pos = 0;
    FrameView v;
    if (!next_frame(*buf, &pos, &v)) return false;
    f->opcode = v.opcode;
    f->fin = v.fin;
    f->masked = v.masked;
    f->payload.assign(v.payload);
    buf->erase(0, pos);
    return true;
}

// Appends what the socket holds now (waiting up to wait_ms for the first
// bytes): false once the stream has ended (end of stream or an error).
inline bool read_some(int s, std::string* buf, int wait_ms) {
    // A wait only when nothing is there yet.
    static thread_local std::string tmp(256u << 10, '\0');
    ssize_t n = ::recv(s, tmp.data(), tmp.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ms != 0) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) > 0) n = ::recv(s, tmp.data(), tmp.size(), MSG_DONTWAIT);
    }
    if (n > 0) {
        buf->append(tmp.data(), static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Splits the answer to the upgrade off the front of `buf`: true with
// *status the status line once the head is whole.
inline bool take_head(std::string* buf, std::string* status) {
    const std::size_t end = buf->find("\r\n\r\n");
    if (end == std::string::npos) return false;
    *status = buf->substr(0, buf->find("\r\n"));
    buf->erase(0, end + 4);
    return true;
}

// Writes all of `bytes` to a blocking socket; false on an error.
inline bool write_all(int s, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace wsraw
