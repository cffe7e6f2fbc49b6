#pragma once
// The far boxes of the FARX detail blocks. A FARX cell is a plain array: a
// u32 count n and n items of 12 bytes (x, y, size_a, size_b, size_c as u16,
// angle and style as u8), little endian, exactly 4 + 12 n bytes.
// LevelData::far_records walks the blocks of a box and turns the items into
// degrees; this header holds the cell parser it uses.
#include <cstdint>
#include <vector>

#include "model/container.hpp"

namespace kvo {

// One item of a FARX cell, as stored.
struct FarItem {
    std::uint16_t x = 0;  // east, in 1/65536 of the container cell's side
    std::uint16_t y = 0;  // north, same unit
    std::uint16_t size_a = 0;
    std::uint16_t size_b = 0;
    std::uint16_t size_c = 0;
    std::uint8_t angle = 0;
    std::uint8_t style = 0;
};

// The items of one cell; empty for a cell shorter than 4 bytes, one claiming
// no items, or one whose length is not exactly 4 + 12 n.
std::vector<FarItem> parse_far_cell(world_format::ByteView cell);

}  // namespace kvo
