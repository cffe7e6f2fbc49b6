/*
 * Finds the program's directories from environment variables and its own path from /proc, and
 * wraps the Linux calls for file locks and whole-file replacement. A lock is used in the order
 * open, lock, close, with the descriptor passed from call to call. write_file_atomic fills a file
 * named by temp_path_for and moves it over the target as its last step.
 */
#include "model/dirs.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/env.hpp"

namespace kvo {

int process_id() { return static_cast<int>(::getpid()); }

std::filesystem::path env_path(const char* name) {
    const std::optional<std::string> v = env_value(name);
    // An empty path tells callers to try their next choice. An overlong value is dropped whole,
    // since a shortened one would name another directory.
    if (!v || v->empty() || v->size() >= 1024) return {};
    return std::filesystem::path(*v);
}

std::filesystem::path program_path() {
    char buf[2048];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // A result filling the whole buffer may have been cut short.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    // readlink adds no terminating zero, so the string is built from the returned length.
    return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

namespace {
// Without a home directory: ($LOCALAPPDATA or ".")/Zembrat.
std::filesystem::path fallback_base() {
    std::filesystem::path base = env_path("LOCALAPPDATA");
    if (base.empty()) base = ".";
    return base / "Zembrat";
}
}  // namespace

// The XDG base-directory rule: the variable, else its default under the home
// directory; the working directory only when neither is there.
std::filesystem::path data_dir() {
    std::filesystem::path xdg = env_path("XDG_DATA_HOME");
    if (!xdg.empty()) return xdg / "zembrat";
    const std::filesystem::path home = env_path("HOME");
    if (!home.empty()) return home / ".local" / "share" / "zembrat";
    return fallback_base();
}

std::filesystem::path cache_dir() {
    std::filesystem::path xdg = env_path("XDG_CACHE_HOME");
    if (!xdg.empty()) return xdg / "zembrat";
    const std::filesystem::path home = env_path("HOME");
    if (!home.empty()) return home / ".cache" / "zembrat";
    // In this fallback the cache lies inside the directory that data_dir returns.
    return fallback_base() / "cache";
}

int lock_file_open(const std::filesystem::path& path) {
    int fd;
    do {
        // Without O_TRUNC, an existing file keeps its contents.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

bool lock_file_lock(int fd, bool wait) {
    if (fd < 0) return false;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // The locked range may lie past the end of the file, so an empty lock file works.
    fl.l_len = 1;
    fl.l_pid = 0;  // required for open-file-description locks
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        // A signal can interrupt the wait, so the call is repeated. Other errors give false, the
        // same answer as a lock held elsewhere.
        if (errno == EINTR) continue;
        return false;
    }
}

void lock_file_close(int fd) {
    if (fd < 0) return;
    ::close(fd);
}

// For "a.bin" in process 120, thread 121, the first call gives "a.bin.tmp-120-121-0". Staying in
// the same directory keeps the later rename within one file system.
std::filesystem::path temp_path_for(const std::filesystem::path& final_path) {
    static std::atomic<std::uint64_t> counter{0};
    const long tid = static_cast<long>(::syscall(SYS_gettid));
    std::string name = final_path.filename().string();
    name += ".tmp-";
    name += std::to_string(process_id());
    name += '-';
    name += std::to_string(tid);
    name += '-';
    // Relaxed order is enough: only distinct numbers matter, and no other data depends on the
    // counter.
    name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    return final_path.parent_path() / name;
}

bool write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string& error) {
    // Takes the error number as an argument because the close and unlink calls made before it may
    // overwrite errno.
    auto fail = [&](const char* what, int err) {
        error = what;
        if (err) {
            error += ": ";
            error += std::strerror(err);
        }
        return false;
    };
    const std::filesystem::path tmp = temp_path_for(path);
    int fd;
    do {
        // O_EXCL makes the call fail if the name already exists, instead of writing into that
        // file.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("cannot create temporary file", errno);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done. Empty input skips it
    // and gives an empty file.
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail("write failed", e);
        }
        done += static_cast<std::size_t>(w);
    }
    // close can report a write error that came late, so it must succeed before the rename.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail("write failed", e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail("rename failed", e);
    }
    return true;
}

}  // namespace kvo
