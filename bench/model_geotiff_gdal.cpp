// Land-cover windows read by our GeoTIFF reader and by GDAL in the same run,
// on the same tiled files (12000 x 12000 pixels in 256 x 256 tiles: deflate,
// deflate with the horizontal predictor, and plain tiles). A pass reads 64
// windows of 1000 x 1000 pixels that share no tile. GDAL runs in a Python
// process of its own (its bindings' ReadRaster on one open dataset, one
// thread, a block cache far smaller than one pass, so every tile is decoded
// in every pass); it times its own passes, so the process boundary costs
// nothing. Each row reports our time, GDAL's and the ratio of windows per
// second (vs_gdal above 1: we are ahead), and checks that every window holds
// the same bytes as GDAL's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/geotiff.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kSize = 12000;
constexpr int kWin = 1000;
constexpr int kGrid = 8;       // 8 x 8 windows
constexpr int kPitch = 1280;   // five tiles: neighbouring windows share none
constexpr int kOffset = 100;   // windows start inside a tile, as real ones do

#ifndef ZW_PYTHON
#define ZW_PYTHON "/usr/bin/python3"
#endif

// The GDAL side: reads commands from stdin, one answer line each.
constexpr const char* kServer = R"PY(
import sys, time
from osgeo import gdal
gdal.UseExceptions()
gdal.SetConfigOption('GDAL_NUM_THREADS', '1')
gdal.SetCacheMax(8 * 1024 * 1024)  # one pass decodes 1600 tiles of 64 KiB
WIN, GRID, PITCH, OFF = 1000, 8, 1280, 100
windows = [(OFF + PITCH * j, OFF + PITCH * i) for i in range(GRID) for j in range(GRID)]
band = None
for line in sys.stdin:
    cmd = line.split()
    if not cmd:
        continue
    try:
        if cmd[0] == 'make':
            gdal.Translate(cmd[2], cmd[1], format='GTiff', outputSRS='EPSG:4326',
                           outputBounds=[6, 48, 9, 45],
                           creationOptions=['TILED=YES', 'BLOCKXSIZE=256', 'BLOCKYSIZE=256'] + cmd[3:])
            print('ok', flush=True)
        elif cmd[0] == 'open':
            ds = gdal.Open(cmd[1])
            band = ds.GetRasterBand(1)
            print('ok', flush=True)
        elif cmd[0] == 'pass':
            t = time.perf_counter()
            n = 0
            for (x, y) in windows:
                n += len(band.ReadRaster(x, y, WIN, WIN))
            print(time.perf_counter() - t, n, flush=True)
        elif cmd[0] == 'dump':
            with open(cmd[1], 'wb') as f:
                for (x, y) in windows:
                    f.write(band.ReadRaster(x, y, WIN, WIN))
            print('ok', flush=True)
        elif cmd[0] == 'quit':
            break
    except Exception as e:
        print('error', str(e).replace('\n', ' '), flush=True)
)PY";

