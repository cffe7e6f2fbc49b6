#include "nature/street_props.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "map/road_map.hpp"
#include "model/building.hpp"
#include "model/cover_class.hpp"
#include "model/footprint.hpp"
#include "model/geo.hpp"
#include "util/parallel.hpp"
#include "model/road_line.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "nature/cell_hash.hpp"

namespace kvo {

namespace {

// The farthest clearance that matters to any prop.
constexpr double kReach = 9.25;
// Longer segments cannot belong to a region (at most 32 km across); they
// would make the segment index and the walks along the line unbounded.
constexpr double kMaxSegment = 1e5;

// floor(v) as a 32-bit cell index; NaN gives 0 and values beyond the range
// are pinned, so the conversion never overflows.
std::int32_t cell_index(double v) {
    const double f = std::floor(v);
    if (std::isnan(f)) return 0;
    if (f <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (f >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}

std::int64_t pack_key(std::int32_t i, std::int32_t j) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32) |
                                     static_cast<std::uint32_t>(j));
}

std::int32_t key_north(std::int64_t key) { return static_cast<std::int32_t>(key >> 32); }
std::int32_t key_east(std::int64_t key) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(key)));
}

struct Candidate {
    std::uint8_t kind = 0;  // the prop type, naming its spacing-cell set
    double north = 0;
    double east = 0;
    double cell = 0;
    StreetProp prop;
    std::int32_t ci = 0;  // the spacing cell, from north, east and cell
    std::int32_t cj = 0;
};

struct P2 {
    double x = 0;  // north
    double y = 0;  // east
};

// A 64-bit key with the position of its item.
struct KeyIndex {
    std::uint64_t key;
    std::uint32_t index;
};

// Sorts by key, keeping the given order among equal keys: least significant
// byte first, skipping the bytes every key shares.
void radix_sort(std::vector<KeyIndex>& v) {
    if (v.size() < 2) return;
    std::vector<KeyIndex> tmp(v.size());
    std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
    for (const KeyIndex& k : v) {
        all_or |= k.key;
        all_and &= k.key;
    }
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if ((((all_or ^ all_and) >> shift) & 0xFF) == 0) continue;  // one value in this byte
        std::size_t count[257] = {};
        for (const KeyIndex& k : v) ++count[((k.key >> shift) & 0xFF) + 1];
        for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
        for (const KeyIndex& k : v) tmp[count[(k.key >> shift) & 0xFF]++] = k;
        v.swap(tmp);
    }
}

// radix_sort on up to `threads` workers with the same result: the keys are
// dealt into ranges cut at sampled keys (equal keys always share a range and
// keep their order), each range is sorted on its own, and the ranges follow
// each other.
void sort_keys(std::vector<KeyIndex>& v, int threads) {
    constexpr std::size_t kSerial = 1 << 16;  // below this one thread is faster
    if (threads <= 1 || v.size() < kSerial) {
        radix_sort(v);
        return;
    }
    const std::size_t parts = static_cast<std::size_t>(std::min(threads, 64));
    std::vector<std::uint64_t> sample;
    const std::size_t every = v.size() / (parts * 32);
    for (std::size_t i = 0; i < v.size(); i += every) sample.push_back(v[i].key);
    std::sort(sample.begin(), sample.end());
    std::vector<std::uint64_t> cuts;  // range p holds keys in (cuts[p - 1], cuts[p]]
    for (std::size_t p = 1; p < parts; ++p) cuts.push_back(sample[p * sample.size() / parts]);
    cuts.push_back(~std::uint64_t{0});
    const auto range_of = [&](std::uint64_t key) {
        return static_cast<std::size_t>(std::lower_bound(cuts.begin(), cuts.end(), key) - cuts.begin());
    };
    // Each worker collects and sorts its own range, in the given order.
    std::vector<std::vector<KeyIndex>> ranges(parts);
    parallel_tasks(static_cast<int>(parts), threads, [&](int p) {
        std::vector<KeyIndex>& r = ranges[static_cast<std::size_t>(p)];
        r.reserve(v.size() / parts * 2);
        for (const KeyIndex& k : v)
            if (range_of(k.key) == static_cast<std::size_t>(p)) r.push_back(k);
        radix_sort(r);
    });
    std::vector<std::size_t> start(parts + 1, 0);
    for (std::size_t p = 0; p < parts; ++p) start[p + 1] = start[p] + ranges[p].size();
    parallel_tasks(static_cast<int>(parts), threads, [&](int p) {
        const auto& r = ranges[static_cast<std::size_t>(p)];
        std::copy(r.begin(), r.end(), v.begin() + static_cast<std::ptrdiff_t>(start[static_cast<std::size_t>(p)]));
    });
}

