#include "native/chunk_cache.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <span>
#include <system_error>
#include <utility>

#include "model/dirs.hpp"
#include "wire/chunk_frame.hpp"

namespace kvo {
namespace {

// Larger files cannot be frames the reader accepts; they are not even read.
constexpr std::uintmax_t kMaxFrameBytes = 4194304;

// Keys come from the network: only the 32 lowercase hex digits of a hash text
// may name a file, so no key can reach outside the folder.
bool is_key(std::string_view key) {
    if (key.size() != 32) return false;
    for (const char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Moves `from` to `to` only when `to` does not exist, atomically, so a file
// another viewer finished first is never replaced. Falls back to a hard link
// where the file system cannot rename that way.
bool move_if_absent(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    return ::link(from.c_str(), to.c_str()) == 0;
}

}  // namespace

ChunkCache::ChunkCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

ChunkCache ChunkCache::for_user() { return ChunkCache(cache_dir() / "chunks"); }

std::filesystem::path ChunkCache::file_of(std::string_view key) const {
    std::string name(key);
    name += ".zmwc";
    return folder_ / name;
}

std::optional<std::string> ChunkCache::read(std::string_view key) const {
    if (!is_key(key)) return std::nullopt;
    const std::filesystem::path path = file_of(key);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxFrameBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that grew meanwhile is not the frame whose size was read.
    if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != std::char_traits<char>::eof())
        return std::nullopt;
    const auto found = verify_chunk(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!found || *found != key) return std::nullopt;
    return bytes;
}

bool ChunkCache::write(std::string_view key, std::string_view frame) const {
    if (!is_key(key)) return false;
    try {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        const std::filesystem::path path = file_of(key);
        // A state that cannot be read is tried anyway: the move below never replaces.
        if (std::filesystem::exists(path, ec)) return false;
        const std::filesystem::path tmp = temp_path_for(path);
        bool stored = false;
        std::string error;  // a state not stored is only fetched again
        if (write_file_atomic(tmp, std::string(frame), error)) stored = move_if_absent(tmp, path);
        // After a move the name is gone already; after a link or a failure the
        // temporary file must not stay behind.
        ::unlink(tmp.c_str());
        return stored;
    } catch (...) {
        return false;  // no memory for a path: the chunk simply is not cached
    }
}

}  // namespace kvo
