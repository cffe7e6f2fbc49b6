// zembrat-world-server: one session, from its command line to its stop.
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "server/session.hpp"
#include "server/settings.hpp"

// Builds default settings from the current wall-clock time and passes them through the
// command-line parser, then either prints the parser's texts and exits with its status, or runs
// the session.
int main(int argc, char** argv) {
    using namespace kvo::server;
    const auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    ServerSettings settings = default_settings(start_ms);
    // Skips the program name; with argc 0 there is none, and starting at argv + 1 would begin the
    // range past its end.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParseOutcome parsed = parse_command_line(args, &settings);
    if (!parsed.run) {
        std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
        std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
        std::fflush(stdout);
        return parsed.status;
    }
    return run_session(std::move(settings));
}
