#pragma once
// The pieces of the WebSocket upgrade that both ends share: SHA-1, Base64 and
// the Sec-WebSocket-Accept value. Pure functions; they never throw (apart from
// std::bad_alloc) and are safe on any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvo::world_host {

// SHA-1 digest (FIPS 180-4) of a byte string.
std::array<std::uint8_t, 20> sha1(std::string_view data);

// Base64 text (RFC 4648, standard alphabet, padded with '=') of a byte string.
std::string base64_encode(std::string_view bytes);

// The Sec-WebSocket-Accept value of a client key: Base64 of the SHA-1 of the
// key followed by the protocol's fixed GUID; always 28 characters.
std::string ws_accept_key(std::string_view key);

}  // namespace kvo::world_host
