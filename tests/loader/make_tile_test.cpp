// Making data tiles from file sources written by Pillow, GDAL, ogr2ogr and
// gzip: the sections and their order, what clears the complete flag, and the
// zooms of the heights layers of region and far tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loader/data_tiles.hpp"
#include "loader/data_tiles_fixture.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "model/tile_layers.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = kvo::world_data;
using kvo::WorldLoader;
using loadertest::CacheHomeTest;

// Other numbers in these tests follow from this key. Doubling gives its zoom-13 tiles 4290..4291 /
// 2868..2869, times four its zoom-14 tiles 8580..8583 / 5736..5739, and division by eight its
// zoom-9 ancestor 268 / 179.
const wd::TileKey kKey{12, 2145, 1434};

// Reads a written tile file with struct and zlib: every section is stored
// deflated (flags 1) in the order of the tags given; the heights layer holds
// the Pillow pixels of its elevation tiles; every map piece is its source
// file byte for byte; every stored reply is its endpoint file.
const char* const kTileChecker = R"PY(
import sys, struct, zlib
from PIL import Image
path, root, tags = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
b = open(path, "rb").read()
assert b[:4] == b"ZMBD"
ver, zoom, count, x, y = struct.unpack("<HBBII", b[4:16])
assert (ver, count) == (1, len(tags)), (ver, count)
at, sections = 16, {}
for want in tags:
    tag, flags, sver, stored, raw = struct.unpack("<4sHHII", b[at:at + 16]); at += 16
    assert tag.decode() == want.replace("_", " "), (tag, want)
    assert flags == 1, (tag, flags)
    data = zlib.decompress(b[at:at + stored]); at += stored
    assert len(data) == raw
    sections[want] = data
assert at == len(b)
h = sections["HGT_"]
hz, kind, k, x0, y0 = struct.unpack("<BBHII", h[:12])
assert (hz, kind, k, x0, y0) == (13, 0, 2, 2 * x, 2 * y), (hz, kind, k, x0, y0)
p = 12
for j in range(k):
    for i in range(k):
        assert h[p] == 1; p += 1
        img = Image.open("%s/dem/13/%d/%d.png" % (root, x0 + i, y0 + j)).convert("RGB")
        assert h[p:p + 196608] == img.tobytes(); p += 196608
assert p == len(h)
v = sections["MVT_"]
vz, n = struct.unpack("<BI", v[:5]); p = 5
assert (vz, n) == (14, 16)
for _ in range(n):
    px, py, ln = struct.unpack("<iiI", v[p:p + 12]); p += 12
    assert v[p:p + ln] == open("%s/tiles/14/%d/%d.pbf" % (root, px, py), "rb").read(); p += ln
for tag, layer in (("POWR", "power"), ("LMRK", "landmarks")):
    q = sections[tag]
    n, = struct.unpack("<I", q[:4]); p = 4
    assert n == 2, n
    for _ in range(n):
        la, lo, ln = struct.unpack("<iiI", q[p:p + 12]); p += 12
        assert q[p:p + ln] == open("%s/maps/%s/%d_%d.json" % (root, layer, la, lo), "rb").read(); p += ln
print("ok", end="")
)PY";

// Keeps the order of the sections, so comparing the result with a list checks order as well as
// presence. Tags are four characters long, with a space at the end where needed, as in "HGT ".
std::vector<std::string> tags_of(const wd::DataTile& tile) {
    std::vector<std::string> out;
    for (const wd::Section& s : tile.sections) out.push_back(wd::tag_text(s.tag));
    return out;
}

// Points of the key's box, clear of its edges.
std::vector<std::pair<double, double>> points_in(const wd::TileKey& key) {
    // A 6 by 6 grid, from south to north and within that from west to east. The offsets keep it
    // between about 7 and 91 percent of the height and 9 and 93 percent of the width. Results are
    // compared by position, so both sides must use the same list.
    const wd::GeoBox b = key.bounds();
    std::vector<std::pair<double, double>> out;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            out.emplace_back(b.south + (b.north - b.south) * (i + 0.43) / 6,
                             b.west + (b.east - b.west) * (j + 0.57) / 6);
    return out;
}

