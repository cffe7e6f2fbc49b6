#pragma once
// Internals of the building drawing data, shared by the mesh builder, the
// building packs, the facade details and their tests; not part of the
// library's interface (the callers see building_draw.hpp).
//
// Frames: every operation takes points and normals in the local frame
// (north, east, down in metres, as Vec3 x, y, z) and stores them in the
// engine's frame: x east, y up, z south, with x and z relative to the centre
// (cx, cz) of the chunk the mesh belongs to, given in engine x and z.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "geometry/vec.hpp"
#include "map/roads_blob.hpp"
#include "model/building.hpp"

namespace kvo::drawing_detail {

// One chunk's triangle mesh. The four vertex lists always describe the same
// number of vertices; their order and form are the pack's payload.
struct Mesh {
    std::vector<float> positions;        // 3 per vertex: x, y, z (engine, chunk-relative)
    std::vector<float> normals;          // 3 per vertex: unit, engine axes
    std::vector<float> uvs;              // 2 per vertex
    std::vector<float> materials;        // 2 per vertex: m0 selects the surface, m1 its value
    std::vector<std::uint32_t> indices;  // 3 per triangle

    std::uint32_t vertex_count() const { return static_cast<std::uint32_t>(positions.size() / 3); }

    // Each appends one vertex and returns its index. Values are worked in
    // double precision and rounded to f32 only when stored.
    std::uint32_t add_vertex(double u, double v, double m0, double m1, const Vec3& p, const Vec3& n, double cx,
                             double cz);
    // Material pair (-3, value).
    std::uint32_t add_vertex_plain(double u, double v, double value, const Vec3& p, const Vec3& n, double cx,
                                   double cz);
    // uv (0, v), pair (-3, value).
    std::uint32_t add_vertex_plain_v(double v, double value, const Vec3& p, const Vec3& n, double cx, double cz);
    // uv (u, 0).
    std::uint32_t add_vertex_u(double u, double m0, double m1, const Vec3& p, const Vec3& n, double cx, double cz);

    // Appends the triangle so that it runs clockwise seen from the side the
    // first vertex's normal points to (the engine's front face): corners may
    // come in any order. A degenerate triangle is stored as given. Indices
    // that name no vertex of this mesh append nothing.
    void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c);
};

// Chunk (ix, iz) of size S: ix = floor(east / S), iz = floor(-north / S).
using ChunkKey = std::pair<std::int32_t, std::int32_t>;
// Ascending ix, then iz: the order of the pack's records.
using MeshMap = std::map<ChunkKey, Mesh>;

// The chunk of a finite point (indices pinned to the i32 range).
ChunkKey chunk_of(double north, double east, double size);
// Centre of a chunk in engine x (east) and z (-north).
inline double chunk_centre(std::int32_t i, double size) { return (static_cast<double>(i) + 0.5) * size; }

// The building pack "ZMBB" of the meshes, in map order: a 16-byte header,
// then per chunk ix, iz, the CRC-32 of the payload, V, I, the compressed
// length and the zlib stream (level 1) of the five lists. Rows are compressed
// on min(N, threads) threads; the bytes do not depend on the thread count.
// Throws std::runtime_error when a payload cannot be compressed or does not
// fit the record's 32-bit fields.
std::vector<std::uint8_t> pack_chunks(const MeshMap& meshes, std::uint32_t revision, int threads = 8,
                                      const roads_wire_detail::Compressor& compress = roads_wire_detail::zlib_level1);

}  // namespace kvo::drawing_detail

namespace kvo {

// Appends a building (walls, pillars, rooftop boxes, pitched or flat roof)
// to the mesh of the chunk centred at (cx, cz). A building without an outline
// adds nothing.
void add_building_mesh(drawing_detail::Mesh& mesh, const Building& b, double cx, double cz);

// The context of the faces of a pitched roof: each triangle gets a normal
// pointing away from the roof's inside and texture axes along and up the
// slope, measured from the texture origin.
struct SlopeFaces {
    const Building& building;
    Vec3 origin;  // first outer point at the base
    drawing_detail::Mesh& mesh;
    double style_value;
    double cx;
    double cz;

    // Skips a triangle whose corners span no plane.
    void add_triangle(const Vec3& a, const Vec3& b, const Vec3& c, double m0);
};

// The context of the quads of facade details.
struct DetailQuads {
    drawing_detail::Mesh& mesh;
    double value;
    double cx;
    double cz;

    // The quad a, b, c, d with uv (0, 0), (width, 0), (width, height), (0, height).
    void add_quad(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d, const Vec3& normal, double width,
                  double height);
};

// A box on the plane of a wall: ranges [u0, u1] along t, [w0, w1] along the
// outward axis w and [h0, h1] of height above `base` (the down value of the
// wall's foot), from `origin` (down 0). The face against the wall is left out
// when w0 is 0, the bottom when h0 is 0.
void add_facade_box(drawing_detail::Mesh& mesh, const Vec3& origin, const Vec3& t, const Vec3& w, double base,
                    double u0, double u1, double w0, double w1, double h0, double h1, double value, double cx,
                    double cz);

}  // namespace kvo
