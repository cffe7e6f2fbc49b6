// Terrain chunk meshes: guards, chunk layout, the spacing rule through vertex
// and triangle counts, normals and quad splits, and a numpy check of every
// mesh of a random grid (coverage, winding, shared borders, the grid's own
// positions and normals recomputed independently).
#include "native/terrain_mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "testing/test_support.hpp"

namespace {

using kvo::TerrainChunkMesh;
using kvo::TerrainLod;

std::vector<TerrainChunkMesh> meshes(const std::vector<float>& down, int size, int chunk, std::vector<TerrainLod> lods,
                                     double n0 = 0, double e0 = 0, double step = 1) {
    return kvo::terrain_chunk_meshes(down, size, n0, e0, step, chunk, lods);
}

std::vector<float> flat(int size) { return std::vector<float>(static_cast<std::size_t>(size) * size, 0.0f); }

TEST(TerrainMesh, RefusedInputsGiveNothing) {
    const std::vector<TerrainLod> one{{1, 0, 100}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> down;
        int size;
        int chunk;
        std::vector<TerrainLod> lods;
        double n0, step;
    };
    const Case cases[] = {
        {"size 1", flat(1), 1, 4, one, 0, 1},
        {"down too short", std::vector<float>(24), 5, 4, one, 0, 1},
        {"down too long", std::vector<float>(26), 5, 4, one, 0, 1},
        {"chunk 0", flat(5), 5, 0, one, 0, 1},
        {"no levels", flat(5), 5, 4, {}, 0, 1},
        {"step 0", flat(5), 5, 4, one, 0, 0},
        {"step not finite", flat(5), 5, 4, one, 0, nan},
        {"centre not finite", flat(5), 5, 4, one, nan, 1},
        {"centre too far", flat(5), 5, 4, one, 2e8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(meshes(c.down, c.size, c.chunk, c.lods, c.n0, 0, c.step).empty());
    }
}

TEST(TerrainMesh, ChunkLayoutAndCentres) {
    // Size 5 with chunk 8: one chunk of 4 x 4 cells centred on grid point (2, 2).
    {
        const auto m = meshes(flat(5), 5, 8, {{1, 10.5f, 20.25f}}, 100, 200, 2);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].pos, (std::array<float, 3>{200.0f, 0.0f, -100.0f}));
        EXPECT_EQ(m[0].begin, 10.5f);
        EXPECT_EQ(m[0].end, 20.25f);
        EXPECT_EQ(m[0].verts.size(), 25u * 3);
    }
    // Size 10 with chunk 4: chunk rows (and columns) of 4, 4 and 1 cells, south
    // to north, west to east; the strip of one cell always at stride 1.
    {
        const double step = 3;
        const auto m = meshes(flat(10), 10, 4, {{2, 0, 1}, {1, 1, 2}}, 0, 0, step);
        ASSERT_EQ(m.size(), 18u);
        const int cells[] = {4, 4, 1};
        const int first[] = {0, 4, 8};
        const double h = 4.5 * step;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                SCOPED_TRACE("chunk " + std::to_string(r) + "," + std::to_string(c));
                const TerrainChunkMesh& coarse = m[static_cast<std::size_t>(2 * (3 * r + c))];
                const TerrainChunkMesh& full = m[static_cast<std::size_t>(2 * (3 * r + c) + 1)];
                const std::size_t all = static_cast<std::size_t>((cells[r] + 1) * (cells[c] + 1));
                // Stride 2 thins only a 4 x 4 chunk: its border and its centre.
                const std::size_t thinned = cells[r] == 4 && cells[c] == 4 ? 17 : all;
                EXPECT_EQ(coarse.verts.size(), 3 * thinned);
                EXPECT_EQ(full.verts.size(), 3 * all);
                EXPECT_EQ(coarse.begin, 0.0f);
                EXPECT_EQ(full.begin, 1.0f);
                // Centre point (row0 + rows / 2, col0 + cols / 2), halves rounded down.
                const int jc = first[r] + cells[r] / 2, kc = first[c] + cells[c] / 2;
                EXPECT_EQ(coarse.pos[0], static_cast<float>(-h + kc * step));
                EXPECT_EQ(coarse.pos[2], static_cast<float>(-(-h + jc * step)));
                EXPECT_EQ(full.pos, coarse.pos);
            }
    }
}

