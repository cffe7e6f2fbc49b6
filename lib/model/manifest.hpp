#pragma once
// The manifest of a data set of data tiles: which data set it is, the credits
// of its layers and, for every complete tile file, its content hash and size.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "model/data_tile.hpp"
#include "model/source_credit.hpp"

namespace kvo::world_data {

struct ManifestTile {
    std::string hash;        // hash_hex of the whole tile file's content hash
    std::uint64_t bytes = 0;  // the file's size
};

struct Manifest {
    std::string version;
    std::int32_t tile_format = 1;
    std::map<std::string, SourceCredit> layers;  // by layer tag
    std::map<std::string, ManifestTile> tiles;   // by tile_name
};

inline constexpr std::string_view kManifestFormat = "zembrat/world-data";

// Raises DataError for a document that is not a manifest of this tile format.
Manifest read_manifest(std::string_view text);
// Pretty JSON, one space per level, keys sorted, UTF-8 unescaped. Text that is
// not valid UTF-8 makes the JSON library throw its own exception.
std::string write_manifest(const Manifest& manifest);

}  // namespace kvo::world_data
