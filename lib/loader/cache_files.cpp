/*
 * Works out where cached source data lies on disk and writes those files. The directory functions
 * hang fixed subfolders below cache_dir(), while the WorldLoader path methods start at
 * source_cache_dir, add the source's id, and then either z/x/y parts or a quadkey name. Both
 * write_cache_file overloads end in write_file_atomic.
 */
#include "loader/cache_files.hpp"

#include <system_error>

#include "loader/world_loader.hpp"
#include "model/dirs.hpp"

namespace kvo {

std::string elevation_cache_dir() { return (cache_dir() / "elevation").string(); }
std::string data_cache_dir() { return (cache_dir() / "data").string(); }
std::string hosts_cache_dir() { return (cache_dir() / "hosts").string(); }

// Tile (3, 5) at level 3 has x bits 011 and y bits 101, so the digits are 0+2, 1+0 and 1+2: "213".
// Bits at or above `level` are not looked at.
std::string quadkey(std::uint32_t x, std::uint32_t y, int level) {
    std::string key;
    if (level <= 0) return key;
    key.reserve(static_cast<std::size_t>(level));
    for (int i = level - 1; i >= 0; --i) {
        // Shifting a 32-bit value by 32 or more is undefined; those bits are 0.
        const unsigned xb = i < 32 ? (x >> i) & 1u : 0u;
        const unsigned yb = i < 32 ? (y >> i) & 1u : 0u;
        key.push_back(static_cast<char>('0' + xb + 2 * yb));
    }
    return key;
}

bool write_cache_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);  // a failure shows in the write
    std::string error;  // the callers look only at whether the file was written
    return write_file_atomic(path, bytes, error);
}

bool write_cache_file(const std::filesystem::path& path, const std::string& bytes) {
    return write_cache_file(path, std::span<const std::uint8_t>(
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {
// The id becomes a folder of its own, so two sources with different ids keep separate tiles of the
// same number.
std::filesystem::path tile_below(const std::string& root, const std::string& id, std::int32_t z, std::int32_t x,
                                 std::int32_t y, const char* extension) {
    return std::filesystem::path(root) / id / std::to_string(z) / std::to_string(x) /
           (std::to_string(y) + extension);
}
}  // namespace

std::filesystem::path WorldLoader::elevation_tile_path(std::int32_t z, std::int32_t x, std::int32_t y) const {
    return tile_below(source_cache_dir, elevation_source.id, z, x, y, ".png");
}

std::filesystem::path WorldLoader::vector_tile_path(std::int32_t z, std::int32_t x, std::int32_t y) const {
    return tile_below(source_cache_dir, vector_source.id, z, x, y, ".pbf");
}

// Level 9 gives a name of nine digits, built from the low nine bits of each coordinate; x and x +
// 512 therefore share a file.
std::filesystem::path WorldLoader::pack_path(std::int32_t x, std::int32_t y) const {
    return std::filesystem::path(source_cache_dir) / buildings_source.id /
           (quadkey(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 9) + ".pack");
}

}  // namespace kvo
