/*
 * Checks the TIFF reader from the header down to single pixels, and the land cover lookups that
 * find a class by latitude and longitude. Small files come from the project's own TIFF writer and
 * are altered entry by entry; where GDAL's tools are installed, files they make are compared with
 * what gdallocationinfo reports. open works on the bytes at hand and either succeeds, asks for
 * more through needed, or refuses with a text, so a caller repeats it with a longer head of the
 * file. decode_tile then turns the stored bytes of one tile into pixels, and its deflate errors
 * are held against zlib's uncompress.
 */
#include "model/geotiff.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "util/bytes.hpp"
#include "model/geotiff_writer.hpp"
#include "model/zlib_stream.hpp"
#include "testing/test_support.hpp"

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// ---- crafted files: the project's TIFF writer, then byte edits ----

using Entry = kvo::TiffEntry;
const auto shorts = kvo::tiff_shorts;
const auto longs = kvo::tiff_longs;
const auto doubles = kvo::tiff_doubles;

// Header, one directory at offset 8, then the values that do not fit an entry.
Bytes tiff(const std::vector<Entry>& entries, std::uint32_t next = 0) { return kvo::write_tiff({entries}, next); }

// A one-band, 8-bit, uncompressed tiled image with its north-west corner at 6 east, 48 north. The
// tests below change entries by position, so the order matters: 2 is the bit depth, 3 the
// compression, 4 the band count, 5 and 6 the tile size, 7 and 8 the tile tables, 9 and 10 the
// georeference. The tile offsets and sizes are zero, which is enough for reading the directory but
// not for decoding pixels.
std::vector<Entry> image(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th, std::size_t tiles) {
    return {longs(256, {w}),
            longs(257, {h}),
            shorts(258, {8}),
            shorts(259, {1}),
            shorts(277, {1}),
            shorts(322, {static_cast<std::uint16_t>(tw)}),
            shorts(323, {static_cast<std::uint16_t>(th)}),
            longs(324, std::vector<std::uint32_t>(tiles, 0)),
            longs(325, std::vector<std::uint32_t>(tiles, 0)),
            doubles(33550, {1.0 / 1200, 1.0 / 1200, 0}),
            doubles(33922, {0, 0, 0, 6.0, 48.0, 0})};
}

// The outcome of one open call. When ok is false, a needed above 0 comes with an empty error and
// means that more bytes may help; a filled error comes with needed 0 and is final.
struct Opened {
    bool ok = false;
    std::uint64_t needed = 0;
    std::string error;
    kvo::GeoTiff g;
};

Opened open(const Bytes& b, int level = 0) {
    Opened o;
    o.ok = kvo::GeoTiff::open(b, o.g, o.needed, o.error, level);
    return o;
}

// The class of one pixel, through the tile tables.
std::uint8_t pixel(const kvo::GeoTiff& g, const Bytes& file, std::int32_t col, std::int32_t row) {
    // Tiles are stored row by row. With tiles of 256 by 128, three across, pixel (300, 130) lies
    // in tile 1 * 3 + 1 = 4, at byte 2 * 256 + 44 = 556 of it.
    const std::size_t t = static_cast<std::size_t>(row / g.tile_height * g.tiles_across() + col / g.tile_width);
    const std::span<const std::uint8_t> stored(file.data() + g.tile_offsets.at(t), g.tile_sizes.at(t));
    std::vector<std::uint8_t> px;
    std::string err;
    EXPECT_TRUE(g.decode_tile(stored, px, err)) << err;
    return px.at(static_cast<std::size_t>(row % g.tile_height * g.tile_width + col % g.tile_width));
}

// Neither side is a multiple of the tile sizes used below, so the last column and row of tiles are
// only partly covered by the image.
constexpr int kW = 700, kH = 500;
constexpr double kWest = 6.0, kNorth = 48.0, kPix = 1.0 / 1200;
const std::uint8_t kClasses[] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 100};

std::string run_ok(const std::vector<std::string>& argv) {
    const auto r = zwtest::run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
}

class GeoTiffGdal : public ::testing::Test {
protected:
    static fs::path dir;
    static bool have_gdal;

    static void SetUpTestSuite() {
        have_gdal = zwtest::have_program("gdal_translate") && zwtest::have_program("gdallocationinfo") &&
                    zwtest::have_program("gdaladdo");
        if (!have_gdal) return;
        dir = zwtest::temp_dir("GeoTiffGdal");
        // A land-cover-like image: patches of classes with a gradient inside,
        // so that the horizontal predictor has work to do.
        std::string pgm = "P5\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
        for (int r = 0; r < kH; ++r)
            for (int c = 0; c < kW; ++c) {
                // One patch further right adds 17 and one further down adds 31; neither is a
                // multiple of 11, so patches side by side or one above the other start from
                // different classes.
                const unsigned patch = static_cast<unsigned>((r / 37) * 31 + (c / 23) * 17);
                // The largest value is 100 + 6 = 106, which fits a char of either signedness.
                pgm.push_back(static_cast<char>(kClasses[patch % 11] + (c + 3 * r) % 7));
            }
        zwtest::write_file(dir / "src.pgm", pgm);
    }

    void SetUp() override {
        // The skip sits here and not in SetUpTestSuite, which only returns early; each test is
        // then reported as skipped on its own.
        if (!have_gdal) GTEST_SKIP() << "GDAL tools not installed";
    }

