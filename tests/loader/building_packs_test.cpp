// Building packs made from GeoJSON pieces that ogr2ogr and gzip wrote, listed
// in a hand-written index, checked with a Python reader of the pack layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "loader/building_packs.hpp"
#include "loader/cache_files.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"

namespace {

namespace fs = std::filesystem;
using loadertest::CacheHomeTest;
using kvo::RawBuilding;
using kvo::WorldLoader;

// Reads a pack with struct, checks the header, the offsets and the records,
// and compares them with the features of the pieces (gzip, one GeoJSON
// feature per line) that belong to the pack. Prints the number of records.
const char* const kPackChecker = R"PY(
import sys, struct, gzip, json, math
pack, px, py, pieces = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
b = open(pack, "rb").read()
assert b[:8] == b"ZMBPACK1", b[:8]
offs = struct.unpack("<1025Q", b[8:8208])
assert offs[0] == 8208 and offs[1024] == len(b)
assert all(offs[i] <= offs[i + 1] for i in range(1024))
cells = {}
for k in range(1024):
    at, end, recs = offs[k], offs[k + 1], []
    while at < end:
        h, n = struct.unpack("<fH", b[at:at + 6]); at += 6
        recs.append((h, struct.unpack("<%di" % (2 * n), b[at:at + 8 * n]))); at += 8 * n
    assert at == end
    if recs: cells[k] = recs

def units(v):
    x = v * 10000000.0
    return int(math.copysign(math.floor(abs(x) + 0.5), x))

want = {}
for piece in pieces:
    for line in gzip.open(piece, "rt"):
        f = json.loads(line)
        g = f["geometry"]
        if g["type"] != "Polygon": continue
        ring = g["coordinates"][0]
        if any(abs(q[1]) >= 85 for q in ring): continue
        if len(ring) >= 2 and ring[0][:2] == ring[-1][:2]: ring = ring[:-1]
        lon, lat = ring[0][0], ring[0][1]
        x = int((lon + 180) / 360 * 16384)
        y = int((1 - math.asinh(math.tan(lat * math.pi / 180)) / math.pi) / 2 * 16384)
        dx, dy = x - 32 * px, y - 32 * py
        if not (0 <= dx < 32 and 0 <= dy < 32): continue
        h = (f.get("properties") or {}).get("height")
        h = float(h) if isinstance(h, (int, float)) and not isinstance(h, bool) else -1.0
        h = struct.unpack("<f", struct.pack("<f", h))[0]
        want.setdefault(dy * 32 + dx, []).append((h, tuple(v for q in ring for v in (units(q[1]), units(q[0])))))
assert cells == want, (cells, want)
print(sum(len(v) for v in cells.values()), end="")
)PY";

// The north-west corner of level-9 tile (x, y).
void tile_corner(int x, int y, double& lat, double& lon) {
    // Level 9 has 512 columns and rows. Column 269 begins at 269 / 512 * 360 - 180 = 9.140625
    // degrees east. The latitude undoes the Mercator projection, whose rows count from the north:
    // a larger y gives a smaller latitude, and row 180 begins near 47.04.
    lon = x / 512.0 * 360.0 - 180.0;
    lat = std::atan(std::sinh(kvo::kPi * (1.0 - 2.0 * y / 512.0))) * 180.0 / kvo::kPi;
}

// A square polygon feature (closed ring) with its south-west corner at (lat, lon).
std::string square(double lat, double lon, const std::string& props = "{}", double side = 0.0002) {
    // The ring runs south-west, south-east, north-east, north-west and back, as lon, lat pairs.
    // Seven decimals match the pack's unit of 1e-7 degree. snprintf cuts the text at 511
    // characters, so long props would leave broken JSON.
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  R"({"type":"Feature","properties":%s,"geometry":{"type":"Polygon","coordinates":[[[%.7f,%.7f],)"
                  R"([%.7f,%.7f],[%.7f,%.7f],[%.7f,%.7f],[%.7f,%.7f]]]}})",
                  props.c_str(), lon, lat, lon + side, lat, lon + side, lat + side, lon, lat + side, lon, lat);
    return buf;
}

