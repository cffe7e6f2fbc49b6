#pragma once
// The landmark structures of a region: one Structure per landmark item, shaped
// from its kind, height and radius (chimneys, cooling towers, water towers,
// storage tanks, silos, masts and lattice towers, churches on their buildings).
#include <cstdint>
#include <vector>

#include "map/map_extras.hpp"
#include "model/building.hpp"
#include "model/terrain.hpp"
#include "structures/solid_parts.hpp"

namespace kvo {

// The 4 m cell hash of a point (x north, y east).
std::uint32_t structure_cell_hash(double x, double y);
// Its shade value in [0, 1).
double structure_cell_shade(double x, double y);

// Shapes one landmark on ground level g (metres down) with shade s into `st`;
// leaves `st` without vertices when the landmark gets no structure (a tower
// above 200 m without a radius, a church without its building, an unknown kind).
void shape_landmark(Structure& st, const Landmark& l, double g, double s, const BuildingSet& buildings);

// Appends, in list order, one finished structure for every landmark inside the
// square of half side `half` around (cx, cy) that lies 1.5 m or more from every
// landmark built before it and that gets a shape.
void add_landmark_structures(std::vector<Structure>& out, const std::vector<Landmark>& landmarks,
                             const BuildingSet& buildings, const Terrain& terrain, double cx, double cy,
                             double half);

}  // namespace kvo