TEST(TerrainMesh, SpacingRuleThroughCounts) {
    struct Case {
        const char* name;
        int size, chunk, stride;
        std::size_t mesh;  // which mesh of the call
        std::size_t verts, triangles;
    };
    const Case cases[] = {
        {"8x8 stride 4: U 4, four fans", 9, 8, 4, 0, 33, 32},
        {"8x8 stride 2: U 2", 9, 8, 2, 0, 41, 48},
        {"8x8 stride 1", 9, 8, 1, 0, 81, 128},
        {"8x8 stride 3: d 2", 9, 8, 3, 0, 41, 48},
        {"8x8 stride 8: one block only", 9, 8, 8, 0, 81, 128},
        {"8x8 stride 0", 9, 8, 0, 0, 81, 128},
        {"8x8 stride -5", 9, 8, -5, 0, 81, 128},
        {"6x6 stride 5: d 3", 7, 6, 5, 0, 25, 24},
        {"6x6 huge stride", 7, 6, 1 << 30, 0, 49, 72},
        {"8x4 stride 4: d 4 leaves one block across", 13, 8, 4, 1, 45, 64},
        {"4x8 stride 4", 13, 8, 4, 2, 45, 64},
        {"4x4 stride 2", 13, 8, 2, 3, 17, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = meshes(flat(c.size), c.size, c.chunk, {{c.stride, 0, 0}});
        ASSERT_GT(m.size(), c.mesh);
        EXPECT_EQ(m[c.mesh].verts.size(), 3 * c.verts);
        EXPECT_EQ(m[c.mesh].normals.size(), 3 * c.verts);
        EXPECT_EQ(m[c.mesh].idx.size(), 3 * c.triangles);
    }
}

TEST(TerrainMesh, NormalsAndQuadSplits) {
    // Flat: every normal points up and every quad splits as (a, b, c), (b, d,
    // c), each stored clockwise from above: (a, c, b), (b, c, d) with a, b
    // along the southern row and c, d north of them.
    {
        const auto m = meshes(flat(2), 2, 1, {{1, 0, 0}}, 5, 7, 2.5);
        ASSERT_EQ(m.size(), 1u);
        for (std::size_t i = 0; i < m[0].normals.size(); i += 3) {
            EXPECT_EQ(m[0].normals[i], 0.0f);
            EXPECT_EQ(m[0].normals[i + 1], 1.0f);
            EXPECT_EQ(m[0].normals[i + 2], 0.0f);
        }
        EXPECT_EQ(m[0].idx, (std::vector<std::int32_t>{0, 2, 1, 1, 2, 3}));
    }
    // Only corner d raised: the split runs along a-d instead.
    {
        std::vector<float> down = flat(2);
        down[3] = -1.0f;
        const auto m = meshes(down, 2, 1, {{1, 0, 0}});
        EXPECT_EQ(m[0].idx, (std::vector<std::int32_t>{0, 3, 1, 0, 2, 3}));
    }
    // A plane rising 0.1 per metre east and 0.2 per metre north: the normal
    // (-0.1, 1, 0.2) / |.| everywhere, edges included (one-sided differences).
    {
        const int size = 4;
        const double step = 2;
        std::vector<float> down;
        for (int j = 0; j < size; ++j)
            for (int k = 0; k < size; ++k) down.push_back(static_cast<float>(-(0.1 * k * step + 0.2 * j * step)));
        const auto m = meshes(down, size, 3, {{1, 0, 0}}, 0, 0, step);
        ASSERT_EQ(m.size(), 1u);
        const double L = std::sqrt(1.05);
        for (std::size_t i = 0; i < m[0].normals.size(); i += 3) {
            EXPECT_NEAR(m[0].normals[i], -0.1 / L, 1e-6);
            EXPECT_NEAR(m[0].normals[i + 1], 1 / L, 1e-6);
            EXPECT_NEAR(m[0].normals[i + 2], 0.2 / L, 1e-6);
        }
        // y is the absolute height: vertex 0 is grid point (0, 0), up 0; the
        // last is (3, 3), up 0.1 * 6 + 0.2 * 6.
        EXPECT_EQ(m[0].verts[1], 0.0f);
        EXPECT_NEAR(m[0].verts[m[0].verts.size() - 2], 1.8, 1e-6);
    }
}

void put_mesh(std::vector<std::uint8_t>& b, const TerrainChunkMesh& m) {
    for (float v : m.pos) kvo::le::put_f32(b, v);
    kvo::le::put_f32(b, m.begin);
    kvo::le::put_f32(b, m.end);
    kvo::le::put_u32(b, static_cast<std::uint32_t>(m.verts.size() / 3));
    kvo::le::put_u32(b, static_cast<std::uint32_t>(m.idx.size()));
    for (float v : m.verts) kvo::le::put_f32(b, v);
    for (float v : m.normals) kvo::le::put_f32(b, v);
    for (std::int32_t v : m.idx) kvo::le::put_u32(b, static_cast<std::uint32_t>(v));
}

TEST(TerrainMesh, EveryMeshCheckedWithNumpy) {
    // 42 cells a side in chunks of 8: five full chunks and a strip of 2 each way.
    const int size = 43, chunk = 8;
    const double n0 = 40, e0 = -60, step = 2.5;
    std::mt19937 rng(56);
    std::uniform_real_distribution<float> height(-30.0f, 30.0f);
    std::vector<float> down;
    for (int i = 0; i < size * size; ++i) down.push_back(height(rng));
    const std::vector<TerrainLod> lods{{1, 0, 50}, {2, 50, 100}, {4, 100, 200}, {3, 200, 300}, {8, 300, 400}};
    const auto m = kvo::terrain_chunk_meshes(down, size, n0, e0, step, chunk, lods);
    ASSERT_EQ(m.size(), 36u * lods.size());

    std::vector<std::uint8_t> b;
    kvo::le::put_u32(b, size);
    kvo::le::put_u32(b, chunk);
    kvo::le::put_f64(b, n0);
    kvo::le::put_f64(b, e0);
    kvo::le::put_f64(b, step);
    kvo::le::put_u32(b, static_cast<std::uint32_t>(lods.size()));
    for (const TerrainLod& l : lods) {
        kvo::le::put_u32(b, static_cast<std::uint32_t>(l.stride));
        kvo::le::put_f32(b, l.begin);
        kvo::le::put_f32(b, l.end);
    }
    for (float v : down) kvo::le::put_f32(b, v);
    kvo::le::put_u32(b, static_cast<std::uint32_t>(m.size()));
    for (const TerrainChunkMesh& mesh : m) put_mesh(b, mesh);
    const auto file = zwtest::temp_dir("terrain-mesh") / "meshes.bin";
    zwtest::write_file(file, b);
    const std::string checker = (zwtest::source_dir() / "tests/viewer/native/check_terrain_meshes.py").string();
    const zwtest::RunResult r = zwtest::run({ZW_PYTHON, checker, file.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("checked 180 meshes"), std::string::npos) << r.out;
}

}  // namespace
