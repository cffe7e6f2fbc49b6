/*
 * Decides cell by cell whether a rock lies there, and with what shape, size and pose. Every random
 * draw is a hash of the cell indices with a seed number, so a cell's answer does not depend on the
 * order of calls or on its neighbours. The two cell functions first refuse unfit terrain, cover
 * and road values, then compare a hash with a chance made from slope and noise, and only then fill
 * in the rock; large rocks also ask for the rock type. The ring query scans both grids and filters
 * by width and distance.
 */
#include "nature/rock_placement.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "map/road_map.hpp"
#include "model/cover_class.hpp"
#include "util/env.hpp"
#include "util/leading_number.hpp"
#include "util/noise.hpp"
#include "model/world_patch.hpp"
#include "nature/cell_hash.hpp"
#include "nature/rock_library.hpp"

namespace kvo {

namespace {

constexpr double kHalfPi = 1.5707963267948966;  // π/2 rounded to the nearest double

double hash(std::int32_t a, std::int32_t b, std::uint32_t seed) { return hash01(a, b, seed); }
double smoothstep(double t) { return t * t * (3 - 2 * t); }
double clamp01(double t) { return std::min(1.0, std::max(t, 0.0)); }

// floor(v) as a cell index, pinned to the 32-bit range (callers pass finite values).
std::int32_t cell_floor(double v) {
    // Converting a double outside the 32-bit range to an integer is undefined, so both ends are
    // pinned first: 3e9 gives 2147483647.
    const double f = std::floor(v);
    if (!(f > -2147483648.0)) return -2147483647 - 1;
    if (!(f < 2147483647.0)) return 2147483647;
    return static_cast<std::int32_t>(f);
}

// Cover class at (x, z); 0 (no class, no test) for a region without a cover grid.
std::uint8_t cover(const WorldPatch& patch, double x, double z) {
    return patch.cover.empty() ? cover_class::none : patch.cover_at(x, z);
}

// Road distance byte at (north, east); 255 (no road) without a road raster.
int road_value(const WorldPatch& patch, double north, double east) {
    return patch.roads ? patch.roads->distance_at(north, east) : 255;
}

// Angle between the ground and the level, from the down component of the upward normal: -1 gives 0
// degrees, -0.866 about 30. Values that rounding has pushed past 1 or -1 are caught first, as acos
// would return NaN for them.
double slope_degrees(double nz) {
    if (nz > 1) return 180.0;
    if (nz < -1) return 0.0;
    return std::acos(-nz) * 180.0 / kPi;
}

bool unsuitable_cover(std::uint8_t g) {
    return cover_class::built(g) || g == cover_class::snow || g == cover_class::water;
}

}  // namespace

double smooth_noise(double x, double z, std::int32_t seed) {
    return value_noise(x, z, static_cast<std::uint32_t>(seed));
}

std::int32_t parse_rock_type(const char* text) {
    if (!text || !*text) return -1;
    return std::clamp<std::int32_t>(leading_int(text), 0, 5);
}

namespace {
// The forced rock type of the environment, read now; -1 when unset or empty.
std::int32_t forced_rock_type() {
    const std::optional<std::string> v = env_value("KVO_ROCK_TYPE");
    return parse_rock_type(v ? v->c_str() : nullptr);
}
}  // namespace

std::int32_t rock_type_noise(double x, double z) {
    static const std::int32_t forced = forced_rock_type();
    if (forced >= 0) return forced;
    const double c = x / 9000, e = z / 9000;
    const double p = smooth_noise(c, e, 142);
    const double r = smooth_noise(c, e, 143);
    // The position is shifted by slow noise before it is cut into 25 km squares, which bends their
    // borders: p = 0.75 moves x by 3000 m.
    const std::int32_t a = cell_floor((x + (p - 0.5) * 12000) / 25000);
    const std::int32_t b = cell_floor(((r - 0.5) * 12000 + z) / 25000);
    const double g = hash(a, b, 140);
    // One hash per square picks the type against rising limits, so the gaps between limits are the
    // shares: 0.25, 0.22, 0.20, 0.18, 0.10 and 0.05. A hash of 0.7 gives type 3.
    if (g < 0.25) return 0;
    if (g < 0.47) return 1;
    if (g < 0.67) return 2;
    if (g < 0.85) return 3;
    if (g < 0.95) return 4;
    return 5;
}

std::int32_t rock_type_at(const WorldPatch& patch, double x, double z) {
    const std::int32_t forced = forced_rock_type();
    if (forced >= 0) return forced;
    const std::int64_t n = patch.size;
    // The zone grid has one point per 16 terrain steps, so a size of 1025 needs 65 x 65 zones. A
    // grid of another size is not read and the noise decides.
    if (n > 1 && (n - 1) % 16 == 0) {
        const std::int64_t side = (n - 1) / 16 + 1;
        if (static_cast<std::int64_t>(patch.zones.size()) == side * side) {
            // The class sits in bits 5 to 7 of the zone value and is one above the type: 0x60
            // holds 3, which is type 2. Class 0 means none and also falls through to the noise.
            const int code = (patch.zone_at(x, z) >> 5) & 7;
            // Code 7 names no rock class of the raster: fall back to the noise.
            if (code != 0 && code <= 6) return code - 1;
        }
    }
    return rock_type_noise(x, z);
}

bool small_rock(const WorldPatch& patch, const Terrain& terrain, std::int32_t i, std::int32_t j, Rock& out) {
    // The rock may lie anywhere in its own cell: i = 4 with a hash of 0.3 gives x = 10.75.
    const double x = (i + hash(i, j, 70)) * 2.5;
    const double z = (j + hash(i, j, 71)) * 2.5;
    if (!terrain.contains(-z, x)) return false;
    const std::uint8_t g = cover(patch, x, z);
    if (unsuitable_cover(g)) return false;
    if (road_value(patch, -z, x) < 100) return false;
    const TerrainSample ground = terrain.sample(-z, x);
    const double D = ground.height;
    const double S = slope_degrees(ground.normal_d);
    // A patch factor, 0 where the noise is 0.35 or less and 1 from 0.75 up, so that rocks gather
    // in groups.
    const double q = smoothstep(clamp01((smooth_noise(x / 45, z / 45, 130) - 0.35) / 0.4));
    // Chance from slope: none up to 20 degrees, full from 38 degrees, where it is 0.12 to 0.30
    // depending on the patch factor.
    double m = smoothstep(clamp01((S - 20) / 18)) * (0.18 * q + 0.12);
    double o = 0;
    if (g == cover_class::bare) {
        // Bare ground counts only if six points up to 45 m away are also free of built cover and
        // have a road value of at least 250, far stricter than the 100 asked at the rock itself.
        static constexpr double probes[6][2] = {{45, 0}, {-45, 0}, {0, 45}, {0, -45}, {15, 15}, {-15, -15}};
        for (const auto& d : probes) {
            const std::uint8_t c = cover(patch, x + d[0], z + d[1]);
            if (cover_class::built(c)) return false;
            if (road_value(patch, -(z + d[1]), x + d[0]) < 250) return false;
        }
        // Even level bare ground has a chance of 0.06, rising to 0.46 in the middle of a patch.
        if (!(hash(i, j, 72) < std::max(0.4 * q + 0.06, m))) return false;
        o = 1.3;
    } else {
        // Low vegetation starts at 12 degrees instead of 20, but with 0.03 at most: grass at 18
        // degrees with q = 1 gets 0.015. On other covers m stays 0 up to 20 degrees and the test
        // below refuses the cell.
        if (g == cover_class::shrubs || g == cover_class::grass || g == cover_class::moss)
            m = std::max(m, smoothstep(clamp01((S - 12) / 12)) * 0.03 * q);
        if (!(hash(i, j, 72) < m)) return false;
        o = 1.9000000000000001;  // one unit in the last place above 1.9, as the rule has it
    }
    double v = 0;
    // On steep ground within some noise patches half of the rocks become 2.5 to 6 m wide, blocks
    // six times in ten and slabs otherwise.
    if (S > 28 && smooth_noise(x / 30, z / 30, 131) > 0.66 && hash(i, j, 80) < 0.5) {
        out.variant = static_cast<std::int32_t>(hash(i, j, 83) * 3) % 3 + (hash(i, j, 82) < 0.6 ? 9 : 6);
        v = 2.5 + 3.5 * hash(i, j, 81);
    } else {
        out.variant = static_cast<std::int32_t>(hash(i, j, 74) * 12) % 12;
        const double h = hash(i, j, 73);
        // The cube makes small stones common: h = 0.5 on bare ground gives 0.1625 + 0.3, a width
        // of about 0.46 m. The widths stay below 1.6 m there and 2.2 m elsewhere.
        v = o * (h * h * h) + 0.3;
    }
    const RockModel& model = rock_library()[static_cast<std::size_t>(out.variant)];
    out.x = x;
    out.z = z;
    out.yaw = hash(i, j, 75) * kTwoPi;
    out.hscale = v * 0.5;
    // 0.3999999999999999 is the double two units in the last place below 0.4, as the rule has it.
    out.vscale = v * 0.5 * (hash(i, j, 77) * 0.3999999999999999 + 0.8);
    // The last term sets the lowest point on the ground, the middle one sinks the rock by a share
    // of its height. With top 0.6, bottom 0.4 and vscale 2 on gentle ground, the origin lies 0.3 m
    // above the ground and 0.5 m is buried.
    out.y = -D - (model.top + model.bottom) * out.vscale * (S > 20 ? 0.35 : 0.25) + model.bottom * out.vscale;
    out.variation = static_cast<float>(hash(i, j, 79));
    return true;
}

bool large_rock(const WorldPatch& patch, const Terrain& terrain, std::int32_t i, std::int32_t j, Rock& out) {
    // Only the middle 6 m of the cell is used, so two large rocks' origins are at least 4 m apart.
    const double x = (i + 0.2 + 0.6 * hash(i, j, 100)) * 10;
    const double z = (j + 0.2 + 0.6 * hash(i, j, 101)) * 10;
    if (!terrain.contains(-z, x)) return false;
    const TerrainSample ground = terrain.sample(-z, x);
    const double D = ground.height;
    const double S = slope_degrees(ground.normal_d);
    if (S < 32) return false;
    if (unsuitable_cover(cover(patch, x, z))) return false;
    if (road_value(patch, -z, x) < 160) return false;
    const double q = clamp01((smooth_noise(x / 60, z / 60, 132) - 0.4) * 4);
    // Slope factor, 0 at 32 degrees and 1 from 44. At 38 degrees inside a full noise patch the
    // chance is 0.5 * 0.5 = 0.25, and it never exceeds 0.5.
    const double m = std::min((S - 32) / 12, 1.0);
    if (!(hash(i, j, 102) < smoothstep(q) * smoothstep(m) * 0.5)) return false;
    const std::int32_t t = rock_type_at(patch, x, z);
    const double h3 = hash(i, j, 103), h4 = hash(i, j, 104), h5 = hash(i, j, 105);
    // The type picks the model family: 0 takes all twelve, 1 to 3 mostly slabs, 4 blocks and 5
    // boulders. In the middle case h5 already picks the family, so the model within it needs its
    // own hash.
    switch (t) {
        case 0:
            out.variant = static_cast<std::int32_t>(h5 * 12) % 12;
            out.hscale = 6 * h3 + 7;
            out.vscale = 5 * h4 + 5;
            break;
        case 1:
        case 2:
        case 3:
            out.variant = static_cast<std::int32_t>(hash(i, j, 106) * 3) % 3 + (h5 < 0.6 ? 6 : 9);
            out.hscale = 6 * h3 + 8;
            out.vscale = 4.5 * h4 + 3.5;
            break;
        case 4:
            out.variant = static_cast<std::int32_t>(h5 * 3) % 3 + 9;
            out.hscale = 6 * h3 + 7;
            out.vscale = 6 * h4 + 6;
            break;
        case 5:
            out.variant = static_cast<std::int32_t>(h5 * 6) % 6;
            out.hscale = 6 * h3 + 8;
            out.vscale = 3 * h4 + 3;
            break;
        default:
            return false;  // no shapes for an unknown rock type
    }
    const RockModel& model = rock_library()[static_cast<std::size_t>(out.variant)];
    out.x = x;
    out.z = z;
    out.y = -D - (model.top + model.bottom) * out.vscale * 0.4 + model.bottom * out.vscale;
    // The horizontal part of the normal points downhill. A quarter turn from it lays the model's x
    // axis along the slope, give or take 0.25 radians: ground falling east gives a yaw near pi,
    // which is south.
    out.yaw = kHalfPi + std::atan2(ground.normal_e, ground.normal_n) + (hash(i, j, 107) - 0.5) * 0.5;
    out.variation = static_cast<float>(hash(i, j, 108));
    return true;
}

std::vector<Rock> rocks_in_rect(const WorldPatch& patch, const Terrain& terrain, double x, double z, double lo,
                                double hi, double min_size) {
    std::vector<Rock> rocks;
    if (!std::isfinite(x) || !std::isfinite(z) || !std::isfinite(lo) || !std::isfinite(hi) || std::isnan(min_size))
        return rocks;
    if (!(hi > lo)) return rocks;  // an empty ring
    // 64-bit loop indices: a bound pinned at the 32-bit limit cannot overflow.
    Rock r;
    for (std::int64_t j = cell_floor((z - hi - 30) / 10), j1 = cell_floor((z + hi + 30) / 10); j <= j1; ++j)
        for (std::int64_t i = cell_floor((x - hi - 30) / 10), i1 = cell_floor((x + hi + 30) / 10); i <= i1; ++i) {
            r = Rock{};
            if (!large_rock(patch, terrain, static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), r)) continue;
            if (!(2 * r.hscale >= min_size)) continue;
            const double d = std::hypot(r.x - x, r.z - z);
            // The near limit is included and the far one is not, so rings 0 to 100 and 100 to 300
            // share no rock and miss none between them.
            if (lo <= d && d < hi) rocks.push_back(r);
        }
    // Small rocks are less than 6 m wide, so skipping their grid above that size loses nothing.
    if (min_size <= 6)
        for (std::int64_t j = cell_floor((z - hi) / 2.5), j1 = cell_floor((z + hi) / 2.5); j <= j1; ++j)
            for (std::int64_t i = cell_floor((x - hi) / 2.5), i1 = cell_floor((x + hi) / 2.5); i <= i1; ++i) {
                // A cheap test on the cell centre before the terrain is read. A rock lies at most
                // about 1.77 m from its cell's centre, so the 2.5 m slack drops no rock that
                // belongs to the ring.
                const double dc = std::hypot((static_cast<double>(i) + 0.5) * 2.5 - x,
                                             (static_cast<double>(j) + 0.5) * 2.5 - z);
                if (dc > hi + 2.5 || dc < lo - 2.5) continue;
                r = Rock{};
                if (!small_rock(patch, terrain, static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), r)) continue;
                if (!(2 * r.hscale >= min_size)) continue;
                const double d = std::hypot(r.x - x, r.z - z);
                if (lo <= d && d < hi) rocks.push_back(r);
            }
    return rocks;
}

}  // namespace kvo