// Open-addressing map from 64-bit keys to 64-bit values, linear probing;
// it grows at half load. The one key equal to the empty marker lives beside
// the table.
class FlatMap {
public:
    explicit FlatMap(std::size_t expected = 8) {
        std::size_t cap = 16;
        while (cap < 2 * expected) cap *= 2;
        keys_.assign(cap, kEmpty);
        values_.assign(cap, 0);
    }
    // The value stored under key, or null.
    const std::uint64_t* find(std::uint64_t key) const {
        if (key == kEmpty) return has_marker_ ? &marker_value_ : nullptr;
        for (std::size_t i = slot(key);; i = (i + 1) & (keys_.size() - 1)) {
            if (keys_[i] == key) return &values_[i];
            if (keys_[i] == kEmpty) return nullptr;
        }
    }
    // The value under key, inserted as 0 when absent.
    std::uint64_t& operator[](std::uint64_t key) {
        if (key == kEmpty) {
            if (!has_marker_) marker_value_ = 0;
            has_marker_ = true;
            return marker_value_;
        }
        if (2 * (count_ + 1) > keys_.size()) grow();
        for (std::size_t i = slot(key);; i = (i + 1) & (keys_.size() - 1)) {
            if (keys_[i] == key) return values_[i];
            if (keys_[i] == kEmpty) {
                keys_[i] = key;
                ++count_;
                return values_[i];
            }
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    std::size_t slot(std::uint64_t key) const {
        std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
        return static_cast<std::size_t>(h) & (keys_.size() - 1);
    }
    void grow() {
        std::vector<std::uint64_t> keys(keys_.size() * 2, kEmpty), values(keys_.size() * 2, 0);
        keys.swap(keys_);
        values.swap(values_);
        count_ = 0;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != kEmpty) (*this)[keys[i]] = values[i];
    }

    std::vector<std::uint64_t> keys_, values_;
    std::size_t count_ = 0;
    bool has_marker_ = false;
    std::uint64_t marker_value_ = 0;
};

using SegmentRef = std::pair<std::int32_t, std::int32_t>;  // (line index, point index)

// The road segment index: for each 32 m cell the segments near it, in line
// order and, within a line, in segment order; one flat array cut into runs.
class SegmentIndex {
public:
    struct Entry {
        std::int64_t key;
        SegmentRef ref;
    };

    // Entries in (line, point) order, each (key, line, point) at most once.
    void build(const std::vector<Entry>& entries, int threads) {
        std::vector<KeyIndex> order(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            order[i] = {static_cast<std::uint64_t>(entries[i].key), static_cast<std::uint32_t>(i)};
        sort_keys(order, threads);  // stable: each cell keeps (line, point) order
        refs_.resize(entries.size());
        std::size_t cells = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            refs_[i] = entries[order[i].index].ref;
            cells += i == 0 || order[i].key != order[i - 1].key;
        }
        runs_ = FlatMap(cells);
        for (std::size_t i = 0, start = 0; i < order.size(); ++i)
            if (i + 1 == order.size() || order[i + 1].key != order[i].key) {
                runs_[order[i].key] =
                    (static_cast<std::uint64_t>(start) << 32) | static_cast<std::uint64_t>(i + 1 - start);
                start = i + 1;
            }
    }
    // The segments of one cell (first, last); first == last when it has none.
    std::pair<const SegmentRef*, const SegmentRef*> find(std::int64_t key) const {
        const std::uint64_t* v = runs_.find(static_cast<std::uint64_t>(key));
        if (!v) return {nullptr, nullptr};
        const SegmentRef* first = refs_.data() + (*v >> 32);
        return {first, first + (*v & 0xFFFFFFFFull)};
    }

private:
    std::vector<SegmentRef> refs_;
    FlatMap runs_;
};

// The occupied spacing cells of one prop type. Cell indices are taken
// modulo 2^32, as the cell keys always were. Where the candidates' cells
// span a box of moderate size (any region's props), one bit per cell of the
// box; elsewhere bitmaps of 8 by 8 cells in a hash map.
class SpacingCells {
public:
    // Sized for the box [i0, i1] x [j0, j1] of the candidates' cells (empty
    // when i0 > i1).
    SpacingCells(std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1) {
        if (i0 > i1) return;
        // One cell of margin all round; no neighbour may wrap around 2^32.
        constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
        if (i0 - 1 < lo || j0 - 1 < lo || i1 + 1 > hi || j1 + 1 > hi) return;
        const std::int64_t rows = i1 - i0 + 3, words = (j1 - j0 + 3) / 64 + 2;
        if (rows * words > (std::int64_t{1} << 22)) return;  // 32 MiB of bits at most
        dense_ = true;
        i0_ = i0 - 1;
        j0_ = j0 - 1;
        words_ = static_cast<std::size_t>(words);
        bits_.assign(static_cast<std::size_t>(rows * words), 0);
    }

