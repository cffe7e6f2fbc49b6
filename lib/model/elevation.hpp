#pragma once
// Heights and land cover of a region from any source that answers a latitude
// and longitude: elevation pixel decoding, Web Mercator tile coordinates, the
// bilinear height over 256 by 256 elevation tiles, and the two row-parallel
// grid builders (elevation_patch, fill_cover).
#include <functional>
#include <string_view>
#include <vector>

#include "model/geo.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"

namespace kvo {

enum class ElevationEncoding : int { terrarium = 0, mapbox = 1 };

// Metres of one pixel; encoding 0 is terrarium, any other value mapbox.
double decode_elevation_pixel(int encoding, unsigned char r, unsigned char g, unsigned char b);
// "terrarium" or "mapbox" (exact); std::invalid_argument otherwise.
ElevationEncoding parse_elevation_encoding(std::string_view text);

// Fractional Web Mercator tile coordinates of a point.
void tile_xy(double lat, double lon, unsigned zoom, double& x, double& y);

// An elevation tile: 65536 heights in metres, row 0 north, column 0 west.
using ElevationTile = std::vector<float>;
// Returns the tile (x, y) of the zoom, or null when there is none.
using TileFetch = std::function<const ElevationTile*(int x, int y)>;

// Bilinear height over the pixel centres; NaN when a needed tile is missing
// or has the wrong length, and for zooms beyond 30 (tiles not addressable by
// int). An empty fetch throws std::bad_function_call.
double tile_height(const TileFetch& fetch, unsigned zoom, double lat, double lon);

// The coarsest zoom whose pixels at `lat` measure at most `metres`; max_zoom
// when none does.
int zoom_for_resolution(double lat, double metres, int max_zoom);

// A size by size height grid `step` metres apart centred on (n0, e0), from
// height(lat, lon) in metres above sea level; down = ref - h, 0 where h is not
// finite. Rows run on up to `threads` threads. std::invalid_argument
// "elevation patch: size >= 2, step > 0" for a bad size or step.
TerrainGrid elevation_patch(const GeoPoint& origin, double ref, double n0, double e0, double step, int size,
                            const std::function<double(double, double)>& height, int threads);

// Replaces the patch's cover with one class per height node (size * size
// bytes) from classify(lat, lon); `k` and the other fields stay as they are.
void fill_cover(WorldPatch& patch, const GeoPoint& origin, const std::function<unsigned char(double, double)>& classify,
                int threads);

}  // namespace kvo
