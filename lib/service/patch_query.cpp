#include "service/patch_query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "util/parallel.hpp"
#include "wire/far_chunks.hpp"
#include "wire/near_chunks.hpp"

namespace kvo::world_service {

namespace {

using world_host::ChunkSet;

constexpr int kRegionChunks = 8;  // near chunks per side of a region's set
constexpr std::int64_t kPlaceKeep = 300'000'000'000;  // places and uses older than 300 s are forgotten
constexpr std::size_t kUsesKept = 64;                   // region uses held before old ones are dropped

bool finite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

// One encoded chunk with its index item.
struct Slot {
    wp::ChunkIndexItem item;
    ChunkSet::Bytes bytes;
};

// The item and the frame of a written chunk.
Slot encode(const wp::WorldChunk& chunk) {
    const std::vector<std::uint8_t> frame = wp::write_chunk(chunk);
    Slot s;
    s.item.level = chunk.level;
    s.item.i = chunk.i;
    s.item.j = chunk.j;
    s.item.hash = chunk.hash;
    s.item.bytes = static_cast<std::uint32_t>(frame.size());
    s.bytes = std::make_shared<const std::string>(frame.begin(), frame.end());
    return s;
}

// Appends the item and keeps the first bytes of each hash.
void append(ChunkSet& set, Slot slot) {
    set.chunks.try_emplace(slot.item.hash, std::move(slot.bytes));
    set.index.push_back(slot.item);
}

// The 64 near chunks of the region as a set of revision 0; null unless every
// one of them could be written.
std::shared_ptr<const ChunkSet> cut_region(const WorldPatch& patch, std::uint64_t seed, int threads) {
    // The writer answers nothing for any other shape; skip starting threads for it.
    const auto block = ChunkBlock::of(patch);
    if (!block) return nullptr;
    auto set = std::make_shared<ChunkSet>();
    set->i0 = block->first_i + 1;
    set->j0 = block->first_j + 1;
    set->count = kRegionChunks;
    set->n = patch.n0;
    set->e = patch.e0;
    set->size_m = near_chunk_size;

    const std::vector<wp::WorldChunk> chunks = write_near_chunks(patch, seed, threads);
    if (chunks.size() != static_cast<std::size_t>(kRegionChunks * kRegionChunks)) return nullptr;
    // Encoding copies the deflated frames only: not worth another start of the workers.
    for (const wp::WorldChunk& chunk : chunks) append(*set, encode(chunk));
    return set;
}

}  // namespace

std::int64_t round_key(double v) {
    const double r = std::round(v);
    if (!(r > -9.2e18)) return static_cast<std::int64_t>(-9.2e18);
    if (!(r < 9.2e18)) return static_cast<std::int64_t>(9.2e18);
    return static_cast<std::int64_t>(r);
}

PatchQuery::PatchQuery(SessionEnv env)
    : env_(std::move(env)),
      cut_threads_(env_.worker_threads()),
      feed_faults_(std::make_shared<FaultLog>("solids: ", env_)) {}

PatchQuery::~PatchQuery() = default;

// ---- Origins ----

void PatchQuery::set_origin(double lat, double lon) {
    MutexLock lock(regions_mutex_);
    expected_lat_ = lat;
    expected_lon_ = lon;
}

void PatchQuery::set_data_origin(double lat, double lon) {
    MutexLock lock(regions_mutex_);
    data_lat_ = lat;
    data_lon_ = lon;
}

bool PatchQuery::origins_agree() const {
    return std::fabs(expected_lat_ - data_lat_) <= 1e-7 && std::fabs(expected_lon_ - data_lon_) <= 1e-7;
}

bool PatchQuery::ready() const {
    MutexLock lock(regions_mutex_);
    return origins_agree() && !regions_.empty();
}

// ---- Regions ----

const PatchQuery::Region* PatchQuery::find_region(double north, double east) const {
    if (!origins_agree()) return nullptr;
    const Region* best = nullptr;
    double best_d = 1e300;
    for (const auto& [key, region] : regions_) {
        const WorldPatch& p = *region.patch;
        const double half = (static_cast<double>(p.size) - 1.0) * 0.5 * p.step;
        if (!(std::fabs(north - p.n0) <= half) || !(std::fabs(east - p.e0) <= half)) continue;
        const double d = std::hypot(north - p.n0, east - p.e0);
        if (d < best_d) {  // the first in key order keeps equal distances
            best_d = d;
            best = &region;
        }
    }
    return best;
}

std::optional<PatchQuery::Region> PatchQuery::region_at(double north, double east) const {
    MutexLock lock(regions_mutex_);
    const Region* r = find_region(north, east);
    if (!r) return std::nullopt;
    return *r;
}

std::vector<PatchQuery::Region> PatchQuery::regions() const {
    MutexLock lock(regions_mutex_);
    std::vector<Region> out;
    out.reserve(regions_.size());
    for (const auto& [key, region] : regions_) out.push_back(region);
    return out;
}

void PatchQuery::add_region(std::shared_ptr<const WorldPatch> patch, std::shared_ptr<const Terrain> terrain) {
    if (!patch) return;
    // The key is a whole number of metres: a centre that is no number has none.
    if (!finite(patch->n0) || !finite(patch->e0))
        throw std::invalid_argument("region store: region centre must be finite");
    if (!terrain)
        terrain = std::make_shared<const Terrain>(patch->n0, patch->e0, patch->step, patch->size, patch->down);
    auto own = cut_region(*patch, seed.load(), cut_threads_);
    const Key key{round_key(patch->n0), round_key(patch->e0)};
    MutexLock lock(regions_mutex_);
    auto chunks = compose_chunks(own);
    regions_[key] = Region{std::move(patch), std::move(terrain), std::move(chunks), std::move(own)};
}

void PatchQuery::drop_region(double north, double east) {
    if (!finite(north) || !finite(east)) return;
    MutexLock lock(regions_mutex_);
    regions_.erase(Key{round_key(north), round_key(east)});
}

std::shared_ptr<const ChunkSet> PatchQuery::compose_chunks(const std::shared_ptr<const ChunkSet>& own) {
    if (!own) return nullptr;
    auto set = std::make_shared<ChunkSet>(*own);  // shares the chunk strings
    set->revision = ++revision_;
    if (far_set_) {
        set->far_i0 = far_set_->i0;
        set->far_j0 = far_set_->j0;
        set->far_count = far_set_->count;
        set->far_size_m = far_set_->size_m;
        set->index.insert(set->index.end(), far_set_->index.begin(), far_set_->index.end());
        for (const auto& [hash, bytes] : far_set_->chunks) set->chunks.try_emplace(hash, bytes);
    }
    return set;
}

// ---- Far ground ----

std::shared_ptr<const FarGround> PatchQuery::far_ground() const {
    MutexLock lock(regions_mutex_);
    return far_;
}

std::shared_ptr<const ChunkSet> PatchQuery::cut_far(const FarGround& far) const {
    constexpr std::int32_t kFarChunks = far_chunks_per_side;
    const std::int32_t i0 = far.i0, j0 = far.j0;
    auto set = std::make_shared<ChunkSet>();
    set->i0 = i0;
    set->j0 = j0;
    set->count = kFarChunks;
    set->size_m = far_chunk_size;
    const std::uint64_t s = seed.load();
    // 64-bit indices: a block at the end of the 32-bit range keeps the chunks that exist.
    for (std::int64_t i = i0; i < std::int64_t{i0} + kFarChunks; ++i)
        for (std::int64_t j = j0; j < std::int64_t{j0} + kFarChunks; ++j) {
            if (i > std::numeric_limits<std::int32_t>::max() || j > std::numeric_limits<std::int32_t>::max())
                continue;
            const auto chunk = write_far_chunk(far, static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), s);
            if (chunk) append(*set, encode(*chunk));
        }
    return set;
}

