#pragma once
// Where the loader keeps what it reads from its sources, and how it writes
// those files: whole, under a temporary name unique per process, thread and
// call, then renamed over the final name, so a reader (in this process, the
// server or a viewer sharing the cache) sees the old file or the new one.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace kvo {

// cache_dir() / "elevation": the per-source caches of every loader.
std::string elevation_cache_dir();
// cache_dir() / "data": a loader's default data directory (data tiles).
std::string data_cache_dir();
// cache_dir() / "hosts": made by each loader, otherwise unused.
std::string hosts_cache_dir();

// Name of the Web Mercator tile (x, y) at `level`: one digit per level, most
// significant bit first, each '0' + x bit + 2 * y bit (bits above 31 count as
// 0). The empty text for a level of 0 or less.
std::string quadkey(std::uint32_t x, std::uint32_t y, int level);

// Writes one cache file: creates the missing parent folders, then writes the
// bytes atomically. Reports nothing to the loader's sources (they go on as if
// it had worked; a later read simply misses the file); the result is only
// for callers that care. A failed write leaves no temporary file.
bool write_cache_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
bool write_cache_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kvo
