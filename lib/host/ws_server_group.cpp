// The WebSocket server's group sends: frames that every member of a standing
// group but one receives (a relay), recorded once and taken by each member
// as a few spans when the pass writes.
#include <algorithm>

#include "host/ws_server.hpp"

namespace kvo::world_host {

void WsServer::set_group(std::span<const std::uint64_t> ids) {
    if (std::equal(ids.begin(), ids.end(), group_.begin(), group_.end())) return;
    // Frames given so far belong to the members they were given for.
    take_group_all();
    refresh_index();
    const auto find = [this](std::uint64_t id) -> Connection* {
        const auto at = std::lower_bound(index_.begin(), index_.end(), id,
                                         [](const auto& e, std::uint64_t v) { return e.first < v; });
        return at != index_.end() && at->first == id ? at->second : nullptr;
    };
    for (const std::uint64_t id : group_)
        if (Connection* c = find(id)) c->in_group = false;
    group_.assign(ids.begin(), ids.end());
    for (const std::uint64_t id : group_)
        if (Connection* c = find(id)) {
            c->in_group = true;
            c->group_next = group_base_;
            c->group_sent.clear();
        }
}

void WsServer::send_group(std::uint64_t except, std::string_view data, bool binary, std::uint64_t supersede) {
    if (group_.empty() || (group_.size() == 1 && group_.front() == except)) return;
    SharedFrame f = write_shared(data, binary);
    const std::uint64_t at = group_base_ + group_frames_.size();
    if (group_buffers_.empty() || !group_buffers_.back().same(f.buffer)) group_buffers_.push_back(f.buffer);
    const auto buffer = static_cast<std::uint32_t>(group_buffers_.size() - 1);
    if (group_frames_.empty() || group_frames_.back().buffer != buffer || group_frames_.back().end != f.begin)
        group_breaks_.push_back(at);
    const std::uint64_t before = group_frames_.empty() ? 0 : group_frames_.back().upto;
    group_frames_.push_back({buffer, f.begin, f.end, f.payload, supersede, before + (f.end - f.begin)});
    if (supersede != 0) group_keyed_ = true;
    if (f.large) retired_.push_back(std::move(f.buffer));
    if (except != 0) {
        refresh_index();
        const auto it = std::lower_bound(index_.begin(), index_.end(), except,
                                         [](const auto& e, std::uint64_t v) { return e.first < v; });
        if (it != index_.end() && it->first == except && it->second->in_group) it->second->group_sent.push_back(at);
    }
    pending_output_ = true;
}

std::uint64_t WsServer::group_bytes(const Connection& c, std::uint64_t from, std::uint64_t to) const {
    if (from >= to) return 0;
    const auto upto = [this](std::uint64_t i) { return i == group_base_ ? 0 : group_frames_[i - group_base_ - 1].upto; };
    std::uint64_t bytes = upto(to) - upto(from);
    for (const std::uint64_t own : c.group_sent)
        if (own >= from && own < to) {
            const GroupFrame& g = group_frames_[own - group_base_];
            bytes -= g.end - g.begin;
        }
    return bytes;
}

void WsServer::take_group(Connection& c) {
    const std::uint64_t to = group_base_ + group_frames_.size();
    if (!c.in_group || c.group_next >= to) return;
    const std::uint64_t from = std::max(c.group_next, group_base_);
    c.group_next = to;
    if (c.state != Connection::State::open) {
        c.group_sent.clear();
        return;
    }
    const std::uint64_t bytes = group_bytes(c, from, to);
    auto own = std::lower_bound(c.group_sent.begin(), c.group_sent.end(), from);
    if ((c.behind && group_keyed_) || queued(c) + bytes > kOutputCap) {
        // Frames that may supersede older ones, or that reach the cap: one
        // at a time, as send_shared() queues them.
        for (std::uint64_t i = from; i < to; ++i) {
            if (own != c.group_sent.end() && *own == i) {
                ++own;
                continue;
            }
            const GroupFrame& g = group_frames_[i - group_base_];
            queue_shared(c, group_buffers_[g.buffer], g.begin, g.end, g.payload, g.supersede);
        }
        c.group_sent.clear();
        return;
    }
    if (bytes > 0) {
        // Not behind: no older frame is waiting to be superseded.
        if (group_keyed_ && !c.marks.empty()) c.marks.clear();
        if (!c.out.empty()) {
            // Keeps the order: what was queued for this connection alone goes first.
            c.queue.push(std::move(c.out), 0, c.head);
            c.head = 0;
            c.out = c.queue.take_spare();
        }
        // The frames between the connection's own ones and the breaks lie
        // side by side in one buffer: each such run is one span.
        auto brk = std::upper_bound(group_breaks_.begin(), group_breaks_.end(), from);
        std::uint64_t pos = from;
        while (pos < to) {
            if (own != c.group_sent.end() && *own == pos) {
                ++own;
                ++pos;
                continue;
            }
            while (brk != group_breaks_.end() && *brk <= pos) ++brk;
            std::uint64_t stop = to;
            if (brk != group_breaks_.end() && *brk < stop) stop = *brk;
            if (own != c.group_sent.end() && *own < stop) stop = *own;
            const GroupFrame& first = group_frames_[pos - group_base_];
            const GroupFrame& last = group_frames_[stop - 1 - group_base_];
            c.queue.push(group_buffers_[first.buffer], first.begin, last.end);
            pos = stop;
        }
        c.dirty = true;
    }
    c.group_sent.clear();
}

void WsServer::take_group_all() {
    if (group_frames_.empty()) return;
    refresh_index();
    std::size_t at = 0;
    for (const std::uint64_t id : group_) {
        while (at < index_.size() && index_[at].first < id) ++at;
        if (at == index_.size()) break;
        if (index_[at].first == id) take_group(*index_[at].second);
    }
    group_base_ += group_frames_.size();
    group_frames_.clear();
    group_breaks_.clear();
    group_buffers_.clear();
    group_keyed_ = false;
}

}  // namespace kvo::world_host
