#pragma once
// WebSocket frame pieces shared by the server and the client: opcodes, the
// header in its shortest length form, the length fields and the masking XOR.
// Layout of a frame: byte 0 FIN (bit 7), reserved bits, opcode (bits 3-0);
// byte 1 MASK (bit 7) and a 7-bit length (126: a 16-bit length follows,
// 127: a 64-bit one, both big-endian); then the 4-byte key when masked; then
// the payload.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvo::world_host {

// Opcodes; the values are the protocol's.
namespace ws_op {
inline constexpr int continuation = 0;
inline constexpr int text = 1;
inline constexpr int binary = 2;
inline constexpr int close = 8;
inline constexpr int ping = 9;
inline constexpr int pong = 10;
}  // namespace ws_op

// Close, ping and pong are control frames (opcode bit 3 set): they carry at
// most kWsControlMax bytes of payload.
inline constexpr bool ws_control(int opcode) { return (opcode & 0x08) != 0; }
inline constexpr std::uint64_t kWsControlMax = 125;

inline constexpr std::uint8_t kWsFin = 0x80;
inline constexpr std::uint8_t kWsMaskBit = 0x80;

// Appends byte 0 (FIN set, reserved bits clear) and the length in its
// shortest form, with the mask bit when `masked` (the caller appends the key).
void ws_put_header(std::string& out, int opcode, std::uint64_t length, bool masked);

// The header size (2, 4 or 10 bytes, without any key) and payload length of
// the frame whose first `avail` bytes are at p; false while the length field
// is not complete (avail below 2 included).
bool ws_frame_length(const unsigned char* p, std::size_t avail, std::size_t* header, std::uint64_t* length);

// XORs byte i of p[0, n) with key[i mod 4].
void ws_mask(char* p, std::size_t n, const unsigned char key[4]);

}  // namespace kvo::world_host
