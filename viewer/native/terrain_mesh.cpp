#include "native/terrain_mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace kvo {

namespace {

constexpr std::uint32_t kNoVertex = 0xFFFFFFFFu;
constexpr double kFarthest = 1e8;  // metres from the origin a grid centre may lie

// Positions and normals of the whole grid, computed once per call and shared
// by every chunk and level of detail. A position is (x of its column, minus
// its height, z of its row), so the columns' x and the rows' z are kept once.
struct GridPoints {
    std::span<const float> down;
    std::vector<float> x;                // per column
    std::vector<float> z;                // per row
    std::unique_ptr<float[]> normal;     // x, y, z per grid point
};

GridPoints grid_points(std::span<const float> down, std::int32_t size, double n0, double e0, double step) {
    const std::size_t n = static_cast<std::size_t>(size);
    GridPoints g;
    g.down = down;
    g.normal.reset(new float[3 * n * n]);  // every entry is written below
    const double h = (size - 1) * 0.5 * step;
    for (std::int32_t i = 0; i < size; ++i) {
        g.x.push_back(static_cast<float>(e0 - h + i * step));
        g.z.push_back(static_cast<float>(-(n0 - h + i * step)));
    }
    for (std::int32_t j = 0; j < size; ++j) {
        const std::int32_t jm = std::max(j - 1, 0), jp = std::min(j + 1, size - 1);
        const float* row = down.data() + static_cast<std::size_t>(j) * n;
        const float* south = down.data() + static_cast<std::size_t>(jm) * n;
        const float* north = down.data() + static_cast<std::size_t>(jp) * n;
        float* out = g.normal.get() + 3 * static_cast<std::size_t>(j) * n;
        for (std::int32_t k = 0; k < size; ++k) {
            const std::int32_t km = std::max(k - 1, 0), kp = std::min(k + 1, size - 1);
            // Central differences inside, one-sided at the edges; the
            // differences of the heights are taken in f32 as they come.
            const float dx = row[km] - row[kp];
            const float dz = south[k] - north[k];
            const double gx = static_cast<double>(dx) / ((kp - km) * step);  // eastward slope of the height
            const double gz = static_cast<double>(dz) / ((jp - jm) * step);  // northward slope
            const double L = std::sqrt(gx * gx + 1.0 + gz * gz);
            out[3 * k] = static_cast<float>(-gx / L);
            out[3 * k + 1] = static_cast<float>(1.0 / L);
            out[3 * k + 2] = static_cast<float>(gz / L);
        }
    }
    return g;
}

// The spacing U of the inner vertices of a chunk of rows x cols cells for a
// wanted stride: the largest d <= min(stride, shorter side) dividing the
// shorter side, kept only when it also divides the longer side and leaves at
// least two blocks each way; 1 in every other case.
std::int32_t lod_spacing(std::int32_t rows, std::int32_t cols, std::int32_t stride) {
    const std::int32_t m = std::min(rows, cols);
    std::int32_t d = std::min(stride, m);
    if (d < 1) return 1;
    while (m % d != 0) --d;
    if (d != 1 && rows % d == 0 && cols % d == 0 && rows / d >= 2 && cols / d >= 2) return d;
    return 1;
}

// One chunk of the grid, with its reusable index grid and ring buffer.
class ChunkBuilder {
public:
    ChunkBuilder(const GridPoints& grid, std::int32_t size) : grid_(grid), size_(size) {}

    void set_chunk(std::int32_t row0, std::int32_t col0, std::int32_t rows, std::int32_t cols) {
        row0_ = row0;
        col0_ = col0;
        rows_ = rows;
        cols_ = cols;
        cx_ = grid_.x[static_cast<std::size_t>(col0 + cols / 2)];
        cz_ = grid_.z[static_cast<std::size_t>(row0 + rows / 2)];
    }