std::string collection(const std::vector<std::string>& features) {
    std::string s = R"({"type":"FeatureCollection","features":[)";
    for (std::size_t i = 0; i < features.size(); ++i) s += (i ? ",\n" : "") + features[i];
    return s + "]}";
}

// ASSERT_EQ returns from this helper only: a failing command marks the test as failed, but the
// caller goes on with its next step.
void run_ok(const std::vector<std::string>& argv) {
    const auto r = zwtest::run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

// Features of one piece as ogr2ogr writes them (one per line), gzip-compressed;
// with two parts, two gzip members joined by cat.
void write_piece(const fs::path& dir, const std::string& name, const std::vector<std::vector<std::string>>& parts) {
    std::vector<std::string> members;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const fs::path src = dir / (name + std::to_string(i) + ".geojson");
        const fs::path seq = dir / (name + std::to_string(i) + ".geojsonl");
        zwtest::write_file(src, collection(parts[i]));
        run_ok({"ogr2ogr", "-f", "GeoJSONSeq", seq.string(), src.string()});
        run_ok({"gzip", "-k", "-f", seq.string()});
        members.push_back(seq.string() + ".gz");
    }
    // gzip members set end to end are again a valid gzip stream, which unpacks to the joined text.
    // The redirection needs a shell; the quotes keep spaces in a path together, but a single quote
    // inside a path would break the command.
    std::string cmd = "cat";
    for (const auto& m : members) cmd += " '" + m + "'";
    run_ok({"sh", "-c", cmd + " > '" + (dir / (name + ".gz")).string() + "'"});
}

// The index names a pack by its nine-digit quadkey: (268, 179) gives 120221122.
std::string qk(int x, int y) { return kvo::quadkey(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 9); }

std::string bytes_of(const fs::path& p) {
    const auto b = zwtest::read_file(p);
    return std::string(b.begin(), b.end());
}

