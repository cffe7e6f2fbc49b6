// The far ground from level data: where its nodes lie, the climate codes,
// the far-building grids and the far boxes. The loader's climate map is read
// once per process, so the loader test runs in a child process of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "loader/far_ground.hpp"
#include "loader/world_loader.hpp"
#include "model/climate_map.hpp"
#include "model/level_data.hpp"
#include "testing/level_fixture.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace lv = zwtest::level;
using Bytes = kvo::world_format::Bytes;

// On the grid of the far records (1/65536 of a quarter degree), so that the
// far ground's west and south edges run through stored record positions.
constexpr kvo::GeoPoint kOrigin{47.125, 8.125, 0.0};
constexpr double kUnit = 0.25 / 65536.0;  // degrees per far-record unit

struct Record {
    int row, col;  // cell of the quarter-degree block
    std::uint16_t x, y, a, b, c;
    std::uint8_t angle, style;
    double lat() const { return (y / 65536.0 + row) * 0.25 + 47.0; }
    double lon() const { return (x / 65536.0 + col) * 0.25 + 8.0; }
};

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

Bytes far_cell(const std::vector<Record>& items) {
    Bytes out;
    const auto n = static_cast<std::uint32_t>(items.size());
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    for (const Record& it : items) {
        for (std::uint16_t v : {it.x, it.y, it.a, it.b, it.c}) put16(out, v);
        out.push_back(it.angle);
        out.push_back(it.style);
    }
    return out;
}

// 31 m west of the origin's meridian, in record units (rounded down).
std::uint16_t west_of_edge(double metres) {
    const double deg = metres / (kvo::kMetresPerDegree * std::cos(kOrigin.lat * kvo::kPi / 180.0));
    return static_cast<std::uint16_t>(32768 - std::ceil(deg / kUnit));
}

// Stored out of order: the walk gives them cell by cell in this order.
const std::vector<Record> kCell00 = {
    {0, 0, 32768, 33000, 1, 2, 30, 3, 4},                   // on the west edge, column 0
    {0, 0, west_of_edge(31), 33100, 5, 5, 5, 5, 5},         // 31 m west: column -1
    {0, 0, west_of_edge(20), 33200, 6, 6, 6, 6, 6},         // 20 m west: rounds to 0, west of the edge
    {0, 0, 40000, 33000, 7, 8, 20, 9, 10},                  // same north as the first, further east
    {0, 0, 40000, 33000, 7, 8, 10, 11, 12},                 // same place, smaller third extent
    {0, 0, 40000, 32768, 13, 14, 15, 16, 17},               // on the south edge
    {0, 0, 40000, 32000, 13, 14, 15, 16, 17},               // south of the grid
};
const std::vector<Record> kCell11 = {
    {1, 1, 1000, 2000, 100, 200, 300, 128, 1},  // further north than every other
    {1, 1, 1000, 1000, 101, 201, 301, 129, 2},
};

// A file over 47..48 N, 8..9 E in quarter-degree cells.
lv::FileSpec quarter_degrees() {
    lv::FileSpec s;
    s.cells_per_degree = 4;
    s.south = 47;
    s.west = 8;
    s.rows = 4;
    s.cols = 4;
    return s;
}

// The level directory: level heights sloping north and east, block land
// cover, a far-building block with one stored quarter-degree cell (47..47.25
// N, 8..8.25 E) and far records; optionally without the far blocks.
void write_levels(const fs::path& dir, bool far_blocks) {
    {
        lv::FileSpec s = quarter_degrees();
        s.kind = 1;
        s.meta = lv::height_meta();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                s.cells.push_back({r, c, lv::height_bytes(8, 8, [&](int y, int x) {
                                       return 10 * (400 + 3 * (r * 8 + y) + 7 * (c * 8 + x));
                                   })});
        lv::write_level_file(dir, 1, "HGT", s);
    }
    {
        lv::FileSpec s;
        s.cells_per_degree = 2;
        s.south = 47;
        s.west = 8;
        s.rows = 2;
        s.cols = 2;
        const std::uint8_t classes[] = {10, 20, 30, 40, 60};
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                s.cells.push_back({r, c, lv::class_bytes(16, 16, [&](int y, int x) {
                                       return classes[(r * 16 + y + 2 * (c * 16 + x)) % 5];
                                   })});
        lv::write_block_file(dir, "N47E008", "CLS", s);
    }
    if (!far_blocks) return;
    {
        lv::FileSpec s = quarter_degrees();
        // Plane p at node (q, e) of a 4 x 4 grid; the second plane is 0 at (2, 2).
        s.cells.push_back({0, 0, lv::class_bytes(4, 12, [](int q, int col) {
                               const int p = col / 4, e = col % 4;
                               if (p == 1 && q == 2 && e == 2) return std::uint8_t{0};
                               return static_cast<std::uint8_t>(1 + 100 * p + 10 * q + e);
                           })});
        lv::write_block_file(dir, "N47E008", "FARB", s);
    }
    {
        lv::FileSpec s = quarter_degrees();
        s.cells.push_back({0, 0, far_cell(kCell00)});
        s.cells.push_back({1, 1, far_cell(kCell11)});
        lv::write_block_file(dir, "N47E008", "FARX", s);
    }
}

