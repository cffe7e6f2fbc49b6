#pragma once
// Bridges of a region: the map's bridge lines joined into chains, their deck
// heights over roads, water and lower bridges, the ramps that lead raised ends
// down along the roads they continue, and the solid deck pieces, parapets and
// piers those become, plus one deck line per chain and ramp for the viewer.
// (The stages of the run and what they hand each other are in
// bridges_detail.hpp, for the bridge sources and their tests.)
//
// Frame: region-local metres, x north, y east. Heights in this file count
// upwards (the negated terrain value); structure z values point down.
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "model/footprint.hpp"
#include "model/road_line.hpp"
#include "model/terrain.hpp"
#include "structures/solid_parts.hpp"

namespace kvo {

// What the map stages hand the bridge builder.
struct BridgeInput {
    std::vector<RoadLine> bridges;  // the map's bridge lines (layer 1..5)
    std::vector<RoadLine> lines;    // the other road, rail, path and waterway lines
    std::vector<Footprint> water;   // water areas
};

// One deck line for the viewer: a chain or ramp with its deck heights.
struct DeckLine {
    RoadLine line;                // points are the resampled points as f32 pairs
    std::vector<double> heights;  // deck height per point, metres up
    std::uint8_t ramp = 0;        // 1 for a ramp
};

// The whole bridge run: appends the bridge structures to `structures` and,
// when `deck_lines` is given, the deck lines. Prints the stage laps and the
// summary line on standard error when KVO_TIMING is set.
void build_bridges(std::vector<Structure>& structures, const BridgeInput& input, const Terrain& terrain,
                   double centre_north, double centre_east, double half_size, std::vector<DeckLine>* deck_lines);

}  // namespace kvo
