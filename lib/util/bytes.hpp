/*
 * Converts numbers to and from bytes by shifting, so the result does not depend on the byte order
 * of the machine. The 64-bit readers build on get_u32, and the floating-point functions pass their
 * bit pattern through the integer ones.
 */
#pragma once
// Little-endian integers and IEEE floats, the byte order of every stored
// format here. get_* read from a pointer the caller has checked holds enough
// bytes; put_* append to a byte vector; set_* overwrite bytes at a pointer
// into storage that already holds them.
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvo::le {

inline std::uint16_t get_u16(const std::uint8_t* p) {
    // The bytes 34 12 (hex) give 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not
    // fit after a shift by 24.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(get_u32(p)) | (static_cast<std::uint64_t>(get_u32(p + 4)) << 32);
}
inline float get_f32(const std::uint8_t* p) {
    const std::uint32_t u = get_u32(p);
    float f;
    // memcpy carries the bits over unchanged, without the undefined behaviour of a pointer cast.
    std::memcpy(&f, &u, 4);
    return f;
}
inline double get_f64(const std::uint8_t* p) {
    const std::uint64_t u = get_u64(p);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

inline void set_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void set_u32(std::uint8_t* p, std::uint32_t v) {
    // The cast keeps the low eight bits, so 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void set_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void set_f32(std::uint8_t* p, float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    set_u32(p, u);
}
inline void set_f64(std::uint8_t* p, double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    set_u64(p, u);
}

inline void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    // Appending may reallocate, so pointers taken into b earlier, such as for set_u32, must be
    // taken again.
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_f32(std::vector<std::uint8_t>& b, float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    put_u32(b, u);
}
inline void put_f64(std::vector<std::uint8_t>& b, double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    put_u64(b, u);
}

}  // namespace kvo::le
