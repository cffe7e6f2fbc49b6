#pragma once
// Feature geometry of the map blocks: a FlatBuffers table of
//   field 0 (vtable offset 4): u8 geometry type, default 0
//   field 1 (vtable offset 6): [i32] points, x then y per point
//   field 2 (vtable offset 8): [u32] parts, the point count of each part
// Within a part the first point is absolute and every later one the
// difference from the point before (32-bit wrap-around).
//
// read_geometry trusts the buffer's layout as far as FlatBuffers does: run the
// verifier over the enclosing block first. The counts are still checked
// against each other before anything is allocated.
#include <cstdint>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "model/container.hpp"

namespace kvo::world_format {

struct GridPoint {
    std::int32_t x = 0;  // east, in 2^-24 of the side of the block's cell
    std::int32_t y = 0;  // north, same unit
    bool operator==(const GridPoint&) const = default;
};

struct Geometry {
    std::uint8_t type = 0;  // 2 is an area for the water reader; carried otherwise
    std::vector<std::vector<GridPoint>> parts;  // absolute coordinates
    bool operator==(const Geometry&) const = default;
};

// Decodes a geometry table; null gives type 0 and no parts, and so does a
// table missing either vector. A generated table type converts with
// reinterpret_cast<const flatbuffers::Table*>.
// Errors: "geometry: parts longer than the points", "geometry: points left over".
Geometry read_geometry(const flatbuffers::Table* table);

// Appends a geometry table to the builder; the type is written only when not 0.
flatbuffers::Offset<flatbuffers::Table> build_geometry(flatbuffers::FlatBufferBuilder& fbb, const Geometry& g);

}  // namespace kvo::world_format
