#pragma once
// The region store of one session: the world regions the world service has
// built, each with its terrain and its chunk sets, the far ground joined into
// every set, and the wanted places (one per 100 m cell, with the time of the
// last touch) and the regions' uses by world questions, from which the
// service decides what to build and what to keep.
//
// Chunk sets: a region added is cut into its 8 x 8 near chunks of 960 m (on
// the env's worker threads, 8 by default) and its published set is composed from
// those and the far chunks held; every composition takes a new revision from
// the store's one counter. A region that cannot be cut (not 641 nodes 15 m
// apart around a centre on the 960 m lattice) is held without sets.
//
// Nothing is answered until both origins are set and agree within 1e-7
// degrees; they start apart.
//
// Threads: every operation may run on any thread. Two locks, never held
// together: one for the regions, the far ground, the far set, the counter and
// the origins, one for the wanted places. Cutting runs outside both; readers
// copy shared pointers under a lock and read the immutable data outside it.
// The env's clock stamps the wanted places; its feed probe goes to every
// solid feed the store makes.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "model/far_ground.hpp"
#include "model/fault_log.hpp"
#include "util/mutex.hpp"
#include "model/session_env.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "service/world_query.hpp"

namespace kvo::world_service {

class PatchQuery : public world_host::IWorldQuery, public std::enable_shared_from_this<PatchQuery> {
public:
    using ChunkSet = world_host::ChunkSet;
    // A region key: the centre rounded to whole metres; a place key: north
    // and east / 100 rounded. Halves round away from zero.
    using Key = std::pair<std::int64_t, std::int64_t>;

    // One built region; all four pointers are to immutable data.
    struct Region {
        std::shared_ptr<const WorldPatch> patch;
        std::shared_ptr<const Terrain> terrain;
        std::shared_ptr<const ChunkSet> chunks;      // the published set; null without own chunks
        std::shared_ptr<const ChunkSet> own_chunks;  // the 64 near chunks alone; null when not cut
    };

    // One wanted place: the point exactly as last touched and the clock then.
    struct Place {
        double north = 0.0;
        double east = 0.0;
        std::int64_t time = 0;  // monotonic nanoseconds
    };

    // Use through a shared pointer (a feed keeps the store alive). The env's
    // thread budget cuts a region's near chunks.
    explicit PatchQuery(SessionEnv env = {});
    ~PatchQuery() override;
    PatchQuery(const PatchQuery&) = delete;
    PatchQuery& operator=(const PatchQuery&) = delete;

    // ---- Origins and seed ----

    void set_origin(double lat, double lon);
    void set_data_origin(double lat, double lon);
    // The origins agree and at least one region is held.
    bool ready() const;
    // World seed written into every chunk; 0 until the service stores one.
    std::atomic<std::uint64_t> seed{0};

    // ---- Regions ----

    // The region whose square (centre +- (size - 1) * step / 2, edges
    // included) holds the point; the nearest centre wins, the smaller key on
    // equal distances. None before the origins agree.
    std::optional<Region> region_at(double north, double east) const;
    // Every held region, in key order.
    std::vector<Region> regions() const;
    // Makes the terrain when none is given (a copy of the patch's grid),
    // cuts, composes and stores the region, replacing one of the same key.
    // An empty patch does nothing. Throws std::invalid_argument for a centre
    // that is not finite or a grid the terrain refuses; the store is then
    // unchanged.
    void add_region(std::shared_ptr<const WorldPatch> patch, std::shared_ptr<const Terrain> terrain = nullptr);
    // Removes the region whose key is (north, east) rounded; nothing when none.
    void drop_region(double north, double east);

    // ---- Far ground ----

    std::shared_ptr<const FarGround> far_ground() const;
    // Cuts the far ground (on the calling thread, outside the locks), holds
    // it and recomposes every region's set; an empty pointer removes the far
    // ground and its chunks. Either way every region with own chunks gets a
    // new revision.
    void set_far_ground(std::shared_ptr<const FarGround> far);

    // ---- Wanted places ----

    // Records the point as wanted now; a point that is not finite is ignored.
    void touch(double north, double east) const;
    // Forgets every place older than 300 s, then answers those at most
    // `seconds` old, newest first.
    std::vector<Place> recent_places(std::int64_t seconds) const;
    // Records the point of a world question: a use now of `region` (the held
    // region whose square holds the point, as region_at answered) or, when
    // there is none, a wanted place. A question inside a held region so never
    // asks for a region of its own.
    void record_question(double north, double east, const std::optional<Region>& region) const;
    // The time of the last question inside each region, by region key; uses
    // older than 300 s are forgotten.
    std::map<Key, std::int64_t> region_uses() const;

    // ---- The world query ----

    // Answered from the held regions (service/world_questions.cpp); each
    // records its point with record_question.
    std::optional<double> height(double north, double east) const override;
    std::optional<RayHit> raycast(const Vec3& from, const Vec3& to) const override;
    // The ground grid of the region at the point (service/world_questions.hpp:
    // `ground_grid`); none where no region is held. Records the point.
    std::optional<nlohmann::json> ground(double north, double east, double radius) const override;
    // A new solid feed with its own thread (service/solid_feeds.hpp). Throws
    // std::bad_weak_ptr when no shared pointer owns the store.
    std::unique_ptr<world_host::IWorldFeed> make_feed() const override;
    std::shared_ptr<const ChunkSet> chunks_at(double north, double east) const override;
    void keep_warm(double north, double east) const override;
    bool supplies(Slot slot) const override;

private:
    // Regions lock held.
    bool origins_agree() const REQUIRES(regions_mutex_);
    const Region* find_region(double north, double east) const REQUIRES(regions_mutex_);
    std::shared_ptr<const ChunkSet> compose_chunks(const std::shared_ptr<const ChunkSet>& own)
        REQUIRES(regions_mutex_);
    std::shared_ptr<const ChunkSet> cut_far(const FarGround& far) const;

    const SessionEnv env_;
    const int cut_threads_;
    // "solids: " faults of every feed of this store, through the env's sink
    // on the env's clock.
    const std::shared_ptr<FaultLog> feed_faults_;

    mutable Mutex regions_mutex_;
    std::map<Key, Region> regions_ GUARDED_BY(regions_mutex_);
    std::shared_ptr<const FarGround> far_ GUARDED_BY(regions_mutex_);
    std::shared_ptr<const ChunkSet> far_set_ GUARDED_BY(regions_mutex_);
    std::uint64_t revision_ GUARDED_BY(regions_mutex_) = 0;
    double expected_lat_ GUARDED_BY(regions_mutex_) = 1e9;
    double expected_lon_ GUARDED_BY(regions_mutex_) = 1e9;
    double data_lat_ GUARDED_BY(regions_mutex_) = -1e9;
    double data_lon_ GUARDED_BY(regions_mutex_) = -1e9;

    mutable Mutex places_mutex_;
    mutable std::map<Key, Place> places_ GUARDED_BY(places_mutex_);
    mutable std::map<Key, std::int64_t> uses_ GUARDED_BY(places_mutex_);  // by region key
};

// The whole-number key of a coordinate: rounded, halves away from zero, and
// pinned to the 64-bit range. For finite values only.
std::int64_t round_key(double v);

}  // namespace kvo::world_service
