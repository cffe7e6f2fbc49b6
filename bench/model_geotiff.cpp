// Reading a 1000 by 1000 land-cover window from a tiled, deflated GeoTIFF,
// beside gdal_translate -srcwin cutting the same window in the same run; and
// the land cover at the nodes of a region from the windows of its data tiles.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/elevation.hpp"
#include "model/geotiff.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kSize = 3600;  // one 3-degree square at 1/1200 degree
constexpr int kCol = 1300, kRow = 1100, kWin = 1000;

// Runs a program found through PATH, without a shell, so arguments need no quoting. Returns its
// exit code, or -1 when it could not be started or did not exit normally. The pointers in args
// borrow from argv.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end with a null pointer.
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int st = 0;
    // A signal can interrupt the wait, so it is repeated until the child's status has been
    // collected.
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
        // The process id in the name keeps runs at the same time out of each other's directory.
        dir = fs::temp_directory_path() / ("zw-bench-geotiff-" + std::to_string(getpid()));
        fs::create_directories(dir);
        const fs::path pgm = dir / "src.pgm";
        {
            // The stream lives in its own block, so that it is flushed and closed before
            // gdal_translate reads the file.
            std::ofstream f(pgm, std::ios::binary);
            // A binary PGM header: after it come plain rows of one byte per pixel.
            f << "P5\n" << kSize << " " << kSize << "\n255\n";
            static const unsigned char classes[] = {10, 20, 30, 40, 50, 60, 80, 90};
            std::string row(kSize, '\0');
            for (int r = 0; r < kSize; ++r) {
                for (int c = 0; c < kSize; ++c) {
                    // Blocks of 29 rows by 41 columns share a value, which gives the deflate step
                    // patches to work on. Row 0, column 41 has h = 104729; h ^ (h >> 7) leaves
                    // remainder 3 modulo 8, so the class is 40.
                    const unsigned h = static_cast<unsigned>((r / 29) * 7919 + (c / 41) * 104729);
                    row[c] = static_cast<char>(classes[(h ^ (h >> 7)) % 8]);
                }
                f.write(row.data(), kSize);
            }
        }
        tif = dir / "N45E006.tif";
        // The corners are longitude 6, latitude 48 and longitude 9, latitude 45, so 3600 pixels
        // span 3 degrees each way. Without a working gdal_translate ok stays false and the
        // benchmarks skip themselves.
        ok = run({"gdal_translate", "-q", "-of", "GTiff", "-a_srs", "EPSG:4326", "-a_ullr", "6", "48", "9", "45",
                  "-co", "TILED=YES", "-co", "BLOCKXSIZE=256", "-co", "BLOCKYSIZE=256", "-co", "COMPRESS=DEFLATE",
                  pgm.string(), tif.string()}) == 0;
    }
    ~Fixture() {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Loops because pread may return less than asked. At the end of the file or on an error it stops
// and returns what it has, so the result can be shorter than n: 65536 bytes asked of a 40000 byte
// file give 40000.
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
    // A failed open reports in needed how much of the file's head it wants, and the head is read
    // again from the start at that size. If it wants no more than it already had, further reading
    // cannot help and the error is final.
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
    // The fields above describe the whole image; these place the window in it, in pixels.
    w.col = kCol;
    w.row = kRow;
    w.width = kWin;
    w.height = kWin;
    w.classes.assign(static_cast<std::size_t>(kWin) * kWin, 0);
    std::vector<std::uint8_t> px;
    // First and last tile touched, both inclusive. With 256 pixel tiles, columns 1300 to 2299
    // touch tiles 5 to 8 and rows 1100 to 2099 touch 4 to 8, so 20 tiles are read.
    const int tx0 = kCol / g.tile_width, tx1 = (kCol + kWin - 1) / g.tile_width;
    const int ty0 = kRow / g.tile_height, ty1 = (kRow + kWin - 1) / g.tile_height;
    for (int ty = ty0; ty <= ty1; ++ty)
        for (int tx = tx0; tx <= tx1; ++tx) {
            // Tiles are numbered row by row from the top left.
            const std::size_t t = static_cast<std::size_t>(ty * g.tiles_across() + tx);
            const auto stored = read_range(fd, g.tile_offsets[t], g.tile_sizes[t]);
            if (!g.decode_tile(stored, px, err)) throw std::runtime_error(err);
            // The part of the tile inside the window, end exclusive. Tile column 5 covers 1280 to
            // 1535, so c0 = 1300 and c1 = 1536: 236 columns.
            const int c0 = std::max(kCol, tx * g.tile_width), c1 = std::min(kCol + kWin, (tx + 1) * g.tile_width);
            const int r0 = std::max(kRow, ty * g.tile_height), r1 = std::min(kRow + kWin, (ty + 1) * g.tile_height);
            // Offsets count from the tile's corner in the source and from the window's corner in
            // the target. The first pixel comes from row 76, column 20 of its tile, index 76 * 256
            // + 20 = 19476, and goes to index 0.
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
        // Uses one pixel of each window, so that the reading cannot be optimised away; the
        // remainder keeps the index in range.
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
        // The time includes starting the process. ENVI output is a plain file of pixel values,
        // which allows the byte comparison after the loop.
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

// The region build's class source over data tiles: for every node of a
// region (641 by 641 nodes 15 m apart) around a place in San Francisco, the
// first of the nine zoom-12 data tiles around it whose land-cover window
// gives a find, as WorldLoader::cover_class_at asks kvo::cover_at. Each
// tile holds its box's window of cell N36W123 at 1/12000 degree.
struct RegionCover {
    kvo::GeoPoint origin{37.76637, -122.44812, 0.0};
    // One list of windows per data tile, row by row from the north-west. The order matters, as the
    // lookup takes the first find.
    std::vector<std::vector<kvo::CoverWindow>> tiles;

    RegionCover() {
        constexpr unsigned z = 12;
        const double side = std::ldexp(1.0, z);
        double fx = 0, fy = 0;
        kvo::tile_xy(origin.lat, origin.lon, z, fx, fy);
        // The inverse of the Web Mercator row: y = side / 2 makes the argument of sinh zero and so
        // gives the equator.
        const auto lat_of = [&](double y) {
            return std::atan(std::sinh(kvo::kPi * (1 - 2 * y / side))) * 180 / kvo::kPi;
        };
        for (int ty = static_cast<int>(fy) - 1; ty <= static_cast<int>(fy) + 1; ++ty)
            for (int tx = static_cast<int>(fx) - 1; tx <= static_cast<int>(fx) + 1; ++tx) {
                kvo::CoverWindow w;
                w.name = "N36W123";
                w.image_width = w.image_height = 36000;
                w.west = -123.0;
                w.north = 39.0;
                w.pixel_width = w.pixel_height = 1.0 / 12000;
                const double west = tx / side * 360 - 180, east = (tx + 1) / side * 360 - 180;
                const double north = lat_of(ty), south = lat_of(ty + 1);
                // For the middle tile column, 654, the west edge is -122.5195, which is 5765.6
                // pixels from -123, so col is 5765.
                w.col = static_cast<std::int32_t>(std::floor((west - w.west) * 12000));
                w.row = static_cast<std::int32_t>(std::floor((w.north - north) * 12000));
                // The pixel containing the east edge is included, hence the + 1: for tile column
                // 654 that is 6820 - 5765 + 1 = 1056. Neighbouring windows therefore overlap by a
                // column.
                w.width = static_cast<std::int32_t>(std::floor((east - w.west) * 12000)) - w.col + 1;
                w.height = static_cast<std::int32_t>(std::floor((w.north - south) * 12000)) - w.row + 1;
                w.classes.resize(static_cast<std::size_t>(w.width) * static_cast<std::size_t>(w.height));
                // Scatters classes 10 to 90 by a multiplicative hash: i = 1 gives 2531 after the
                // shift, remainder 2, class 30. Zero does not occur, so it stays free to mean no
                // find.
                for (std::size_t i = 0; i < w.classes.size(); ++i)
                    w.classes[i] = static_cast<std::uint8_t>(10 * (1 + (i * 2654435761u >> 20) % 9));
                tiles.push_back({std::move(w)});
            }
    }
};

void BM_cover_at_region_nodes(benchmark::State& st) {
    // Built before the timed loop and kept for later calls. Being static, it can be used in the
    // lambda below without a capture.
    static const RegionCover rc;
    const int threads = static_cast<int>(st.range(0));
    kvo::WorldPatch patch;
    patch.size = 641;
    patch.step = 15.0;
    // May run on several threads at once, which works because it only reads rc.
    const auto classify = [](double lat, double lon) -> unsigned char {
        for (const auto& windows : rc.tiles)
            if (const std::optional<std::uint8_t> c = kvo::cover_at(windows, lat, lon)) return *c;
        return 0;
    };
    std::size_t sum = 0;
    for (auto _ : st) {
        kvo::fill_cover(patch, rc.origin, classify, threads);
        sum += patch.cover[static_cast<std::size_t>(st.iterations()) % patch.cover.size()];
    }
    benchmark::DoNotOptimize(sum);
    st.SetItemsProcessed(st.iterations() * 641 * 641);
}
// The argument is the worker count handed to fill_cover; the benchmark itself runs on one thread.
BENCHMARK(BM_cover_at_region_nodes)->Unit(benchmark::kMillisecond)->UseRealTime()->ArgName("threads")->Arg(1)->Arg(8);

}  // namespace
