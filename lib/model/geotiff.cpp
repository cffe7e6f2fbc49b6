#include "model/geotiff.hpp"

#include <libdeflate.h>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "model/cover_class.hpp"

namespace kvo {

namespace {

// Largest tile accepted, in pixels: decoding allocates one tile, and a
// damaged directory must not make that allocation unbounded.
constexpr std::uint64_t kMaxTilePixels = std::uint64_t{1} << 26;
constexpr std::uint64_t kMaxDimension = 0x7FFFFFFF;
// Tiles up to this size keep the zero-filled output of a failed decode. A
// larger one whose stored bytes cannot hold it is refused before its pixels
// are allocated, so a short stored tile never makes a large allocation.
constexpr std::size_t kSmallTile = 65536;
// Most bytes one byte of a zlib stream inflates to (a 258-byte match in two bits).
constexpr std::uint64_t kMaxDeflateRatio = 1032;

struct Bytes {
    std::span<const std::uint8_t> b;
    bool big = false;

    std::uint64_t uint(std::uint64_t at, unsigned size) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            const std::uint64_t byte = b[at + (big ? i : size - 1 - i)];
            v = v << 8 | byte;
        }
        return v;
    }
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(uint(at, 2)); }
    std::uint32_t u32(std::uint64_t at) const { return static_cast<std::uint32_t>(uint(at, 4)); }
    double f64(std::uint64_t at) const {
        const std::uint64_t u = uint(at, 8);
        double d;
        std::memcpy(&d, &u, 8);
        return d;
    }
};

// Byte order by the rule of the header: "II" little-endian, "MM" big-endian,
// otherwise little-endian only when the first byte is 'I'.
bool big_endian(std::span<const std::uint8_t> b) { return b[0] != 'I'; }

unsigned element_size(unsigned type) {
    static constexpr unsigned sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    if (type >= 1 && type <= 12) return sizes[type];
    if (type == 16) return 8;
    return 0;
}

std::string text_of(const char* fmt, long long a, long long b = 0, long long c = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// Pixel of a point on a grid, computed in floating point so that no value
// outside the integer range is converted.
bool grid_pixel(double west, double north, double pw, double ph, double w, double h, double lat, double lon,
                std::int64_t& col, std::int64_t& row) {
    if (!(pw > 0.0) || !(ph > 0.0) || !std::isfinite(lat) || !std::isfinite(lon)) return false;
    const double c = std::floor((lon - west) / pw);
    const double r = std::floor((north - lat) / ph);
    if (std::isnan(c) || std::isnan(r)) return false;
    constexpr double lo = -2147483648.0, hi = 2147483647.0;
    col = static_cast<std::int64_t>(std::clamp(c, lo, hi));
    row = static_cast<std::int64_t>(std::clamp(r, lo, hi));
    return c >= 0.0 && c < w && r >= 0.0 && r < h;
}

}  // namespace