void PatchQuery::set_far_ground(std::shared_ptr<const FarGround> far) {
    std::shared_ptr<const ChunkSet> far_set;
    if (far) far_set = cut_far(*far);
    MutexLock lock(regions_mutex_);
    far_ = std::move(far);
    far_set_ = std::move(far_set);
    for (auto& [key, region] : regions_) region.chunks = compose_chunks(region.own_chunks);
}

// ---- Wanted places ----

void PatchQuery::touch(double north, double east) const {
    if (!finite(north) || !finite(east)) return;
    const Key key{round_key(north / 100.0), round_key(east / 100.0)};
    const std::int64_t now = env_.now_ns();
    MutexLock lock(places_mutex_);
    places_[key] = Place{north, east, now};
}

void PatchQuery::record_question(double north, double east, const std::optional<Region>& region) const {
    if (!region || !region->patch) {
        touch(north, east);
        return;
    }
    const Key key{round_key(region->patch->n0), round_key(region->patch->e0)};
    const std::int64_t now = env_.now_ns();
    MutexLock lock(places_mutex_);
    // Regions come and go; the uses of those long gone are dropped before the map grows.
    if (uses_.size() >= kUsesKept) std::erase_if(uses_, [&](const auto& use) { return now - use.second > kPlaceKeep; });
    uses_[key] = now;
}

std::map<PatchQuery::Key, std::int64_t> PatchQuery::region_uses() const {
    const std::int64_t now = env_.now_ns();
    MutexLock lock(places_mutex_);
    std::erase_if(uses_, [&](const auto& use) { return now - use.second > kPlaceKeep; });
    return uses_;
}

std::vector<PatchQuery::Place> PatchQuery::recent_places(std::int64_t seconds) const {
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    const std::int64_t limit = seconds >= kMaxSeconds    ? std::numeric_limits<std::int64_t>::max()
                               : seconds <= -kMaxSeconds ? std::numeric_limits<std::int64_t>::min()
                                                         : seconds * 1'000'000'000;
    const std::int64_t now = env_.now_ns();
    std::vector<Place> out;
    {
        MutexLock lock(places_mutex_);
        std::erase_if(places_, [&](const auto& entry) { return now - entry.second.time > kPlaceKeep; });
        for (const auto& [key, place] : places_)
            if (now - place.time <= limit) out.push_back(place);
    }
    std::stable_sort(out.begin(), out.end(), [](const Place& a, const Place& b) { return a.time > b.time; });
    return out;
}

// ---- The world query ----

std::shared_ptr<const ChunkSet> PatchQuery::chunks_at(double north, double east) const {
    // The host asks this for every participant on every turn: copy only the set.
    MutexLock lock(regions_mutex_);
    const Region* r = find_region(north, east);
    return r ? r->chunks : nullptr;
}

void PatchQuery::keep_warm(double north, double east) const { touch(north, east); }

bool PatchQuery::supplies(Slot) const { return true; }

}  // namespace kvo::world_service