    // gdal_translate of the source image with georeference and the options.
    static fs::path make(const std::string& name, const std::vector<std::string>& options, bool georef = true) {
        std::vector<std::string> argv = {"gdal_translate", "-q", "-of", "GTiff"};
        if (georef) {
            for (const char* a : {"-a_srs", "EPSG:4326", "-a_ullr"}) argv.push_back(a);
            // The order is west, north, east, south, as -a_ullr expects. At 1/1200 degree per
            // pixel the image ends 700/1200 degrees east and 500/1200 degrees south of its corner.
            for (double v : {kWest, kNorth, kWest + kW * kPix, kNorth - kH * kPix}) {
                char buf[64];
                // 17 significant digits carry a double through text unchanged, so GDAL gets the
                // very numbers the reader is later compared with.
                std::snprintf(buf, sizeof buf, "%.17g", v);
                argv.push_back(buf);
            }
        }
        for (const auto& o : options) {
            argv.push_back("-co");
            argv.push_back(o);
        }
        argv.push_back((dir / "src.pgm").string());
        argv.push_back((dir / name).string());
        run_ok(argv);
        return dir / name;
    }

    // Classes at the points, as gdallocationinfo reports them.
    static std::vector<int> gdal_classes(const fs::path& file, const std::vector<std::pair<double, double>>& pts,
                                         int overview = 0) {
        std::string input;
        char buf[96];
        for (const auto& [lat, lon] : pts) {
            // The pairs hold latitude first, while gdallocationinfo reads x before y, so the two
            // are swapped here.
            std::snprintf(buf, sizeof buf, "%.17g %.17g\n", lon, lat);
            input += buf;
        }
        std::vector<std::string> argv = {"gdallocationinfo", "-valonly", "-geoloc"};
        // Overview 0 stands for the main image, for which the option is left out; 1 is the first
        // reduced copy, the same count as the reader's level.
        if (overview > 0) {
            argv.push_back("-overview");
            argv.push_back(std::to_string(overview));
        }
        argv.push_back(file.string());
        const auto r = zwtest::run(argv, input);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<int> out;
        std::istringstream in(r.out);
        int v;
        while (in >> v) out.push_back(v);
        return out;
    }

    // Points at chosen pixels of an image `scale` times coarser than the main one.
    static std::vector<std::pair<double, double>> points(int scale) {
        std::vector<std::pair<double, double>> pts;
        const int w = kW / scale, h = kH / scale;
        // Both sides of the tile borders at 128 and 256, plus the first and last columns. For the
        // half-size copy w is 350, so all of these stay inside it too.
        const int cols[] = {0, 1, 127, 128, 255, 256, w / 2, w - 2, w - 1};
        const int rows[] = {0, 63, 64, 65, h / 3, h - 1};
        for (int r : rows)
            for (int c : cols)
                pts.push_back({kNorth - (r + 0.25) * kPix * scale, kWest + (c + 0.25) * kPix * scale});
        return pts;
    }

    static void expect_same_as_gdal(const fs::path& file, int level = 0) {
        const Bytes bytes = zwtest::read_file(file);
        // Open from the file's head, growing it to what the reader asks for.
        Bytes head(bytes.begin(), bytes.begin() + 16);
        Opened o;
        // The limit of ten ends the loop even if needed stops growing; the ASSERT_TRUE after it
        // then reports the failure.
        for (int i = 0; i < 10; ++i) {
            o = open(head, level);
            if (o.ok || o.needed == 0) break;
            // Without this check a needed beyond the file would make the assign below read past
            // the end of bytes.
            ASSERT_LE(o.needed, bytes.size());
            head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(o.needed));
        }
        ASSERT_TRUE(o.ok) << file << ": " << o.error;
        // The directory must be readable without fetching the whole file.
        EXPECT_LT(head.size(), bytes.size());
        // Holds for levels 0 and 1 only, the latter being the copy that gdaladdo makes at factor
        // 2.
        const int scale = level == 0 ? 1 : 2;
        EXPECT_EQ(o.g.width, kW / scale);
        EXPECT_EQ(o.g.height, kH / scale);
        EXPECT_DOUBLE_EQ(o.g.west, kWest);
        EXPECT_DOUBLE_EQ(o.g.north, kNorth);
        EXPECT_NEAR(o.g.pixel_width, kPix * scale, 1e-15);
        EXPECT_NEAR(o.g.pixel_height, kPix * scale, 1e-15);
        const auto pts = points(scale);
        const std::vector<int> want = gdal_classes(file, pts, level);
        // One value per point, or the comparisons below would pair values with the wrong points.
        ASSERT_EQ(want.size(), pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) {
            std::int32_t c, r;
            ASSERT_TRUE(o.g.pixel_at(pts[i].first, pts[i].second, c, r));
            // The whole file is passed here, since the head need not contain the tiles.
            EXPECT_EQ(pixel(o.g, bytes, c, r), want[i]) << file << " pixel " << c << "," << r;
        }
    }
};

fs::path GeoTiffGdal::dir;
bool GeoTiffGdal::have_gdal = false;

}  // namespace

