// Writing the data tiles the loader makes: one at a time, or a batch of them
// whose sections are deflated side by side.
#include <algorithm>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "loader/cache_files.hpp"
#include "loader/data_tiles.hpp"
#include "loader/error_list.hpp"

namespace kvo {

namespace {

void write_tile_files(const WorldLoader& loader, const world_data::TileKey& key, bool complete, bool drop_complete,
                      const world_data::WrittenTile& written, std::string& io_error) {
    if (!written.error.empty()) {
        add_error(io_error, "tile " + world_data::tile_name(key) + ": " + written.error);
        return;
    }
    std::error_code ec;
    if (complete) {
        write_cache_file(loader.tile_path(key, false), written.bytes);
        std::filesystem::remove(loader.tile_path(key, true), ec);
    } else {
        write_cache_file(loader.tile_path(key, true), written.bytes);
        if (drop_complete) std::filesystem::remove(loader.tile_path(key, false), ec);
    }
}

void write_made(const WorldLoader& loader, const std::vector<WorldLoader::UnwrittenTile>& made, int threads,
                std::string& io_error) {
    std::vector<const world_data::DataTile*> tiles;
    tiles.reserve(made.size());
    for (const WorldLoader::UnwrittenTile& m : made) tiles.push_back(&m.tile);
    const std::vector<world_data::WrittenTile> written = world_data::write_tiles(tiles, true, threads);
    for (std::size_t i = 0; i < made.size(); ++i)
        write_tile_files(loader, made[i].tile.key, made[i].complete, made[i].drop_complete, written[i], io_error);
}

}  // namespace

void WorldLoader::write_made_tile(const world_data::DataTile& tile, bool complete, bool drop_complete,
                                  std::string& io_error) {
    if (tile_batch_open) {
        // A tile that cannot be written says so now, in the order of making.
        try {
            world_data::check_tile(tile);
        } catch (const world_data::DataError& e) {
            add_error(io_error, "tile " + world_data::tile_name(tile.key) + ": " + e.what());
            return;
        }
        unwritten_tiles.push_back(UnwrittenTile{tile, complete, drop_complete});
        return;
    }
    const world_data::DataTile* one[] = {&tile};
    const std::vector<world_data::WrittenTile> written = world_data::write_tiles(one, true, env.worker_threads());
    write_tile_files(*this, tile.key, complete, drop_complete, written[0], io_error);
}

TileBatch::~TileBatch() {
    if (behind_.joinable()) behind_.join();
    if (!owner_) return;
    loader_.unwritten_tiles.clear();
    loader_.tile_batch_open = false;
}

std::vector<WorldLoader::UnwrittenTile> TileBatch::take() {
    // Closed first: a fault below leaves no batch open that nothing would write.
    std::vector<WorldLoader::UnwrittenTile> made = std::move(loader_.unwritten_tiles);
    loader_.unwritten_tiles.clear();
    loader_.tile_batch_open = false;
    owner_ = false;
    return made;
}

void TileBatch::write(std::string& io_error) {
    if (behind_.joinable()) {
        behind_.join();
        add_errors_at(io_error, errors_before_, behind_errors_);
        behind_errors_.clear();
        if (behind_fault_) std::rethrow_exception(std::exchange(behind_fault_, nullptr));
        return;
    }
    if (!owner_) return;
    write_made(loader_, take(), loader_.env.worker_threads(), io_error);
}

void TileBatch::write_behind(std::string& io_error) {
    if (!owner_ || behind_.joinable()) return;
    const int threads = loader_.env.worker_threads();
    if (threads <= 1 || loader_.unwritten_tiles.empty()) {
        write(io_error);
        return;
    }
    errors_before_ = io_error;
    // The tiles belong to the writing thread from here on; only the loader's
    // paths are read beside the caller's work. Half the budget deflates: the
    // build beside it has the whole, and its stages that run on one thread
    // leave the rest of the cores to the writing.
    const int deflating = std::max(1, threads / 2);
    auto made = std::make_shared<std::vector<WorldLoader::UnwrittenTile>>(take());
    try {
        behind_ = std::thread([this, made, deflating] {
            try {
                write_made(loader_, *made, deflating, behind_errors_);
            } catch (...) {
                behind_fault_ = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread to spare: written here instead.
        write_made(loader_, *made, threads, io_error);
    }
}

}  // namespace kvo
