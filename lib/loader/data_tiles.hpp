#pragma once
// Data tiles of the loader: the files of its data directory (complete and
// partial tiles under "zmbd1"), the mirror, tiles made from the sources, the
// cache of decoded tiles and the "world data" stage. The loader's operations
// are declared in world_loader.hpp; this header holds the constants and the
// helpers they share with the far ground and the prefetch.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loader/world_loader.hpp"
#include "model/data_tile.hpp"

namespace kvo {

// The layout number in "zmbd" + layout, on disk and on the mirror.
inline constexpr int kTileLayout = 1;
// Region tiles; the far ground uses zoom 9.
inline constexpr int kRegionTileZoom = 12;
inline constexpr int kFarTileZoom = 9;
// A complete tile file younger than this is read without asking the mirror.
inline constexpr auto kTileFileLifetime = std::chrono::hours(24 * 90);
// A cached partial tile is got anew after this long.
inline constexpr auto kPartialRecheck = std::chrono::seconds(60);
inline constexpr std::size_t kTileCacheSize = 48;

// The bytes of a file; a file that cannot be opened or read reads as empty.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path);

// True when the file exists and its last write lies less than 90 days back
// (a file dated in the future counts as young).
bool tile_file_is_fresh(const std::filesystem::path& path);

// Decodes the region sections of a data tile ("HGT ", "CLS ", "MVT ",
// "BLDG", "POWR", "LMRK") into `out`; an absent section leaves its part
// empty. Raises world_data::DataError for a section that does not decode
// (the first such in that order). The sections decode on `threads` threads.
void decode_tile_parts(const world_data::DataTile& tile, WorldLoader::TileData& out, int threads = 1);

// Tiles the loader makes during the batch's life wait unwritten until write(),
// which deflates the sections of all of them side by side on the loader's
// threads and writes the files in the order the tiles were made: the same
// files as writing each one when made. A batch opened inside another one
// leaves the tiles to the outer one. A batch that ends without write() (a
// fault passing through) drops its tiles unwritten; they are made again when
// next asked for.
//
// write_behind() closes the batch and writes its tiles on a thread of its
// own while the caller goes on with work that needs only the tiles in memory
// (the region build after the "world data" stage); write() then waits for
// the files and puts the faults of writing into the error text where a
// write at the write_behind() call would have put them. The writing behind
// deflates on half the loader's thread budget (at least one thread); on a
// budget of one the tiles are written at once, as by write(). Once started,
// the files are written even if a fault ends the batch's life first.
class TileBatch {
public:
    explicit TileBatch(WorldLoader& loader) : loader_(loader), owner_(!loader.tile_batch_open) {
        loader_.tile_batch_open = true;
    }
    TileBatch(const TileBatch&) = delete;
    TileBatch& operator=(const TileBatch&) = delete;
    ~TileBatch();
    // Writes the waiting tiles and closes the batch; the faults of tiles that
    // cannot be written go into the error text as in WorldLoader::get_tile.
    // After write_behind(), waits for its files; what that writing threw is
    // thrown here.
    void write(std::string& io_error);
    void write_behind(std::string& io_error);

private:
    // Takes the waiting tiles and closes the batch.
    std::vector<WorldLoader::UnwrittenTile> take();

    WorldLoader& loader_;
    bool owner_;
    std::thread behind_;
    std::string behind_errors_;   // the faults of the writing behind
    std::string errors_before_;   // the caller's error text when it began
    std::exception_ptr behind_fault_;
};

}  // namespace kvo
