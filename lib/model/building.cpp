/*
 * Turns a list of footprint buildings into a finished set that can be asked what stands near a
 * point. The constructor keeps the usable buildings, then has finish derive ground levels, seed,
 * roof shape and rise and emit index entries, in blocks spread over threads. The entries are
 * merged and sorted afterwards, and near depends on that order for its binary search, so neither
 * the index nor the building order may change later. WorldPatch::set_buildings feeds it the
 * region's own terrain and climate. Heights are down coordinates: a smaller value is higher up.
 */
#include "model/building.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "model/geo.hpp"
#include "model/world_patch.hpp"
#include "util/parallel.hpp"

namespace kvo {

namespace {

// Row i fills the high half, so signed keys sort by row first. j enters as unsigned: within a row,
// j = -1 (0xFFFFFFFF) sorts after j = 0, which near has to allow for.
std::int64_t cell_key(std::int64_t i, std::int64_t j) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(i) << 32) |
                                     static_cast<std::uint32_t>(static_cast<std::int32_t>(j)));
}

// Side k of a 4-point ring runs from point k to point k+1 (the last closing to 0).
struct Quad {
    double sx[4], sy[4], len[4];
};

// Only a lone ring of four points (eight numbers) qualifies, so an outline with a hole is refused.
// On false, q stays unset and must not be read.
bool quad_of(const Building& b, Quad& q) {
    if (!b.outline || b.outline->rings.size() != 1 || b.outline->rings[0].size() != 8) return false;
    const auto& r = b.outline->rings[0];
    for (int k = 0; k < 4; ++k) {
        const int n = (k + 1) % 4;
        q.sx[k] = static_cast<double>(r[2 * n]) - r[2 * k];
        q.sy[k] = static_cast<double>(r[2 * n + 1]) - r[2 * k + 1];
        q.len[k] = std::sqrt(q.sx[k] * q.sx[k] + q.sy[k] * q.sy[k]);
    }
    return true;
}

// True when every corner's |side . next side| stays within limit * |side| * |next side|.
bool corners_square(const Quad& q, double limit) {
    for (int k = 0; k < 4; ++k) {
        const int n = (k + 1) % 4;
        const double dot = q.sx[k] * q.sx[n] + q.sy[k] * q.sy[n];
        // The limit is the cosine allowed at a corner: 0.2 accepts about 78 to 102 degrees, 0.14
        // about 82 to 98. Written as a negated <= so that NaN fails.
        if (!(std::fabs(dot) <= limit * q.len[k] * q.len[n])) return false;
    }
    return true;
}

// Hashes the 4 m cell rather than the exact position, so small shifts of the outline within a cell
// keep the seed. A centroid at (10, -3) falls in cell (2, -1); the casts wrap negatives to u32
// before mixing.
std::uint32_t cell_seed(double cx, double cy) {
    const auto i = static_cast<std::uint32_t>(static_cast<std::int32_t>(safe_floor_i64(cx / 4.0)));
    const auto j = static_cast<std::uint32_t>(static_cast<std::int32_t>(safe_floor_i64(cy / 4.0)));
    std::uint32_t v = (i * 0x8da6b343u) ^ (j * 0xd8163841u);
    v ^= v >> 16;
    v *= 0x7feb352du;
    return v ^ (v >> 15);
}

// The roof shape of a building of kind 0 ("building").
std::uint8_t generic_roof(double h, double A, bool rect, double s, double L) {
    const auto T = [&]() -> std::uint8_t { return (rect && A >= 300 && A <= 6000 && L < 4 * s) ? 4 : 0; };
    const auto Q = [&]() -> std::uint8_t { return A < 25 ? 3 : 0; };
    const auto W = [&]() -> std::uint8_t {
        if (L > 3 * s) return 2;
        if (A < 25) return 3;
        return T();
    };
    const auto S = [&]() -> std::uint8_t {
        if (s <= 4.5) return 1;
        if (s > 8) return Q();
        return W();
    };
    // A height of exactly 5 skips both height rules and is judged by its footprint, like a
    // building of 3.8 m or less; finish then replaces that 5 for roofs 1 to 3.
    if (h > 11 && h != 5) return 0;
    if (h > 3.8 && h <= 11 && h != 5) return (h <= 4.5 && A < 25) ? 3 : T();
    if (!rect) return A < 25 ? 3 : 0;
    // A 6 x 20 m rectangle (120 m2) has L = 20 > 3 * 6 and gets 2; a 10 x 12 m one fails the ratio
    // and, below 300 m2, gets 0 from T.
    if (A > 40) return (s >= 4.5 && s <= 8 && L > 3 * s && A <= 900) ? 2 : T();
    if (A >= 16) return s < 2.6 ? Q() : S();
    // 3 x 5 m is compact (5 < 1.7 * 3 = 5.1) and gives 3; 2.7 x 5 m is not, and S gives 1 because
    // its short side is at most 4.5.
    if (A >= 12) return (L < 1.7 * s || s < 2.6) ? 3 : S();
    return (L < 1.7 * s || s < 4.5 || s > 8) ? 3 : W();
}