    TerrainChunkMesh build(const TerrainLod& lod) {
        TerrainChunkMesh m;
        m.pos = {cx_, 0.0f, cz_};
        m.begin = lod.begin;
        m.end = lod.end;
        const std::int32_t U = lod_spacing(rows_, cols_, lod.stride);
        add_vertices(m, U);
        for (std::int32_t jb = 0; jb < rows_; jb += U)
            for (std::int32_t kb = 0; kb < cols_; kb += U) {
                const bool inner = jb > 0 && kb > 0 && jb + U < rows_ && kb + U < cols_;
                if (U == 1 || inner)
                    add_quad(m, jb, kb, U);
                else
                    add_fan(m, jb, kb, U);
            }
        return m;
    }

private:
    std::size_t point(std::int32_t j, std::int32_t k) const {
        return static_cast<std::size_t>(j) * static_cast<std::size_t>(size_) + static_cast<std::size_t>(k);
    }
    std::uint32_t& slot(std::int32_t j, std::int32_t k) {
        return index_[static_cast<std::size_t>(j) * static_cast<std::size_t>(cols_ + 1) + static_cast<std::size_t>(k)];
    }

    void add_vertices(TerrainChunkMesh& m, std::int32_t U) {
        index_.assign(static_cast<std::size_t>(rows_ + 1) * static_cast<std::size_t>(cols_ + 1), kNoVertex);
        const std::size_t count =
            U == 1 ? index_.size()
                   : static_cast<std::size_t>(2 * (rows_ + cols_)) +
                         static_cast<std::size_t>(rows_ / U - 1) * static_cast<std::size_t>(cols_ / U - 1);
        m.verts.resize(3 * count);
        m.normals.resize(3 * count);
        float* v = m.verts.data();
        float* nrm = m.normals.data();
        std::uint32_t next = 0;
        const auto take = [&](std::int32_t j, std::int32_t k) {
            slot(j, k) = next++;
            const std::size_t p = point(row0_ + j, col0_ + k);
            v[0] = grid_.x[static_cast<std::size_t>(col0_ + k)] - cx_;
            v[1] = -grid_.down[p];
            v[2] = grid_.z[static_cast<std::size_t>(row0_ + j)] - cz_;
            const float* g = grid_.normal.get() + 3 * p;
            nrm[0] = g[0];
            nrm[1] = g[1];
            nrm[2] = g[2];
            v += 3;
            nrm += 3;
        };
        // Row by row: every point of the border rows; every U-th point of
        // the rows of inner vertices (U divides cols, so the last one ends
        // the row); only the two ends of the other rows.
        for (std::int32_t j = 0, next_inner = 0; j <= rows_; ++j) {
            const bool inner_row = j == next_inner;
            if (inner_row) next_inner += U;
            const std::int32_t every = (j == 0 || j == rows_) ? 1 : inner_row ? U : cols_;
            for (std::int32_t k = 0; k <= cols_; k += every) take(j, k);
        }
        // Triangles: two per quad, and no more than one per border point in the fans.
        const std::size_t blocks = static_cast<std::size_t>(rows_ / U) * static_cast<std::size_t>(cols_ / U);
        m.idx.reserve(3 * (2 * blocks + static_cast<std::size_t>(2 * (rows_ + cols_))));
    }

    // Appends the triangle clockwise seen from above (x east, z south).
    static void add_triangle(TerrainChunkMesh& m, std::uint32_t p, std::uint32_t q, std::uint32_t r) {
        const float* v = m.verts.data();
        const double px = v[3 * p], pz = v[3 * p + 2];
        const double qx = v[3 * q], qz = v[3 * q + 2];
        const double rx = v[3 * r], rz = v[3 * r + 2];
        if ((qz - pz) * (rx - px) - (rz - pz) * (qx - px) > 0) std::swap(q, r);
        m.idx.insert(m.idx.end(), {static_cast<std::int32_t>(p), static_cast<std::int32_t>(q),
                                   static_cast<std::int32_t>(r)});
    }

