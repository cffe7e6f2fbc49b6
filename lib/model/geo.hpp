#pragma once
// The geographic point and the conversions between the session's local frame
// (metres north and east of the origin) and degrees, plus the lattice cell rule
// that every region grid uses so one world point falls into the same cell in
// every region whose edges lie on the same lattice.
#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry/vec.hpp"

namespace kvo {

// Local metres per degree of the session frame (both axes, longitude scaled by
// the cosine of the origin's latitude).
inline constexpr double kMetresPerDegree = 111319.49;
// Global metres per degree of the made-up cover's noise frame.
inline constexpr double kGlobalMetresPerDegreeLat = 110540.0;
inline constexpr double kGlobalMetresPerDegreeLon = 111320.0;
// π and 2π rounded to the nearest double.
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
// π cut to 15 significant digits, as several rules of the world take it (the
// degree scales of the level outlines and the block-edge blend, the made-up
// cover's noise frame, the street props' turn): kept exactly, since kPi would
// move their results.
inline constexpr double kPiShort = 3.14159265358979;

struct GeoPoint {
    double lat = 47.3977;   // degrees
    double lon = 8.5456;    // degrees
    double height = 488.0;  // metres above sea level
};

// Latitude of a point `north` metres north of the origin.
inline double local_lat(const GeoPoint& origin, double north) {
    return origin.lat + north / kMetresPerDegree;
}
// Longitude of a point `east` metres east of the origin.
inline double local_lon(const GeoPoint& origin, double east) {
    return origin.lon + east / (kMetresPerDegree * std::cos(origin.lat * kPi / 180.0));
}
// The geographic point of a local (north, east) position; height as given.
inline GeoPoint local_to_geo(const GeoPoint& origin, double north, double east, double height = 0.0) {
    return GeoPoint{local_lat(origin, north), local_lon(origin, east), height};
}
// The inverse: local metres of a latitude and longitude.
inline void geo_to_local(const GeoPoint& origin, double lat, double lon, double& north, double& east) {
    north = (lat - origin.lat) * kMetresPerDegree;
    east = (lon - origin.lon) * (kMetresPerDegree * std::cos(origin.lat * kPi / 180.0));
}

// Floor of v as a 64-bit index; NaN gives 0 and values beyond the range are
// pinned, so no conversion overflows.
inline std::int64_t safe_floor_i64(double v) {
    const double f = std::floor(v);
    if (std::isnan(f)) return 0;
    if (f <= -9.2e18) return static_cast<std::int64_t>(-9.2e18);
    if (f >= 9.2e18) return static_cast<std::int64_t>(9.2e18);
    return static_cast<std::int64_t>(f);
}

// The lattice cell rule: the cell index and fraction of coordinate v along an
// axis whose first line lies at `edge`, lines `spacing` apart. When edge/spacing
// lies within 1e-9 of a whole number R, the index is taken on the global
// lattice (floor(v/spacing) - R), so the subtraction's rounding cannot move a
// point into a neighbouring cell. Callers check that v is finite.
inline void lattice_cell(double v, double edge, double spacing, std::int64_t& index, double& frac) {
    const double q = edge / spacing;
    const double r = std::round(q);  // halves away from zero
    if (std::fabs(q - r) <= 1e-9) {
        const double t = v / spacing;
        const double f = std::floor(t);
        index = safe_floor_i64(t) - safe_floor_i64(r);
        frac = t - f;
    } else {
        const double t = (v - edge) / spacing;
        const double f = std::floor(t);
        index = safe_floor_i64(t);
        frac = t - f;
    }
}

// The cell rule on a grid of `cells` cells along the axis: a point before the
// first cell is at fraction 0 of it, one past the last at fraction 1 of the last.
inline void clamped_lattice_cell(double v, double edge, double spacing, std::int64_t cells, std::int64_t& index,
                                 double& frac) {
    lattice_cell(v, edge, spacing, index, frac);
    if (index < 0) {
        index = 0;
        frac = 0.0;
    } else if (index > cells - 1) {
        index = cells - 1;
        frac = 1.0;
    }
}

// The lattice line nearest v by the cell rule (a fraction of one half or more
// rounds up), clamped to lines 0..last. Callers check that v is finite.
inline std::int64_t nearest_lattice_line(double v, double edge, double spacing, std::int64_t last) {
    std::int64_t i;
    double f;
    lattice_cell(v, edge, spacing, i, f);
    if (f >= 0.5) ++i;
    return i < 0 ? 0 : (i > last ? last : i);
}

}  // namespace kvo
