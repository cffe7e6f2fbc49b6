#pragma once
// The sample world: a small level-data directory the build writes offline,
// so that a fresh checkout can serve a real region without any download.
//
// Everything is synthetic and deterministic (the same bytes on every run):
// the place of sample_landscape.hpp.
//
// Layout, all in the degree N47E008 and written with the project's container
// writer:
// - level1/HGT.zmb, level1/CLS.zmb: the whole degree, coarse (8 cells a
//   degree, 64 nodes a cell side), for the far ground;
// - blocks/N47E008/HGT.zmb, CLS.zmb: detail cells (16 a degree, 320 nodes a
//   side) over 47.375..47.5 N, 8.4375..8.6875 E, which holds the first region
//   of the place 47.43, 8.56 with the session origin 47.4, 8.6;
// - blocks/N47E008/WATR, ROAD, BLDG, GRND, STRU, POWR .zmb: the map, one
//   FlatBuffers buffer per layer in a single cell for the degree.
#include <cstddef>
#include <filesystem>

#include "server/sample/sample_landscape.hpp"

namespace kvo::server::sample {

struct Written {
    std::size_t water = 0, roads = 0, buildings = 0, ground_areas = 0, structures = 0, power_lines = 0;
};

// Writes the directory at `dir`, replacing what was there: the files are
// made in a fresh folder beside it, which then takes its place.
// std::runtime_error or std::filesystem::filesystem_error when a file cannot
// be written.
Written write_sample_world(const std::filesystem::path& dir);
// The same with the map given: its ground and map blocks as above.
Written write_sample_world(const std::filesystem::path& dir, const SampleMap& map);

}  // namespace kvo::server::sample
