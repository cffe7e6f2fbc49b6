#pragma once
// The world loader: gathers the world data around one geographic place and
// assembles world regions from it. It reads the data-source catalog once, at
// construction, and keeps the state of every source: stores of tiles already
// read, transfer counters and the one transfer handle all its reads go through.
//
// Threads: a loader has no thread and no lock of its own and belongs to the
// thread of its owner; nothing else may touch it. Workers it starts (row
// threads, the structures thread of the map stages, the workers that deflate
// made data tiles) are joined before the call that started them returns. Two loaders share nothing in memory but the
// process-wide climate map and immutable level data; on disk they share the
// cache and data directories, whose files appear only by a rename.
//
// Failures: source operations never throw for a failed source; they write
// their message into the error text the caller passes in (in and out) and go
// on with what they have. Faults raised by the builders they call (bad
// arguments, exhausted memory, damaged level data) pass through unchanged.
//
// Frames: every region lies in the local frame of `origin` (metres north and
// east, heights in metres below `reference_height`).
//
// The operations are spread over several source files of this folder, one per
// topic: the object and its status (world_loader.cpp), the catalog, fetch and
// the network gate, cache paths, region build, level-data map, far ground,
// building packs and outlines, map-service queries, elevation tiles, land
// cover, vector map tiles, data tiles and tile making, mirror, credits and
// prefetch.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "map/map_extras.hpp"
#include "map/vector_tile.hpp"
#include "model/data_tile.hpp"
#include "model/elevation.hpp"
#include "model/geo.hpp"
#include "model/geotiff.hpp"
#include "model/manifest.hpp"
#include "model/power_way.hpp"
#include "model/session_env.hpp"
#include "model/tile_layers.hpp"
#include "model/world_patch.hpp"
#include "util/stage_timer.hpp"

namespace kvo {

class LevelData;
struct ClimateMap;
struct VectorMap;
// The far ground record; defined with the far-ground builder.
struct FarGround;

// The point `north` and `east` metres from the origin, in degrees; its height
// is the origin's ground height. The cosine is always the origin latitude's.
inline GeoPoint geo_offset(const GeoPoint& origin, double north, double east) {
    return local_to_geo(origin, north, east, origin.height);
}

class WorldLoader {
public:
    // One entry of the data-source catalog.
    struct Provider {
        std::string id;  // names the entry's cache folder; empty: no source
        std::string name;
        std::string url;
        std::string attribution;
        std::string terms;
        // "encoding" of an elevation entry, "tilejson" of a vector entry;
        // empty in the other sections.
        std::string extra;
        // "max_zoom" of an elevation entry, "zoom" of a vector entry; 0 in
        // the other sections, 15 in a default entry.
        std::int32_t zoom = 15;
        bool needs_key = false;

        friend bool operator==(const Provider&, const Provider&) = default;
    };

    // One decoded data tile; shared as a pointer to const once made.
    struct TileData {
        world_data::TileKey key;
        // Absent when the tile has no "HGT " section, so a tile without heights
        // is never taken for one holding heights at the default zoom.
        std::optional<world_data::HeightsLayer> heights;
        std::vector<CoverWindow> cover;                  // "CLS "
        world_data::VectorLayer vector;                  // "MVT ": map pieces
        std::vector<world_data::BuildingCell> buildings;  // "BLDG"
        std::vector<world_data::QueryCell> power;        // "POWR": stored replies
        std::vector<world_data::QueryCell> landmarks;    // "LMRK": stored replies
        bool complete = false;
        std::int64_t loaded = 0;  // steady clock, nanoseconds, when the record was made
    };

    // One land-cover GeoTIFF file of the archive, by its 3-degree cell name.
    struct CoverFile {
        bool given_up = false;  // missing or unusable: skipped for good
        bool open = false;      // the head has been read into `tiff`
        GeoTiff tiff;
        std::map<std::int32_t, std::vector<std::uint8_t>> tiles;  // tile number -> pixels
    };
    using CoverFiles = std::map<std::string, CoverFile>;

