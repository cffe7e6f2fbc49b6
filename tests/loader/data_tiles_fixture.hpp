#pragma once
// A data root of file sources around one place, made by independent tools,
// for the tests that make data tiles and build regions from them:
// - elevation tiles (Pillow, terrarium) of zoom 13 over the nine zoom-12
//   tiles around the place, from a height field linear in the global pixel
//   position, so bilinear sampling gives the field back exactly; and four
//   zoom-11 tiles;
// - a land-cover GeoTIFF in blocks of classes (gdal_translate, tiled and
//   deflated, with gdaladdo's overviews 2, 4 and 8);
// - zoom-14 vector tiles (ogr2ogr's MVT driver) from GeoJSON roads,
//   buildings, a lake, a wood and a filler polygon that puts a tile
//   everywhere, all in the northern half; and the same map without the
//   filler, so only the tiles with features exist, plain ("tiles-sparse")
//   and gzip-compressed ("tiles-sparse-gz");
// - map-service replies written by hand: a power line, a chimney, a church
//   and the lane count of the primary road, every other cell empty;
// - building pieces (ogr2ogr GeoJSONSeq, gzip) listed in an index.csv: ten
//   outlines clear of the map and one on a map building.
// The place is the centre of zoom-12 tile (2145, 1434), so that the box of
// ±4900 m around it touches nine zoom-12 tiles (x 2144..2146, y 1433..1435).
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "loader/gdal_classes.hpp"
#include "model/data_tile.hpp"
#include "model/tile_layers.hpp"
#include "testing/test_support.hpp"

