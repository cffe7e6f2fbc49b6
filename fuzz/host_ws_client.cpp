// The client's upgrade response check and frame parser on bytes that arrive
// in pieces. Byte 0 picks the size of the pieces; the rest is what a server
// sends, the response head for the key below first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/ws_client.hpp"

using kvo::world_host::WsClient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = data[0] == 0 ? size : data[0];
    WsClient c;
    const char* p = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    bool upgraded = false;
    std::vector<WsClient::Message> messages;
    while (left > 0) {
        const std::size_t n = left < piece ? left : piece;
        c.in.append(p, n);
        p += n;
        left -= n;
        if (!upgraded) {
            std::string error;
            const int state = c.take_response("dGhlIHNhbXBsZSBub25jZQ==", error);
            if (state < 0) return 0;
            if (state == 0) continue;
            upgraded = true;
        }
        if (!c.parse(&messages)) return 0;
        messages.clear();
    }
    return 0;
}
