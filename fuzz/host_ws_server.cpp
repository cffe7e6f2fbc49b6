// The server's upgrade and frame parser on bytes that arrive in pieces.
// Byte 0 picks the message limit and the size of the pieces; the rest is
// what a client sends. Messages are echoed so the output queue is built too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/ws_server.hpp"

using kvo::world_host::WsServer;

namespace {

WsServer& server() {
    // One server for the whole run: it listens on loopback so that the Host
    // check of the upgrade is exercised; nothing ever connects.
    static WsServer* s = [] {
        auto* p = new WsServer;
        p->listen("127.0.0.1", 0, nullptr);
        p->allowed_origins = {"http://allowed.example"};
        p->on_message = [p](std::uint64_t id, std::string_view data, bool binary) { p->send(id, data, binary); };
        return p;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    WsServer& s = server();
    const std::uint8_t ctl = data[0];
    static const std::uint64_t limits[] = {4194304, 0, 64, 1000};
    s.message_limit = limits[ctl & 3];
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
    return 0;
}