bool GeoTiff::read_directory(std::span<const std::uint8_t> bytes, std::uint64_t offset, GeoTiff& out,
                             std::uint64_t& needed, std::string& error, std::uint64_t* next) {
    needed = 0;
    error.clear();
    if (bytes.size() < 8) {
        needed = 8;
        return false;
    }
    const Bytes in{bytes, big_endian(bytes)};
    const std::uint64_t have = bytes.size();
    if (offset + 2 > have) {
        needed = offset + 2;
        return false;
    }
    const std::uint64_t n = in.u16(offset);
    const std::uint64_t end = offset + 2 + 12 * n + 4;
    if (end > have) {
        needed = end;
        return false;
    }
    if (n == 0) {
        error = "not a tiled TIFF (no TileWidth/TileLength)";
        return false;
    }
    std::uint64_t width = 0, height = 0, bits = 8, compression = 1, samples = 1, predictor = 1;
    std::uint64_t tile_w = 0, tile_h = 0;
    std::vector<std::uint64_t> offsets, sizes;
    std::vector<double> scale, tie;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t e = offset + 2 + 12 * i;
        const unsigned tag = in.u16(e);
        const unsigned type = in.u16(e + 2);
        const std::uint64_t count = in.u32(e + 4);
        const unsigned size = element_size(type);
        if (size == 0) continue;
        const std::uint64_t total = size * count;
        const std::uint64_t at = total <= 4 ? e + 8 : in.u32(e + 8);
        if (at + total > have) {
            needed = std::max(needed, at + total);
            continue;
        }
        auto first = [&]() -> std::uint64_t { return count > 0 ? in.uint(at, size) : 0; };
        auto all = [&](std::vector<std::uint64_t>& v) {
            v.resize(count);
            for (std::uint64_t k = 0; k < count; ++k) v[k] = in.uint(at + k * size, size);
        };
        auto doubles = [&](std::vector<double>& v) {
            if (type != 12 || count == 0) return;
            v.resize(count);
            for (std::uint64_t k = 0; k < count; ++k) v[k] = in.f64(at + k * 8);
        };
        switch (tag) {
            case 256: width = first(); break;
            case 257: height = first(); break;
            case 258: bits = first(); break;
            case 259: compression = first(); break;
            case 277: samples = first(); break;
            case 317: predictor = first(); break;
            case 322: tile_w = first(); break;
            case 323: tile_h = first(); break;
            case 324: all(offsets); break;
            case 325: all(sizes); break;
            case 33550: doubles(scale); break;
            case 33922: doubles(tie); break;
            default: break;
        }
    }
    if (needed > 0) return false;
    if (bits != 8 || samples != 1) {
        error = text_of("need one 8-bit band, got %lldx%lld bits", static_cast<long long>(samples),
                        static_cast<long long>(bits));
        return false;
    }
    if (tile_w == 0 || tile_h == 0) {
        error = "not a tiled TIFF (no TileWidth/TileLength)";
        return false;
    }
    if (compression != 1 && compression != 8 && compression != 32946) {
        error = text_of("compression %lld is not supported (none or deflate)", static_cast<long long>(compression));
        return false;
    }
    if (width > kMaxDimension || height > kMaxDimension || tile_w > kMaxDimension || tile_h > kMaxDimension ||
        tile_w * tile_h > kMaxTilePixels) {
        error = "image or tile size out of range";
        return false;
    }
    const std::uint64_t tiles = ((width + tile_w - 1) / tile_w) * ((height + tile_h - 1) / tile_h);
    if (offsets.size() != tiles || sizes.size() != tiles) {
        error = "tile tables do not match the image size";
        return false;
    }
    GeoTiff g;
    if (scale.size() >= 2 && tie.size() >= 6) {
        g.pixel_width = scale[0];
        g.pixel_height = scale[1];
        g.west = tie[3] - tie[0] * scale[0];
        g.north = tie[4] + tie[1] * scale[1];
    } else if (next == nullptr || offset == in.u32(4)) {
        error = "no georeference (ModelPixelScale/ModelTiepoint)";
        return false;
    }
    g.width = static_cast<std::int32_t>(width);
    g.height = static_cast<std::int32_t>(height);
    g.tile_width = static_cast<std::int32_t>(tile_w);
    g.tile_height = static_cast<std::int32_t>(tile_h);
    g.compression = static_cast<std::int32_t>(compression);
    g.predictor = static_cast<std::int32_t>(std::min<std::uint64_t>(predictor, 0x7FFFFFFF));
    g.tile_offsets = std::move(offsets);
    g.tile_sizes = std::move(sizes);
    out = std::move(g);
    if (next) *next = in.u32(end - 4);
    return true;
}

