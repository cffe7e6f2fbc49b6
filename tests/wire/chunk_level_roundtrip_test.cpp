// A region the loader builds from level data, cut into its 64 near chunks and
// put together again. The climate map is read once per process, so the checks
// run in a child process of their own: the parent writes the data root (the
// level directory, a catalog and a climate raster beside it) and starts this
// program again with the root in ZW_CHUNK_LEVEL_ROOT.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "chunk_compare.hpp"
#include "loader/level_map_fixture.hpp"
#include "loader/world_loader.hpp"
#include "model/climate_map.hpp"
#include "model/level_data.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr char kRootVariable[] = "ZW_CHUNK_LEVEL_ROOT";

// 100 x 100 cells of 0.01 degree from 8 E, 48 N, so that the 240 m zone
// cells over the region do not all hold one code.
const char kClimateWriter[] = R"PY(
import struct, sys, zlib
w = h = 100
cells = bytes(1 + (r * 11 + c * 3) % 30 for r in range(h) for c in range(w))
payload = zlib.compress(cells)
head = b'ZMBK' + struct.pack('<HHHH', 1, w, h, 0) + struct.pack('<ddd', 8.0, 48.0, 0.01)
open(sys.argv[1], 'wb').write(head + struct.pack('<I', len(payload)) + payload)
)PY";

fs::path write_root() {
    const fs::path root = zwtest::temp_dir("chunk-level-roundtrip");
    leveltest::write_fixture(root / "levels", {.classes = true, .map = true, .street = true});
    fs::create_directories(root / "data" / "maps");
    zwtest::write_file(root / "data" / "maps" / "providers.json", std::string("{}"));
    fs::create_directories(root / "data" / "climate");
    const auto r = zwtest::run_python(kClimateWriter, {(root / "data" / "climate" / "koppen.zmbk").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return root;
}

void check(const fs::path& root) {
    kvo::WorldLoader loader((root / "data" / "maps" / "providers.json").string(), (root / "sources").string());
    loader.level_data = std::make_shared<const kvo::LevelData>((root / "levels").string());
    loader.use_level_data = true;
    ASSERT_TRUE(loader.climate && !loader.climate->cells.empty());
    std::string error;
    // Spawning 500 m north of the origin centres the region at (960, 0).
    const std::optional<kvo::WorldPatch> region =
        loader.place(leveltest::kOrigin.lat, leveltest::kOrigin.lon, error, 500.0, 400.0);
    ASSERT_TRUE(region) << error;
    ASSERT_EQ(region->n0, 960.0);
    ASSERT_EQ(region->e0, 0.0);

    chunkcmp::Counts n;
    chunkcmp::expect_assembled_equals(*region, chunkcmp::cut(*region), -3, -4, &n);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    std::printf("lines %zu, areas %zu, ground areas %zu, buildings %zu, props %zu, pylons %zu, structures %zu, "
                "bridges %zu, stations %zu, platforms %zu\n",
                n.lines, n.areas, n.ground, n.buildings, n.props, n.pylons, n.structures, n.bridges, n.stations,
                n.platforms);
    // Every kind of object the level data bring is in the chunks.
    EXPECT_GT(n.lines, 0u);
    EXPECT_GT(n.areas, 0u);
    EXPECT_GT(n.ground, 0u);
    EXPECT_GT(n.buildings, 0u);
    EXPECT_GT(n.props, 0u);
    EXPECT_GT(n.pylons, 0u);
    EXPECT_GT(n.structures, 0u);
    EXPECT_GT(n.bridges, 0u);
}

TEST(ChunkLevelRoundtrip, RegionFromLevelDataAssemblesToTheServersSquare) {
    if (const char* root = std::getenv(kRootVariable)) return check(root);
    const fs::path root = write_root();
    ASSERT_FALSE(HasFailure());
    const auto r = zwtest::run({zwtest::self_path().string(),
                                "--gtest_filter=ChunkLevelRoundtrip.RegionFromLevelDataAssemblesToTheServersSquare"},
                               {},
                               {std::string(kRootVariable) + "=" + root.string(),
                                "XDG_CACHE_HOME=" + (root / "cache-home").string(), "-KVO_TIMING"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