// A building is taken into a set only with a usable outline: a first ring of
// at least 3 points and finite bounds within the range the index can address.
bool usable(const Building& b) {
    if (!b.outline || b.outline->rings.empty() || b.outline->rings[0].size() < 6) return false;
    const Footprint& f = *b.outline;
    const auto ok = [](double v) { return std::fabs(v) <= 1e8; };  // false for NaN
    // With bounds within 1e8, 64 m cell numbers stay below about 1.6 million, well inside the 32
    // bits cell_key keeps. Ordered bounds guarantee at least one index entry.
    return ok(f.min_x) && ok(f.max_x) && ok(f.min_y) && ok(f.max_y) && f.min_x <= f.max_x && f.min_y <= f.max_y;
}

}  // namespace

bool is_rectangle(const Building& b, double& short_side, double& long_side) {
    short_side = 0.0;
    long_side = 0.0;
    Quad q;
    if (!quad_of(b, q)) return false;
    // Only the first two sides are measured here. When a later test fails the lengths remain set,
    // so callers should use them only after a true result.
    short_side = std::min(q.len[0], q.len[1]);
    long_side = std::max(q.len[0], q.len[1]);
    for (int k = 0; k < 4; ++k)
        if (!(q.len[k] >= 1.5)) return false;
    return corners_square(q, 0.2);
}

// Classes 8 to 10 and 15 to 16 share group 1. Class 0, class 30 and numbers outside the table fall
// to 0. Group 2 matters most to finish, where it suppresses most pitched roofs.
std::uint8_t climate_group_of_koppen(int koppen) {
    if (koppen >= 1 && koppen <= 3) return 4;
    if (koppen >= 4 && koppen <= 7) return 2;
    if (koppen >= 8 && koppen <= 10) return 1;
    if (koppen >= 11 && koppen <= 14) return 5;
    if (koppen == 15 || koppen == 16) return 1;
    if (koppen >= 17 && koppen <= 29) return 3;
    return 0;
}