// Runs each storage variant through the same comparison. The big-endian files hold the same
// single-byte pixels, but their directory numbers have to be swapped while reading.
TEST_F(GeoTiffGdal, ClassesMatchGdallocationinfo) {
    const std::vector<std::string> tiled = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=128"};
    struct Variant {
        const char* name;
        std::vector<std::string> options;
        int compression, predictor;
    } variants[] = {
        {"plain.tif", {"COMPRESS=NONE"}, 1, 1},
        {"deflate.tif", {"COMPRESS=DEFLATE"}, 8, 1},
        {"deflate_pred.tif", {"COMPRESS=DEFLATE", "PREDICTOR=2"}, 8, 2},
        {"deflate_big.tif", {"COMPRESS=DEFLATE", "ENDIANNESS=BIG"}, 8, 1},
        {"deflate_pred_big.tif", {"COMPRESS=DEFLATE", "PREDICTOR=2", "ENDIANNESS=BIG"}, 8, 2},
        {"plain_big.tif", {"COMPRESS=NONE", "ENDIANNESS=BIG"}, 1, 1},
    };
    for (const Variant& v : variants) {
        std::vector<std::string> options = tiled;
        options.insert(options.end(), v.options.begin(), v.options.end());
        const fs::path f = make(v.name, options);
        const Opened o = open(zwtest::read_file(f));
        ASSERT_TRUE(o.ok) << v.name << ": " << o.error;
        EXPECT_EQ(o.g.compression, v.compression) << v.name;
        EXPECT_EQ(o.g.predictor, v.predictor) << v.name;
        EXPECT_EQ(o.g.tile_width, 256);
        EXPECT_EQ(o.g.tile_height, 128);
        // 700 / 256 rounds up to 3 tiles across and 500 / 128 rounds up to 4 down.
        EXPECT_EQ(o.g.tile_offsets.size(), 3u * 4u);
        expect_same_as_gdal(f);
    }
}

TEST_F(GeoTiffGdal, ReducedCopyFromGdaladdo) {
    for (const char* endian : {"ENDIANNESS=LITTLE", "ENDIANNESS=BIG"}) {
        const std::string name = std::string("ovr_") + endian + ".tif";
        const fs::path f =
            make(name, {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "COMPRESS=DEFLATE", "PREDICTOR=2", endian});
        // Writes the half-size copy into the same file, so level 0 must still find the main image
        // afterwards and level 1 the copy.
        run_ok({"gdaladdo", "-q", "-r", "nearest", f.string(), "2"});
        expect_same_as_gdal(f, 0);
        expect_same_as_gdal(f, 1);
        const Opened two = open(zwtest::read_file(f), 2);
        EXPECT_FALSE(two.ok);
        EXPECT_EQ(two.error, "no reduced copy 2 in the file");
    }
}

TEST_F(GeoTiffGdal, RefusedFiles) {
    const std::vector<std::string> tiled = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"};
    const std::string rgb_src = (dir / "src.pgm").string();
    // One band of 16 bits; the next command repeats band 1 three times for three bands of 8 bits.
    // The refusal text names both numbers as bands x bits.
    run_ok({"gdal_translate", "-q", "-ot", "UInt16", "-a_srs", "EPSG:4326", "-a_ullr", "6", "48", "7", "47", "-co",
            "TILED=YES", rgb_src, (dir / "u16.tif").string()});
    run_ok({"gdal_translate", "-q", "-b", "1", "-b", "1", "-b", "1", "-a_srs", "EPSG:4326", "-a_ullr", "6", "48", "7",
            "47", "-co", "TILED=YES", rgb_src, (dir / "rgb.tif").string()});
    struct Case {
        fs::path file;
        const char* error;
    } cases[] = {
        {dir / "u16.tif", "need one 8-bit band, got 1x16 bits"},
        {dir / "rgb.tif", "need one 8-bit band, got 3x8 bits"},
        {make("striped.tif", {"COMPRESS=DEFLATE"}), "not a tiled TIFF (no TileWidth/TileLength)"},
        {make("lzw.tif", {"TILED=YES", "COMPRESS=LZW"}), "compression 5 is not supported (none or deflate)"},
        {make("big.tif", {"TILED=YES", "BIGTIFF=YES"}), "BigTIFF is not supported"},
        {make("nogeo.tif", tiled, false), "no georeference (ModelPixelScale/ModelTiepoint)"},
    };
    for (const Case& c : cases) {
        const Opened o = open(zwtest::read_file(c.file));
        EXPECT_FALSE(o.ok) << c.file;
        // A refusal asks for no more bytes, so a caller that grows the head can stop here.
        EXPECT_EQ(o.needed, 0u) << c.file;
        EXPECT_EQ(o.error, c.error) << c.file;
    }
}

