// Reading a 1000 by 1000 land-cover window from a tiled, deflated GeoTIFF,
// beside gdal_translate -srcwin cutting the same window in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/geotiff.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kSize = 3600;  // one 3-degree square at 1/1200 degree
constexpr int kCol = 1300, kRow = 1100, kWin = 1000;

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The test file, made once per run and removed at exit.
struct Fixture {
    fs::path dir;
    fs::path tif;
    bool ok = false;

    Fixture() {
        dir = fs::temp_directory_path() / ("zw-bench-geotiff-" + std::to_string(getpid()));
        fs::create_directories(dir);
        const fs::path pgm = dir / "src.pgm";
        {
            std::ofstream f(pgm, std::ios::binary);
            f << "P5\n" << kSize << " " << kSize << "\n255\n";
            static const unsigned char classes[] = {10, 20, 30, 40, 50, 60, 80, 90};
            std::string row(kSize, '\0');
            for (int r = 0; r < kSize; ++r) {
                for (int c = 0; c < kSize; ++c) {
                    const unsigned h = static_cast<unsigned>((r / 29) * 7919 + (c / 41) * 104729);
                    row[c] = static_cast<char>(classes[(h ^ (h >> 7)) % 8]);
                }
                f.write(row.data(), kSize);
            }
        }
        tif = dir / "N45E006.tif";
        ok = run({"gdal_translate", "-q", "-of", "GTiff", "-a_srs", "EPSG:4326", "-a_ullr", "6", "48", "9", "45",
                  "-co", "TILED=YES", "-co", "BLOCKXSIZE=256", "-co", "BLOCKYSIZE=256", "-co", "COMPRESS=DEFLATE",
                  pgm.string(), tif.string()}) == 0;
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::vector<std::uint8_t> read_range(int fd, std::uint64_t at, std::uint64_t n) {
    std::vector<std::uint8_t> b(n);
    std::uint64_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fd, b.data() + got, n - got, static_cast<off_t>(at + got));
        if (k <= 0) break;
        got += static_cast<std::uint64_t>(k);
    }
    b.resize(got);
    return b;
}

// What the world loader does: the head of the file, then exactly the tiles of the window.
kvo::CoverWindow read_window(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    std::vector<std::uint8_t> head = read_range(fd, 0, 65536);
    kvo::GeoTiff g;
    std::uint64_t needed = 0;
    std::string err;
    while (!kvo::GeoTiff::open(head, g, needed, err)) {
        if (needed <= head.size()) throw std::runtime_error(err);
        head = read_range(fd, 0, needed);
    }
    kvo::CoverWindow w;
    w.name = "N45E006";
    w.image_width = static_cast<std::uint32_t>(g.width);
    w.image_height = static_cast<std::uint32_t>(g.height);
    w.west = g.west;
    w.north = g.north;
    w.pixel_width = g.pixel_width;
    w.pixel_height = g.pixel_height;
    w.col = kCol;
    w.row = kRow;
    w.width = kWin;
    w.height = kWin;
    w.classes.assign(static_cast<std::size_t>(kWin) * kWin, 0);
    std::vector<std::uint8_t> px;
    const int tx0 = kCol / g.tile_width, tx1 = (kCol + kWin - 1) / g.tile_width;
    const int ty0 = kRow / g.tile_height, ty1 = (kRow + kWin - 1) / g.tile_height;
    for (int ty = ty0; ty <= ty1; ++ty)
        for (int tx = tx0; tx <= tx1; ++tx) {
            const std::size_t t = static_cast<std::size_t>(ty * g.tiles_across() + tx);
            const auto stored = read_range(fd, g.tile_offsets[t], g.tile_sizes[t]);
            if (!g.decode_tile(stored, px, err)) throw std::runtime_error(err);
            const int c0 = std::max(kCol, tx * g.tile_width), c1 = std::min(kCol + kWin, (tx + 1) * g.tile_width);
            const int r0 = std::max(kRow, ty * g.tile_height), r1 = std::min(kRow + kWin, (ty + 1) * g.tile_height);
            for (int r = r0; r < r1; ++r)
                std::copy_n(px.data() + (r - ty * g.tile_height) * g.tile_width + (c0 - tx * g.tile_width), c1 - c0,
                            w.classes.data() + static_cast<std::size_t>(r - kRow) * kWin + (c0 - kCol));
        }
    ::close(fd);
    return w;
}

void BM_geotiff_window_1000(benchmark::State& st) {
    Fixture& f = fixture();
    if (!f.ok) {
        st.SkipWithError("gdal_translate could not make the test file");
        return;
    }
    std::size_t sum = 0;
    for (auto _ : st) {
        const kvo::CoverWindow w = read_window(f.tif);
        sum += w.classes[static_cast<std::size_t>(st.iterations()) % w.classes.size()];
    }
    benchmark::DoNotOptimize(sum);
    st.SetItemsProcessed(st.iterations() * kWin * kWin);
}
BENCHMARK(BM_geotiff_window_1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_gdal_translate_srcwin_1000(benchmark::State& st) {
    Fixture& f = fixture();
    if (!f.ok) {
        st.SkipWithError("gdal_translate could not make the test file");
        return;
    }
    const std::string out = (f.dir / "window.bin").string();
    for (auto _ : st) {
        if (run({"gdal_translate", "-q", "-of", "ENVI", "-srcwin", std::to_string(kCol), std::to_string(kRow),
                 std::to_string(kWin), std::to_string(kWin), f.tif.string(), out}) != 0) {
            st.SkipWithError("gdal_translate failed");
            break;
        }
    }
    // Both cut the same pixels.
    std::ifstream in(out, std::ios::binary);
    std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (theirs != read_window(f.tif).classes) st.SkipWithError("the windows differ");
    st.SetItemsProcessed(st.iterations() * kWin * kWin);
}
BENCHMARK(BM_gdal_translate_srcwin_1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
