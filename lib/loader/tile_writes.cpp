// Writing the data tiles the loader makes: one at a time, or a batch of them
// whose sections are deflated side by side.
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "loader/cache_files.hpp"
#include "loader/data_tiles.hpp"

namespace kvo {

namespace {

void write_tile_files(const WorldLoader& loader, const world_data::DataTile& tile, bool complete,
                      const world_data::WrittenTile& written, std::string& io_error) {
    if (!written.error.empty()) {
        io_error = "tile " + world_data::tile_name(tile.key) + ": " + written.error;
        return;
    }
    if (complete) {
        write_cache_file(loader.tile_path(tile.key, false), written.bytes);
        std::error_code ec;
        std::filesystem::remove(loader.tile_path(tile.key, true), ec);
    } else {
        write_cache_file(loader.tile_path(tile.key, true), written.bytes);
    }
}

}  // namespace

void WorldLoader::write_made_tile(const world_data::DataTile& tile, bool complete, std::string& io_error) {
    if (tile_batch_open) {
        // A tile that cannot be written says so now, in the order of making.
        try {
            world_data::check_tile(tile);
        } catch (const world_data::DataError& e) {
            io_error = "tile " + world_data::tile_name(tile.key) + ": " + e.what();
            return;
        }
        unwritten_tiles.emplace_back(tile, complete);
        return;
    }
    const world_data::DataTile* one[] = {&tile};
    const std::vector<world_data::WrittenTile> written = world_data::write_tiles(one, true, threads);
    write_tile_files(*this, tile, complete, written[0], io_error);
}

TileBatch::~TileBatch() {
    if (!owner_) return;
    loader_.unwritten_tiles.clear();
    loader_.tile_batch_open = false;
}

void TileBatch::write(std::string& io_error) {
    if (!owner_) return;
    // Closed first: a fault below leaves no batch open that nothing would write.
    std::vector<std::pair<world_data::DataTile, bool>> made = std::move(loader_.unwritten_tiles);
    loader_.unwritten_tiles.clear();
    loader_.tile_batch_open = false;
    owner_ = false;
    std::vector<const world_data::DataTile*> tiles;
    tiles.reserve(made.size());
    for (const auto& m : made) tiles.push_back(&m.first);
    const std::vector<world_data::WrittenTile> written = world_data::write_tiles(tiles, true, loader_.threads);
    for (std::size_t i = 0; i < made.size(); ++i)
        write_tile_files(loader_, made[i].first, made[i].second, written[i], io_error);
}

}  // namespace kvo