// Hands out loaders that share nothing on disk: the catalog file, the cache directory and the data
// directory are all named after the case.
class MakeTile : public CacheHomeTest {
protected:
    // The name must be new for each loader within a test; otherwise a tile or reply left by an
    // earlier one could be found again. The data directory is set before the loader is handed out,
    // so no tile is made without it.
    std::unique_ptr<WorldLoader> loader(const std::string& catalog_text, const std::string& name) {
        auto l = std::make_unique<WorldLoader>(catalog(catalog_text, name + ".json"), (dir() / name).string());
        l->data_dir = (dir() / ("data-" + name)).string();
        return l;
    }
};

TEST_F(MakeTile, CompleteRegionTileFromEverySource) {
    const fs::path& root = tilestest::data_root();
    auto l = loader(tilestest::catalog_text(root), "all");
    bool complete = false;
    std::string error;
    const std::optional<wd::DataTile> tile = l->get_tile(kKey, true, false, complete, error);
    ASSERT_TRUE(tile);
    EXPECT_TRUE(complete) << error;
    EXPECT_EQ(l->tiles_made, 1);
    EXPECT_EQ(l->tiles_partial, 0);
    EXPECT_EQ(tags_of(*tile), (std::vector<std::string>{"HGT ", "CLS ", "MVT ", "BLDG", "POWR", "LMRK"}));
    const fs::path file = l->tile_path(kKey, false);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(l->tile_path(kKey, true)));
    // Checks the file with separate Python code, so a mistake made alike by the writer and the
    // decoders here still shows. The tags are passed with an underscore in place of the space,
    // which the script turns back.
    const auto r = zwtest::run_python(kTileChecker, {file.string(), root.string(), "HGT_,CLS_,MVT_,BLDG,POWR,LMRK"});
    EXPECT_EQ(r.out, "ok") << r.err;

    // The same tile once more, this time through the loader's own decoding.
    WorldLoader::TileData parts;
    kvo::decode_tile_parts(*tile, parts);
    // One window of the archive's file; its classes are GDAL's.
    ASSERT_EQ(parts.cover.size(), 1u);
    EXPECT_EQ(parts.cover[0].name, "N45E006");
    const auto points = points_in(kKey);
    std::vector<int> ours;
    // A point without a class becomes 255 instead of being skipped, which keeps both lists aligned
    // point by point.
    for (const auto& [lat, lon] : points) ours.push_back(kvo::cover_at(parts.cover, lat, lon).value_or(255));
    EXPECT_EQ(ours, tilestest::gdal_classes(root / "landcover" / "N45E006.tif", points));
    // The sixteen zoom-14 cells in row order, holding the eleven outlines of the piece.
    ASSERT_EQ(parts.buildings.size(), 16u);
    std::size_t outlines = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // Columns run fastest: cell 6 has x = 8580 + 6 % 4 = 8582 and y = 5736 + 6 / 4 = 5737.
        EXPECT_EQ(parts.buildings[i].x, 4 * kKey.x + i % 4);
        EXPECT_EQ(parts.buildings[i].y, 4 * kKey.y + i / 4);
        // Summing over all cells also catches an outline filed under two of them, which would push
        // the total above eleven.
        outlines += parts.buildings[i].buildings.size();
    }
    EXPECT_EQ(outlines, 11u);
}