TEST(GeoTiff, HeaderChecks) {
    // Seven bytes are one short of the 8-byte header, which is a request for more and not yet an
    // error.
    Opened o = open(Bytes{'I', 'I', 42, 0, 8, 0, 0});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.needed, 8u);
    EXPECT_EQ(o.error, "");
    o = open(Bytes{'I', 'I', 43, 0, 8, 0, 0, 0});
    EXPECT_EQ(o.error, "BigTIFF is not supported");
    // MM means big-endian, where 42 has to be stored as 0, 42; stored the other way round it reads
    // as 10752.
    o = open(Bytes{'M', 'M', 42, 0, 0, 0, 0, 8});
    EXPECT_EQ(o.error, "not a TIFF file");
    o = open(Bytes{'M', 'M', 0, 43, 0, 0, 0, 8});
    EXPECT_EQ(o.error, "BigTIFF is not supported");
    // Version 43 gives the BigTIFF text even when the second letter is wrong; the same header with
    // version 42 is no TIFF file.
    o = open(Bytes{'I', 'X', 43, 0, 0, 0, 0, 8});
    EXPECT_EQ(o.error, "BigTIFF is not supported");
    o = open(Bytes{'I', 'X', 42, 0, 8, 0, 0, 0});
    EXPECT_EQ(o.error, "not a TIFF file");
    o = open(Bytes{'P', 'K', 3, 4, 0, 0, 0, 0});
    EXPECT_EQ(o.error, "not a TIFF file");
    // An empty directory.
    o = open(tiff({}));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "not a tiled TIFF (no TileWidth/TileLength)");
    // A directory past the bytes at hand.
    Bytes b = tiff(image(1000, 1000, 256, 256, 16));
    // The directory starts at offset 8 with a two-byte entry count, so nine bytes cut that count
    // in half and 10 are needed.
    o = open(Bytes(b.begin(), b.begin() + 9));
    EXPECT_EQ(o.needed, 10u);
    o = open(Bytes(b.begin(), b.begin() + 20));
    // With the count of 11 known, the whole directory is asked for at once: 8 + 2 + 132 + 4 = 146
    // bytes.
    EXPECT_EQ(o.needed, 8u + 2 + 12 * 11 + 4);
}

TEST(GeoTiff, DirectoryChecks) {
    // 1000 by 1000 pixels in tiles of 256: 16 tiles.
    const Bytes good = tiff(image(1000, 1000, 256, 256, 16));
    Opened o = open(good);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.g.width, 1000);
    EXPECT_EQ(o.g.tile_offsets.size(), 16u);
    EXPECT_EQ(o.g.west, 6.0);
    EXPECT_EQ(o.g.north, 48.0);
    EXPECT_EQ(o.g.pixel_width, 1.0 / 1200);
    // One tile fewer takes a 4-byte value from both the offsets and the sizes. Fifteen entries
    // then cannot serve an image of 4 by 4 tiles.
    EXPECT_EQ(tiff(image(1000, 1000, 256, 256, 15)).size(), good.size() - 8);
    o = open(tiff(image(1000, 1000, 256, 256, 15)));
    EXPECT_EQ(o.error, "tile tables do not match the image size");
    // Tile offsets stored last and past the bytes at hand: needed is the end of
    // that array, with no error text; given those bytes, the directory reads.
    auto entries = image(1000, 1000, 256, 256, 16);
    // The values are written in the order of the entries, so this places the sixteen offsets in
    // the last 64 bytes. It also leaves the tags out of ascending order, which the reader accepts.
    std::rotate(entries.begin() + 7, entries.begin() + 8, entries.end());  // 324 goes last
    const Bytes late = tiff(entries);
    const std::size_t dir_end = 8 + 2 + 12 * 11 + 4;
    o = open(Bytes(late.begin(), late.begin() + static_cast<std::ptrdiff_t>(late.size() - 64)));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.needed, late.size());
    // The nine doubles take 72 bytes and the two tile tables 64 each: 146 + 72 + 128 = 346.
    EXPECT_EQ(late.size(), dir_end + (3 + 6) * 8 + 16 * 4 * 2);
    o = open(late);
    EXPECT_TRUE(o.ok) << o.error;

    struct Case {
        std::function<void(std::vector<Entry>&)> change;
        // An empty text means that the changed file must still open, and a null pointer that the
        // reader must ask for more bytes.
        const char* error;
    } cases[] = {
        {[](auto& e) { e[2] = shorts(258, {16}); }, "need one 8-bit band, got 1x16 bits"},
        {[](auto& e) { e[4] = shorts(277, {3}); }, "need one 8-bit band, got 3x8 bits"},
        {[](auto& e) { e.erase(e.begin() + 5, e.begin() + 7); }, "not a tiled TIFF (no TileWidth/TileLength)"},
        {[](auto& e) { e[3] = shorts(259, {5}); }, "compression 5 is not supported (none or deflate)"},
        {[](auto& e) { e[3] = shorts(259, {32946}); }, ""},
        {[](auto& e) { e[3] = shorts(259, {8}); }, ""},
        {[](auto& e) { e.pop_back(); }, "no georeference (ModelPixelScale/ModelTiepoint)"},
        {[](auto& e) { e[10] = doubles(33922, {0, 0, 0, 6, 48}); }, "no georeference (ModelPixelScale/ModelTiepoint)"},
        {[](auto& e) { e[9] = doubles(33550, {1}); }, "no georeference (ModelPixelScale/ModelTiepoint)"},
        // Only DOUBLE arrays count as georeference.
        {[](auto& e) { e[9] = longs(33550, {1, 1, 0}); }, "no georeference (ModelPixelScale/ModelTiepoint)"},
        // Entries of unknown types are skipped.
        {[](auto& e) { e[0].type = 13; }, "tile tables do not match the image size"},
        {[](auto& e) { e.push_back(Entry{700, 7, 100000, {}}); }, nullptr},  // value far past the end
        {[](auto& e) { e[5] = longs(322, {1u << 20}); }, "image or tile size out of range"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Built anew for each case, so one change cannot carry over into the next.
        auto entries = image(1000, 1000, 256, 256, 16);
        cases[i].change(entries);
        Bytes f = tiff(entries);
        if (!cases[i].error) {
            f.resize(f.size() - 8);  // an entry that points past the end
            const Opened p = open(f);
            EXPECT_FALSE(p.ok);
            EXPECT_GT(p.needed, f.size());
            EXPECT_EQ(p.error, "");
            // Skips the checks below, which would dereference the null error.
            continue;
        }
        const Opened p = open(f);
        EXPECT_EQ(p.ok, *cases[i].error == 0) << i;
        EXPECT_EQ(p.error, cases[i].error) << i;
        EXPECT_EQ(p.needed, 0u) << i;
    }
}

