// Point queries of the level data: heights sampled bicubically over the nodes
// of the height cells (blended into the level heights near open block edges),
// cover classes by a noise-varied vote of the nearest class nodes, and the far
// building bytes of the FARB blocks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "model/cell_cache.hpp"
#include "model/cover_class.hpp"
#include "model/level_data.hpp"
#include "util/noise.hpp"

namespace kvo {

namespace wf = world_format;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNoHeight = -10.0;

// The cells one thread looked up last for one kind of cell, most recent
// first: (owner, key, cell). `owner` is the serial of the object that filled
// an entry (0: empty); serials are never reused, so an object made later
// cannot receive another object's cells. Several entries serve the blend
// zone of a detail block, where every sample reads the block cell and then
// the level cell, and samples near cell edges, whose nodes span up to four
// cells: with fewer entries those samples would go to the shared cache. An
// entry keeps its cell alive, so a pointer to a cell found here stays valid
// while fewer than kEntries other cells are looked up after it.
template <class T>
struct Slot {
    static constexpr int kEntries = 8;
    struct Entry {
        std::uint64_t owner = 0;
        LevelData::CellKey key{};
        std::shared_ptr<const T> cell;
    };
    Entry e[kEntries];

    // Brings the entry holding the key to the front; false when none does.
    bool find(std::uint64_t serial, const LevelData::CellKey& k) {
        for (int i = 0; i < kEntries; ++i)
            if (e[i].owner == serial && e[i].key == k) {
                if (i > 0) std::rotate(e, e + i, e + i + 1);
                return true;
            }
        return false;
    }
    // Puts a new front entry; the least recent one goes.
    void push(std::uint64_t serial, const LevelData::CellKey& k, std::shared_ptr<const T> c) {
        std::move_backward(e, e + kEntries - 1, e + kEntries);
        e[0].owner = serial;
        e[0].key = k;
        e[0].cell = std::move(c);
    }
    const std::shared_ptr<const T>& front() const { return e[0].cell; }
};

thread_local Slot<LevelData::Heights> t_height_slot;
thread_local Slot<LevelData::ClassGrid> t_class_slot;
thread_local Slot<LevelData::ClassGrid> t_far_slot;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Looks a cell up: the thread's slot, then the shared cache
// (detail::cached_cell). The cell ends up at the front of the slot.
template <class T, class Decode>
const std::shared_ptr<const T>& lookup(const LevelData& ld, Slot<T>& slot,
                                       std::map<LevelData::CellKey, std::shared_ptr<const T>>& map,
                                       std::size_t capacity, const LevelData::Layer& f, std::int32_t r,
                                       std::int32_t c, Decode decode) {
    const LevelData::CellKey key{f.id, r, c};
    if (slot.find(ld.serial(), key)) return slot.front();
    slot.push(ld.serial(), key,
              detail::cached_cell(ld.cache_mutex, map, capacity, key, [&] { return decode(ld.read_cell(f, r, c)); }));
    return slot.front();
}

bool in_table(const LevelData::Layer& f, std::int64_t r, std::int64_t c) {
    return r >= 0 && c >= 0 && r < f.rows && c < f.cols;
}

// The cell in this thread's slot when it holds `key` for this object, without
// touching the shared count (which every row thread would fight over). The
// entry moves to the front; the pointer stays valid while fewer than
// Slot::kEntries other cells of that kind are looked up on this thread.
template <class T>
bool peek(const LevelData& ld, Slot<T>& slot, const LevelData::Layer& f, std::int32_t r, std::int32_t c,
          const T*& out) {
    if (!slot.find(ld.serial(), LevelData::CellKey{f.id, r, c})) return false;
    out = slot.front().get();
    return true;
}

void catmull_rom(double t, double w[4]) {
    const double t2 = t * t, t3 = t2 * t;
    w[0] = (-t + 2 * t2 - t3) / 2;
    w[1] = (2 - 5 * t2 + 3 * t3) / 2;
    w[2] = (t + 4 * t2 - 3 * t3) / 2;
    w[3] = (t3 - t2) / 2;
}

double n64(double x, double y, std::uint32_t seed) { return value_noise64(x, y, seed); }

}  // namespace

