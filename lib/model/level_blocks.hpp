#pragma once
// What the map-block readers of LevelData share: the walk over a box of
// degrees, the verification of a cell's FlatBuffers buffer, the conversion of
// block coordinates to degrees, and the decoders of one cell's bytes.
//
// A map-block cell is one FlatBuffers buffer whose file identifier is its
// layer code ("GRND", "STRU", "POWR", "BLDG", "ROAD", "WATR") and whose root
// table holds the vector of feature tables (schemas under model/schema). The
// whole buffer is verified before any field is read; a cell that fails gives
// nothing. A feature whose geometry does not decode is left out alone.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "model/block_geometry.hpp"
#include "model/level_data.hpp"
#include "model/power_way.hpp"

namespace kvo::level_blocks {

using ByteView = world_format::ByteView;

// A box of degrees; the edges belong to the box.
struct Box {
    double lat_south = 0.0;
    double lat_north = 0.0;
    double lon_west = 0.0;
    double lon_east = 0.0;

    bool finite() const {
        return std::isfinite(lat_south) && std::isfinite(lat_north) && std::isfinite(lon_west) &&
               std::isfinite(lon_east);
    }
    bool contains(double lat, double lon) const {
        return !(lat < lat_south || lat > lat_north || lon < lon_west || lon > lon_east);
    }
    bool contains(const LevelData::LatLonPoint& p) const { return contains(p.first, p.second); }
};

// Where the points of one container cell lie: x east and y north in units of
// 2^-24 of the cell's side, from the cell's south-west corner.
struct CellFrame {
    int cells_per_degree = 1;
    int south = 0;  // the block file's corner, whole degrees
    int west = 0;
    int row = 0;
    int col = 0;

    static CellFrame of(const LevelData::Layer& file, int row, int col) {
        return CellFrame{file.cells_per_degree, file.south, file.west, row, col};
    }
    // The groupings are part of the format: every reader gets the same bits.
    LevelData::LatLonPoint to_degrees(world_format::GridPoint p) const {
        const double inv = 1.0 / cells_per_degree;
        const double s = 0x1p-24 * inv;
        const double lat = p.y * s + (south + row * inv);
        const double lon = p.x * s + (west + col * inv);
        return {lat, lon};
    }
    LevelData::Ring to_degrees(const std::vector<world_format::GridPoint>& part) const {
        LevelData::Ring ring;
        ring.reserve(part.size());
        for (const auto& p : part) ring.push_back(to_degrees(p));
        return ring;
    }
};

// Walks the cells of `blocks` that the box touches: degrees south to north and
// west to east, then within each block file rows south to north and columns
// west to east. Calls fn(file, row, col) for each. A reversed or non-finite
// box walks nothing.
template <class Fn>
void walk_box(const LevelData::Blocks& blocks, const Box& box, Fn&& fn) {
    if (!box.finite() || blocks.index.empty()) return;
    // Also inside one cell, where the row and column ranges alone would not
    // come out empty.
    if (box.lat_north < box.lat_south || box.lon_east < box.lon_west) return;
    // Beyond any int16 corner a block could carry: pinning keeps the
    // conversions defined without changing which blocks match.
    auto degree = [](double v) { return static_cast<int>(std::clamp(std::floor(v), -40000.0, 40000.0)); };
    const int i0 = degree(box.lat_south), i1 = degree(box.lat_north);
    const int j0 = degree(box.lon_west), j1 = degree(box.lon_east);
    if (i0 > i1 || j0 > j1) return;
    // The index is ordered by (south, west), which is the walk order.
    for (auto it = blocks.index.lower_bound({i0, INT_MIN}); it != blocks.index.end() && it->first.first <= i1;
         ++it) {
        const int i = it->first.first, j = it->first.second;
        if (j < j0 || j > j1 || it->second >= blocks.files.size()) continue;
        const LevelData::Layer& file = blocks.files[it->second];
        if (file.rows == 0 || file.cols == 0) continue;
        const double R = file.cells_per_degree;
        auto cell = [](double v, int count) {
            return static_cast<int>(std::clamp(std::floor(v), 0.0, static_cast<double>(count - 1)));
        };
        const int r0 = cell((box.lat_south - i) * R, file.rows), r1 = cell((box.lat_north - i) * R, file.rows);
        const int c0 = cell((box.lon_west - j) * R, file.cols), c1 = cell((box.lon_east - j) * R, file.cols);
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) fn(file, r, c);
    }
}

// The decoders below verify the whole buffer first (at least 12 bytes, the
// layer's file identifier, the FlatBuffers verifier with its default limits)
// and return nothing for a buffer that fails; geometry tables are checked as
// LevelData::verify_block does. They apply no box.

// Ground areas: normalised kind not 0, an outer ring of at least 3 points.
std::vector<LevelData::GroundShape> decode_ground(ByteView cell, const CellFrame& frame);

// Structures of group 9 with at least one point; lat/lon from the first point.
std::vector<LevelData::Structure> decode_structures(ByteView cell, const CellFrame& frame);

// One power feature of group 8: its stored id, and the line unless the
// feature was dropped (fewer than 2 points, a bad geometry). A dropped
// feature's id still counts for the deduplication.
struct PowerEntry {
    std::uint64_t key = 0;
    std::optional<PowerWay> way;
};
std::vector<PowerEntry> decode_power(ByteView cell, const CellFrame& frame);

// Buildings (any known group) with an outer ring of at least 3 points, in
// feature order; the features are decoded on up to `threads` threads.
std::vector<LevelData::BuildingShape> decode_buildings(ByteView cell, const CellFrame& frame, int threads = 8);

// Roads (any known group) with at least 2 points in their first part, in
// feature order, decoded on up to `threads` threads.
std::vector<LevelData::Road> decode_roads(ByteView cell, const CellFrame& frame, int threads = 8);

}  // namespace kvo::level_blocks