    // True when the cell (i, j) or one of its eight neighbours is taken.
    bool crowded(std::int64_t i, std::int64_t j) const {
        if (dense_) {
            const std::size_t c = static_cast<std::size_t>(j - j0_) - 1;  // the column left of j
            const std::size_t w = c >> 6, o = c & 63;
            const std::uint64_t* row = bits_.data() + static_cast<std::size_t>(i - i0_ - 1) * words_ + w;
            for (int k = 0; k < 3; ++k, row += words_) {
                const std::uint64_t three = o <= 61 ? row[0] >> o : (row[0] >> o) | (row[1] << (64 - o));
                if (three & 7) return true;
            }
            return false;
        }
        std::uint64_t last_key = 0;
        const std::uint64_t* last = nullptr;
        bool have = false;
        for (std::int64_t di = -1; di <= 1; ++di)
            for (std::int64_t dj = -1; dj <= 1; ++dj) {
                const auto u = static_cast<std::uint32_t>(i + di), w = static_cast<std::uint32_t>(j + dj);
                const std::uint64_t key = block_key(u, w);
                if (!have || key != last_key) {
                    last = cells_.find(key);
                    last_key = key;
                    have = true;
                }
                if (last && (*last >> bit(u, w) & 1)) return true;
            }
        return false;
    }
    void take(std::int64_t i, std::int64_t j) {
        if (dense_) {
            const std::size_t c = static_cast<std::size_t>(j - j0_);
            bits_[static_cast<std::size_t>(i - i0_) * words_ + (c >> 6)] |= std::uint64_t{1} << (c & 63);
            return;
        }
        const auto u = static_cast<std::uint32_t>(i), w = static_cast<std::uint32_t>(j);
        cells_[block_key(u, w)] |= std::uint64_t{1} << bit(u, w);
    }

private:
    static std::uint64_t block_key(std::uint32_t u, std::uint32_t w) {
        return (static_cast<std::uint64_t>(u >> 3) << 32) | (w >> 3);
    }
    static unsigned bit(std::uint32_t u, std::uint32_t w) { return (u & 7) * 8 + (w & 7); }

    bool dense_ = false;
    std::int64_t i0_ = 0, j0_ = 0;  // cell of bit 0 of the box
    std::size_t words_ = 0;         // 64-bit words per row of the box
    std::vector<std::uint64_t> bits_;
    FlatMap cells_;
};

// The buildings of a set on a grid of 16 m cells, each cell listing, in
// ascending order, the buildings whose bounds come within kMaxRadius (and a
// metre) of it: a point looks at the short list of its cell instead of
// searching the set's whole index. The answer is BuildingSet::near's, by
// the same distance test; a point off the grid, a larger radius or a set
// the grid cannot hold goes to the set's own search.
class BuildingGrid {
public:
    static constexpr double kCell = 16;
    static constexpr double kMaxRadius = 16;

    explicit BuildingGrid(const BuildingSet* set) {
        if (!set || set->index.empty()) return;
        const std::size_t nb = set->buildings.size();
        std::vector<std::uint8_t> listed(nb, 0);
        double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
        for (const BuildingIndexEntry& e : set->index) {
            if (e.building < 0 || static_cast<std::size_t>(e.building) >= nb) return;
            const Footprint* f = set->buildings[static_cast<std::size_t>(e.building)].outline.get();
            if (!f) return;
            const auto ok = [](double v) { return std::fabs(v) <= 1e8; };  // false for NaN
            if (!(ok(f->min_x) && ok(f->max_x) && ok(f->min_y) && ok(f->max_y))) return;
            listed[static_cast<std::size_t>(e.building)] = 1;
            x0 = std::min(x0, f->min_x);
            x1 = std::max(x1, f->max_x);
            y0 = std::min(y0, f->min_y);
            y1 = std::max(y1, f->max_y);
        }
        constexpr double margin = kMaxRadius + kCell;
        x0_ = x0 - margin;
        y0_ = y0 - margin;
        const double rows = std::floor((x1 + margin - x0_) / kCell) + 1;
        const double cols = std::floor((y1 + margin - y0_) / kCell) + 1;
        if (!(rows >= 1 && cols >= 1 && rows * cols <= static_cast<double>(1 << 24))) return;
        rows_ = static_cast<std::int64_t>(rows);
        cols_ = static_cast<std::int64_t>(cols);
        // The cells of a building's bounds widened by the largest radius and a metre.
        const auto span = [&](const Footprint& f, std::int64_t& r0, std::int64_t& r1, std::int64_t& c0,
                              std::int64_t& c1) {
            constexpr double w = kMaxRadius + 1;
            r0 = std::max<std::int64_t>(0, safe_floor_i64((f.min_x - w - x0_) / kCell));
            r1 = std::min<std::int64_t>(rows_ - 1, safe_floor_i64((f.max_x + w - x0_) / kCell));
            c0 = std::max<std::int64_t>(0, safe_floor_i64((f.min_y - w - y0_) / kCell));
            c1 = std::min<std::int64_t>(cols_ - 1, safe_floor_i64((f.max_y + w - y0_) / kCell));
        };
        start_.assign(static_cast<std::size_t>(rows_ * cols_) + 1, 0);
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t b = 0; b < nb; ++b) {
                if (!listed[b]) continue;
                std::int64_t r0, r1, c0, c1;
                span(*set->buildings[b].outline, r0, r1, c0, c1);
                for (std::int64_t r = r0; r <= r1; ++r)
                    for (std::int64_t c = c0; c <= c1; ++c) {
                        const auto cell = static_cast<std::size_t>(r * cols_ + c);
                        if (pass == 0)
                            ++start_[cell + 1];
                        else
                            ids_[fill_[cell]++] = static_cast<std::int32_t>(b);
                    }
            }
            if (pass == 0) {
                for (std::size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
                ids_.resize(start_.back());
                fill_.assign(start_.begin(), start_.end() - 1);
            }
        }
        fill_.clear();
        fill_.shrink_to_fit();
        on_ = true;
    }

