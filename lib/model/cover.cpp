/*
 * Answers which land cover and climate zone lie at a point of a patch, and fills cover cells that
 * have no class yet. The lookups turn x and z into east and north (north is -z), find the place in
 * the patch's grid and use noise to break up straight cell borders. synth_cover derives altitude,
 * slope and climate for each empty cell and passes them to synth_cover_class, which picks a class
 * from position-based noise and a table of shares per climate.
 */
#include "model/cover.hpp"

#include <algorithm>
#include <cmath>

#include "model/cover_class.hpp"
#include "util/noise.hpp"
#include "util/parallel.hpp"

namespace kvo {

std::uint8_t WorldPatch::cover_at(double x, double z, std::uint8_t* edge) const {
    if (edge) *edge = 0;
    const std::int64_t n = size;
    if (k <= 0 || n <= 1) return 0;
    // The cover grid has k cells per height step, so F cells and F + 1 nodes a side. With size 5,
    // step 10 and k = 2, that is 9 by 9 nodes, 5 apart, reaching 20 to each side of the centre
    // (e0, n0).
    const std::int64_t F = static_cast<std::int64_t>(k) * (n - 1);
    // A side beyond 2^31 cells cannot be held in memory; it also keeps the square from wrapping.
    if (F >= (std::int64_t{1} << 31) ||
        cover.size() != static_cast<std::uint64_t>(F + 1) * static_cast<std::uint64_t>(F + 1))
        return 0;
    if (!std::isfinite(x) || !std::isfinite(z)) return 0;
    const double s = step / k;
    const double half = (n - 1) * step / 2.0;
    std::int64_t row, col;
    double u, v;
    clamped_lattice_cell(x, e0 - half, s, F, col, u);
    clamped_lattice_cell(-z, n0 - half, s, F, row, v);
    const std::size_t w = static_cast<std::size_t>(F + 1);
    const std::size_t at = static_cast<std::size_t>(row) * w + static_cast<std::size_t>(col);
    // Reading the neighbours at +1 and +w requires row and col to be at most F - 1.
    const std::uint8_t cls[4] = {cover[at], cover[at + 1], cover[at + w], cover[at + w + 1]};
    // Corners that agree need no noise, and edge keeps the 0 set on entry.
    if (cls[0] == cls[1] && cls[0] == cls[2] && cls[0] == cls[3]) return cls[0];
    // Bilinear weights of the four corners, which add up to 1.
    const double wt[4] = {(1 - u) * (1 - v), u * (1 - v), (1 - u) * v, u * v};
    double best_score = 0.0;
    std::uint8_t best = cls[0];
    for (int c = 0; c < 4; ++c) {
        const std::uint8_t X = cls[c];
        double support = 0.0;
        for (int o = 0; o < 4; ++o)
            if (cls[o] == X) support += wt[o];
        // The noise is seeded by class, so corners of the same class get the same score. For noise
        // in 0..1 the added term stays within ±0.225, so of two classes the one with support above
        // 0.725 wins regardless of noise.
        const double score = support + (0.35 * value_noise(x / 3.3, z / 3.3, X + 131u) +
                                        0.65 * value_noise(x / 9, z / 9, X + 31u) - 0.5) *
                                           0.45;
        // The first corner is taken unconditionally because its score can be negative, below the
        // initial 0.0.
        if (c == 0 || score > best_score) {
            best_score = score;
            best = X;
        }
    }
    if (edge) {
        int trees = 0;
        for (std::uint8_t c : cls) trees += cover_class::tree_cover(c) ? 1 : 0;
        // The edge flag marks a mix of tree and other corners, whichever class wins.
        if (trees >= 1 && trees <= 3) *edge = 1;
    }
    return best;
}

std::uint8_t WorldPatch::zone_at(double x, double z) const {
    const std::int64_t n = size;
    // Zones lie on every 16th height node, so size must be a multiple of 16 plus 1: 257 gives Z =
    // 16 and 17 by 17 zones.
    if (n <= 1 || (n - 1) % 16 != 0) return 0;
    const std::int64_t Z = (n - 1) / 16;
    if (zones.size() != static_cast<std::uint64_t>(Z + 1) * static_cast<std::uint64_t>(Z + 1)) return 0;
    if (!std::isfinite(x) || !std::isfinite(z)) return 0;
    const double p = value_noise(x / 1100, z / 1100, 125);
    const double q = value_noise(x / 1100, z / 1100, 126);
    // Shifts the sample point by up to 450 each way, for noise in 0..1, so that zone borders
    // wander instead of following the coarse grid.
    const double east = x + (p - 0.5) * 900;
    const double north = -(z + (q - 0.5) * 900);
    const double half = (n - 1) * step / 2.0;
    const double s = 16 * step;
    const std::int64_t row = nearest_lattice_line(north, n0 - half, s, Z);
    const std::int64_t col = nearest_lattice_line(east, e0 - half, s, Z);
    return zones[static_cast<std::size_t>(row * (Z + 1) + col)];
}

// The low five bits hold the climate class; zone_at returns the upper bits as well. For example,
// 0x2e gives 14.
std::uint8_t WorldPatch::koppen_at(double x, double z) const { return zone_at(x, z) & 0x1f; }

double cover_value_noise(double x, double y, std::uint32_t seed) {
    // The lattice of value_noise64, with the seed in the upper half of the word.
    return detail::lattice_noise64(x, y, static_cast<std::uint64_t>(seed) << 32);
}

double cover_noise(double east, double north, std::uint32_t seed) {
    const double a = cover_value_noise(east / 2400, north / 2400, seed);
    const double b = cover_value_noise(east / 800, north / 800, seed + 1);
    const double c = cover_value_noise(east / 270, north / 270, seed + 2);
    const double s = 0.55 * a + 0.3 * b + 0.15 * c - 0.5;
    // 0.18384776310850237 = 0.13 · √2: the normal distribution of deviation 0.13,
    // which spreads the sum evenly over 0..1.
    const double r = (std::erf(s / 0.18384776310850237) + 1) / 2;
    return std::clamp(r, 0.0, 0.999999);
}

namespace {

struct CoverShare {
    std::uint8_t cls;
    float share;
};
struct CoverMix {
    CoverShare pairs[5];
    int count;
};

// The shares of each mix add up to 1, with the largest first, since synth_cover_class falls back
// to the first pair. The count must match the pairs listed. Codes outside 1..30 give plain grass.
const CoverMix& climate_mix(int koppen) {
    using namespace cover_class;
    static const CoverMix af{{{trees, 0.86f}, {grass, 0.08f}, {wetland, 0.06f}}, 3};
    static const CoverMix am{{{trees, 0.72f}, {grass, 0.14f}, {cropland, 0.10f}, {wetland, 0.04f}}, 4};
    static const CoverMix aw{{{grass, 0.38f}, {shrubs, 0.26f}, {trees, 0.24f}, {cropland, 0.12f}}, 4};
    static const CoverMix bwh{{{bare, 0.92f}, {shrubs, 0.06f}, {grass, 0.02f}}, 3};
    static const CoverMix bwk{{{bare, 0.74f}, {shrubs, 0.18f}, {grass, 0.08f}}, 3};
    static const CoverMix bsh{{{grass, 0.45f}, {shrubs, 0.32f}, {bare, 0.15f}, {cropland, 0.08f}}, 4};
    static const CoverMix bsk{{{grass, 0.55f}, {shrubs, 0.18f}, {cropland, 0.17f}, {bare, 0.10f}}, 4};
    static const CoverMix cs{{{shrubs, 0.30f}, {cropland, 0.27f}, {trees, 0.23f}, {grass, 0.20f}}, 4};
    static const CoverMix cw{{{trees, 0.36f}, {cropland, 0.34f}, {grass, 0.30f}}, 3};
    static const CoverMix cfa{{{trees, 0.42f}, {cropland, 0.38f}, {grass, 0.20f}}, 3};
    static const CoverMix cfb{{{cropland, 0.40f}, {trees, 0.32f}, {grass, 0.28f}}, 3};
    static const CoverMix cfc{{{grass, 0.52f}, {moss, 0.22f}, {trees, 0.12f}, {wetland, 0.08f}, {bare, 0.06f}}, 5};
    static const CoverMix dwarm{{{trees, 0.44f}, {cropland, 0.36f}, {grass, 0.20f}}, 3};
    static const CoverMix dcold{{{trees, 0.76f}, {wetland, 0.10f}, {grass, 0.10f}, {moss, 0.04f}}, 4};
    static const CoverMix et{{{moss, 0.46f}, {grass, 0.26f}, {bare, 0.20f}, {wetland, 0.08f}}, 4};
    static const CoverMix ef{{{snow, 0.90f}, {bare, 0.10f}}, 2};
    static const CoverMix other{{{grass, 1.0f}}, 1};
    switch (koppen) {
        case 1: return af;
        case 2: return am;
        case 3: return aw;
        case 4: return bwh;
        case 5: return bwk;
        case 6: return bsh;
        case 7: return bsk;
        case 8:
        case 9:
        case 10: return cs;
        case 11:
        case 12:
        case 13: return cw;
        case 14: return cfa;
        case 15: return cfb;
        case 16: return cfc;
        case 17:
        case 18:
        case 21:
        case 22:
        case 25:
        case 26: return dwarm;
        case 19:
        case 20:
        case 23:
        case 24:
        case 27:
        case 28: return dcold;
        case 29: return et;
        case 30: return ef;
        default: return other;
    }
}

}  // namespace

std::uint8_t synth_cover_class(double lat, double lon, double altitude, double slope, int koppen) {
    const double east = lon * kGlobalMetresPerDegreeLon * std::cos(lat * (kPiShort / 180.0));
    const double north = lat * kGlobalMetresPerDegreeLat;
    const double f = cover_value_noise(east / 1500, north / 1500, 71);
    const double g = cover_value_noise(east / 1100, north / 1100, 72);
    if (slope > 0.75) return cover_class::bare;
    // Tree line: 3800 up to 20 degrees of latitude, then 75 lower per degree, so 1925 at 45
    // degrees, and 0 from about 71 degrees on. Noise in 0..1 moves it by up to 150 either way.
    const double T = std::clamp(3800 - (std::fabs(lat) - 20) * 75, 0.0, 3800.0) + (f - 0.5) * 300;
    if (altitude > T + 900 + (g - 0.5) * 300) return slope > 0.6 ? cover_class::bare : cover_class::snow;
    if (altitude > T) {
        const double r = cover_noise(east, north, 80);
        // The bare share grows with height above the tree line: 0.08 up to T + 300, and 0.355 at T
        // + 750. Moss then takes a part of what remains, and grass the rest.
        const double t = 0.08 + 0.55 * std::clamp((altitude - T - 300) / 900, 0.0, 1.0);
        if (r < t) return cover_class::bare;
        if (r < t + (1 - t) * (std::fabs(lat) > 50 ? 0.35 : 0.1)) return cover_class::moss;
        return cover_class::grass;
    }
    const double m = cover_noise(east, north, 90);
    const CoverMix& mix = climate_mix(koppen);
    double run = 0.0;
    int chosen = -1;
    for (int p = 0; p < mix.count; ++p) {
        if (p > 0 && !(mix.pairs[p].share > 0)) continue;
        // Picks the class whose running share first exceeds m. For climate 14 and m = 0.5, trees
        // reach 0.42 and cropland 0.80, so cropland is chosen.
        run += mix.pairs[p].share;
        if (run > m) {
            chosen = p;
            break;
        }
    }
    // Reached when no running sum exceeds m, as with a NaN from non-finite coordinates.
    if (chosen < 0) return mix.pairs[0].cls;
    const std::uint8_t c = mix.pairs[chosen].cls;
    if (c == cover_class::trees) {
        if (altitude <= T - 200) return cover_class::trees;
        // Trees thin out over the last 200 below the tree line: at T - 50 the threshold for grass
        // is 0.75.
        return cover_noise(east, north, 95) < (altitude - T + 200) / 200 ? cover_class::grass : cover_class::trees;
    }
    if (c == cover_class::cropland && slope > 0.15) return cover_class::grass;
    if (c == cover_class::wetland && slope > 0.05) return cover_class::grass;
    return c;
}

void synth_cover(WorldPatch& region, const GeoPoint& origin, double reference, const ClimateMap& climate,
                 int threads) {
    const std::int64_t n = region.size;
    if (n <= 2) return;
    const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    if (region.down.size() != cells) return;  // no height per node to derive altitude and slope from
    // A grid of another size is discarded and refilled entirely; in one of the right size, classes
    // already set are kept. cover_at accepts this n by n grid only when k is 1.
    if (region.cover.size() != cells) region.cover.assign(cells, cover_class::none);
    const double step = region.step;
    const double half = (n - 1) * step / 2.0;
    const double lon_scale = kMetresPerDegree * std::cos(origin.lat * kPi / 180.0);
    const std::vector<double>& down = region.down;
    // Taken after the assign above, which may reallocate the grid.
    std::uint8_t* cover = region.cover.data();
    const std::size_t w = static_cast<std::size_t>(n);
    // Each call writes only its own row of cover and reads neighbours from down alone, so rows can
    // run in parallel in any order.
    parallel_rows(static_cast<int>(n), threads, [&](int i) {
        const std::size_t r = static_cast<std::size_t>(i);
        // Neighbours are clamped at the border: inner nodes use a difference over two steps,
        // border nodes over one. The divisor is never zero, as n is at least 3.
        const std::size_t r0 = i > 0 ? r - 1 : r, r1 = r + 1 < w ? r + 1 : r;
        const double lat = origin.lat + (region.n0 - half + i * step) / kMetresPerDegree;
        for (std::size_t j = 0; j < w; ++j) {
            if (cover[r * w + j] != cover_class::none) continue;
            const std::size_t c0 = j > 0 ? j - 1 : j, c1 = j + 1 < w ? j + 1 : j;
            const double gn = (down[r1 * w + j] - down[r0 * w + j]) / (static_cast<double>(r1 - r0) * step);
            const double ge = (down[r * w + c1] - down[r * w + c0]) / (static_cast<double>(c1 - c0) * step);
            const double slope = std::sqrt(gn * gn + ge * ge);
            const double lon = origin.lon + (region.e0 - half + static_cast<double>(j) * step) / lon_scale;
            const int koppen = climate.class_at(lat, lon);
            // Heights are stored as depth below the reference, hence the subtraction.
            cover[r * w + j] = synth_cover_class(lat, lon, reference - down[r * w + j], slope, koppen);
        }
    });
}

}  // namespace kvo
