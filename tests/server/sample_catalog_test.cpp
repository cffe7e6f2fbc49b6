// The sample catalog the build writes: the same bytes every time, small and
// quick to make, its catalog naming its own files, and every file read by
// independent tools (GDAL for the land cover and the vector tiles, Pillow for
// the elevation tiles) as the sample's ground and map.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "loader/catalog.hpp"
#include "model/elevation.hpp"
#include "server/sample/sample_catalog.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace sample = kvo::server::sample;

const fs::path kBuilt = ZW_SAMPLE_CATALOG;

std::map<std::string, std::vector<std::uint8_t>> files_of(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = zwtest::read_file(e.path());
    return out;
}

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(SampleCatalog, SameBytesSmallAndQuick) {
    const fs::path a = zwtest::temp_dir("catalog-a") / "catalog";
    const fs::path b = zwtest::temp_dir("catalog-b") / "catalog";
    // Processor time: the writer runs on one thread, and a loaded test machine
    // stretches only its wall time.
    const std::clock_t started = std::clock();
    const sample::CatalogWritten w = sample::write_sample_catalog(a);
    const double seconds = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    sample::write_sample_catalog(b);
    // Writing again over an existing folder replaces it whole.
    sample::write_sample_catalog(b);
    EXPECT_LT(seconds, 60.0);
    EXPECT_EQ(w.elevation_tiles, 61u);
    EXPECT_EQ(w.vector_tiles, 144u);
    EXPECT_EQ(w.buildings, 86u);
    EXPECT_LT(w.bytes, 8u << 20);

    const auto fa = files_of(a), fb = files_of(b), built = files_of(kBuilt);
    EXPECT_EQ(fa.size(), w.elevation_tiles + w.vector_tiles + 2);
    std::size_t total = 0;
    for (const auto& [name, bytes] : fa) {
        SCOPED_TRACE(name);
        total += bytes.size();
        ASSERT_TRUE(fb.count(name));
        ASSERT_TRUE(built.count(name));
        if (name == "providers.json") {
            // The catalog names its own folder, and only that differs.
            std::string other = text_of(fb.at(name)), mine = text_of(bytes);
            for (std::size_t at; (at = other.find(b.string())) != std::string::npos;)
                other.replace(at, b.string().size(), a.string());
            EXPECT_EQ(mine, other);
            EXPECT_NE(mine.find("file://" + a.string() + "/elevation/{z}/{x}/{y}.png"), std::string::npos) << mine;
            continue;
        }
        EXPECT_TRUE(fb.at(name) == bytes);
        EXPECT_TRUE(built.at(name) == bytes);
    }
    EXPECT_EQ(total, w.bytes);
    EXPECT_EQ(fb.size(), fa.size());
    EXPECT_EQ(built.size(), fa.size());
    // Nothing of the work folder is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(a.parent_path()), fs::directory_iterator{}), 1);
}

// The loader's own catalog reader takes the three sources, and a folder whose
// path holds URL syntax is named escaped.
TEST(SampleCatalog, CatalogNamesItsSources) {
    const kvo::Catalog c = kvo::read_catalog((kBuilt / "providers.json").string());
    EXPECT_EQ(c.elevation.id, "sample-terrain");
    EXPECT_EQ(c.elevation.zoom, 13);
    EXPECT_EQ(c.elevation_encoding, 0);
    EXPECT_EQ(c.landcover.id, "sample-cover");
    EXPECT_EQ(c.vector.id, "sample-map");
    EXPECT_EQ(c.vector.zoom, 14);
    EXPECT_TRUE(c.buildings.id.empty());
    EXPECT_TRUE(c.power_sources.empty());

    const fs::path odd = zwtest::temp_dir("catalog-odd") / "a b%{x}#";
    sample::write_sample_catalog(odd);
    const kvo::Catalog o = kvo::read_catalog((odd / "providers.json").string());
    EXPECT_EQ(o.vector.url, "file://" + odd.parent_path().string() + "/a%20b%25%7Bx%7D%23/tiles/{z}/{x}/{y}.pbf");
}

// Reads the files with GDAL and Pillow and prints what they hold: the land
// cover's classes at points (full image and third reduced copy), the
// terrarium heights of one elevation tile at pixels, and every vector tile's
// features in degrees (building centroids, line classes).
const char* const kReader = R"PY(
import sys, os, json
from osgeo import gdal, ogr, osr
from PIL import Image
gdal.UseExceptions()
root, points, tile, pixels = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])
out = {}
ds = gdal.Open(root + "/landcover/N45E006.tif")
gt = ds.GetGeoTransform()
band = ds.GetRasterBand(1)
full = band.ReadAsArray()
over = band.GetOverview(2).ReadAsArray()
out["geotransform"] = list(gt)
out["overviews"] = band.GetOverviewCount()
out["classes"] = [int(full[int((gt[3] - lat) / -gt[5]), int((lon - gt[0]) / gt[1])]) for lat, lon in points]
out["reduced"] = [int(over[int((gt[3] - lat) / -gt[5] / 8), int((lon - gt[0]) / gt[1] / 8)]) for lat, lon in points]
img = Image.open(tile).convert("RGB")
out["heights"] = [(lambda p: p[0] * 256 + p[1] + p[2] / 256 - 32768)(img.getpixel((c, r))) for r, c in pixels]
wgs = osr.SpatialReference(); wgs.ImportFromEPSG(4326); wgs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
buildings, lines = [], {}
for z in os.listdir(root + "/tiles"):
    for x in os.listdir(root + "/tiles/" + z):
        for name in os.listdir(root + "/tiles/" + z + "/" + x):
            path = root + "/tiles/" + z + "/" + x + "/" + name
            if os.path.getsize(path) == 0:
                continue
            src = ogr.Open(path)
            for i in range(src.GetLayerCount()):
                layer = src.GetLayer(i)
                to = osr.CoordinateTransformation(layer.GetSpatialRef(), wgs)
                for f in layer:
                    g = f.GetGeometryRef().Clone()
                    g.Transform(to)
                    if layer.GetName() == "building":
                        c = g.Centroid()
                        buildings.append([c.GetY(), c.GetX(), f.GetField("render_height")])
                    elif layer.GetName() in ("transportation", "waterway"):
                        key = layer.GetName() + ":" + f.GetField("class")
                        lines[key] = lines.get(key, 0) + 1
