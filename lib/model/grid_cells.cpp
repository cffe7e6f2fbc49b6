/*
 * Packs height and class grids into bytes and back, each behind a four-byte header of 16-bit row
 * and column counts. Classes are stored as they are. Heights go row by row as the difference from
 * a value predicted from neighbours already passed, folded to an unsigned number and written in
 * groups of seven bits. Encoder and decoder share one predictor, so changing it changes the
 * meaning of stored cells. The last functions read and write a small record with the height scale
 * and a flag.
 */
#include "model/grid_cells.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/bytes.hpp"

namespace kvo::world_format {

namespace {

// The predictor over a raw pointer, shared by the decoder's hot loop.
inline std::int64_t predict(const std::int32_t* v, std::size_t cols, std::size_t row, std::size_t col) {
    if (row == 0) return col == 0 ? 0 : v[col - 1];
    const std::size_t i = row * cols + col;
    const std::int64_t u = v[i - cols];
    if (col == 0) return u;
    const std::int64_t l = v[i - 1];
    const std::int64_t d = v[i - cols - 1];
    const std::int64_t hi = std::max(u, l), lo = std::min(u, l);
    // With d the diagonal neighbour, the result is the median of u, l and u + l - d, so it stays
    // between u and l and within 32 bits. For u = 10 and l = 14, d = 15 gives 10, d = 12 gives 12
    // and d = 9 gives 14.
    if (d >= hi) return lo;
    if (d > lo) return u + l - d;
    return hi;
}

// The header holds 16-bit counts, so larger grids cannot be written. Negative counts are refused
// before the casts to unsigned.
void check_size(std::int64_t rows, std::int64_t cols, std::size_t n, const char* what) {
    if (rows < 0 || rows > 65535 || cols < 0 || cols > 65535 ||
        static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) != n)
        throw FormatError(what);
}

}  // namespace

std::int64_t predict_height(std::span<const std::int32_t> values, std::int32_t cols, std::int32_t row,
                            std::int32_t col) {
    return predict(values.data(), static_cast<std::size_t>(cols), static_cast<std::size_t>(row),
                   static_cast<std::size_t>(col));
}

HeightGrid decode_heights(ByteView b) {
    if (b.size() < 4) throw FormatError("height cell too short");
    HeightGrid g;
    g.rows = le::get_u16(b.data());
    g.cols = le::get_u16(b.data() + 2);
    const std::size_t n = static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols);
    // Every value takes at least one byte: a count beyond the bytes is cut
    // short, and is refused before the grid is allocated.
    if (n > b.size() - 4) throw FormatError("height cell cut short");
    g.heights.assign(n, 0);
    const std::uint8_t* p = b.data() + 4;
    const std::uint8_t* end = b.data() + b.size();
    std::int32_t* v = g.heights.data();
    const std::size_t cols = static_cast<std::size_t>(g.cols);
    std::size_t i = 0;
    for (std::size_t r = 0; r < static_cast<std::size_t>(g.rows); ++r) {
        for (std::size_t c = 0; c < cols; ++c, ++i) {
            std::uint64_t x = 0;
            int shift = 0;
            for (;;) {
                // At most six bytes per value, which keeps the shift below 64; the encoder needs
                // no more than five, as a folded residual stays under 33 bits.
                if (p == end || shift == 42) throw FormatError("height cell cut short");
                const std::uint8_t byte = *p++;
                x |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
                shift += 7;
                if (!(byte & 0x80)) break;
            }
            // Unfolds the sign from the lowest bit: 5 gives 2 ^ -1 = -3, and 6 gives 3.
            const std::int64_t residual =
                static_cast<std::int64_t>(x >> 1) ^ -static_cast<std::int64_t>(x & 1);
            const std::int64_t h = predict(v, cols, r, c) + residual;
            if (h < std::numeric_limits<std::int32_t>::min() || h > std::numeric_limits<std::int32_t>::max())
                throw FormatError("height out of range");
            // Stored before the next step, since later predictions read it.
            v[i] = static_cast<std::int32_t>(h);
        }
    }
    if (p != end) throw FormatError("height cell has extra bytes");
    return g;
}

Bytes encode_heights(const HeightGrid& g) {
    check_size(g.rows, g.cols, g.heights.size(), "height grid size");
    Bytes b;
    b.reserve(4 + g.heights.size() * 2);
    le::put_u16(b, static_cast<std::uint16_t>(g.rows));
    le::put_u16(b, static_cast<std::uint16_t>(g.cols));
    const std::size_t cols = static_cast<std::size_t>(g.cols);
    std::size_t i = 0;
    for (std::size_t r = 0; r < static_cast<std::size_t>(g.rows); ++r) {
        for (std::size_t c = 0; c < cols; ++c, ++i) {
            const std::int64_t res = g.heights[i] - predict(g.heights.data(), cols, r, c);
            // Small residuals of either sign become small numbers: 3 gives 6 and -3 gives 5.
            std::uint64_t z = res >= 0 ? static_cast<std::uint64_t>(res) << 1
                                       : (static_cast<std::uint64_t>(-(res + 1)) << 1) | 1;
            while (z >= 0x80) {
                // The lowest seven bits go first, the top bit marking that more follow: 300
                // becomes 0xAC, 0x02.
                b.push_back(static_cast<std::uint8_t>(z | 0x80));
                z >>= 7;
            }
            b.push_back(static_cast<std::uint8_t>(z));
        }
    }
    return b;
}

ClassGrid decode_classes(ByteView b) {
    if (b.size() < 4) throw FormatError("class cell too short");
    ClassGrid g;
    g.rows = le::get_u16(b.data());
    g.cols = le::get_u16(b.data() + 2);
    if (b.size() - 4 != static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols))
        throw FormatError("class cell size");
    g.classes.assign(b.begin() + 4, b.end());
    return g;
}

Bytes encode_classes(const ClassGrid& g) {
    check_size(g.rows, g.cols, g.classes.size(), "class grid size");
    Bytes b;
    b.reserve(4 + g.classes.size());
    le::put_u16(b, static_cast<std::uint16_t>(g.rows));
    le::put_u16(b, static_cast<std::uint16_t>(g.cols));
    b.insert(b.end(), g.classes.begin(), g.classes.end());
    return b;
}

// A record too short for a scale, or one holding an unusable scale, yields 0.1 instead of an
// error.
float height_scale(ByteView meta) {
    if (meta.size() < 4) return 0.1f;
    float s;
    std::memcpy(&s, meta.data(), 4);  // little-endian host, as the file
    // NaN fails the test; infinity is damage too, never a usable scale.
    return s > 0 && std::isfinite(s) ? s : 0.1f;
}

// A four-byte record without the flag byte counts as unset, as does any flag value but 1.
bool height_flag(ByteView meta) { return meta.size() >= 5 && meta[4] == 1; }

Bytes height_meta(float scale, std::uint8_t flag) {
    Bytes b(5);
    std::memcpy(b.data(), &scale, 4);
    b[4] = flag;
    return b;
}

}  // namespace kvo::world_format
