/*
 * Turns a world server's chunk announcements and frames into an assembled near region and a set of
 * far chunks. Each turn first handles a new welcome, then the viewer's interest, the announcements
 * and the frames, and last checks whether either level is complete. The index says which hash
 * belongs at which place, the store holds the frames by hash, and the requested set remembers what
 * is still awaited. Work is skipped while the chunk set of a level stays the same, so turns may
 * come often.
 */
#include "native/remote_join.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <utility>

#include "wire/chunk_frame.hpp"
#include "wire/chunk_messages.hpp"

namespace kvo {
namespace {

// Half a second, the least time between two interests sent for a moving viewer.
constexpr std::int64_t kInterestGapNs = 500'000'000;
constexpr double kInterestMove = 200.0;  // metres before a new interest
constexpr std::int32_t kRegionChunks = 8;

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The member is tested, not the parameter, which has been moved from by then; this relies on
// cache_folder_ being declared before cache_.
RemoteJoin::RemoteJoin(std::filesystem::path cache_folder)
    : cache_folder_(std::move(cache_folder)),
      cache_(cache_folder_.empty() ? ChunkCache::for_user() : ChunkCache(cache_folder_)) {}

// Clearing the welcome count makes the next turn with a counted welcome run new_welcome, which
// clears what is left here, such as the store and the set keys.
void RemoteJoin::reset() {
    seen_welcomes_ = 0;
    region_rev_ = 0;
    assembled_rev_ = 0;
    index_.clear();
    requested_.clear();
    interest_sent_ = false;
}

// For corner (3, -2) and hashes "aa" and "bb" at the level, the result is "3,-2:aabb".
std::string RemoteJoin::chunk_set_key(std::int32_t i0, std::int32_t j0, const std::map<ChunkKey, std::string>& index,
                                      std::uint8_t level) {
    std::string key = std::to_string(i0) + "," + std::to_string(j0) + ":";
    for (const auto& [where, hash] : index)
        if (where.level == level) key += hash;
    return key;
}

JoinResult RemoteJoin::turn(JoinInput in) {
    JoinResult out;
    if (!in.share.remote) return out;
    bool held = in.region_held;
    if (in.share.welcome_count != seen_welcomes_) {
        new_welcome(in.share, out);
        // The caller still holds the old region during this turn but is told to release it, so it
        // no longer counts as held.
        held = false;
    }
    if (in.share.welcome.session_id.empty()) return out;
    interest(in, out);

    const auto t0 = std::chrono::steady_clock::now();
    // Announcements go before frames, because take_frame judges a frame by the index and the
    // requested set they fill.
    for (const std::string& text : in.share.chunk_messages) announce(text, out);
    out.cache_ms = ms_since(t0);
    for (const std::string& frame : in.share.chunk_frames) take_frame(frame);

    if (index_.empty()) return out;
    if (far_count_ > 0) far_ground(out);
    near_region(in, held, out);
    return out;
}

void RemoteJoin::new_welcome(const ClientShare::Snapshot& share, JoinResult& out) {
    seen_welcomes_ = share.welcome_count;
    // Nothing of the last session is kept but the counters: its index would
    // take in frames that nobody of this session asked for, and its region
    // would be published at this session's origin before this server
    // announced anything.
    region_rev_ = 0;
    assembled_rev_ = 0;
    region_i0_ = region_j0_ = 0;
    far_i0_ = far_j0_ = far_count_ = 0;
    index_.clear();
    store_.clear();
    requested_.clear();
    near_key_.clear();
    far_key_.clear();
    interest_sent_ = false;
    interest_n_ = interest_e_ = 0.0;
    // Lets the new session's first interest go out without waiting for the old session's gap.
    next_interest_ns_ = 0;
    // Kept for later turns, since the region is usually assembled well after the welcome came.
    welcome_alt_ = share.welcome.origin_alt;
    // The user's cache folder may have moved with the environment.
    if (cache_folder_.empty()) cache_ = ChunkCache::for_user();
    out.reset = true;
}

void RemoteJoin::interest(const JoinInput& in, JoinResult& out) {
    if (in.has_position) {
        // Measured from the last position sent, not from the last turn, so slow movement adds up:
        // 150 m away sends nothing, 250 m does. A move within the gap is not lost, as the stored
        // position changes only on sending.
        const bool moved = std::hypot(in.n - interest_n_, in.e - interest_e_) > kInterestMove;
        if ((!interest_sent_ || moved) && in.now_ns >= next_interest_ns_) {
            out.posts.push_back(make_interest(in.n, in.e, join_interest_radius));
            interest_sent_ = true;
            interest_n_ = in.n;
            interest_e_ = in.e;
            next_interest_ns_ = in.now_ns + kInterestGapNs;
        }
    } else if (!interest_sent_) {
        // Without a viewer position the welcome's spawn point stands in, once. The gap clock is
        // left alone, so it does not delay a position that becomes known later.
        out.posts.push_back(
            make_interest(in.share.welcome.spawn_n, in.share.welcome.spawn_e, join_interest_radius));
        interest_sent_ = true;
    }
}

void RemoteJoin::announce(const std::string& text, JoinResult& out) {
    const auto r = read_region_reply(text);
    // An unreadable reply or one of another region size leaves the previous announcement in force.
    if (!r || r->count != kRegionChunks) return;
    region_rev_ = r->rev;
    region_i0_ = r->i0;
    region_j0_ = r->j0;
    far_i0_ = r->far_i0;
    far_j0_ = r->far_j0;
    far_count_ = r->far_count;
    // The index is replaced whole, while the store stays, so chunks shared with the previous
    // announcement are not fetched again.
    index_.clear();

    std::vector<std::string> missing;
    std::set<std::string> listed;  // a key listed twice is asked for once
    for (const auto& c : r->chunks) {
        index_.try_emplace(ChunkKey{c.level, c.i, c.j}, c.hash);
        if (store_.count(c.hash)) continue;
        if (auto cached = cache_.read(c.hash)) {
            store_.emplace(c.hash, std::move(*cached));
            ++from_disk_;
        } else if (!requested_.count(c.hash) && listed.insert(c.hash).second) {
            missing.push_back(c.hash);
        }
    }
    // Splits the list at the protocol's limit per message: with a limit of 100, 250 missing hashes
    // would go out as 100, 100 and 50.
    for (std::size_t at = 0; at < missing.size(); at += wp::max_want_hashes) {
        const auto end = missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), at + wp::max_want_hashes));
        std::vector<std::string> batch(missing.begin() + static_cast<std::ptrdiff_t>(at), end);
        out.posts.push_back(make_want(batch));
        requested_.insert(batch.begin(), batch.end());
    }
}

