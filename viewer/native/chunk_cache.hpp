#pragma once
// The viewer's content-addressed chunk cache: one file per chunk frame, named
// by its key (32 lowercase hex digits of its content hash) plus ".zmwc", in
// "chunks" under the user's cache directory. The folder is shared by every
// viewer of the user and kept across runs, so a file is written once and never
// rewritten, and every read checks that the bytes are a sound frame of exactly
// the key asked for: a stale or damaged file never enters a region.
//
// Safe on any number of threads and processes at once: a write goes through a
// temporary name unique per process, thread and call and is linked into place
// only when no file of the final name exists; a failed write leaves nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvo {

class ChunkCache {
public:
    // The cache in that folder (created on the first write).
    explicit ChunkCache(std::filesystem::path folder);
    // The user's cache: "chunks" in the cache directory.
    static ChunkCache for_user();

    const std::filesystem::path& folder() const { return folder_; }
    // The file of a key.
    std::filesystem::path file_of(std::string_view key) const;

    // The whole file of the key when it opens and is a verified frame of that
    // key; nothing otherwise (absent, unreadable, damaged or another chunk).
    std::optional<std::string> read(std::string_view key) const;

    // Stores the frame under the key unless a file of that name is already
    // there. False when nothing new was stored (present already, a key that is
    // not 32 hex digits, or any file system error); never throws.
    bool write(std::string_view key, std::string_view frame) const;

private:
    std::filesystem::path folder_;
};

}  // namespace kvo
