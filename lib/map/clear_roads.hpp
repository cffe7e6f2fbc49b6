#pragma once
// Keeps buildings off the road bodies (half the line's width on each side of
// a road line): a building that overlaps one is pushed sideways out of it by
// a short distance, or removed when that fails and enough of it lies on the
// road. Buildings of imported data sets are pushed farther and removed sooner.
#include <cstdint>
#include <utility>
#include <vector>

#include "model/building.hpp"
#include "model/footprint.hpp"
#include "model/road_line.hpp"

namespace kvo {

// One segment of a road body.
struct RoadSegment {
    double a_north = 0.0, a_east = 0.0;
    double b_north = 0.0, b_east = 0.0;
    double half_width = 0.0;
};

// The road segments of classes 1, 2 and 8 off bridges, and an index entry per
// (32 m cell, segment): key (u32 north index << 32) | u32 east index, sorted
// by key, then segment.
struct RoadSegmentIndex {
    std::vector<RoadSegment> segments;
    std::vector<std::pair<std::uint64_t, std::int32_t>> entries;

    static RoadSegmentIndex build(const std::vector<RoadLine>& roads);
};

struct RoadOverlap {
    double share = 0.0;       // share of test points more than 0.25 m inside a road body
    double depth = 0.0;       // deepest such penetration, metres
    double push_north = 0.0;  // sum of unit push directions times penetration
    double push_east = 0.0;
};

// Overlap of the footprint shifted by (shift_north, shift_east) with the road bodies.
RoadOverlap road_overlap(const Footprint& footprint, const RoadSegmentIndex& index, double shift_north,
                         double shift_east);

// Moves or removes the buildings that stand on roads (survivors keep their
// order); returns (moved, removed).
std::pair<std::int32_t, std::int32_t> clear_roads(std::vector<Building>& buildings,
                                                  const std::vector<RoadLine>& roads, int threads);

}  // namespace kvo
