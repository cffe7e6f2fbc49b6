#pragma once
// The output of one WebSocket connection as a queue of spans of counted
// buffers. A frame relayed to many connections is written once into a shared
// buffer and every queue holds a span of it; bytes leave from the front by
// moving an offset, never by moving the bytes that stay. A large frame may
// be split: its header ends a span of the queue's own bytes and its payload
// is a span of the caller's buffer, held (not copied) until it is sent.
//
// Memory: bytes() counts every unsent byte, the caller's included. The
// footprint counts the buffers of the queue's own by their capacity, but a
// caller's buffer by its unsent bytes alone: the rest of it is the caller's
// memory, whatever the queue does.
//
// Threads: a queue belongs to one thread at a time; the server's send
// threads each take queues of their own, so the reference counts that
// queues of several threads drop together are atomic. Only the thread that
// made a buffer writes it, and only while no other thread sends from it; a
// caller's buffer is never written (its owner must not change it either
// while a queue holds it).
// Nothing throws except std::bad_alloc.
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvo::world_host {

// A counted reference to bytes that several queues share; copies share the
// same bytes and the last reference frees them. Empty when default-made.
class WsBytesRef {
public:
    WsBytesRef() = default;
    explicit WsBytesRef(std::string bytes);
    // The caller's bytes, read-only: kept alive, not copied, until the last
    // reference goes.
    explicit WsBytesRef(std::shared_ptr<const std::string> caller);
    WsBytesRef(const WsBytesRef& o) noexcept : block_(o.block_) {
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    WsBytesRef(WsBytesRef&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
    WsBytesRef& operator=(const WsBytesRef& o) noexcept;
    WsBytesRef& operator=(WsBytesRef&& o) noexcept;
    ~WsBytesRef() { release(); }

    explicit operator bool() const { return block_ != nullptr; }
    // The bytes; only the holder that made them appends, and only at the end.
    // Empty for the caller's bytes: those are read through data() and size().
    std::string& bytes() const { return block_->bytes; }
    const char* data() const { return block_->caller ? block_->caller->data() : block_->bytes.data(); }
    std::size_t size() const { return block_->caller ? block_->caller->size() : block_->bytes.size(); }
    // Another reference exists (a queue still holds a span of the bytes).
    bool shared() const { return block_ && block_->refs.load(std::memory_order_acquire) > 1; }
    bool same(const WsBytesRef& o) const { return block_ == o.block_; }

private:
    struct Block {
        std::string bytes;
        std::shared_ptr<const std::string> caller;
        std::atomic<std::uint32_t> refs{1};
    };
    void release() noexcept;
    Block* block_ = nullptr;
};

class WsOutQueue {
public:
    WsOutQueue() = default;
    WsOutQueue(WsOutQueue&&) noexcept = default;
    WsOutQueue& operator=(WsOutQueue&&) noexcept = default;
    WsOutQueue(const WsOutQueue&) = delete;
    WsOutQueue& operator=(const WsOutQueue&) = delete;

    // Appends bytes [begin, end) of a shared buffer, whole frames; a span
    // that continues the last one in the same buffer joins it.
    void push(const WsBytesRef& buffer, std::size_t begin, std::size_t end);
    // Takes out the whole frame at [begin, end) of a shared buffer when none
    // of it has been sent; false (and nothing changes) otherwise.
    bool cut(const WsBytesRef& buffer, std::size_t begin, std::size_t end);
    // Appends bytes of their own; the first `sent` bytes are already out
    // (the rest of a partly sent buffer). Frames begin at `frames_from`: the
    // bytes before it (the upgrade answer) are not a frame.
    void push(std::string bytes, std::size_t sent, std::size_t frames_from = 0);
    // Appends bytes of their own, none sent, that end in the header of a
    // frame, then that frame's whole payload: the caller's bytes in
    // `payload`, not copied. Frames begin at `frames_from`, as above.
    void push_split(std::string bytes, std::size_t frames_from, const WsBytesRef& payload);

    // Bytes not yet sent.
    std::uint64_t bytes() const { return bytes_; }
    bool empty() const { return bytes_ == 0; }
    // Memory the queue holds for this connection alone: the buffers of its
    // own bytes (their whole capacity), the spare ones, the span records and
    // the unsent bytes of the caller's buffers (only those).
    std::uint64_t own_footprint() const;

    // A buffer of the queue's own whose bytes have all been sent, emptied
    // with its capacity kept, for the next output of the connection (so
    // steady output reuses its pages); an empty string when there is none.
    // The one wanted at least `at_least` bytes large when there is one.
    std::string take_spare(std::size_t at_least = 0);
    // Gives back the spare buffers (a connection that has gone quiet).
    void release_spares();

    // Fills at most `max` buffers from the front with at most `limit` bytes
    // in all; their number, *total the bytes.
    std::size_t gather(iovec* out, std::size_t max, std::size_t limit, std::size_t* total) const;
    // The first n bytes (at most bytes()) were sent.
    void consume(std::size_t n);
    // Keeps only the unsent rest of a frame whose front is already out (or
    // of the upgrade answer, whole or not), so that the stream stays whole
    // when everything else is dropped; of a split frame begun, the rest of
    // its header and its whole unsent payload.
    void keep_frame_in_progress();
    void clear();

private:
    enum class Kind : std::uint8_t {
        shared,  // a frame buffer other queues may hold spans of too
        own,     // bytes of this queue alone
        // The caller's bytes: the payload of the frame whose header ends the
        // span before (no frame boundary in it).
        caller,
    };
    struct Span {
        WsBytesRef buffer;
        std::size_t origin = 0;  // a frame boundary at or before begin
        std::size_t begin = 0;   // first unsent byte
        std::size_t end = 0;
        Kind kind = Kind::shared;
    };
    void release_front(Span& s);
    // Appends s to an emptied queue, counting it.
    void keep(Span s);

    std::vector<Span> spans_;
    std::size_t head_ = 0;  // spans before it are sent
    std::uint64_t bytes_ = 0;
    std::uint64_t own_capacity_ = 0;  // of the buffers in unsent spans of their own
    std::uint64_t callers_bytes_ = 0;  // unsent, in spans of the caller's buffers
    std::vector<std::string> spares_;
    std::uint64_t spare_capacity_ = 0;
};

}  // namespace kvo::world_host