    // (column, row) of a Web Mercator tile.
    using TileXY = std::pair<std::int32_t, std::int32_t>;
    // (zoom, column, row) of a map tile, the column wrapped.
    using TileZXY = std::array<std::int32_t, 3>;
    // The map box of a region: south, north, west, east.
    using MapBox = std::array<double, 4>;
    // The map tiles that recent map reads of one region lacked, each with
    // the number of that region's reads in a row that lacked it.
    struct MapMisses {
        MapBox box{};
        std::map<TileZXY, std::int32_t> tiles;
    };

    // Stage text and fraction (0..1, or -1 when only asking whether to go on);
    // answering false asks the running operation to stop.
    using Progress = std::function<bool(const char* stage, double fraction)>;
    // Takes or rejects one map-service reply text.
    using ReplyAccept = std::function<bool(const std::string& reply)>;
    using StageTimer = kvo::StageTimer;

    // Reads the catalog at `catalog_path`; `source_cache_dir` is the folder of
    // the per-source caches (the service passes elevation_cache_dir()). Never
    // fails: a missing or faulty catalog leaves the affected sources empty.
    // Creates the "hosts" folder of the cache directory (failure ignored).
    WorldLoader(const std::string& catalog_path, const std::string& source_cache_dir);
    // Frees the transfer handle, when one was made, and releases libcurl's
    // global state once.
    ~WorldLoader();
    WorldLoader(const WorldLoader&) = delete;
    WorldLoader& operator=(const WorldLoader&) = delete;

    // ---- Session and regions ----

    // Sets the origin at the place and builds the first region around the
    // spawn offset. Absent only on the tile path when the place has no height,
    // with "no data at the start point" unless a source wrote an error first.
    std::optional<WorldPatch> place(double lat, double lon, std::string& io_error, double spawn_north,
                                    double spawn_east);
    // Builds the region whose lattice centre is nearest to the point.
    WorldPatch load(double north, double east, std::string& io_error);
    // Assembles the region centred at (centre_north, centre_east).
    WorldPatch build(double centre_north, double centre_east, std::string& io_error);
    // True while some map tile the last map read lacked has reached its own
    // retry time and no more than 3 reads of that region in a row have lacked
    // it: the owner then rebuilds its regions. A source that lacks tiles for
    // good so costs three rebuilds of a region, not one every turn.
    bool refresh_due() const;
    // One status line: origin, start height, centre and the tile counters.
    // Numbers are written the same under every locale.
    std::string summary() const;

    // Burns the map read from the level data around (north, east) into the region.
    void add_level_water(WorldPatch& region, double north, double east) const;

    // ---- Far ground ----

    // The far ground of 12 by 12 far chunks from far chunk (i0, j0); absent
    // when it could not be built or was cancelled.
    std::optional<FarGround> far_ground(std::int32_t i0, std::int32_t j0, std::string& io_error);
    FarGround far_from_levels(std::int32_t i0, std::int32_t j0, std::string& io_error) const;

    // ---- Fetch ----

    // Reads one location into `out_body` (replaced, never appended to). Only
    // file locations pass the network gate. When `within` is not empty the
    // location was named by a data file and must resolve to a path inside
    // that folder. On failure `io_error` holds the reason; on success it is
    // left untouched. `out_missing` tells whether the source reported the
    // location as absent. Never throws for a failed transfer.
    bool fetch(const std::string& location, const std::string& range, std::string& out_body, bool& out_missing,
               std::string& io_error, int timeout_seconds, const std::filesystem::path& within = {});
    // The same for a caller that does not ask whether the location was absent.
    bool fetch(const std::string& location, const std::string& range, std::string& out_body,
               std::string& io_error, int timeout_seconds, const std::filesystem::path& within = {}) {
        bool missing = false;
        return fetch(location, range, out_body, missing, io_error, timeout_seconds, within);
    }
    // libcurl's transfer-progress callback; `loader` is the WorldLoader.
    static int transfer_progress(void* loader, std::int64_t download_total, std::int64_t download_now,
                                 std::int64_t upload_total, std::int64_t upload_now);