out["buildings"] = buildings
out["lines"] = lines
print(json.dumps(out))
)PY";

TEST(SampleCatalog, IndependentToolsReadTheSamplesGround) {
    const double lat = sample::kPlaceLat, lon = sample::kPlaceLon;
    const std::vector<std::pair<double, double>> points = {
        {lat, lon}, {47.4, 8.6}, {47.43, 8.53}, {47.38, 8.49}, {47.49, 8.63}, {47.9, 8.1}, {47.02, 8.97}};
    nlohmann::json pts = nlohmann::json::array();
    for (const auto& [la, lo] : points) pts.push_back({la, lo});
    // The zoom-13 tile of the place, pixels across it.
    double fx = 0, fy = 0;
    kvo::tile_xy(lat, lon, 13, fx, fy);
    const int tx = static_cast<int>(fx), ty = static_cast<int>(fy);
    const fs::path tile = kBuilt / "elevation" / "13" / std::to_string(tx) / (std::to_string(ty) + ".png");
    nlohmann::json px = nlohmann::json::array();
    for (const auto& [r, c] : {std::pair{0, 0}, {255, 255}, {17, 200}, {128, 64}, {250, 3}}) px.push_back({r, c});
    const auto run = zwtest::run_python(kReader, {kBuilt.string(), pts.dump(), tile.string(), px.dump()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto doc = nlohmann::json::parse(run.out);

    EXPECT_EQ(doc["overviews"], 3);
    EXPECT_EQ(doc["geotransform"], (nlohmann::json{8.0, 1.0 / 2400, 0.0, 48.0, 0.0, -1.0 / 2400}));
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto [la, lo] = points[i];
        SCOPED_TRACE(std::to_string(la) + ", " + std::to_string(lo));
        // At the centre of the pixel holding the point.
        const double plat = 48.0 - (std::floor((48.0 - la) * 2400) + 0.5) / 2400;
        const double plon = 8.0 + (std::floor((lo - 8.0) * 2400) + 0.5) / 2400;
        EXPECT_EQ(doc["classes"][i], sample::ground_cover(plat, plon));
        // A reduced pixel is the full image's pixel at its middle.
        const double row = (std::floor(std::floor((48.0 - la) * 2400) / 8) * 8 + 4.5) / 2400;
        const double col = (std::floor(std::floor((lo - 8.0) * 2400) / 8) * 8 + 4.5) / 2400;
        EXPECT_EQ(doc["reduced"][i], sample::ground_cover(48.0 - row, 8.0 + col));
    }
    for (std::size_t i = 0; i < px.size(); ++i) {
        const int r = px[i][0], c = px[i][1];
        const double n = 256.0 * 8192.0;
        const double plon = (tx * 256 + c + 0.5) / n * 360.0 - 180.0;
        const double plat = std::atan(std::sinh(kvo::kPi * (1 - 2 * (ty * 256 + r + 0.5) / n))) * 180 / kvo::kPi;
        EXPECT_NEAR(doc["heights"][i].get<double>(), sample::ground_height(plat, plon), 0.126) << r << ", " << c;
    }

    // Every building of the map once, where the map has it, with its height.
    const auto map = sample::sample_map();
    const auto& got = doc["buildings"];
    ASSERT_EQ(got.size(), map.buildings.size());
    for (const auto& b : map.buildings) {
        sample::Local mid;
        for (const auto& p : b.ring) mid.n += p.n / b.ring.size(), mid.e += p.e / b.ring.size();
        std::size_t near = 0;
        for (const auto& g : got) {
            const sample::Local at = sample::local_of(g[0], g[1]);
            if (std::hypot(at.n - mid.n, at.e - mid.e) < 1.0 && std::fabs(g[2].get<double>() - b.height) < 1e-3) ++near;
        }
        EXPECT_EQ(near, 1u) << "building " << b.id;
    }
    // Lines are cut at the tiles they cross: each class is there, in several pieces for the long ones.
    const auto& lines = doc["lines"];
    for (const char* k : {"transportation:primary", "transportation:rail", "waterway:river"})
        EXPECT_GE(lines.value(k, 0), 9) << k;
    for (const char* k : {"transportation:minor", "transportation:track", "transportation:path"})
        EXPECT_GE(lines.value(k, 0), 1) << k;
}

}  // namespace
