/*
 * Builds and reads frame headers and XORs payloads, with no state kept between calls. A reader
 * passes ws_frame_length whatever bytes have arrived and calls again with more after a false;
 * *header and *length are set only on true.
 */
#include "host/ws_frame.hpp"

#include <cstring>

namespace kvo::world_host {

void ws_put_header(std::string& out, int opcode, std::uint64_t length, bool masked) {
    char h[10];
    std::size_t n = 2;
    h[0] = static_cast<char>(kWsFin | (opcode & 0x0F));
    const unsigned char m = masked ? kWsMaskBit : 0;
    if (length <= 125) {
        h[1] = static_cast<char>(m | length);
    } else if (length <= 65535) {
        // Length 300 with the mask bit gives the bytes 0xFE, 0x01, 0x2C.
        h[1] = static_cast<char>(m | 126);
        h[2] = static_cast<char>(length >> 8);
        h[3] = static_cast<char>(length);
        n = 4;
    } else {
        h[1] = static_cast<char>(m | 127);
        for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<char>(length >> (56 - 8 * i));
        n = 10;
    }
    out.append(h, n);
}

bool ws_frame_length(const unsigned char* p, std::size_t avail, std::size_t* header, std::uint64_t* length) {
    if (avail < 2) return false;
    const unsigned len7 = p[1] & 0x7F;
    if (len7 == 126) {
        if (avail < 4) return false;
        *header = 4;
        *length = (std::uint64_t(p[2]) << 8) | p[3];
    } else if (len7 == 127) {
        if (avail < 10) return false;
        // The value comes back unchecked, up to 2^64 - 1, so compare it with the room left instead
        // of adding the header size, which could wrap.
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | p[2 + i];
        *header = 10;
        *length = v;
    } else {
        *header = 2;
        *length = len7;
    }
    return true;
}

void ws_mask(char* p, std::size_t n, const unsigned char key[4]) {
    // Eight bytes at a time: the key repeats every four bytes, so a word of
    // the key twice lines up with every 8-byte step from the start.
    std::uint32_t k4;
    std::memcpy(&k4, key, 4);
    const std::uint64_t k8 = (std::uint64_t(k4) << 32) | k4;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= k8;
        std::memcpy(p + i, &w, 8);
    }
    // i is a multiple of 8 here, so the key starts over at key[0]: with n = 11, bytes 8 to 10 take
    // key[0] to key[2].
    for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

}  // namespace kvo::world_host