class GdalServer {
public:
    explicit GdalServer(const fs::path& script) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string py = ZW_PYTHON, arg = script.string();
        char* argv[] = {py.data(), arg.data(), nullptr};
        const bool started = posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        if (!started) pid_ = -1;
    }
    ~GdalServer() {
        if (to_) {
            std::fputs("quit\n", to_);
            std::fclose(to_);
        }
        if (from_) std::fclose(from_);
        if (pid_ > 0) {
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    // Sends one command and returns the answer line ("" when the process is gone).
    std::string ask(const std::string& command) {
        if (pid_ <= 0 || !to_ || !from_) return {};
        std::fputs((command + "\n").c_str(), to_);
        std::fflush(to_);
        char buf[4096];
        if (!std::fgets(buf, sizeof buf, from_)) return {};
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// Class patches of about 24 pixels with ragged borders and a 3 % speckle of
// other classes: land cover that deflates about nine to one.
std::uint8_t pixel(int r, int c) {
    static const std::uint8_t codes[] = {10, 20, 30, 40, 50, 51, 60, 80, 90, 10, 30, 40};
    const auto mix = [](std::uint32_t v) {
        v ^= v >> 16;
        v *= 0x7feb352du;
        v ^= v >> 15;
        v *= 0x846ca68bu;
        return v ^ (v >> 16);
    };
    const std::uint32_t speckle = mix(static_cast<std::uint32_t>(r) * 0x9E3779B1u + static_cast<std::uint32_t>(c));
    if (speckle % 100 < 3) return codes[(speckle >> 8) % 12];
    const int wr = (r + static_cast<int>(mix(static_cast<std::uint32_t>(c / 7) + 77) % 13)) / 24;
    const int wc = (c + static_cast<int>(mix(static_cast<std::uint32_t>(r / 5) + 991) % 13)) / 24;
    return codes[mix(static_cast<std::uint32_t>(wr) * 40503u + static_cast<std::uint32_t>(wc) * 2654435761u) % 12];
}

struct Fixture {
    fs::path dir;
    std::unique_ptr<GdalServer> gdal;
    std::string error;

    Fixture() {
        dir = fs::temp_directory_path() / ("zw-bench-geotiff-gdal-" + std::to_string(getpid()));
        fs::create_directories(dir);
        const fs::path script = dir / "gdal_windows.py";
        std::ofstream(script) << kServer;
        const fs::path pgm = dir / "src.pgm";
        {
            std::ofstream f(pgm, std::ios::binary);
            f << "P5\n" << kSize << " " << kSize << "\n255\n";
            std::string row(kSize, '\0');
            for (int r = 0; r < kSize; ++r) {
                for (int c = 0; c < kSize; ++c) row[static_cast<std::size_t>(c)] = static_cast<char>(pixel(r, c));
                f.write(row.data(), kSize);
            }
        }
        gdal = std::make_unique<GdalServer>(script);
        for (const auto& [name, opts] : {std::pair<const char*, const char*>{"deflate", "COMPRESS=DEFLATE"},
                                         {"predictor", "COMPRESS=DEFLATE PREDICTOR=2"},
                                         {"none", ""}}) {
            const std::string answer = gdal->ask("make " + pgm.string() + " " + (dir / name).string() + ".tif " + opts);
            if (answer != "ok") {
                error = "GDAL could not make the test files: " + answer;
                break;
            }
        }
        fs::remove(pgm);
    }
    ~Fixture() {
        gdal.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

bool read_at(int fd, std::uint64_t at, std::uint64_t n, std::vector<std::uint8_t>& b) {
    b.resize(n);
    std::uint64_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fd, b.data() + got, n - got, static_cast<off_t>(at + got));
        if (k <= 0) return false;
        got += static_cast<std::uint64_t>(k);
    }
    return true;
}

// Our side, as the world loader reads: the file's head once, then for each
// window exactly its tiles, decoded and cut into the window.
class OurReader {
public:
    explicit OurReader(const fs::path& file) {
        fd_ = ::open(file.c_str(), O_RDONLY);
        if (fd_ < 0) throw std::runtime_error("cannot open " + file.string());
        std::vector<std::uint8_t> head;
        std::uint64_t want = 65536, needed = 0;
        std::string err;
        for (;;) {
            head.resize(want);
            const ssize_t k = pread(fd_, head.data(), want, 0);
            head.resize(k > 0 ? static_cast<std::size_t>(k) : 0);
            if (kvo::GeoTiff::open(head, g_, needed, err)) break;
            if (needed <= head.size()) throw std::runtime_error(err);
            want = needed;
        }
    }
    ~OurReader() {
        if (fd_ >= 0) ::close(fd_);
    }

    // One window into `out` (kWin * kWin bytes). The tiles of one tile row
    // usually follow each other in the file: they come in one read.
    void window(int col, int row, std::uint8_t* out) {
        const int tw = g_.tile_width, th = g_.tile_height;
        const int tx0 = col / tw, tx1 = (col + kWin - 1) / tw;
        std::string err;
        for (int ty = row / th; ty <= (row + kWin - 1) / th; ++ty) {
            const auto first = static_cast<std::size_t>(ty * g_.tiles_across() + tx0);
            const auto last = first + static_cast<std::size_t>(tx1 - tx0);
            bool contiguous = true;
            for (std::size_t t = first; t < last; ++t)
                contiguous = contiguous && g_.tile_offsets[t + 1] == g_.tile_offsets[t] + g_.tile_sizes[t];
            if (contiguous &&
                !read_at(fd_, g_.tile_offsets[first], g_.tile_offsets[last] + g_.tile_sizes[last] - g_.tile_offsets[first],
                         stored_))
                throw std::runtime_error("short tile read");
            for (int tx = tx0; tx <= tx1; ++tx) {
                const auto t = first + static_cast<std::size_t>(tx - tx0);
                std::span<const std::uint8_t> tile;
                if (contiguous) {
                    tile = std::span<const std::uint8_t>(stored_).subspan(g_.tile_offsets[t] - g_.tile_offsets[first],
                                                                           g_.tile_sizes[t]);
                } else {
                    if (!read_at(fd_, g_.tile_offsets[t], g_.tile_sizes[t], stored_))
                        throw std::runtime_error("short tile read");
                    tile = stored_;
                }
                if (!g_.decode_tile(tile, px_, err)) throw std::runtime_error(err);
                const int c0 = std::max(col, tx * tw), c1 = std::min(col + kWin, (tx + 1) * tw);
                const int r0 = std::max(row, ty * th), r1 = std::min(row + kWin, (ty + 1) * th);
                for (int r = r0; r < r1; ++r)
                    std::memcpy(out + static_cast<std::size_t>(r - row) * kWin + (c0 - col),
                                px_.data() + static_cast<std::size_t>(r - ty * th) * tw + (c0 - tx * tw),
                                static_cast<std::size_t>(c1 - c0));
            }
        }
    }

    // All 64 windows. With `keep` each lands in its own part of `out`; without
    // it they share one window buffer, as GDAL's side hands each window to
    // Python and drops it.
    void pass(std::vector<std::uint8_t>& out, bool keep) {
        const std::size_t win = static_cast<std::size_t>(kWin) * kWin;
        out.resize(keep ? kGrid * kGrid * win : win);
        std::size_t k = 0;
        for (int i = 0; i < kGrid; ++i)
            for (int j = 0; j < kGrid; ++j, ++k)
                window(kOffset + kPitch * j, kOffset + kPitch * i, out.data() + (keep ? k * win : 0));
    }

private:
    int fd_ = -1;
    kvo::GeoTiff g_;
    std::vector<std::uint8_t> stored_, px_;
};

void BM_GeoTiffVsGdal(benchmark::State& st, const char* name) {
    Fixture& f = fixture();
    if (!f.error.empty()) {
        st.SkipWithError(f.error.c_str());
        return;
    }
    const fs::path file = f.dir / (std::string(name) + ".tif");
    if (f.gdal->ask("open " + file.string()) != "ok") {
        st.SkipWithError("GDAL could not open the file");
        return;
    }
    OurReader ours(file);
    std::vector<std::uint8_t> windows;
    ours.pass(windows, false);  // both sides start with the file in the page cache
    f.gdal->ask("pass");
    double ours_s = 0, gdal_s = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        ours.pass(windows, false);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        st.SetIterationTime(s);
        ours_s += s;
        // GDAL's pass, timed on its side; interleaved so that both see the same load.
        const std::string answer = f.gdal->ask("pass");
        double g = 0;
        if (std::sscanf(answer.c_str(), "%lf", &g) != 1) {
            st.SkipWithError(("GDAL pass failed: " + answer).c_str());
            return;
        }
        gdal_s += g;
    }
    const fs::path dump = f.dir / "gdal_windows.bin";
    if (f.gdal->ask("dump " + dump.string()) != "ok") {
        st.SkipWithError("GDAL could not write its windows");
        return;
    }
    ours.pass(windows, true);
    std::ifstream in(dump, std::ios::binary);
    const std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (theirs != windows) {
        st.SkipWithError("the windows differ from GDAL's");
        return;
    }
    const double passes = static_cast<double>(st.iterations());
    st.SetItemsProcessed(st.iterations() * kGrid * kGrid);
    st.counters["gdal_windows_per_s"] = passes * kGrid * kGrid / gdal_s;
    st.counters["vs_gdal"] = gdal_s / ours_s;
    std::fprintf(stderr, "GeoTIFF windows, %s: ours %.1f/s, GDAL %.1f/s, ratio %.2f\n", name,
                 passes * kGrid * kGrid / ours_s, passes * kGrid * kGrid / gdal_s, gdal_s / ours_s);
}
BENCHMARK_CAPTURE(BM_GeoTiffVsGdal, deflate, "deflate")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(BM_GeoTiffVsGdal, predictor, "predictor")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(BM_GeoTiffVsGdal, none, "none")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