    // ---- Cache paths (create nothing) ----

    // source cache / elevation id / z / x / y.png
    std::filesystem::path elevation_tile_path(std::int32_t z, std::int32_t x, std::int32_t y) const;
    // source cache / vector id / z / x / y.pbf
    std::filesystem::path vector_tile_path(std::int32_t z, std::int32_t x, std::int32_t y) const;
    // source cache / buildings id / quadkey of level 9 .pack
    std::filesystem::path pack_path(std::int32_t x, std::int32_t y) const;

    // ---- Building outlines ----

    // Makes every missing building pack of the box; reports nothing.
    void download_buildings(double south, double north, double west, double east);
    // The outlines of the box held by the loaded data tiles.
    std::vector<RawBuilding> region_buildings(double south, double north, double west, double east) const;

    // ---- Map-service queries ----

    std::vector<PowerWay> power_ways(double south, double north, double west, double east, bool prefetch);
    MapExtras extras(double south, double north, double west, double east, bool prefetch);
    std::vector<std::string> query_replies(const std::string& layer, const std::string& query,
                                           int timeout_seconds, const ReplyAccept& accept, double south,
                                           double north, double west, double east, bool prefetch);
    std::vector<world_data::QueryCell> query_cells(const std::string& layer, const std::string& query,
                                                   int timeout_seconds, const ReplyAccept& accept,
                                                   double south, double north, double west, double east,
                                                   bool prefetch);

    // ---- Elevation tiles ----

    bool elevation_tile(std::int32_t z, std::int32_t x, std::int32_t y, std::vector<std::uint32_t>& out_packed,
                        bool& out_missing, std::string& io_error);
    bool load_height_tile(std::int32_t z, std::int32_t x, std::int32_t y, std::string& io_error);
    bool load_height_tiles(std::int32_t z, double south, double north, double west, double east,
                           std::string& io_error);
    void load_heights(double north, double east, std::string& io_error);
    // The height tile stored under (x, y) at the height zoom, or null.
    const ElevationTile* height_tile(std::int32_t x, std::int32_t y) const;

    // ---- Land cover ----

    void land_cover(CoverFiles& files, std::int32_t reduced, double south, double north, double west,
                    double east, std::string& io_error);
    void land_cover_box(double south, double north, double west, double east, std::string& io_error);
    std::vector<CoverWindow> cover_windows(const CoverFiles& files, double south, double north, double west,
                                           double east) const;
    std::uint8_t cover_class_at(double lat, double lon) const;

    // ---- Vector map tiles ----

    // One tile from the cache or the source. A tile whose read failed is not
    // asked of the source again for 60 s; the other tiles are read meanwhile.
    // Errors name the tile: "map: tile Z/X/Y: " and the reason.
    bool map_tile(std::int32_t z, std::int32_t x, std::int32_t y, std::string& out_bytes, std::string& io_error);
    // The map of the box from the map pieces of the loaded data tiles. A map
    // naming none of the layers the map stages read is reported once, in the
    // error text and on standard error.
    // A map of a box whose pieces are all empty or absent, none of whose tile
    // files exist in the source's folder, is reported once per region: "map:
    // none of the N tiles of the region at n N e E exist in FOLDER". A map
    // whose layers are read but whose features hold none of the keys the
    // stages read is reported like a map of another schema. Messages go into
    // the error text with add_error and on standard error.
    bool map_tiles(double south, double north, double west, double east, VectorMap& map, std::string& io_error);
    // The template of the vector tiles: the one in use, else the one the
    // catalog names (through its TileJSON document when it has one).
    std::string known_tile_template();

    // ---- Data tiles ----