void RemoteJoin::take_frame(const std::string& frame) {
    const auto key = verify_chunk(bytes_of(frame));
    if (!key) return;  // damaged: dropped, its key stays requested
    const bool asked = requested_.erase(*key) > 0;
    bool named = asked;
    // The index is keyed by place, so finding a hash takes a scan; it runs only for frames that
    // were not awaited.
    for (auto it = index_.begin(); !named && it != index_.end(); ++it) named = it->second == *key;
    // Only chunks that were asked for or are part of the region are kept, so a
    // peer cannot fill memory or the user's cache with anything else.
    if (!named) return;
    cache_.write(*key, frame);
    store_.try_emplace(*key, frame);
    ++from_server_;
}

// Chunks that are absent or fail to decode are left out and clear *all, but the others are still
// returned. The near region needs the full set; the far ground takes what decodes.
ChunkMap RemoteJoin::decode_level(std::uint8_t level, bool* all) const {
    ChunkMap map;
    *all = true;
    for (const auto& [where, hash] : index_) {
        if (where.level != level) continue;
        const auto found = store_.find(hash);
        wp::WorldChunk chunk;
        if (found == store_.end() || !try_read_chunk(bytes_of(found->second), chunk)) {
            *all = false;
            continue;
        }
        map.try_emplace(where, std::move(chunk));
    }
    return map;
}

void RemoteJoin::far_ground(JoinResult& out) {
    std::size_t total = 0, held = 0;
    for (const auto& [where, hash] : index_)
        if (where.level == 1) {
            ++total;
            held += store_.count(hash);
        }
    if (total == 0 || held != total) return;
    std::string key = chunk_set_key(far_i0_, far_j0_, index_, 1);
    if (key == far_key_) return;
    // Stored before decoding, so a far chunk that cannot be decoded does not cause the same work
    // on each turn.
    far_key_ = std::move(key);
    bool all = true;
    out.far_chunks = decode_level(1, &all);
    out.far_i0 = far_i0_;
    out.far_j0 = far_j0_;
}

void RemoteJoin::near_region(const JoinInput& in, bool held_region, JoinResult& out) {
    std::size_t total = 0, held = 0;
    for (const auto& [where, hash] : index_)
        if (where.level == 0) {
            ++total;
            held += store_.count(hash);
        }
    std::string key = chunk_set_key(region_i0_, region_j0_, index_, 0);

    char stage[64];
    std::snprintf(stage, sizeof stage, "the world in chunks: %zu of %zu", held, total);
    out.stage = stage;
    // Stays at or below 0.9, with 32 of 64 chunks giving 0.45; the max avoids dividing by zero
    // when the index has no near chunks.
    out.progress = 0.9 * static_cast<double>(held) / static_cast<double>(std::max<std::size_t>(total, 1));
    if (held < total) return;

    // A higher revision with the same chunk set is not assembled again. A republish request or the
    // lack of a held region overrides this.
    const bool changed = region_rev_ != assembled_rev_ && key != near_key_;
    if (!changed && !in.republish && held_region) return;

    bool all = true;
    const ChunkMap chunks = decode_level(0, &all);
    if (!all) return;

    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    auto patch = assemble_chunks(chunks, region_i0_, region_j0_, error);
    // The revision and key stay unrecorded on failure, so a later turn tries again.
    if (!patch) {
        out.status = "the server's chunks do not make a region: " + error;
        return;
    }
    const double ms = ms_since(t0);
    out.assemble_ms = ms;
    // Must be read before assembled_rev_ is updated below: 0 there means nothing has been
    // assembled since the last welcome or reset.
    out.new_place = assembled_rev_ == 0 || !held_region;
    assembled_rev_ = region_rev_;
    near_key_ = std::move(key);

    // Frames the current index does not name, at either level, leave memory once the new region
    // stands, which bounds the store as the viewer travels.
    std::set<std::string> named;
    for (const auto& [where, hash] : index_) named.insert(hash);
    std::erase_if(store_, [&](const auto& item) { return !named.count(item.first); });

    char line[256];
    // The place printed is the region's middle, 4 of its 8 chunks from the corner at 960 m each:
    // region_i0_ 2 prints n 5760.
    std::snprintf(line, sizeof line,
                  "the server's world in chunks: region rev %llu at n %.0f e %.0f; chunks %llu from the server, "
                  "%llu from disk; assembled in %.0f ms",
                  static_cast<unsigned long long>(region_rev_), (region_i0_ + 4) * 960.0, (region_j0_ + 4) * 960.0,
                  static_cast<unsigned long long>(from_server_), static_cast<unsigned long long>(from_disk_), ms);
    out.status = line;
    out.region = std::make_shared<const WorldPatch>(std::move(*patch));
    out.origin_alt = welcome_alt_;
}

}  // namespace kvo
