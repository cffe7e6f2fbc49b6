#pragma once
// Made-up land cover from climate class, altitude, latitude and slope, and the
// noise it uses. (The region's cover, zone and climate queries are members of
// WorldPatch.)
#include <cstdint>

#include "model/climate_map.hpp"
#include "model/geo.hpp"
#include "model/world_patch.hpp"

namespace kvo {

// Value noise in [0, 1) over a 64-bit lattice hash with the seed in the upper half.
double cover_value_noise(double x, double y, std::uint32_t seed);
// Three octaves of cover_value_noise spread evenly over [0, 0.999999].
double cover_noise(double east, double north, std::uint32_t seed);

// The made-up cover class of one place.
std::uint8_t synth_cover_class(double lat, double lon, double altitude, double slope, int koppen);

// Fills the region's unclassified per-node cover cells (k = 1 layout).
void synth_cover(WorldPatch& region, const GeoPoint& origin, double reference, const ClimateMap& climate,
                 int threads);

}  // namespace kvo
