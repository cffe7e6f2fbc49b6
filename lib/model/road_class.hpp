#pragma once
// Line class codes of kvo::RoadLine::road_class, and the class codes the road
// raster writes in the low four bits of its class bytes. The values travel in
// the level files and the world chunks (section "LINE") and index the raster's
// priority table, so they are part of those formats: never renumber them.
// Fields that hold a class stay plain std::uint8_t.
#include <cstdint>

namespace kvo::road_class {

inline constexpr std::uint8_t none = 0;      // no line painted (raster)
inline constexpr std::uint8_t paved = 1;     // other paved road
inline constexpr std::uint8_t unpaved = 2;   // unpaved road or track
inline constexpr std::uint8_t path = 3;
inline constexpr std::uint8_t rail = 4;      // railway or transit
inline constexpr std::uint8_t waterway = 5;
inline constexpr std::uint8_t building = 6;  // raster only: a building's walls and inside
inline constexpr std::uint8_t water = 7;     // raster only: a water area; lines of class 7 are not painted
inline constexpr std::uint8_t main = 8;      // main road, or a paved road 7 m wide or more
inline constexpr std::uint8_t bridge = 9;    // bridge line appended by the map stages

// Paved roads that carry traffic lanes: the other paved and the main roads.
constexpr bool paved_road(std::uint8_t c) { return c == paved || c == main; }

}  // namespace kvo::road_class

namespace kvo::ground_class {

// Class codes of kvo::GroundArea::ground_class (the raster's class bytes of
// the ground areas); stored in the level files and the world chunks.
inline constexpr std::uint8_t parking = 10;
inline constexpr std::uint8_t pitch = 11;
inline constexpr std::uint8_t pool = 12;

}  // namespace kvo::ground_class
