// The land-cover archive read by byte ranges from GeoTIFF files that GDAL
// made (gdal_translate, gdaladdo), checked against gdallocationinfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "loader/gdal_classes.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "model/geotiff_writer.hpp"
#include "model/zlib_stream.hpp"

namespace {

namespace fs = std::filesystem;
using loadertest::CacheHomeTest;
using kvo::WorldLoader;
using loadertest::gdal_classes;
using Bytes = std::vector<std::uint8_t>;

// Source images of 1200 by 1200 pixels over their 3-degree cell; classes in
// bands of 37 rows and 53 columns. N45E006 is deflated (small enough that
// its head is the whole file), N45E009 plain (its overviews' directories lie
// far beyond the first 64 KiB); both get overviews 2, 4 and 8.
const char* const kArchiveWriter = R"PY(
import sys, struct, subprocess
import numpy as np
from osgeo import gdal
root = sys.argv[1]
W = H = 1200
r, c = np.mgrid[0:H, 0:W]
classes = np.array([10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 100], np.uint8)

def source(path, west, north, shift):
    ds = gdal.GetDriverByName("GTiff").Create(path, W, H, 1, gdal.GDT_Byte)
    ds.SetGeoTransform((west, 3.0 / W, 0, north, 0, -3.0 / H))
    ds.SetProjection("EPSG:4326")
    ds.GetRasterBand(1).WriteArray(classes[(r // 37 + c // 53 + shift) % 11])
    ds = None

def tool(*args):
    subprocess.run(args, check=True)

tiled = ["-q", "-co", "TILED=YES", "-co", "BLOCKXSIZE=256", "-co", "BLOCKYSIZE=256"]
source(root + "/src6.tif", 6.0, 48.0, 0)
source(root + "/src9.tif", 9.0, 48.0, 5)
tool("gdal_translate", *tiled, "-co", "COMPRESS=DEFLATE", root + "/src6.tif", root + "/N45E006.tif")
tool("gdal_translate", *tiled, root + "/src9.tif", root + "/N45E009.tif")
for f in ("N45E006", "N45E009"):
    tool("gdaladdo", "-q", "-r", "nearest", root + "/" + f + ".tif", "2", "4", "8")
# Faults: no TIFF, a BigTIFF, no overviews (the image of width 0 is written after).
open(root + "/N39E006.tif", "w").write("this is no image\n" * 10)
tool("gdal_translate", *tiled, "-co", "BIGTIFF=YES", root + "/src6.tif", root + "/N36E006.tif")
tool("gdal_translate", *tiled, "-co", "COMPRESS=DEFLATE", root + "/src6.tif", root + "/N33E006.tif")
)PY";

fs::path archive_root() {
    static const fs::path root = [] {
        const fs::path dir = zwtest::temp_dir("land-cover-archive");
        const auto r = zwtest::run_python(kArchiveWriter, {dir.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        // An image of width 0 over N30E030, its scale and tie point right
        // after the directory.
        zwtest::write_file(dir / "N30E030.tif",
                           kvo::write_tiff({{kvo::tiff_longs(256, {0}), kvo::tiff_longs(257, {1200}),
                                             kvo::tiff_shorts(258, {8}), kvo::tiff_shorts(259, {1}),
                                             kvo::tiff_shorts(277, {1}), kvo::tiff_shorts(322, {256}),
                                             kvo::tiff_shorts(323, {256}), kvo::tiff_longs(324, {}),
                                             kvo::tiff_longs(325, {}),
                                             kvo::tiff_doubles(33550, {1 / 400.0, 1 / 400.0, 0}),
                                             kvo::tiff_doubles(33922, {0, 0, 0, 6.0, 33.0, 0})}}));
        return dir;
    }();
    return root;
}

// A grid of points over a box, clear of its edges.
std::vector<std::pair<double, double>> grid(double south, double north, double west, double east) {
    std::vector<std::pair<double, double>> out;
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j)
            out.emplace_back(south + (north - south) * (i + 0.37) / 7, west + (east - west) * (j + 0.61) / 7);
    return out;
}

std::vector<int> loader_classes(const std::vector<kvo::CoverWindow>& windows,
                                const std::vector<std::pair<double, double>>& points) {
    std::vector<int> out;
    for (const auto& [lat, lon] : points) out.push_back(kvo::cover_at(windows, lat, lon).value_or(255));
    return out;
}

std::vector<std::string> files_named(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && (prefix.empty() ? name[0] != 'L' : true)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class LandCover : public CacheHomeTest {
protected:
    std::string archive_catalog(const fs::path& root) {
        return catalog(R"({"landcover":[{"id":"lc","url":"file://)" + root.string() + R"(/{cell}.tif"}]})");
    }
    fs::path cell_cache(const std::string& cell) const { return dir() / "sources" / "lc" / cell; }
    fs::path head(const std::string& cell) const { return dir() / "sources" / "lc" / (cell + ".head"); }
    std::string sources() const { return (dir() / "sources").string(); }
};

constexpr double kS = 46.9, kN = 47.6, kW = 8.0, kE = 9.1;

TEST_F(LandCover, FullImageWindowsMatchGdalAndComeFromTheCache) {
    // A copy of the two good files, so that the sources can be taken away.
    const fs::path root = dir() / "archive";
    fs::create_directories(root);
    for (const char* f : {"N45E006.tif", "N45E009.tif"}) fs::copy_file(archive_root() / f, root / f);
    WorldLoader loader(archive_catalog(root), sources());
    std::string error;
    loader.land_cover_box(kS, kN, kW, kE, error);
    EXPECT_EQ(error, "");
    std::vector<std::string> names;
    for (const auto& [name, rec] : loader.cover_files) {
        names.push_back(name);
        EXPECT_TRUE(rec.open) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"N45E006", "N45E009"}));
    // Rows 160..440 and columns 800..1199 (E006) or 0..40 (E009) at 400 pixels per degree.
    EXPECT_EQ(loader.cover_downloads, 6);
    EXPECT_EQ(loader.cover_tiles, 6);
    EXPECT_EQ(files_named(cell_cache("N45E006"), ""), (std::vector<std::string>{"3.bin", "4.bin", "8.bin", "9.bin"}));
    EXPECT_EQ(files_named(cell_cache("N45E009"), ""), (std::vector<std::string>{"0.bin", "5.bin"}));
    // The head is one request of 0-65535: the whole of the small file.
    EXPECT_EQ(fs::file_size(head("N45E006")), fs::file_size(root / "N45E006.tif"));
    EXPECT_EQ(fs::file_size(head("N45E009")), 65536u);

    const auto windows = loader.cover_windows(loader.cover_files, kS, kN, kW, kE);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].name, "N45E006");
    EXPECT_EQ(windows[1].name, "N45E009");
    const auto west_points = grid(kS, kN, kW, 9.0), east_points = grid(kS, kN, 9.0, kE);
    EXPECT_EQ(loader_classes(windows, west_points), gdal_classes(root / "N45E006.tif", west_points));
    EXPECT_EQ(loader_classes(windows, east_points), gdal_classes(root / "N45E009.tif", east_points));

    // Each tile is fetched once.
    loader.land_cover_box(kS, kN, kW, kE, error);
    EXPECT_EQ(loader.cover_downloads, 6);

    // Another loader finds heads and tiles in the cache and needs no source.
    fs::remove_all(root);
    WorldLoader again(archive_catalog(root), sources());
    again.land_cover_box(kS, kN, kW, kE, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(again.cover_downloads, 0);
    const auto cached = again.cover_windows(again.cover_files, kS, kN, kW, kE);
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[0].classes, windows[0].classes);
    EXPECT_EQ(cached[1].classes, windows[1].classes);

    // A cached tile that does not decode is reported and deleted.
    zwtest::write_file(cell_cache("N45E006") / "3.bin", std::string("no deflate data"));
    WorldLoader damaged(archive_catalog(root), sources());
    damaged.land_cover_box(kS, kN, kW, kE, error);
    EXPECT_EQ(error.rfind("N45E006: deflate: error ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(cell_cache("N45E006") / "3.bin"));
    EXPECT_EQ(damaged.cover_files["N45E006"].tiles.count(3), 0u);
}

TEST_F(LandCover, ReducedCopySharesTheHeadAndAsksForExactlyWhatTheReaderNeeds) {
    const fs::path root = archive_root();
    WorldLoader loader(archive_catalog(root), sources());
    std::string error;
    loader.land_cover_box(kS, kN, kW, kE, error);
    ASSERT_EQ(fs::file_size(head("N45E009")), 65536u);

    loader.land_cover(loader.cover_files_reduced, 3, kS, kN, kW, kE, error);
    EXPECT_EQ(error, "");
    // The plain file's third overview has its directory far beyond 64 KiB:
    // the head now holds exactly the bytes the reader asked for.
    const std::vector<std::uint8_t> file = zwtest::read_file(root / "N45E009.tif");
    std::uint64_t want = 65536;
    int requests = 0;
    for (;; ++requests) {
        kvo::GeoTiff g;
        std::uint64_t needed = 0;
        std::string reader_error;
        if (kvo::GeoTiff::open(std::span(file.data(), std::min<std::size_t>(want, file.size())), g, needed,
                               reader_error, 3))
            break;
        ASSERT_GT(needed, want) << reader_error;
        ASSERT_LT(requests, 16);
        want = needed;
    }
    // The directories were appended at the end of the file, several requests away.
    EXPECT_GT(requests, 2);
    EXPECT_GT(want, 65536u);
    EXPECT_EQ(fs::file_size(head("N45E009")), want);
    for (const char* cell : {"N45E006", "N45E009"}) {
        SCOPED_TRACE(cell);
        EXPECT_EQ(files_named(cell_cache(cell), "L3_"), (std::vector<std::string>{"L3_0.bin"}));
        EXPECT_TRUE(fs::exists(head(cell)));
    }
    const auto windows = loader.cover_windows(loader.cover_files_reduced, kS, kN, kW, kE);
    ASSERT_EQ(windows.size(), 2u);
    // gdallocationinfo finds an overview pixel by rounding the full image's
    // pixel index, so the points sit just inside the north-west corner of an
    // overview pixel (0.02 degree), where that rounding and the point's own
    // pixel agree.
    auto snap = [](std::vector<std::pair<double, double>> points) {
        for (auto& [lat, lon] : points) {
            lat = 48.0 - (std::floor((48.0 - lat) / 0.02) + 0.1) * 0.02;
            lon = (std::floor(lon / 0.02) + 0.1) * 0.02;
        }
        return points;
    };
    const auto west_points = snap(grid(kS, kN, kW, 9.0)), east_points = snap(grid(kS, kN, 9.0, kE));
    EXPECT_EQ(loader_classes(windows, west_points), gdal_classes(root / "N45E006.tif", west_points, 3));
    EXPECT_EQ(loader_classes(windows, east_points), gdal_classes(root / "N45E009.tif", east_points, 3));
    // The full-image records are the loader's count.
    EXPECT_EQ(loader.cover_tiles, 6);
}

TEST_F(LandCover, UnusableFilesAreGivenUp) {
    struct Case {
        double lat, lon;
        int reduced;
        const char* cell;
        const char* error;
    } const cases[] = {
        {40.0, 7.0, 0, "N39E006", "N39E006: not a TIFF file"},
        {37.0, 7.0, 0, "N36E006", "N36E006: BigTIFF is not supported"},
        {34.0, 7.0, 3, "N33E006", "N33E006: no reduced copy 3 in the file"},
        {31.0, 31.0, 0, "N30E030", "N30E030: bad index"},
        {28.0, 7.0, 0, "N27E006", "earlier"},  // missing: given up silently
        {-0.5, -60.2, 0, "S03W063", "earlier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        WorldLoader loader(archive_catalog(archive_root()), sources());
        std::string error = "earlier";
        auto& files = c.reduced ? loader.cover_files_reduced : loader.cover_files;
        loader.land_cover(files, c.reduced, c.lat - 0.01, c.lat + 0.01, c.lon - 0.01, c.lon + 0.01, error);
        EXPECT_EQ(error, c.error);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.begin()->first, c.cell);
        EXPECT_TRUE(files.begin()->second.given_up);
        EXPECT_FALSE(files.begin()->second.open);
        EXPECT_TRUE(loader.cover_windows(files, -90, 90, -180, 180).empty());
        // Given up for good: no further request, no further text.
        error.clear();
        loader.land_cover(files, c.reduced, c.lat - 0.01, c.lat + 0.01, c.lon - 0.01, c.lon + 0.01, error);
        EXPECT_EQ(error, "");
    }
}

// A deflated tiled cover file: `refs` names each tile's stream (-1: the tile
// is not stored), the streams follow the head in order, and each tile's
// count states `stated_beyond` bytes more than its stream.
void write_tiled_cover(const fs::path& path, std::uint32_t size, std::uint16_t tile, const std::vector<Bytes>& streams,
                       const std::vector<int>& refs, double west, double north, std::uint32_t stated_beyond = 0) {
    const double pix = 3.0 / size;
    const auto entries = [&](const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& counts) {
        return std::vector<kvo::TiffEntry>{
            kvo::tiff_longs(256, {size}), kvo::tiff_longs(257, {size}), kvo::tiff_shorts(258, {8}),
            kvo::tiff_shorts(259, {8}), kvo::tiff_shorts(262, {1}), kvo::tiff_shorts(277, {1}),
            kvo::tiff_shorts(284, {1}), kvo::tiff_shorts(322, {tile}), kvo::tiff_shorts(323, {tile}),
            kvo::tiff_longs(324, offsets), kvo::tiff_longs(325, counts), kvo::tiff_doubles(33550, {pix, pix, 0.0}),
            kvo::tiff_doubles(33922, {0.0, 0.0, 0.0, west, north, 0.0}),
            kvo::tiff_shorts(34735, {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326})};
    };
    const std::vector<std::uint32_t> none(refs.size());
    auto at = static_cast<std::uint32_t>(kvo::write_tiff({entries(none, none)}).size());
    std::vector<std::uint32_t> starts, offsets, counts;
    for (const Bytes& s : streams) {
        starts.push_back(at);
        at += static_cast<std::uint32_t>(s.size());
    }
    for (const int r : refs) {
        const auto i = static_cast<std::size_t>(r);
        offsets.push_back(r >= 0 ? starts[i] : 0);
        counts.push_back(r >= 0 ? static_cast<std::uint32_t>(streams[i].size()) + stated_beyond : 0);
    }
    Bytes file = kvo::write_tiff({entries(offsets, counts)});
    for (const Bytes& s : streams) file.insert(file.end(), s.begin(), s.end());
    zwtest::write_file(path, file);
}

// Tile i of 512 by 512 pixels: one class with a ramp in its first row, its
// own zlib stream at level 9.
const Bytes& tile_stream(int i) {
    static const std::vector<Bytes> streams = [] {
        std::vector<Bytes> out;
        for (const std::uint8_t c : {10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 100}) {
            Bytes raw;
            for (int k = 0; k < 46; ++k)
                for (int j = 0; j < 11; ++j) raw.push_back(static_cast<std::uint8_t>(c + j));
            raw.resize(512 * 512, c);
            out.push_back(kvo::zlib_compress(raw, 9));
        }
        return out;
    }();
    return streams[static_cast<std::size_t>(i % 11)];
}

std::vector<Bytes> tile_streams(int n) {
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) out.push_back(tile_stream(i));
    return out;
}

std::vector<int> counting(int n) {
    std::vector<int> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = i;
    return out;
}

// Hand-made archives over four cells, 4096 by 4096 pixels in deflated tiles
// of 512 (one of 8192 in N42E009): N45E009 sound, each tile its own stream
// of one class with a ramp in its first row; N45E006 the same tiles all
// pointing at the first tile's bytes (about 1 KB of file); N42E006 no tile
// stored at all; N42E009 one tile of 8192 by 8192 pixels from 12 bytes.
void write_hostile_archive(const fs::path& root) {
    const std::vector<Bytes> streams = tile_streams(64);
    write_tiled_cover(root / "N45E009.tif", 4096, 512, streams, counting(64), 9.0, 48.0);
    write_tiled_cover(root / "N45E006.tif", 4096, 512, {streams[0]}, std::vector<int>(64, 0), 6.0, 48.0);
    write_tiled_cover(root / "N42E006.tif", 4096, 512, {}, std::vector<int>(64, -1), 6.0, 45.0);
    write_tiled_cover(root / "N42E009.tif", 8192, 8192, {kvo::zlib_compress(Bytes(100), 9)}, {0}, 9.0, 45.0);
}

// The four boxes of 1.5 degrees that make up a cell.
std::vector<std::array<double, 4>> quarters(double south, double west) {
    std::vector<std::array<double, 4>> out;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            out.push_back({south + 1.5 * i, south + 1.5 * (i + 1), west + 1.5 * j, west + 1.5 * (j + 1)});
    return out;
}

std::uint64_t decoded_bytes(const WorldLoader::CoverFile& rec) {
    std::uint64_t n = 0;
    for (const auto& [num, px] : rec.tiles) n += px.size();
    return n;
}

// What a file can hold bounds what it costs: its decoded tiles stay within the
// codec's largest ratio times its size, and a box's window holds hardly more
// pixels than its decoded tiles supply. The sound file gives GDAL's classes.
TEST_F(LandCover, HostileFilesCostWhatTheyCanHold) {
    const fs::path root = dir() / "hostile";
    fs::create_directories(root);
    write_hostile_archive(root);
    WorldLoader loader(archive_catalog(root), sources());
    struct Cell {
        const char* name;
        double south, west;
        const char* error;
    } const cells[] = {
        {"N45E009", 45.0, 9.0, ""},
        {"N45E006", 45.0, 6.0, "N45E006: tiles share stored bytes"},
        {"N42E006", 42.0, 6.0, ""},
        {"N42E009", 42.0, 9.0, "N42E009: deflate: error 0 (100 of 67108864 bytes)"},
    };
    for (const Cell& c : cells) {
        SCOPED_TRACE(c.name);
        std::uint64_t window_bytes = 0;
        for (const auto& [s, n, w, e] : quarters(c.south, c.west)) {
            std::string error;
            loader.land_cover(loader.cover_files, 0, s, n, w, e, error);
            EXPECT_EQ(error, c.error);
            for (const auto& win : loader.cover_windows(loader.cover_files, s, n, w, e)) {
                EXPECT_EQ(win.name, c.name);
                window_bytes += win.classes.size();
            }
        }
        const auto& rec = loader.cover_files[c.name];
        ASSERT_TRUE(rec.open);
        const std::uint64_t file = fs::file_size(root / (std::string(c.name) + ".tif"));
        EXPECT_LE(decoded_bytes(rec), 1032 * file);
        EXPECT_LE(window_bytes, decoded_bytes(rec));
    }
    const std::uint64_t tile = 512 * 512;
    EXPECT_EQ(decoded_bytes(loader.cover_files["N45E009"]), 64 * tile);
    EXPECT_EQ(decoded_bytes(loader.cover_files["N45E006"]), tile);
    EXPECT_TRUE(loader.cover_files["N42E006"].tiles.empty());
    EXPECT_TRUE(loader.cover_files["N42E009"].tiles.empty());

    // The sound file's windows hold GDAL's classes.
    for (const auto& [s, n, w, e] : quarters(45.0, 9.0)) {
        const auto windows = loader.cover_windows(loader.cover_files, s, n, w, e);
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0].classes.size(), 2048u * 2048u);
        const auto points = grid(s, n, w, e);
        EXPECT_EQ(loader_classes(windows, points), gdal_classes(root / "N45E009.tif", points));
    }
    // A small box over tiles the file does not store is still a window of
    // class 0, as over any tile that no decoding supplied.
    const auto sparse = loader.cover_windows(loader.cover_files, 43.0, 43.1, 7.0, 7.1);
    ASSERT_EQ(sparse.size(), 1u);
    EXPECT_EQ(sparse[0].name, "N42E006");
    EXPECT_EQ(kvo::cover_at(sparse, 43.05, 7.05), std::optional<std::uint8_t>(0));
}

// The hostile files above and the dense one below, in a child whose
// allocator refuses anything above 8 MiB.
TEST_F(LandCover, HostileFilesAllocateLittle) {
#if defined(__SANITIZE_ADDRESS__)
    const auto r =
        zwtest::run({zwtest::self_path().string(),
                     "--gtest_filter=LandCover.HostileFilesCostWhatTheyCanHold:LandCover.AFileDecodesToWhatItsBytesAccountFor"},
                    {},
                    {"ASAN_OPTIONS=max_allocation_size_mb=8:allocator_may_return_null=0"});
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0) << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 2 tests."), std::string::npos) << r.out;
#else
    GTEST_SKIP() << "needs AddressSanitizer's allocation cap";
#endif
}