TEST(GeoTiff, ReducedCopyTakesMainGeoreference) {
    // Main 1000x1000, one copy of 500x500 without a georeference of its own.
    const auto main = image(1000, 1000, 256, 256, 16);
    auto copy = image(500, 500, 256, 256, 4);
    // Removes the last two entries, the tiepoint and the pixel scale.
    copy.pop_back();
    copy.pop_back();
    // The second directory follows directly after everything the first one wrote, so a file with
    // the main image alone is as long as the offset of the copy.
    const auto at = static_cast<std::uint32_t>(tiff(main).size());
    const Bytes f = kvo::write_tiff({main, copy});
    Opened o = open(f, 1);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.g.width, 500);
    EXPECT_EQ(o.g.west, 6.0);
    EXPECT_EQ(o.g.north, 48.0);
    // The copy covers the same ground with half the pixels per side: 1/1200 * 1000 / 500 = 2/1200.
    EXPECT_DOUBLE_EQ(o.g.pixel_width, 2.0 / 1200);
    EXPECT_DOUBLE_EQ(o.g.pixel_height, 2.0 / 1200);
    o = open(f, 2);
    EXPECT_EQ(o.error, "no reduced copy 2 in the file");
    // A negative level reads the main image.
    o = open(f, -1);
    EXPECT_EQ(o.g.width, 1000);
    // Read directly, a directory without georeference fails unless its next offset is asked for.
    kvo::GeoTiff g;
    std::uint64_t needed = 0, next = 0;
    std::string err;
    // Passing next tells read_directory that a missing georeference is acceptable, and returns the
    // offset of the following directory. Here it is 0, because the copy is the last one.
    EXPECT_TRUE(kvo::GeoTiff::read_directory(f, at, g, needed, err, &next)) << err;
    EXPECT_EQ(next, 0u);
    EXPECT_FALSE(kvo::GeoTiff::read_directory(f, at, g, needed, err));
    EXPECT_EQ(err, "no georeference (ModelPixelScale/ModelTiepoint)");
}

TEST(GeoTiff, PixelOfAPoint) {
    kvo::GeoTiff g;
    g.width = 3600;
    g.height = 3600;
    g.west = 6;
    g.north = 48;
    g.pixel_width = g.pixel_height = 1.0 / 1200;
    // Values no valid pixel can have, so the zeros checked below must have been written by the
    // call.
    std::int32_t c = -5, r = -5;
    // 0.0001 degrees are 0.12 pixels, which rounds down to 0. The image spans 3600 / 1200 = 3
    // degrees, from 48 down to 45 and from 6 to 9.
    EXPECT_TRUE(g.pixel_at(47.9999, 6.0001, c, r));
    EXPECT_EQ(c, 0);
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(g.pixel_at(48.0001, 6.5, c, r));
    EXPECT_TRUE(g.pixel_at(45.0001, 8.9999, c, r));
    EXPECT_EQ(c, 3599);
    EXPECT_EQ(r, 3599);
    EXPECT_FALSE(g.pixel_at(44.9999, 7, c, r));
    // Such values must be refused before any conversion to a 32-bit integer, which is undefined in
    // C++ when the number does not fit.
    EXPECT_FALSE(g.pixel_at(std::nan(""), 7, c, r));
    EXPECT_FALSE(g.pixel_at(47, INFINITY, c, r));
    EXPECT_FALSE(g.pixel_at(1e300, -1e300, c, r));
    g.pixel_width = std::nan("");
    EXPECT_FALSE(g.pixel_at(47.5, 7, c, r));
    // Dividing by a zero pixel size gives infinity, which has to be refused like the infinite
    // input above.
    g.pixel_width = 0;
    EXPECT_FALSE(g.pixel_at(47.5, 7, c, r));
}