TEST_F(MakeTile, WhatClearsTheCompleteFlag) {
    // The cases below fill these fields by position, so a new field must be added to each of them
    // or go at the end.
    struct Case {
        const char* name;
        std::vector<std::string> leave_out;  // sources not in the catalog
        // Passed on to get_tile. Without it, building packs and query replies that are not cached
        // yet leave their sections empty and the tile incomplete.
        bool prefetching;
        // Changes the copy of the sources (or the loader's caches) before the tile is made.
        std::function<void(const fs::path& root, WorldLoader& l)> change;
        // Also decides which of the two file names must exist afterwards.
        bool complete;
        const char* error_start;  // the error text begins so ("" = stays empty)
        // May be null, as may change; both are tested before the call.
        std::function<void(const wd::DataTile& tile, WorldLoader& l)> check;
    };
    // Dereferences the section directly, so it suits only cases that keep the elevation source.
    const auto heights = [](const wd::DataTile& t) { return wd::decode_heights(t.section(wd::kTagHeights)->bytes); };
    // The rule behind the cases: an elevation or vector tile that is absent, or a source that is
    // not in the catalog, leaves the tile complete. Damaged data, a failed query cell and anything
    // not cached while prefetching is off clear the flag. Only damaged elevation, land cover and
    // vector data also leave an error text.
    const Case cases[] = {
        {"elevation tile that is no PNG",
         {},
         true,
         [](const fs::path& root, WorldLoader&) { zwtest::write_file(root / "dem/13/4290/2868.png", "no image"); },
         false,
         "tile 13/4290/2868: not a 256x256 PNG",
         [&](const wd::DataTile& t, WorldLoader&) { EXPECT_TRUE(heights(t).subtiles[0].empty()); }},
        {"elevation tile missing",
         {},
         true,
         [](const fs::path& root, WorldLoader&) { fs::remove(root / "dem/13/4291/2869.png"); },
         true,
         "",
         [&](const wd::DataTile& t, WorldLoader&) {
             // Sub-tiles are stored row by row, two to a row: 4291 / 2869 is column 1, row 1, so
             // index 1 * 2 + 1 = 3. A sub-tile that is present has 256 * 256 = 65536 heights.
             const wd::HeightsLayer h = heights(t);
             EXPECT_TRUE(h.subtiles[3].empty());
             EXPECT_EQ(h.subtiles[0].size(), 65536u);
         }},
        {"land cover that is no TIFF",
         {},
         true,
         [](const fs::path& root, WorldLoader&) {
             zwtest::write_file(root / "landcover/N45E006.tif", std::string(170, 'x'));
         },
         false,
         "N45E006: not a TIFF file",
         nullptr},
        {"vector tile damaged",
         {},
         true,
         [](const fs::path& root, WorldLoader&) {
             zwtest::write_file(root / "tiles/14/8581/5737.pbf", std::string("\x0a\x7f", 2));
         },
         false,
         "map: tile 14/8581/5737: vector tile: ",
         [](const wd::DataTile& t, WorldLoader& l) {
             // Only that tile rests: the other fifteen pieces are read.
             EXPECT_EQ(wd::decode_vector(t.section(wd::kTagVector)->bytes).pieces.size(), 15u);
             // The damaged tile is noted under zoom, x and y, and no other tile may be noted with
             // it.
             EXPECT_EQ(l.map_tile_retry.count({14, 8581, 5737}), 1u);
             EXPECT_EQ(l.map_tile_retry.size(), 1u);
         }},
        // Tile writers leave out the tiles without features.
        {"vector tile absent",
         {},
         true,
         [](const fs::path& root, WorldLoader&) { fs::remove(root / "tiles/14/8581/5737.pbf"); },
         true,
         "",
         [](const wd::DataTile& t, WorldLoader& l) {
             // An absent tile still gets a piece, only without bytes, so there are sixteen. The
             // damaged tile above gets no piece at all, which leaves fifteen. The difference
             // separates "known to be empty" from "still to be read".
             const wd::VectorLayer layer = wd::decode_vector(t.section(wd::kTagVector)->bytes);
             ASSERT_EQ(layer.pieces.size(), 16u);
             for (const wd::VectorPiece& p : layer.pieces)
                 EXPECT_EQ(p.bytes.empty(), p.x == 8581 && p.y == 5737) << p.x << "/" << p.y;
             EXPECT_TRUE(l.map_tile_retry.empty());
         }},
        {"no pack without prefetching",
         {"power"},
         false,
         nullptr,
         false,
         "",
         [](const wd::DataTile& t, WorldLoader&) {
             // The power source is left out here so that its uncached replies cannot be what
             // clears the flag; only the missing pack is left. The case without cached replies
             // leaves out the buildings for the same reason.
             EXPECT_TRUE(wd::decode_buildings(t.section(wd::kTagBuildings)->bytes).empty());
         }},
        {"damaged pack",
         {},
         true,
         [](const fs::path&, WorldLoader& l) {
             // The pack belongs to the zoom-9 ancestor of the key: 2145 / 8 = 268 and 1434 / 8 =
             // 179. The cache is still empty, so the directory has to be created first.
             fs::create_directories(l.pack_path(268, 179).parent_path());
             zwtest::write_file(l.pack_path(268, 179), std::string(9000, 'x'));
         },
         false,
         "",
         [](const wd::DataTile& t, WorldLoader& l) {
             EXPECT_TRUE(wd::decode_buildings(t.section(wd::kTagBuildings)->bytes).empty());
             // The unusable file is removed, so it cannot be picked up again by a later attempt.
             EXPECT_FALSE(fs::exists(l.pack_path(268, 179)));
         }},
        {"no cached replies without prefetching",
         {"buildings"},
         false,
         nullptr,
         false,
         "",
         [](const wd::DataTile& t, WorldLoader&) {
             EXPECT_TRUE(wd::decode_query(t.section(wd::kTagPower)->bytes).empty());
         }},
        {"a query cell that fails",
         {},
         true,
         [](const fs::path& root, WorldLoader&) { fs::remove(root / "maps/landmarks/473_86.json"); },
         false,
         "",
         [](const wd::DataTile&, WorldLoader& l) { EXPECT_EQ(l.failures, 1); }},
        {"no elevation source", {"elevation"}, true, nullptr, true, "", nullptr},
        {"no land-cover source", {"landcover"}, true, nullptr, true, "", nullptr},
        {"no vector source", {"vector"}, true, nullptr, true, "", nullptr},
        {"no buildings source", {"buildings"}, true, nullptr, true, "", nullptr},
        {"no power source", {"power"}, true, nullptr, true, "", nullptr},
    };
    // Lists the sections in the order of the tile. Power appears twice because that one source
    // feeds both the power and the landmark section, so leaving it out drops two.
    const std::vector<std::pair<const char*, std::uint32_t>> all = {
        {"elevation", wd::kTagHeights},   {"landcover", wd::kTagCover}, {"vector", wd::kTagVector},
        {"buildings", wd::kTagBuildings}, {"power", wd::kTagPower},     {"power", wd::kTagLandmarks}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(n++);
        // Only cases that change something get a copy; the common data root is read by the other
        // tests and must stay as it is.
        const fs::path root = c.change ? tilestest::copy_root(dir() / (name + "-root")) : tilestest::data_root();
        auto l = loader(tilestest::catalog_text(root, c.leave_out), name);
        // Runs after the loader exists, since some changes need its paths, but before the tile is
        // made.
        if (c.change) c.change(root, *l);
        // Starts as the opposite of the expected value, so a call that never sets the flag fails.
        bool complete = !c.complete;
        std::string error;
        const std::optional<wd::DataTile> made = l->get_tile(kKey, c.prefetching, false, complete, error);
        ASSERT_TRUE(made);
        const wd::DataTile& tile = *made;
        EXPECT_EQ(complete, c.complete) << error;
        // An incomplete tile is written as y.partial.zmbd, a complete one as y.zmbd.
        EXPECT_TRUE(fs::exists(l->tile_path(kKey, !c.complete)));
        // The other name must be absent: a tile is stored either as partial or as complete, not as
        // both.
        EXPECT_FALSE(fs::exists(l->tile_path(kKey, c.complete)));
        EXPECT_EQ(l->tile_path(kKey, true).filename(), "1434.partial.zmbd");
        // rfind with position 0 can match only at the beginning, which makes this a test for the
        // prefix. An empty prefix fits any text, so the incomplete cases that expect no message
        // compare the whole text next.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
        if (std::string(c.error_start).empty() && !c.complete) {
            EXPECT_EQ(error, "");
        }
        // A source left out drops its section and no other.
        std::vector<std::string> want;
        // Leaving out "power", for example, leaves HGT, CLS, MVT and BLDG, in that order.
        for (const auto& [source, tag] : all) {
            bool left = false;
            for (const auto& s : c.leave_out) left = left || s == source;
            if (!left) want.push_back(wd::tag_text(tag));
        }
        EXPECT_EQ(tags_of(tile), want);
        // Comes last, when the sections are known to be as expected. A failed ASSERT inside it
        // ends only the check, and the next case still runs.
        if (c.check) c.check(tile, *l);
    }
}