bool GeoTiff::open(std::span<const std::uint8_t> bytes, GeoTiff& out, std::uint64_t& needed, std::string& error,
                   int level) {
    needed = 0;
    error.clear();
    if (bytes.size() < 8) {
        needed = 8;
        return false;
    }
    const bool marked = (bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M');
    const Bytes in{bytes, big_endian(bytes)};
    const unsigned magic = in.u16(2);
    if (magic == 43) {
        error = "BigTIFF is not supported";
        return false;
    }
    if (!marked || magic != 42) {
        error = "not a TIFF file";
        return false;
    }
    GeoTiff main;
    std::uint64_t next = 0;
    if (!read_directory(bytes, in.u32(4), main, needed, error, &next)) return false;
    if (level <= 0) {
        out = std::move(main);
        return true;
    }
    GeoTiff copy;
    for (int i = 0; i < level; ++i) {
        if (next == 0) {
            error = text_of("no reduced copy %lld in the file", level);
            return false;
        }
        const std::uint64_t at = next;
        if (!read_directory(bytes, at, copy, needed, error, &next)) return false;
    }
    copy.west = main.west;
    copy.north = main.north;
    copy.pixel_width = main.pixel_width * main.width / copy.width;
    copy.pixel_height = main.pixel_height * main.height / copy.height;
    out = std::move(copy);
    return true;
}

bool GeoTiff::pixel_at(double lat, double lon, std::int32_t& col, std::int32_t& row) const {
    std::int64_t c = 0, r = 0;
    const bool in = grid_pixel(west, north, pixel_width, pixel_height, width, height, lat, lon, c, r);
    col = static_cast<std::int32_t>(c);
    row = static_cast<std::int32_t>(r);
    return in;
}

namespace {

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread, kept between tiles: it is about 32 KiB of tables.
libdeflate_decompressor* thread_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    return d.get();
}

// libdeflate inflates a whole stream into exactly n bytes; true only then.
bool fast_inflate(std::span<const std::uint8_t> stored, std::uint8_t* out, std::size_t n) {
    libdeflate_decompressor* d = thread_decompressor();
    if (!d) return false;
    std::size_t got = 0;
    const libdeflate_result rc = libdeflate_zlib_decompress(d, stored.data(), stored.size(), out, n, &got);
    return rc == LIBDEFLATE_SUCCESS && got == n;
}

// Most pixels that `stored` bytes of a tile can give.
std::uint64_t most_pixels(std::int32_t compression, std::uint64_t stored) {
    return compression == 1 ? stored : stored * kMaxDeflateRatio;
}

// Horizontal differencing undone in place: every byte from the second on is
// increased by its new left neighbour, modulo 256 (a running byte sum).
void undo_predictor_row(std::uint8_t* p, std::size_t n) {
    std::size_t x = 0;
    std::uint8_t carry = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a prefix sum inside the vector in four shifted
    // adds, then the sum of everything to its left added to every byte.
    __m128i left = _mm_setzero_si128();
    for (; x + 16 <= n; x += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
        v = _mm_add_epi8(v, left);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + x), v);
        // Byte 15 into every lane.
        const __m128i hi = _mm_unpackhi_epi8(v, v);
        left = _mm_shuffle_epi32(_mm_unpackhi_epi16(hi, hi), 0xFF);
    }
    if (x > 0) carry = p[x - 1];
#endif
    for (; x < n; ++x) {
        carry = static_cast<std::uint8_t>(carry + p[x]);
        p[x] = carry;
    }
}

}  // namespace

bool GeoTiff::decode_tile(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& pixels,
                          std::string& error) const {
    error.clear();
    const std::size_t tw = tile_width > 0 ? static_cast<std::size_t>(tile_width) : 0;
    const std::size_t th = tile_height > 0 ? static_cast<std::size_t>(tile_height) : 0;
    const std::size_t n = tw * th;
    if (n > kSmallTile && n > most_pixels(compression, stored.size())) {
        pixels.clear();
        if (compression == 1) {
            error = "tile too short";
            return false;
        }
        // zlib's verdict and counts, from a buffer that holds everything the
        // stream can give: it never fills, so they are those of a full tile.
        std::vector<std::uint8_t> part(std::max<std::size_t>(most_pixels(compression, stored.size()), 1));
        uLongf len = part.size();
        const int rc = uncompress(part.data(), &len, stored.data(), static_cast<uLong>(stored.size()));
        error = text_of("deflate: error %lld (%lld of %lld bytes)", rc, static_cast<long long>(len),
                        static_cast<long long>(n));
        return false;
    }
    // A successful decode writes every byte, so a buffer reused from the
    // previous tile is not cleared first; a failed one leaves zeros and
    // whatever zlib produced before it stopped.
    pixels.resize(n);
    if (compression == 1) {
        if (stored.size() < n) {
            pixels.assign(n, 0);
            error = "tile too short";
            return false;
        }
        if (n > 0) std::memcpy(pixels.data(), stored.data(), n);
    } else if (!fast_inflate(stored, pixels.data(), n)) {
        // Whatever libdeflate refuses goes through zlib, which also gives the
        // error codes and byte counts of the message.
        pixels.assign(n, 0);
        uLongf len = n;
        const int rc = uncompress(pixels.data(), &len, stored.data(), static_cast<uLong>(stored.size()));
        if (rc != Z_OK || len != n) {
            error = text_of("deflate: error %lld (%lld of %lld bytes)", rc, static_cast<long long>(len),
                            static_cast<long long>(n));
            return false;
        }
    }
    if (predictor == 2)
        for (std::size_t y = 0; y < th; ++y) undo_predictor_row(pixels.data() + y * tw, tw);
    return true;
}

