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

// Linux reports the peer's end of stream with the readable event; knowing
// that it has not come lets a short read end the reading without one more
// call that would only block.
#ifdef POLLRDHUP
constexpr short kPeerClosed = POLLRDHUP;
#else
constexpr short kPeerClosed = 0;
#endif

// Bytes one read onto a large payload asks for at most. The room is zeroed
// before the read (a string cannot grow without filling) and trimmed to what
// came; reads this large keep the calls (and the window updates each one
// sends) few while the socket is full.
constexpr std::size_t kPayloadStep = 1048576;
// A receive stops reading once this many bytes have come in the call; the rest
// waits in the socket. The caller frees each batch of messages before the next
// is read, so the allocator reuses their memory; batches of up to a largest
// message were handed back to the system and each took fresh pages (a fault
// for every 4 KiB).
constexpr std::size_t kCallBytes = 1048576;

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
    payload_left_ = 0;
    payload_fin_ = false;
}

bool WsClient::connect(const std::string& url, int timeout_ms, std::string& error) {
    close();
    const auto fail = [&](std::string text) {
        error = std::move(text);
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
        const int state = take_response(key, text);
        if (state > 0) return true;
        if (state < 0) return fail(std::move(text));
    }
}

int WsClient::take_response(std::string_view key, std::string& error) {
    if (in.size() <= 3) return 0;
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (in.size() < kResponseCap) return 0;
        error = "not a WebSocket server: " + std::string(first_line(in));
        return -1;
    }
    const std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    if (head.find(" 101") != std::string::npos && head.find(ws_accept_key(key)) != std::string::npos) return 1;
    error = "not a WebSocket server: " + std::string(first_line(head));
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
    std::size_t sent = 0;
    bool ok = true;
    while (sent < out.size()) {
        const std::size_t asked = std::min(out.size() - sent, kSockSendMax);
        const std::ptrdiff_t n = sock_send(socket, out.data() + sent, asked);
        if (n <= 0) {
            ok = n < 0 && sock_would_block();
            break;
        }
        sent += static_cast<std::size_t>(n);
        // A short send filled the socket: the next one would only block.
        if (static_cast<std::size_t>(n) < asked) break;
    }
    // What is left moves to the front once, however many sends took part.
    out.erase(0, sent);
    return ok;
}

std::ptrdiff_t WsClient::read_once(std::vector<Message>* messages, std::size_t* asked) {
    if (payload_left_ > 0) {
        // Straight onto the message: no copy on this side of the kernel.
        const std::size_t at = fragments.size();
        const auto left = static_cast<std::size_t>(payload_left_);
        const std::size_t step = std::min(left, kPayloadStep);
        // Room for the whole payload at once, so the message is not moved as
        // it grows; doubling at least, for a message of many such frames.
        if (fragments.capacity() < at + left)
            fragments.reserve(std::max(at + left, std::min<std::size_t>(2 * fragments.capacity(), kMaxMessage)));
        fragments.resize(at + step);
        const std::ptrdiff_t n = sock_recv(socket, fragments.data() + at, step);
        fragments.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
        *asked = step;
        if (n > 0) {
            payload_left_ -= static_cast<std::uint64_t>(n);
            if (payload_left_ == 0) finish_payload(messages);
        }
        return n;
    }
    char buf[65536];
    const std::ptrdiff_t n = sock_recv(socket, buf, sizeof buf);
    if (n > 0) in.append(buf, static_cast<std::size_t>(n));
    *asked = sizeof buf;
    return n;
}

std::vector<WsClient::Message> WsClient::receive(int wait_ms) {
    std::vector<Message> messages;
    if (socket == -1) return messages;
    if (!flush()) {
        close();
        return messages;
    }
    bool gone = false;
    SockPollEntry e = sock_poll_entry(socket, static_cast<short>(kSockReadable | kPeerClosed));
    if (sock_poll(&e, 1, wait_ms) > 0 && e.revents != 0) {
        // Unless the stream has ended (or failed), a short read has emptied
        // the socket: what comes later waits for the next call.
        const bool until_block = kPeerClosed == 0 || (e.revents & (kPeerClosed | kSockErrorGroup)) != 0;
        std::size_t taken = 0;
        while (taken <= kCallBytes) {
            std::size_t asked = 0;
            const std::ptrdiff_t n = read_once(&messages, &asked);
            if (n <= 0) {
                if (n == 0 || !sock_would_block()) gone = true;
                break;
            }
            taken += static_cast<std::size_t>(n);
            // Parsed as they come, so that the header of a large payload is
            // seen before the payload is read.
            if (!parse(&messages)) {
                close();
                return messages;
            }
            if (static_cast<std::size_t>(n) < asked && !until_block) break;
        }
    }
    // What came before the end of the stream is still delivered.
    if (!parse(&messages) || gone) close();
    return messages;
}

void WsClient::finish_payload(std::vector<Message>* messages) {
    if (payload_fin_) {
        messages->push_back({std::move(fragments), fragments_binary});
        fragments.clear();
    }
    payload_fin_ = false;
}

bool WsClient::parse(std::vector<Message>* messages) {
    std::size_t pos = 0;
    bool keep = true;
    if (payload_left_ > 0) {
        // Bytes put in `in` while a payload is under way belong to it first.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, in.size()));
        fragments.append(in, 0, n);
        payload_left_ -= n;
        pos = n;
        if (payload_left_ == 0) finish_payload(messages);
    }
    while (payload_left_ == 0 && in.size() - pos >= 2) {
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
        const int opcode = p[0] & 0x0F;
        const bool fin = (p[0] & kWsFin) != 0;
        const bool control = opcode == ws_op::close || opcode == ws_op::ping || opcode == ws_op::pong;
        const bool starts = opcode == ws_op::text || opcode == ws_op::binary;
        if (!control && !starts && fragments.size() + length > kMaxMessage) {
            keep = false;
            break;
        }
        const char* payload = in.data() + pos + header;
        const std::size_t have = avail - header;
        if (have < length) {
            if (!control && length - have >= kDirectPayload) {
                // The rest of this payload is read onto the message itself.
                if (starts) {
                    fragments.clear();
                    fragments_binary = opcode == ws_op::binary;
                }
                fragments.append(payload, have);
                payload_left_ = length - have;
                payload_fin_ = fin;
                pos = in.size();
            }
            break;
        }
        const auto n = static_cast<std::size_t>(length);
        pos += header + n;
        if (opcode == ws_op::close) {
            keep = false;
            break;
        }
        if (control) continue;
        if (starts) {
            fragments.assign(payload, n);
            fragments_binary = opcode == ws_op::binary;
        } else {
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
