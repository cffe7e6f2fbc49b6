// Making a data tile from the catalog's sources: elevation tiles, land-cover
// windows, vector map tiles, building outlines from the packs and the cached
// map-service replies, one section each, with the flag that tells whether
// every source delivered all of it.
#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "loader/building_packs.hpp"
#include "loader/data_tiles.hpp"
#include "loader/elevation_tiles.hpp"
#include "loader/error_list.hpp"
#include "loader/map_service.hpp"
#include "loader/world_loader.hpp"
#include "model/tile_layers.hpp"

namespace kvo {

namespace fs = std::filesystem;
using world_data::DataTile;
using world_data::TileKey;

namespace {

constexpr int kPowerTimeout = 20;
constexpr int kLandmarkTimeout = 60;
// Taken off each side of the tile's box before its map-service cells are
// counted, so a tile edge on a 0.1-degree line does not ask for the next cell.
constexpr double kQueryInset = 1e-9;
// The heights layer holds at most 64 by 64 sub-tiles; a key that would need
// more of any source (far coarser than the source) gets no such section.
constexpr int kMaxZoomSteps = 6;
// Zoom-14 cells a side of a region tile, and of a building pack.
constexpr std::int64_t kCellsPerTile = 4;
constexpr std::int64_t kCellsPerPack = 32;
constexpr std::int64_t kPacksPerSide = 512;
// Finer than the tiles of any zoom-9 far tile: its heights come from zoom 11 at most.
constexpr int kFarHeightZoom = 11;
constexpr int kFarCoverCopy = 3;

void add_section(DataTile& tile, std::uint32_t tag, std::vector<std::uint8_t> bytes) {
    world_data::Section s;
    s.tag = tag;
    s.bytes = std::move(bytes);
    tile.sections.push_back(std::move(s));
}

// The tiles of zoom `z` that make up the key: the one holding it when z is
// coarser, else the 2^d by 2^d tiles inside it. False when that would be
// more than 64 a side.
bool tiles_of(const TileKey& key, int z, std::uint32_t& x0, std::uint32_t& y0, std::uint32_t& side) {
    if (z < key.zoom) {
        const int shift = key.zoom - z;
        x0 = shift < 32 ? key.x >> shift : 0;
        y0 = shift < 32 ? key.y >> shift : 0;
        side = 1;
        return true;
    }
    const int d = z - key.zoom;
    if (d > kMaxZoomSteps) return false;
    x0 = key.x << d;
    y0 = key.y << d;
    side = 1u << d;
    return true;
}

// The heights layer of the key at zoom hz; every elevation tile that fails
// for another reason than being missing clears `complete`.
void add_heights(WorldLoader& loader, DataTile& tile, int hz, std::uint32_t tag, bool& complete,
                 std::string& io_error) {
    hz = std::max(hz, 0);
    world_data::HeightsLayer layer;
    std::uint32_t side = 0;
    if (!tiles_of(tile.key, hz, layer.x, layer.y, side)) {
        complete = false;
        return;
    }
    layer.zoom = static_cast<std::uint8_t>(hz);
    layer.kind = static_cast<std::uint8_t>(loader.elevation_encoding != 0 ? 1 : 0);
    layer.k = static_cast<std::uint16_t>(side);
    layer.subtiles.resize(std::size_t{side} * side);
    std::vector<ElevationRequest> wanted(layer.subtiles.size());
    for (std::uint32_t j = 0; j < side; ++j)
        for (std::uint32_t i = 0; i < side; ++i) {
            ElevationRequest& r = wanted[std::size_t{side} * j + i];
            r.z = hz;
            r.x = static_cast<std::int32_t>(layer.x + i);
            r.y = static_cast<std::int32_t>(layer.y + j);
        }
    elevation_tiles(loader, wanted, loader.env.worker_threads(), io_error);
    for (std::size_t at = 0; at < wanted.size(); ++at) {
        // A tile the source does not have stays an empty sub-tile.
        if (wanted[at].ok)
            layer.subtiles[at] = std::move(wanted[at].packed);
        else if (!wanted[at].missing)
            complete = false;
    }
    add_section(tile, tag, world_data::encode_heights(layer));
}

// The land-cover windows of the tile's box from the records of one copy of
// the archive; a problem while reading it clears `complete`.
void add_cover(WorldLoader& loader, DataTile& tile, WorldLoader::CoverFiles& files, std::int32_t copy,
               std::uint32_t tag, bool& complete, std::string& io_error) {
    const world_data::GeoBox b = tile.key.bounds();
    std::string error;
    loader.land_cover(files, copy, b.south, b.north, b.west, b.east, error);
    if (!error.empty()) {
        complete = false;
        add_error(io_error, error);
    }
    add_section(tile, tag, world_data::encode_cover(loader.cover_windows(files, b.south, b.north, b.west, b.east)));
}

void add_map_pieces(WorldLoader& loader, DataTile& tile, bool& complete, std::string& io_error) {
    world_data::VectorLayer layer;
    const int vz = std::max(loader.vector_source.zoom, 0);
    layer.zoom = static_cast<std::uint8_t>(vz);
    std::uint32_t x0 = 0, y0 = 0, side = 0;
    if (!tiles_of(tile.key, vz, x0, y0, side)) {
        complete = false;
        return;
    }
    for (std::uint32_t j = 0; j < side; ++j)
        for (std::uint32_t i = 0; i < side; ++i) {
            world_data::VectorPiece piece;
            piece.x = static_cast<std::int32_t>(x0 + i);
            piece.y = static_cast<std::int32_t>(y0 + j);
            if (loader.map_tile(vz, piece.x, piece.y, piece.bytes, io_error))
                layer.pieces.push_back(std::move(piece));
            else
                complete = false;
        }
    add_section(tile, world_data::kTagVector, world_data::encode_vector(layer));
}

// The sixteen zoom-14 cells of the tile, each from the pack of its zoom-9
// tile. A missing pack is a gap; an empty one is a cell without outlines; a
// damaged one is a gap too, and is removed so that a download makes it again.
void add_buildings(WorldLoader& loader, DataTile& tile, bool prefetching, bool& complete) {
    if (prefetching) {
        const world_data::GeoBox b = tile.key.bounds();
        loader.download_buildings(b.south, b.north, b.west, b.east);
    }
    std::vector<world_data::BuildingCell> cells;
    const std::int64_t cx = std::int64_t{tile.key.x} * kCellsPerTile, cy = std::int64_t{tile.key.y} * kCellsPerTile;
    for (std::int64_t qy = cy; qy < cy + kCellsPerTile; ++qy)
        for (std::int64_t qx = cx; qx < cx + kCellsPerTile; ++qx) {
            const std::int64_t px = qx / kCellsPerPack, py = qy / kCellsPerPack;
            if (px >= kPacksPerSide || py >= kPacksPerSide) {
                complete = false;  // no pack is named beyond the grid
                continue;
            }
            const fs::path pack = loader.pack_path(static_cast<std::int32_t>(px), static_cast<std::int32_t>(py));
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(pack, ec);
            if (ec) {
                complete = false;
                continue;
            }
            world_data::BuildingCell cell;
            cell.x = static_cast<std::uint32_t>(qx);
            cell.y = static_cast<std::uint32_t>(qy);
            if (size > 0 &&
                !read_building_pack(pack, static_cast<std::int32_t>(px), static_cast<std::int32_t>(py),
                                    static_cast<std::int32_t>(qx), static_cast<std::int32_t>(qy),
                                    static_cast<std::int32_t>(qx), static_cast<std::int32_t>(qy), cell.buildings)) {
                complete = false;
                fs::remove(pack, ec);
                continue;
            }
            cells.push_back(std::move(cell));
        }
    add_section(tile, world_data::kTagBuildings, world_data::encode_buildings(cells));
}

// The cached replies of every 0.1-degree cell of the tile's box, fetched
// into the cache first when prefetching; fewer replies than cells is a gap.
void add_replies(WorldLoader& loader, DataTile& tile, std::uint32_t tag, const std::string& layer,
                 const std::string& query, int timeout, bool prefetching, bool& complete) {
    world_data::GeoBox b = tile.key.bounds();
    b.south += kQueryInset;
    b.north -= kQueryInset;
    b.west += kQueryInset;
    b.east -= kQueryInset;
    const WorldLoader::ReplyAccept every = [](const std::string&) { return true; };
    if (prefetching) (void)loader.query_cells(layer, query, timeout, every, b.south, b.north, b.west, b.east, true);
    std::vector<world_data::QueryCell> replies =
        loader.query_cells(layer, query, timeout, every, b.south, b.north, b.west, b.east, false);
    const double cells = (std::floor(b.north * 10) - std::floor(b.south * 10) + 1) *
                         (std::floor(b.east * 10) - std::floor(b.west * 10) + 1);
    if (static_cast<double>(replies.size()) < cells) complete = false;
    add_section(tile, tag, world_data::encode_query(replies));
}

}  // namespace

DataTile WorldLoader::make_tile(const TileKey& key, bool prefetching, bool& out_complete, std::string& io_error) {
    if (key.zoom == kFarTileZoom) return make_far_tile(key, out_complete, io_error);
    out_complete = true;
    DataTile tile;
    tile.key = key;
    if (!elevation_source.id.empty()) {
        const world_data::GeoBox b = key.bounds();
        const int hz = zoom_for_resolution((b.south + b.north) * 0.5, 15.0, elevation_source.zoom);
        add_heights(*this, tile, hz, world_data::kTagHeights, out_complete, io_error);
    }
    if (!landcover_source.id.empty())
        add_cover(*this, tile, cover_files, 0, world_data::kTagCover, out_complete, io_error);
    if (!vector_source.id.empty()) add_map_pieces(*this, tile, out_complete, io_error);
    if (!buildings_source.id.empty()) add_buildings(*this, tile, prefetching, out_complete);
    if (!power_sources.empty()) {
        const std::int32_t noted = failures;
        add_replies(*this, tile, world_data::kTagPower, power_source.id, kPowerLineQuery, kPowerTimeout, prefetching,
                    out_complete);
        add_replies(*this, tile, world_data::kTagLandmarks, landmark_layer_id(power_source.id), kLandmarkQuery,
                    kLandmarkTimeout, prefetching, out_complete);
        if (failures > noted) out_complete = false;
    }
    return tile;
}

DataTile WorldLoader::make_far_tile(const TileKey& key, bool& out_complete, std::string& io_error) {
    out_complete = true;
    DataTile tile;
    tile.key = key;
    // Below zoom 9 the one coarser tile holding the key serves, as for a region tile.
    if (!elevation_source.id.empty())
        add_heights(*this, tile, std::min(elevation_source.zoom, kFarHeightZoom), world_data::kTagHeightsFar,
                    out_complete, io_error);
    if (!landcover_source.id.empty())
        add_cover(*this, tile, cover_files_reduced, kFarCoverCopy, world_data::kTagCoverFar, out_complete, io_error);
    return tile;
}

}  // namespace kvo