namespace {

// The height cell (row, col) of f through this thread's slot, where it stays
// at the front (null when absent).
const std::shared_ptr<const LevelData::Heights>& height_entry(const LevelData& ld, const LevelData::Layer& f,
                                                              std::int32_t row, std::int32_t col) {
    static const std::shared_ptr<const LevelData::Heights> none;
    // Outside the table nothing can be stored: absent, without a cache entry.
    if (!in_table(f, row, col)) return none;
    const bool level = f.level < 2;
    auto decode = [&f](const std::optional<LevelData::Bytes>& bytes) -> std::shared_ptr<const LevelData::Heights> {
        if (!bytes) return nullptr;
        try {
            wf::HeightGrid g = wf::decode_heights(*bytes);
            if (g.rows <= 0 || g.cols <= 0) return nullptr;
            if (g.heights.size() != static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols)) return nullptr;
            auto h = std::make_shared<LevelData::Heights>();
            h->rows = g.rows;
            h->cols = g.cols;
            h->values = std::move(g.heights);
            h->scale = wf::height_scale(f.meta);
            h->corner = wf::height_flag(f.meta);
            return h;
        } catch (const wf::FormatError&) {
            return nullptr;
        }
    };
    return lookup(ld, t_height_slot, level ? ld.level_height_cells : ld.block_height_cells,
                  level ? LevelData::kLevelHeightCells : LevelData::kBlockHeightCells, f, row, col, decode);
}

}  // namespace

std::shared_ptr<const LevelData::Heights> LevelData::height_cell(const Layer& f, std::int32_t row,
                                                                 std::int32_t col) const {
    return height_entry(*this, f, row, col);
}

std::shared_ptr<const LevelData::ClassGrid> LevelData::class_cell(const Layer& f, std::int32_t row,
                                                                  std::int32_t col) const {
    if (!in_table(f, row, col)) return nullptr;
    const bool level = f.level < 2;
    auto decode = [](const std::optional<Bytes>& bytes) -> std::shared_ptr<const ClassGrid> {
        if (!bytes) return nullptr;
        try {
            ClassGrid g = wf::decode_classes(*bytes);
            if (g.rows <= 0 || g.cols <= 0) return nullptr;
            if (g.classes.size() != static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols)) return nullptr;
            return std::make_shared<ClassGrid>(std::move(g));
        } catch (const wf::FormatError&) {
            return nullptr;
        }
    };
    return lookup(*this, t_class_slot, level ? level_class_cells : block_class_cells,
                  level ? kLevelClassCells : kBlockClassCells, f, row, col, decode);
}

double LevelData::node_height(const Layer& f, std::int64_t x, std::int64_t y, std::int32_t R, std::int32_t C) const {
    if (R <= 0 || C <= 0) return kNaN;
    const std::int64_t cr = floor_div(y, R), cc = floor_div(x, C);
    if (!in_table(f, cr, cc)) return kNaN;
    auto H = height_cell(f, static_cast<std::int32_t>(cr), static_cast<std::int32_t>(cc));
    if (!H || H->rows != R || H->cols != C) return kNaN;
    const std::int64_t iy = y - R * cr, ix = x - C * cc;
    return static_cast<double>(H->values[static_cast<std::size_t>(C * iy + ix)]) * static_cast<double>(H->scale);
}

