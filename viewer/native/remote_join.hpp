#pragma once
// The remote join: what the world object's loader thread does with the chunks
// a world server announces and sends. Fed once per loader turn with what the
// client share handed over (welcome, "chunks" announcements, chunk frames) and
// the viewer's position and clock, it answers with the texts to send ("want"
// batches, "interest"), takes chunks from memory or the disk cache before
// asking, keeps only verified frames that were asked for, and once all near
// chunks of the announced region are at hand assembles the region and hands it
// back for publishing, with its status line. Far chunks come back as a chunk
// map for the far ground.
//
// The object belongs to one thread (the loader thread); it takes no lock and
// touches neither the share nor the world object: the caller takes the share's
// snapshot, posts the texts and applies the result.
//
//   auto snap = client_share().take_snapshot();           // share mutex only
//   auto r = join.turn({std::move(snap), n, e, has_position, republish,
//                       held_region != nullptr, now_ns});
//   for (auto& t : r.posts) client_share().post(std::move(t));
//   then, under the world mutex: r.reset, r.stage (while not ready), r.status;
//   outside it: release held_region on r.reset, far ground from r.far_chunks,
//   publish(r.region, {}, r.new_place, r.origin_alt, r.status) when r.region.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/world_patch.hpp"
#include "native/chunk_cache.hpp"
#include "native/client_share.hpp"
#include "wire/chunk_assembly.hpp"

namespace kvo {

// Radius of every interest the viewer sends, metres.
inline constexpr double join_interest_radius = 3840.0;

// One turn's input.
struct JoinInput {
    ClientShare::Snapshot share;  // taken from the client share for this turn
    double n = 0.0;               // viewer position, metres north and east of the origin
    double e = 0.0;
    bool has_position = false;    // the viewer position is known
    bool republish = false;       // assemble and publish the same chunks again
    bool region_held = false;     // the world holds a region published by this join
    std::int64_t now_ns = 0;      // monotonic, the world object's env clock
};

// What one turn asks of the world object.
struct JoinResult {
    // A new welcome: release the held region; not ready, stage "joining the
    // world", progress 0.
    bool reset = false;
    // Texts for the session, in order (ClientShare::post each).
    std::vector<std::string> posts;
    // Stage text and progress, to be applied while the world is not ready.
    std::optional<std::string> stage;
    double progress = 0.0;
    // All far chunks of the announcement at hand and changed: the far ground's
    // chunks (those that decode) and its origin.
    std::optional<ChunkMap> far_chunks;
    std::int32_t far_i0 = 0;
    std::int32_t far_j0 = 0;
    // An assembled region to publish with new_place, origin_alt and status.
    std::shared_ptr<const WorldPatch> region;
    bool new_place = false;
    double origin_alt = 0.0;
    // The status text to set: the publish line with a region, the failure
    // text after an assembly that failed; empty leaves the status as it is.
    std::string status;
    // Time spent this turn reading and verifying cache files, and assembling.
    double cache_ms = 0.0;
    double assemble_ms = 0.0;
};

class RemoteJoin {
public:
    // Chunks are cached in `cache_folder`; empty: the user's cache folder,
    // looked up again at each new welcome.
    explicit RemoteJoin(std::filesystem::path cache_folder = {});

    // One turn of the loader thread.
    JoinResult turn(JoinInput in);

    // The world object switched mode (host attached or detached): the next
    // turn treats the last welcome as new. A new welcome starts the join
    // afresh; only the chunk counters and the disk cache carry over.
    void reset();

    // The chunk set key of one level: "i0,j0:" and the keys of that level's
    // index entries in index order. It changes whenever a chunk of the level does.
    static std::string chunk_set_key(std::int32_t i0, std::int32_t j0, const std::map<ChunkKey, std::string>& index,
                                     std::uint8_t level);

    // State, for the status and for tests.
    const std::set<std::string>& requested_keys() const { return requested_; }
    const std::map<std::string, std::string>& chunk_store() const { return store_; }
    const std::map<ChunkKey, std::string>& chunk_index() const { return index_; }
    std::uint64_t region_rev() const { return region_rev_; }
    std::uint64_t chunks_from_server() const { return from_server_; }
    std::uint64_t chunks_from_disk() const { return from_disk_; }

private:
    void new_welcome(const ClientShare::Snapshot& share, JoinResult& out);
    void interest(const JoinInput& in, JoinResult& out);
    void announce(const std::string& text, JoinResult& out);
    void take_frame(const std::string& frame);
    void far_ground(JoinResult& out);
    void near_region(const JoinInput& in, bool held, JoinResult& out);
    // The decoded chunks of one level of the index, those at hand that read.
    ChunkMap decode_level(std::uint8_t level, bool* all) const;

    std::filesystem::path cache_folder_;
    ChunkCache cache_;

    std::uint64_t seen_welcomes_ = 0;
    std::uint64_t region_rev_ = 0;
    std::uint64_t assembled_rev_ = 0;
    std::int32_t region_i0_ = 0, region_j0_ = 0;
    std::int32_t far_i0_ = 0, far_j0_ = 0, far_count_ = 0;
    std::map<ChunkKey, std::string> index_;
    std::map<std::string, std::string> store_;
    std::set<std::string> requested_;
    bool interest_sent_ = false;
    double interest_n_ = 0.0, interest_e_ = 0.0;
    double welcome_alt_ = 0.0;
    std::int64_t next_interest_ns_ = 0;
    std::uint64_t from_server_ = 0;
    std::uint64_t from_disk_ = 0;
    std::string near_key_;
    std::string far_key_;
};

}  // namespace kvo
