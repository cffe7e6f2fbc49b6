// The one translation unit that compiles the PNG decoder. Only its PNG reader
// is built: elevation tiles are PNG, and the other image readers would only
// widen what a damaged or hostile tile file can reach.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

// Largest buffer the decoder may take. A 256 by 256 tile needs at most about
// 513 KiB for its inflated rows (16-bit RGBA with the filter bytes), as much
// for the image and its 8-bit copy, and its IDAT bytes gathered in a buffer
// rounded up to a power of two. Anything larger is a stream that inflates
// past the image (a deflate bomb) or an absurd file, refused as out of memory
// instead of being allocated.
constexpr std::size_t kMaxDecoderBuffer = std::size_t{4} << 20;

void* capped_malloc(std::size_t n) { return n <= kMaxDecoderBuffer ? std::malloc(n) : nullptr; }
void* capped_realloc(void* p, std::size_t n) { return n <= kMaxDecoderBuffer ? std::realloc(p, n) : nullptr; }

}  // namespace

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
#define STBI_MALLOC(n) capped_malloc(n)
#define STBI_REALLOC(p, n) capped_realloc(p, n)
#define STBI_FREE(p) std::free(p)
// Found through the system include path, so the decoder's own code does not
// count against this project's warning flags.
#include <stb/stb_image.h>

#include "loader/elevation_tiles.hpp"

namespace kvo {

namespace {

constexpr int kSide = 256;
// Most bytes one byte of a zlib stream inflates to (a 258-byte match in two bits).
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;  // as the PNG format bounds it

constexpr std::uint32_t chunk_type(const char (&t)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(t[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(t[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(t[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(t[3]));
}

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Samples per pixel of a PNG colour type; 0 for a type the format lacks.
unsigned samples_of(unsigned colour) {
    switch (colour) {
        case 0: return 1;  // grey
        case 2: return 3;  // RGB
        case 3: return 1;  // palette index
        case 4: return 2;  // grey and alpha
        case 6: return 4;  // RGBA
        default: return 0;
    }
}

// The chunk structure of a 256 by 256 PNG, checked against the bytes before
// the decoder sees them: the decoder sizes its IDAT buffer from a chunk's
// stated length before it checks that those bytes are there, and copies an
// empty first IDAT through a null pointer. Every chunk (length, type, data,
// CRC) lies within the file, IHDR comes first and states a 256 by 256 image
// whose rows the IDAT bytes can inflate to, and IEND ends the chunks. When
// some IDAT chunk is empty, `without_empty` receives the file without them.
bool walk_chunks(std::span<const std::uint8_t> b, std::vector<std::uint8_t>& without_empty) {
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() < 8 || !std::equal(signature, signature + 8, b.begin())) return false;
    std::uint64_t row_bytes = 0, idat_bytes = 0;
    bool header = false, empty_idat = false;
    std::size_t at = 8;
    for (;;) {
        if (b.size() - at < 12) return false;  // no IEND
        const std::uint32_t length = be32(&b[at]);
        const std::uint32_t type = be32(&b[at + 4]);
        if (length > kMaxChunkLength || length > b.size() - at - 12) return false;
        const std::uint8_t* data = &b[at + 8];
        if (!header) {
            if (type != chunk_type("IHDR") || length != 13) return false;
            const unsigned depth = data[8], samples = samples_of(data[9]);
            if (be32(data) != kSide || be32(data + 4) != kSide || samples == 0 || depth == 0 || depth > 16)
                return false;
            // One filter byte and the samples of every row; an interlaced
            // image has more filter bytes, so this is what any image needs.
            row_bytes = 1 + (std::uint64_t{kSide} * samples * depth + 7) / 8;
            header = true;
        } else if (type == chunk_type("IDAT")) {
            idat_bytes += length;
            empty_idat = empty_idat || length == 0;
        } else if (type == chunk_type("IEND")) {
            break;
        }
        at += 12 + static_cast<std::size_t>(length);
    }
    if (idat_bytes == 0 || idat_bytes * kMaxDeflateRatio < row_bytes * kSide) return false;
    if (empty_idat) {
        without_empty.assign(b.begin(), b.begin() + 8);
        for (std::size_t p = 8;;) {
            const std::uint32_t length = be32(&b[p]);
            const std::size_t end = p + 12 + length;
            if (length > 0 || be32(&b[p + 4]) != chunk_type("IDAT"))
                without_empty.insert(without_empty.end(), b.begin() + static_cast<std::ptrdiff_t>(p),
                                     b.begin() + static_cast<std::ptrdiff_t>(end));
            if (be32(&b[p + 4]) == chunk_type("IEND")) break;
            p = end;
        }
    }
    return true;
}

}  // namespace

bool decode_elevation_png(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& out_packed) {
    out_packed.clear();
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    std::vector<std::uint8_t> without_empty;
    if (!walk_chunks(bytes, without_empty)) return false;
    if (!without_empty.empty()) bytes = without_empty;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, channels = 0;
    // The header first: a tile of any other size is refused before its
    // pixels are decoded.
    if (!stbi_info_from_memory(data, len, &w, &h, &channels) || w != kSide || h != kSide) return false;
    stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &channels, 3);
    if (!px) return false;
    if (w != kSide || h != kSide) {
        stbi_image_free(px);
        return false;
    }
    out_packed.resize(static_cast<std::size_t>(kSide) * kSide);
    const stbi_uc* p = px;
    for (std::uint32_t& v : out_packed) {
        v = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
        p += 3;
    }
    stbi_image_free(px);
    return true;
}

}  // namespace kvo
