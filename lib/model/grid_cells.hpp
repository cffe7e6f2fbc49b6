#pragma once
// Height and class cells: the two plain-grid payloads of level containers.
// Both grids are row-major, row 0 the southern row, column 0 the western one.
//
// Height cell: u16 rows, u16 cols, then per value (row by row) the zigzag
// residual against the median edge predictor as a base-128 varint (at most
// 6 bytes); the cell ends exactly after the last varint.
// Class cell: u16 rows, u16 cols, then rows * cols class bytes.
// Height container metadata: f32 metres per stored unit, u8 placement flag.
//
// The bytes reach the decoders already decompressed and hash-checked; the
// decoders still treat them as outside input and throw FormatError.
#include <cstdint>
#include <span>
#include <vector>

#include "model/container.hpp"

namespace kvo::world_format {

struct HeightGrid {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::vector<std::int32_t> heights;  // (row, col) at row * cols + col; metres = value * scale
};

struct ClassGrid {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::vector<std::uint8_t> classes;  // land-cover codes, same order as HeightGrid
};

// Errors: "height cell too short", "height cell cut short",
// "height out of range", "height cell has extra bytes".
HeightGrid decode_heights(ByteView bytes);
// FormatError "height grid size" unless 0 <= rows, cols <= 65535 and the
// values number rows * cols.
Bytes encode_heights(const HeightGrid& grid);

// Errors: "class cell too short", "class cell size".
ClassGrid decode_classes(ByteView bytes);
// FormatError "class grid size", checked as for heights.
Bytes encode_classes(const ClassGrid& grid);

// Median edge prediction of (row, col) from the values already filled in
// storage order (left, up and up-left neighbours). `values` must hold at
// least row * cols + col values.
std::int64_t predict_height(std::span<const std::int32_t> values, std::int32_t cols, std::int32_t row,
                            std::int32_t col);

// Metres per stored unit; 0.1 when the metadata is shorter than 4 bytes or
// the scale is not above 0 or not finite.
float height_scale(ByteView meta);
// The placement flag: set only when byte 4 is exactly 1.
bool height_flag(ByteView meta);
Bytes height_meta(float scale, std::uint8_t flag);

}  // namespace kvo::world_format
