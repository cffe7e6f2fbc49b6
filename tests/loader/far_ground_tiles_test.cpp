// The far ground from zoom-9 data tiles: made from Pillow elevation tiles
// and a GeoTIFF's third gdaladdo overview, or written here by hand; the
// 100 m padding, sub-tiles of another size, heights of two zooms, the
// failures and the progress callback. The made-tile test reads the climate
// raster, which is loaded once per process, so it runs in a child process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "loader/data_tiles.hpp"
#include "loader/far_ground.hpp"
#include "loader/world_loader.hpp"
#include "model/climate_map.hpp"
#include "model/elevation.hpp"
#include "model/tile_layers.hpp"
#include "testing/test_support.hpp"
#include "loader/world_loader_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = kvo::world_data;

constexpr double kM = 111319.49;
// 50 m east of the zoom-9 tile boundary at 7.734375 E (column 267): the far
// ground's west edge needs the pixels of column 266, reached only through
// the padding.
const double kLat0 = 47.0;
const double kLon0 = 7.734375 + 50.0 / (kM * std::cos(kLat0 * kvo::kPi / 180.0));
constexpr double kReference = 450.0;

// Zoom-10 terrarium tiles over every zoom-9 tile the padded far ground
// touches, from a field linear in the global pixel position (so bilinear
// sampling gives the field back exactly); the tile holding the point 30 km
// north and east of the origin saved at 512 x 512. A land-cover GeoTIFF over
// 7.0..8.5 E, 46.9..47.5 N in 0.0005-degree pixels, classes in blocks of 80
// pixels, with gdaladdo's overviews 2, 4 and 8. A climate raster beside the
// catalog.
const char kRootWriter[] = R"PY(
import sys, os, math, struct, zlib, subprocess
import numpy as np
from PIL import Image
from osgeo import gdal
root, lat0, lon0 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
M = 111319.49
C = math.cos(math.radians(lat0))
def tx(lon, z): return (lon + 180) / 360 * 2 ** z
def ty(lat, z): return (1 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2 * 2 ** z
def mkdir(p): os.makedirs(p, exist_ok=True)
s, n = lat0 - 100 / M, lat0 + 46180 / M
w, e = lon0 - 100 / (M * C), lon0 + 46180 / (M * C)
x9 = range(int(tx(w, 9)), int(tx(e, 9)) + 1)
y9 = range(int(ty(n, 9)), int(ty(s, 9)) + 1)
big = (int(tx(lon0 + 30000 / (M * C), 10)), int(ty(lat0 + 30000 / M, 10)))
rr, cc = np.mgrid[0:256, 0:256]
for X in x9:
    for Y in y9:
        for x in (2 * X, 2 * X + 1):
            for y in (2 * Y, 2 * Y + 1):
                h = 500.0 + (x * 256 + cc - 136704) / 16.0 - (y * 256 + rr - 92160) / 32.0
                v = h + 32768.0
                r = np.floor(v / 256); g = np.floor(v) - r * 256; b = np.round((v - np.floor(v)) * 256)
                img = Image.fromarray(np.dstack([r, g, b]).astype(np.uint8), "RGB")
                if (x, y) == big: img = img.resize((512, 512))
                mkdir("%s/dem/10/%d" % (root, x))
                img.save("%s/dem/10/%d/%d.png" % (root, x, y))
W, H = 3000, 1200
mkdir(root + "/landcover")
classes = np.array([10, 20, 30, 40, 60, 90, 100], np.uint8)
r, c = np.mgrid[0:H, 0:W]
src = root + "/landcover/src.tif"
ds = gdal.GetDriverByName("GTiff").Create(src, W, H, 1, gdal.GDT_Byte)
ds.SetGeoTransform((7.0, 0.0005, 0, 47.5, 0, -0.0005))
ds.SetProjection("EPSG:4326")
ds.GetRasterBand(1).WriteArray(classes[(r // 80 * 3 + c // 80) % 7])
ds = None
out = root + "/landcover/N45E006.tif"
subprocess.run(["gdal_translate", "-q", "-co", "TILED=YES", "-co", "BLOCKXSIZE=256", "-co", "BLOCKYSIZE=256",
                "-co", "COMPRESS=DEFLATE", src, out], check=True)
subprocess.run(["gdaladdo", "-q", "-r", "nearest", out, "2", "4", "8"], check=True)
os.remove(src)
mkdir(root + "/data/climate")
cells = bytes(1 + (r * 7 + c) % 30 for r in range(200) for c in range(200))
payload = zlib.compress(cells)
head = b'ZMBK' + struct.pack('<HHHH', 1, 200, 200, 0) + struct.pack('<ddd', 7.0, 48.0, 0.01)
open(root + "/data/climate/koppen.zmbk", 'wb').write(head + struct.pack('<I', len(payload)) + payload)
mkdir(root + "/data/maps")
r = "file://" + root
open(root + "/data/maps/providers.json", "w").write(
    '{"elevation":[{"id":"dem","url":"%s/dem/{z}/{x}/{y}.png","encoding":"terrarium","max_zoom":10}],'
    '"landcover":[{"id":"lc","url":"%s/landcover/{cell}.tif"}]}' % (r, r))
)PY";

// The field at a point, as the tiles hold it at the pixel centres.
double field_at(double lat, double lon) {
    double px = 0, py = 0;
    kvo::tile_xy(lat, lon, 10, px, py);
    return 500.0 + (px * 256.0 - 0.5 - 136704.0) / 16.0 - (py * 256.0 - 0.5 - 92160.0) / 32.0;
}

// The land-cover class the GeoTIFF holds at a point.
int cover_at_point(double lat, double lon) {
    static const int classes[] = {10, 20, 30, 40, 60, 90, 100};
    const int c = static_cast<int>(std::floor((lon - 7.0) / 0.0005));
    const int r = static_cast<int>(std::floor((47.5 - lat) / 0.0005));
    return classes[(r / 80 * 3 + c / 80) % 7];
}

std::size_t at(int r, int c) { return static_cast<std::size_t>(r) * kvo::far_nodes + c; }

TEST(FarGroundTiles, FromMadeTiles) {
    const char* root_env = std::getenv("ZW_FAR_TILES_ROOT");
    if (!root_env) {
        const fs::path root = zwtest::temp_dir("far_ground_tiles");
        char lat[32], lon[32];
        std::snprintf(lat, sizeof lat, "%.17g", kLat0);
        std::snprintf(lon, sizeof lon, "%.17g", kLon0);
        const auto w = zwtest::run_python(kRootWriter, {root.string(), lat, lon});
        ASSERT_EQ(w.status, 0) << w.err;
        const auto r = zwtest::run({zwtest::self_path().string(), "--gtest_filter=FarGroundTiles.FromMadeTiles"}, {},
                                   {"ZW_FAR_TILES_ROOT=" + root.string(), "XDG_CACHE_HOME=" + (root / "cache").string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    const fs::path root(root_env);
    kvo::WorldLoader loader((root / "data" / "maps" / "providers.json").string(), (root / "sources").string());
    loader.data_dir = (root / "tiles").string();
    loader.origin = kvo::GeoPoint{kLat0, kLon0, kReference};
    loader.reference_height = kReference;
    ASSERT_TRUE(loader.climate && !loader.climate->cells.empty());
    int asked = 0;
    loader.progress = [&](const char* stage, double fraction) {
        if (std::string(stage) == "far ground") {  // transfers ask with an empty stage
            EXPECT_EQ(fraction, -1.0);
            ++asked;
        }
        return true;
    };
    std::string error;
    const auto far = loader.far_ground(0, 0, error);
    ASSERT_TRUE(far.has_value()) << error;
    EXPECT_EQ(asked, 13);  // rows 0, 64, ..., 768
    EXPECT_GE(loader.tiles_made, 4);
    ASSERT_EQ(far->heights.size(), 769u * 769u);
    EXPECT_TRUE(far->built[0].empty() && far->boxes.empty());

    // The zoom-10 tile saved at 512 x 512.
    double bx = 0, by = 0;
    kvo::tile_xy(kvo::local_lat(loader.origin, 30000), kvo::local_lon(loader.origin, 30000), 10, bx, by);
    const auto in_big = [&](double lat, double lon) {
        double x = 0, y = 0;
        kvo::tile_xy(lat, lon, 10, x, y);
        return std::floor(x) == std::floor(bx) && std::floor(y) == std::floor(by);
    };
    int zeros = 0, checked = 0;
    for (int r = 0; r <= 768; r += 32)
        for (int c = 0; c <= 768; c += 24) {
            const double lat = kvo::local_lat(loader.origin, 60.0 * r), lon = kvo::local_lon(loader.origin, 60.0 * c);
            const float h = far->heights[at(r, c)];
            if (in_big(lat, lon)) {
                // Nodes at least a pixel inside it get no height.
                double x = 0, y = 0;
                kvo::tile_xy(lat, lon, 10, x, y);
                const double fx = x - std::floor(x), fy = y - std::floor(y);
                if (fx > 0.01 && fx < 0.99 && fy > 0.01 && fy < 0.99) {
                    EXPECT_EQ(h, 0.0f) << r << "," << c;
                    ++zeros;
                }
                continue;
            }
            EXPECT_NEAR(h, -(field_at(lat, lon) - kReference), 2e-3) << r << "," << c;
            EXPECT_EQ(far->cover[at(r, c)], cover_at_point(lat, lon)) << r << "," << c;
            ++checked;
        }
    EXPECT_GT(zeros, 5);
    EXPECT_GT(checked, 500);
    // The west edge lies 50 m east of the tile boundary: its heights need the
    // tile west of the far ground.
    for (int r : {0, 333, 768}) {
        const double lat = kvo::local_lat(loader.origin, 60.0 * r);
        EXPECT_NEAR(far->heights[at(r, 0)], -(field_at(lat, kLon0) - kReference), 2e-3) << r;
    }
    // One climate code every 960 m.
    ASSERT_EQ(far->climate.size(), 49u * 49u);
    for (const auto& [r, c] : {std::pair{0, 0}, {48, 48}, {10, 31}})
        EXPECT_EQ(far->climate[static_cast<std::size_t>(r) * 49 + c],
                  loader.climate->zone_at(kvo::local_lat(loader.origin, 960.0 * r),
                                          kvo::local_lon(loader.origin, 960.0 * c)));

    // Made and deflated on one thread instead of the default eight: the same
    // tile files, each as the plain writer writes it, and the same far ground.
    kvo::WorldLoader one((root / "data" / "maps" / "providers.json").string(), (root / "sources").string());
    one.data_dir = (root / "tiles-one-thread").string();
    one.origin = loader.origin;
    one.reference_height = kReference;
    one.env.threads = 1;
    std::string one_error;
    const auto far_one = one.far_ground(0, 0, one_error);
    ASSERT_TRUE(far_one.has_value()) << one_error;
    EXPECT_EQ(one.tiles_made, loader.tiles_made);
    EXPECT_EQ(far_one->heights, far->heights);
    EXPECT_EQ(far_one->cover, far->cover);
    const auto files = [](const fs::path& dir) {
        std::map<std::string, std::vector<std::uint8_t>> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = zwtest::read_file(e.path());
        return out;
    };
    const auto made = files(root / "tiles");
    EXPECT_EQ(made.size(), static_cast<std::size_t>(loader.tiles_made));
    EXPECT_EQ(files(root / "tiles-one-thread"), made);
    for (const auto& [path, bytes] : made) EXPECT_EQ(wd::write_tile(wd::read_tile(bytes), true), bytes) << path;
}

// Hand-written zoom-9 tiles in the data directory of a loader with an empty
// catalog, around a far ground that covers exactly two of them.
class FarGroundHandTiles : public loadertest::CacheHomeTest {
protected:
    void SetUp() override {
        CacheHomeTest::SetUp();
        loader_.emplace(catalog("{}"), (dir() / "sources").string());
        loader_->data_dir = (dir() / "tiles").string();
        // Inside zoom-9 row 179, 20 km west of the column boundary at 7.734375 E.
        loader_->origin = kvo::GeoPoint{47.07, 7.734375 - 20000.0 / (kM * std::cos(47.07 * kvo::kPi / 180.0)), 0};
        const double span = 46180.0, c = kM * std::cos(47.07 * kvo::kPi / 180.0);
        const kvo::GeoPoint& o = loader_->origin;
        keys_ = wd::tiles_covering(wd::GeoBox{o.lat - 100 / kM, o.lat + span / kM, o.lon - 100 / c, o.lon + span / c}, 9);
    }
    // A complete tile file of the key whose "HGTF" holds k x k sub-tiles of
    // the zoom at (x, y), every pixel `metres` high.
    void write_tile(const wd::TileKey& key, int zoom, std::uint32_t x, std::uint32_t y, int k, double metres) {
        wd::HeightsLayer layer;
        layer.zoom = static_cast<std::uint8_t>(zoom);
        layer.x = x;
        layer.y = y;
        layer.k = static_cast<std::uint16_t>(k);
        const auto v = static_cast<std::uint32_t>((metres + 32768.0) * 256.0);  // terrarium code
        layer.subtiles.assign(static_cast<std::size_t>(k) * k, std::vector<std::uint32_t>(wd::kSubtileCodes, v));
        wd::DataTile tile;
        tile.key = key;
        tile.sections.push_back(wd::Section{wd::kTagHeightsFar, 1, wd::encode_heights(layer)});
        const fs::path p = loader_->tile_path(key, false);
        fs::create_directories(p.parent_path());
        zwtest::write_file(p, wd::write_tile(tile, true));
    }
    std::optional<kvo::WorldLoader> loader_;
    std::vector<wd::TileKey> keys_;
};

TEST_F(FarGroundHandTiles, HeightsOfAnotherZoomDoNotMixIn) {
    ASSERT_EQ(keys_.size(), 2u);
    const wd::TileKey west = keys_[0], east = keys_[1];
    ASSERT_EQ(west.x + 1, east.x);
    // The west tile's zoom-10 sub-tiles claim the zoom-9 places of both
    // tiles; the east tile, read last, has zoom 9 and selects that zoom.
    write_tile(west, 10, west.x, west.y, 2, 1000.0);
    write_tile(east, 9, east.x, east.y, 1, 2000.0);
    std::string error;
    const auto far = loader_->far_ground(0, 0, error);
    ASSERT_TRUE(far.has_value()) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(loader_->tiles_made, 0);
    EXPECT_EQ(far->heights[at(400, 100)], 0.0f);     // in the west tile: no zoom-9 heights there
    EXPECT_EQ(far->heights[at(400, 700)], -2000.0f);  // in the east tile
}

TEST_F(FarGroundHandTiles, FailuresAndCancelling) {
    ASSERT_EQ(keys_.size(), 2u);
    struct Case {
        const char* name;
        bool heights;     // the tiles carry "HGTF"
        bool nan_origin;  // no tile covers the far ground
        bool cancel;
        const char* error_before;
        const char* error_after;
    };
    const Case cases[] = {
        {"no covering tile", true, true, false, "", "no far heights"},
        {"no covering tile, earlier error", true, true, false, "earlier", "earlier"},
        {"no heights section", false, false, false, "", "no far heights"},
        {"no heights section, earlier error", false, false, false, "earlier", "earlier"},
        {"cancelled", true, false, true, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(dir() / "tiles");
        if (k.heights) {
            write_tile(keys_[0], 9, keys_[0].x, keys_[0].y, 1, 10.0);
            write_tile(keys_[1], 9, keys_[1].x, keys_[1].y, 1, 10.0);
        }
        kvo::WorldLoader& l = *loader_;
        const kvo::GeoPoint kept = l.origin;
        if (k.nan_origin) l.origin.lat = NAN;
        int asked = 0;
        l.progress = [&](const char*, double) {
            ++asked;
            return !k.cancel;
        };
        std::string error = k.error_before;
        EXPECT_FALSE(l.far_ground(0, 0, error).has_value());
        EXPECT_EQ(error, k.error_after);
        EXPECT_EQ(asked, k.cancel ? 1 : 0);
        l.origin = kept;
        l.progress = nullptr;
    }
}

}  // namespace