    world_data::DataTile make_tile(const world_data::TileKey& key, bool prefetching, bool& out_complete,
                                   std::string& io_error);
    world_data::DataTile make_far_tile(const world_data::TileKey& key, bool& out_complete, std::string& io_error);
    void load_tiles(double south, double north, double west, double east, std::string& io_error);
    std::shared_ptr<const TileData> load_tile(const world_data::TileKey& key, bool prefetching,
                                              std::string& io_error);
    std::optional<world_data::DataTile> get_tile(const world_data::TileKey& key, bool prefetching, bool recheck,
                                                 bool& out_complete, std::string& io_error);
    std::filesystem::path tile_path(const world_data::TileKey& key, bool partial) const;
    // False for a region tile without the map pieces the catalog names: no
    // "MVT " section, or one of another zoom. Files holding such a tile are
    // made again once per loader (`catalog_remade`).
    bool holds_catalog_map(const world_data::DataTile& tile) const;
    std::optional<world_data::DataTile> read_tile_file(const std::filesystem::path& path,
                                                       const world_data::TileKey& key, std::string& io_error);
    // Writes a tile just made to its complete or partial file, deflated on
    // `threads` threads; a complete tile removes the partial file, and a
    // partial one with `drop_complete` the complete file. While a TileBatch
    // is open (data_tiles.hpp) the tile waits for the batch's write instead.
    // A tile that cannot be written is never written as an empty or cut
    // file: its fault goes into the error text.
    void write_made_tile(const world_data::DataTile& tile, bool complete, bool drop_complete, std::string& io_error);

    // ---- Console ----

    // Writes the message on standard error unless this loader wrote it before.
    void tell(const std::string& message);
    // Tells every message of an error text (error_list.hpp).
    void tell_errors(const std::string& error_text);

    // ---- Mirror, credits, prefetch ----

    // True when the mirror manifest is at hand, loading it when due; false
    // with the reason in `io_error` when it cannot be had.
    bool mirror_manifest(std::string& io_error);
    std::map<std::string, world_data::SourceCredit> credits() const;
    int prefetch(const GeoPoint& at, double north, double east, double radius);
    int prefetch_mirror(double south, double north, double west, double east);

    // ---- State, in the order the loader declares it ----
    // Owner settings, set right after construction and before any operation:
    // `progress`, `level_data` with `use_level_data`, `env`, and
    // `data_dir` (only when the owner has a non-empty one of its own).