    // BuildingSet::near(x, y, radius, out).
    void near(const BuildingSet& set, double x, double y, double radius, std::vector<std::int32_t>& out) const {
        if (on_ && std::fabs(x) <= 1e8 && std::fabs(y) <= 1e8 && radius >= 0 && radius <= kMaxRadius) {
            const std::int64_t r = safe_floor_i64((x - x0_) / kCell), c = safe_floor_i64((y - y0_) / kCell);
            if (r >= 0 && r < rows_ && c >= 0 && c < cols_) {
                out.clear();
                const double r2 = radius * radius;
                const auto cell = static_cast<std::size_t>(r * cols_ + c);
                for (std::size_t k = start_[cell]; k < start_[cell + 1]; ++k) {
                    const std::int32_t b = ids_[k];
                    const Footprint& f = *set.buildings[static_cast<std::size_t>(b)].outline;
                    const double dx = std::max({x - f.max_x, f.min_x - x, 0.0});
                    const double dy = std::max({y - f.max_y, f.min_y - y, 0.0});
                    if (dx * dx + dy * dy <= r2) out.push_back(b);
                }
                return;
            }
        }
        set.near(x, y, radius, out);
    }

private:
    bool on_ = false;
    double x0_ = 0, y0_ = 0;  // corner of cell (0, 0)
    std::int64_t rows_ = 0, cols_ = 0;
    std::vector<std::uint32_t> start_;  // per cell: first entry of ids_, and one past the last cell
    std::vector<std::uint32_t> fill_;   // while building: the next free entry of each cell
    std::vector<std::int32_t> ids_;
};

bool index_class(int c) {
    using namespace road_class;
    return c == paved || c == unpaved || c == path || c == rail || c == waterway || c == main || c == bridge;
}
bool prop_class(int c) { return c == road_class::paved || c == road_class::unpaved || c == road_class::main; }

class Placer {
public:
    Placer(const WorldPatch& patch, const Terrain& terrain, int threads)
        : patch_(patch), terrain_(terrain), lines_(patch.roads->lines), buildings_(patch.buildings.get()) {
        build_index(threads);
    }

    void place_line(std::size_t li, std::vector<Candidate>& out) const;

private:
    // The road, building and area clearances of one point, each looked up
    // once for both of its uses.
    struct Clearance {
        double road, building, area;
        double least() const { return std::min({road, building, area}); }
        // Blocked by a building.
        bool blocked() const { return building < 0.3 && building <= road; }
    };

    void build_index(int threads);
    double road_clearance(const P2& p) const;
    double building_clearance(const P2& p) const;
    double area_clearance(const P2& p) const;
    Clearance clearance(const P2& p) const { return {road_clearance(p), building_clearance(p), area_clearance(p)}; }
    bool blocked(const P2& p) const {
        const double b = building_clearance(p);
        return b < 0.3 && b <= road_clearance(p);
    }
    bool small_buildings_near(const P2& p) const;
    float ground(const P2& p) const { return static_cast<float>(terrain_.sample(p.x, p.y).height); }

    void try_light(const RoadLine& line, const P2& a, const P2& u, const P2& n, double hw,
                   std::vector<Candidate>& out) const;
    void try_car(const P2& c, double s, const P2& u, const P2& n, double hw, double heading,
                 std::vector<Candidate>& out) const;
    void try_fence(const P2& c, double s, const P2& n, double hw, double heading, std::vector<Candidate>& out) const;

    const WorldPatch& patch_;
    const Terrain& terrain_;
    const std::vector<RoadLine>& lines_;
    SegmentIndex index_;
    BuildingGrid buildings_;
};

void Placer::build_index(int threads) {
    std::vector<SegmentIndex::Entry> entries;
    for (std::size_t li = 0; li < lines_.size(); ++li) {
        const RoadLine& line = lines_[li];
        if (!index_class(line.road_class) || line.points.size() < 4) continue;
        const double widen = static_cast<double>(line.width) * 0.5 + kReach;
        if (!std::isfinite(widen)) continue;
        const std::size_t count = line.points.size() / 2;
        for (std::size_t k = 0; k + 1 < count; ++k) {
            const double x0 = line.points[2 * k], y0 = line.points[2 * k + 1];
            const double x1 = line.points[2 * k + 2], y1 = line.points[2 * k + 3];
            if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) continue;
            if (!(std::fabs(x1 - x0) <= kMaxSegment && std::fabs(y1 - y0) <= kMaxSegment && widen <= kMaxSegment)) continue;
            const std::int32_t i0 = cell_index((std::min(x0, x1) - widen) / 32);
            const std::int32_t i1 = cell_index((std::max(x0, x1) + widen) / 32);
            const std::int32_t j0 = cell_index((std::min(y0, y1) - widen) / 32);
            const std::int32_t j1 = cell_index((std::max(y0, y1) + widen) / 32);
            const SegmentRef ref{static_cast<std::int32_t>(li), static_cast<std::int32_t>(2 * k)};
            for (std::int64_t i = i0; i <= i1; ++i)
                for (std::int64_t j = j0; j <= j1; ++j)
                    entries.push_back({pack_key(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)), ref});
        }
    }
    index_.build(entries, threads);
}

