#pragma once
// The mirror: a published set of complete data tiles with a manifest that
// lists each tile's size and content hash. WorldLoader::mirror_manifest
// (world_loader.hpp) loads the manifest; a tile it lists is taken here,
// checked against the manifest before anything is written.
#include <optional>
#include <string>

#include "loader/world_loader.hpp"
#include "model/data_tile.hpp"
#include "model/manifest.hpp"

namespace kvo {

// base + "/zmbd1/manifest.json"
std::string mirror_manifest_url(const std::string& base);
// base + "/zmbd1/" + tile name + ".zmbd"
std::string mirror_tile_url(const std::string& base, const world_data::TileKey& key);

// Fetches the tile that the manifest lists as `listed`, checks its size and
// hash and that it decodes, then writes it unchanged as the complete tile
// file, removes the partial file and counts a mirror tile. Nothing on any
// failure, with "mirror tile NAME: " and the reason in `io_error`; nothing is
// written then.
std::optional<world_data::DataTile> take_mirror_tile(WorldLoader& loader, const world_data::TileKey& key,
                                                     const world_data::ManifestTile& listed, std::string& io_error);

}  // namespace kvo
