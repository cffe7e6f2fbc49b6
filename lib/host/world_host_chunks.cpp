// Chunk delivery: interest, the region announcement, want and the paced
// sender. Chunk frames go out as the chunk set holds them, never copied.
#include <algorithm>
#include <cmath>

#include "host/world_host.hpp"

namespace kvo::world_host {

using nlohmann::json;

// Stores the position first, because on_want later looks chunks up around the last interest given.
// The result goes out before any region announcement, and a null chunk set announces nothing.
void WorldHost::on_interest(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const Interest interest = wp::read_interest(e.body);
    p.interest = interest;
    p.keep_warm_time = now();
    const double n = interest.pos.x, east = interest.pos.y;
    if (world_query && world_query->supplies(IWorldQuery::Slot::keep_warm)) world_query->keep_warm(n, east);
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
    if (world_query && world_query->supplies(IWorldQuery::Slot::chunks_at)) {
        const auto set = world_query->chunks_at(n, east);
        // An unchanged revision is not announced again, so moving about within the same set costs
        // only the result.
        if (set && set->revision != p.announced_revision) send_region(c, p, *set);
    }
}

void WorldHost::send_region(std::uint64_t c, Participant& p, const ChunkSet& set) {
    json m = wp::write_chunk_index(set.index);
    m["type"] = "chunks";
    m["region"] = {{"i0", set.i0}, {"j0", set.j0}, {"count", set.count}, {"n", set.n},
                   {"e", set.e},   {"size_m", set.size_m}, {"rev", set.revision}};
    if (set.far_count > 0)
        m["far"] = {{"i0", set.far_i0}, {"j0", set.far_j0}, {"count", set.far_count}, {"size_m", set.far_size_m}};
    send(c, m);
    p.announced_revision = set.revision;
}

// Without an interest or a source of chunks the set stays null, and each hash then counts as
// missing instead of failing the request.
void WorldHost::on_want(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const std::vector<Hash128> hashes = wp::read_want(e.body);
    std::shared_ptr<const ChunkSet> set;
    if (world_query && p.interest && world_query->supplies(IWorldQuery::Slot::chunks_at))
        set = world_query->chunks_at(p.interest->pos.x, p.interest->pos.y);

    struct Found {
        double distance;
        ChunkSet::Bytes bytes;
    };
    std::vector<Found> found;
    std::size_t missing = 0;
    for (const Hash128& h : hashes) {
        if (!set) {
            ++missing;
            continue;
        }
        const auto chunk = set->chunks.find(h);
        if (chunk == set->chunks.end()) {
            ++missing;
            continue;
        }
        // A chunk that the set holds but its index does not list keeps distance 0 and so sorts to
        // the front.
        double distance = 0.0;
        const auto item = std::find_if(set->index.begin(), set->index.end(),
                                       [&](const wp::ChunkIndexItem& it) { return it.hash == h; });
        if (item != set->index.end()) {
            // Distance runs to the middle of the cell: with i = 3 and a size of 100 the middle
            // lies at 350, 50 away from a position of 300 on that axis.
            const double size = item->level == 1 ? set->far_size_m : set->size_m;
            distance = std::hypot((item->i + 0.5) * size - p.interest->pos.x, (item->j + 0.5) * size - p.interest->pos.y);
        }
        found.push_back({distance, chunk->second});
    }
    // Equal distances keep the order asked for.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.distance < b.distance; });
    if (e.id) send(c, wp::make_result(*e.id, {{"sending", found.size()}, {"missing", missing}}));
    // New chunks join behind those still waiting, so the nearest-first order holds within one
    // request, not across requests.
    for (Found& f : found) p.pending_chunks.push_back(std::move(f.bytes));
    pump_chunks(c, p);
}

// Sends from the front until the deque is empty or the link is too full. On an early return the
// rest stays in order for the next call. Without queued_bytes there is no pacing.
void WorldHost::pump_chunks(std::uint64_t c, Participant& p) {
    while (!p.pending_chunks.empty()) {
        const ChunkSet::Bytes& front = p.pending_chunks.front();
        const std::uint64_t size = front->size();
        if (queued_bytes) {
            // Size is compared with the limit first, so the unsigned subtraction cannot wrap. With
            // a limit of 100 and a chunk of 30, 70 waiting bytes let it go and 71 hold it.
            const std::uint64_t waiting = queued_bytes(c);
            // Held back above the limit unless the link is idle, so a chunk
            // larger than the limit still goes out, alone.
            if ((size > kChunkQueueLimit || waiting > kChunkQueueLimit - size) && queued_bytes(c) != 0) return;
        }
        if (send_bytes) {
            send_bytes(c, front, true);
        } else {
            send_(c, *front, true);
        }
        // Popped only after the send, since front refers into the deque.
        p.pending_chunks.pop_front();
    }
}

}  // namespace kvo::world_host