TEST(GeoTiff, DecodeTile) {
    kvo::GeoTiff g;
    g.tile_width = 3;
    g.tile_height = 2;
    std::vector<std::uint8_t> px;
    std::string err;
    const Bytes raw = {10, 5, 251, 1, 1, 1};
    // Three by two pixels need six bytes, and five are given.
    EXPECT_FALSE(g.decode_tile(Bytes(raw.begin(), raw.end() - 1), px, err));
    EXPECT_EQ(err, "tile too short");
    ASSERT_TRUE(g.decode_tile(raw, px, err));
    EXPECT_EQ(px, raw);
    g.predictor = 2;
    ASSERT_TRUE(g.decode_tile(raw, px, err));
    // Predictor 2 stores differences to the left neighbour, modulo 256: 10, then 10 + 5 = 15, then
    // 15 + 251 = 266, which is 10. The second row starts afresh and gives 1, 2, 3.
    EXPECT_EQ(px, (Bytes{10, 15, 10, 1, 2, 3}));
    g.predictor = 3;  // other predictors are ignored
    ASSERT_TRUE(g.decode_tile(raw, px, err));
    EXPECT_EQ(px, raw);

    g.compression = 8;
    g.predictor = 1;
    const auto deflate = [](const Bytes& d) { return kvo::zlib_compress(d, 6); };
    ASSERT_TRUE(g.decode_tile(deflate(raw), px, err)) << err;
    EXPECT_EQ(px, raw);
    EXPECT_FALSE(g.decode_tile(deflate(Bytes{1, 2, 3, 4}), px, err));
    // Error 0 is zlib's Z_OK: the stream itself is sound but ends after four of the six pixels.
    EXPECT_EQ(err, "deflate: error 0 (4 of 6 bytes)");
    // The buffer keeps the size of the tile even when decoding fails.
    EXPECT_EQ(px.size(), 6u);
    EXPECT_FALSE(g.decode_tile(deflate(Bytes(7, 1)), px, err));
    // Seven bytes do not fit the tile, which zlib reports as Z_BUF_ERROR (-5) once all six places
    // are filled.
    EXPECT_EQ(err, "deflate: error -5 (6 of 6 bytes)");
    EXPECT_FALSE(g.decode_tile(Bytes{1, 2, 3}, px, err));
    EXPECT_EQ(err.rfind("deflate: error -3 (", 0), 0u) << err;
}

// Whatever the fast inflater refuses goes to zlib: every damaged stream
// gives zlib's own code and byte counts, as zlib's uncompress reports them.
TEST(GeoTiff, DamagedDeflateTilesGiveZlibsErrors) {
    kvo::GeoTiff g;
    g.tile_width = 16;
    g.tile_height = 8;
    g.compression = 8;
    Bytes raw(128);
    // Varied bytes in place of a constant, so a misplaced or missing byte shows up in the
    // comparison.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 3));
    const auto zlib_stream = [](const Bytes& d, const Bytes& dictionary = {}) {
        kvo::ZStream s(kvo::ZStream::Kind::deflate, 15, 9);
        z_stream& z = *s.get();
        // zlib takes a preset dictionary only before compression starts. The stream then names the
        // dictionary in its header, and a reader without it has to give up.
        if (!dictionary.empty()) deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size()));
        // deflateBound plus a small reserve leaves room for the whole stream, so the single
        // Z_FINISH call below can complete it.
        Bytes out(deflateBound(&z, static_cast<uLong>(d.size())) + 16);
        z.next_in = const_cast<Bytef*>(d.data());
        z.avail_in = static_cast<uInt>(d.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        return out;
    };
    const Bytes good = zlib_stream(raw);
    Bytes bad_sum = good;
    // The stream ends with its checksum, so flipping one bit here damages only that and leaves the
    // data intact.
    bad_sum.back() ^= 1;
    Bytes trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});
    Bytes bad_header = good;
    // The two header bytes, read as one number, must be a multiple of 31; changing the lowest bit
    // of the second breaks this.
    bad_header[1] ^= 1;
    const struct {
        const char* name;
        Bytes stored;
    } cases[] = {
        {"checksum", bad_sum},
        {"preset dictionary", zlib_stream(raw, Bytes(40, 7))},
        {"cut short", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
        {"header", bad_header},
        {"longer than the tile", zlib_stream(Bytes(129, 5))},
        {"shorter than the tile", zlib_stream(Bytes(100, 5))},
        {"empty", {}},
        {"trailing bytes", trailing},
        {"whole", good},
    };
    std::vector<std::uint8_t> px(3, 9);  // a reused buffer of another size
    for (const auto& c : cases) {
        // The expectation is not written down per case: uncompress with room for exactly one tile
        // supplies the code and the byte count.
        Bytes want(128, 0);
        uLongf len = want.size();
        const int rc = uncompress(want.data(), &len, c.stored.data(), static_cast<uLong>(c.stored.size()));
        std::string err;
        const bool ok = g.decode_tile(c.stored, px, err);
        EXPECT_EQ(px.size(), 128u) << c.name;
        // Z_OK alone is not enough. The stream of 100 bytes inflates without error yet must fail,
        // with "error 0 (100 of 128 bytes)".
        if (rc == Z_OK && len == 128) {
            EXPECT_TRUE(ok) << c.name << ": " << err;
            EXPECT_EQ(px, raw) << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(err, "deflate: error " + std::to_string(rc) + " (" + std::to_string(len) + " of 128 bytes)")
                << c.name;
        }
    }
}

// A tile larger than its stored bytes could ever inflate to is refused before
// its pixels are allocated; zlib's verdict and counts are still the text.
TEST(GeoTiff, TileLargerThanItsBytesCanHold) {
    kvo::GeoTiff g;
    g.tile_width = g.tile_height = 4096;  // 16 MiB of pixels
    g.compression = 8;
    // Deflate expands a byte to roughly a thousand at best, so a stream this short cannot fill
    // 16777216 pixels.
    const Bytes short_stream = kvo::zlib_compress(Bytes(100, 30), 9);
    std::vector<std::uint8_t> px(5, 1);
    std::string err;
    EXPECT_FALSE(g.decode_tile(short_stream, px, err));
    EXPECT_EQ(err, "deflate: error 0 (100 of 16777216 bytes)");
    // The five old bytes must be gone as well. The smaller tiles above differ: there the buffer
    // has the full tile size after a failure.
    EXPECT_TRUE(px.empty());
    EXPECT_FALSE(g.decode_tile({}, px, err));
    // Only the start of the text and the counts are checked for empty input; the code between them
    // is left open.
    EXPECT_EQ(err.rfind("deflate: error ", 0), 0u) << err;
    EXPECT_NE(err.find(" (0 of 16777216 bytes)"), std::string::npos) << err;
    g.compression = 1;
    EXPECT_FALSE(g.decode_tile(Bytes(1000, 7), px, err));
    // The same holds without compression, where every pixel needs a stored byte of its own and
    // 1000 are far too few.
    EXPECT_EQ(err, "tile too short");
    EXPECT_TRUE(px.empty());
}

