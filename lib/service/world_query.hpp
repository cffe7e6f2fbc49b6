#pragma once
// How a session host sees the world: the query interface (ground value, ray,
// ground grid, solid feeds, chunk sets, keep-warm), one participant's solid
// feed, the chunk set of one region cut into encoded world chunks, and the
// ray of a world without a region.
//
// Frame: metres north, east and down of the session origin.
//
// Base behaviour: some slots of the interfaces have one (an empty answer or
// nothing done). A caller does not call a slot that keeps it; it asks
// `supplies` first, which an implementation answers true for every slot it
// replaces.
//
// Threads: every operation of a query is const and may run on several threads
// at once; implementations guard their own state and never call back into the
// caller. A chunk set is immutable once reachable through a shared pointer and
// is read without any lock.
//
// Faults: an operation throws only a std::exception, and only for a fault of
// its own (out of memory, a region record it cannot use); the query is left
// as it was, so the caller goes on (the session host answers the one message
// that asked with the text). A place without a region is an answer, never a
// fault: the base value, no hit, no grid.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/vec.hpp"
#include "model/content_hash.hpp"
#include "wire/chunk_messages.hpp"

namespace kvo {

// One hit of a segment against the world.
struct RayHit {
    double fraction = 0.0;  // 0 at the segment's start, 1 at its end
    Vec3 point;             // the hit point
    Vec3 normal;            // unit, north-east-down, pointing out of the thing hit
    std::string kind;       // "ground", "building", "prop", "structure", "rock", "pylon", "house", "tree"
};

}  // namespace kvo

namespace kvo::world_host {

// One region (or the far ground) cut into encoded world chunks.
//
// Chunk (i, j) of a block with edge s covers north i*s .. (i+1)*s and east
// j*s .. (j+1)*s. `index` lists the near chunks first, rows north-ascending
// from i0, each row east-ascending from j0, then the far chunks in the same
// order; every item's hash is a key of `chunks` (two chunks of one hash keep
// the first one's bytes and both items). Sets of one query carry revisions no
// other set of that query carries: an equal revision means the same set.
struct ChunkSet {
    using Bytes = std::shared_ptr<const std::string>;

    // 0 for a set that was never composed (a region's own set, the far set);
    // 1 or more for a published set.
    std::uint64_t revision = 0;
    std::int32_t i0 = 0;     // first chunk of the block, north index
    std::int32_t j0 = 0;     // first chunk of the block, east index
    std::int32_t count = 0;  // chunks per side: 8 for a region, 12 for the far ground
    double n = 0.0;          // region centre; 0 in a far set
    double e = 0.0;
    double size_m = 0.0;     // chunk edge: 960 for a region, 3840 for the far ground
    std::int32_t far_i0 = 0;     // first chunk of the joined far block; 0 when none
    std::int32_t far_j0 = 0;
    std::int32_t far_count = 0;  // 12 with a far block joined, else 0
    double far_size_m = 0.0;     // 3840 with a far block joined, else 0
    std::vector<wp::ChunkIndexItem> index;
    std::map<Hash128, Bytes> chunks;  // the "ZMWC" frame of each distinct hash
};

// One participant's solid feed: its own thread derives the solids around the
// requested centre, the host drains the finished messages.
class IWorldFeed {
public:
    enum class Slot { take };

    virtual ~IWorldFeed() = default;

    // Asks for the solids around `centre` within `radius` metres; answers the
    // messages that are ready at once.
    virtual std::vector<nlohmann::json> request(const Vec3& centre, double radius) = 0;
    // The messages finished since the last take, moved out. Base: none.
    virtual std::vector<nlohmann::json> take() { return {}; }

    // True when the implementation replaces the base behaviour of `slot`.
    virtual bool supplies(Slot slot) const {
        (void)slot;
        return false;
    }
};

class IWorldQuery {
public:
    // The slots that have a base behaviour.
    enum class Slot { ground, make_feed, chunks_at, keep_warm };

    virtual ~IWorldQuery() = default;

    // The ground value (metres down) at a local point; none where no region answers.
    virtual std::optional<double> height(double north, double east) const = 0;
    // The first thing the segment from `from` to `to` meets; none for a miss.
    virtual std::optional<RayHit> raycast(const Vec3& from, const Vec3& to) const = 0;
    // The ground grid around the point as a JSON object. Base: none.
    virtual std::optional<nlohmann::json> ground(double north, double east, double radius) const {
        (void)north;
        (void)east;
        (void)radius;
        return std::nullopt;
    }
    // A new solid feed for one participant. Base: none.
    virtual std::unique_ptr<IWorldFeed> make_feed() const { return nullptr; }
    // The published set of the region containing the point; none while no
    // published region holds it or its region could not be cut. Base: none.
    virtual std::shared_ptr<const ChunkSet> chunks_at(double north, double east) const {
        (void)north;
        (void)east;
        return nullptr;
    }
    // Records the point as wanted now; never waits on a build. Base: nothing.
    virtual void keep_warm(double north, double east) const {
        (void)north;
        (void)east;
    }

    // True when the implementation replaces the base behaviour of `slot`.
    virtual bool supplies(Slot slot) const {
        (void)slot;
        return false;
    }
};

}  // namespace kvo::world_host

namespace kvo::world_service {

// Flat ground at down = 0: a hit only when the segment starts above it
// (from.z < 0) and ends at or below it (to.z >= 0); kind "ground", normal
// (0, 0, -1). A coordinate that is not finite gives no hit.
std::optional<RayHit> flat_raycast(const Vec3& from, const Vec3& to);

}  // namespace kvo::world_service