namespace {

// Whole numbers below this are written digit by digit; larger corners (of
// points far outside the globe) go through the formatter.
constexpr double kPlainDigits = 1e9;

// `v` in decimal, zero-padded to `width` digits.
char* put_whole(char* p, std::uint32_t v, int width) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
    return p;
}

// The cell name of a finite point into `out`, without the formatter when
// both corners are below kPlainDigits (every point on the globe); its length,
// or 0 when the formatter must write it. A region's land cover asks for it
// at every node, once per data tile, where the formatter took most of the time.
std::size_t plain_cell_name(double lat, double lon, char (&out)[24]) {
    const double a = std::floor(lat / 3.0) * 3.0;
    const double b = std::floor(lon / 3.0) * 3.0;
    if (!(std::fabs(a) < kPlainDigits) || !(std::fabs(b) < kPlainDigits)) return 0;
    char* p = out;
    *p++ = a >= 0 ? 'N' : 'S';
    p = put_whole(p, static_cast<std::uint32_t>(std::fabs(a)), 2);
    *p++ = b >= 0 ? 'E' : 'W';
    p = put_whole(p, static_cast<std::uint32_t>(std::fabs(b)), 3);
    return static_cast<std::size_t>(p - out);
}

std::string formatted_cell_name(double lat, double lon) {
    const double a = std::floor(lat / 3.0) * 3.0;
    const double b = std::floor(lon / 3.0) * 3.0;
    char buf[700];
    std::snprintf(buf, sizeof buf, "%c%02.0f%c%03.0f", a >= 0 ? 'N' : 'S', std::fabs(a), b >= 0 ? 'E' : 'W',
                  std::fabs(b));
    return buf;
}

}  // namespace

std::string cover_tile_name(double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return {};
    char buf[24];
    const std::size_t n = plain_cell_name(lat, lon, buf);
    return n > 0 ? std::string(buf, n) : formatted_cell_name(lat, lon);
}

const char* cover_class_name(std::uint8_t code) {
    switch (code) {
        case cover_class::trees: return "trees";
        case cover_class::shrubs: return "shrubs";
        case cover_class::grass: return "grass";
        case cover_class::cropland: return "cropland";
        case cover_class::built_up: return "built-up";
        case cover_class::built_up_mapped: return "built-up (mapped)";
        case cover_class::bare: return "bare";
        case cover_class::snow: return "snow";
        case cover_class::water: return "water";
        case cover_class::wetland: return "wetland";
        case cover_class::mangroves: return "mangroves";
        case cover_class::moss: return "moss";
        default: return "unknown";
    }
}

std::optional<std::uint8_t> cover_at(const std::vector<CoverWindow>& windows, double lat, double lon) {
    if (windows.empty() || !std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
    char buf[24];
    std::string formatted;
    std::string_view name(buf, plain_cell_name(lat, lon, buf));
    if (name.empty()) name = formatted = formatted_cell_name(lat, lon);
    for (const CoverWindow& w : windows) {
        if (w.name != name) continue;
        std::int64_t c = 0, r = 0;
        if (!grid_pixel(w.west, w.north, w.pixel_width, w.pixel_height, w.image_width, w.image_height, lat, lon, c,
                        r))
            return std::uint8_t{0};
        if (c < w.col || r < w.row || c >= std::int64_t{w.col} + w.width || r >= std::int64_t{w.row} + w.height)
            continue;
        const std::uint64_t index = static_cast<std::uint64_t>(r - w.row) * static_cast<std::uint64_t>(w.width) +
                                    static_cast<std::uint64_t>(c - w.col);
        if (index >= w.classes.size()) continue;  // a window whose classes do not fill it
        return w.classes[index];
    }
    return std::nullopt;
}

}  // namespace kvo
