/*
 * Turns positions in metres around an origin into latitudes and longitudes, and asks a caller's
 * function for a height or a cover class at each. The two grid builders share node_degrees, so a
 * cover byte and a height with the same centre, step and size belong to the same point.
 * tile_height can serve as the height source: it finds the four pixels around a point, fetches
 * their tiles and blends them. Its NaN for an unknown height becomes 0 in elevation_patch. Nothing
 * is kept between calls.
 */
#include "model/elevation.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "model/cover_class.hpp"
#include "util/parallel.hpp"

namespace kvo {

namespace {

// Here asinh(tan(lat)) is about pi, so the tile y reaches the map's edge, 0 or n. Closer to a pole
// it would run off the map.
constexpr double kMercatorLat = 85.0511;

// NaN stays NaN, so a bad point cannot turn into the Mercator edge.
double clamp_lat(double lat) { return std::isnan(lat) ? lat : std::min(kMercatorLat, std::max(-kMercatorLat, lat)); }

// The latitudes of the node rows and the longitudes of the node columns; the
// cosine is the origin's for every node.
void node_degrees(const GeoPoint& origin, double n0, double e0, double step, int size, std::vector<double>& lats,
                  std::vector<double>& lons) {
    // Half the grid's extent, so the nodes lie evenly about the centre: size 3 and step 10 give
    // offsets -10, 0 and 10.
    const double half = (size - 1) * 0.5 * step;
    // Metres per degree of longitude at the origin. Holding it fixed makes longitude independent
    // of the row, so two lists of `size` values describe all size * size nodes.
    const double lon_scale = 111319.49 * std::cos(origin.lat * kPi / 180);
    lats.resize(static_cast<std::size_t>(size));
    lons.resize(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        const double n = n0 - half + i * step;
        lats[static_cast<std::size_t>(i)] = origin.lat + n / 111319.49;
    }
    for (int j = 0; j < size; ++j) {
        const double e = e0 - half + j * step;
        lons[static_cast<std::size_t>(j)] = origin.lon + e / lon_scale;
    }
}

}  // namespace

double decode_elevation_pixel(int encoding, unsigned char r, unsigned char g, unsigned char b) {
    // For example (128, 0, 0) gives 32768 - 32768 = 0 m; blue adds steps of 1/256 m.
    if (encoding == 0) return (r * 256.0 + g) + b / 256.0 - 32768.0;
    // For example (1, 134, 160) gives 0.1 * 100000 - 10000 = 0 m, in steps of 0.1 m.
    return 0.1 * (r * 65536.0 + g * 256.0 + b) - 10000.0;
}

ElevationEncoding parse_elevation_encoding(std::string_view text) {
    if (text == "terrarium") return ElevationEncoding::terrarium;
    if (text == "mapbox") return ElevationEncoding::mapbox;
    throw std::invalid_argument("unknown elevation encoding '" + std::string(text) + "' (terrarium, mapbox)");
}

void tile_xy(double lat, double lon, unsigned zoom, double& x, double& y) {
    // The cap keeps the power of two finite and the cast within int.
    const double n = std::ldexp(1.0, static_cast<int>(std::min(zoom, 1000u)));
    x = (lon + 180) / 360 * n;
    const double phi = clamp_lat(lat);
    // y grows southwards: 0 at the northern edge, n / 2 at the equator.
    y = (1 - std::asinh(std::tan(phi * kPi / 180)) / kPi) * 0.5 * n;
}

double tile_height(const TileFetch& fetch, unsigned zoom, double lat, double lon) {
    // Checked first, so an empty fetch throws even where the zoom or the point would have given
    // NaN without a fetch.
    if (!fetch) throw std::bad_function_call();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (zoom > 30) return kNaN;
    const double n = std::ldexp(1.0, static_cast<int>(zoom));
    // Pixels around the world; at zoom 30 this is 2^38, hence the 64-bit type.
    const std::int64_t W = static_cast<std::int64_t>(n) * 256;
    const double phi = clamp_lat(lat);
    // The half pixel moves whole numbers onto pixel centres, where the stored heights apply.
    const double px = (lon + 180) / 360 * n * 256 - 0.5;
    const double py = (1 - std::asinh(std::tan(phi * kPi / 180)) / kPi) * 0.5 * n * 256 - 0.5;
    // A non-finite or absurd point has no pixels (and must not reach an integer).
    if (!(std::fabs(px) < 1e15 && std::fabs(py) < 1e15)) return kNaN;
    // floor, not a cast, because the position can be negative: at longitude -180 px is -0.5, which
    // must give pixel -1 and fraction 0.5.
    const double fx0 = std::floor(px), fy0 = std::floor(py);
    const auto x0 = static_cast<std::int64_t>(fx0), y0 = static_cast<std::int64_t>(fy0);
    const double fx = px - fx0, fy = py - fy0;
    // Columns continue across the date line, so -1 becomes W - 1; rows end at the map's edges and
    // repeat the last one.
    auto wrap = [W](std::int64_t x) { return ((x % W) + W) % W; };
    auto clampy = [W](std::int64_t y) { return std::min(W - 1, std::max<std::int64_t>(0, y)); };
    const std::int64_t xA = wrap(x0), xB = wrap(x0 + 1), yA = clampy(y0), yB = clampy(y0 + 1);
    auto pixel = [&](std::int64_t x, std::int64_t y) -> double {
        const ElevationTile* t = fetch(static_cast<int>(x / 256), static_cast<int>(y / 256));
        if (!t || t->size() != 65536) return kNaN;
        // The height is copied out before the next fetch, so a tile pointer is not used after a
        // later call to fetch.
        return (*t)[static_cast<std::size_t>((y % 256) * 256 + (x % 256))];
    };
    const double v00 = pixel(xA, yA), v10 = pixel(xB, yA), v01 = pixel(xA, yB), v11 = pixel(xB, yB);
    // A NaN pixel makes the sum NaN even at weight 0, so all four pixels must be present.
    return (1 - fx) * (1 - fy) * v00 + fx * (1 - fy) * v10 + (1 - fx) * fy * v01 + fx * fy * v11;
}

int zoom_for_resolution(double lat, double metres, int max_zoom) {
    const double c = std::cos(lat * kPi / 180);
    // At latitude 60 and 1 m, zoom 16 has pixels of about 1.19 m and zoom 17 of about 0.60 m, so
    // 17 is returned. A NaN argument fails each comparison and ends at max_zoom.
    for (int z = 0; z <= max_zoom; ++z) {
        // 156543.03392804097 m: one pixel of a 256-pixel zoom 0 tile at the equator (2π · 6378137 / 256).
        if (metres >= c * 156543.03392804097 / std::ldexp(1.0, std::min(z, 1000))) return z;
    }
    return max_zoom;
}

TerrainGrid elevation_patch(const GeoPoint& origin, double ref, double n0, double e0, double step, int size,
                            const std::function<double(double, double)>& height, int threads) {
    // The negated form also rejects a NaN step.
    if (!(size > 1 && step > 0)) throw std::invalid_argument("elevation patch: size >= 2, step > 0");
    TerrainGrid g;
    g.n0 = n0;
    g.e0 = e0;
    g.step = step;
    g.size = size;
    const auto n = static_cast<std::size_t>(size);
    g.down.assign(n * n, 0.0);
    std::vector<double> lats, lons;
    node_degrees(origin, n0, e0, step, size, lats, lons);
    double* down = g.down.data();
    // Each row writes only its own slice of the grid, so rows need no lock; `height` must stand
    // being called from several threads at once.
    parallel_rows(size, threads, [&](int i) {
        const double lat = lats[static_cast<std::size_t>(i)];
        double* row = down + static_cast<std::size_t>(i) * n;
        for (std::size_t j = 0; j < n; ++j) {
            const double h = height(lat, lons[j]);
            // Down is positive below the reference: h = 120 with ref = 100 stores -20.
            row[j] = std::isfinite(h) ? -(h - ref) : 0.0;
        }
    });
    return g;
}

void fill_cover(WorldPatch& patch, const GeoPoint& origin, const std::function<unsigned char(double, double)>& classify,
                int threads) {
    const int size = patch.size;
    // Must come before the cast to size_t, which would turn a negative size into a huge one.
    if (size < 1) {
        patch.cover.clear();
        return;
    }
    const auto n = static_cast<std::size_t>(size);
    patch.cover.assign(n * n, cover_class::none);
    std::vector<double> lats, lons;
    node_degrees(origin, patch.n0, patch.e0, patch.step, size, lats, lons);
    std::uint8_t* cover = patch.cover.data();
    // As in elevation_patch, rows write disjoint slices and `classify` may run on several threads
    // at once.
    parallel_rows(size, threads, [&](int i) {
        const double lat = lats[static_cast<std::size_t>(i)];
        std::uint8_t* row = cover + static_cast<std::size_t>(i) * n;
        for (std::size_t j = 0; j < n; ++j) row[j] = classify(lat, lons[j]);
    });
}

}  // namespace kvo
