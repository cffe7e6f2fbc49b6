#include "structures/structure_set.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kvo {

namespace {

// a < b with every NaN after every number and NaNs equal to each other: the
// same answer as a plain < wherever both are numbers, and a strict weak order
// even for damaged items, so the sort never runs past its range.
template <class T>
bool number_less(T a, T b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

template <class T>
bool list_less(const std::vector<T>& a, const std::vector<T>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), number_less<T>);
}

}  // namespace

bool structure_before(const Structure& a, const Structure& b) {
    if (a.id != b.id) return a.id < b.id;
    if (number_less(a.x, b.x)) return true;
    if (number_less(b.x, a.x)) return false;
    if (number_less(a.y, b.y)) return true;
    if (number_less(b.y, a.y)) return false;
    return number_less(a.z, b.z);
}

bool deck_line_before(const DeckLine& a, const DeckLine& b) {
    if (list_less(a.line.points, b.line.points)) return true;
    if (list_less(b.line.points, a.line.points)) return false;
    return list_less(a.heights, b.heights);
}

StructureSet::StructureSet(std::vector<Structure>&& s, std::vector<DeckLine>&& d)
    : structures(std::move(s)), deck_lines(std::move(d)) {
    std::sort(structures.begin(), structures.end(), structure_before);
    std::sort(deck_lines.begin(), deck_lines.end(), deck_line_before);
}

StructureSet StructureSet::build(const std::vector<Landmark>& landmarks, const BridgeInput& bridges,
                                 const BuildingSet& buildings, const Terrain& terrain, double cx, double cy,
                                 double half) {
    std::vector<Structure> structures;
    std::vector<DeckLine> deck_lines;
    add_landmark_structures(structures, landmarks, buildings, terrain, cx, cy, half);
    build_bridges(structures, bridges, terrain, cx, cy, half, &deck_lines);
    return StructureSet(std::move(structures), std::move(deck_lines));
}

}  // namespace kvo
