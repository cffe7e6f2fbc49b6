/*
 * Checks the decoding of elevation pixels, the reading of heights from Web Mercator tiles, and the
 * sampling of square grids of heights and cover codes around an origin. The tile tests serve
 * in-memory tiles through a fetch callback, with pixel values that reveal their own position. The
 * grid tests pass in a function of latitude and longitude and work out the node positions a second
 * time to compare. Grids are stored row by row from south to north, each row from west to east,
 * and heights are kept as distance below a reference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "model/elevation.hpp"
#include "model/level_data.hpp"
#include "testing/level_fixture.hpp"
#include "testing/test_support.hpp"

namespace {

TEST(ElevationPixel, DecodeAndEncodingNames) {
    struct Case {
        int enc;
        int r, g, b;
        double want;
    };
    // Encoding 0 is r * 256 + g + b / 256 - 32768, so 128, 0, 128 gives 0.5. Encoding 1 is (r *
    // 65536 + g * 256 + b) / 10 - 10000: 1, 134, 160 is 100000 tenths, hence 0. The unlisted code
    // 7 decodes like 1.
    const Case cases[] = {{0, 128, 0, 0, 0.0},     {0, 0, 0, 0, -32768.0},  {0, 128, 0, 128, 0.5},
                          {0, 255, 255, 255, 32767 + 255 / 256.0},        {1, 1, 134, 160, 0.0},
                          {1, 0, 0, 0, -10000.0},  {7, 0, 0, 0, -10000.0}, {1, 0, 0, 10, -9999.0}};
    for (const Case& c : cases)
        EXPECT_NEAR(kvo::decode_elevation_pixel(c.enc, c.r, c.g, c.b), c.want, 1e-9) << c.enc << " " << c.r;
    EXPECT_EQ(kvo::parse_elevation_encoding("terrarium"), kvo::ElevationEncoding::terrarium);
    EXPECT_EQ(kvo::parse_elevation_encoding("mapbox"), kvo::ElevationEncoding::mapbox);
    // Names match exactly: other case, a trailing space and the empty string are all refused. The
    // try block is there to compare the message, which EXPECT_THROW cannot do.
    for (const char* bad : {"Terrarium", "", "mapbox ", "MAPBOX"}) {
        try {
            kvo::parse_elevation_encoding(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown elevation encoding '") + bad + "' (terrarium, mapbox)");
        }
    }
}

TEST(ElevationTiles, TileXyAndZoomForResolution) {
    double x, y;
    kvo::tile_xy(0, 0, 0, x, y);
    EXPECT_DOUBLE_EQ(x, 0.5);
    EXPECT_NEAR(y, 0.5, 1e-15);
    double y89, y85, x2;
    kvo::tile_xy(89, 10, 5, x2, y89);
    kvo::tile_xy(85.0511, 10, 5, x2, y85);
    // Latitudes beyond the Mercator limit are clamped to it, so the results are equal to the last
    // bit.
    EXPECT_EQ(y89, y85);
    kvo::tile_xy(47.3977, 8.5456, 12, x, y);
    EXPECT_NEAR(x, (8.5456 + 180) / 360 * 4096, 1e-9);
    EXPECT_NEAR(y, 1434.3, 0.5);
    EXPECT_EQ(kvo::zoom_for_resolution(0, 200000, 19), 0);
    // A zoom 0 pixel is about 156543 m wide at the equator and halves with each level: 1.19 m at
    // 17, 0.60 m at 18, the first that is fine enough for 1 m. A request for 0.1 m would need 21
    // and is capped at 19.
    EXPECT_EQ(kvo::zoom_for_resolution(0, 1, 19), 18);
    EXPECT_EQ(kvo::zoom_for_resolution(0, 0.1, 19), 19);
    EXPECT_EQ(kvo::zoom_for_resolution(60, 1, 19), 17);  // pixels half as wide at 60 degrees
}

// Tiles whose pixel (row, col) of tile (tx, ty) holds tx * 1000 + ty * 100 + row + col / 256.
struct FakeTiles {
    std::map<std::pair<int, int>, kvo::ElevationTile> tiles;
    // Atomic so that the count stays right even if fetches come from several threads.
    std::atomic<int> calls{0};
    // Null stands for a missing tile. The pointer goes into the map, whose nodes stay in place
    // when other tiles are added.
    const kvo::ElevationTile* get(int x, int y) {
        ++calls;
        auto it = tiles.find({x, y});
        return it == tiles.end() ? nullptr : &it->second;
    }
    // A length other than 65536 makes a malformed tile, and adding a key again replaces the
    // earlier tile. Index 513 is row 2, column 1, so in tile (1, 0) it holds 1002 + 1/256.
    void add(int tx, int ty, std::size_t len = 65536) {
        kvo::ElevationTile t(len);
        for (std::size_t i = 0; i < len; ++i)
            t[i] = static_cast<float>(tx * 1000 + ty * 100 + static_cast<int>(i / 256) + (i % 256) / 256.0);
        tiles[{tx, ty}] = std::move(t);
    }
};

TEST(ElevationTiles, TileHeightBilinearWrapClampAndMissing) {
    FakeTiles ft;
    kvo::TileFetch fetch = [&](int x, int y) { return ft.get(x, y); };
    ft.add(0, 0);
    // Zoom 0: one tile. Longitude 180 and -180 read the same pixels.
    const double a = kvo::tile_height(fetch, 0, 10, 180), b = kvo::tile_height(fetch, 0, 10, -180);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::isfinite(a));
    // At the Mercator limit py = -0.4998: both rows clamp to row 0, the
    // columns 127 and 128 blend half and half at longitude 0.
    EXPECT_NEAR(kvo::tile_height(fetch, 0, 85.0511, 0), 0 + 127.5 / 256, 1e-4);
    EXPECT_EQ(kvo::tile_height(fetch, 0, 89, 0), kvo::tile_height(fetch, 0, 85.0511, 0));
    EXPECT_EQ(ft.calls.load() % 4, 0);  // four fetches per call
    // Zoom 1: a point whose neighbours lie in two tiles; one missing gives NaN,
    // a tile of the wrong length too, even with weight 0.
    FakeTiles z1;
    kvo::TileFetch f1 = [&](int x, int y) { return z1.get(x, y); };
    z1.add(0, 0);
    double px, py;
    kvo::tile_xy(30, -0.0001, 1, px, py);  // just west of the tile seam x = 1
    // The sample falls between column 255 of tile 0 and column 0 of tile 1, and tile 1 has not
    // been added yet.
    EXPECT_TRUE(std::isnan(kvo::tile_height(f1, 1, 30, -0.0001)));
    z1.add(1, 0);
    const double h = kvo::tile_height(f1, 1, 30, -0.0001);
    EXPECT_TRUE(std::isfinite(h));
    z1.add(1, 0, 100);
    EXPECT_TRUE(std::isnan(kvo::tile_height(f1, 1, 30, -0.0001)));
    // A point on a pixel centre still reads (and needs) its right neighbour.
    FakeTiles one;
    one.add(0, 0);
    kvo::TileFetch fo = [&](int x, int y) { return one.get(x, y); };
    // Pixel centres lie at half-integers, so 100.5 / 256 of the width is the centre of column 100.
    const double lon = (100.5 / 256) * 360 - 180;
    const double v = kvo::tile_height(fo, 0, 0, lon);
    // The equator lies midway between rows 127 and 128, which gives the 127.5; column 100 adds 100
    // / 256.
    EXPECT_NEAR(v, 127.5 + 100.0 / 256, 1e-3);
    EXPECT_TRUE(std::isnan(kvo::tile_height(fo, 0, std::nan(""), 0)));
    EXPECT_TRUE(std::isnan(kvo::tile_height(fo, 0, 0, std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(kvo::tile_height(fo, 31, 0, 0)));
    EXPECT_THROW(kvo::tile_height(kvo::TileFetch{}, 3, 0, 0), std::bad_function_call);
}

TEST(ElevationPatch, GeometryReferenceAndErrors) {
    const kvo::GeoPoint origin{47.0, 8.0, 500.0};
    // A plane sloping in both directions, much steeper to the north, so swapped or shifted rows
    // and columns change the values.
    auto h = [](double lat, double lon) { return 1000.0 * (lat - 47.0) + 10.0 * (lon - 8.0) + 480; };
    // Size 2 is the smallest grid. NaN needs its own case because a plain "step <= 0" check would
    // let it through.
    for (auto [size, step] : {std::pair{1, 15.0}, {0, 15.0}, {5, 0.0}, {5, -1.0}, {5, std::nan("")}}) {
        try {
            kvo::elevation_patch(origin, 500, 0, 0, step, size, h, 2);
            ADD_FAILURE() << size << " " << step;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "elevation patch: size >= 2, step > 0");
        }
    }
    const kvo::TerrainGrid g = kvo::elevation_patch(origin, 500, 960, -1920, 15, 5, h, 3);
    EXPECT_EQ(g.n0, 960);
    EXPECT_EQ(g.e0, -1920);
    EXPECT_EQ(g.step, 15);
    ASSERT_EQ(g.size, 5);
    ASSERT_EQ(g.down.size(), 25u);
    // A degree of longitude shrinks with the cosine of the latitude; the origin's latitude serves
    // for the whole grid.
    const double lon_scale = 111319.49 * std::cos(47.0 * 3.141592653589793 / 180);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            const double lat = 47.0 + (960 - 30 + i * 15) / 111319.49;
            const double lon = 8.0 + (-1920 - 30 + j * 15) / lon_scale;
            // The comparison is exact, so the order of the floating-point operations matters:
            // regrouping the position formula here or in the code under test may change the last
            // bits. The half width is 2 * 15 = 30 m. At the centre the height is about 488.37,
            // stored as 11.63 below the reference of 500.
            EXPECT_EQ(g.down[i * 5 + j], -(h(lat, lon) - 500)) << i << " " << j;
        }
    // The centre node of an odd grid lies at (n0, e0).
    EXPECT_EQ(g.down[12], -(h(47.0 + 960 / 111319.49, 8.0 - 1920 / lon_scale) - 500));
    // Non-finite heights store the reference (0); ref everywhere gives 0.
    auto odd = [](double lat, double) {
        // The rows lie 22.5 and 7.5 m either side of the origin, and 0.0001 degrees is about 11 m,
        // so the northern row gets infinity and the others NaN.
        return lat > 47.0001 ? std::numeric_limits<double>::infinity() : std::nan("");
    };
    for (double d : kvo::elevation_patch(origin, 500, 0, 0, 15, 4, odd, 2).down) EXPECT_EQ(d, 0.0);
    for (double d : kvo::elevation_patch(origin, 500, 0, 0, 15, 4, [](double, double) { return 500.0; }, 2).down)
        EXPECT_EQ(d, 0.0);
    // With several threads the exception has to be carried back to the caller, since one that
    // leaves a thread's function ends the process.
    EXPECT_THROW(kvo::elevation_patch(origin, 0, 0, 0, 15, 4, {}, 4), std::bad_function_call);
    EXPECT_THROW(kvo::elevation_patch(origin, 0, 0, 0, 15, 4, {}, 1), std::bad_function_call);
}

TEST(ElevationPatch, EightThreadsAreBitIdenticalToOne) {
    const auto dir = zwtest::temp_dir("elev-level");
    zwtest::level::build_small_level(dir);
    kvo::LevelData ld(dir.string());
    const kvo::GeoPoint origin{47.02, 8.5, 0.0};  // across the block's southern edge
    auto h = [&ld](double lat, double lon) { return ld.height(lat, lon); };
    const auto one = kvo::elevation_patch(origin, 420, 0, 0, 15, 641, h, 1);
    const auto eight = kvo::elevation_patch(origin, 420, 0, 0, 15, 641, h, 8);
    ASSERT_EQ(one.down.size(), 641u * 641u);
    ASSERT_EQ(eight.down.size(), one.down.size());
    // Comparing bytes is stricter than ==, which would treat 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(one.down.data(), eight.down.data(), one.down.size() * sizeof(double)), 0);
    // The patch spans a block edge and both level files: not one flat value.
    double lo = one.down[0], hi = one.down[0];
    for (double d : one.down) lo = std::min(lo, d), hi = std::max(hi, d);
    // Guards against an empty success: a flat patch would match however the rows were shared out
    // among threads.
    EXPECT_GT(hi - lo, 50.0);
}

TEST(ElevationCover, FillCoverReplacesTheGrid) {
    kvo::WorldPatch p;
    p.size = 641;
    p.step = 15;
    p.n0 = 100;
    p.e0 = -50;
    p.k = 4;
    // Stale content of the wrong length, which must be replaced and not appended to.
    p.cover.assign(17, 9);
    const kvo::GeoPoint origin{-33.9, 151.2, 0};
    kvo::fill_cover(p, origin, [](double lat, double lon) { return static_cast<unsigned char>(lat < -33.9 ? 10 : lon < 151.2 ? 20 : 30); }, 8);
    ASSERT_EQ(p.cover.size(), 641u * 641u);
    EXPECT_EQ(p.k, 4);  // left for the caller
    // Rows run from 4700 m south to 4900 m north of the origin, and columns from 4850 m west to
    // 4750 m east, so the corners fall into different regions: south, north-west, north-east.
    EXPECT_EQ(p.cover[0], 10);
    EXPECT_EQ(p.cover[640 * 641 + 0], 20);
    EXPECT_EQ(p.cover[640 * 641 + 640], 30);
    // Node geometry as for the heights: row 0 south, column 0 west.
    kvo::WorldPatch q = p;
    const double lon_scale = 111319.49 * std::cos(-33.9 * 3.141592653589793 / 180);
    kvo::fill_cover(q, origin, [&](double lat, double lon) {
        const double n = (lat - origin.lat) * 111319.49, e = (lon - origin.lon) * lon_scale;
        // Turns the position back into row and column; lround absorbs the rounding error. Row 5,
        // column 7 gives 5 + 7 * 2 = 19. The largest code is 34, which fits a byte, and the
        // different moduli expose swapped axes.
        return static_cast<unsigned char>(std::lround((n - 100 + 4800) / 15) % 7 + 7 * (std::lround((e + 50 + 4800) / 15) % 5));
    }, 3);
    for (int i : {0, 5, 320, 640})
        for (int j : {0, 7, 333, 640}) EXPECT_EQ(q.cover[i * 641 + j], i % 7 + 7 * (j % 5)) << i << " " << j;
    kvo::WorldPatch empty;
    empty.size = 0;
    empty.cover.assign(5, 1);
    // With no nodes the empty function is never called, so nothing is thrown and the old cover is
    // just cleared.
    kvo::fill_cover(empty, origin, {}, 4);
    EXPECT_TRUE(empty.cover.empty());
    kvo::WorldPatch small;
    small.size = 3;
    EXPECT_THROW(kvo::fill_cover(small, origin, {}, 2), std::bad_function_call);
}

}  // namespace