// A climate raster over 47..48 N, 8..9 E in 0.01 degree cells.
std::shared_ptr<kvo::ClimateMap> climate_map() {
    auto m = std::make_shared<kvo::ClimateMap>();
    m->width = 100;
    m->height = 100;
    m->lon0 = 8.0;
    m->lat0 = 48.0;
    m->step = 0.01;
    for (int r = 0; r < 100; ++r)
        for (int c = 0; c < 100; ++c) m->cells.push_back(static_cast<std::uint8_t>(1 + (7 * r + c) % 30));
    return m;
}

class FarGroundLevels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = zwtest::temp_dir("far_ground_levels");
        write_levels(dir_ / "levels", true);
        write_levels(dir_ / "plain", false);
        levels_ = std::make_shared<const kvo::LevelData>((dir_ / "levels").string());
    }
    static void TearDownTestSuite() { levels_.reset(); }
    static inline fs::path dir_;
    static inline std::shared_ptr<const kvo::LevelData> levels_;
};

std::size_t at(int r, int c) { return static_cast<std::size_t>(r) * kvo::far_nodes + c; }

TEST_F(FarGroundLevels, NodesClimateAndBuiltGrids) {
    const auto climate = climate_map();
    struct Case {
        std::int32_t i0, j0;
    };
    for (const Case k : {Case{0, 0}, Case{-1, 2}}) {
        SCOPED_TRACE(std::to_string(k.i0) + "," + std::to_string(k.j0));
        const kvo::FarGround far = kvo::far_from_level_data(*levels_, climate.get(), kOrigin, k.i0, k.j0, 8);
        ASSERT_TRUE(far.valid);
        EXPECT_EQ(far.i0, k.i0);
        EXPECT_EQ(far.j0, k.j0);
        ASSERT_EQ(far.size, 769);
        ASSERT_EQ(far.heights.size(), 769u * 769u);
        ASSERT_EQ(far.cover.size(), 769u * 769u);
        ASSERT_EQ(far.climate.size(), 49u * 49u);
        const double n0 = 3840.0 * k.i0, e0 = 3840.0 * k.j0;
        // Node (r, c) at north n0 + 60 r, east e0 + 60 c; (768, 768) 46080 m from the first.
        for (const auto& [r, c] : {std::pair{0, 0}, {768, 768}, {0, 768}, {768, 0}, {100, 613}, {512, 7}}) {
            const double lat = kvo::local_lat(kOrigin, n0 + 60.0 * r), lon = kvo::local_lon(kOrigin, e0 + 60.0 * c);
            EXPECT_EQ(far.heights[at(r, c)], -static_cast<float>(levels_->height(lat, lon) - kOrigin.height))
                << r << "," << c;
            EXPECT_EQ(far.cover[at(r, c)], levels_->cover_class(lat, lon)) << r << "," << c;
        }
        // One code every 960 m.
        for (const auto& [r, c] : {std::pair{0, 0}, {48, 48}, {17, 30}}) {
            const double lat = kvo::local_lat(kOrigin, n0 + 960.0 * r), lon = kvo::local_lon(kOrigin, e0 + 960.0 * c);
            EXPECT_EQ(far.climate[static_cast<std::size_t>(r) * 49 + c], climate->zone_at(lat, lon)) << r << "," << c;
        }
        // The far-building grids where the layer has data, zeros elsewhere.
        ASSERT_EQ(far.built[0].size(), 769u * 769u);
        std::size_t set = 0, unset = 0;
        for (int r = 0; r < 769; r += 7)
            for (int c = 0; c < 769; c += 7) {
                std::uint8_t a = 0, b = 0, d = 0;
                const bool has = levels_->class_grid_at(kvo::local_lat(kOrigin, n0 + 60.0 * r),
                                                        kvo::local_lon(kOrigin, e0 + 60.0 * c), a, b, d);
                const std::uint8_t want[3] = {a, static_cast<std::uint8_t>(has && b == 0 ? 1 : b), d};
                for (int p = 0; p < 3; ++p)
                    ASSERT_EQ(far.built[p][at(r, c)], has ? want[p] : 0) << p << " at " << r << "," << c;
                (has ? set : unset)++;
            }
        EXPECT_GT(set, 100u);
        EXPECT_GT(unset, 100u);
    }
    // The second byte of a node with data is never 0: the stored 0 at node (2, 2) reads 1.
    const kvo::FarGround far = kvo::far_from_level_data(*levels_, climate.get(), kOrigin, 0, 0, 8);
    EXPECT_EQ(far.built[0][at(0, 0)], 1 + 20 + 2);
    EXPECT_EQ(far.built[1][at(0, 0)], 1);
    EXPECT_EQ(far.built[2][at(0, 0)], 1 + 200 + 20 + 2);
}

