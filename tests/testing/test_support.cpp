/*
 * Gives test programs scratch folders, whole-file reads and writes, and child processes whose
 * output is captured in memory. The central piece is run, which forks, connects three pipes and
 * serves them from one poll loop until both output streams end, then collects the exit status.
 * run_python stores its program in a scratch folder and hands it to run, and have_program asks a
 * shell through run. Failures to open a file or start a child are thrown, while a child's own
 * failure shows only in its status.
 */
#include "testing/test_support.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zwtest {

std::filesystem::path source_dir() { return ZW_SOURCE_DIR; }

std::filesystem::path temp_dir(const std::string& name) {
    static std::atomic<int> counter{0};
    const char* base = std::getenv("ZW_TEST_TMP");
    std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path() / "zw-tests";
    // Process id and counter keep folders apart between processes and between calls: the first
    // call with "py" in process 500 gives "py-500-0". Ids get reused, so a leftover folder of that
    // name is emptied first.
    std::filesystem::path p = root / (name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& env) {
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("run: pipe");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("run: fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child's copy of in[1] must go too, or its standard input would never reach end of
        // file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        for (const auto& e : env) {
            if (!e.empty() && e[0] == '-') {
                unsetenv(e.c_str() + 1);
            } else {
                // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without '=' is
                // ignored.
                auto eq = e.find('=');
                if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails, so a missing program gives status 127, not an exception.
        // _exit skips the exit handlers inherited from the parent.
        _exit(127);
    }
    // While the parent held the write ends of out and err, its reads would never see end of file
    // and the loop below would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    RunResult r;
    std::size_t written = 0;
    int infd = in[1];
    if (input.empty()) {
        close(infd);
        infd = -1;
    } else {
        // A blocking write of a large input could stall while the child waits for its own full
        // output pipe to be drained.
        fcntl(infd, F_SETFL, O_NONBLOCK);
    }
    int ofd = out[0], efd = err[0];
    char buf[65536];
    while (ofd >= 0 || efd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (ofd >= 0) fds[n++] = {ofd, POLLIN, 0};
        if (efd >= 0) fds[n++] = {efd, POLLIN, 0};
        if (infd >= 0) fds[n++] = {infd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == infd) {
                ssize_t w = write(infd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == input.size()) {
                    close(infd);
                    infd = -1;
                }
                continue;
            }
            ssize_t k = read(fds[i].fd, buf, sizeof buf);
            if (k <= 0) {
                close(fds[i].fd);
                (fds[i].fd == ofd ? ofd : efd) = -1;
            } else {
                (fds[i].fd == ofd ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
            }
        }
    }
    if (infd >= 0) close(infd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and gives -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

RunResult run_python(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input) {
    // The program goes through a file so that standard input stays free for data.
    static std::atomic<int> counter{0};
    auto dir = temp_dir("py");
    auto file = dir / ("prog" + std::to_string(counter++) + ".py");
    write_file(file, program);
    std::vector<std::string> argv{ZW_PYTHON, file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

bool have_program(const std::string& name) {
    // The name travels as $0, so the shell does not parse it as code.
    return run({"sh", "-c", "command -v \"$0\" >/dev/null 2>&1", name}).status == 0;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("read_file: cannot open " + p.string());
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, const void* data, std::size_t size) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("write_file: cannot open " + p.string());
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::filesystem::path self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace zwtest