namespace tilestest {

namespace fs = std::filesystem;

inline constexpr double kLat = 47.36859434521338;
inline constexpr double kLon = 8.5693359375;
inline constexpr int kX12 = 2144, kY12 = 1433;  // the north-west one of the nine tiles
inline constexpr int kX13 = 2 * kX12, kY13 = 2 * kY12;
inline constexpr int kSide13 = 6;  // zoom-13 elevation tiles a side

// The height of the field at global zoom-13 pixel centre (col, row).
inline double pixel_field(double col, double row) {
    return 500.0 + (col - kX13 * 256.0) / 16.0 - (row - kY13 * 256.0) / 32.0;
}

// The field at a point: linear in the pixel position, so the bilinear value
// between pixel centres is the field at the point itself.
inline double field_at(double lat, double lon) {
    const double world = 256.0 * 8192.0;
    const double pi = 3.141592653589793;
    const double px = (lon + 180.0) / 360.0 * world;
    const double py = (1.0 - std::asinh(std::tan(lat * pi / 180.0)) / pi) / 2.0 * world;
    return pixel_field(px - 0.5, py - 0.5);
}

inline const char* const kRootWriter = R"PY(
import sys, os, math, json, subprocess
import numpy as np
from PIL import Image
from osgeo import gdal
root, lat0, lon0 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
X13, Y13, SIDE = 2 * 2144, 2 * 1433, 6
M = 111319.49
C = math.cos(math.radians(lat0))
def ll(n, e): return [lon0 + e / (M * C), lat0 + n / M]
def tool(*a): subprocess.run(a, check=True)
def mkdir(p): os.makedirs(p, exist_ok=True)

def terrarium(h):
    v = h + 32768.0
    r = np.floor(v / 256); g = np.floor(v) - r * 256; b = np.round((v - np.floor(v)) * 256)
    return Image.fromarray(np.dstack([r, g, b]).astype(np.uint8), "RGB")
rr, cc = np.mgrid[0:256, 0:256]
for z, x0, y0, side in ((13, X13, Y13, SIDE), (11, 1072, 716, 2)):
    for x in range(x0, x0 + side):
        for y in range(y0, y0 + side):
            col = x * 256 + cc; row = y * 256 + rr
            h = 500.0 + (col - X13 * 256 * 2 ** (z - 13)) / 16.0 - (row - Y13 * 256 * 2 ** (z - 13)) / 32.0
            mkdir("%s/dem/%d/%d" % (root, z, x))
            terrarium(h).save("%s/dem/%d/%d/%d.png" % (root, z, x, y))

# Land cover: 0.0005-degree pixels over 47.25..47.50 N, 8.40..8.75 E, blocks of 40 by 50 pixels.
W, H = 700, 500
mkdir(root + "/landcover")
classes = np.array([10, 20, 30, 40, 60, 90, 100], np.uint8)
r, c = np.mgrid[0:H, 0:W]
src = root + "/landcover/src.tif"
ds = gdal.GetDriverByName("GTiff").Create(src, W, H, 1, gdal.GDT_Byte)
ds.SetGeoTransform((8.40, 0.0005, 0, 47.50, 0, -0.0005))
ds.SetProjection("EPSG:4326")
ds.GetRasterBand(1).WriteArray(classes[(r // 40 * 3 + c // 50) % 7])
ds = None
out = root + "/landcover/N45E006.tif"
tool("gdal_translate", "-q", "-co", "TILED=YES", "-co", "BLOCKXSIZE=256", "-co", "BLOCKYSIZE=256",
     "-co", "COMPRESS=DEFLATE", src, out)
tool("gdaladdo", "-q", "-r", "nearest", out, "2", "4", "8")
os.remove(src)

# Vector tiles, everything in the northern half of the region.
def line(props, pts): return {"type": "Feature", "properties": props, "geometry": {"type": "LineString", "coordinates": [ll(n, e) for n, e in pts]}}
def poly(props, pts): return {"type": "Feature", "properties": props, "geometry": {"type": "Polygon", "coordinates": [[ll(n, e) for n, e in pts + pts[:1]]]}}
def box(n, e, dn, de): return [(n, e), (n, e + de), (n + dn, e + de), (n + dn, e)]
def circle(n, e, r, k=24): return [(n + r * math.sin(2 * math.pi * i / k), e + r * math.cos(2 * math.pi * i / k)) for i in range(k)]
roads = [line({"class": "primary"}, [(300, -4000 + 500 * i) for i in range(17)]),
         line({"class": "minor"}, [(100 + 250 * i, 500) for i in range(16)]),
         line({"class": "minor"}, [(1500, -2000 + 400 * i) for i in range(11)]),
         line({"class": "secondary"}, [(500 + 200 * i, -3500 + 200 * i) for i in range(15)])]
buildings = [poly({"render_height": 8 + i % 5}, box(800 + 40 * (i // 5), -1300 + 40 * (i % 5), 15, 20)) for i in range(20)]
water = [poly({"class": "lake"}, circle(2600, 2600, 300))]
land = [poly({"class": "wood"}, box(2500, -3500, 800, 900))]
filler = [poly({"class": "none"}, box(-12000, -12000, 24000, 24000))]
vec = root + "/vector"
mkdir(vec)
gpkg = vec + "/map.gpkg"
first = True
for name, feats in (("transportation", roads), ("building", buildings), ("water", water), ("landcover", land), ("filler", filler)):
    path = "%s/%s.geojson" % (vec, name)
    json.dump({"type": "FeatureCollection", "features": feats}, open(path, "w"))
    tool("ogr2ogr", *([] if first else ["-update"]), "-f", "GPKG", gpkg, path, "-nln", name)
    first = False
tool("ogr2ogr", "-f", "MVT", root + "/tiles", gpkg, "-dsco", "MINZOOM=14", "-dsco", "MAXZOOM=14",
     "-dsco", "COMPRESS=NO", "-dsco", "FORMAT=DIRECTORY")
# The same map as tile writers leave it: only the tiles with features, plain
# and gzip-compressed (the driver's default).
for out, compress in (("tiles-sparse", ["-dsco", "COMPRESS=NO"]), ("tiles-sparse-gz", [])):
    tool("ogr2ogr", "-f", "MVT", root + "/" + out, gpkg, "transportation", "building", "water", "landcover",
         "-dsco", "MINZOOM=14", "-dsco", "MAXZOOM=14", "-dsco", "FORMAT=DIRECTORY", *compress)

# Map-service replies: every cell of the nine tiles, empty but for the origin's.
def node(i, tags, n, e): p = ll(n, e); return {"type": "node", "id": i, "lat": p[1], "lon": p[0], "tags": tags}
def way(i, tags, pts): return {"type": "way", "id": i, "tags": tags, "geometry": [{"lat": ll(n, e)[1], "lon": ll(n, e)[0]} for n, e in pts]}
power = [way(900, {"power": "line", "voltage": "110000", "cables": "3"}, [(-4000 + 400 * i, -4000 + 375 * i) for i in range(21)])]
marks = [node(901, {"man_made": "chimney", "height": "60"}, 2000, -300),
         way(902, {"building": "church"}, box(1000, 2000, 30, 18)),
         way(903, {"highway": "primary", "lanes": "4"}, [(300, -4000 + 500 * i) for i in range(17)])]
here = (math.floor(lat0 * 10), math.floor(lon0 * 10))
for layer, items in (("power", power), ("landmarks", marks)):
    mkdir("%s/maps/%s" % (root, layer))
    for la in range(472, 475):
        for lo in range(84, 88):
            body = {"version": 0.6, "elements": items if (la, lo) == here else []}
            json.dump(body, open("%s/maps/%s/%d_%d.json" % (root, layer, la, lo), "w"))

# Building pieces: ten outlines clear of the map, one on a map building.
outlines = [poly({"height": 9.0} if i % 2 else {}, box(1800 + 30 * (i // 5), 1000 + 30 * (i % 5), 12, 12)) for i in range(10)]
outlines.append(poly({"height": 12.0}, box(800, -1300, 15, 20)))
pieces = root + "/pieces"
mkdir(pieces)
json.dump({"type": "FeatureCollection", "features": outlines}, open(pieces + "/a.geojson", "w"))
tool("ogr2ogr", "-f", "GeoJSONSeq", pieces + "/a.geojsonl", pieces + "/a.geojson")
tool("gzip", "-f", pieces + "/a.geojsonl")
def quadkey(x, y, z): return "".join(str(((x >> (i - 1)) & 1) + 2 * ((y >> (i - 1)) & 1)) for i in range(z, 0, -1))
open(pieces + "/index.csv", "w").write("a,%s,file://%s/a.geojsonl.gz,11\n" % (quadkey(268, 179, 9), pieces))
)PY";

// The catalog text for the sources under `root`; a source named in `leave_out`
// ("elevation", "landcover", "vector", "buildings", "power") is not listed.
inline std::string catalog_text(const fs::path& root, const std::vector<std::string>& leave_out = {},
                                int max_zoom = 15) {
    const auto in = [&](const std::string& s) {
        for (const auto& l : leave_out)
            if (l == s) return false;
        return true;
    };
    const std::string r = "file://" + root.string();
    std::string t = "{";
    const auto add = [&](const std::string& entry) { t += (t.size() > 1 ? ",\n" : "") + entry; };
    if (in("elevation"))
        add(R"("elevation":[{"id":"dem","name":"Test DEM","url":")" + r +
            R"(/dem/{z}/{x}/{y}.png","encoding":"terrarium","max_zoom":)" + std::to_string(max_zoom) + "}]");
    if (in("landcover")) add(R"("landcover":[{"id":"lc","url":")" + r + R"(/landcover/{cell}.tif"}])");
    if (in("vector")) add(R"("vector":[{"id":"vt","url":")" + r + R"(/tiles/{z}/{x}/{y}.pbf","zoom":14}])");
    if (in("buildings")) add(R"("buildings":[{"id":"bd","url":")" + r + R"(/pieces/index.csv"}])");
    if (in("power")) add(R"("power":[{"id":"power_lines","url":")" + r + R"(/maps/{layer}/{la}_{lo}.json"}])");
    return t + "}";
}

// The data root, written once per test program.
inline const fs::path& data_root() {
    static const fs::path root = [] {
        const fs::path dir = zwtest::temp_dir("data-tiles-sources");
        char lat[32], lon[32];
        std::snprintf(lat, sizeof lat, "%.17g", kLat);
        std::snprintf(lon, sizeof lon, "%.17g", kLon);
        const auto r = zwtest::run_python(kRootWriter, {dir.string(), lat, lon});
        EXPECT_EQ(r.status, 0) << r.err;
        return dir;
    }();
    return root;
}

// A copy of the data root that a test may change; its building index names
// the copy's own pieces (pieces must lie in the index's folder).
inline fs::path copy_root(const fs::path& to) {
    fs::copy(data_root(), to, fs::copy_options::recursive);
    const auto bytes = zwtest::read_file(to / "pieces" / "index.csv");
    std::string index(bytes.begin(), bytes.end());
    const std::string from = data_root().string();
    for (std::size_t at = index.find(from); at != std::string::npos; at = index.find(from, at + to.string().size()))
        index.replace(at, from.size(), to.string());
    zwtest::write_file(to / "pieces" / "index.csv", index);
    return to;
}

// A tile whose "POWR" section holds one reply with the text `mark`, so that
// an answer tells which file it came from.
inline kvo::world_data::DataTile marked_tile(const kvo::world_data::TileKey& key, const std::string& mark) {
    kvo::world_data::DataTile t;
    t.key = key;
    t.sections.push_back(
        kvo::world_data::Section{kvo::world_data::kTagPower, 1, kvo::world_data::encode_query({{473, 85, mark}})});
    return t;
}

inline void write_marked(const fs::path& path, const kvo::world_data::TileKey& key, const std::string& mark) {
    fs::create_directories(path.parent_path());
    zwtest::write_file(path, kvo::world_data::write_tile(marked_tile(key, mark), true));
}

// The mark of an answer; "(made)" for a tile made with a buildings source
// (an empty "BLDG" and no mark), "(none)" for no tile.
inline std::string mark_of(const std::optional<kvo::world_data::DataTile>& t) {
    if (!t) return "(none)";
    const kvo::world_data::Section* s = t->section(kvo::world_data::kTagPower);
    if (!s) return t->section(kvo::world_data::kTagBuildings) ? "(made)" : "(no mark)";
    const auto cells = kvo::world_data::decode_query(s->bytes);
    return cells.empty() ? "(no mark)" : cells[0].reply;
}

using loadertest::gdal_classes;

}  // namespace tilestest