TEST_F(MakeTile, HeightZoomsOfRegionAndFarTiles) {
    const fs::path& root = tilestest::data_root();
    // Elevation max_zoom 11: the one zoom-11 tile holding the zoom-12 tile.
    {
        // Only the elevation source is kept, so the flag and the error text depend on the heights
        // alone.
        auto l = loader(tilestest::catalog_text(root, {"landcover", "vector", "buildings", "power"}, 11), "z11");
        bool complete = false;
        std::string error;
        const wd::DataTile tile = l->make_tile(kKey, false, complete, error);
        EXPECT_TRUE(complete) << error;
        const wd::HeightsLayer h = wd::decode_heights(tile.section(wd::kTagHeights)->bytes);
        EXPECT_EQ(h.zoom, 11);
        EXPECT_EQ(h.k, 1);
        // Integer division finds the parent tile: 2145 / 2 = 1072 and 1434 / 2 = 717. With
        // elevation down to zoom 13 the same key has 2 by 2 sub-tiles; here a single coarser one
        // covers it.
        EXPECT_EQ(h.x, kKey.x / 2);
        EXPECT_EQ(h.y, kKey.y / 2);
        EXPECT_EQ(h.subtiles.at(0).size(), 65536u);
    }
    // A zoom-9 tile: elevation zoom 11 with 4 by 4 sub-tiles, of which the
    // source has four (the rest are missing, which leaves the tile complete),
    // and the windows of the archive's third overview.
    const wd::TileKey far{9, 268, 179};
    // A far tile can be asked for directly or through make_tile with its far flag set, and both
    // ways must give the same result. Each run has its own loader name and so its own cache.
    for (const bool through_make_tile : {false, true}) {
        auto l = loader(tilestest::catalog_text(root, {"vector", "buildings", "power"}),
                        through_make_tile ? "far-make" : "far");
        bool complete = false;
        std::string error;
        const wd::DataTile tile =
            through_make_tile ? l->make_tile(far, true, complete, error) : l->make_far_tile(far, complete, error);
        EXPECT_TRUE(complete) << error;
        ASSERT_EQ(tags_of(tile), (std::vector<std::string>{"HGTF", "CLSF"}));
        const wd::HeightsLayer h = wd::decode_heights(tile.section(wd::kTagHeightsFar)->bytes);
        EXPECT_EQ(h.zoom, 11);
        EXPECT_EQ(h.k, 4);
        // Two zooms deeper means four times the numbers: 4 * 268 = 1072 and 4 * 179 = 716.
        EXPECT_EQ(h.x, 4 * far.x);
        EXPECT_EQ(h.y, 4 * far.y);
        int present = 0;
        for (const auto& s : h.subtiles) present += !s.empty();
        EXPECT_EQ(present, 4);  // columns 1072..1073 and rows 716..717: sub-tiles (0..1, 0..1)
        // With four sub-tiles to a row, the present block has the indices 0, 1, 4 and 5. These two
        // lines look at its opposite corners, 1072 / 716 and 1073 / 717.
        EXPECT_FALSE(h.subtiles[0].empty());
        EXPECT_FALSE(h.subtiles[5].empty());
        const std::vector<kvo::CoverWindow> windows = wd::decode_cover(tile.section(wd::kTagCoverFar)->bytes);
        ASSERT_EQ(windows.size(), 1u);
        // The points come from the region key, whose box lies inside this far tile.
        const auto points = points_in(kKey);
        std::vector<int> ours;
        for (const auto& [lat, lon] : points) ours.push_back(kvo::cover_at(windows, lat, lon).value_or(255));
        EXPECT_EQ(ours, tilestest::gdal_classes(root / "landcover" / "N45E006.tif", points, 3));
    }
    // Elevation max_zoom 8: the one zoom-8 tile that holds the zoom-9 tile.
    {
        auto l = loader(tilestest::catalog_text(root, {"landcover", "vector", "buildings", "power"}, 8), "far8");
        bool complete = false;
        std::string error;
        // The tile is a temporary that lasts only until the end of this statement, so its heights
        // are decoded within it.
        const wd::HeightsLayer h =
            wd::decode_heights(l->make_far_tile(far, complete, error).section(wd::kTagHeightsFar)->bytes);
        EXPECT_EQ(h.zoom, 8);
        EXPECT_EQ(h.k, 1);
        // 268 / 2 = 134 and 179 / 2 = 89. The position is filled in even though the source has no
        // such tile.
        EXPECT_EQ(h.x, far.x / 2);
        EXPECT_EQ(h.y, far.y / 2);
        EXPECT_TRUE(complete);  // the source has no such tile: missing, not failed
    }
}