namespace {

// Ground levels, seed, roof and index cells of one building of the set.
void finish(Building& b, std::int32_t bi, const TerrainHeight& ground, std::vector<BuildingIndexEntry>& index) {
    // The outline is dereferenced unchecked: the constructor has already filtered with usable,
    // which also guarantees at least three points for the mean below.
    const Footprint& f = *b.outline;
    const auto& ring = f.rings[0];

    // 1. Ground level over the outline's vertices.
    const std::size_t pts = ring.size() / 2;
    // Heights are down coordinates, so the largest value, kept in low, is the lowest ground under
    // the outline.
    double sum = 0.0, low = -1e18;
    for (std::size_t i = 0; i < pts; ++i) {
        const double h = ground.height(ring[2 * i], ring[2 * i + 1]);
        sum += h;
        if (h > low) low = h;
    }
    const double mean = sum / static_cast<double>(pts);

    // 2. Seed.
    double cx, cy;
    f.centroid(cx, cy);
    b.seed = cell_seed(cx, cy);

    // 3. Roof shape.
    const double A = f.area();
    double s = 0.0, L = 0.0;
    const bool rect = is_rectangle(b, s, L);
    std::uint8_t roof = 0;
    // Landmarks and parts raised above the ground keep roof 0 whatever their kind.
    if (!(b.landmark || b.min_height > 0)) {
        const double h = b.height;
        switch (b.kind) {
            case 0: roof = generic_roof(h, A, rect, s, L); break;
            case 3: roof = (rect && L > 3 * s && A > 60) ? 2 : 1; break;
            case 4: roof = 3; break;
            case 5:
            case 9: roof = 4; break;
            default: roof = 0; break;
        }
    }
    // Must follow the roof choice, which tests for the 5, and precede the rise and eaves, which
    // use the replaced height.
    if (roof == 3 && b.height == 5.0f) b.height = 2.4f;
    if ((roof == 1 || roof == 2) && b.height == 5.0f) b.height = 2.7f;
    b.roof = roof;

    // 4. Climate group.
    b.climate_group = climate_group_of_koppen(ground.koppen(cx, cy));

    // 5. Roof rise.
    const double h = b.height;
    double r = 0.0;
    if (roof == 1 || roof == 2 || b.kind == 7 || b.kind == 12) {
        r = 0.0;
    } else if (roof == 3) {
        // With h = 2.4 and s = 3 the rise is min(0.96, 0.9) = 0.9. s is meaningful only because
        // rect is tested first.
        r = (rect && b.climate_group != 2) ? std::min(0.4 * h, 0.3 * s) : 0.0;
    } else if (roof == 4) {
        r = (rect && b.climate_group != 2) ? std::min(0.5 * h, 0.22 * s) : 0.0;
    } else {
        Quad q;
        // Roof 0 can still get a pitch, but only on a four-sided outline with sides of at least
        // 2.5 m and squarer corners than is_rectangle asks for. Climate group 2 rules it out only
        // up to 12 m. The quad_of call must come before the terms that read q.
        const bool flat = (b.climate_group == 2 && h <= 12) || !quad_of(b, q) || b.min_height > 0 || h > 22 ||
                          b.landmark || !(q.len[0] >= 2.5 && q.len[1] >= 2.5 && q.len[2] >= 2.5 &&
                                          q.len[3] >= 2.5) ||
                          !corners_square(q, 0.14);
        if (!flat) {
            const double m = std::min(q.len[0], q.len[1]);
            const double M = std::max(q.len[0], q.len[1]);
            if (h <= 9) {
                // An 8 x 12 m house with h = 6 rises min(2.7, 2.8) = 2.7.
                r = (A >= 25 && A <= 260) ? std::min(0.45 * h, 0.35 * m) : 0.0;
            } else {
                // The seed picks 55 of 100 residues, so the choice varies between buildings yet
                // repeats on every run for the same place.
                r = (m <= 16 && M <= 2.6 * m && A <= 700 && b.seed % 100 < 55) ? std::min(0.25 * h, 0.3 * m)
                                                                                : 0.0;
            }
        }
    }

    // 6. Store.
    b.eaves = mean - h + r;
    b.roof_rise = r;
    // A building on the ground starts 0.3 m below its lowest vertex, so on a slope its walls still
    // reach the ground.
    b.base = b.min_height > 0 ? mean - b.min_height : low + 0.3;

    // 7. Index the 64 m cells the bounds touch.
    const std::int64_t i0 = safe_floor_i64(f.min_x / 64), i1 = safe_floor_i64(f.max_x / 64);
    const std::int64_t j0 = safe_floor_i64(f.min_y / 64), j1 = safe_floor_i64(f.max_y / 64);
    for (std::int64_t i = i0; i <= i1; ++i)
        for (std::int64_t j = j0; j <= j1; ++j)
            index.push_back(BuildingIndexEntry{cell_key(i, j), bi});
}

}  // namespace

BuildingSet::BuildingSet(std::vector<Building> list, const TerrainHeight& ground, int threads) {
    buildings.reserve(list.size());
    // Dropped buildings shift the later ones down, so indices refer to this vector and not to the
    // caller's list.
    for (auto& b : list)
        if (usable(b)) buildings.push_back(std::move(b));
    list.clear();

    // Each building is finished on its own; the index entries of each block
    // are sorted together at the end, so the blocks' order does not matter.
    constexpr std::size_t kBlock = 256;
    const std::size_t blocks = (buildings.size() + kBlock - 1) / kBlock;
    std::vector<std::vector<BuildingIndexEntry>> block_index(blocks);
    parallel_rows(static_cast<int>(blocks), threads, [&](int block) {
        // A task writes only to its own part and its own buildings, and neither outer vector is
        // resized meanwhile, so no lock is needed.
        std::vector<BuildingIndexEntry>& part = block_index[static_cast<std::size_t>(block)];
        const std::size_t end = std::min(buildings.size(), (static_cast<std::size_t>(block) + 1) * kBlock);
        for (std::size_t bi = static_cast<std::size_t>(block) * kBlock; bi < end; ++bi)
            finish(buildings[bi], static_cast<std::int32_t>(bi), ground, part);
    });
    std::size_t entries = 0;
    for (const auto& part : block_index) entries += part.size();
    index.reserve(entries);
    for (const auto& part : block_index) index.insert(index.end(), part.begin(), part.end());
    // A building enters a cell once, so key and building together order the entries completely and
    // the result is the same on any thread count.
    std::sort(index.begin(), index.end(), [](const BuildingIndexEntry& a, const BuildingIndexEntry& b) {
        return a.key != b.key ? a.key < b.key : a.building < b.building;
    });
}