// Fixture with four gzip pieces and an index that lists them for three of the four packs; the
// south-west one has no entry.
class BuildingPacks : public CacheHomeTest {
protected:
    // Packs (268, 179) to (269, 180) around Zurich; the pieces sit around the
    // corner they share.
    static constexpr int X = 268, Y = 179;
    void SetUp() override {
        CacheHomeTest::SetUp();
        tile_corner(X + 1, Y + 1, lat_, lon_);
        root_ = dir() / "pieces";
        fs::create_directories(root_);
        const double d = 0.001;
        // The squares are 0.0002 wide and shifted by at most 0.0008, so one placed at n, w ends at
        // least 0.001 west of the shared corner and lies wholly in the north-west pack.
        const double n = lat_ + d, s = lat_ - 2 * d, w = lon_ - 2 * d, e = lon_ + d;
        // Piece a (two gzip members) and piece b are both listed for the north-west pack.
        write_piece(root_, "a",
                    {{square(n, w, R"({"height":10.5})"), square(n, w + 0.0004),
                      square(s, e),  // belongs to the south-east pack: dropped here
                      R"({"type":"Feature","properties":{},"geometry":{"type":"LineString","coordinates":[[)" +
                          std::to_string(w) + "," + std::to_string(n) + "],[" + std::to_string(w + 0.0001) + "," +
                          std::to_string(n) + "]]}}"},
                     {square(n + 0.0004, w, R"({"height":3})"),
                      // A polygon with one point beyond latitude 85 goes whole.
                      R"({"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[)" +
                          std::to_string(w) + "," + std::to_string(n) + "],[" + std::to_string(w + 0.0001) +
                          ",85.0],[" + std::to_string(w) + "," + std::to_string(n + 0.0001) + "]]]}}"}});
        write_piece(root_, "b", {{square(n + 0.0008, w + 0.0008, R"({"height":"12"})")}});
        // The north-east pack: one of its own, one whose first point lies in the north-west pack.
        write_piece(root_, "c",
                    {{square(n, e, R"({"height":7})"),
                      R"({"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[)" +
                          std::to_string(lon_ - 0.0001) + "," + std::to_string(n) + "],[" + std::to_string(e) + "," +
                          std::to_string(n) + "],[" + std::to_string(e) + "," + std::to_string(n + 0.0003) +
                          "],[" + std::to_string(lon_ - 0.0001) + "," + std::to_string(n) + "]]]}}"}});
        write_piece(root_, "d", {{square(s, e)}});
        // Each row starts with an id, the quadkey of a pack and the URL of a piece. Two rows share
        // the north-west key, so both pieces have to end up in that one pack.
        index_ = "a," + qk(X, Y) + ",file://" + (root_ / "a.gz").string() + ",1\n" + "b," + qk(X, Y) + ",file://" +
                 (root_ / "b.gz").string() + ",1\n" + "c," + qk(X + 1, Y) + ",file://" + (root_ / "c.gz").string() +
                 ",1\n" + "d," + qk(X + 1, Y + 1) + ",file://" + (root_ / "d.gz").string() + ",1\n";
        zwtest::write_file(root_ / "index.csv", index_);
    }
    std::string pack_catalog(const fs::path& index) {
        return catalog(R"({"buildings":[{"id":"bd","url":"file://)" + index.string() + R"("}]})");
    }
    // A second name gives a loader a folder of its own, where packs of an earlier loader cannot
    // pass for its output.
    std::string sources(const std::string& name = "sources") const { return (dir() / name).string(); }
    // The struct reader's count of records, after it checked the layout.
    std::string check(const fs::path& pack, int px, int py, const std::vector<std::string>& pieces) {
        // The checker prints only after all its asserts have passed, so a failed check returns no
        // count and the caller's comparison fails too. EXPECT is used because ASSERT cannot stand
        // in a function that returns a value.
        std::vector<std::string> args{pack.string(), std::to_string(px), std::to_string(py)};
        for (const auto& p : pieces) args.push_back((root_ / p).string());
        const auto r = zwtest::run_python(kPackChecker, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    double lat_ = 0, lon_ = 0;
    fs::path root_;
    std::string index_;
};

TEST_F(BuildingPacks, DownloadWritesOnePackPerTileAndReadsBack) {
    WorldLoader loader(pack_catalog(root_ / "index.csv"), sources());
    // 0.003 degrees to each side of the shared corner reaches into all four tiles; a tile is about
    // 0.7 degrees wide, so no fifth one is touched.
    loader.download_buildings(lat_ - 0.003, lat_ + 0.003, lon_ - 0.003, lon_ + 0.003);
    EXPECT_TRUE(loader.new_data);
    EXPECT_EQ(bytes_of(dir() / "sources" / "bd" / "index.csv"), index_);
    const fs::path nw = loader.pack_path(X, Y), ne = loader.pack_path(X + 1, Y), sw = loader.pack_path(X, Y + 1),
                   se = loader.pack_path(X + 1, Y + 1);
    // Three outlines come from piece a and one from b. Of the six features in a, the south-east
    // square, the line and the polygon that touches latitude 85 drop out.
    EXPECT_EQ(check(nw, X, Y, {"a.gz", "b.gz"}), "4");
    // The polygon of piece c that starts 0.0001 west of the border is dropped here. The north-west
    // pack does not get it either, because the index lists c for the north-east pack only.
    EXPECT_EQ(check(ne, X + 1, Y, {"c.gz"}), "1");
    EXPECT_EQ(check(se, X + 1, Y + 1, {"d.gz"}), "1");
    // No entry in the index: a pack of zero bytes, which reads as nothing.
    ASSERT_TRUE(fs::exists(sw));
    EXPECT_EQ(fs::file_size(sw), 0u);
    std::vector<RawBuilding> outlines;
    // The four numbers are a range of level-14 cells; 0 to 1 << 14 on both axes covers the world,
    // so the range leaves nothing out. Without a header the reader answers false, as it does for a
    // damaged pack.
    EXPECT_FALSE(kvo::read_building_pack(sw, X, Y + 1, 0, 0, 1 << 14, 1 << 14, outlines));
    EXPECT_TRUE(outlines.empty());

    // Back from the pack, within 5e-8 degree, in cell order; the closing point is not stored.
    ASSERT_TRUE(kvo::read_building_pack(nw, X, Y, 0, 0, 1 << 14, 1 << 14, outlines));
    ASSERT_EQ(outlines.size(), 4u);
    std::vector<double> heights;
    for (const RawBuilding& b : outlines) {
        heights.push_back(b.height);
        ASSERT_EQ(b.ring.size(), 4u);
    }
    std::sort(heights.begin(), heights.end());
    EXPECT_EQ(heights, (std::vector<double>{-1.0, -1.0, 3.0, 10.5}));  // the text "12" reads as -1
    const double d = 0.001;
    bool found = false;
    for (const RawBuilding& b : outlines) {
        if (b.height != 10.5) continue;
        found = true;
        // The source text holds 7 decimals: the pack keeps them exactly.
        auto written = [](double v) { return std::round(v * 1e7) / 1e7; };
        // The tolerance lies far below the unit of 1e-7, so a value that is one unit off would
        // fail.
        EXPECT_NEAR(b.ring[0].lat, written(lat_ + d), 1e-12);
        EXPECT_NEAR(b.ring[0].lon, written(lon_ - 2 * d), 1e-12);
        // Point 2 is the north-east corner. The side of 0.0002 is 2000 whole units, so adding it
        // to the rounded corner gives the same seventh decimal as printing the unrounded sum.
        EXPECT_NEAR(b.ring[2].lat, written(written(lat_ + d) + 0.0002), 1e-12);
        EXPECT_NEAR(b.ring[2].lon, written(written(lon_ - 2 * d) + 0.0002), 1e-12);
    }
    // Without this flag the loop would pass even if no record were 10.5 high.
    EXPECT_TRUE(found);
    // A range of cells outside the pack reads nothing and succeeds.
    outlines.clear();
    // This pack holds the columns 268 * 32 = 8576 to 8607 and the rows 5728 to 5759, far from
    // cells 0 to 10. Finding nothing is a success here, unlike with the zero-byte pack.
    EXPECT_TRUE(kvo::read_building_pack(nw, X, Y, 0, 0, 10, 10, outlines));
    EXPECT_TRUE(outlines.empty());

    // A pack once written is never fetched again.
    const auto written = fs::last_write_time(nw);
    loader.new_data = false;
    loader.download_buildings(lat_ - 0.003, lat_ + 0.003, lon_ - 0.003, lon_ + 0.003);
    EXPECT_FALSE(loader.new_data);
    EXPECT_EQ(fs::last_write_time(nw), written);
}

TEST_F(BuildingPacks, BoxInsideOneTileAndPiecesOutsideTheIndexFolder) {
    WorldLoader loader(pack_catalog(root_ / "index.csv"), sources());
    loader.download_buildings(lat_ + 0.0005, lat_ + 0.002, lon_ - 0.002, lon_ - 0.0005);
    EXPECT_TRUE(fs::exists(loader.pack_path(X, Y)));
    // The neighbours may not get even a zero-byte pack, since that would say their tile was looked
    // up and has no entry.
    for (const auto& [x, y] : {std::pair{X + 1, Y}, {X, Y + 1}, {X + 1, Y + 1}})
        EXPECT_FALSE(fs::exists(loader.pack_path(x, y)));

    // An index that names a piece in another folder: the download stops there.
    const fs::path other = dir() / "other";
    fs::create_directories(other);
    // The piece exists and can be read; only its folder differs from that of the index, so a
    // missing file cannot be the reason.
    zwtest::write_file(other / "index.csv", "a," + qk(X, Y) + ",file://" + (root_ / "a.gz").string() + ",1\n");
    // The separate sources folder matters: in the first one the pack (X, Y) already exists from
    // the download above.
    WorldLoader confined(pack_catalog(other / "index.csv"), sources("confined"));
    confined.download_buildings(lat_ + 0.0005, lat_ + 0.002, lon_ - 0.002, lon_ - 0.0005);
    EXPECT_FALSE(fs::exists(confined.pack_path(X, Y)));
    EXPECT_FALSE(confined.new_data);
}

// Feeds single GeoJSON lines to the parser, with cases on both sides of its limits: longitude 180
// is taken and 180.0001 is not, 1999 points are taken and 2000 are not, and latitude 85 is already
// too far, north or south.
TEST(FootprintFeature, Lines) {
    const std::string sq = R"([[8.5,47.3],[8.6,47.3],[8.6,47.4],[8.5,47.4],[8.5,47.3]])";
    auto poly = [](const std::string& ring, const std::string& props = "{}") {
        return R"({"type":"Feature","properties":)" + props + R"(,"geometry":{"type":"Polygon","coordinates":[)" +
               ring + "]}}";
    };
    // Points on a circle of radius 0.01 degree. 2000 steps of 0.0031 radians make 6.2, just short
    // of a full turn, so the ring does not come back to its first point before the closing one,
    // which makes 2000 and 2001 positions.
    std::string ring1999 = "[", ring2000 = "[";
    for (int i = 0; i < 2000; ++i) {
        const std::string p = "[" + std::to_string(8.0 + std::cos(i * 0.0031) * 0.01) + "," +
                              std::to_string(47.0 + std::sin(i * 0.0031) * 0.01) + "],";
        if (i < 1999) ring1999 += p;
        ring2000 += p;
    }
    ring1999 += "[8.01,47.0]]";  // closes on the first point
    ring2000 += "[8.01,47.0]]";
    // The outer object is one level and the 64 arrays under x bring it to 65. The polygon itself
    // is good, so the depth alone decides.
    std::string deep = R"({"geometry":{"type":"Polygon","coordinates":[)" + sq + "]},\"x\":" +
                       std::string(64, '[') + std::string(64, ']') + "}";
    // The points and the height are compared for usable lines only. A height of -1 stands for one
    // that is missing or is not a number, such as the text "12".
    struct Case {
        const char* name;
        std::string line;
        bool usable;
        std::size_t points;
        double height;
    } const cases[] = {
        {"closed square", poly(sq), true, 4, -1},
        {"number height", poly(sq, R"({"height":12.5})"), true, 4, 12.5},
        {"text height", poly(sq, R"({"height":"12"})"), true, 4, -1},
        {"integer height", poly(sq, R"({"height":7})"), true, 4, 7},
        {"open ring", poly("[[8.5,47.3],[8.6,47.3],[8.6,47.4]]"), true, 3, -1},
        {"ring as object", poly(R"({"b":[8.6,47.3],"a":[8.5,47.3],"c":[8.6,47.4]})"), true, 3, -1},
        {"lon 180", poly("[[180,47.3],[179.9,47.3],[179.9,47.4]]"), true, 3, -1},
        {"1999 points", poly(ring1999), true, 1999, -1},
        {"2000 points", poly(ring2000), false, 0, 0},
        {"lat 85", poly("[[8.5,47.3],[8.6,85.0],[8.6,47.4]]"), false, 0, 0},
        {"lat -85", poly("[[8.5,-85.0],[8.6,47.3],[8.6,47.4]]"), false, 0, 0},
        {"lon beyond 180", poly("[[180.0001,47.3],[179.9,47.3],[179.9,47.4]]"), false, 0, 0},
        {"two points", poly("[[8.5,47.3],[8.6,47.3]]"), false, 0, 0},
        {"null ring", poly("null"), false, 0, 0},
        {"number ring", poly("5"), false, 0, 0},
        {"short position", poly("[[8.5,47.3],[8.6],[8.6,47.4],[8.5,47.4]]"), false, 0, 0},
        {"text position", poly(R"([[8.5,47.3],["8.6",47.3],[8.6,47.4]])"), false, 0, 0},
        {"no coordinates", R"({"geometry":{"type":"Polygon","coordinates":[]}})", false, 0, 0},
        {"multipolygon", R"({"geometry":{"type":"MultiPolygon","coordinates":[)" + sq + "]}}", false, 0, 0},
        {"line", R"({"geometry":{"type":"LineString","coordinates":)" + sq + "}}", false, 0, 0},
        {"type is a number", R"({"geometry":{"type":7,"coordinates":[)" + sq + "]}}", false, 0, 0},
        {"geometry is text", R"({"geometry":"Polygon"})", false, 0, 0},
        {"not an object", "[1,2,3]", false, 0, 0},
        {"not JSON", R"({"geometry":{"type":"Polygon")", false, 0, 0},
        {"nested 65 deep", deep, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawBuilding b;
        EXPECT_EQ(kvo::parse_footprint_feature(c.line, b), c.usable);
        if (!c.usable) continue;
        EXPECT_EQ(b.ring.size(), c.points);
        EXPECT_EQ(b.height, c.height);
    }
    // 64 levels are still read.
    RawBuilding b;
    const std::string ok64 = R"({"geometry":{"type":"Polygon","coordinates":[)" + sq + "]},\"x\":" +
                             std::string(63, '[') + std::string(63, ']') + "}";
    EXPECT_TRUE(kvo::parse_footprint_feature(ok64, b));
}

class PackWriter : public CacheHomeTest {
protected:
    // `text` as one gzip member made by the gzip program, cut to `keep` bytes when given.
    std::string gzipped(const std::string& text, std::size_t keep = std::string::npos) {
        const fs::path p = dir() / ("piece" + std::to_string(counter_++));
        zwtest::write_file(p, text);
        run_ok({"gzip", "-f", p.string()});
        std::string z = bytes_of(p.string() + ".gz");
        // With the default npos the whole member is returned; a smaller keep breaks the stream off
        // partway.
        return z.substr(0, keep);
    }
    int counter_ = 0;
};

TEST_F(PackWriter, LinesGzipAndWriteFaults) {
    double lat = 0, lon = 0;
    tile_corner(268, 179, lat, lon);
    // (lat, lon) is the north-west corner of the pack, so a feature inside it lies to the south
    // and east.
    const std::string feature = square(lat - 0.001, lon + 0.001, R"({"height":4})");
    // Lines of exactly the limit and one byte more, padded inside the JSON.
    const std::string at_limit = feature.substr(0, feature.size() - 1) +
                                 std::string(kvo::kPackLineLimit - feature.size(), ' ') + "}";
    ASSERT_EQ(at_limit.size(), kvo::kPackLineLimit);
    // One more space keeps the JSON valid, so only the length can be the reason for refusing it.
    const std::string over = feature.substr(0, feature.size() - 1) + " " + at_limit.substr(feature.size() - 1);
    // In the first case the last feature has no line break after it and still counts. The last
    // case splits one feature after 30 characters, so lines have to be put together across
    // members. On success the error text has to stay empty.
    struct Case {
        const char* name;
        std::string data;
        bool ok;
        const char* error;
        std::size_t outlines;
    } const cases[] = {
        {"line at the limit", gzipped(at_limit + "\n" + feature), true, "", 2},
        {"line over the limit", gzipped(over + "\n"), false, "a line is too long", 0},
        {"cut piece", gzipped(feature + "\n" + feature + "\n", 40), false, "broken gzip", 0},
        {"not gzip", feature, false, "broken gzip", 0},
        {"two members, a line across them", gzipped(feature.substr(0, 30)) + gzipped(feature.substr(30) + "\n"),
         true, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pack = dir() / (std::string(c.name) + ".pack");
        std::string error;
        EXPECT_EQ(kvo::write_building_pack(c.data, 268, 179, pack, nullptr, error), c.ok);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fs::exists(pack), c.ok);
        std::vector<RawBuilding> outlines;
        if (c.ok) {
            EXPECT_TRUE(kvo::read_building_pack(pack, 268, 179, 0, 0, 1 << 14, 1 << 14, outlines));
        }
        EXPECT_EQ(outlines.size(), c.outlines);
    }

    // Coordinates finer than the pack's 1e-7 degree come back within half a unit.
    std::string error;
    char fine[400];
    // The source is finer than the pack here. Rounding to the nearest unit of 1e-7 moves a value
    // by up to 5e-8, which is the tolerance of the checks below.
    const double la = lat - 0.00123456789012, lo = lon + 0.00098765432109;
    std::snprintf(fine, sizeof fine,
                  R"({"geometry":{"type":"Polygon","coordinates":[[[%.12f,%.12f],[%.12f,%.12f],[%.12f,%.12f]]]}})",
                  lo, la, lo + 0.00031415926535, la, lo, la + 0.00027182818284);
    ASSERT_TRUE(kvo::write_building_pack(gzipped(fine), 268, 179, dir() / "fine.pack", nullptr, error)) << error;
    std::vector<RawBuilding> back;
    ASSERT_TRUE(kvo::read_building_pack(dir() / "fine.pack", 268, 179, 0, 0, 1 << 14, 1 << 14, back));
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].ring.size(), 3u);
    EXPECT_NEAR(back[0].ring[0].lat, la, 5e-8);
    EXPECT_NEAR(back[0].ring[0].lon, lo, 5e-8);
    EXPECT_NEAR(back[0].ring[1].lon, lo + 0.00031415926535, 5e-8);
    EXPECT_NEAR(back[0].ring[2].lat, la + 0.00027182818284, 5e-8);

    // The fifth argument is a callback that stops the write when it returns true; the other calls
    // pass nullptr and run to their end.
    EXPECT_FALSE(kvo::write_building_pack(gzipped(feature), 268, 179, dir() / "c.pack", [] { return true; }, error));
    EXPECT_EQ(error, "cancelled");
    // A pack that cannot be written leaves nothing behind.
    const fs::path blocked = dir() / "blocked";
    // A folder that already has the pack's name stands in the way, so no file can take that name.
    fs::create_directories(blocked / "p.pack");
    EXPECT_FALSE(kvo::write_building_pack(gzipped(feature), 268, 179, blocked / "p.pack", nullptr, error));
    // rfind with position 0 tests for a prefix; whatever follows the path is left open.
    EXPECT_EQ(error.rfind("cannot write " + (blocked / "p.pack").string(), 0), 0u) << error;
    std::size_t entries = 0;
    // Counts what lies beside the blocking folder, such as a temporary file left over.
    for (const auto& e : fs::directory_iterator(blocked)) entries += e.path().filename() == "p.pack" ? 0 : 1;
    EXPECT_EQ(entries, 0u);
}

TEST_F(PackWriter, DamagedPacksReadAsFalse) {
    double lat = 0, lon = 0;
    tile_corner(268, 179, lat, lon);
    const fs::path good = dir() / "good.pack";
    std::string error;
    ASSERT_TRUE(kvo::write_building_pack(gzipped(square(lat - 0.001, lon + 0.001)), 268, 179, good, nullptr, error));
    // The one record takes 4 + 2 + 4 * 8 = 38 bytes. The last case drops one byte while the
    // offsets still claim all 38.
    const std::string bytes = bytes_of(good);
    // Overwrites bytes in a copy without changing its length, so the offsets still fit. The patch
    // has to lie inside the pack, or replace would lengthen it.
    auto with = [&](std::size_t at, const std::string& patch) {
        std::string b = bytes;
        b.replace(at, patch.size(), patch);
        return b;
    };
    const std::string huge_end(8, '\xff');
    // The header is 8 bytes of magic and 1025 offsets of 8 bytes, 8208 in all, and the last offset
    // starts at 8 + 8 * 1024 = 8200. The record at 8208 opens with a 4-byte height, so its point
    // count lies at 8212. That patch states its length because its second byte is zero, which
    // would end a plain literal.
    struct Case {
        const char* name;
        std::string bytes;
    } const cases[] = {
        {"foreign magic", with(0, "ZMBPACK2")},
        {"short header", bytes.substr(0, 8200)},
        {"offset beyond the file", with(8 + 8 * 1024, huge_end)},
        {"point count below 3", with(8208 + 4, std::string("\x02\x00", 2))},
        {"record cut short", bytes.substr(0, bytes.size() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir() / "bad.pack";
        zwtest::write_file(p, c.bytes);
        std::vector<RawBuilding> outlines;
        EXPECT_FALSE(kvo::read_building_pack(p, 268, 179, 0, 0, 1 << 14, 1 << 14, outlines));
    }
    std::vector<RawBuilding> outlines;
    EXPECT_FALSE(kvo::read_building_pack(dir() / "absent.pack", 268, 179, 0, 0, 1 << 14, 1 << 14, outlines));
}

}  // namespace
