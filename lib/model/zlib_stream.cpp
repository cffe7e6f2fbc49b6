/*
 * Holds a zlib inflate or deflate state that its destructor ends, and compresses whole buffers
 * with it. The constructor opens the state, later inputs reuse it through a reset, and a refused
 * reset ends it so that it can be opened again. The one-shot functions run a temporary stream
 * through the same member and turn its failures into exceptions.
 */
#include "model/zlib_stream.hpp"

#include <zlib.h>

#include <climits>
#include <stdexcept>

namespace kvo {

ZStream::ZStream(Kind kind, int window_bits, int level)
    : z_(std::make_unique<z_stream>()), kind_(kind), window_bits_(window_bits), level_(level) {
    open();
}

// Zeroing leaves zalloc, zfree and opaque null, so zlib uses its own allocator. Call it only while
// no state is open, since zeroing would lose the old one's memory.
bool ZStream::open() {
    *z_ = z_stream{};
    const int rc = kind_ == Kind::inflate
                       ? inflateInit2(z_.get(), window_bits_)
                       : deflateInit2(z_.get(), level_, Z_DEFLATED, window_bits_, 8, Z_DEFAULT_STRATEGY);
    open_ = rc == Z_OK;
    return open_;
}

ZStream::~ZStream() {
    if (!open_) return;
    if (kind_ == Kind::inflate)
        inflateEnd(z_.get());
    else
        deflateEnd(z_.get());
}

bool ZStream::reset() {
    if (!open_) return false;
    const int rc = kind_ == Kind::inflate ? inflateReset(z_.get()) : deflateReset(z_.get());
    if (rc == Z_OK) return true;
    if (kind_ == Kind::inflate)
        inflateEnd(z_.get());
    else
        deflateEnd(z_.get());
    // Keeps the destructor from ending the state a second time, and lets deflate_all open a new
    // one.
    open_ = false;
    return false;
}

bool ZStream::deflate_all(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& out) {
    // Half of UINT_MAX leaves room for the output bound, slightly larger than the input, in the
    // 32-bit avail_out.
    if (kind_ != Kind::deflate || raw.size() > UINT_MAX / 2) return false;
    if (!reset() && !open()) return false;
    z_stream* z = z_.get();
    // All the input and room for all the output in one call, as compress2
    // makes it.
    out.resize(deflateBound(z, static_cast<uLong>(raw.size())));
    static const Bytef empty = 0;  // zlib wants a non-null source even for no bytes
    z->next_in = const_cast<Bytef*>(raw.empty() ? &empty : raw.data());
    z->avail_in = static_cast<uInt>(raw.size());
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(out.size());
    if (deflate(z, Z_FINISH) != Z_STREAM_END) return false;
    out.resize(z->total_out);
    return true;
}

namespace {

std::vector<std::uint8_t> deflate_all(std::span<const std::uint8_t> raw, int level, int window_bits) {
    if (raw.size() > UINT_MAX / 2) throw std::runtime_error("deflate failed: input too large");
    ZStream s(ZStream::Kind::deflate, window_bits, level);
    if (!s.ok()) throw std::runtime_error("deflate failed: no stream");
    std::vector<std::uint8_t> out;
    if (!s.deflate_all(raw, out)) throw std::runtime_error("deflate failed");
    return out;
}

}  // namespace

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> raw, int level) {
    return deflate_all(raw, level, 15);
}

std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> raw, int level) {
    return deflate_all(raw, level, 15 + 16);
}

}  // namespace kvo
