#pragma once
// zlib streams that end themselves, and one-shot compression. The header
// leaves zlib out (a user that drives the stream includes <zlib.h> itself);
// the stream is zlib's own `z_stream`.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct z_stream_s;

namespace kvo {

// One inflate or deflate stream, ended however its owner's scope is left.
// Not copyable; one thread at a time.
class ZStream {
public:
    enum class Kind { inflate, deflate };
    // `window_bits` as zlib takes them: 15 a zlib stream, 15 + 16 gzip,
    // 15 + 32 (inflate only) either; `level` serves deflate only. When zlib
    // cannot open the stream (no memory, bad parameters), ok() is false.
    explicit ZStream(Kind kind, int window_bits = 15, int level = 6);
    ~ZStream();
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    bool ok() const { return open_; }
    // The stream; null when it is not open.
    z_stream_s* get() { return open_ ? z_.get() : nullptr; }
    // Ready for a new input with the same parameters, keeping the state's
    // memory; false, and no longer open, when zlib refuses.
    bool reset();

    // Deflate only: all of `raw` in one call into `out` (resized to it), the
    // bytes compress2 writes at the stream's level and window. The stream is
    // reset before (opened again when zlib refused that), so one stream
    // serves input after input without making its state (some 270 KiB) anew.
    // False when zlib fails or `raw` passes its 32-bit counts.
    bool deflate_all(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& out);

private:
    bool open();

    std::unique_ptr<z_stream_s> z_;
    Kind kind_;
    int window_bits_, level_;
    bool open_ = false;
};

// The zlib stream of `raw` at `level`, the bytes zlib's compress2 writes.
// Throws std::runtime_error when zlib fails (no memory, input above 4 GiB).
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> raw, int level);

// One gzip member of `raw` at `level` (what tile and footprint servers send).
// Throws std::runtime_error when zlib fails.
std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> raw, int level);

}  // namespace kvo