// A file of about 300 KB whose 1024 deflated tiles, each its own stream,
// decode to 256 MiB and would back a whole window of 16384 by 16384 pixels.
// What it decodes to in all, tiles and windows, stays within 64 MiB and 64
// pixels per byte it holds; the tiles past that are refused by name.
TEST_F(LandCover, AFileDecodesToWhatItsBytesAccountFor) {
    const fs::path root = dir() / "dense";
    fs::create_directories(root);
    write_tiled_cover(root / "N39E009.tif", 16384, 512, tile_streams(1024), counting(1024), 9.0, 42.0);
    const std::uint64_t file = fs::file_size(root / "N39E009.tif");
    ASSERT_LT(file, 400000u);
    WorldLoader loader(archive_catalog(root), sources());
    std::string error;
    loader.land_cover(loader.cover_files, 0, 39.0, 42.0, 9.0, 12.0, error);
    EXPECT_EQ(error.rfind("N39E009: tiles decode to more than the file can account for (", 0), 0u) << error;
    const auto& rec = loader.cover_files["N39E009"];
    ASSERT_TRUE(rec.open);
    std::uint64_t held = decoded_bytes(rec);
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, (std::uint64_t{64} << 20) + 64 * file);
    for (const auto& win : loader.cover_windows(loader.cover_files, 39.0, 42.0, 9.0, 12.0)) held += win.classes.size();
    EXPECT_LE(held, 2 * ((std::uint64_t{64} << 20) + 64 * file));
    // A box the decoded tiles cover is still cut, with the file's classes.
    const auto windows = loader.cover_windows(loader.cover_files, 41.9, 42.0, 9.0, 9.1);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(kvo::cover_at(windows, 41.99, 9.01), std::optional<std::uint8_t>(10));
    // Asked again, the file decodes nothing more.
    const std::uint64_t before = decoded_bytes(rec);
    error.clear();
    loader.land_cover(loader.cover_files, 0, 39.0, 42.0, 9.0, 12.0, error);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(decoded_bytes(rec), before);
}