TEST_F(MakeTile, QueryCellsOfTheBoxMustAllBeCached) {
    // Tile 12/2144/1433 crosses 47.4 N and 8.5 E: four cells; 12/2147/1434
    // lies inside cell (473, 87).
    struct Case {
        // Cells are named by latitude and longitude in tenths of a degree, rounded down. Column
        // 2144 reaches from 8.4375 to about 8.525 E and so touches 84 and 85; column 2147, from
        // about 8.70 to 8.79 E, stays within 87.
        wd::TileKey key;
        std::vector<std::pair<int, int>> cached;
        bool complete;
    } const cases[] = {
        {{12, 2144, 1433}, {{473, 84}, {473, 85}, {474, 84}, {474, 85}}, true},
        {{12, 2144, 1433}, {{473, 84}, {473, 85}, {474, 84}}, false},
        {{12, 2147, 1434}, {{473, 87}}, true},
        {{12, 2147, 1434}, {}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Also the name of the loader's cache directory, which is where the replies are placed
        // below.
        const std::string name = "q" + std::to_string(n++);
        SCOPED_TRACE(name);
        auto l = loader(
            tilestest::catalog_text(tilestest::data_root(), {"elevation", "landcover", "vector", "buildings"}), name);
        // Each cell is written for both layers, so the two sections must end up with equal counts.
        for (const auto& [la, lo] : c.cached)
            for (const char* layer : {"power_lines", "landmarks"}) {
                const fs::path p = dir() / name / layer / (std::to_string(la) + "_" + std::to_string(lo) + ".json");
                fs::create_directories(p.parent_path());
                // A reply without elements still counts as cached: what matters is that the cell
                // has a file, not that anything was found there.
                zwtest::write_file(p, std::string(R"({"elements":[]})"));
            }
        bool complete = false;
        std::string error;
        const wd::DataTile tile = l->make_tile(c.key, false, complete, error);
        EXPECT_EQ(complete, c.complete);
        // Cached cells are kept even when others are missing. The second case has three of its
        // four cells, so each section holds 3 replies while the tile stays incomplete.
        EXPECT_EQ(wd::decode_query(tile.section(wd::kTagPower)->bytes).size(), c.cached.size());
        EXPECT_EQ(wd::decode_query(tile.section(wd::kTagLandmarks)->bytes).size(), c.cached.size());
    }
}

}  // namespace
