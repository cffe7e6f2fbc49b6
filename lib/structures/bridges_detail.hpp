#pragma once
// Implementation details of the bridge run: the stage hand-offs between
// bridge_chains.cpp, bridge_heights.cpp and bridge_decks.cpp. Only those
// sources and their tests include this header; everyone else uses bridges.hpp.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "structures/bridges.hpp"

namespace kvo {

// A horizontal point (north, east) in 64-bit metres.
struct BridgePoint {
    double north = 0;
    double east = 0;
};

// One joined bridge chain, or a ramp leading from a chain end to the ground.
struct BridgeChain {
    RoadLine line;                   // class, width, lanes, one-way, layer, track; its points are unused
    std::vector<BridgePoint> points;
    std::vector<double> stations;    // distance along the chain, first 0
    std::vector<double> deck;        // deck top height per point, metres up
    std::vector<double> ground;      // terrain height per point, metres up

    BridgeChain() = default;
    BridgeChain(BridgeChain&&) = default;
    BridgeChain& operator=(BridgeChain&&) = default;
    BridgeChain(const BridgeChain&) = delete;
    BridgeChain& operator=(const BridgeChain&) = delete;

    // Splits every segment into pieces of at most 8 m (the vertices stay) and
    // refills the stations and ground heights.
    void resample(const Terrain& terrain);
    // Blends the deck heights near the start (end) toward `target` over at
    // least `min_length` metres; the end point gets the target exactly.
    void blend_start(std::size_t count, double length, double grade, double target, double min_length);
    void blend_end(std::size_t count, double length, double grade, double target, double min_length);
    // Underside level of point i (metres up).
    double underside(std::size_t i, bool is_ramp) const;
};

// Horizontal distance between two points.
inline double planar_distance(const BridgePoint& a, const BridgePoint& b) {
    return std::hypot(a.north - b.north, a.east - b.east);
}

// Segments in 50 m cells; a segment is listed in every cell within 2 m of its box.
struct SegmentIndex {
    struct Segment {
        BridgePoint a;
        BridgePoint b;
        std::int32_t id = 0;
    };
    std::vector<Segment> segments;
    std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::int32_t>> cells;

    void add(const BridgePoint& a, const BridgePoint& b, std::int32_t id);
    // Segment numbers of the cell holding p, or a shared empty list.
    const std::vector<std::int32_t>& cell(const BridgePoint& p) const;
    // Replaces `out` with the segment numbers of the cells i0..i1 by j0..j1
    // (cell indices north by east), ascending, each once.
    void cells_in(std::int32_t i0, std::int32_t i1, std::int32_t j0, std::int32_t j1,
                  std::vector<std::int32_t>& out) const;
};

// The 50 m cell index of one coordinate, pinned to the 32-bit range.
std::int32_t bridge_cell_index(double v);

// The points of a line: (float k-1, float k) for k = 1, 3, 5, ...
std::vector<BridgePoint> line_points(const RoadLine& line);

// Joins the input's bridge lines into chains, in the order of their first pieces.
std::vector<BridgeChain> join_bridge_chains(const BridgeInput& input);

// True when a chain is dropped: fewer than 2 points, shorter than 6 m, or a
// point outside the square of half side `half_size` around the centre.
bool bridge_chain_dropped(const BridgeChain& chain, double centre_north, double centre_east, double half_size);

// Whether segment ab crosses segment cd; t_out gets the parameter along ab and
// sine_out the sine of the crossing angle (both untouched for near-parallel
// or near-zero segments).
bool segments_cross(const BridgePoint& a, const BridgePoint& b, const BridgePoint& c, const BridgePoint& d,
                    double* t_out, double* sine_out);
// Distance from p to segment ab; t_out (may be null) gets the clamped parameter.
double segment_distance(const BridgePoint& p, const BridgePoint& a, const BridgePoint& b, double* t_out);

// Grade a deck may fall at, by class: rail 0.02, path 0.12, others 0.05.
double bridge_grade(std::uint8_t road_class);

// The state of one run of build_bridges, shared by its stages.
struct BridgeContext {
    const BridgeInput* input = nullptr;
    const Terrain* terrain = nullptr;
    std::vector<BridgeChain> chains;            // kept, resampled and sorted by layer
    SegmentIndex roads;                         // layer-0 lines other than class 9; id = line number
    SegmentIndex chain_index;                   // id = chain number
    std::vector<std::uint64_t> chain_first;     // first point of each chain-index segment
    double max_width = 0;                       // largest chain width
    std::vector<BridgeChain> ramps;
    std::vector<Structure>* structures = nullptr;

    // Ground height (metres up) at a point.
    double ground_at(const BridgePoint& p) const;
};

// Resamples the kept chains of ctx.chains, sorts them by layer (stable) and
// builds the road index, the chain index and the largest width.
void index_bridge_chains(BridgeContext& ctx);
// Deck heights of chain `ci` (the earlier chains already have theirs).
void bridge_deck_heights(BridgeContext& ctx, std::size_t ci);
// Ramps of every chain end that is raised and rests on no other chain.
void build_bridge_ramps(BridgeContext& ctx);
// Appends the deck pieces (and, for chains, piers) of one chain or ramp.
void build_deck(BridgeContext& ctx, const BridgeChain& chain, int is_ramp);
// One deck line per chain, then per ramp.
void append_deck_lines(const BridgeContext& ctx, std::vector<DeckLine>& out);
// The 64-bit fingerprint of the summary line.
std::uint64_t bridge_fingerprint(const std::vector<Structure>& structures, const std::vector<DeckLine>* deck_lines);

}  // namespace kvo
