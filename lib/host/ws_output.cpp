#include "host/ws_output.hpp"

#include <algorithm>
#include <utility>

#include "host/ws_frame.hpp"

namespace kvo::world_host {

namespace {

// An emptied queue keeps at most this many span records allocated.
constexpr std::size_t kSpansKept = 4096;
// Sent buffers of the queue's own are kept for reuse, each up to this
// capacity, up to this many (a bulk sender has a few large frames in flight).
constexpr std::size_t kSpareKept = 4u << 20;
constexpr std::size_t kSparesKept = 8;

}  // namespace

WsBytesRef::WsBytesRef(std::string bytes) : block_(new Block{std::move(bytes), nullptr, 1}) {}

WsBytesRef::WsBytesRef(std::shared_ptr<const std::string> caller)
    : block_(new Block{std::string(), std::move(caller), 1}) {}

WsBytesRef& WsBytesRef::operator=(const WsBytesRef& o) noexcept {
    if (o.block_) o.block_->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    block_ = o.block_;
    return *this;
}

WsBytesRef& WsBytesRef::operator=(WsBytesRef&& o) noexcept {
    if (this != &o) {
        release();
        block_ = std::exchange(o.block_, nullptr);
    }
    return *this;
}

void WsBytesRef::release() noexcept {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    block_ = nullptr;
}

void WsOutQueue::push(const WsBytesRef& buffer, std::size_t begin, std::size_t end) {
    if (end <= begin) return;
    bytes_ += end - begin;
    if (head_ < spans_.size()) {
        Span& last = spans_.back();
        if (last.kind == Kind::shared && last.end == begin && last.buffer.same(buffer)) {
            last.end = end;
            return;
        }
    }
    spans_.push_back({buffer, begin, begin, end, Kind::shared});
}

bool WsOutQueue::cut(const WsBytesRef& buffer, std::size_t begin, std::size_t end) {
    // The newest spans first: a frame superseded is usually recent.
    for (std::size_t i = spans_.size(); i-- > head_;) {
        Span& s = spans_[i];
        if (s.kind != Kind::shared || !s.buffer.same(buffer) || begin < s.begin || end > s.end) continue;
        bytes_ -= end - begin;
        if (begin == s.begin && end == s.end) {
            spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (begin == s.begin) {
            s.begin = s.origin = end;
        } else if (end == s.end) {
            s.end = begin;
        } else {
            Span tail{s.buffer, end, end, s.end, Kind::shared};
            s.end = begin;
            spans_.insert(spans_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
        }
        return true;
    }
    return false;
}

void WsOutQueue::push(std::string bytes, std::size_t sent, std::size_t frames_from) {
    const std::size_t end = bytes.size();
    if (end <= sent) return;
    bytes_ += end - sent;
    own_capacity_ += bytes.capacity();
    spans_.push_back({WsBytesRef(std::move(bytes)), std::min(frames_from, end), sent, end, Kind::own});
}

void WsOutQueue::push_split(std::string bytes, std::size_t frames_from, const WsBytesRef& payload) {
    push(std::move(bytes), 0, frames_from);
    const std::size_t size = payload ? payload.size() : 0;
    if (size == 0) return;
    bytes_ += size;
    callers_bytes_ += size;
    spans_.push_back({payload, 0, 0, size, Kind::caller});
}

std::uint64_t WsOutQueue::own_footprint() const {
    return own_capacity_ + spare_capacity_ + callers_bytes_ + spans_.capacity() * sizeof(Span);
}

std::string WsOutQueue::take_spare(std::size_t at_least) {
    std::string s;
    if (spares_.empty()) return s;
    std::size_t pick = spares_.size() - 1;
    for (std::size_t i = 0; i < spares_.size(); ++i)
        if (spares_[i].capacity() >= at_least) {
            pick = i;
            break;
        }
    s.swap(spares_[pick]);
    spares_[pick].swap(spares_.back());
    spares_.pop_back();
    spare_capacity_ -= std::min<std::uint64_t>(spare_capacity_, s.capacity());
    return s;
}

void WsOutQueue::release_spares() {
    if (spares_.capacity() == 0) return;
    std::vector<std::string>().swap(spares_);
    spare_capacity_ = 0;
}

void WsOutQueue::release_front(Span& s) {
    if (s.kind == Kind::own) {
        own_capacity_ -= std::min<std::uint64_t>(own_capacity_, s.buffer.bytes().capacity());
        // The last holder of its own bytes: the buffer stays for the next
        // output, unless it has no storage beside the string itself (the
        // header of a split frame).
        std::string& bytes = s.buffer.bytes();
        if (!s.buffer.shared() && spares_.size() < kSparesKept && bytes.capacity() <= kSpareKept &&
            bytes.capacity() > std::string().capacity()) {
            spare_capacity_ += bytes.capacity();
            spares_.emplace_back().swap(bytes);
            spares_.back().clear();
        }
    }
    s.buffer = {};
}

std::size_t WsOutQueue::gather(iovec* out, std::size_t max, std::size_t limit, std::size_t* total) const {
    std::size_t n = 0, sum = 0;
    for (std::size_t i = head_; i < spans_.size() && n < max && sum < limit; ++i) {
        const Span& s = spans_[i];
        std::size_t len = s.end - s.begin;
        if (len > limit - sum) len = limit - sum;
        // Read-only: the caller's bytes are const, gathered for sending only.
        out[n].iov_base = const_cast<char*>(s.buffer.data()) + s.begin;
        out[n].iov_len = len;
        sum += len;
        ++n;
    }
    *total = sum;
    return n;
}

void WsOutQueue::consume(std::size_t n) {
    while (n > 0 && head_ < spans_.size()) {
        Span& s = spans_[head_];
        const std::size_t len = s.end - s.begin;
        if (n < len) {
            s.begin += n;
            bytes_ -= n;
            if (s.kind == Kind::caller) callers_bytes_ -= n;
            return;
        }
        n -= len;
        bytes_ -= len;
        if (s.kind == Kind::caller) callers_bytes_ -= len;
        release_front(s);
        ++head_;
    }
    if (head_ == spans_.size()) {
        spans_.clear();
        head_ = 0;
        if (spans_.capacity() > kSpansKept) std::vector<Span>().swap(spans_);
    } else if (head_ >= 64 && head_ * 2 >= spans_.size()) {
        // Moving the few records left is cheaper than keeping the sent ones.
        spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void WsOutQueue::keep_frame_in_progress() {
    if (head_ == spans_.size()) return;
    Span s = std::move(spans_[head_]);
    if (s.kind == Kind::caller) {
        // The payload of a split frame whose header is out: all of its rest.
        clear();
        keep(std::move(s));
        return;
    }
    if (s.begin < s.origin) {
        // Still in the upgrade answer: its rest goes, no frame after it.
        s.end = s.origin;
        clear();
        keep(std::move(s));
        return;
    }
    // Walk the frames of the span from its boundary to the one the unsent
    // bytes begin in: the server writes every frame whole into one span, but
    // for a split frame, whose header ends its span and whose payload is the
    // next span, the caller's.
    const auto* p = reinterpret_cast<const unsigned char*>(s.buffer.data());
    std::size_t pos = s.origin;
    while (pos < s.begin) {
        std::size_t header = 0;
        std::uint64_t length = 0;
        if (!ws_frame_length(p + pos, s.end - pos, &header, &length)) break;
        const std::size_t room = s.end - pos - header;
        if (length > room) {
            const std::size_t next = head_ + 1;
            if (next < spans_.size() && spans_[next].kind == Kind::caller &&
                spans_[next].end - spans_[next].begin == length - room) {
                Span payload = std::move(spans_[next]);
                clear();
                keep(std::move(s));
                keep(std::move(payload));
                return;
            }
            break;
        }
        pos += header + static_cast<std::size_t>(length);
    }
    clear();
    // At a boundary nothing is in progress; a walk that broke off found no
    // frame it could keep whole.
    if (pos <= s.begin) return;
    s.end = pos;
    keep(std::move(s));
}

void WsOutQueue::keep(Span s) {
    bytes_ += s.end - s.begin;
    if (s.kind == Kind::own) own_capacity_ += s.buffer.bytes().capacity();
    if (s.kind == Kind::caller) callers_bytes_ += s.end - s.begin;
    spans_.push_back(std::move(s));
}

void WsOutQueue::clear() {
    spans_.clear();
    head_ = 0;
    bytes_ = 0;
    own_capacity_ = 0;
    callers_bytes_ = 0;
    release_spares();
    if (spans_.capacity() > kSpansKept) std::vector<Span>().swap(spans_);
}

}  // namespace kvo::world_host