// In a child whose allocator refuses anything above 8 MiB.
TEST(GeoTiff, TileLargerThanItsBytesAllocatesLittle) {
#if defined(__SANITIZE_ADDRESS__)
    // Starts this same test program again, limited to the test above, whose name must stay equal
    // to the filter. With allocator_may_return_null=0 a larger allocation ends the child instead
    // of returning null, so its status shows it.
    const auto r = zwtest::run({zwtest::self_path().string(), "--gtest_filter=GeoTiff.TileLargerThanItsBytesCanHold"},
                               {}, {"ASAN_OPTIONS=max_allocation_size_mb=8:allocator_may_return_null=0"});
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0) << r.err;
    // A filter that matches nothing also exits with status 0, so the text has to confirm that one
    // test really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
#else
    GTEST_SKIP() << "needs AddressSanitizer's allocation cap";
#endif
}

// A tile of one class at the codec's best ratio still decodes, and the
// error texts of streams that do not fill a large tile are zlib's own.
TEST(GeoTiff, LargeTilesAtTheLimitsOfTheirBytes) {
    kvo::GeoTiff g;
    g.tile_width = g.tile_height = 4096;
    g.compression = 8;
    const Bytes raw(std::size_t{4096} * 4096, 80);
    const Bytes z = kvo::zlib_compress(raw, 9);
    // Under 16777 bytes for 16777216 pixels, a ratio above 1000. This is close to the most deflate
    // can reach, so an early refusal set too strictly would fail the decode below.
    EXPECT_LT(z.size(), raw.size() / 1000);
    std::vector<std::uint8_t> px;
    std::string err;
    ASSERT_TRUE(g.decode_tile(z, px, err)) << err;
    EXPECT_EQ(px, raw);
    // The cuts leave the two header bytes alone, then about a third of the stream, then all but
    // its last five bytes, which takes away the four-byte checksum and one byte of data.
    for (const std::size_t keep : {std::size_t{2}, z.size() / 3, z.size() - 5}) {
        const Bytes cut(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(keep));
        Bytes want(raw.size());
        uLongf len = want.size();
        const int rc = uncompress(want.data(), &len, cut.data(), static_cast<uLong>(cut.size()));
        EXPECT_FALSE(g.decode_tile(cut, px, err)) << keep;
        EXPECT_EQ(err, "deflate: error " + std::to_string(rc) + " (" + std::to_string(len) + " of 16777216 bytes)")
            << keep;
    }
}

// Rows of every width undo the predictor alike, whole vectors and the tail.
TEST(GeoTiff, PredictorOnEveryRowWidth) {
    // Widths just below, at and above 16 and 32 cover rows with no tail, a short tail and one
    // almost a vector long. Width 1 has no left neighbour, so its rows must come out unchanged.
    for (int w : {1, 2, 15, 16, 17, 31, 32, 33, 70, 256}) {
        kvo::GeoTiff g;
        g.tile_width = w;
        g.tile_height = 3;
        g.predictor = 2;
        Bytes stored(static_cast<std::size_t>(w) * 3);
        for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        Bytes want = stored;
        for (int y = 0; y < 3; ++y)
            for (int x = 1; x < w; ++x)
                want[static_cast<std::size_t>(y * w + x)] =
                    static_cast<std::uint8_t>(want[static_cast<std::size_t>(y * w + x)] + want[static_cast<std::size_t>(y * w + x - 1)]);
        std::vector<std::uint8_t> px;
        std::string err;
        ASSERT_TRUE(g.decode_tile(stored, px, err)) << err;
        EXPECT_EQ(px, want) << w;
    }
}