    Progress progress;
    // The session's env: its clock times the tile cache and every retry, and
    // its thread budget (SessionEnv::worker_threads) is what one piece of the
    // loader's work may use (a region build, deflating made data tiles).
    SessionEnv env;
    std::shared_ptr<const LevelData> level_data;
    bool use_level_data = false;
    // Landmark memo: the key of the replies last parsed and their extras; and
    // the hashes of the landmark replies the parser has accepted.
    std::uint64_t landmark_key = 0;
    MapExtras landmark_memo;
    std::set<std::uint64_t> accepted_landmarks;
    // Data-tile memo (at most 48 tiles) and the tiles of the last "world data" stage.
    std::map<world_data::TileKey, std::shared_ptr<const TileData>> tile_cache;
    // Tiles made again because their files lacked the catalog's map pieces.
    std::set<world_data::TileKey> catalog_remade;
    std::vector<std::shared_ptr<const TileData>> loaded_tiles;
    // Tiles made while a TileBatch is open, in the order they were made; and
    // whether one is open.
    struct UnwrittenTile {
        world_data::DataTile tile;
        bool complete = false;
        bool drop_complete = false;
    };
    std::vector<UnwrittenTile> unwritten_tiles;
    bool tile_batch_open = false;
    std::string data_dir;    // data tiles on disk; data_cache_dir() at construction
    std::string mirror_url;  // from the catalog, trailing "/" removed; empty: no mirror
    std::string hosts_dir;   // created at construction, never used
    std::shared_ptr<const ClimateMap> climate;
    std::map<std::string, std::string> dataset_dates;  // data-set id -> date, from the catalog
    // The mirror manifest once loaded (its `version` is the data-set text),
    // and the time before which a failed one is not fetched again.
    std::optional<world_data::Manifest> manifest;
    std::int64_t manifest_retry = 0;  // env clock, ns
    std::int32_t source_requests = 0;  // transfers that were not of files or the mirror
    std::int32_t local_tiles = 0;      // data tiles read from local files
    std::int32_t mirror_tiles = 0;
    std::int32_t tiles_made = 0;
    std::int32_t tiles_partial = 0;  // made tiles left partial
    // The five catalog entries in use; an empty id means no such source.
    Provider elevation_source;
    Provider landcover_source;
    Provider vector_source;
    Provider power_source;
    Provider buildings_source;
    std::int32_t imagery_buildings = 0;  // outlines merged in by the last build
    std::vector<Provider> power_sources;
    bool new_data = false;        // a source answered with new data; the prefetching owner clears it
    std::int32_t failures = 0;    // failed map-service cells; above 0 stops further queries
    std::string source_cache_dir;

private:
    // Lets the tile rest until `until`, dropping resting tiles whose time has
    // come once many are kept.
    void rest_tile(const TileZXY& key, std::int64_t until, std::int64_t now);
    // Why the map of a box came out without features, once per region: none
    // of its tile files exist, or its data tiles were made again for the
    // catalog and its tiles hold nothing the map stages take.
    void explain_empty_map(const MapBox& box, std::int32_t z, std::int64_t x0, std::int64_t x1, std::int64_t y0,
                           std::int64_t y1, bool any_bytes, std::string& io_error);
    // The transfer handle, made on first use; null when libcurl cannot make one.
    void* transfer_handle();
    void* curl_ = nullptr;

public:
    std::int32_t elevation_encoding = 0;  // 0 terrarium, 1 mapbox
    GeoPoint origin{47.3977, 8.5456, 488.0};
    double reference_height = 0.0;  // metres above sea; region heights are metres below it
    double centre_north = 0.0;
    double centre_east = 0.0;
    std::int32_t height_zoom = 13;
    std::map<TileXY, ElevationTile> height_tiles;  // at height_zoom, columns wrapped
    std::int32_t heights_downloaded = 0;
    std::int32_t heights_cached = 0;
    std::int32_t heights_failed = 0;
    CoverFiles cover_files;          // full images; emptied by place
    CoverFiles cover_files_reduced;  // reduced copy 3, kept for the loader's life
    std::int32_t cover_tiles = 0;    // land-cover tiles or windows at hand
    std::int32_t cover_downloads = 0;
    std::map<TileXY, std::vector<TileLayer>> map_tile_store;  // decoded by the last map read
    std::string tile_url_template;
    // The folder a template taken from a TileJSON document must stay in (its
    // tiles are named by a data file); empty for the catalog's own template.
    std::filesystem::path tile_url_folder;
    std::int64_t map_retry = 0;  // no tile-list transfer before this (env clock, ns)
    // Per map tile whose read failed: no read of it from the source before
    // this time. Entries whose time has come may be dropped.
    std::map<TileZXY, std::int64_t> map_tile_retry;  // env clock, ns
    std::int32_t map_downloaded = 0;
    std::int32_t map_roads = 0;
    std::int32_t map_buildings = 0;
    std::int32_t map_missing = 0;  // tiles missing in the last map read
    // The tiles the last map read lacked, with their misses in a row; and the
    // same for the regions of the recent reads, the newest first.
    std::vector<std::pair<TileZXY, std::int32_t>> map_missing_tiles;
    std::vector<MapMisses> map_misses;
    bool map_schema_reported = false;  // a map without the layers or keys the map stages read was reported
    std::vector<MapBox> map_empty_told;   // regions whose map without features was explained
    std::set<std::string> told_errors;    // messages written on standard error
};

}  // namespace kvo