// Bytes a file only states earn it nothing: a tile whose stream decodes but
// whose stated byte count runs past the end of the file is refused.
TEST_F(LandCover, ATileMustHoldTheBytesItStates) {
    const fs::path root = dir() / "short";
    fs::create_directories(root);
    write_tiled_cover(root / "N36E009.tif", 512, 512, {tile_stream(0)}, {0}, 9.0, 39.0, 1000);
    WorldLoader loader(archive_catalog(root), sources());
    std::string error;
    loader.land_cover(loader.cover_files, 0, 36.0, 39.0, 9.0, 12.0, error);
    EXPECT_NE(error.find("N36E009: tile 0 holds "), std::string::npos) << error;
    EXPECT_TRUE(loader.cover_files["N36E009"].tiles.empty());
    EXPECT_FALSE(fs::exists(cell_cache("N36E009") / "0.bin"));
}

TEST_F(LandCover, ClassAtAPointFromTheLoadedTilesInListOrder) {
    WorldLoader loader(catalog("{}"), sources());
    // A window of `w` by `h` pixels at (col, row) of an image of N45E006 at 400
    // pixels per degree, all of class `c`.
    auto window = [](std::int32_t col, std::int32_t row, std::int32_t w, std::int32_t h, std::uint8_t c,
                     std::uint32_t image_rows = 1200) {
        kvo::CoverWindow win;
        win.name = "N45E006";
        win.image_width = 1200;
        win.image_height = image_rows;
        win.west = 6.0;
        win.north = 48.0;
        win.pixel_width = win.pixel_height = 1.0 / 400;
        win.col = col;
        win.row = row;
        win.width = w;
        win.height = h;
        win.classes.assign(static_cast<std::size_t>(w * h), c);
        return win;
    };
    auto tile = [](std::vector<kvo::CoverWindow> windows) {
        auto t = std::make_shared<WorldLoader::TileData>();
        t->cover = std::move(windows);
        return std::shared_ptr<const WorldLoader::TileData>(t);
    };
    // The first tile covers lat 47.75..48 only (an image of 100 rows); the second everything.
    loader.loaded_tiles = {tile({window(0, 0, 400, 100, 30, 100)}), tile({window(0, 0, 1200, 1200, 40)})};
    struct Case {
        double lat, lon;
        int cls;
    } const cases[] = {
        {47.9, 6.5, 30},  // the first tile's window holds it
        {47.9, 7.5, 40},  // on the first image but outside its window: the next tile
        {46.0, 6.5, 0},   // off the first tile's image: a find of class 0
        {44.0, 6.5, 0},   // no window of that cell at all
    };
    for (const Case& c : cases) EXPECT_EQ(loader.cover_class_at(c.lat, c.lon), c.cls) << c.lat << "," << c.lon;
    loader.loaded_tiles.clear();
    EXPECT_EQ(loader.cover_class_at(47.9, 6.5), 0);
}

}  // namespace
