#pragma once
// A child process for tests that talk to a peer program (the server program,
// a Python peer): started without a shell, its standard output and error read
// line by line, its standard input writable, and ended by its pid when the
// test is done (SIGTERM, then SIGKILL after a grace time).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zwtest {

class ChildProcess {
public:
    ChildProcess() = default;
    // Ends the child if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (searched on PATH) with its arguments; false with the
    // reason in `error` when it cannot be started.
    bool start(const std::vector<std::string>& argv, std::string& error);
    pid_t pid() const { return pid_; }

    // The next line of standard output (without its line end), waiting up to
    // timeout_s; none on time-out or when the output has ended.
    std::optional<std::string> read_line(double timeout_s);
    // Reads lines until one begins with `prefix`; lines before it are kept
    // in skipped(). None on time-out or end of output.
    std::optional<std::string> read_line_starting(const std::string& prefix, double timeout_s);
    // Everything on standard error so far.
    std::string error_text();
    const std::vector<std::string>& skipped() const { return skipped_; }

    // Writes to standard input; false once the child stopped reading it.
    bool write(const std::string& text);
    void close_input();

    // Ends the child by its pid: SIGTERM, up to `grace_s` to exit, then
    // SIGKILL. The exit status, 128 + signal for a signalled child, or -1
    // when nothing was running.
    int stop(double grace_s = 5.0);

private:
    // Reads whatever the pipes hold, waiting at most wait_ms for something.
    void pump(int wait_ms);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buffer_;
    std::string err_buffer_;
    std::vector<std::string> skipped_;
};

// The port written right after the first `marker` in a line (such as
// "127.0.0.1:" in "... ws://127.0.0.1:40123/ ..."); -1 when the marker is
// missing or no number from 1 to 65535 follows it.
int port_after(const std::string& line, const std::string& marker);

}  // namespace zwtest