double Placer::road_clearance(const P2& p) const {
    const auto [first, last] = index_.find(pack_key(cell_index(p.x / 32), cell_index(p.y / 32)));
    if (first == last) return kReach;
    constexpr double kUnset = 1e9;
    double least = std::numeric_limits<double>::infinity();
    // The nearest main-road segment and the nearest one crossing it, for
    // rounding the corner where two main roads meet.
    double d1 = kUnset, d2 = kUnset, a1 = 0, a2 = 0;
    const auto crosses = [](double a, double b) { return std::fabs(std::sin(a - b)) > 0.45; };
    for (const SegmentRef* it = first; it != last; ++it) {
        const auto [li, pi] = *it;
        const RoadLine& line = lines_[static_cast<std::size_t>(li)];
        const std::size_t k = static_cast<std::size_t>(pi);
        const double x0 = line.points[k], y0 = line.points[k + 1];
        const double dx = line.points[k + 2] - x0, dy = line.points[k + 3] - y0;
        const double len2 = dx * dx + dy * dy;
        double t = 0;
        if (len2 > 0) t = std::clamp(((p.x - x0) * dx + (p.y - y0) * dy) / len2, 0.0, 1.0);
        const double d = std::hypot(p.x - (x0 + t * dx), p.y - (y0 + t * dy)) - static_cast<double>(line.width) / 2;
        least = std::min(least, d);
        if (!road_class::paved_road(line.road_class) || !(t > 0 && t < 1)) continue;
        double a = std::atan2(dy, dx);
        if (a < 0) a += kPi;
        if (a >= kPi) a -= kPi;
        if (d < d1) {
            if (d1 >= 1e8 || !crosses(a, a1)) {
                d1 = d;
                a1 = a;
                if (d2 < 1e8 && !crosses(a, a2)) d2 = kUnset;
            } else {
                d2 = d1;
                a2 = a1;
                d1 = d;
                a1 = a;
            }
        } else if (d1 < 1e8 && crosses(a, a1) && d < d2) {
            d2 = d;
            a2 = a;
        }
    }
    double r = std::min(kReach, least);
    if (d1 < 6 && d2 < 6) r = std::min(r, 6 - std::hypot(6 - d1, 6 - d2));
    return r;
}

double Placer::building_clearance(const P2& p) const {
    if (!patch_.buildings) return kReach;
    const BuildingSet& set = *patch_.buildings;
    double b = kReach;
    // One list per worker thread, refilled for every point.
    thread_local std::vector<std::int32_t> near;
    buildings_.near(set, p.x, p.y, kReach, near);
    for (std::int32_t idx : near) {
        const Footprint* fp = set.buildings[static_cast<std::size_t>(idx)].outline.get();
        if (!fp) continue;
        if (fp->contains(p.x, p.y)) return -0.5;
        double ux, uy;
        b = std::min(b, fp->nearest_edge(p.x, p.y, ux, uy));
    }
    return b;
}

double Placer::area_clearance(const P2& p) const {
    if (!patch_.water) return kReach;
    double a = kReach;
    for (const Footprint& fp : *patch_.water) {
        if (!(p.x >= fp.min_x - kReach && p.x <= fp.max_x + kReach && p.y >= fp.min_y - kReach &&
              p.y <= fp.max_y + kReach))
            continue;
        if (fp.contains(p.x, p.y)) return -0.5;
        double ux, uy;
        a = std::min(a, fp.nearest_edge(p.x, p.y, ux, uy));
    }
    return a;
}

bool Placer::small_buildings_near(const P2& p) const {
    const BuildingSet& set = *patch_.buildings;
    thread_local std::vector<std::int32_t> near;
    buildings_.near(set, p.x, p.y, 16.0, near);
    if (near.empty()) return false;
    for (std::int32_t idx : near) {
        const Building& b = set.buildings[static_cast<std::size_t>(idx)];
        if (!(b.height <= 10.0f) || b.landmark != 0 || !b.outline || !(b.outline->area() <= 320.0)) return false;
    }
    return true;
}

void Placer::try_light(const RoadLine& line, const P2& a, const P2& u, const P2& n, double hw,
                       std::vector<Candidate>& out) const {
    const double s = hash01(cell_index(a.x / 400), cell_index(a.y / 400), 130) < 0.5 ? 1.0 : -1.0;
    const P2 p{a.x + (hw + 0.8) * s * n.x, a.y + (hw + 0.8) * s * n.y};
    const std::uint8_t cover = patch_.cover_nearest(p.x, p.y);
    if (!cover_class::built(cover)) return;
    if (!(clearance(p).least() >= 0.45)) return;
    Candidate c;
    c.kind = 1;
    c.north = p.x;
    c.east = p.y;
    c.cell = 9.0;
    c.prop.type = 1;
    c.prop.variant = 0;
    c.prop.north = static_cast<float>(p.x);
    c.prop.east = static_cast<float>(p.y);
    c.prop.down = ground(p);
    // The arm reaches from the pole back over the road.
    c.prop.yaw = static_cast<float>(std::atan2(-u.x * s, u.y * s));
    c.prop.variation = 0.5f;
    c.prop.size = line.width > 9.0f ? 10.0f : 7.5f;
    out.push_back(c);
}

