/*
 * Runs one child process behind three pipes and parses a port number out of its output. All
 * reading goes through pump(), which moves bytes from the output and error pipes into two buffers;
 * the line readers, write() and the wait in stop() call it so that a full pipe cannot stall the
 * child. A descriptor of -1 means closed, and a pid_ above 0 means a child that has not been
 * reaped yet. start() must succeed before the other calls have anything to work on, and stop()
 * leaves the buffers readable.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <thread>

extern char** environ;

namespace zwtest {
namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// Whole milliseconds, rounded down and never negative: with 0.9 ms left this is already 0, which
// callers take as time-out.
int remaining_ms(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string>& argv, std::string& error) {
    if (pid_ > 0 || argv.empty()) {
        error = pid_ > 0 ? "already running" : "no program";
        return false;
    }
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; if it inherited the write end
    // of its own input, it would never see end of file there. The dup2 copies on 0, 1 and 2 lack
    // the flag and survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number, so the message below uses rc and not errno.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
        error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        close_fd(&in_);
        close_fd(&out_);
        close_fd(&err_);
        return false;
    }
    // Set only after a successful spawn. The input end then becomes non-blocking, so write() gets
    // EAGAIN on a full pipe and can drain output meanwhile.
    pid_ = pid;
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    return true;
}

void ChildProcess::pump(int wait_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) return;
    if (::poll(fds, n, wait_ms) <= 0) return;
    for (int i = 0; i < n; ++i) {
        // A hang-up can arrive without POLLIN; reading then returns 0, which closes the descriptor
        // below.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        const bool is_out = fds[i].fd == out_;
        if (got > 0) {
            (is_out ? out_buffer_ : err_buffer_).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            close_fd(is_out ? &out_ : &err_);
        }
    }
}

std::optional<std::string> ChildProcess::read_line(double timeout_s) {
    const auto end = after(timeout_s);
    for (;;) {
        // The buffer is searched before the deadline is checked, so a line already received is
        // returned even with a timeout of 0.
        const auto nl = out_buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_buffer_.substr(0, nl);
            out_buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // After the output ends, a last piece without a newline stays in the buffer and is not
        // returned.
        if (out_ < 0) return std::nullopt;
        const int left = remaining_ms(end);
        if (left == 0) return std::nullopt;
        pump(left);
    }
}

std::optional<std::string> ChildProcess::read_line_starting(const std::string& prefix, double timeout_s) {
    const auto end = after(timeout_s);
    for (;;) {
        // All the reads share one deadline, so skipped lines do not extend the wait.
        std::optional<std::string> line = read_line(remaining_ms(end) / 1000.0);
        if (!line) return std::nullopt;
        if (line->rfind(prefix, 0) == 0) return line;
        skipped_.push_back(*line);
    }
}

std::string ChildProcess::error_text() {
    pump(0);
    return err_buffer_;
}

bool ChildProcess::write(const std::string& text) {
    std::size_t done = 0;
    // One limit for the whole text, checked only while the pipe is full.
    const auto end = after(10.0);
    while (in_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (remaining_ms(end) == 0) return false;
            // Keep its output flowing so a child blocked on writing can read again.
            pump(5);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return in_ >= 0;
}

void ChildProcess::close_input() { close_fd(&in_); }

int ChildProcess::stop(double grace_s) {
    if (pid_ <= 0) return -1;
    close_fd(&in_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto end = after(grace_s);
    pid_t done = 0;
    // Polls instead of blocking, and keeps draining, because a child stuck on a full output pipe
    // could not exit.
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && remaining_ms(end) > 0) {
        pump(10);
    }
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        done = ::waitpid(pid_, &status, 0);
    }
    // Picks up output left in the pipes before they are closed.
    pump(0);
    pid_ = -1;
    close_fd(&out_);
    close_fd(&err_);
    if (done < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGTERM (15) gives 143, one ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int port_after(const std::string& line, const std::string& marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) return -1;
    int port = 0;
    std::size_t i = at + marker.size();
    const std::size_t first = i;
    // The bound on port stops the loop before int can overflow: "99999999999" stops at 99999 and
    // gives -1, while "40123/" gives 40123.
    for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && port <= 65535; ++i) {
        port = port * 10 + (line[i] - '0');
    }
    return i == first || port < 1 || port > 65535 ? -1 : port;
}

}  // namespace zwtest
