#pragma once
// The drawing data of a region's buildings for the engine's scripts: building
// packs "ZMBB" of 250 m chunks (buildings, power-line members, structures),
// facade-detail packs of 62.5 m chunks around a point, and the footprint
// triangulation and style codes the meshes are made with.
//
// Packs: little-endian; magic "ZMBB", u32 version 1, u32 revision, u32 chunk
// count N, then N records in ascending (ix, iz) order: i32 ix, i32 iz, u32
// CRC-32 of the payload, u32 vertex count V, u32 index count I, u32 length L
// and L bytes of zlib stream (level 1) of the payload (V * 40 + I * 4 bytes:
// positions, normals, uvs, material pairs as f32, then the u32 indices).
// Chunk (ix, iz) of size S covers east in [ix * S, (ix + 1) * S) and -north in
// [iz * S, (iz + 1) * S); its vertices' x and z are relative to its centre.
//
// Every function reads the region only and builds in locals: any number of
// calls may run at once. The packs throw std::runtime_error when a chunk
// cannot be compressed (no pack with a missing chunk is ever returned).
#include <cstdint>
#include <vector>

#include "model/building.hpp"
#include "model/footprint.hpp"
#include "model/world_patch.hpp"

namespace kvo {

// Indices of the building group of the feature kinds that the meshes treat apart.
namespace building_kind {
inline constexpr std::uint8_t generic = 0;
inline constexpr std::uint8_t house = 1;
inline constexpr std::uint8_t apartments = 2;
inline constexpr std::uint8_t industrial = 6;
inline constexpr std::uint8_t commercial = 7;
inline constexpr std::uint8_t roof = 11;  // a roof on pillars
inline constexpr std::uint8_t civic = 12;  // public buildings
}  // namespace building_kind

// The style code 0..14 the walls, roofs and facade details carry: 0 low small
// buildings, 1 middling, 2 tall, 6 landmarks without a roof shape, 7
// industrial and large low halls, 9..12 roof shapes 1..4, 13 commercial and
// towers, 14 public.
int building_style(const Building& b);

// True for a building of 12 m or more, a landmark or 500 m² of footprint or more.
bool is_large_building(const Building& b);

// One ring point of the triangulation: north, east and its index over all
// points of all rings that hold at least one, in ring order.
struct RingPoint {
    double x = 0;  // north
    double y = 0;  // east
    std::uint32_t index = 0;
};

// True when the largest north of a's points exceeds that of b (rings with
// finite points).
bool by_max_north(const std::vector<RingPoint>& a, const std::vector<RingPoint>& b);

// Triangles over the footprint with its holes left open, three indices per
// triangle into the points of all rings with at least one point. Empty for an
// outer ring of fewer than three points or any non-finite point; a hole of
// fewer than three points, or one that no outer vertex can be bridged to, is
// left out.
std::vector<std::uint32_t> triangulate_footprint(const Footprint& fp);

// The building pack of a region. part 0: everything; 1: buildings that are
// not large; 2: large buildings and the power-line members; 3: the
// structures (any other part selects nothing). Buildings (by centroid) and
// power items (by position) farther than `radius` from the region centre are
// left out; structures are never. A null region gives the 16-byte header with
// N = 0. The chunks are built and compressed on up to `threads` threads; the
// bytes do not depend on their number.
std::vector<std::uint8_t> building_packs(const WorldPatch* patch, std::uint32_t revision, int part, double radius,
                                         int threads = 8);

// The facade details (door steps, canopies, balconies, wall boxes) of the
// buildings around (north, east), as a pack of 62.5 m chunks: an element is
// kept when its chunk centre lies within `radius` of the point. A null region
// or one without buildings gives the 16-byte header with N = 0. A building
// whose walls rise above 1 km or whose outline spans more than 10 km gets
// nothing: no real building does, and its loops would run very long. Threads
// as for building_packs.
std::vector<std::uint8_t> building_details(const WorldPatch* patch, std::uint32_t revision, double north,
                                           double east, double radius, int threads = 8);

}  // namespace kvo
