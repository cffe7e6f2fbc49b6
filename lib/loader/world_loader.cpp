/*
 * Sets up and tears down a world loader, looks up stored height tiles and writes the status line.
 * Construction resolves the cache folders, loads the climate map, moves the catalog's entries into
 * the loader's fields and then starts libcurl; destruction undoes the libcurl part. The other two
 * methods only read state that the loader's other operations fill in.
 */
#include "loader/world_loader.hpp"

#include <charconv>
#include <system_error>

#include <curl/curl.h>

#include "loader/cache_files.hpp"
#include "loader/catalog.hpp"
#include "model/climate_map.hpp"
#include "model/level_data.hpp"

namespace kvo {

WorldLoader::WorldLoader(const std::string& catalog_path, const std::string& source_cache_dir_arg)
    : source_cache_dir(source_cache_dir_arg) {
    hosts_dir = hosts_cache_dir();
    std::error_code ec;
    std::filesystem::create_directories(hosts_dir, ec);  // nothing uses the folder; a failure does not matter
    data_dir = data_cache_dir();
    // The climate and rock rasters live beside the catalog's folder: the
    // catalog is data/maps/providers.json, the rasters data/climate and data/geology.
    climate = ClimateMap::load(std::filesystem::path(catalog_path).parent_path().parent_path().string());

    // Text and lists are moved out of `cat`, so it must not be read for them afterwards.
    Catalog cat = read_catalog(catalog_path);
    mirror_url = std::move(cat.mirror);
    dataset_dates = std::move(cat.dates);
    elevation_source = std::move(cat.elevation);
    landcover_source = std::move(cat.landcover);
    vector_source = std::move(cat.vector);
    buildings_source = std::move(cat.buildings);
    power_source = std::move(cat.power);
    power_sources = std::move(cat.power_sources);
    elevation_encoding = cat.elevation_encoding;

    // Counted inside libcurl: the state ends with the last loader.
    curl_global_init(CURL_GLOBAL_ALL);
}

WorldLoader::~WorldLoader() {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
    // Comes after the handle's cleanup, because an easy handle must not outlive the global state.
    // It pairs with the init that ends the constructor: if an earlier step there throws, neither
    // call runs and libcurl's count stays balanced.
    curl_global_cleanup();
}

const ElevationTile* WorldLoader::height_tile(std::int32_t x, std::int32_t y) const {
    // The pointer refers to the map's own node: inserting other tiles leaves it valid, erasing
    // this one does not.
    const auto it = height_tiles.find(TileXY{x, y});
    return it == height_tiles.end() ? nullptr : &it->second;
}

namespace {

// Locale-independent number text: a host process may run under a locale whose
// decimal mark is a comma.
void put_fixed(std::string& out, double v, int decimals) {
    // The largest double has 309 digits before the point; with sign, point and 5 decimals that is
    // 316 characters, so 400 suffice. On an error nothing is appended.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) out.append(buf, r.ptr);
}

void put_int(std::string& out, std::int64_t v) {
    // The longest value, the lowest 64-bit integer, takes 20 characters, so the result needs no
    // check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::string WorldLoader::summary() const {
    std::string s = "real terrain at ";
    // Five decimals of latitude resolve about 1.1 m; 47.3977 is written as 47.39770.
    put_fixed(s, origin.lat, 5);
    s += ", ";
    put_fixed(s, origin.lon, 5);
    s += ", start ";
    put_fixed(s, reference_height, 0);
    s += " m above sea; centre n ";
    put_fixed(s, centre_north, 0);
    s += " e ";
    put_fixed(s, centre_east, 0);
    s += "; tiles ";
    // The tiles held now, whereas the numbers in brackets are separate counters and need not add
    // up to it.
    put_int(s, static_cast<std::int64_t>(height_tiles.size()));
    s += " (+";
    put_int(s, heights_downloaded);
    s += " downloaded, ";
    put_int(s, heights_failed);
    s += " failed) - ";
    s += elevation_source.name;
    s += "; land cover tiles ";
    put_int(s, cover_tiles);
    s += " (+";
    put_int(s, cover_downloads);
    s += " downloaded); map tiles ";
    put_int(s, static_cast<std::int64_t>(map_tile_store.size()));
    s += " (+";
    put_int(s, map_downloaded);
    s += " downloaded, ";
    put_int(s, map_missing);
    s += " missing), ";
    put_int(s, map_roads);
    s += " roads, ";
    put_int(s, map_buildings);
    s += " buildings (";
    put_int(s, imagery_buildings);
    s += " from imagery)";
    return s;
}

}  // namespace kvo
