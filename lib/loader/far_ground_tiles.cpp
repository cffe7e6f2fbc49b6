// The far ground from zoom-9 data tiles: the far heights ("HGTF") and far
// land cover ("CLSF") of the tiles around the far ground's box, sampled on
// the 60 m grid; and the choice between that and the level data.
#include <cmath>
#include <cstddef>
#include <map>
#include <utility>

#include "loader/data_tiles.hpp"
#include "loader/far_ground.hpp"
#include "loader/world_loader.hpp"
#include "model/climate_map.hpp"
#include "model/elevation.hpp"
#include "model/geotiff.hpp"
#include "model/tile_layers.hpp"

namespace kvo {

namespace {

// Tiles just outside the far ground still give heights at its edges.
constexpr double kTilePadding = 100.0;
constexpr int kProgressRows = 64;
constexpr char kNoHeights[] = "no far heights";

using SubTiles = std::map<WorldLoader::TileXY, ElevationTile>;

void note_no_heights(std::string& io_error) {
    if (io_error.empty()) io_error = kNoHeights;
}

// The 256 x 256 sub-tiles of a heights layer as heights, under their tile
// coordinates; a sub-tile of any other size gives none. A later sub-tile
// replaces an earlier one of the same place.
void add_subtiles(const world_data::HeightsLayer& layer, SubTiles& out) {
    const std::size_t side = layer.k;
    for (std::size_t k = 0; k < layer.subtiles.size(); ++k) {
        const std::vector<std::uint32_t>& codes = layer.subtiles[k];
        if (codes.size() != world_data::kSubtileCodes) continue;
        ElevationTile heights(codes.size());
        for (std::size_t p = 0; p < codes.size(); ++p) {
            const std::uint32_t v = codes[p];
            heights[p] = static_cast<float>(decode_elevation_pixel(layer.kind, static_cast<unsigned char>(v >> 16),
                                                                   static_cast<unsigned char>(v >> 8),
                                                                   static_cast<unsigned char>(v)));
        }
        const auto x = static_cast<std::int32_t>(layer.x + k % side);
        const auto y = static_cast<std::int32_t>(layer.y + k / side);
        out[WorldLoader::TileXY{x, y}] = std::move(heights);
    }
}

}  // namespace

std::optional<FarGround> WorldLoader::far_ground(std::int32_t i0, std::int32_t j0, std::string& io_error) {
    if (use_level_data) {
        FarGround far = far_from_levels(i0, j0, io_error);
        if (!far.valid) {
            // Only without level data or at an origin that is not finite.
            note_no_heights(io_error);
            return std::nullopt;
        }
        return far;
    }

    const double n0 = far_chunk_size * i0, e0 = far_chunk_size * j0;
    const double span = (far_nodes - 1) * far_step;
    const world_data::GeoBox box{local_lat(origin, n0 - kTilePadding), local_lat(origin, n0 + span + kTilePadding),
                                 local_lon(origin, e0 - kTilePadding), local_lon(origin, e0 + span + kTilePadding)};
    const std::vector<world_data::TileKey> keys = world_data::tiles_covering(box, kFarTileZoom);
    if (keys.empty()) {
        note_no_heights(io_error);
        return std::nullopt;
    }

    // Sub-tiles per zoom: only the zoom of the last heights section read is
    // sampled, so heights of two zooms never mix.
    std::map<int, SubTiles> by_zoom;
    int zoom = -1;
    std::vector<CoverWindow> windows;
    // The tiles made here are deflated together once all are made.
    TileBatch batch(*this);
    for (const world_data::TileKey& key : keys) {
        bool complete = false;
        const auto tile = get_tile(key, false, false, complete, io_error);
        if (!tile) continue;
        try {
            if (const world_data::Section* s = tile->section(world_data::kTagHeightsFar)) {
                const world_data::HeightsLayer layer = world_data::decode_heights(s->bytes);
                add_subtiles(layer, by_zoom[layer.zoom]);
                zoom = layer.zoom;
            }
            if (const world_data::Section* s = tile->section(world_data::kTagCoverFar)) {
                std::vector<CoverWindow> more = world_data::decode_cover(s->bytes);
                windows.insert(windows.end(), std::make_move_iterator(more.begin()),
                               std::make_move_iterator(more.end()));
            }
        } catch (const world_data::DataError& e) {
            // A section that does not decode is skipped like a tile that cannot be had.
            io_error = "tile " + world_data::tile_name(key) + ": " + e.what();
        }
    }
    batch.write(io_error);
    if (zoom < 0) {
        note_no_heights(io_error);
        return std::nullopt;
    }

    const SubTiles& tiles = by_zoom[zoom];
    const SubTiles::value_type* last = nullptr;  // neighbouring nodes mostly ask for the same tile
    const TileFetch fetch = [&](int x, int y) -> const ElevationTile* {
        const TileXY xy{x, y};
        if (last && last->first == xy) return &last->second;
        const auto it = tiles.find(xy);
        if (it == tiles.end()) return nullptr;
        last = &*it;
        return &it->second;
    };

    FarGround far;
    far.i0 = i0;
    far.j0 = j0;
    far.size = far_nodes;
    const std::size_t count = static_cast<std::size_t>(far_nodes) * far_nodes;
    far.heights.assign(count, 0.0f);
    far.cover.assign(count, 0);
    std::vector<double> lons(far_nodes);
    for (int c = 0; c < far_nodes; ++c) lons[c] = local_lon(origin, e0 + c * far_step);
    for (int r = 0; r < far_nodes; ++r) {
        if (r % kProgressRows == 0 && progress && !progress("far ground", -1.0)) return std::nullopt;
        const double lat = local_lat(origin, n0 + r * far_step);
        const std::size_t row = static_cast<std::size_t>(r) * far_nodes;
        for (int c = 0; c < far_nodes; ++c) {
            const double h = tile_height(fetch, static_cast<unsigned>(zoom), lat, lons[c]);
            if (std::isfinite(h)) far.heights[row + c] = static_cast<float>(-(h - reference_height));
            if (const auto cls = cover_at(windows, lat, lons[c])) far.cover[row + c] = *cls;
        }
    }

    if (climate && !climate->cells.empty()) {
        const std::size_t R = static_cast<std::size_t>(far_climate_side);
        far.climate.resize(R * R);
        const double every = far_climate_every * far_step;
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t c = 0; c < R; ++c)
                far.climate[r * R + c] = static_cast<std::uint8_t>(
                    climate->zone_at(local_lat(origin, n0 + every * r), local_lon(origin, e0 + every * c)));
    }
    far.valid = true;
    return far;
}

}  // namespace kvo
