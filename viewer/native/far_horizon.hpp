#pragma once
// The far horizon: a coarse square grid of ground heights, land cover,
// climate zones and built-up bytes around a point, read straight from the
// level files on disk (no host, no world thread). Opened level data are kept
// in a process-wide cache keyed by the directory text, so repeated calls for
// one directory open and index its files once; forget_levels empties it.
//
// Threads: any number of calls may run at once, for one directory or several.
// The cache's mutex is held to look up an entry and, on a first call for a
// directory, while its level data are opened (so concurrent first calls wait
// for each other); the ground and the built-up layer are built outside it on
// worker threads that read the shared level data. Level data still in use by
// a running call outlive forget_levels until that call returns.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/level_data.hpp"

namespace kvo {

// Node (a, b) lies n0 + a*step metres north and e0 + b*step metres east of the
// geographic origin; every grid is row-major, row = north index from the
// southern edge, column = east index.
struct HorizonGrid {
    double n0 = 0.0;
    double e0 = 0.0;
    double step = 0.0;
    std::int32_t size = 0;
    std::vector<float> heights;         // size * size, metres below the origin's altitude
    std::vector<std::uint8_t> cover;    // land-cover class per node
    std::vector<std::uint8_t> climate;  // zone codes per climate cell; empty without a climate map
    std::int32_t climate_size = 0;      // climate cells a side: (size - 1) / climate_every + 1
    std::int32_t climate_every = 0;     // nodes per climate cell
    // Only when the level data hold built-up (FARB) cells: per node the mean
    // built share of 16 sub-samples (0..255), the code c of the share-weighted
    // mean height 600 * (c / 255)^2 m (0: nothing built there, 1 at least for
    // a node the cells cover) and the largest third byte met.
    std::optional<std::vector<std::uint8_t>> built;
};

// Largest grid side the horizon builds.
inline constexpr std::int32_t kHorizonMaxSize = 4097;

// The grid of size x size nodes, step metres apart, centred n_c metres north
// and e_c metres east of the origin (lat, lon; heights below alt). A local
// offset becomes lat + north / 111319.49 and lon + east / (cos(lat) *
// 111319.49). Climate zones come from the process-wide climate map of the data
// directory two folders above the catalog file `providers`; a map without
// cells gives no climate codes.
//
// None (the scripts' empty Dictionary) when the directory holds no level
// data, size is outside 2 .. 4097, climate_every is below 1, a number is not
// finite, the centre lies farther than 1e8 m from the origin, or the ground
// builder refuses the grid (a step that is not above 0). Throws only what
// opening the level data or allocating throws.
std::optional<HorizonGrid> horizon_build(const std::string& levels_dir, const std::string& providers, double lat,
                                         double lon, double alt, double n_c, double e_c, double step,
                                         std::int32_t size, std::int32_t climate_every, int threads = 4);

// Empties the cache of opened level data; the next call for a directory opens it afresh.
void forget_levels();

namespace horizon_detail {

// The cached level data of a directory, opened (under the cache's mutex) when
// absent.
std::shared_ptr<const LevelData> cached_levels(const std::string& levels_dir);

// How many level data objects the cache has opened since the process began.
std::uint64_t levels_opened();

}  // namespace horizon_detail

}  // namespace kvo
