/*
 * Encodes RGB pixels as a PNG file held in memory. Each row is filtered against its unfiltered
 * neighbours, all rows are compressed together, and the result is wrapped in checksummed chunks
 * after the signature.
 */
#include "model/png_writer.hpp"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

#include "model/zlib_stream.hpp"

namespace kvo {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    // The length field counts the data alone, while the checksum covers type and data, so it
    // starts after the length. An empty chunk takes 12 bytes.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

std::uint8_t paeth(int a, int b, int c) {
    // Signed ints are needed, as p can run from -255 to 510. Ties prefer a, then b: a = 10, b =
    // 20, c = 12 gives p = 18, distances 8, 2 and 6, and so b.
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

}  // namespace

Bytes encode_png(const Bytes& rgb, int width, int height) {
    if (width <= 0 || height <= 0 || width > (1 << 16) || height > (1 << 16) ||
        rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
        throw std::invalid_argument("png: pixels do not match the image size");
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    Bytes raw;
    raw.reserve((row + 1) * static_cast<std::size_t>(height));
    for (int r = 0; r < height; ++r) {
        const std::uint8_t* cur = rgb.data() + static_cast<std::size_t>(r) * row;
        const std::uint8_t* up = r > 0 ? cur - row : nullptr;
        // Filter type 4 is Paeth; it leads every row.
        raw.push_back(4);
        for (std::size_t i = 0; i < row; ++i) {
            // Neighbours outside the image count as 0.
            const int a = i >= 3 ? cur[i - 3] : 0, b = up ? up[i] : 0, c = up && i >= 3 ? up[i - 3] : 0;
            // The difference wraps modulo 256: 5 minus a prediction of 10 is stored as 251.
            raw.push_back(static_cast<std::uint8_t>(cur[i] - paeth(a, b, c)));
        }
    }
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes head;
    put_be32(head, static_cast<std::uint32_t>(width));
    put_be32(head, static_cast<std::uint32_t>(height));
    head.insert(head.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filters, no interlace
    png_chunk(png, "IHDR", head);
    png_chunk(png, "IDAT", zlib_compress(raw, 3));
    png_chunk(png, "IEND", {});
    return png;
}

}  // namespace kvo