void Placer::try_car(const P2& c, double s, const P2& u, const P2& n, double hw, double heading,
                     std::vector<Candidate>& out) const {
    const P2 a{c.x + (hw + 0.15) * s * n.x, c.y + (hw + 0.15) * s * n.y};
    // Cars gather in streets of 45 m cells with a high first draw.
    const double h1 = hash01(cell_index(a.x / 45), cell_index(a.y / 45), 131);
    const double h2 = hash01(cell_index(a.x / 3), cell_index(a.y / 3), 132);
    if (!(h2 <= std::max(h1 - 0.35, 0.0) * 0.85 + 0.1)) return;
    const std::uint8_t cover = patch_.cover_nearest(a.x, a.y);
    if (!cover_class::built(cover)) return;
    // Every test is a pure function of its point, so the first failure decides.
    for (double T : {-4.5, 0.0, 4.5}) {
        const P2 q{a.x + T * u.x + 2.2 * s * n.x, a.y + T * u.y + 2.2 * s * n.y};
        const Clearance cq = clearance(q);
        if (!(cq.least() >= 1.3) || cq.blocked()) return;
    }
    if (blocked(a)) return;
    const std::int32_t i = cell_index(a.x / 3), j = cell_index(a.y / 3);
    const double v = hash01(i, j, 133);
    Candidate cand;
    cand.kind = 0;
    cand.north = a.x;
    cand.east = a.y;
    cand.cell = 2.2;
    cand.prop.type = 0;
    cand.prop.variant = v < 0.27 ? 3 : v < 0.55 ? 0 : v < 0.85 ? 1 : 2;
    cand.prop.north = static_cast<float>(a.x);
    cand.prop.east = static_cast<float>(a.y);
    cand.prop.down = ground(a);
    // The left-side turn is the 15-digit pi, not the full-precision one.
    cand.prop.yaw = static_cast<float>((s < 0 ? kPiShort : 0.0) + heading + (hash01(i, j, 134) - 0.5) * 0.08);
    cand.prop.variation = static_cast<float>(hash01(i, j, 135));
    cand.prop.size = static_cast<float>(0.97 + 0.06 * hash01(i, j, 136));
    out.push_back(cand);
}

void Placer::try_fence(const P2& c, double s, const P2& n, double hw, double heading,
                       std::vector<Candidate>& out) const {
    const P2 a{c.x + (hw + 2.4) * s * n.x, c.y + (hw + 2.4) * s * n.y};
    const std::int32_t i = cell_index(a.x / 22), j = cell_index(a.y / 22);
    if (!(hash01(i, j, 137) <= 0.78)) return;
    if (!(hash01(cell_index(a.x / 2.5), cell_index(a.y / 2.5), 138) >= 0.09)) return;
    if (patch_.cover_nearest(a.x, a.y) != cover_class::built_up_mapped) return;
    // Only the own road may come nearer than 1.8 m, and something must come within 3 m.
    const Clearance ca = clearance(a);
    if (!(std::fabs(ca.least() - 2.4) <= 0.6)) return;
    if (ca.blocked()) return;
    if (!small_buildings_near(P2{a.x + 12 * s * n.x, a.y + 12 * s * n.y})) return;
    const double v = hash01(i, j, 139);
    Candidate cand;
    cand.kind = 2;
    cand.north = a.x;
    cand.east = a.y;
    cand.cell = 0.85;
    cand.prop.type = 2;
    cand.prop.variant = v < 0.5 ? 0 : v < 0.8 ? 1 : 2;
    cand.prop.size = v < 0.5 ? 1.9f : v < 0.8 ? 1.35f : 1.7f;
    cand.prop.variation = static_cast<float>(hash01(i, j, 140));
    cand.prop.north = static_cast<float>(a.x);
    cand.prop.east = static_cast<float>(a.y);
    cand.prop.down = ground(a);
    cand.prop.yaw = static_cast<float>(heading);
    out.push_back(cand);
}

