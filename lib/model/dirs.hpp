#pragma once
// Where the program keeps its files, and how it shares them safely: the data
// and cache directories (from environment variables), the running program's
// path, the lock file that serialises state between processes, and a whole-file
// write that never leaves a half-written file under the final name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace kvo {

// The id of the current process.
int process_id();

// The value of an environment variable as a path; empty when the variable is
// not set, is empty, or is 1024 characters long or longer.
std::filesystem::path env_path(const char* name);

// Full path of the running program file (for a library: the host executable);
// empty when it cannot be read or does not fit 2048 characters.
std::filesystem::path program_path();

// $XDG_DATA_HOME/zembrat, else $HOME/.local/share/zembrat, else
// ($LOCALAPPDATA or ".")/Zembrat.
std::filesystem::path data_dir();
// $XDG_CACHE_HOME/zembrat, else $HOME/.cache/zembrat, else ($LOCALAPPDATA or
// ".")/Zembrat/cache. Each variable counts as unset as env_path says; neither
// helper creates a directory.
std::filesystem::path cache_dir();

// Opens (creating with mode 0600 when missing) a lock file for reading and
// writing, not inherited by child processes; -1 on failure.
int lock_file_open(const std::filesystem::path& path);
// Exclusive lock on the first byte of the file. The lock belongs to this open
// file description, so it excludes other processes and other descriptors of
// the same file opened in this process; it ends when the descriptor is closed.
// Without `wait` a lock held elsewhere gives false at once; with it the call
// blocks until the lock is granted. False for a negative descriptor.
bool lock_file_lock(int fd, bool wait);
// Closes the file and so releases its lock; a negative descriptor is ignored.
void lock_file_close(int fd);

// A temporary name beside `final_path`, unique per process, thread and call.
std::filesystem::path temp_path_for(const std::filesystem::path& final_path);

// Writes the bytes under a temporary name in the target's directory and then
// renames it to `path`, so readers see the old file or the whole new one. A
// write that fails in any step is removed; false then, with the reason in
// `error`. The directory must exist.
bool write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string& error);
inline bool write_file_atomic(const std::filesystem::path& path, const std::string& text, std::string& error) {
    return write_file_atomic(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        error);
}

}  // namespace kvo
