/*
 * Builds the mirror's addresses from a base and downloads from them through the loader's fetch.
 * The manifest is kept in the loader once read, so later calls answer from memory. A tile then
 * passes size, hash and decoding in turn, and only after all three do the cache files and the
 * loader's counter change.
 */
#include "loader/mirror.hpp"

#include <span>
#include <system_error>

#include "loader/cache_files.hpp"
#include "loader/error_list.hpp"
#include "loader/data_tiles.hpp"
#include "model/content_hash.hpp"

namespace kvo {

namespace {

constexpr int kTimeout = 30;
// A manifest that failed is not asked for again before this.
constexpr std::int64_t kManifestRetry = 300'000'000'000;  // ns

std::string layout_base(const std::string& base) { return base + "/zmbd" + std::to_string(kTileLayout); }

}  // namespace

std::string mirror_manifest_url(const std::string& base) { return layout_base(base) + "/manifest.json"; }

std::string mirror_tile_url(const std::string& base, const world_data::TileKey& key) {
    return layout_base(base) + "/" + world_data::tile_name(key) + ".zmbd";
}

// False comes without a message when no mirror is set or a failed manifest is still waiting. A
// failed fetch and an unreadable body both start that wait: after a failure at 100 s, calls before
// 400 s fetch nothing.
bool WorldLoader::mirror_manifest(std::string& io_error) {
    if (mirror_url.empty()) return false;
    if (manifest) return true;
    const std::int64_t now = env.now_ns();
    if (now < manifest_retry) return false;
    std::string body, error;
    if (fetch(mirror_manifest_url(mirror_url), "", body, error, kTimeout)) {
        try {
            manifest = world_data::read_manifest(body);
            return true;
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    manifest_retry = now + kManifestRetry;
    io_error = "mirror manifest: " + error;
    return false;
}

std::optional<world_data::DataTile> take_mirror_tile(WorldLoader& loader, const world_data::TileKey& key,
                                                     const world_data::ManifestTile& listed, std::string& io_error) {
    const std::string name = world_data::tile_name(key);
    std::string body, error;
    if (!loader.fetch(mirror_tile_url(loader.mirror_url, key), "", body, error, kTimeout)) {
        add_error(io_error, "mirror tile " + name + ": " + error);
        return std::nullopt;
    }
    // A view into `body`, which must stay alive and unchanged until the file is written.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    // The size is compared first, so a body of the wrong length is never hashed.
    if (body.size() != listed.bytes || world_data::hash_hex(world_data::content_hash(bytes)) != listed.hash) {
        add_error(io_error, "mirror tile " + name + ": size or hash differs from the manifest");
        return std::nullopt;
    }
    std::optional<world_data::DataTile> tile;
    try {
        tile = world_data::read_tile(bytes);
    } catch (const world_data::DataError& e) {
        add_error(io_error, "mirror tile " + name + ": " + e.what());
        return std::nullopt;
    }
    write_cache_file(loader.tile_path(key, false), bytes);
    std::error_code ec;
    // The error code is ignored: having no partial file to remove is no failure.
    std::filesystem::remove(loader.tile_path(key, true), ec);
    // prefetch_mirror counts its tiles by the change in this counter and tiles_made.
    ++loader.mirror_tiles;
    return tile;
}

}  // namespace kvo
