#pragma once
// The sample catalog: the sample world's place as a data-source catalog
// with file locations, the way real downloaded data are pointed at, so that
// the server builds its regions from the catalog's sources (data tiles)
// rather than from level data. The build writes it offline with the
// project's own code, beside the level-data sample.
//
// Everything is deterministic (the same bytes on every run for one folder;
// the catalog names the folder's absolute path). Layout of the folder:
// - providers.json: the catalog, an elevation, a land-cover and a vector
//   source, each a file:// location into this folder;
// - elevation/Z/X/Y.png: terrarium elevation tiles, zoom 13 over the nine
//   zoom-12 tiles x 2144..2146, y 1432..1434 (47.34..47.58 N, 8.44..8.70 E,
//   which hold the first region of the place 47.43, 8.56 and the data around
//   it), and zoom 11 over 47.2..47.65 N, 8.2..8.9 E for its far ground;
//   heights are kept to a quarter of a metre;
// - landcover/N45E006.tif: the land-cover classes of the degree, one 8-bit
//   band in deflated 256-pixel tiles at 1/2400 degree, with reduced copies
//   of 1/2, 1/4 and 1/8;
// - tiles/14/X/Y.pbf: vector tiles (Mapbox Vector Tile, the OpenMapTiles
//   layers and fields: transportation, waterway, water, building, poi) of
//   every zoom-14 tile under the nine zoom-12 tiles; a tile without features
//   is an empty file. The level sample's roads, buildings, water and church
//   are here; its ground areas, structures and power line are not (they
//   come from map services, which this catalog does not name).
#include <cstddef>
#include <filesystem>

#include "server/sample/sample_landscape.hpp"

namespace kvo::server::sample {

struct CatalogWritten {
    std::size_t elevation_tiles = 0;
    std::size_t vector_tiles = 0;  // files, the empty ones included
    std::size_t roads = 0;         // road and railway lines of the map
    std::size_t buildings = 0;
    std::size_t bytes = 0;  // of every file written
};

// Writes the catalog folder at `dir` (made absolute), replacing what was
// there: the files are made in a fresh folder beside it, which then takes
// its place. std::runtime_error or std::filesystem::filesystem_error when a
// file cannot be written.
CatalogWritten write_sample_catalog(const std::filesystem::path& dir);

}  // namespace kvo::server::sample