TEST_F(FarGroundLevels, BoxesKeptDroppedAndSorted) {
    const kvo::FarGround far = kvo::far_from_level_data(*levels_, nullptr, kOrigin, 0, 0, 8);
    ASSERT_TRUE(far.valid);
    EXPECT_TRUE(far.climate.empty());
    // Expected: the records inside the grid, sorted by north, east, third extent.
    const Record want[] = {kCell00[5], kCell00[0], kCell00[4], kCell00[3], kCell11[1], kCell11[0]};
    ASSERT_EQ(far.boxes.size(), std::size(want));
    for (std::size_t k = 0; k < std::size(want); ++k) {
        SCOPED_TRACE(k);
        const Record& w = want[k];
        const kvo::FarGround::Box& b = far.boxes[k];
        double n = 0, e = 0;
        kvo::geo_to_local(kOrigin, w.lat(), w.lon(), n, e);
        EXPECT_EQ(b.north, static_cast<float>(n));
        EXPECT_EQ(b.east, static_cast<float>(e));
        EXPECT_EQ(b.ground, far.heights[at(static_cast<int>(std::lround(n / 60)), static_cast<int>(std::lround(e / 60)))]);
        EXPECT_EQ(b.size_a, w.a);
        EXPECT_EQ(b.size_b, w.b);
        EXPECT_EQ(b.size_c, w.c);
        EXPECT_EQ(b.angle, w.angle);
        EXPECT_EQ(b.style, w.style);
    }
    EXPECT_EQ(far.boxes[1].east, 0.0f);  // the record on the west edge
    EXPECT_EQ(far.boxes[0].north, 0.0f);  // and the one on the south edge
}

TEST_F(FarGroundLevels, OneAndEightThreadsAgree) {
    const auto climate = climate_map();
    const kvo::FarGround a = kvo::far_from_level_data(*levels_, climate.get(), kOrigin, 0, 0, 1);
    const kvo::FarGround b = kvo::far_from_level_data(*levels_, climate.get(), kOrigin, 0, 0, 8);
    EXPECT_TRUE(a.heights == b.heights);
    EXPECT_TRUE(a.cover == b.cover);
    EXPECT_TRUE(a.climate == b.climate);
    EXPECT_TRUE(a.built == b.built);
    EXPECT_TRUE(a.boxes == b.boxes);
}

TEST_F(FarGroundLevels, NotFiniteOriginGivesNone) {
    const kvo::GeoPoint bad{NAN, 8.125, 0.0};
    EXPECT_FALSE(kvo::far_from_level_data(*levels_, nullptr, bad, 0, 0, 2).valid);
}

// The loader's far ground with level data and no climate raster beside the
// catalog: returned, with an empty climate; without far blocks no far
// buildings. The checks run in a child process, whose climate map is its own.
TEST_F(FarGroundLevels, LoaderWithoutClimateRaster) {
    const char* root = std::getenv("ZW_FAR_LEVELS_ROOT");
    if (!root) {
        const fs::path home = dir_ / "child";
        fs::create_directories(home / "data" / "maps");
        zwtest::write_file(home / "data" / "maps" / "providers.json", std::string("{}"));
        const auto r = zwtest::run(
            {zwtest::self_path().string(), "--gtest_filter=FarGroundLevels.LoaderWithoutClimateRaster"}, {},
            {"ZW_FAR_LEVELS_ROOT=" + home.string(), "XDG_CACHE_HOME=" + (home / "cache").string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    for (const char* name : {"levels", "plain"}) {
        SCOPED_TRACE(name);
        kvo::WorldLoader loader((fs::path(root) / "data" / "maps" / "providers.json").string(),
                                (fs::path(root) / "sources").string());
        loader.level_data = std::make_shared<const kvo::LevelData>((dir_ / name).string());
        loader.use_level_data = true;
        loader.origin = kOrigin;
        std::string error = "kept";
        const auto far = loader.far_ground(0, 0, error);
        ASSERT_TRUE(far.has_value());
        EXPECT_EQ(error, "kept");
        EXPECT_TRUE(far->valid);
        EXPECT_TRUE(far->climate.empty());
        EXPECT_EQ(far->heights, kvo::far_from_level_data(*loader.level_data, nullptr, kOrigin, 0, 0, 2).heights);
        EXPECT_EQ(far->built[0].empty(), std::string(name) == "plain");
        EXPECT_EQ(far->boxes.empty(), std::string(name) == "plain");
    }
}

}  // namespace
