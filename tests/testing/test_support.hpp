#pragma once
// Helpers shared by the test programs: scratch folders, child processes and
// the independent tools (Python, GDAL, zstd) that cross-check our formats.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zwtest {

struct RunResult {
    int status = -1;    // exit status, or -1 when the child did not exit normally
    std::string out;    // standard output
    std::string err;    // standard error
};

// A fresh, empty folder for one test; removed by nobody (the build folder holds it).
std::filesystem::path temp_dir(const std::string& name);

// Runs argv[0] with the given arguments (no shell), feeding `input` on standard
// input; `env` entries ("NAME=value", or "-NAME" to remove) change the child's environment.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::vector<std::string>& env = {});

// Runs a Python program given as text with the given arguments.
RunResult run_python(const std::string& program, const std::vector<std::string>& args = {},
                     const std::string& input = {});

// True when the program is found on PATH.
bool have_program(const std::string& name);

// Reads and writes whole files.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const void* data, std::size_t size);
inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
    write_file(p, b.data(), b.size());
}
inline void write_file(const std::filesystem::path& p, const std::string& s) {
    write_file(p, s.data(), s.size());
}

// The path of the running test program (for re-running it as a child).
std::filesystem::path self_path();

std::filesystem::path source_dir();

}  // namespace zwtest
