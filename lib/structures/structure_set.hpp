#pragma once
// The tall structures of one world region (chimneys, cooling towers, water
// towers, storage tanks, silos, masts and towers, churches) and its bridges,
// each a Structure with a drawing mesh and convex hulls, plus the bridge deck
// lines. Built once per region, then shared as immutable.
#include <vector>

#include "map/map_extras.hpp"
#include "model/building.hpp"
#include "model/terrain.hpp"
#include "structures/bridges.hpp"
#include "structures/solid_parts.hpp"
#include "structures/structure_set_landmarks.hpp"

namespace kvo {

class StructureSet {
public:
    StructureSet() = default;
    // Takes both lists over and sorts them (structure order, deck line order).
    StructureSet(std::vector<Structure>&& structures, std::vector<DeckLine>&& deck_lines);

    // One structure per landmark inside the square of half side `half` around
    // (cx, cy), then the bridges. Reads its inputs only: safe to run beside
    // other work on the region under construction.
    static StructureSet build(const std::vector<Landmark>& landmarks, const BridgeInput& bridges,
                              const BuildingSet& buildings, const Terrain& terrain, double cx, double cy,
                              double half);

    std::vector<Structure> structures;  // by id, then position
    std::vector<DeckLine> deck_lines;   // by points, then heights
};

// Structure order: id (unsigned), then (x, y, z) lexicographically.
bool structure_before(const Structure& a, const Structure& b);
// Deck line order: the point lists lexicographically, then the heights.
bool deck_line_before(const DeckLine& a, const DeckLine& b);

}  // namespace kvo