void Placer::place_line(std::size_t li, std::vector<Candidate>& out) const {
    const RoadLine& line = lines_[li];
    const float w = line.width;
    if (!prop_class(line.road_class) || !(w >= 2.8f) || line.points.size() < 4) return;
    const double hw = static_cast<double>(w) / 2;
    const bool lights = road_class::paved_road(line.road_class) && w >= 4.5f;
    const bool cars = line.road_class == road_class::paved && w >= 3.4f && w <= 6.9f;
    const bool fences = w <= 7.5f && patch_.buildings != nullptr;
    // Walking distances carry over the joints, so spacing runs along the polyline.
    double t_car = 4.0, t_light = 11.0, t_fence = 1.0;
    const std::size_t count = line.points.size() / 2;
    for (std::size_t k = 0; k + 1 < count; ++k) {
        const double x0 = line.points[2 * k], y0 = line.points[2 * k + 1];
        const double x1 = line.points[2 * k + 2], y1 = line.points[2 * k + 3];
        const double L = std::hypot(x1 - x0, y1 - y0);
        if (!(L >= 0.01) || !(L <= kMaxSegment)) continue;  // also NaN and infinity
        const P2 u{(x1 - x0) / L, (y1 - y0) / L};
        const P2 n{-u.y, u.x};
        const double heading = std::atan2(u.y, u.x);
        const auto at = [&](double t) { return P2{x0 + t * u.x, y0 + t * u.y}; };
        if (lights) {
            for (; t_light <= L; t_light += 34.0) try_light(line, at(t_light), u, n, hw, out);
            t_light -= L;
        }
        if (cars) {
            for (; t_car <= L; t_car += 6.4) {
                const P2 c = at(t_car);
                try_car(c, 1.0, u, n, hw, heading, out);
                if (line.oneway == 0) try_car(c, -1.0, u, n, hw, heading, out);
            }
            t_car -= L;
        }
        if (fences) {
            for (; t_fence <= L; t_fence += 2.5) {
                const P2 c = at(t_fence);
                try_fence(c, 1.0, n, hw, heading, out);
                try_fence(c, -1.0, n, hw, heading, out);
            }
            t_fence -= L;
        }
    }
}

