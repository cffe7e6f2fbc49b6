#pragma once
// Builders of the parts that landmark structures, bridge pieces and street
// props are made of: each appends a drawing mesh and, where it makes one, a
// convex collision part (a plane list) to one Structure under construction.
// finish_solid then sets the structure's bounds and identifier.
//
// Frame: region-local metres, x north, y east, z down. Profile heights count
// upward from a base level, so a profile point at height h lies at z = base - h.
#include <array>
#include <cstdint>
#include <vector>

#include "model/geo.hpp"
#include "structures/solid_source.hpp"

namespace kvo {

struct MeshVertex {
    Vec3 position{};
    Vec3 normal{};        // unit, pointing out of the surface
    float u = 0;          // texture coordinates in metres
    float v = 0;
    float layer = -3.0f;
    float material = 0;   // material index plus the shade (fraction below 1)
};

// One structure item: its bounds and id (set by finish_solid), its convex parts
// and its drawing mesh.
struct Structure {
    std::uint64_t id = 0;
    double x = 0;
    double y = 0;
    double z = 0;       // down coordinate of the lowest vertex
    double radius = 0;  // horizontal radius
    double height = 0;  // vertical extent
    std::vector<std::vector<HullPlane>> hulls;
    std::vector<MeshVertex> vertices;
    std::vector<std::uint32_t> indices;  // triangles
};

// One point of a radius profile: radius from the axis, height above the base.
struct ProfilePoint {
    double r = 0;
    double h = 0;
};
using Profile = std::vector<ProfilePoint>;

// A horizontal point or direction (north, east).
using PlanePoint = std::array<double, 2>;

// m + min(0.999, max(s, 0)) as f32.
float material_code(std::int32_t m, double s);

// Quad p0 p1 p2 p3 with normal n; (u, v) run along p0->p1 and p0->p3.
void add_quad(Structure& st, const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3,
              const Vec3& n, std::int32_t m, double s);

// Square prism of half width w from a to b, no end caps, no convex part.
void add_beam(Structure& st, const Vec3& a, const Vec3& b, double w, std::int32_t m);

// Oriented box: centre c, unit axis e, half length hl along e, half width hw
// across it, from bottom level zb up to top level zt. Five quads (no bottom
// face) and one six-plane convex part.
void add_box(Structure& st, const PlanePoint& c, const PlanePoint& e, double hl, double hw,
             double zb, double zt, std::int32_t m, double s);

// Surface of revolution about the vertical axis through (x, y), base level z0,
// n sides; optional cap at the last profile point, optional k-sided convex
// frustum per segment rising 0.05 m or more, optional inward normals.
void add_revolved(Structure& st, double x, double y, double z0, const Profile& profile,
                  std::int32_t n, std::int32_t m, double s, bool hulls, bool cap, std::int32_t k,
                  bool inward);

void add_revolved_20(Structure& st, double x, double y, double z0, const Profile& profile,
                     std::int32_t m, double s, bool cap, std::int32_t k);
void add_revolved_16(Structure& st, double x, double y, double z0, const Profile& profile,
                     std::int32_t m, double s, bool cap, std::int32_t k);
// 24 sides, 10 hull sides, no cap.
void add_revolved_24(Structure& st, double x, double y, double z0, const Profile& profile,
                     std::int32_t m, double s, bool hulls, bool inward);

// Church top of size s at base level z0: drum, onion dome (material m) and cross.
void add_onion_dome(Structure& st, double x, double y, double z0, double s, std::int32_t m);

// Appends the plane through p0, p1, p2 facing away from the inside point q;
// nothing for (nearly) collinear points.
void add_convex_plane(std::vector<HullPlane>& planes, const Vec3& p0, const Vec3& p1,
                      const Vec3& p2, const Vec3& q, std::uint8_t joined);

// Bounds over the vertices, then the id structure_solid_id(kind, x, y).
void finish_solid(Structure& st, std::uint8_t kind);

}  // namespace kvo