double LevelData::sample_height(const Layer& f, double lat, double lon) const {
    std::int32_t r, c;
    if (!f.cell_of(lat, lon, r, c)) return kNaN;
    std::shared_ptr<const Heights> hold;
    const Heights* H = nullptr;
    if (!peek(*this, t_height_slot, f, r, c, H)) {
        hold = height_cell(f, r, c);
        H = hold.get();
    }
    if (!H) return kNaN;
    const std::int32_t R = H->rows, C = H->cols;
    const double oy = H->corner ? 1.0 : 0.5;
    const double ox = H->corner ? 0.0 : 0.5;
    const double Y = (lat - f.south) * f.cells_per_degree * R - oy;
    const double X = (lon - f.west) * f.cells_per_degree * C - ox;
    const double fy0 = std::floor(Y), fx0 = std::floor(X);
    const auto y0 = static_cast<std::int64_t>(fy0), x0 = static_cast<std::int64_t>(fx0);
    const double fx = X - fx0, fy = Y - fy0;

    // When all 16 nodes lie in the point's own cell they are read from it
    // directly; otherwise every node goes through the cell lookup.
    const bool inside = floor_div(y0 - 1, R) == r && floor_div(y0 + 2, R) == r && floor_div(x0 - 1, C) == c &&
                        floor_div(x0 + 2, C) == c;
    // With at least 3 nodes a side the 16 nodes span at most 2 x 2 cells:
    // with this one, fewer than the slot's entries, so the slot keeps every
    // cell of the sample alive and no shared count is touched. Smaller cells
    // are held here.
    const bool held_by_slot = R >= 3 && C >= 3;
    if (!inside && !held_by_slot && !hold) hold = t_height_slot.front();
    const double scale = static_cast<double>(H->scale);
    // Near a cell edge the nodes span several cells; each is looked up once
    // per sample, not once per node.
    struct Seen {
        std::int64_t cr, cc;
        const Heights* cell;
        std::shared_ptr<const Heights> hold;
    };
    Seen seen[16];
    int n_seen = 0;
    auto cell_at = [&](std::int64_t cr, std::int64_t cc) -> const Heights* {
        if (cr == r && cc == c) return H;
        for (int k = 0; k < n_seen; ++k)
            if (seen[k].cr == cr && seen[k].cc == cc) return seen[k].cell;
        Seen got{cr, cc, nullptr, nullptr};
        if (in_table(f, cr, cc)) {
            const auto& entry = height_entry(*this, f, static_cast<std::int32_t>(cr), static_cast<std::int32_t>(cc));
            got.cell = entry.get();
            if (!held_by_slot) got.hold = entry;
        }
        if (n_seen < 16) seen[n_seen++] = got;  // 16 cells at most: one per node
        return got.cell;
    };
    auto node = [&](std::int64_t x, std::int64_t y) -> double {
        if (inside) {
            const std::int64_t iy = y - static_cast<std::int64_t>(R) * r;
            const std::int64_t ix = x - static_cast<std::int64_t>(C) * c;
            return static_cast<double>(H->values[static_cast<std::size_t>(C * iy + ix)]) * scale;
        }
        const std::int64_t cr = floor_div(y, R), cc = floor_div(x, C);
        const Heights* cell = cell_at(cr, cc);
        if (!cell || cell->rows != R || cell->cols != C) return kNaN;
        const std::int64_t iy = y - R * cr, ix = x - C * cc;
        return static_cast<double>(cell->values[static_cast<std::size_t>(C * iy + ix)]) *
               static_cast<double>(cell->scale);
    };

    double wx[4], wy[4];
    catmull_rom(fx, wx);
    catmull_rom(fy, wy);
    double sum = 0.0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool complete = true;
    for (int i = 0; i < 4 && complete; ++i) {
        double row_sum = 0.0;
        for (int j = 0; j < 4; ++j) {
            const double v = node(x0 - 1 + j, y0 - 1 + i);
            if (std::isnan(v)) {
                complete = false;
                break;
            }
            row_sum += wx[j] * v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        sum += wy[i] * row_sum;
    }
    if (complete) return std::min(hi, std::max(lo, sum));

    // Bilinear over the four nearest nodes, skipping missing ones.
    const struct {
        std::int64_t dy, dx;
        double w;
    } near[4] = {{0, 0, (1 - fy) * (1 - fx)}, {0, 1, (1 - fy) * fx}, {1, 0, fy * (1 - fx)}, {1, 1, fy * fx}};
    double acc = 0.0, wsum = 0.0;
    for (const auto& n : near) {
        if (!(n.w > 0)) continue;
        const double v = node(x0 + n.dx, y0 + n.dy);
        if (std::isnan(v)) continue;
        acc += n.w * v;
        wsum += n.w;
    }
    return wsum > 0 ? acc / wsum : kNaN;
}

double LevelData::level_height(double lat, double lon) const {
    for (const Layer& f : hgt_levels) {
        const double v = sample_height(f, lat, lon);
        if (std::isfinite(v)) return v;
    }
    return kNoHeight;
}

double LevelData::height(double lat, double lon) const {
    const Layer* block = hgt_blocks.find(lat, lon);
    if (!block) return level_height(lat, lon);
    const double g = sample_height(*block, lat, lon);
    if (!std::isfinite(g)) return level_height(lat, lon);
    // find() succeeded, so both floors are small whole numbers.
    const int a = static_cast<int>(std::floor(lat));
    const int b = static_cast<int>(std::floor(lon));
    const double phi = lat * kPiShort / 180;
    double d = 1e9;
    if (!hgt_blocks.has(a - 1, b)) d = std::min(d, (lat - a) * 110540);
    if (!hgt_blocks.has(a + 1, b)) d = std::min(d, (a + 1 - lat) * 110540);
    if (!hgt_blocks.has(a, b - 1)) d = std::min(d, (lon - b) * 111320 * std::cos(phi));
    if (!hgt_blocks.has(a, b + 1)) d = std::min(d, (b + 1 - lon) * 111320 * std::cos(phi));
    if (d >= 500) return g;
    double s = std::max(0.0, d / 500);
    s = s * s * (3 - 2 * s);
    const double w = level_height(lat, lon);
    return w * (1 - s) + s * g;
}

std::uint8_t LevelData::sample_class(const Layer& f, double lat, double lon) const {
    std::int32_t r0, c0;
    if (f.cell_of(lat, lon, r0, c0)) {
        const ClassGrid* g = nullptr;
        std::shared_ptr<const ClassGrid> g_hold;
        if (!peek(*this, t_class_slot, f, r0, c0, g)) {
            g_hold = class_cell(f, r0, c0);
            g = g_hold.get();
        }
        if (g) {
            // Domain warp by about a node, so class borders do not follow the grid.
            const double h = 1.0 / (static_cast<double>(f.cells_per_degree) * g->rows);
            const double l = lat / h, m = lon / h;
            const double dlat = 0.9 * (n64(l, m, 12) - 0.5) + 1.4 * (n64(l / 3, m / 3, 11) - 0.5) +
                                0.5 * (n64(2.9 * l, 2.9 * m, 15) - 0.5) + 0.25 * (n64(8.3 * l, 8.3 * m, 17) - 0.5);
            const double dlon = 0.9 * (n64(l, m, 14) - 0.5) + 1.4 * (n64(l / 3, m / 3, 13) - 0.5) +
                                0.5 * (n64(2.9 * l, 2.9 * m, 16) - 0.5) + 0.25 * (n64(8.3 * l, 8.3 * m, 18) - 0.5);
            lat = lat + h * dlat;
            lon = lon + h * dlon;
        }
    }
    const double t = (lat - f.south) * f.cells_per_degree;
    const double p = (lon - f.west) * f.cells_per_degree;
    const double tf = std::floor(t), pf = std::floor(p);
    if (!(tf >= 0 && tf < f.rows && pf >= 0 && pf < f.cols)) return 0;
    const auto tr = static_cast<std::int32_t>(tf), pc = static_cast<std::int32_t>(pf);
    std::shared_ptr<const ClassGrid> G_hold;
    const ClassGrid* G = nullptr;
    if (!peek(*this, t_class_slot, f, tr, pc, G)) {
        G_hold = class_cell(f, tr, pc);
        G = G_hold.get();
    }
    if (!G || G->cols != G->rows) return 0;
    const std::int64_t u = G->rows;
    const double v = static_cast<double>(u) * t - 0.5;
    const double w = static_cast<double>(u) * p - 0.5;
    const auto i0 = static_cast<std::int64_t>(std::round(v));
    const auto k0 = static_cast<std::int64_t>(std::round(w));

    std::uint8_t cls_list[9];
    double score[9];
    int n = 0;
    for (std::int64_t i = i0 - 1; i <= i0 + 1; ++i) {
        for (std::int64_t k = k0 - 1; k <= k0 + 1; ++k) {
            const double di = static_cast<double>(i) - v, dk = static_cast<double>(k) - w;
            const double dist = std::sqrt(di * di + dk * dk);
            const double weight = 1 - dist / 1.35;
            if (weight <= 0) continue;
            const std::int64_t ci = floor_div(i, u), ck = floor_div(k, u);
            const ClassGrid* cell = G;
            std::shared_ptr<const ClassGrid> other;
            if (ci != tr || ck != pc) {
                if (!in_table(f, ci, ck)) continue;
                // The lookup replaces the slot that may be all that keeps G alive.
                if (!G_hold) G_hold = t_class_slot.front();
                other = class_cell(f, static_cast<std::int32_t>(ci), static_cast<std::int32_t>(ck));
                cell = other.get();
            }
            if (!cell || cell->rows != u || cell->cols != u) continue;
            const std::int64_t ri = i - u * ci, rk = k - u * ck;
            const std::uint8_t cls = cell->classes[static_cast<std::size_t>(ri * cell->cols + rk)];
            if (cls == cover_class::none) continue;
            int j = 0;
            while (j < n && cls_list[j] != cls) ++j;
            if (j == n) {
                cls_list[n] = cls;
                score[n] = 0.0;
                ++n;
            }
            score[j] += weight * weight;
        }
    }
    if (n == 0) return 0;
    std::uint8_t best = 0;
    double best_score = 0.0;
    for (int j = 0; j < n; ++j) {
        const double s = (n64(v / 2, w / 2, 100u + cls_list[j]) * 0.5 + 0.75) * score[j];
        if (j == 0 || s > best_score) {
            best = cls_list[j];
            best_score = s;
        }
    }
    return best;
}

std::uint8_t LevelData::level_cover_class(double lat, double lon) const {
    for (const Layer& f : cls_levels) {
        const std::uint8_t v = sample_class(f, lat, lon);
        if (v != 0) return v;
    }
    return 0;
}

std::uint8_t LevelData::cover_class(double lat, double lon) const {
    if (const Layer* block = cls_blocks.find(lat, lon)) {
        const std::uint8_t v = sample_class(*block, lat, lon);
        if (v != 0) return v;
    }
    return level_cover_class(lat, lon);
}

bool LevelData::class_grid_at(double lat, double lon, std::uint8_t& plane0, std::uint8_t& plane1,
                              std::uint8_t& plane2) const {
    const Layer* f = farb_blocks.find(lat, lon);
    if (!f) return false;
    const double a = (lat - f->south) * f->cells_per_degree;
    const double b = (lon - f->west) * f->cells_per_degree;
    const double af = std::floor(a), bf = std::floor(b);
    if (!(af >= 0 && af < f->rows && bf >= 0 && bf < f->cols)) return false;
    const auto r = static_cast<std::int32_t>(af), c = static_cast<std::int32_t>(bf);
    auto decode = [](const std::optional<Bytes>& bytes) -> std::shared_ptr<const ClassGrid> {
        ClassGrid g;
        try {
            if (bytes) g = wf::decode_classes(*bytes);
        } catch (const wf::FormatError&) {
            g = ClassGrid{};
        }
        if (g.rows <= 0 || g.cols != 3 * g.rows ||
            g.classes.size() != static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols))
            g = ClassGrid{};
        return std::make_shared<ClassGrid>(std::move(g));
    };
    // Nothing else is looked up here: the slot keeps the grid alive.
    const ClassGrid* grid = lookup(*this, t_far_slot, far_grids, kFarGrids, *f, r, c, decode).get();
    const std::int64_t G = grid->rows;
    if (G <= 0) return false;
    const auto q = std::min<std::int64_t>(G - 1, std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((a - r) * G))));
    const auto e = std::min<std::int64_t>(G - 1, std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((b - c) * G))));
    const std::size_t base = static_cast<std::size_t>(q * 3 * G);
    plane0 = grid->classes[base + static_cast<std::size_t>(e)];
    plane1 = grid->classes[base + static_cast<std::size_t>(G + e)];
    plane2 = grid->classes[base + static_cast<std::size_t>(2 * G + e)];
    return true;
}

}  // namespace kvo
