/*
 * Builds a square grid of ground heights, cover and climate around a centre point, with an
 * optional built-up layer, from level data on disk. The level data comes out of a process-wide
 * cache keyed by directory text, which one mutex guards. A build checks its arguments, fetches the
 * cached levels, has level_ground fill the grid and then samples the built-up bytes itself on
 * worker threads. Each build holds its own shared reference, so emptying the cache meanwhile
 * doesn't pull the data away from it.
 */
#include "native/far_horizon.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "model/climate_map.hpp"
#include "model/geo.hpp"
#include "model/level_ground.hpp"
#include "util/mutex.hpp"
#include "util/parallel.hpp"

namespace kvo {

namespace {

constexpr double kFarthest = 1e8;        // metres from the origin the grid centre may lie
// Codes grow with the square root of height: code 128 stands for 600 * (128/255)^2, about 151 m.
constexpr double kTallest = 600.0;       // metres: height code 255
// The 1.5, 0.25 and 16.0 in built_layer are worked out for 4 and must change with it.
constexpr int kSubSamples = 4;           // per axis and node

// The process-wide cache: one reference per directory text, as given.
struct LevelCache {
    Mutex mutex;
    std::map<std::string, std::shared_ptr<const LevelData>> entries GUARDED_BY(mutex);
    // Atomic and outside the mutex, so levels_opened can read it without waiting for a directory
    // being opened.
    std::atomic<std::uint64_t> opened{0};
};

LevelCache& level_cache() {
    static LevelCache cache;
    return cache;
}

// True when at least one level list or block set has content; horizon_build gives no grid
// otherwise.
bool holds_levels(const LevelData& levels) {
    if (!levels.hgt_levels.empty() || !levels.watr_levels.empty() || !levels.cls_levels.empty()) return true;
    const LevelData::Blocks* blocks[] = {&levels.hgt_blocks,  &levels.cls_blocks,  &levels.watr_blocks,
                                         &levels.road_blocks, &levels.bldg_blocks, &levels.powr_blocks,
                                         &levels.stru_blocks, &levels.grnd_blocks, &levels.farb_blocks,
                                         &levels.farx_blocks};
    return std::any_of(std::begin(blocks), std::end(blocks), [](const LevelData::Blocks* b) { return !b->files.empty(); });
}

// The three built-up bytes of every node from 16 sub-samples a quarter step
// apart around it.
std::vector<std::uint8_t> built_layer(const LevelData& levels, const GeoPoint& origin, double n0, double e0,
                                      double step, std::int32_t size, int threads) {
    const std::size_t side = static_cast<std::size_t>(size);
    std::vector<std::uint8_t> out(3 * side * side, 0);
    // Each worker writes only the 3 * side bytes of its own row, so the output needs no lock.
    parallel_rows(size, threads, [&](int a) {
        double lats[kSubSamples];
        // The offsets are -0.375, -0.125, 0.125 and 0.375 of a step. Latitude depends on the row
        // alone, so it is worked out once per row.
        for (int k = 0; k < kSubSamples; ++k) lats[k] = local_lat(origin, n0 + (a + (k - 1.5) * 0.25) * step);
        for (std::int32_t b = 0; b < size; ++b) {
            int count = 0;
            std::uint32_t sum = 0;
            double total = 0;
            std::uint8_t peak = 0;
            for (int k = 0; k < kSubSamples; ++k)
                for (int m = 0; m < kSubSamples; ++m) {
                    const double lon = local_lon(origin, e0 + (b + (m - 1.5) * 0.25) * step);
                    std::uint8_t share = 0, code = 0, third = 0;
                    // A sub-sample without data adds nothing to the sums, and `count` stays 0 if
                    // all of them miss.
                    if (!levels.class_grid_at(lats[k], lon, share, code, third)) continue;
                    ++count;
                    sum += share;
                    const double h = code / 255.0;
                    // Heights are averaged in metres, weighted by share: equal shares of codes 0
                    // and 255 give 300 m, stored as code 180.
                    total += share * kTallest * h * h;
                    peak = std::max(peak, third);
                }
            std::uint8_t height = 0;
            // Data without any built share gets code 1, which keeps 0 for nodes with no data and
            // avoids dividing by a zero sum.
            if (count > 0 && sum == 0) {
                height = 1;
            } else if (count > 0) {
                const double mean = std::min(kTallest, std::max(0.0, total / sum));
                height = static_cast<std::uint8_t>(std::round(255.0 * std::sqrt(mean / kTallest)));
                if (height == 0) height = 1;  // a built node never has height code 0
            }
            std::uint8_t* p = out.data() + 3 * (static_cast<std::size_t>(a) * side + static_cast<std::size_t>(b));
            // Divides by all 16 sub-samples, not by `count`, so misses count as zero: four hits of
            // share 200 give 50. The largest sum, 16 * 255, still fits the byte.
            p[0] = static_cast<std::uint8_t>(std::round(sum / 16.0));
            p[1] = height;
            p[2] = peak;
        }
    });
    return out;
}

}  // namespace

namespace horizon_detail {

// The lock is held while the directory is opened, so simultaneous callers open it once and the
// others wait. If opening throws, the entry stays null and the next call tries again.
std::shared_ptr<const LevelData> cached_levels(const std::string& levels_dir) {
    LevelCache& cache = level_cache();
    MutexLock lock(cache.mutex);
    std::shared_ptr<const LevelData>& entry = cache.entries[levels_dir];
    if (!entry) {
        entry = std::make_shared<const LevelData>(levels_dir);
        cache.opened.fetch_add(1, std::memory_order_relaxed);
    }
    return entry;
}

std::uint64_t levels_opened() { return level_cache().opened.load(std::memory_order_relaxed); }

}  // namespace horizon_detail

void forget_levels() {
    LevelCache& cache = level_cache();
    // Declared outside the locked block so that it is destroyed after the mutex is released.
    std::map<std::string, std::shared_ptr<const LevelData>> dropped;
    {
        MutexLock lock(cache.mutex);
        dropped.swap(cache.entries);
    }
    // The last references (and the closing of their files) go outside the lock.
}

std::optional<HorizonGrid> horizon_build(const std::string& levels_dir, const std::string& providers, double lat,
                                         double lon, double alt, double n_c, double e_c, double step,
                                         std::int32_t size, std::int32_t climate_every, int threads) {
    if (size < 2 || size > kHorizonMaxSize || climate_every < 1) return std::nullopt;
    // NaN has to be caught here, since it would pass the distance comparisons below.
    for (const double v : {lat, lon, alt, n_c, e_c, step})
        if (!std::isfinite(v)) return std::nullopt;
    if (std::fabs(n_c) > kFarthest || std::fabs(e_c) > kFarthest) return std::nullopt;

    const std::shared_ptr<const LevelData> levels = horizon_detail::cached_levels(levels_dir);
    // An empty LevelData stays in the cache, so later calls test the same object until
    // forget_levels.
    if (!holds_levels(*levels)) return std::nullopt;

    // The climate directory is two levels above `providers`: "data/x/list.json" gives "data".
    const std::shared_ptr<const ClimateMap> climate =
        ClimateMap::load(std::filesystem::path(providers).parent_path().parent_path().string());
    // Borrowed from `climate`, which must outlive its use; null when there are no cells.
    const ClimateMap* zones = climate && !climate->cells.empty() ? climate.get() : nullptr;

    const GeoPoint origin{lat, lon, alt};
    // Moves from the centre to the first node: size 5 and step 100 put it 200 m below n_c and e_c.
    const double n0 = n_c - (size - 1) * 0.5 * step, e0 = e_c - (size - 1) * 0.5 * step;
    GroundGrid ground = level_ground(*levels, zones, origin, n0, e0, step, size, climate_every, threads);
    const std::size_t nodes = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    // Checked before the vectors are moved out, so heights and cover hold exactly one value per
    // node.
    if (ground.size != size || ground.down.size() != nodes || ground.cover.size() != nodes) return std::nullopt;

    HorizonGrid out;
    out.n0 = n0;
    out.e0 = e0;
    out.step = step;
    out.size = size;
    out.heights = std::move(ground.down);
    out.cover = std::move(ground.cover);
    out.climate = std::move(ground.climate);
    // Counts every climate_every-th node from node 0: size 10 with 4 gives nodes 0, 4 and 8, so 3.
    out.climate_size = (size - 1) / climate_every + 1;
    out.climate_every = climate_every;
    if (!levels->farb_blocks.files.empty()) out.built = built_layer(*levels, origin, n0, e0, step, size, threads);
    return out;
}

}  // namespace kvo