std::vector<std::int32_t> BuildingSet::near(double x, double y, double radius) const {
    std::vector<std::int32_t> out;
    near(x, y, radius, out);
    return out;
}

void BuildingSet::near(double x, double y, double radius, std::vector<std::int32_t>& out) const {
    out.clear();
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e8 || std::fabs(y) > 1e8) return;
    if (!(radius >= 0) || index.empty()) return;  // NaN or negative radius reaches nothing
    const double r2 = radius * radius;
    // Only rows of cells the index holds can match; clamp so a huge radius stays cheap.
    const std::int64_t imin = index.front().key >> 32, imax = index.back().key >> 32;
    const std::int64_t i0 = std::max(safe_floor_i64((x - radius) / 64), imin);
    const std::int64_t i1 = std::min(safe_floor_i64((x + radius) / 64), imax);
    // cell_key keeps only 32 bits of j, so a wider range would wrap onto wrong cells.
    const std::int64_t jlo = std::max<std::int64_t>(safe_floor_i64((y - radius) / 64), INT32_MIN);
    const std::int64_t jhi = std::min<std::int64_t>(safe_floor_i64((y + radius) / 64), INT32_MAX);
    const auto visit = [&](std::int64_t i, std::int64_t ja, std::int64_t jb) {
        // Keys of one cell row are contiguous for j of one sign (j enters as u32).
        const std::int64_t ka = cell_key(i, ja), kb = cell_key(i, jb);
        auto it = std::lower_bound(index.begin(), index.end(), ka,
                                   [](const BuildingIndexEntry& e, std::int64_t k) { return e.key < k; });
        for (; it != index.end() && it->key <= kb; ++it) {
            const Footprint& f = *buildings[static_cast<std::size_t>(it->building)].outline;
            // Distance from the point to the bounding box, zero inside it: gaps of 3 and 4 m give
            // 25, which a radius of 5 just reaches.
            const double dx = std::max({x - f.max_x, f.min_x - x, 0.0});
            const double dy = std::max({y - f.max_y, f.min_y - y, 0.0});
            if (dx * dx + dy * dy <= r2) out.push_back(it->building);
        }
    };
    for (std::int64_t i = i0; i <= i1; ++i) {
        // Negative j sorts after non-negative j, so one range from -1 to 1 would start beyond its
        // own end and find nothing. It is visited as -1..-1 and then 0..1.
        if (jlo < 0) visit(i, jlo, std::min<std::int64_t>(jhi, -1));
        if (jhi >= 0) visit(i, std::max<std::int64_t>(jlo, 0), jhi);
    }
    // A building spanning several cells is met once per cell.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

namespace {
// Ground of a region for its building set: the region's terrain for heights,
// its climate query for the Koppen class.
class RegionGround final : public TerrainHeight {
public:
    RegionGround(Terrain terrain, const WorldPatch& region) : terrain_(std::move(terrain)), region_(&region) {}
    double height(double north, double east) const override { return terrain_.sample(north, east).height; }
    // The climate query takes its arguments as x, y with y pointing south, hence east first and
    // north negated.
    int koppen(double north, double east) const override { return region_->koppen_at(east, -north); }

private:
    Terrain terrain_;
    // Not owned: the region must outlive this object, which set_buildings uses only while
    // constructing the set.
    const WorldPatch* region_;
};
}  // namespace

// The patch's terrain grid must be filled in before this call. A new set replaces the pointer, so
// holders of the previous set keep it intact.
void WorldPatch::set_buildings(std::vector<Building> list, int threads) {
    RegionGround ground(Terrain(n0, e0, step, size, down), *this);
    buildings = std::make_shared<const BuildingSet>(std::move(list), ground, threads);
}

}  // namespace kvo
