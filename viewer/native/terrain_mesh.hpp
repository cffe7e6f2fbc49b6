#pragma once
// Terrain chunk meshes with levels of detail, from a square grid of heights,
// ready for the engine's array meshes.
//
// Frame: the engine's, in metres: x = east, y = up, z = south (minus north).
// Grid row j lies at north n0 - h + j*step and column k at east e0 - h + k*step,
// h = (size - 1) * step / 2: row 0 is the southern edge, column 0 the western
// one, and (n0, e0) the centre of the grid.
//
// Every chunk keeps all grid points of its border at full resolution, so
// neighbouring chunks of any two levels of detail share their border vertices
// (the same positions and normals) and meet without cracks; a coarser level
// thins out only the inside and closes the border blocks with fans.
//
// A pure function of its arguments: no state, no lock, any thread.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kvo {

// One level of detail asked for.
struct TerrainLod {
    std::int32_t stride = 1;  // wanted spacing of the inner vertices, in grid cells
    float begin = 0.0f;       // passed through to the mesh
    float end = 0.0f;
};

// One mesh of one chunk at one level of detail.
struct TerrainChunkMesh {
    std::array<float, 3> pos{};      // the chunk centre (cx, 0, cz)
    float begin = 0.0f;              // of the level of detail
    float end = 0.0f;
    std::vector<float> verts;        // x, y, z per vertex: x and z from pos, y absolute
    std::vector<float> normals;      // unit x, y, z per vertex
    std::vector<std::int32_t> idx;   // three per triangle, clockwise seen from above
};

// The meshes of every chunk of `chunk` x `chunk` cells (the last row and
// column of chunks take what is left), chunk rows south to north, chunks west
// to east, and per chunk one mesh per entry of `lods` in their order.
// `down` holds size * size heights in metres below the reference, row-major
// (row = north index from the southern edge).
//
// Empty when size < 2, `down` does not hold size * size values, chunk < 1,
// `lods` is empty, step is not a finite number above 0, n0 or e0 is not
// finite or lies farther than 1e8 m from the origin, or the grid has more
// points than a 32-bit index reaches (2^31 - 1).
std::vector<TerrainChunkMesh> terrain_chunk_meshes(std::span<const float> down, std::int32_t size, double n0,
                                                   double e0, double step, std::int32_t chunk,
                                                   std::span<const TerrainLod> lods);

}  // namespace kvo
