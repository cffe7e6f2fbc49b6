#pragma once
// A polygon in local metres (x north, y east): the outline of a building, a
// water area or a ground area. The first ring is the outline, the others are
// holes; rings are flat lists x0, y0, x1, y1, ... closed implicitly.
#include <vector>

namespace kvo {

struct Footprint {
    std::vector<std::vector<float>> rings;
    double min_x = 1e18;
    double max_x = -1e18;
    double min_y = 1e18;
    double max_y = -1e18;

    // Recomputes the bounds over all rings; call whenever the rings change.
    void update_bounds();
    // Even-odd containment over all rings together (holes cut out).
    bool contains(double x, double y) const;
    // Distance to the nearest edge and the unit direction towards it (the
    // outward normal when the point lies on an edge); 1e9 with no edge.
    double nearest_edge(double x, double y, double& dir_x, double& dir_y) const;
    // Area of the outline minus the areas of the holes.
    double area() const;
    // Area centroid of the outline.
    void centroid(double& x, double& y) const;
};

}  // namespace kvo
