#pragma once
// Where rocks lie: small rocks on a 2.5 m grid (stones and boulders on open,
// sloping or bare ground) and large rocks on a 10 m grid (crags on slopes of
// 32 degrees or more), each a pure function of the cell's indices and the
// region's terrain, cover, road raster and rock type. Nothing is stored.
//
// Frame: the viewer's axes, x = east, z = -north, y = up = -down, metres.
#include <cstdint>
#include <vector>

namespace kvo {

struct WorldPatch;
class Terrain;

struct Rock {
    std::int32_t variant = 0;  // rock model 0..11
    double x = 0;              // east of the model origin
    double z = 0;              // -north of the model origin
    double y = 0;              // height (up) of the model origin
    double yaw = 0;            // turn about the vertical axis, radians
    double hscale = 1.0;       // model units to metres along the model's x and y
    double vscale = 1.0;       // model units to metres along the model's z
    float variation = 0;       // [0, 1), varies the drawn look
};

inline constexpr double kSmallRockCell = 2.5;
inline constexpr double kLargeRockCell = 10.0;

// Value noise of unit lattice spacing (the same field as kvo::value_noise).
double smooth_noise(double x, double z, std::int32_t seed);

// True when 2.5 m cell (i east, j south) holds a small rock, written to `out`;
// on false `out` may hold partial values.
bool small_rock(const WorldPatch& patch, const Terrain& terrain, std::int32_t i, std::int32_t j, Rock& out);

// The same for the 10 m cell (i, j) and its large rock.
bool large_rock(const WorldPatch& patch, const Terrain& terrain, std::int32_t i, std::int32_t j, Rock& out);

// Rock type 0..5 at (x, z): KVO_ROCK_TYPE when set (read at every call), else
// the rock class of the region's zone grid, else rock_type_noise.
std::int32_t rock_type_at(const WorldPatch& patch, double x, double z);

// Rock type 0..5 from coarse noise (25 km regions with wandering borders);
// KVO_ROCK_TYPE, read once per process, overrides it.
std::int32_t rock_type_noise(double x, double z);

// KVO_ROCK_TYPE's text as a rock type: -1 (unset) for no text or an empty
// one; otherwise the text read the way atoi reads it (leading white space, an
// optional sign, the leading digits; 0 when there are none), saturating rather
// than overflowing, and clamped to 0..5: "7" gives 5, "-1" 0, "abc" 0, "2x" 2.
std::int32_t parse_rock_type(const char* text);

// The rocks at horizontal distance d from (x, z) with lo <= d < hi whose width
// 2 * hscale is at least min_size: the large rocks first, then the small ones
// (only when min_size <= 6), each row by row. Non-finite arguments give none.
std::vector<Rock> rocks_in_rect(const WorldPatch& patch, const Terrain& terrain, double x, double z, double lo,
                                double hi, double min_size);

}  // namespace kvo
