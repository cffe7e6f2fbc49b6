#pragma once
// The 128-bit content hash that names and checks every stored piece of world
// data: two 64-bit lanes finished with the splitmix64 mixer, each stored most
// significant byte first. Unkeyed: it detects damage, it proves no origin.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvo {

using Hash128 = std::array<std::uint8_t, 16>;

Hash128 compute_content_hash(const std::uint8_t* data, std::size_t size);
std::string hash_to_hex(const Hash128& h);
// Parses 32 hexadecimal digits (either case); false on anything else.
bool hash_from_hex(std::string_view text, Hash128& out);

namespace world_format {
inline Hash128 content_hash(std::span<const std::uint8_t> bytes) {
    return compute_content_hash(bytes.data(), bytes.size());
}
inline Hash128 content_hash(const void* data, std::size_t size) {
    return compute_content_hash(static_cast<const std::uint8_t*>(data), size);
}
inline std::string hash_hex(const Hash128& h) { return hash_to_hex(h); }
}  // namespace world_format

namespace world_data {
inline Hash128 content_hash(std::span<const std::uint8_t> bytes) {
    return compute_content_hash(bytes.data(), bytes.size());
}
inline Hash128 content_hash(const void* data, std::size_t size) {
    return compute_content_hash(static_cast<const std::uint8_t*>(data), size);
}
}  // namespace world_data

}  // namespace kvo
