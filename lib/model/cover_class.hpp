#pragma once
// Land-cover class codes: one byte per cover cell. The values are stored in
// the level files, the data tiles and the world chunks, so they are part of
// those formats: never renumber them. Fields that hold a class stay plain
// std::uint8_t; these names say which number means what.
#include <cstdint>

namespace kvo::cover_class {

inline constexpr std::uint8_t none = 0;  // not classified, or no data
inline constexpr std::uint8_t trees = 10;
inline constexpr std::uint8_t shrubs = 20;
inline constexpr std::uint8_t grass = 30;
inline constexpr std::uint8_t cropland = 40;
inline constexpr std::uint8_t built_up = 50;
// Built-up or tree cells near mapped buildings, marked by the map stage (the
// yards of houses and street props).
inline constexpr std::uint8_t built_up_mapped = 51;
inline constexpr std::uint8_t bare = 60;
inline constexpr std::uint8_t snow = 70;
inline constexpr std::uint8_t water = 80;
inline constexpr std::uint8_t wetland = 90;
inline constexpr std::uint8_t mangroves = 95;
inline constexpr std::uint8_t moss = 100;

// Ground grids from level data write 128 + k for a node cell covered by water
// to k/127 (k = 1..126).
inline constexpr std::uint8_t partial_water_base = 128;

// Forest for the cover edges and the trees: trees and mangroves.
constexpr bool tree_cover(std::uint8_t c) { return c == trees || c == mangroves; }
// Built-up land, mapped or not.
constexpr bool built(std::uint8_t c) { return c == built_up || c == built_up_mapped; }

}  // namespace kvo::cover_class
