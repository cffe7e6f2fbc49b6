#include "host/ws_client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "host/socket.hpp"
#include "host/ws_frame.hpp"
#include "host/ws_handshake.hpp"
#include "host/ws_random.hpp"

namespace kvo::world_host {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view first_line(std::string_view head) {
    const std::size_t e = head.find("\r\n");
    return e == std::string_view::npos ? head : head.substr(0, e);
}

}  // namespace

WsClient::~WsClient() { close(); }

void WsClient::close() {
    sock_close(socket);
    socket = -1;
    in.clear();
    out.clear();
    fragments.clear();
}

bool WsClient::connect(const std::string& url, int timeout_ms, std::string* error) {
    close();
    const auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        close();
        return false;
    };
    if (url.size() < 5 || url.compare(0, 5, "ws://") != 0) return fail("only ws:// URLs: " + url);
    if (timeout_ms < 0) timeout_ms = 0;
    const std::string rest = url.substr(5);
    const std::size_t slash = rest.find('/');
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    const std::string authority = rest.substr(0, slash);
    const std::size_t colon = authority.rfind(':');
    const std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
    const std::string service = colon == std::string::npos ? "80" : authority.substr(colon + 1);

    sock_startup();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
        if (found) freeaddrinfo(found);
        return fail("cannot resolve " + host);
    }
    const auto start = Clock::now();
    socket = sock_tcp();
    if (socket == -1) {
        const std::string text = "connect: " + sock_last_error_text();
        freeaddrinfo(found);
        return fail(text);
    }
    const int rc = ::connect(socket, found->ai_addr, found->ai_addrlen);
    if (rc != 0 && !sock_connect_pending()) {
        const std::string text = "connect: " + sock_last_error_text();
        freeaddrinfo(found);
        return fail(text);
    }
    freeaddrinfo(found);
    if (rc != 0) {
        SockPollEntry e = sock_poll_entry(socket, kSockWritable);
        if (sock_poll(&e, 1, timeout_ms) <= 0) return fail("connect timeout " + url);
        if (const int err = sock_pending_error(socket)) return fail("connect: " + sock_error_text(err));
    }

    sock_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    unsigned char nonce[16];
    ws_random_bytes(nonce, sizeof nonce);
    const std::string key = base64_encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
    out = "GET " + path + " HTTP/1.1\r\nHost: " + authority +
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
          "\r\nSec-WebSocket-Version: 13\r\n\r\n";

    const auto deadline = start + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return fail("handshake timeout");
        if (!flush()) return fail("handshake send failed");
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        SockPollEntry e = sock_poll_entry(socket, kSockReadable);
        if (sock_poll(&e, 1, static_cast<int>(std::min<long long>(20, left))) > 0 && e.revents != 0) {
            char buf[4096];
            const std::ptrdiff_t n = sock_recv(socket, buf, sizeof buf);
            if (n <= 0) return fail("closed during handshake");
            in.append(buf, static_cast<std::size_t>(n));
        }
        std::string text;
        const int state = take_response(key, &text);
        if (state > 0) return true;
        if (state < 0) return fail(std::move(text));
    }
}

int WsClient::take_response(std::string_view key, std::string* error) {
    if (in.size() <= 3) return 0;
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (in.size() < kResponseCap) return 0;
        if (error) *error = "not a WebSocket server: " + std::string(first_line(in));
        return -1;
    }
    const std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    if (head.find(" 101") != std::string::npos && head.find(ws_accept_key(key)) != std::string::npos) return 1;
    if (error) *error = "not a WebSocket server: " + std::string(first_line(head));
    return -1;
}

void WsClient::append_frame(std::string* out, std::string_view data, int opcode) {
    ws_put_header(*out, opcode, data.size(), true);
    unsigned char key[4];
    ws_random_bytes(key, sizeof key);
    out->append(reinterpret_cast<const char*>(key), sizeof key);
    const std::size_t at = out->size();
    out->append(data);
    ws_mask(out->data() + at, data.size(), key);
}

bool WsClient::send(const std::string& data, bool binary) {
    if (socket == -1) return false;
    if (out.size() > kOutputBacklog) {
        close();
        return false;
    }
    append_frame(&out, data, binary ? ws_op::binary : ws_op::text);
    if (!flush()) {
        close();
        return false;
    }
    return true;
}

bool WsClient::flush() {
    while (!out.empty()) {
        const std::ptrdiff_t n = sock_send(socket, out.data(), out.size());
        if (n > 0) {
            out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        return sock_would_block();
    }
    return true;
}

std::vector<WsClient::Message> WsClient::receive(int wait_ms) {
    std::vector<Message> messages;
    if (socket == -1) return messages;
    if (!flush()) {
        close();
        return messages;
    }
    bool gone = false;
    SockPollEntry e = sock_poll_entry(socket, kSockReadable);
    if (sock_poll(&e, 1, wait_ms) > 0 && e.revents != 0) {
        // Reading stops once a whole largest frame is in; the rest waits in
        // the socket for the next call.
        char buf[65536];
        while (in.size() <= kMaxMessage + 14) {
            const std::ptrdiff_t n = sock_recv(socket, buf, sizeof buf);
            if (n > 0) {
                in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || !sock_would_block()) gone = true;
            break;
        }
    }
    // What came before the end of the stream is still delivered.
    if (!parse(&messages) || gone) close();
    return messages;
}

bool WsClient::parse(std::vector<Message>* messages) {
    std::size_t pos = 0;
    bool keep = true;
    while (in.size() - pos >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data()) + pos;
        const std::size_t avail = in.size() - pos;
        std::size_t header = 0;
        std::uint64_t length = 0;
        if (!ws_frame_length(p, avail, &header, &length)) break;
        // Also refuses a length with its top bit set before anything is allocated.
        if (length > kMaxMessage) {
            keep = false;
            break;
        }
        if (avail - header < length) break;
        const int opcode = p[0] & 0x0F;
        const bool fin = (p[0] & kWsFin) != 0;
        const char* payload = in.data() + pos + header;
        const auto n = static_cast<std::size_t>(length);
        pos += header + n;
        if (opcode == ws_op::close) {
            keep = false;
            break;
        }
        if (opcode == ws_op::ping || opcode == ws_op::pong) continue;
        if (opcode == ws_op::text || opcode == ws_op::binary) {
            fragments.assign(payload, n);
            fragments_binary = opcode == ws_op::binary;
        } else {
            if (fragments.size() + n > kMaxMessage) {
                keep = false;
                break;
            }
            fragments.append(payload, n);
        }
        if (fin) {
            messages->push_back({std::move(fragments), fragments_binary});
            fragments.clear();
        }
    }
    in.erase(0, pos);
    return keep;
}

}  // namespace kvo::world_host
