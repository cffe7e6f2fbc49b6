#pragma once
// The corner points of a convex region given by its bounding planes, in
// about P log P work for P planes: the half-space intersection is taken as
// the dual of a convex hull (each plane becomes a point, seen from a point
// deep inside the region; each hull face then names three planes that meet
// in one corner). The hull's decisions are exact (integer orientation tests
// on the points rounded to a 2^52 grid); the corners themselves are solved
// from the planes as given. And the box of such a region, in about P work.
//
// Planes are kvo::Plane: nx*n + ny*e + nz*d <= d, the normal pointing out of
// the region (it need not be a unit vector).
//
// Threads: pure functions of their arguments; any thread. Only out-of-memory
// exceptions pass through.
#include <array>
#include <cstdint>
#include <vector>

#include "geometry/plane.hpp"

namespace kvo::world_physics {

// The corner points of the convex region bounded by `planes`.
//
// Up to 16 planes every triple is tried: every intersection of three planes
// (triples i < j < k in order, skipped when their normals' determinant is
// below 1e-9 in size) that lies inside all planes (1e-6 slack) and farther
// than 1e-6 from the points already found, in order of discovery. The
// planes are first scaled to unit normals (a normal of length 1 within
// rounding is taken as given), so the 1e-9 and 1e-6 are the same whatever
// the planes' scale, and the slack and closeness are in metres.
//
// More planes take the hull route: the same corners for a region with an
// inside, whatever its planes' scale, repeats or distance from the origin
// (apart from corners closer than 1e-6 to each other and planes that cut
// less than about 1e-6 off a corner), ordered by the planes that meet in
// them; a region that is unbounded gives its corners at a finite distance,
// one whose inscribed ball has a radius below 1e-6 (flat, or empty) gives
// none.
//
// A list holding a non-finite number gives no points. `work`, when given,
// is increased by the plane and orientation tests made (a measure of the
// time taken).
std::vector<std::array<double, 3>> vertices_of_planes(const std::vector<Plane>& planes,
                                                      std::uint64_t* work = nullptr);

// Three of the planes given (their indices in the list) that meet in a
// corner (its index in the list of corners).
struct CornerPlanes {
    std::uint32_t corner = 0;
    std::array<std::uint32_t, 3> planes{};
};

// The same corners; `meets` is set to every triple of planes found to meet
// in one of them (more than one triple where more planes meet, or where
// corners closer than 1e-6 were taken for one), so that the face on a plane
// is the corners of the triples that name it. A plane that cuts less than
// about 1e-6 off a corner, and a plane that passes exactly through a corner
// found from three others, may be named by none there.
std::vector<std::array<double, 3>> vertices_of_planes(const std::vector<Plane>& planes,
                                                      std::vector<CornerPlanes>& meets,
                                                      std::uint64_t* work = nullptr);

// Where the region bounded by `planes` lies.
struct PlaneRegion {
    enum class Extent {
        none,       // no inside: empty, or its inscribed ball under 1e-6 in radius
        bounded,    // inside the box lo…hi
        // Reaches 5e8 from the origin (and 500 times its planes' distance),
        // or its numbers are too large to handle (beyond 1e200).
        unbounded,
    };
    Extent extent = Extent::none;
    std::array<double, 3> lo{};
    std::array<double, 3> hi{};
};

// The box of the region: its extremes along each axis, found by linear
// programs (the same randomised kind that finds the hull route's inside
// point), so in about P work for P planes. A non-finite number, or a plane
// whose normal has length 0 and whose d is below -1e-6, gives none; a plane
// whose normal has length 0 and a larger d bounds nothing. The box is as
// exact as the programs' rounding: callers that must not miss a point of
// the region widen it.
PlaneRegion region_of_planes(const std::vector<Plane>& planes, std::uint64_t* work = nullptr);

}  // namespace kvo::world_physics