    // Two triangles, split along the diagonal the corner heights favour.
    void add_quad(TerrainChunkMesh& m, std::int32_t jb, std::int32_t kb, std::int32_t U) {
        const std::uint32_t a = slot(jb, kb), b = slot(jb, kb + U), c = slot(jb + U, kb), d = slot(jb + U, kb + U);
        const auto y = [&](std::uint32_t i) { return static_cast<double>(m.verts[3 * i + 1]); };
        if (y(a) + y(d) - y(b) - y(c) > 0) {
            add_triangle(m, a, b, d);
            add_triangle(m, a, d, c);
        } else {
            add_triangle(m, a, b, c);
            add_triangle(m, b, d, c);
        }
    }

    // A block on the chunk border: its ring (every grid point on the sides
    // that lie on the border, only the starting corner of the others) fanned
    // from the first ring point strictly inside the chunk.
    void add_fan(TerrainChunkMesh& m, std::int32_t jb, std::int32_t kb, std::int32_t U) {
        ring_.clear();
        const auto side = [&](bool on_border, std::int32_t j, std::int32_t k, std::int32_t dj, std::int32_t dk) {
            const std::int32_t count = on_border ? U : 1;
            for (std::int32_t i = 0; i < count; ++i) ring_.emplace_back(j + i * dj, k + i * dk);
        };
        side(jb == 0, jb, kb, 0, 1);
        side(kb + U == cols_, jb, kb + U, 1, 0);
        side(jb + U == rows_, jb + U, kb + U, 0, -1);
        side(kb == 0, jb + U, kb, -1, 0);
        std::size_t apex = ring_.size();
        for (std::size_t i = 0; i < ring_.size(); ++i) {
            const auto [j, k] = ring_[i];
            if (j > 0 && j < rows_ && k > 0 && k < cols_) {
                apex = i;
                break;
            }
        }
        if (apex == ring_.size()) return;  // the spacing rule never leaves a block without one
        const std::uint32_t top = slot(ring_[apex].first, ring_[apex].second);
        for (std::size_t i = 0; i < ring_.size(); ++i) {
            const std::size_t next = (i + 1) % ring_.size();
            if (i == apex || next == apex) continue;
            add_triangle(m, top, slot(ring_[i].first, ring_[i].second), slot(ring_[next].first, ring_[next].second));
        }
    }

    const GridPoints& grid_;
    std::int32_t size_;
    std::int32_t row0_ = 0, col0_ = 0, rows_ = 0, cols_ = 0;
    float cx_ = 0.0f, cz_ = 0.0f;
    std::vector<std::uint32_t> index_;  // (rows + 1) x (cols + 1): vertex number or kNoVertex
    std::vector<std::pair<std::int32_t, std::int32_t>> ring_;
};

}  // namespace

std::vector<TerrainChunkMesh> terrain_chunk_meshes(std::span<const float> down, std::int32_t size, double n0,
                                                   double e0, double step, std::int32_t chunk,
                                                   std::span<const TerrainLod> lods) {
    std::vector<TerrainChunkMesh> out;
    if (size < 2 || chunk < 1 || lods.empty()) return out;
    const std::uint64_t points = static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(size);
    if (down.size() != points || points > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return out;
    if (!std::isfinite(step) || !(step > 0) || !std::isfinite(n0) || !std::isfinite(e0) ||
        std::fabs(n0) > kFarthest || std::fabs(e0) > kFarthest)
        return out;

    const GridPoints grid = grid_points(down, size, n0, e0, step);
    ChunkBuilder builder(grid, size);
    const std::int64_t last = size - 1;
    const std::size_t per_side = static_cast<std::size_t>((last + chunk - 1) / chunk);
    out.reserve(per_side * per_side * lods.size());
    for (std::int64_t row0 = 0; row0 < last; row0 += chunk) {
        const auto rows = static_cast<std::int32_t>(std::min<std::int64_t>(chunk, last - row0));
        for (std::int64_t col0 = 0; col0 < last; col0 += chunk) {
            const auto cols = static_cast<std::int32_t>(std::min<std::int64_t>(chunk, last - col0));
            builder.set_chunk(static_cast<std::int32_t>(row0), static_cast<std::int32_t>(col0), rows, cols);
            for (const TerrainLod& lod : lods) out.push_back(builder.build(lod));
        }
    }
    return out;
}

}  // namespace kvo