// A float as an unsigned key in the order of its value (-0 equal to +0), for
// the finite values the set holds.
std::uint32_t order_key(float f) {
    f += 0.0f;  // -0 becomes +0: the two compare equal
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// The props sorted by (north, east, type, variant, yaw), props equal in all
// five keeping their given order: by position in integer keys, then the few
// runs of one position by the rest.
void sort_props(std::vector<StreetProp>& props, int threads) {
    std::vector<KeyIndex> keys(props.size());
    for (std::size_t i = 0; i < props.size(); ++i)
        keys[i] = {(std::uint64_t{order_key(props[i].north)} << 32) | order_key(props[i].east),
                   static_cast<std::uint32_t>(i)};
    sort_keys(keys, threads);
    const auto rest = [&](const KeyIndex& k) {
        const StreetProp& p = props[k.index];
        return std::tuple(p.type, p.variant, order_key(p.yaw), k.index);
    };
    for (std::size_t a = 0, b = 0; a < keys.size(); a = b) {
        for (b = a + 1; b < keys.size() && keys[b].key == keys[a].key; ++b) {
        }
        if (b - a > 1)
            std::sort(keys.begin() + static_cast<std::ptrdiff_t>(a), keys.begin() + static_cast<std::ptrdiff_t>(b),
                      [&](const KeyIndex& x, const KeyIndex& y) { return rest(x) < rest(y); });
    }
    std::vector<StreetProp> sorted(props.size());
    for (std::size_t i = 0; i < keys.size(); ++i) sorted[i] = props[keys[i].index];
    props.swap(sorted);
}

// The 50 m buckets of props sorted by position, by (key, index).
std::vector<std::pair<std::int64_t, std::int32_t>> bucket_list(const std::vector<StreetProp>& props, int threads) {
    std::vector<KeyIndex> keys(props.size());
    for (std::size_t i = 0; i < props.size(); ++i) {
        const std::int64_t key = StreetPropSet::cell_key(props[i].north, props[i].east);
        // The sign bit flipped: unsigned order of the signed keys.
        keys[i] = {static_cast<std::uint64_t>(key) ^ (std::uint64_t{1} << 63), static_cast<std::uint32_t>(i)};
    }
    sort_keys(keys, threads);  // stable: indices ascend within a key
    std::vector<std::pair<std::int64_t, std::int32_t>> out(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        out[i] = {static_cast<std::int64_t>(keys[i].key ^ (std::uint64_t{1} << 63)), static_cast<std::int32_t>(keys[i].index)};
    return out;
}

}  // namespace

std::int64_t StreetPropSet::cell_key(double north, double east) {
    return pack_key(cell_index(north / 50), cell_index(east / 50));
}

StreetPropSet::StreetPropSet(std::vector<StreetProp> list) : StreetPropSet(std::move(list), 1) {}

StreetPropSet::StreetPropSet(std::vector<StreetProp> list, int threads) : props(std::move(list)) {
    // Non-finite values cannot be ordered or indexed.
    std::erase_if(props, [](const StreetProp& p) {
        return !(std::isfinite(p.north) && std::isfinite(p.east) && std::isfinite(p.yaw));
    });
    sort_props(props, threads);
    buckets = bucket_list(props, threads);
}

std::vector<std::int32_t> StreetPropSet::near(double north, double east, double radius) const {
    std::vector<std::int32_t> out;
    if (!(std::isfinite(north) && std::isfinite(east) && std::isfinite(radius)) || buckets.empty()) return out;
    const std::int64_t n0 = cell_index((north - radius) / 50), n1 = cell_index((north + radius) / 50);
    const std::int64_t e0 = cell_index((east - radius) / 50), e1 = cell_index((east + radius) / 50);
    if (n1 < n0 || e1 < e0) return out;
    const auto within = [&](std::int32_t idx) {
        const StreetProp& p = props[static_cast<std::size_t>(idx)];
        return std::hypot(static_cast<double>(p.north) - north, static_cast<double>(p.east) - east) <= radius;
    };
    const double cells = static_cast<double>(n1 - n0 + 1) * static_cast<double>(e1 - e0 + 1);
    if (cells > static_cast<double>(buckets.size()) + 64) {
        // A reach wider than the set: one pass over all entries, then the
        // cell-by-cell order.
        std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, std::int32_t>> hits;
        for (const auto& [key, idx] : buckets) {
            const std::int32_t kn = key_north(key), ke = key_east(key);
            if (kn < n0 || kn > n1 || ke < e0 || ke > e1 || !within(idx)) continue;
            hits.push_back({{kn, ke}, idx});
        }
        std::sort(hits.begin(), hits.end());
        out.reserve(hits.size());
        for (const auto& h : hits) out.push_back(h.second);
        return out;
    }
    for (std::int64_t i = n0; i <= n1; ++i) {
        for (std::int64_t j = e0; j <= e1; ++j) {
            const std::int64_t key = pack_key(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
            auto it = std::lower_bound(buckets.begin(), buckets.end(),
                                       std::make_pair(key, std::numeric_limits<std::int32_t>::min()));
            for (; it != buckets.end() && it->first == key; ++it)
                if (within(it->second)) out.push_back(it->second);
        }
    }
    return out;
}

StreetPropSet StreetPropSet::build(const WorldPatch& patch, int threads) {
    if (!patch.roads || patch.k < 1) return StreetPropSet();
    const std::int64_t side = static_cast<std::int64_t>(patch.k) * (static_cast<std::int64_t>(patch.size) - 1) + 1;
    if (side < 1 || side > 3000000000LL ||
        static_cast<std::uint64_t>(side) * static_cast<std::uint64_t>(side) != patch.cover.size())
        return StreetPropSet();
    const Terrain terrain(patch.n0, patch.e0, patch.step, patch.size, patch.down);
    const Placer placer(patch, terrain, threads);
    const std::vector<RoadLine>& lines = patch.roads->lines;
    const int rows = static_cast<int>(std::min<std::size_t>(lines.size(), std::numeric_limits<int>::max()));
    std::vector<std::vector<Candidate>> lists(static_cast<std::size_t>(rows));
    // Per line and prop type the box of the spacing cells: min i, max i, min j, max j.
    std::vector<std::array<std::array<std::int64_t, 4>, 3>> boxes(static_cast<std::size_t>(rows));
    // Lines differ widely in length and kind: each worker takes the next line
    // when it is free. Every line writes only its own list.
    parallel_tasks(rows, std::max(threads, 1), [&](int r) {
        std::vector<Candidate>& list = lists[static_cast<std::size_t>(r)];
        placer.place_line(static_cast<std::size_t>(r), list);
        auto& b = boxes[static_cast<std::size_t>(r)];
        for (auto& k : b) k = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
        for (Candidate& c : list) {
            c.ci = cell_index(c.north / c.cell);
            c.cj = cell_index(c.east / c.cell);
            auto& k = b[c.kind];
            k[0] = std::min<std::int64_t>(k[0], c.ci);
            k[1] = std::max<std::int64_t>(k[1], c.ci);
            k[2] = std::min<std::int64_t>(k[2], c.cj);
            k[3] = std::max<std::int64_t>(k[3], c.cj);
        }
    });

    // The first line in road-map order wins where props of two lines crowd each other.
    std::int64_t box[3][4];
    for (auto& b : box) {
        b[0] = b[2] = std::numeric_limits<std::int64_t>::max();
        b[1] = b[3] = std::numeric_limits<std::int64_t>::min();
    }
    for (const auto& bl : boxes)
        for (int k = 0; k < 3; ++k) {
            box[k][0] = std::min(box[k][0], bl[k][0]);
            box[k][1] = std::max(box[k][1], bl[k][1]);
            box[k][2] = std::min(box[k][2], bl[k][2]);
            box[k][3] = std::max(box[k][3], bl[k][3]);
        }
    SpacingCells taken[3] = {SpacingCells(box[0][0], box[0][1], box[0][2], box[0][3]),
                             SpacingCells(box[1][0], box[1][1], box[1][2], box[1][3]),
                             SpacingCells(box[2][0], box[2][1], box[2][2], box[2][3])};
    std::size_t candidates = 0;
    for (const auto& list : lists) candidates += list.size();
    std::vector<StreetProp> out;
    out.reserve(candidates);
    for (const auto& list : lists) {
        for (const Candidate& c : list) {
            SpacingCells& cells = taken[c.kind];
            if (cells.crowded(c.ci, c.cj)) continue;
            cells.take(c.ci, c.cj);
            out.push_back(c.prop);
        }
    }
    return StreetPropSet(std::move(out), threads);
}

}  // namespace kvo
