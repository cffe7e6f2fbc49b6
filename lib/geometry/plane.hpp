#pragma once
// One bounding plane of a convex region: the region is where
// nx * n + ny * e + nz * d <= d (north, east, down), the normal (nx, ny, nz)
// pointing out of it. The normal need not have length 1; a user that needs a
// unit normal scales it itself. The corner search, the segment clip of the
// solids and the host's index of posed solids all hold their planes in this
// one form, so a plane passes between them without a copy.
namespace kvo {

struct Plane {
    double nx = 0, ny = 0, nz = 0;
    double d = 0;
};

}  // namespace kvo