// Cell names exactly as the "%c%02.0f%c%03.0f" formatting of the corner
// degrees writes them, on the globe and far off it.
TEST(GeoTiff, CellNamesAsFormatted) {
    const auto formatted = [](double lat, double lon) {
        // Rounds down to a multiple of 3, also below zero: -0.5 gives -3, not 0. Negative zero
        // compares as >= 0, so it is written as N or E.
        const double a = std::floor(lat / 3.0) * 3.0, b = std::floor(lon / 3.0) * 3.0;
        // A double near 1e308 prints as 309 digits, and two of them with their letters still fit.
        char buf[700];
        std::snprintf(buf, sizeof buf, "%c%02.0f%c%03.0f", a >= 0 ? 'N' : 'S', std::fabs(a), b >= 0 ? 'E' : 'W',
                      std::fabs(b));
        return std::string(buf);
    };
    // Values close to zero and to multiples of 3 test the rounding, and those from 3e9 on do not
    // fit 32-bit integers as degrees.
    std::vector<double> values = {0.0, -0.0, 1e-300, -1e-300, 2.9999999999, 3.0, -3.0, -2.9999999999, 89.99,
                                  -90.0, 180.0, -180.0, 999.0, 2999.5, 1e8, -1e8, 999999999.0, 1e9, 1e9 + 3,
                                  -3e9, 4.3e9, 1e15, -1e17, 1e300, -1.7e308, 5e-324};
    for (double v = -400.0; v <= 400.0; v += 0.37) values.push_back(v);
    for (double lat : values)
        for (double lon : {0.0, -0.0, 7.5, -122.44812, 179.99, -180.0, 1e12, lat}) {
            EXPECT_EQ(kvo::cover_tile_name(lat, lon), formatted(lat, lon)) << lat << "," << lon;
            kvo::CoverWindow w;
            // cover_at must arrive at this same name for the point, or it will not find the
            // window.
            w.name = formatted(lat, lon);
            w.image_width = w.image_height = 1;
            w.pixel_width = w.pixel_height = 1.0;
            // A single pixel one degree wide with the point at its centre. At 1e17 half a degree
            // is lost in the spacing of doubles, hence the limit below.
            w.west = lon - 0.5;
            w.north = lat + 0.5;
            w.width = w.height = 1;
            w.classes = {40};
            if (std::fabs(lat) < 1e15 && std::fabs(lon) < 1e15) {  // the pixel is on the image
                EXPECT_EQ(kvo::cover_at({w}, lat, lon), std::optional<std::uint8_t>(40)) << lat << "," << lon;
            }
        }
}

TEST(GeoTiff, NamesAndCoverAt) {
    // 47.4 / 3 is 15.8, rounded down to 15 and times 3 gives 45; likewise 8.5 gives 6. The name is
    // that of the south-west corner.
    EXPECT_EQ(kvo::cover_tile_name(47.4, 8.5), "N45E006");
    EXPECT_EQ(kvo::cover_tile_name(-0.5, -0.5), "S03W003");
    EXPECT_EQ(kvo::cover_tile_name(0, 0), "N00E000");
    EXPECT_EQ(kvo::cover_tile_name(-89.9, -179.9), "S90W180");
    EXPECT_EQ(kvo::cover_tile_name(std::nan(""), 0), "");
    EXPECT_STREQ(kvo::cover_class_name(10), "trees");
    EXPECT_STREQ(kvo::cover_class_name(51), "built-up (mapped)");
    EXPECT_STREQ(kvo::cover_class_name(100), "moss");
    EXPECT_STREQ(kvo::cover_class_name(0), "unknown");
    EXPECT_STREQ(kvo::cover_class_name(11), "unknown");

    kvo::CoverWindow a;
    a.name = "N45E006";
    a.image_width = a.image_height = 3600;
    a.west = 6;
    a.north = 48;
    a.pixel_width = a.pixel_height = 1.0 / 1200;
    // The window holds pixels 600 and 601 of rows 600 and 601, stored row by row: 10 and 20 above,
    // 30 and 40 below.
    a.col = 600;
    a.row = 600;
    a.width = 2;
    a.height = 2;
    a.classes = {10, 20, 30, 40};
    kvo::CoverWindow b = a;
    b.col = 0;
    b.row = 0;
    b.classes = {80, 90, 95, 100};
    kvo::CoverWindow other = b;
    other.name = "N45E003";
    const double lat0 = 48 - 0.5 / 1200, lon0 = 6 + 0.5 / 1200;  // pixel (0, 0)
    const double lat1 = 48 - 601.5 / 1200, lon1 = 6 + 600.5 / 1200;  // pixel (600, 601)
    EXPECT_FALSE(kvo::cover_at({}, lat0, lon0).has_value());
    // The window covers the right pixel numbers but bears another cell's name, so it is not used.
    EXPECT_FALSE(kvo::cover_at({other}, lat0, lon0).has_value());
    // a belongs to the right cell but does not contain pixel (0, 0), so the search has to go on to
    // b.
    EXPECT_EQ(kvo::cover_at({other, a, b}, lat0, lon0), std::optional<std::uint8_t>(80));
    // Column 0 and row 1 within the window give index 1 * 2 + 0 = 2, which holds 30.
    EXPECT_EQ(kvo::cover_at({a, b}, lat1, lon1), std::optional<std::uint8_t>(30));
    // Row 2400 and column 1200 are on the image but in neither window, so there is no value; class
    // 0 would mean something else, as the next case shows.
    EXPECT_FALSE(kvo::cover_at({a, b}, 46, 7).has_value());
    // Off the image of the first window of the file: class 0, found.
    kvo::CoverWindow small = a;
    small.image_width = small.image_height = 10;
    // The point falls on pixel (1200, 1200), outside an image of 10 by 10. The first window with
    // the matching name decides this, although b has a larger image.
    EXPECT_EQ(kvo::cover_at({small, b}, 47, 7), std::optional<std::uint8_t>(0));
    EXPECT_FALSE(kvo::cover_at({a}, std::nan(""), 7).has_value());
    // A window whose classes do not fill it never reads past them.
    kvo::CoverWindow broken = b;
    broken.classes.resize(1);
    // Row 1 and column 0 give index 2, but only one class is left.
    EXPECT_FALSE(kvo::cover_at({broken}, 48 - 1.5 / 1200, lon0).has_value());
}
